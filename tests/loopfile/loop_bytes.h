#pragma once
// A container saved to bytes and loaded from them, for the loop file's tests.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/Tandrel.h"
#include "loopfile/LoopFile.h"

namespace tandrel {

inline std::string saved(const Tandrel& t)
{
    std::ostringstream out(std::ios::binary);
    std::string error;
    EXPECT_TRUE(save_stream(t, out, error)) << error;
    return out.str();
}

inline bool load_bytes(Tandrel& t, const std::string& bytes, std::string& error)
{
    std::istringstream in(bytes, std::ios::binary);
    return load_stream(t, in, error);
}

}  // namespace tandrel
