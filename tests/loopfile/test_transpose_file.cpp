// Each track's transposition in the loop file: a section of the trailer of
// its own, written only when a track is transposed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Tandrel.h"
#include "loopfile/LoopFile.h"
#include "loop_bytes.h"

using namespace tandrel;

namespace {

std::string le32(uint32_t value)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return s;
}

std::string section(const std::vector<int32_t>& semitones, uint32_t version = 1)
{
    std::string body;
    for (const int32_t v : semitones)
        body += le32(static_cast<uint32_t>(v));
    return "TDTR" + le32(version) + le32(static_cast<uint32_t>(body.size())) + le32(0) + body;
}

// Track 1 of three a loop of a beat with a note on its first step.
void record(Tandrel& t)
{
    t.play_clip(1, {{0, {60, 100, 6}}}, 1);
}

// The keys track 1 sends over a pass.
std::vector<int> played(Tandrel& t)
{
    std::vector<int> keys;
    for (int i = 0; i < 24; ++i) {
        t.tick(i);
        for (; t.has_output(); t.drop_note())
            if (t.next_note().second.velocity != 0)
                keys.push_back(t.next_note().second.note);
    }
    return keys;
}

TEST(TransposeFile, AFileWithoutTranspositionIsTheDevicesAndOneWithThemPlaysAsSaved)
{
    Tandrel plain(1536, 3), with(1536, 3);
    record(plain);
    record(with);
    // Transposed and back: nothing to say, the device's bytes.
    with.set_transpose(0, 12);
    with.set_transpose(0, 0);
    EXPECT_EQ(saved(with), saved(plain));

    with.set_transpose(1, 7);
    with.set_transpose(2, -300);
    const std::string plain_bytes = saved(plain), with_bytes = saved(with);
    EXPECT_EQ(with_bytes, plain_bytes + section({0, 7, -300}));

    // Into an object whose tracks are transposed already: the file's hold.
    Tandrel loaded(1536, 1);
    loaded.set_transpose(0, 3);
    std::string error;
    ASSERT_TRUE(load_bytes(loaded, with_bytes, error)) << error;
    EXPECT_EQ(loaded.track(0).transpose(), 0);
    EXPECT_EQ(loaded.track(1).transpose(), 7);
    EXPECT_EQ(loaded.track(2).transpose(), -300);
    EXPECT_EQ(saved(loaded), with_bytes);
    EXPECT_EQ(played(loaded), played(with));
    EXPECT_EQ(played(loaded), std::vector<int>{67});

    // A file without them leaves each track's as it was, as the device does.
    ASSERT_TRUE(load_bytes(loaded, plain_bytes, error)) << error;
    EXPECT_EQ(loaded.track(1).transpose(), 7);
    EXPECT_EQ(loaded.track(2).transpose(), -300);
}

TEST(TransposeFile, ATranspositionsSectionThatIsNotOneIsRefusedAndChangesNothing)
{
    Tandrel plain(1536, 3);
    record(plain);
    const std::string layout = saved(plain);
    struct Case {
        const char* name;
        std::string file;
        const char* reason;
    };
    const Case cases[] = {
        {"another version", layout + section({0, 7, 0}, 2), "transpositions of version 2"},
        {"one track fewer", layout + section({0, 7}), "the transpositions take more than the 8 bytes they say"},
        {"one track more", layout + section({0, 7, 0, 1}), "the transpositions take 12 bytes, not the 16"},
        {"said twice", layout + section({0, 7, 0}) + section({0, 7, 0}), "bytes after the transpositions"},
        {"cut", (layout + section({0, 7, 0})).substr(0, layout.size() + 20), "the transpositions take 4 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tandrel t(1536, 3);
        record(t);
        t.set_transpose(1, 5);
        expect_refused(t, c.file, c.reason);
    }
}

}  // namespace
