#pragma once

#include <string>

namespace tandrel {

// What the system says of the last failed call, after what was being done:
// "cannot open: Permission denied".
std::string system_reason(const char* what);

// Replaces path with bytes only once they are complete on disk, through a
// temporary file beside it; on failure the old file stays as it was, no
// temporary file is left, and error says why.
bool replace_file(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace tandrel
