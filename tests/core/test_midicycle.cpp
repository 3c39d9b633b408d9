/*
 * Tests one MidiCycle track by itself: a ring of steps that records notes while idle, turns its
 * last beats into a loop and plays them back. Each clock tick carries a phase, and a track moves
 * one step only when that phase matches its own position, so most tests feed it the matching phase
 * and read the events the tick returns. Notes go in through note_event, loop starts or ends a
 * capture, and note-offs owed for played notes wait on the step count until they are due. States
 * that are slow to reach by playing are set up by placing the track directly, the way a load does.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/MidiCycle.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

using Events = std::vector<noteEvent>;

// One clock tick in step with the track.
Events step(MidiCycle& track)
{
    // The phase is taken from the track's own position, so the track moves on every call. Tests of
    // a clock out of step with the track must call tick themselves.
    return track.tick(track.position() % 24).events();
}

// A velocity of 0 marks a note-off, so any other velocity is a note-on. Keys keep the order in
// which the tick sent them.
std::vector<int> ons(const Events& events)
{
    std::vector<int> keys;
    for (const noteEvent& e : events)
        if (e.velocity != 0)
            keys.push_back(e.note);
    return keys;
}

// Also checks that each note-off carries length 0, so every test that reads note-offs through this
// helper tests that rule too.
std::vector<int> offs(const Events& events)
{
    std::vector<int> keys;
    for (const noteEvent& e : events)
        if (e.velocity == 0) {
            EXPECT_EQ(e.length, 0);
            keys.push_back(e.note);
        }
    return keys;
}

// The track stands where edit leaves its place, as a load leaves it.
template <class Edit>
void set(MidiCycle& track, Edit edit)
{
    shape::place(track, edit);
}

// A track of 1536 steps already playing the loop start..end-1, holding notes.
void make_playing(MidiCycle& track, int start, int end, int position, const shape::Notes& notes = {})
{
    // Position and play position start out equal, as unquantised playback keeps them. The loop end
    // is exclusive and both bounds are ring steps, so an end smaller than the start means a loop
    // that wraps.
    shape::place(
        track,
        [&](TrackPlace& p) {
            p.state = Playing;
            p.loop_start = start;
            p.loop_end = end;
            p.position = static_cast<int16_t>(position);
            p.play_position = position;
        },
        track.loop_beats(), notes);
}

// Steps the clock on without a note-on, so that the track counts them.
void steps_without_a_note(MidiCycle& track, int steps)
{
    for (int i = 0; i < steps; ++i)
        step(track);
    // A failed ASSERT only leaves this helper and the calling test runs on, so later failures in
    // that test may just follow from this one.
    ASSERT_EQ(track.steps_since_note(), steps);
}

}  // namespace

// A new track is Idle with every count at 0, and it starts with no_note_on true because no note
// has been played yet. A track made without a length gets a ring of 12 steps, which is less than
// one beat.
TEST(MidiCycle, EveryMemberStartsWithADefinedValue)
{
    MidiCycle track(1536);
    EXPECT_EQ(track.recorder().size(), 1536);
    EXPECT_EQ(track.state(), Idle);
    EXPECT_FALSE(track.state_unshown());
    EXPECT_EQ(track.position(), 0);
    EXPECT_EQ(track.step_count(), 0);
    EXPECT_EQ(track.max_length(), 1536);
    EXPECT_EQ(track.loop_beats(), 0);
    EXPECT_TRUE(track.held_notes().empty());
    EXPECT_TRUE(track.pending_offs().empty());
    EXPECT_EQ(track.loop_start(), 0);
    EXPECT_EQ(track.loop_end(), 0);
    EXPECT_EQ(track.play_position(), 0);
    EXPECT_EQ(track.quantisation(), 0);
    EXPECT_FALSE(track.resync());
    EXPECT_FALSE(track.overdub());
    EXPECT_EQ(track.steps_since_note(), 0);
    EXPECT_TRUE(track.no_note_on());
    EXPECT_TRUE(track.output().empty());
    EXPECT_EQ(track.transpose(), 0);
    EXPECT_FALSE(track.arm_mode());
    EXPECT_EQ(track.countdown(), 0);

    MidiCycle loaded;
    EXPECT_EQ(loaded.max_length(), 12);
    EXPECT_EQ(loaded.recorder().size(), 12);
    EXPECT_EQ(loaded.countdown(), 0);
}

// 65535 steps is the longest ring accepted. The pattern is a regular expression for the text of
// the failed condition, which is why its brackets are escaped.
TEST(MidiCycleDeathTest, RingOfSixtyFiveThousandStepsEndsTheProcess)
{
    MidiCycle largest(65535);
    EXPECT_EQ(largest.max_length(), 65535);
    EXPECT_DEATH(MidiCycle(1 << 16), "max_length < \\(1 << 16\\)");
}

// The length comes from the step counter and not from the positions, which differ by 100 in every
// case. It is cut to 16 signed bits, so 65546 becomes 10. Values that would come out negative,
// such as 32768 or 65535, are stored as one beat of 24 steps.
TEST(MidiCycle, NoteIsStoredAtItsFirstStepWithItsLengthCutToSixteenBits)
{
    struct Case {
        int64_t elapsed;
        int16_t stored;
    };
    const Case cases[] = {
        {0, 0},          {10, 10},         {32767, 32767}, {32768, 24},
        {65535, 24},     {65536, 0},       {65546, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        MidiCycle track(1536);
        set(track, [](TrackPlace& p) {
            p.position = 200;
            p.step_count = 1000;
        });
        track.note_event(60, 100);
        set(track, [&](TrackPlace& p) {
            p.position = 300;
            p.step_count += c.elapsed;
        });
        track.note_event(60, 0);

        EXPECT_TRUE(track.held_notes().empty());
        // The note belongs to step 200, where it was struck. Nothing is written at step 300, where
        // the key came up.
        EXPECT_FALSE(track.recorder().has_step(300));
        ASSERT_TRUE(track.recorder().has_step(200));
        const timestep& events = track.recorder().get_step(200);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].note, 60);
        EXPECT_EQ(events[0].velocity, 100);
        EXPECT_EQ(events[0].length, c.stored);
    }
}

// The same key may be held twice. The first note-off completes the note from step 10, velocity 90,
// and step 11 stays empty until the second one arrives.
TEST(MidiCycle, NoteOffCompletesTheEarliestNoteOnOfItsKey)
{
    MidiCycle track(1536);
    set(track, [](TrackPlace& p) { p.position = 10; });
    track.note_event(60, 90);
    set(track, [](TrackPlace& p) { p.position = 11; });
    track.note_event(60, 80);
    set(track, [](TrackPlace& p) { p.step_count = 4; });
    track.note_event(60, 0);
    ASSERT_TRUE(track.recorder().has_step(10));
    EXPECT_EQ(track.recorder().get_step(10)[0].velocity, 90);
    EXPECT_FALSE(track.recorder().has_step(11));

    track.note_event(60, 0);
    ASSERT_TRUE(track.recorder().has_step(11));
    EXPECT_EQ(track.recorder().get_step(11)[0].velocity, 80);
    EXPECT_TRUE(track.held_notes().empty());
}

// A stray note-off must leave no_note_on as it was, because that flag decides whether the next
// step counts towards the time since the last note. Both values are tried so that neither setting
// nor clearing it goes unnoticed.
TEST(MidiCycle, NoteOffOfAKeyNotHeldChangesNothing)
{
    for (bool no_note_on : {true, false}) {
        MidiCycle track(1536);
        track.note_event(61, 100);
        if (no_note_on)
            step(track);  // a step with no note-on
        ASSERT_EQ(track.no_note_on(), no_note_on);
        track.note_event(60, 0);
        EXPECT_EQ(track.no_note_on(), no_note_on);
        EXPECT_EQ(track.held_notes().size(), 1u);
        EXPECT_EQ(track.state(), Idle);
        EXPECT_FALSE(track.recorder().has_step(0));
    }
}

TEST(MidiCycle, NoteOnIsRecordedByStateAndOverdub)
{
    struct Case {
        int state;
        bool overdub;
        bool recorded;
        int state_after;
    };
    // Idle, Armed and Capturing record without overdub, while Playing and Muted need it. An armed
    // track changes to Capturing on the note-on itself, so the note that starts a capture is part
    // of it.
    const Case cases[] = {
        {Idle, false, true, Idle},
        {Playing, false, false, Playing},
        {Playing, true, true, Playing},
        {Muted, false, false, Muted},
        {Muted, true, true, Muted},
        {Capturing, false, true, Capturing},
        {Armed, false, true, Capturing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " overdub " << c.overdub);
        MidiCycle track(1536);
        // An armed or capturing track captures 2 beats.
        shape::place(
            track,
            [&](TrackPlace& p) {
                p.state = c.state;
                p.loop_start = 0;
                p.loop_end = 96;
                p.position = 5;
                p.play_position = 5;
            },
            2);
        // This call sets arm mode and overdub together, so the track's current arm mode is passed
        // back in to leave it unchanged.
        track.follow({track.arm_mode(), c.overdub});
        track.note_event(60, 100);
        EXPECT_FALSE(track.no_note_on());
        EXPECT_EQ(track.state(), c.state_after);

        set(track, [](TrackPlace& p) { p.step_count = 3; });
        track.note_event(60, 0);
        EXPECT_EQ(track.recorder().has_step(5), c.recorded);
    }
}

// The step in which a note-on falls does not count. The note arrives at position 3, the step that
// ends there sets the counter to 0, and the four steps up to position 8 make it 4. A note-off does
// not restart the count.
TEST(MidiCycle, StepsSinceNoteCountsWholeStepsAfterTheNoteOnStep)
{
    MidiCycle track(1536);
    for (int i = 0; i < 3; ++i)
        step(track);
    track.note_event(60, 100);
    EXPECT_EQ(track.steps_since_note(), 3);
    step(track);
    EXPECT_EQ(track.steps_since_note(), 0);
    for (int i = 0; i < 4; ++i)
        step(track);
    EXPECT_EQ(track.position(), 8);
    EXPECT_EQ(track.steps_since_note(), 8 - 3 - 1);
    track.note_event(60, 0);
    step(track);
    EXPECT_EQ(track.steps_since_note(), 5);
}

// The start is position - offset - 24 * beats and the end lies 24 * beats later, each wrapped into
// the ring. Position 60 with offset 24 and 2 beats gives 60 - 24 - 48 = -12, so the start is 1524
// and the end 36. A loop of all 64 beats ends where it starts.
TEST(MidiCycle, LoopBoundsWrapOnceIntoTheRing)
{
    struct Case {
        int position, offset, beats, length;
        int start, end;
    };
    const Case cases[] = {
        {100, 24, 1, 1536, 52, 76},
        {10, 24, 1, 1536, 1498, 1522},
        {0, 0, 64, 1536, 0, 0},
        {60, 24, 2, 1536, 1524, 36},
        {60, 5, 2, 1536, 7, 55},
    };
    for (const Case& c : cases) {
        // -99 is no step of the ring, so a bound the function failed to write would show.
        int start = -99, end = -99;
        calculate_loop_bounds(c.position, c.offset, c.beats, c.length, start, end);
        EXPECT_EQ(start, c.start) << c.position << " " << c.offset << " " << c.beats;
        EXPECT_EQ(end, c.end) << c.position << " " << c.offset << " " << c.beats;
    }
}

TEST(MidiCycle, LoopCapturesTheLastBeatsAndKeepsTheBeatGrid)
{
    struct Case {
        int beats, position, steps_since_note;
        int loop_beats, start, end, now;
    };
    // The steps since the last note become the offset, with 30 counting as only 24, one beat. In
    // the first case the start is 100 - 24 - 24 = 52, and the position goes back from 100 by whole
    // beats to 52, which lies inside the loop.
    const Case cases[] = {
        {1, 100, 30, 1, 52, 76, 52},
        {2, 60, 30, 2, 1524, 36, 12},
        {2, 60, 5, 2, 7, 55, 12},
        {1, 100, 0, 1, 76, 100, 76},
        {64, 100, 30, 64, 76, 76, 100},
        // Longer than the ring: limited to the 64 beats it holds.
        {65, 100, 30, 64, 76, 76, 100},
        {100, 100, 30, 64, 76, 76, 100},
        {1000000, 10, 3, 64, 7, 7, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "loop(" << c.beats << ") at " << c.position);
        MidiCycle track(1536);
        steps_without_a_note(track, c.steps_since_note);
        set(track, [&](TrackPlace& p) { p.position = static_cast<int16_t>(c.position); });
        track.loop(c.beats);
        EXPECT_EQ(track.state(), Playing);
        EXPECT_EQ(track.loop_beats(), c.loop_beats);
        EXPECT_EQ(track.loop_start(), c.start);
        EXPECT_EQ(track.loop_end(), c.end);
        EXPECT_EQ(track.position(), c.now);
        EXPECT_EQ(track.play_position(), c.now);
        // Only moves by whole beats keep the position in phase with the clock. Any other move
        // would make the track wait for its phase again and play late.
        EXPECT_EQ(track.position() % 24, c.position % 24);
        EXPECT_TRUE(track.resync());
        // Two full rings of steps, so that every loop here goes round at least twice and a
        // position that escaped its bounds would have time to show.
        for (int i = 0; i < 2 * 1536; ++i)
            step(track);
        EXPECT_EQ(track.state(), Playing);
    }
}

TEST(MidiCycle, CapturedLoopReplaysWhatWasPlayedInTime)
{
    MidiCycle track(1536);
    std::map<int, int64_t> played_at;  // key -> step count of its note-on
    auto play = [&](uint8_t key) {
        played_at[key] = track.step_count();
        track.note_event(key, 100);
    };
    play(60);
    for (int i = 0; i < 6; ++i)
        step(track);
    track.note_event(60, 0);
    for (int i = 6; i < 12; ++i)
        step(track);
    play(64);
    step(track);
    track.note_event(64, 0);
    while (track.position() < 30)
        step(track);

    track.loop(1);
    // Key 64 was struck at step 12 and 17 steps have passed since then, so the start is 30 - 17 -
    // 24 = -11, or 1525 in the ring. The exclusive end of 13 makes the step of the last note the
    // final step of the loop.
    EXPECT_EQ(track.loop_start(), 1525);
    EXPECT_EQ(track.loop_end(), 13);
    int replays = 0;
    for (int i = 0; i < 24 * 5; ++i) {
        const int64_t now = track.step_count();
        for (int key : ons(step(track))) {
            const int64_t since = now - played_at.at(key);
            // A replay is in time when it falls a whole number of loop lengths after the original
            // note-on, which for one beat means a multiple of 24 steps.
            EXPECT_EQ(since % 24, 0) << "key " << key << " at count " << now;
            ++replays;
        }
    }
    // Five passes over a loop of two notes.
    EXPECT_EQ(replays, 10);
}

// A length of 0 or below ends the loop but not the notes it has already sent: their note-offs stay
// owed and go out on time. The loop length is kept as given, even -1, so a reader of it must not
// assume that it is never negative.
TEST(MidiCycle, LoopOfZeroReturnsToIdleAndKeepsBoundsAndOwedNoteOffs)
{
    for (int beats : {0, -1}) {
        MidiCycle track(1536);
        make_playing(track, 52, 76, 60, {{60, {70, 100, 3}}, {62, {71, 100, 0}}});
        EXPECT_EQ(ons(step(track)), std::vector<int>{70});

        track.loop(beats);
        EXPECT_EQ(track.state(), Idle);
        EXPECT_EQ(track.loop_beats(), beats);
        EXPECT_EQ(track.loop_start(), 52);
        EXPECT_EQ(track.loop_end(), 76);
        EXPECT_EQ(track.pending_offs().size(), 1u);

        // Idle again: the next step entered is emptied, not played.
        EXPECT_TRUE(step(track).empty());
        EXPECT_FALSE(track.recorder().has_step(62));
        EXPECT_TRUE(step(track).empty());
        // Key 70 went out at step count 0 with a length of 3, and this is the step taken at count
        // 3. The two steps before it send nothing.
        EXPECT_EQ(offs(step(track)), std::vector<int>{70});
    }
}

// An armed track waits until the first note and then captures a fixed length from it, so that the
// note sounds again exactly one loop length after it was played. A request beyond the 64 beats of
// the ring is limited before the countdown starts.
TEST(MidiCycle, ArmedCaptureRepeatsTheFirstNoteTheLoopLengthLater)
{
    struct Case {
        int beats;
        int loop_beats;
    };
    const Case cases[] = {{1, 1}, {4, 4}, {64, 64}, {100, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "loop(" << c.beats << ")");
        MidiCycle track(1536);
        track.follow({true, track.overdub()});
        for (int i = 0; i < 40; ++i)
            step(track);
        track.loop(c.beats);
        EXPECT_EQ(track.state(), Armed);
        EXPECT_EQ(track.loop_beats(), c.loop_beats);
        for (int i = 0; i < 30; ++i)
            step(track);
        EXPECT_EQ(track.state(), Armed);

        const int64_t played = track.step_count();
        track.note_event(60, 100);
        EXPECT_EQ(track.state(), Capturing);
        // For one beat the countdown starts at 21. The ticks 1 to 21 bring it to 0 and tick 22
        // begins to play, three steps before tick 25, on which the first note repeats.
        EXPECT_EQ(track.countdown(), 24 * c.loop_beats - 3);
        EXPECT_EQ(track.held_notes().count(60), 1u);

        const int loop_steps = 24 * c.loop_beats;
        std::vector<int64_t> replayed;
        // Tick i is taken at a step count of i - 1 after the note, so the second repeat falls on
        // tick 2 * loop_steps + 1, and the few ticks beyond it would catch a replay too many.
        for (int i = 1; i <= 2 * loop_steps + 5; ++i) {
            if (i == 5)
                track.note_event(60, 0);
            const int64_t now = track.step_count();
            if (!ons(step(track)).empty())
                replayed.push_back(now);
            EXPECT_EQ(track.state(), i <= loop_steps - 3 ? Capturing : Playing) << i;
        }
        EXPECT_EQ(replayed, (std::vector<int64_t>{played + loop_steps, played + 2 * loop_steps}));
        ASSERT_TRUE(track.recorder().has_step(70));
        // The key comes up before the fifth tick, after four steps. The note lies at step 70
        // because 40 steps were taken before arming and 30 while waiting.
        EXPECT_EQ(track.recorder().get_step(70)[0].length, 4);
        EXPECT_GE(track.loop_start(), 0);
        EXPECT_LT(track.loop_start(), 1536);
    }
}

// When the countdown has run out, the next tick both fixes the loop and plays its first step. Were
// playback left to the tick after, that step would be missed and the loop would run one step late.
TEST(MidiCycle, CapturingTrackPlaysOnTheTickItCommits)
{
    // A capture of 1 beat two steps before it commits, the last note-on 29 steps ago.
    MidiCycle track(1536);
    steps_without_a_note(track, 9);
    shape::place(
        track,
        [](TrackPlace& p) {
            p.state = Capturing;
            p.position = 79;
        },
        1, {{52, {60, 100, 2}}});
    // Twenty steps bring the position from 79 to 99, the steps without a note from 9 to 29 and the
    // countdown from 21 to 1.
    for (int i = 0; i < 20; ++i)
        step(track);
    ASSERT_EQ(track.state(), Capturing);
    ASSERT_EQ(track.countdown(), 1);
    ASSERT_EQ(track.position(), 99);
    ASSERT_EQ(track.steps_since_note(), 29);

    EXPECT_TRUE(step(track).empty());
    EXPECT_EQ(track.state(), Capturing);
    EXPECT_EQ(track.countdown(), 0);
    EXPECT_EQ(track.position(), 100);
    EXPECT_FALSE(track.recorder().has_step(100));

    EXPECT_EQ(ons(step(track)), std::vector<int>{60});
    EXPECT_EQ(track.state(), Playing);
    // The same bounds as loop(1) at position 100 with 30 steps since the last note: the offset is
    // limited to 24, so 100 - 24 - 24 = 52. The position goes back to 52, plays key 60 there and
    // moves on to 53.
    EXPECT_EQ(track.loop_start(), 52);
    EXPECT_EQ(track.loop_end(), 76);
    EXPECT_EQ(track.position(), 53);
}

TEST(MidiCycle, ArmedWithoutALoopLengthIsNoCapture)
{
    // A track armed with no loop length would start its countdown below zero;
    // a load, the one way to one, leaves it idle instead.
    MidiCycle track(1536);
    shape::place(
        track,
        [](TrackPlace& p) {
            p.state = Armed;
            p.position = 30;
        },
        0);
    EXPECT_EQ(track.state(), Idle);
    EXPECT_EQ(track.loop_beats(), 0);
    track.note_event(60, 100);
    EXPECT_EQ(track.state(), Idle);
    EXPECT_EQ(track.countdown(), 0);
    // More steps than the ring has, so a countdown that had started below zero would have had a
    // full turn in which to show.
    for (int i = 0; i < 1600; ++i)
        step(track);
    EXPECT_EQ(track.state(), Idle);
}

// The length is limited to the whole beats the ring holds, and 12 steps hold none. The request
// therefore ends as a loop of 0 beats, which is Idle, and not as a loop with bounds outside the
// ring.
TEST(MidiCycle, LoopLongerThanATinyRingLeavesItIdle)
{
    MidiCycle track;  // 12 steps: not one beat
    set(track, [](TrackPlace& p) { p.position = 7; });
    track.loop(1);
    EXPECT_EQ(track.state(), Idle);
    EXPECT_EQ(track.loop_beats(), 0);
    for (int i = 0; i < 48; ++i)
        step(track);
}

TEST(MidiCycle, TrackMovesOnlyOnTheTickOfItsPhase)
{
    struct Case {
        int phase;
        bool moves;
    };
    // Position 100 has phase 100 % 24 = 4. The phase must match exactly: 28 and -20 are equal to 4
    // modulo 24 but move nothing.
    const Case cases[] = {{4, true}, {5, false}, {3, false}, {28, false}, {24, false}, {-1, false}, {-20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        MidiCycle track(1536);
        steps_without_a_note(track, 3);
        set(track, [](TrackPlace& p) {
            p.position = 100;
            p.step_count = 7;
        });
        track.note_event(61, 100);  // no note-on since the last step is false
        // This note-off is already due, so it goes out on a tick that moves the track. A tick that
        // does not move the track sends nothing at all, not even what is overdue.
        track.owe_note_off(0, 60);
        const Events out = track.tick(c.phase).events();
        EXPECT_EQ(out.empty(), !c.moves);
        EXPECT_EQ(track.position(), c.moves ? 101 : 100);
        EXPECT_EQ(track.step_count(), c.moves ? 8 : 7);
        EXPECT_EQ(track.steps_since_note(), c.moves ? 0 : 3);
        EXPECT_EQ(track.no_note_on(), c.moves);
    }
}

TEST(MidiCycle, TrackOutOfStepWaitsForItsPhaseThenFollowsTheClock)
{
    MidiCycle track(1536);
    set(track, [](TrackPlace& p) { p.position = 5; });
    int phase = 6;
    // The phases run from 6 through 23 and on to 4, every one except the 5 the track waits for.
    // The next 30 ticks start with 5 and move it each time. The step count ends at 30 because
    // waiting ticks are not counted.
    for (int i = 0; i < 23; ++i, phase = (phase + 1) % 24)
        track.tick(phase);
    EXPECT_EQ(track.position(), 5);
    for (int i = 0; i < 30; ++i, phase = (phase + 1) % 24)
        track.tick(phase);
    EXPECT_EQ(track.position(), 35);
    EXPECT_EQ(track.step_count(), 30);
}

TEST(MidiCycle, RecordingStatesEmptyTheStepTheyEnterAroundTheRing)
{
    struct Case {
        int state;
        int countdown;
    };
    // States 7 and -1 are not among the named ones, yet they must behave like Idle: an unknown
    // state records and does not play. The capturing track starts its countdown at 24 - 3 = 21.
    const Case cases[] = {{Idle, 0}, {Armed, 0}, {Capturing, 21}, {7, 0}, {-1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        MidiCycle track(1536);
        // A capturing track takes 1 beat, so that its countdown has a long way to go.
        shape::place(
            track,
            [&](TrackPlace& p) {
                p.state = c.state;
                p.position = 1535;
            },
            1, {{0, {60, 100, 1}}, {1535, {61, 100, 1}}});
        ASSERT_EQ(track.countdown(), c.countdown);
        EXPECT_TRUE(track.tick(23).empty());
        // From the last step of the ring the track enters step 0 and empties that one only. Step
        // 1535, which it leaves, keeps its note, since this is what a later capture will loop.
        EXPECT_EQ(track.position(), 0);
        EXPECT_FALSE(track.recorder().has_step(0));
        EXPECT_TRUE(track.recorder().has_step(1535));
        // The emptied step is kept as a spare.
        EXPECT_EQ(track.recorder().spare_steps().size(), 1u);
        EXPECT_EQ(track.state(), c.state);
    }
}

// The end, 76, is exclusive, so step 75 plays and the position then returns to 52. A muted track
// moves the same way and still sends the note-offs it owes, otherwise muting would leave notes
// hanging. Neither state empties the steps it passes.
TEST(MidiCycle, PlayingAndMutedWrapAtTheLoopEnd)
{
    for (int state : {Playing, Muted}) {
        SCOPED_TRACE(state);
        MidiCycle track(1536);
        make_playing(track, 52, 76, 75, {{75, {60, 100, 5}}, {52, {62, 100, 5}}});
        set(track, [state](TrackPlace& p) { p.state = state; });
        track.owe_note_off(0, 40);

        const Events first = step(track);
        EXPECT_EQ(offs(first), std::vector<int>{40});
        EXPECT_EQ(ons(first), state == Playing ? std::vector<int>{60} : std::vector<int>{});
        EXPECT_EQ(track.position(), 52);
        EXPECT_EQ(ons(step(track)), state == Playing ? std::vector<int>{62} : std::vector<int>{});
        EXPECT_EQ(track.position(), 53);
        EXPECT_TRUE(track.recorder().has_step(75));
        EXPECT_TRUE(track.recorder().has_step(52));
    }
}

TEST(MidiCycle, QuantisedPlaybackMovesNotesToTheNearestBoundary)
{
    struct Case {
        int q, quantum, first_read;
    };
    // The quantum is 24 / q steps. After a resync the first boundary reads only from its own step
    // to half a quantum ahead, which is quantum / 2 + 1 steps: for q = 1, steps 48 to 60, or 13.
    const Case cases[] = {{1, 24, 13}, {2, 12, 7}, {3, 8, 5}, {4, 6, 4}};
    const int loop_steps = 96;
    for (const Case& c : cases) {
        for (bool resync : {true, false}) {
            SCOPED_TRACE(testing::Message() << "quantize " << c.q << " resync " << resync);
            const int half = c.quantum / 2;
            MidiCycle track(1536);
            shape::Notes notes;
            for (int s = 0; s < loop_steps; ++s)
                notes.push_back({s, {static_cast<uint8_t>(s), 100, 0}});
            // Without a resync the play position runs on with the position as
            // unquantised playback leaves it.
            make_playing(track, 0, loop_steps, resync ? 48 : 48 - half + 1, notes);
            if (resync) {
                // An accepted setting also asks for a resync. The other branch therefore has to
                // clear that flag afterwards to test a play position that simply runs on.
                track.quantize(c.q);
            } else {
                track.quantize(c.q);
                set(track, [](TrackPlace& p) { p.resync = false; });
            }

            std::vector<int> first;
            std::vector<int> reads_per_key(loop_steps, 0);
            for (int i = 0; i < 3 * loop_steps; ++i) {
                const int at = track.position();
                const Events out = step(track);
                const std::vector<int> keys = ons(out);
                // Every note has length 0, so its note-off goes out in the same tick and the two
                // lists must match.
                EXPECT_EQ(offs(out), keys);
                if (at % c.quantum != 0) {
                    EXPECT_TRUE(keys.empty()) << "at " << at;
                    continue;
                }
                if (first.empty()) {
                    EXPECT_EQ(at, 48);
                    first = keys;
                    continue;
                }
                EXPECT_EQ(keys.size(), static_cast<size_t>(c.quantum)) << "at " << at;
                for (int key : keys) {
                    // How many steps before its own place the note sounds, wrapped around the
                    // loop. Key 90 at boundary 0 with a half of 12 gives -6, a note played six
                    // steps late and not 90 steps early.
                    const int early = ((key - at) % loop_steps + loop_steps + half) % loop_steps - half;
                    EXPECT_GT(early, -half) << "key " << key << " at " << at;
                    // The two limits differ on purpose: a note exactly halfway between two
                    // boundaries goes to the earlier one. With a quantum of 24, key 60 sounds at
                    // 48 and not at 72, so no note is read twice or left out.
                    EXPECT_LE(early, half) << "key " << key << " at " << at;
                    ++reads_per_key[key];
                }
            }
            std::vector<int> expected_first;
            // Without a resync the window of the first boundary also covers the steps just before
            // it: for q = 1 it reads 37 to 60, a whole quantum of 24 steps.
            const int from = resync ? 48 : 48 - half + 1;
            const int count = resync ? c.first_read : c.quantum;
            for (int k = from; k < from + count; ++k)
                expected_first.push_back(k);
            EXPECT_EQ(first, expected_first);
            for (int key = 0; key < loop_steps; ++key) {
                // Almost three passes follow the first boundary; the last one is cut short.
                EXPECT_GE(reads_per_key[key], 2) << key;
                EXPECT_LE(reads_per_key[key], 3) << key;
            }
        }
    }
}

TEST(MidiCycle, QuantiseSettingOutsideOneToFourPlaysEveryStepOnItsOwnTick)
{
    // quantize() refuses these, but a loaded file can hold any value.
    for (int q : {0, -1, 5, 6, 7, 12, 24, 25, 1000, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(q);
        MidiCycle track(1536);
        shape::Notes notes;
        for (int s = 0; s < 48; ++s)
            notes.push_back({s, {static_cast<uint8_t>(s), 100, 1}});
        make_playing(track, 0, 48, 40, notes);
        track.quantize(q);
        EXPECT_EQ(track.quantisation(), 0);
        set(track, [q](TrackPlace& p) {
            p.quantize = q;
            p.resync = true;
        });
        EXPECT_EQ(track.quantisation(), q);
        for (int i = 0; i < 60; ++i) {
            const int at = track.position();
            EXPECT_EQ(ons(step(track)), std::vector<int>{at});
        }
    }
}

TEST(MidiCycle, QuantizeAcceptsOnlyZeroToFour)
{
    struct Case {
        int q;
        bool taken;
    };
    const Case cases[] = {{-1, false}, {0, true}, {1, true}, {2, true}, {4, true}, {5, false}};
    for (const Case& c : cases) {
        MidiCycle track(1536);
        // Starts from a setting of 3 with the resync flag cleared, so that a refused value can be
        // seen to leave both alone.
        track.quantize(3);
        set(track, [](TrackPlace& p) { p.resync = false; });
        track.quantize(c.q);
        EXPECT_EQ(track.quantisation(), c.taken ? c.q : 3) << c.q;
        EXPECT_EQ(track.resync(), c.taken) << c.q;
    }
}

// Sent keys wrap modulo 256: 250 + 10 gives 4 and 5 - 10 gives 251. The transposition changes
// while the note sounds, and the note-off must still name the key that was sent, or the receiver
// would never end it. The stored note is not transposed.
TEST(MidiCycle, TranspositionWrapsInEightBitsAndTheNoteOffFollowsTheSentKey)
{
    struct Case {
        uint8_t stored;
        int transpose;
        int sent;
    };
    const Case cases[] = {
        {60, 0, 60}, {60, 12, 72}, {250, 10, 4}, {5, -10, 251},
        {100, 256, 100}, {127, 129, 0}, {0, -1, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.stored) << " + " << c.transpose);
        MidiCycle track(1536);
        make_playing(track, 0, 24, 0, {{0, {c.stored, 100, 2}}});
        track.set_transpose(c.transpose);
        EXPECT_EQ(ons(step(track)), std::vector<int>{c.sent});
        track.set_transpose(c.transpose + 7);
        EXPECT_TRUE(step(track).empty());
        EXPECT_EQ(offs(step(track)), std::vector<int>{c.sent});
        EXPECT_EQ(track.recorder().get_step(0)[0].note, c.stored);
    }
}

// The note goes out at step count 500 with length 10, so its note-off belongs to the tick taken at
// count 510 and to none of the ticks from 501 to 509.
TEST(MidiCycle, NoteOffGoesOutItsLengthInStepsAfterTheNote)
{
    MidiCycle track(1536);
    make_playing(track, 0, 96, 10, {{10, {60, 100, 10}}});
    set(track, [](TrackPlace& p) { p.step_count = 500; });
    EXPECT_EQ(ons(step(track)), std::vector<int>{60});
    while (track.step_count() < 510)
        EXPECT_TRUE(offs(step(track)).empty()) << track.step_count();
    EXPECT_EQ(offs(step(track)), std::vector<int>{60});
    EXPECT_TRUE(track.pending_offs().empty());
}

// (key, velocity) in the order a tick sent them.
std::vector<std::pair<int, int>> sent(const Events& events)
{
    std::vector<std::pair<int, int>> out;
    for (const noteEvent& e : events)
        out.emplace_back(e.note, e.velocity);
    return out;
}

TEST(MidiCycle, OneTickSendsNotesFirstThenDueNoteOffsExceptThoseOfAKeyItPlays)
{
    MidiCycle track(1536);
    make_playing(track, 0, 96, 10, {{10, {64, 100, 2}}, {10, {60, 110, 2}}, {10, {67, 120, 0}}});
    set(track, [](TrackPlace& p) { p.step_count = 500; });
    // All three note-offs are due by step count 500. The two whose keys are played in this tick
    // have to move ahead of their note-ons, because sent afterwards they would cut the new notes
    // off at once.
    track.owe_note_off(500, 67);  // owed for an earlier 67
    track.owe_note_off(499, 30);
    track.owe_note_off(500, 64);  // and for an earlier 64

    const Events out = step(track);
    // The earlier 67 and 64 end before their keys sound again, the 67 of
    // length 0 after everything; the rest keeps its order.
    EXPECT_EQ(sent(out), (std::vector<std::pair<int, int>>{
                             {64, 0}, {64, 100}, {60, 110}, {67, 0}, {67, 120}, {30, 0}, {67, 0}}));
    EXPECT_EQ(out[4].length, 0);
    EXPECT_EQ(track.own_offs(), 1);
    EXPECT_TRUE(step(track).empty());
    // The notes of length 2 end at step count 502, in the order in which they were played.
    EXPECT_EQ(offs(step(track)), (std::vector<int>{64, 60}));
}

// Recorded as on 60 at step 0, off 60 and on 60 at step 12, off at 23: the
// loop plays both notes whole, quantised or not, pass after pass.
TEST(MidiCycle, AKeyStruckAgainAsItIsReleasedSoundsOnPlayback)
{
    // Both notes start on steps 0 and 12, which are boundaries for a quantum of 12 or 6 as well,
    // so quantising must not change when they sound.
    for (int q : {0, 2, 4}) {
        SCOPED_TRACE(q);
        MidiCycle track(1536);
        make_playing(track, 0, 24, 0, {{0, {60, 100, 12}}, {12, {60, 90, 11}}});
        track.quantize(q);
        std::vector<std::vector<std::pair<int, int>>> ticks;
        for (int i = 0; i < 3 * 24; ++i)
            ticks.push_back(sent(step(track)));
        for (int pass = 1; pass < 3; ++pass) {
            SCOPED_TRACE(pass);
            EXPECT_EQ(ticks[pass * 24], (std::vector<std::pair<int, int>>{{60, 100}}));
            // The first note lasts from 0 to 12 and the second starts at 12. The note-off has to
            // come first, since both events name key 60 and the other order would silence the
            // second note.
            EXPECT_EQ(ticks[pass * 24 + 12], (std::vector<std::pair<int, int>>{{60, 0}, {60, 90}}));
            EXPECT_EQ(ticks[pass * 24 + 23], (std::vector<std::pair<int, int>>{{60, 0}}));
        }
    }
}

// The owed note-offs go out in the order in which they fall due, 505 before 510, whatever the
// order they were added in. The clock, the loop and any notes being recorded are left alone, so
// the track can play on straight after.
TEST(MidiCycle, FlushSendsEveryOwedNoteOffAtOnceAndChangesNothingElse)
{
    MidiCycle track(1536);
    make_playing(track, 0, 96, 10);
    set(track, [](TrackPlace& p) { p.step_count = 500; });
    track.owe_note_off(510, 1);
    track.owe_note_off(505, 2);
    track.note_event(3, 100);
    step(track);

    const Events out = track.flush().events();
    EXPECT_EQ(offs(out), (std::vector<int>{2, 1}));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(track.pending_offs().empty());
    EXPECT_EQ(track.state(), Playing);
    EXPECT_EQ(track.position(), 11);
    EXPECT_EQ(track.play_position(), 11);
    EXPECT_EQ(track.step_count(), 501);
    EXPECT_EQ(track.held_notes().size(), 0u);  // not recorded: playing without overdub

    track.follow({track.arm_mode(), true});
    track.note_event(3, 100);
    track.flush();
    EXPECT_EQ(track.held_notes().size(), 1u);
    // Twenty steps from count 501 pass both 505 and 510, which shows that the flushed note-offs
    // are not sent a second time.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(step(track).empty());
}

// A move must carry the held notes, the owed note-offs and the ring with it. This matters because
// tracks live in a vector that moves them whenever it grows.
TEST(MidiCycle, TracksStayUsableWhenMoved)
{
    std::vector<MidiCycle> tracks;
    tracks.emplace_back(1536);
    tracks[0].note_event(60, 100);
    tracks[0].owe_note_off(1, 70);
    for (int i = 0; i < 8; ++i)
        tracks.emplace_back(1536);  // the vector grows and moves track 0

    step(tracks[0]);
    EXPECT_EQ(offs(step(tracks[0])), std::vector<int>{70});
    tracks[0].note_event(60, 0);
    EXPECT_TRUE(tracks[0].recorder().has_step(0));

    tracks[1].note_event(61, 100);
    // Assignment replaces everything the target had: the held key 61 is gone, and the only held
    // note afterwards is the 62 played next. The position comes along too, so that note is
    // recorded at step 2.
    tracks[1] = std::move(tracks[0]);
    tracks[1].note_event(62, 100);
    tracks[1].owe_note_off(0, 71);
    EXPECT_EQ(tracks[1].held_notes().size(), 1u);
    EXPECT_EQ(offs(step(tracks[1])), std::vector<int>{71});
    tracks[1].note_event(62, 0);
    EXPECT_TRUE(tracks[1].recorder().has_step(2));

    // Assigning a track with another ring length replaces the ring itself, and the track must
    // record normally afterwards.
    tracks[2] = MidiCycle(12);
    EXPECT_EQ(tracks[2].max_length(), 12);
    tracks[2].note_event(63, 100);
    EXPECT_EQ(tracks[2].held_notes().size(), 1u);
}

// The position and both bounds must be steps from 0 to 1535. An end of 1536 is already outside, as
// a loop that runs to the end of the ring has end 0. One bad value resets state, position and both
// bounds together, while the play position keeps its 3.
TEST(MidiCycle, LegalizeResetsATrackWithAPositionOrBoundOutsideTheRing)
{
    struct Case {
        int position, start, end;
        bool reset;
    };
    const Case cases[] = {
        {60, 52, 76, false}, {1535, 1535, 0, false}, {0, 0, 0, false},
        {60, 52, 1536, true}, {1536, 52, 76, true},  {60, -1, 76, true},
        {-5, 52, 76, true},   {60, 52, 99999, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << " " << c.start << " " << c.end);
        MidiCycle track(1536);
        make_playing(track, c.start, c.end, c.position);
        set(track, [](TrackPlace& p) { p.play_position = 3; });
        track.legalize();
        EXPECT_EQ(track.state(), c.reset ? Idle : Playing);
        EXPECT_EQ(track.position(), c.reset ? 0 : c.position);
        EXPECT_EQ(track.loop_start(), c.reset ? 0 : c.start);
        EXPECT_EQ(track.loop_end(), c.reset ? 0 : c.end);
        EXPECT_EQ(track.play_position(), 3);
    }
}
