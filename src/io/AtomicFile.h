#pragma once

#include <string>

namespace tandrel {

// What the system says of the last failed call, after what was being done:
// "cannot open: Permission denied".
std::string system_reason(const char* what);

// The file a path names once its symbolic links are followed, its folder
// made absolute where it exists: two paths to one file give the same text.
std::string resolve_target(const std::string& path);

// A new file written in full beside the file it is to replace, not yet on disk.
struct StagedFile {
    int fd = -1;
    std::string temp;
    std::string target;
};

// What stage_file would refuse before it writes anything, found without
// writing: a target that is not a regular file or is read-only (by its mode
// bits), or a folder where no file can be created. False with the reason.
bool check_target(const std::string& path, std::string& error);

// The part of a replacement that does not wait on storage: follows symbolic
// links, refuses a target that is not a regular file or is read-only, removes
// the temporary files that dead processes left beside it, creates its own
// temporary file in the target's folder and writes bytes into it. On failure nothing is
// left behind and error says why.
bool stage_file(const std::string& path, const std::string& bytes, StagedFile& staged, std::string& error);

// Flushes the staged file to disk and renames it over its target, then
// flushes the folder; on failure the temporary file is removed, the old file
// stays as it was and error says why.
bool commit_file(StagedFile& staged, std::string& error);

// Replaces path with bytes only once they are complete on disk, through a
// temporary file beside it; on failure the old file stays as it was, no
// temporary file is left, and error says why.
bool replace_file(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace tandrel
