// The operations the Pd object's handlers call, one each: what they change.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/Tandrel.h"
#include "stored_notes.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

// Only value 1 on an idle current track captures; arm mode then decides between waiting as Armed
// and looping at once as Playing. A track already looping keeps its state.
TEST(Operations, FootswitchCapturesOnOneOnlyOnAnIdleCurrentTrack)
{
    struct Case {
        int value;
        int state;
        bool arm_mode;
        int expected;
    };
    const Case cases[] = {
        {1, Idle, false, Playing}, {1, Idle, true, Armed},    {2, Idle, false, Idle},
        {0, Idle, false, Idle},    {1, Muted, false, Muted}, {1, Playing, true, Playing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fs " << c.value << " on state " << c.state);
        // A fresh container for each case, so a loop captured by one cannot decide the next.
        Tandrel t(1536, 2);
        t.select_track(1);
        t.set_loop_beats(4);
        t.set_arm_mode(c.arm_mode);
        shape::set_state(t, 1, c.state);
        t.footswitch(c.value);
        EXPECT_EQ(t.track(1).state(), c.expected);
        // Track 1 is the current one, so a change here would mean the footswitch reached past it.
        EXPECT_EQ(t.track(0).state(), Idle);
        // True for the first two cases only, the ones that capture; both must take the 4 beats set
        // above.
        if (c.expected != c.state) {
            EXPECT_EQ(t.track(1).loop_beats(), 4);
        }
    }
}

TEST(Operations, TracksThatFollowTheGlobalQuantisationTakeItAndOthersKeepTheirOwn)
{
    Tandrel t(1536, 3);
    t.set_track_quantize(1, 3);
    t.set_quantize(2);
    EXPECT_EQ(t.track(0).quantisation(), 2);
    EXPECT_EQ(t.track(1).quantisation(), 3);
    EXPECT_EQ(t.track(2).quantisation(), 2);
    t.set_track_quantize(1, -1);  // back to the global value, at once
    EXPECT_EQ(t.track(1).quantisation(), 2);
    t.set_quantize(7);  // kept, though no track takes it
    EXPECT_EQ(t.quantize(), 7);
    EXPECT_EQ(t.track(0).quantisation(), 2);
    t.set_track_quantize(2, 7);  // no longer follows, and keeps what it had
    EXPECT_EQ(t.track_quantize(2), 7);
    EXPECT_EQ(t.track(2).quantisation(), 2);
    // Track 1 follows again and goes from 2 to 4. Track 2 has its own setting of 7, so it stays at
    // 2 even though 7 never took effect.
    t.set_quantize(4);
    EXPECT_EQ(t.track(1).quantisation(), 4);
    EXPECT_EQ(t.track(2).quantisation(), 2);
    t.set_track_quantize(5, 1);  // no such track: nothing
    t.set_transpose(-1, 3);
    // The out-of-range calls must not grow the per-track settings either.
    EXPECT_EQ(t.track_quantizes().size(), 3u);
}

TEST(Operations, OverdubAndArmModeReachEveryTrack)
{
    Tandrel t(1536, 4);
    t.set_overdub(true);
    t.set_arm_mode(true);
    for (const MidiCycle& track : t.tracks()) {
        EXPECT_TRUE(track.overdub());
        EXPECT_TRUE(track.arm_mode());
    }
    t.set_overdub(false);
    for (const MidiCycle& track : t.tracks())
        EXPECT_FALSE(track.overdub());
}

TEST(Operations, EndingAllNotesSendsEveryOwedNoteOffAndEndsEveryHeldNote)
{
    Tandrel t(1536, 3);
    t.set_dest(0, 4);
    t.set_dest(1, 5);
    t.set_src(2);
    t.note_event(2, 60, 100);  // echoed, held on track 0
    t.note_event(1, 62, 100);  // not echoed, held on track 0
    t.track_note_event(2, 64, 100);  // held on track 2 alone
    // The note's length of 900 far outlasts the single tick below, so its note-off is still owed
    // when everything is ended.
    shape::place(t, 1, [](TrackPlace& p) {
        p.state = Playing;
        p.loop_end = 24;
    }, {{0, {70, 100, 900}}});
    t.tick(0);  // a loop's note sounding
    ASSERT_EQ(t.track(1).pending_offs().size(), 1u);
    // Empties the queue of the echo and the loop's note-on; left there, they would fail the
    // velocity check below.
    take_notes(t);
    t.end_all_notes();
    std::vector<std::pair<int, int>> offs;
    for (const auto& [dest, e] : t.queued()) {
        EXPECT_EQ(e.velocity, 0);
        offs.emplace_back(dest, e.note);
    }
    // Order counts: the loop's note-off to track 1's destination comes before the echo's to track
    // 0's. Notes 62 and 64 were held but not echoed, so they get none.
    const std::vector<std::pair<int, int>> expected = {{5, 70}, {4, 60}};
    EXPECT_EQ(offs, expected);
    for (const MidiCycle& track : t.tracks()) {
        EXPECT_TRUE(track.held_notes().empty());
        EXPECT_TRUE(track.pending_offs().empty());
    }
    EXPECT_TRUE(t.note_tracker().empty());
}

}  // namespace
