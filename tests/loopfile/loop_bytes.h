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

// A file the load refuses: the reason is said, and the object is as it was.
inline void expect_refused(Tandrel& t, const std::string& file, const std::string& reason)
{
    const std::string before = saved(t);
    std::string error;
    EXPECT_FALSE(load_bytes(t, file, error));
    EXPECT_NE(error.find(reason), std::string::npos) << error;
    EXPECT_EQ(saved(t), before);
}

}  // namespace tandrel
