/*
 * Checks how the times of notes inside a step are kept in the loop file and played back. One
 * object records with finetime on and another without; the bytes saved from the second are the
 * plain layout, and the expected trailer is built by hand and appended to them. The same pieces,
 * altered, make the files that the load has to refuse. The last test follows an offset from
 * recording through save and load to the delayed output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "core/Tandrel.h"
#include "loopfile/LoopFile.h"
#include "loop_bytes.h"

using namespace tandrel;

namespace {

// Writes a number low byte first, whatever the host's byte order: le<uint32_t>(1) gives 01 00 00
// 00.
template <class T>
std::string le(T value, size_t size = sizeof(T))
{
    std::string s;
    for (size_t i = 0; i < size; ++i)
        s.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
    return s;
}

// Two tracks; track 0 records a note played 0.3 of a step after a tick and
// ended 0.6 after another, then one on a tick; track 1 records nothing.
void record(Tandrel& t)
{
    // The phase comes from the object's own tick count, so a second call carries on where the
    // first stopped: 0, 1, 2, then 3, 4.
    auto ticks = [&t](int n) {
        for (int i = 0; i < n; ++i)
            t.tick(static_cast<int>(t.tick_count() % steps_per_beat));
    };
    ticks(3);
    t.set_note_phase(0.3);
    t.note_event(1, 60, 100);
    ticks(2);
    t.set_note_phase(0.6);
    t.note_event(1, 60, 0);
    t.set_note_phase(0);
    t.note_event(1, 64, 90);
    t.note_event(1, 64, 0);
}

// Each note has two offset bytes, for its start and its end, hence the division. Four bytes give a
// count of 2, a body of 8 + 4 + 8 = 20 bytes and, with the 16 before it, a trailer of 36.
std::string trailer(const std::string& offsets_of_track_0)
{
    const std::string tracks = le<uint64_t>(offsets_of_track_0.size() / 2) + offsets_of_track_0 + le<uint64_t>(0);
    return "TDFT" + le<uint32_t>(1) + le<uint64_t>(tracks.size()) + tracks;
}

TEST(FineFile, TheOffsetsFollowTheDevicesLayoutInATrailerOfTheirOwn)
{
    Tandrel fine(48, 2), device(48, 2);
    fine.set_finetime(true);
    record(fine);
    record(device);
    const std::string layout = saved(device);
    // 0.3 of a step is 77 255ths, 0.6 is 153: offsets 78 and 154; on a tick, 1.
    EXPECT_EQ(saved(fine), layout + trailer("\x4e\x9a\x01\x01"));

    // Kept, and saved again, where finetime is off.
    Tandrel loaded(48, 1);
    std::string error;
    ASSERT_TRUE(load_bytes(loaded, saved(fine), error)) << error;
    EXPECT_FALSE(loaded.finetime());
    EXPECT_EQ(loaded.track(0).recorder().fine_offset(3, 0, 1), (fineOffset{78, 154}));
    EXPECT_EQ(saved(loaded), saved(fine));

    // A load of the device's file takes the offsets away.
    ASSERT_TRUE(load_bytes(loaded, layout, error)) << error;
    EXPECT_EQ(saved(loaded), layout);
}

TEST(FineFile, NotesRecordedWithFinetimeOffCarryNoTrailer)
{
    Tandrel was_on(48, 2), device(48, 2);
    was_on.set_finetime(true);
    was_on.set_finetime(false);
    // The phases set while recording must leave no trace with finetime off, even on an object that
    // once had it on.
    record(was_on);
    record(device);
    EXPECT_EQ(saved(was_on), saved(device));
}

TEST(FineFile, ATrailerThatIsNotOneIsRefusedAndChangesNothing)
{
    Tandrel fine(48, 2), device(48, 2);
    fine.set_finetime(true);
    record(fine);
    record(device);
    const std::string layout = saved(device);
    const std::string offsets = "\x4e\x9a\x01\x01";
    struct Case {
        const char* name;
        std::string file;
        const char* reason;
    };
    // A wrong tag, or a tag alone, makes everything after the layout surplus: 36 bytes or 4. The
    // cut file keeps 26 bytes of trailer, which is the first 16 and then 10 of the 20 declared.
    const Case cases[] = {
        {"another magic", layout + "TDFX" + trailer(offsets).substr(4), "36 bytes after the last field"},
        {"bytes too few for a trailer", layout + "TDFT", "4 bytes after the last field"},
        {"another version", layout + "TDFT" + le<uint32_t>(2) + trailer(offsets).substr(8),
         "offsets inside steps of version 2"},
        {"a byte after the trailer", layout + trailer(offsets) + '\0', "1 bytes after the offsets inside steps"},
        {"offsets for fewer notes", layout + trailer(offsets.substr(0, 2)),
         "track 0: 1 offsets inside steps for 2 notes"},
        {"a cut trailer", (layout + trailer(offsets)).substr(0, layout.size() + 26), "take 10 bytes, not the 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tandrel t(48, 2);
        record(t);
        expect_refused(t, c.file, c.reason);
    }
}

TEST(FineFile, ALoadedTrackPlaysItsOffsetsWithFinetime)
{
    Tandrel fine(48, 1);
    fine.set_finetime(true);
    fine.set_loop_beats(1);
    for (int i = 0; i < 3; ++i)
        fine.tick(i);
    fine.set_note_phase(0.5);
    fine.note_event(1, 60, 100);
    fine.note_event(1, 60, 0);
    for (int i = 3; i < 24; ++i)
        fine.tick(i);
    fine.capture(0);
    Tandrel t(48, 1);
    t.set_finetime(true);
    std::string error;
    ASSERT_TRUE(load_bytes(t, saved(fine), error)) << error;
    // Takes out whatever is still queued after the load, before the ticks under test.
    for (std::pair<int, noteEvent> out; t.take_note(out);) {
    }
    // The tick before the note's step's own plays it, half a step after it.
    int when = -1;
    t.tick(0);
    t.tick(1);
    EXPECT_FALSE(t.delayed_due(when));
    t.tick(2);
    ASSERT_TRUE(t.delayed_due(when));
    // Half a step is 127.5 of 255 parts, rounded up to 128; the 1 that the file adds to an offset
    // is not part of this time.
    EXPECT_EQ(when, 128);
}

}  // namespace
