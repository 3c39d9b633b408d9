#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/MidiCycle.h"

namespace tandrel {
namespace {

// One track on a clock, with what it holds in its loop and what it sent.
struct Rig {
    MidiCycle track{ring_length};
    int phase = 0;
    std::vector<noteEvent> sent;

    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            for (const noteEvent& e : track.tick(phase))
                sent.push_back(e);
            phase = (phase + 1) % steps_per_beat;
        }
    }
    void note(uint8_t key, int length)
    {
        track.note_event(key, 100);
        ticks(length);
        track.note_event(key, 0);
    }
    // (step in the loop, key) of every note the loop holds.
    std::multiset<std::pair<int, int>> loop() const
    {
        std::multiset<std::pair<int, int>> notes;
        if (!track.has_loop())
            return notes;
        for (int i = 0; i < track.loop_steps(); ++i) {
            const int step = (track.loop_start() + i) % track.max_length();
            if (track.recorder().has_step(step))
                for (const noteEvent& e : track.recorder().get_step(step))
                    notes.insert({i, e.note});
        }
        return notes;
    }
    // A loop of beats with key 60 on its first step, playing, overdub on.
    void looping(int beats)
    {
        note(60, 2);
        ticks(beats * steps_per_beat - 2);
        track.loop(beats);
        track.follow({false, true});
    }
    int offset() const { return (track.position() - track.loop_start() + ring_length) % ring_length; }
};

TEST(History, UndoTakesAwayExactlyThePassAndRedoBringsItBack)
{
    Rig r;
    r.looping(1);
    const auto captured = r.loop();
    ASSERT_EQ(captured.size(), 1u);
    r.ticks(24 - r.offset() + 3);
    r.note(64, 4);  // into the pass that began at the loop's start
    r.ticks(24);    // a pass with nothing played adds no step
    r.note(67, 2);
    const auto both = r.loop();
    EXPECT_EQ(both.size(), 3u);
    EXPECT_EQ(r.track.undo(), "");  // the pass being played, 67
    auto after = r.loop();
    after.insert({r.offset() - 2, 67});
    EXPECT_EQ(after, both);
    EXPECT_EQ(r.track.undo(), "");  // the pass of 64
    EXPECT_EQ(r.loop(), captured);
    EXPECT_EQ(r.track.undo(), "");  // the capture
    EXPECT_FALSE(r.track.has_loop());
    EXPECT_EQ(r.track.state(), Idle);
    EXPECT_EQ(r.track.undo(), "nothing to undo");
    EXPECT_EQ(r.track.redo(), "");
    EXPECT_EQ(r.loop(), captured);
    EXPECT_EQ(r.track.redo(), "");
    EXPECT_EQ(r.track.redo(), "");
    EXPECT_EQ(r.loop(), both);
    EXPECT_EQ(r.track.redo(), "nothing to redo");
}

TEST(History, ANewPassAfterAnUndoDropsTheRedo)
{
    Rig r;
    r.looping(1);
    r.note(64, 2);
    r.ticks(30);
    ASSERT_EQ(r.track.undo(), "");
    r.note(65, 2);
    EXPECT_EQ(r.track.redo(), "nothing to redo");
    EXPECT_EQ(r.loop().count({r.offset() - 2, 65}), 1u);
}

TEST(History, ANoteHeldAcrossAPassEndBelongsToThePassOfItsNoteOn)
{
    Rig r;
    r.looping(1);
    r.ticks(24 - r.offset() + 20);
    r.track.note_event(64, 100);  // near the end of a pass
    r.ticks(10);                   // ...held into the next
    r.track.note_event(64, 0);
    r.note(67, 2);  // a note of the next pass
    r.ticks(30);
    ASSERT_EQ(r.track.undo(), "");
    EXPECT_EQ(r.loop().count({20, 64}), 1u);
    EXPECT_EQ(r.loop().size(), 2u);
    ASSERT_EQ(r.track.undo(), "");
    EXPECT_EQ(r.loop().size(), 1u);
}

TEST(History, KeepsSixteenStepsAndDropsTheOldestFirst)
{
    Rig r;
    r.looping(1);
    for (int pass = 0; pass < 20; ++pass) {
        r.note(static_cast<uint8_t>(70 + pass), 1);
        r.ticks(23);
    }
    int undone = 0;
    while (r.track.undo().empty())
        ++undone;
    EXPECT_EQ(undone, TrackHistory::max_steps);
    // The capture and the four oldest passes are the loop now, for good.
    EXPECT_EQ(r.loop().size(), 5u);
    EXPECT_TRUE(r.track.has_loop());
}

TEST(History, UndoOfAClearBringsTheLoopBackInTimeWithTheClock)
{
    Rig r;
    r.looping(2);
    r.ticks(30);
    const int at_clear = r.offset();
    const auto loop = r.loop();
    r.track.loop(0);
    EXPECT_EQ(r.track.state(), Idle);
    r.ticks(100);
    ASSERT_EQ(r.track.undo(), "");
    EXPECT_EQ(r.track.state(), Playing);
    EXPECT_EQ(r.loop(), loop);
    EXPECT_EQ(r.offset(), (at_clear + 100) % 48);
    EXPECT_EQ(r.track.position() % steps_per_beat, r.phase);
    // Redo clears again; a muted loop comes back muted.
    r.track.mute();
    ASSERT_EQ(r.track.redo(), "");
    EXPECT_EQ(r.track.state(), Idle);
    ASSERT_EQ(r.track.undo(), "");
    EXPECT_EQ(r.track.state(), Muted);
}

// A clear changes the state only: the ring keeps the loop's notes and
// records on, so a capture finds them; undo gets back what the clock has
// recorded over since, however long ago the clear was.
TEST(History, AClearKeepsTheRingAndUndoGetsBackWhatTheClockRecordedOver)
{
    const int rounds[] = {30, 100, ring_length - 2, ring_length - 1, ring_length + 50};
    for (const int after : rounds) {
        SCOPED_TRACE(after);
        Rig r;
        r.looping(2);
        r.note(64, 3);  // a pass's note
        r.ticks(4);
        const auto loop = r.loop();
        ASSERT_EQ(loop.size(), 2u);
        // Held through the clear, a note of the pass of its note-on: it comes
        // back with the loop.
        const int at_clear = r.offset();
        r.track.note_event(67, 90);
        r.track.loop(0);
        EXPECT_EQ(r.track.recorder().note_count(), 2);
        EXPECT_EQ(r.track.held_notes().size(), 1u);
        r.ticks(2);
        r.track.note_event(67, 0);  // stored at its step, in the cleared loop
        r.ticks(18);
        r.note(72, 1);  // played into the ring after the clear, past the loop's end
        r.ticks(after - 21);
        ASSERT_EQ(r.track.undo(), "");
        auto with_held = loop;
        with_held.insert({at_clear, 67});
        EXPECT_EQ(r.loop(), with_held);
        // The ring's notes outside the loop stay where they were recorded.
        int outside = 0;
        for (int s = 0; s < ring_length; ++s)
            if (r.track.recorder().has_step(s) &&
                (s - r.track.loop_start() + ring_length) % ring_length >= r.track.loop_steps())
                outside += static_cast<int>(r.track.recorder().get_step(s).size());
        EXPECT_EQ(outside, after < ring_length + 20 ? 1 : 0);
    }
}

// A note held from before the capture through the clear is stored at its
// first step once released, after the clock has recorded over that step:
// the loop an undo brings back holds it there, whether it ended before the
// undo or at it.
TEST(History, ANoteHeldThroughAClearComesBackWithTheLoop)
{
    for (const bool released_first : {true, false}) {
        SCOPED_TRACE(released_first);
        Rig r;
        r.track.note_event(65, 117);
        r.ticks(1);
        r.track.loop(1);
        ASSERT_EQ(r.track.loop_steps(), steps_per_beat);
        r.ticks(109);
        r.track.loop(0);
        r.ticks(21);  // over the note's step, the loop's last
        if (released_first)
            r.track.note_event(65, 0);
        ASSERT_EQ(r.track.undo(), "");
        EXPECT_TRUE(r.track.held_notes().empty());
        const std::multiset<std::pair<int, int>> expected = {{steps_per_beat - 1, 65}};
        EXPECT_EQ(r.loop(), expected);
    }
}

TEST(History, HalveKeepsTheFirstHalfAndDoubleRepeatsIt)
{
    using Notes = std::multiset<std::pair<int, int>>;
    Rig r;
    r.looping(2);  // 60 at step 24 of the loop, which stands there
    ASSERT_EQ(r.offset(), 24);
    r.ticks(24);
    r.note(64, 2);  // at step 0
    r.ticks(27);    // step 29, in the second half
    ASSERT_EQ(r.track.halve_loop(), "");
    EXPECT_EQ(r.track.loop_steps(), 24);
    EXPECT_EQ(r.offset(), 5);  // the same place of the first half
    EXPECT_EQ(r.loop(), (Notes{{0, 64}}));
    ASSERT_EQ(r.track.double_loop(), "");
    EXPECT_EQ(r.track.loop_steps(), 48);
    EXPECT_EQ(r.offset(), 5);
    EXPECT_EQ(r.loop(), (Notes{{0, 64}, {24, 64}}));
    r.ticks(10);
    ASSERT_EQ(r.track.undo(), "");  // the double: one beat, modulo
    EXPECT_EQ(r.offset(), 15);
    ASSERT_EQ(r.track.undo(), "");  // the halve: two beats, as if never halved
    EXPECT_EQ(r.offset(), 39);
    EXPECT_EQ(r.loop(), (Notes{{0, 64}, {24, 60}}));
    EXPECT_EQ(r.track.position() % steps_per_beat, r.phase);
}

TEST(History, WhatCannotBeDoneIsRefusedWithTheReason)
{
    struct Case {
        int beats;
        std::string halve;
        std::string doubled;
    };
    const Case cases[] = {
        {0, "it has no loop", "it has no loop"},
        {3, "its loop of 3 beats has no half of whole beats", ""},
        {40, "", "its loop of 40 beats twice would be longer than the ring's 64 beats"},
        {64, "", "its loop of 64 beats twice would be longer than the ring's 64 beats"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.beats);
        Rig r;
        if (c.beats > 0)
            r.looping(c.beats);
        const int steps = r.track.has_loop() ? r.track.loop_steps() : 0;
        EXPECT_EQ(r.track.halve_loop(), c.halve);
        if (c.halve.empty()) {
            ASSERT_EQ(r.track.undo(), "");
        }
        EXPECT_EQ(r.track.double_loop(), c.doubled);
        if (r.track.has_loop()) {
            EXPECT_EQ(r.track.loop_steps(), c.doubled.empty() ? 2 * steps : steps);
        }
    }
}

TEST(History, NotesThatStopExistingStopSoundingAtOnceAndTheRestSoundOn)
{
    Rig r;
    r.looping(1);
    r.ticks(24 - r.offset());
    r.note(64, 20);  // a pass's note at step 0
    r.ticks(4);
    r.note(67, 10);  // the next pass's, at step 0 too
    r.ticks(15);     // 60 plays, then 64 and 67 again: all three sound
    ASSERT_EQ(r.track.pending_offs().size(), 3u);
    ASSERT_EQ(r.track.undo(), "");
    ASSERT_EQ(r.track.output().size(), 1u);
    EXPECT_EQ(r.track.output()[0].note, 67);
    EXPECT_EQ(r.track.output()[0].velocity, 0);
    std::multiset<int> sounding;
    for (const auto& off : r.track.pending_offs())
        sounding.insert(off.second);
    EXPECT_EQ(sounding, (std::multiset<int>{60, 64}));
    // The capture undone: the loop goes, and all it sounds with it.
    ASSERT_EQ(r.track.undo(), "");
    ASSERT_EQ(r.track.undo(), "");
    EXPECT_TRUE(r.track.pending_offs().empty());
}

TEST(History, AnUndoneCaptureComesBackInTimeAndAnArmedTrackGetsItsClearedLoopBack)
{
    Rig r;
    r.looping(1);
    const auto loop = r.loop();
    r.ticks(7);
    const int at_undo = r.offset();
    ASSERT_EQ(r.track.undo(), "");  // recording again, with an empty ring
    EXPECT_EQ(r.track.state(), Idle);
    EXPECT_EQ(r.track.recorder().note_count(), 0);
    r.note(50, 3);  // recorded meanwhile, and dropped by the redo
    r.ticks(40);
    ASSERT_EQ(r.track.redo(), "");
    EXPECT_EQ(r.loop(), loop);
    EXPECT_EQ(r.offset(), (at_undo + 43) % 24);
    // Cleared, then armed for a new capture: undo brings the loop back instead.
    r.track.loop(0);
    r.track.follow({true, true});
    r.track.loop(2);
    ASSERT_EQ(r.track.state(), Armed);
    ASSERT_EQ(r.track.undo(), "");
    EXPECT_EQ(r.track.state(), Playing);
    EXPECT_EQ(r.loop(), loop);
    EXPECT_EQ(r.track.loop_beats(), 1);
}

// A loop taken away and brought back comes back in the state it had when it
// was taken away, whatever the step that took it: a mute is no step of its
// own, so the history keeps it with the loop.
TEST(History, ALoopComesBackMutedOrPlayingAsItWasWhenTakenAway)
{
    struct Case {
        const char* name;
        const char* gestures;  // m mute, p unmute, c clear, u undo, r redo
        int state;
    };
    const Case cases[] = {
        {"capture, mute, undo, redo", "mur", Muted},
        {"capture, undo, redo", "ur", Playing},
        {"capture, mute, undo, unmute of nothing, redo", "mupr", Muted},
        {"capture, mute, clear, undo", "mcu", Muted},
        {"capture, mute, clear, undo, unmute, redo, undo", "mcupru", Playing},
        {"capture, clear, undo, mute, redo, undo", "cumru", Muted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.looping(1);
        const auto loop = r.loop();
        for (const char* g = c.gestures; *g; ++g) {
            r.ticks(5);
            switch (*g) {
            case 'm': r.track.mute(); break;
            case 'p': r.track.unmute(); break;
            case 'c': r.track.loop(0); break;
            case 'u': ASSERT_EQ(r.track.undo(), ""); break;
            case 'r': ASSERT_EQ(r.track.redo(), ""); break;
            }
        }
        EXPECT_EQ(r.track.state(), c.state);
        EXPECT_EQ(r.loop(), loop);
    }
}

TEST(History, ALoadOrAClipStartsItAfresh)
{
    Rig r;
    r.looping(1);
    r.track.play_clip({{0, {62, 90, 3}}}, 2);
    EXPECT_EQ(r.track.undo(), "nothing to undo");
    EXPECT_EQ(r.track.history().done(), 0);
}

}  // namespace
}  // namespace tandrel
