#pragma once

#include <iosfwd>
#include <string>

#include "storage/AtomicFile.h"

namespace tandrel {

class Tandrel;

// Writes the loops of every track to path. An existing file is replaced only
// once the new one is complete; on failure it stays as it was and error says why.
bool save_file(const Tandrel& container, const std::string& path, std::string& error);

// The part of save_file that does not wait on storage: the container's file,
// written in full beside path, for commit_file (AtomicFile.h) to put in place.
bool stage_save(const Tandrel& container, const std::string& path, StagedFile& staged, std::string& error);

enum class LoadStatus { loaded, missing, rejected };

// Reads and checks the whole file before anything changes: a rejected file
// leaves the container exactly as it was and error says why. A file that
// does not exist is missing, not an error.
LoadStatus load_file(Tandrel& container, const std::string& path, std::string& error);

// The same writer and checked reader over any stream; the input must be
// seekable, since every count is checked against the bytes that are left.
bool save_stream(const Tandrel& container, std::ostream& out, std::string& error);
bool load_stream(Tandrel& container, std::istream& in, std::string& error);

}  // namespace tandrel
