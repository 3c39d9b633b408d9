/*
 * Both functions ignore their track and path arguments, put a fixed message in error and report
 * failure.
 */
#include "LoopFile.h"

#include "Tandrel.h"

namespace tandrel {

bool save_file(const Tandrel&, const std::string&, std::string& error)
{
    error = "saving is not built yet";
    return false;
}

LoadStatus load_file(Tandrel&, const std::string&, std::string& error)
{
    error = "loading is not built yet";
    return LoadStatus::rejected;
}

}  // namespace tandrel
