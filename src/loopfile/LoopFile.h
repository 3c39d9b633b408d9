#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

#include "core/Tandrel.h"
#include "io/AtomicFile.h"

namespace tandrel {

class Tandrel;

// Writes the loops of every track to path. An existing file is replaced only
// once the new one is complete; on failure it stays as it was and error says why.
bool save_file(const Tandrel& container, const std::string& path, std::string& error);

// The part of save_file that does not wait on storage: the container's file,
// written in full beside path, for commit_file (AtomicFile.h) to put in place.
bool stage_save(const Tandrel& container, const std::string& path, StagedFile& staged, std::string& error);

enum class LoadStatus { loaded, missing, rejected };

struct LoopImage;
struct LoopImageDelete {
    void operator()(LoopImage* image) const noexcept;
};
using LoopImagePtr = std::unique_ptr<LoopImage, LoopImageDelete>;

// Reads and checks the whole file before anything changes: a rejected file
// leaves the container exactly as it was and error says why. A file that
// does not exist is missing, not an error. Given spent, a load leaves there
// what the container held before (its rings, the tracks it dropped), for the
// caller to free where it likes.
LoadStatus load_file(Tandrel& container, const std::string& path, std::string& error,
                     LoopImagePtr* spent = nullptr);

// The file save_file writes, in memory.
bool save_bytes(const Tandrel& container, std::string& bytes, std::string& error);

// A load in two halves, so that the reading and checking, and the building
// of every ring, can happen away from the host: a file read and checked, not
// yet applied. The whole file's bytes read and checked as load_file checks
// them; null, with the reason, when it is refused.
LoopImagePtr read_loop_image(const std::string& bytes, std::string& error);
// The same from a seekable stream, read a piece at a time.
LoopImagePtr read_loop_image(std::istream& in, std::string& error);
// The memory the image holds, in bytes: about twice its file.
size_t loop_image_bytes(const LoopImage& image);
// Puts the image in place of the container's loops in time of the number of
// tracks, whatever the notes; the image then holds what the container held,
// to be freed off the host. False, with the reason and the container as it
// was, only when memory runs out.
bool apply_loop_image(Tandrel& container, LoopImage& image, std::string& error);

// The container's image the file holds, moved out for a load that the
// container applies later (Tandrel::restore_at_bar); and back, to be freed as
// an image is.
std::unique_ptr<Tandrel::Image> take_container_image(LoopImage& image);
LoopImagePtr wrap_container_image(std::unique_ptr<Tandrel::Image> image);

// The same writer and checked reader over any stream; the input must be
// seekable, since every count is checked against the bytes that are left.
bool save_stream(const Tandrel& container, std::ostream& out, std::string& error);
bool load_stream(Tandrel& container, std::istream& in, std::string& error, LoopImagePtr* spent = nullptr);

}  // namespace tandrel
