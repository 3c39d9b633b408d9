/*
 * Drives a Tandrel container through key_event and checks what a key does when it acts as a
 * control instead of playing a note. A press is remembered by the key tracker, ticks of the
 * container's clock give its duration, and the release picks the action from the key number, that
 * duration and the state of the track. The tests go on to the cases where both roles meet: notes
 * still held when the current track changes, repeated presses, keys that play notes until aux is
 * set, and releases or track numbers with nothing behind them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Tandrel.h"
#include "stored_notes.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

// Phase 23 matches no track standing at step 0: the container's clock runs
// while every track, whatever its state, stays exactly as the test set it.
void hold(Tandrel& t, int ticks)
{
    for (int i = 0; i < ticks; ++i)
        t.tick(23);
}

// The duration of a press is the number of ticks between its two events, so zero ticks is a valid
// press of duration 0. The tests treat up to 48 ticks as short and 49 or more as long.
void press_release(Tandrel& t, uint8_t key, int ticks)
{
    t.key_event(key, 100);
    hold(t, ticks);
    t.key_event(key, 0);
}

// The loop length of the tracks a key leaves alone; a want of it in a case is
// the length the track had (an idle track has none).
constexpr int untouched_beats = 7;

}  // namespace

// Keys 60 to 71 act on tracks 0 to 11 by selecting, capturing or cancelling, and keys 72 to 83
// mute or unmute the same tracks: 62 and 74 both mean track 2. Keys outside 60 to 83 act on
// nothing. A select key still works at duration 0, while a mute key needs 1 to 48 ticks.
TEST(Keys, KeyMap)
{
    struct Case {
        const char* name;
        uint8_t key;
        int held;
        int current;
        int state;  // of every track before the release
        int track;  // the track the key acts on, -1 for none
        int want_current;
        int want_state;
        int want_beats;
        bool want_resync;
    };
    const Case cases[] = {
        {"idle current track captures, duration 0", 60, 0, 0, Idle, 0, 0, Playing, 3, true},
        {"idle current track captures, 48 ticks", 60, 48, 0, Idle, 0, 0, Playing, 3, true},
        {"idle current track captures, last select key", 71, 20, 11, Idle, 11, 11, Playing, 3, true},
        {"playing current track, short", 60, 48, 0, Playing, 0, 0, Playing, untouched_beats, false},
        {"muted current track, short", 60, 1, 0, Muted, 0, 0, Muted, untouched_beats, false},
        {"armed current track, short", 60, 1, 0, Armed, 0, 0, Armed, untouched_beats, false},
        {"another track selected, duration 0", 62, 0, 0, Idle, 2, 2, Idle, untouched_beats, false},
        {"another track selected, 48 ticks", 62, 48, 0, Playing, 2, 2, Playing, untouched_beats, false},
        {"last track selected", 71, 1, 0, Playing, 11, 11, Playing, untouched_beats, false},
        {"long press cancels the current track", 60, 49, 0, Playing, 0, 0, Idle, 0, false},
        {"long press cancels another track, current stays", 61, 49, 0, Playing, 1, 0, Idle, 0, false},
        {"long press cancels a muted track", 71, 500, 3, Muted, 11, 3, Idle, 0, false},
        {"mute, 1 tick", 74, 1, 0, Playing, 2, 0, Muted, untouched_beats, false},
        {"mute, 48 ticks", 74, 48, 0, Playing, 2, 0, Muted, untouched_beats, false},
        {"unmute resyncs", 74, 5, 0, Muted, 2, 0, Playing, untouched_beats, true},
        {"unmute, 48 ticks", 74, 48, 0, Muted, 2, 0, Playing, untouched_beats, true},
        {"mute, duration 0", 74, 0, 0, Playing, 2, 0, Playing, untouched_beats, false},
        {"unmute, duration 0", 74, 0, 0, Muted, 2, 0, Muted, untouched_beats, false},
        {"mute, 49 ticks", 74, 49, 0, Playing, 2, 0, Playing, untouched_beats, false},
        {"unmute, 60 ticks", 74, 60, 0, Muted, 2, 0, Muted, untouched_beats, false},
        {"mute the current track", 72, 5, 0, Playing, 0, 0, Muted, untouched_beats, false},
        {"mute the last track", 83, 5, 0, Playing, 11, 0, Muted, untouched_beats, false},
        {"mute an idle track", 72, 5, 0, Idle, 0, 0, Idle, untouched_beats, false},
        {"mute an armed track", 72, 5, 0, Armed, 0, 0, Armed, untouched_beats, false},
        {"mute a capturing track", 72, 5, 0, Capturing, 0, 0, Capturing, untouched_beats, false},
        {"key 59", 59, 5, 0, Playing, -1, 0, Playing, untouched_beats, false},
        {"key 59 long", 59, 49, 0, Playing, -1, 0, Playing, untouched_beats, false},
        {"key 84", 84, 5, 0, Playing, -1, 0, Playing, untouched_beats, false},
        {"key 84 long", 84, 49, 0, Playing, -1, 0, Playing, untouched_beats, false},
        {"key 0", 0, 0, 0, Idle, -1, 0, Idle, untouched_beats, false},
        {"key 255", 255, 10, 0, Muted, -1, 0, Muted, untouched_beats, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tandrel t(1536, 12);
        t.select_track(c.current);
        // The container's length is 7 beats while the tracks are placed and 3 when the key is
        // pressed. A track that ends with 3 beats must therefore have captured during the press,
        // and one with 7 kept its loop.
        t.set_loop_beats(untouched_beats);  // what an armed or capturing track captures
        std::vector<int> beats_before;
        for (int i = 0; i < 12; ++i) {
            shape::place(t, i, [&](TrackPlace& p) {
                p.state = c.state;
                p.loop_end = untouched_beats * 24;
            });
            // An idle track reports 0 beats although its place was given a loop end of 168 steps,
            // so the length to compare with later is read back from the track and not assumed to
            // be 7.
            beats_before.push_back(t.track(i).loop_beats());
            ASSERT_EQ(beats_before.back(), c.state == Idle ? 0 : untouched_beats);
        }
        t.set_loop_beats(3);
        t.key_event(c.key, 100);
        // The press stays in the tracker until its release takes it out, even for keys that
        // control nothing, such as 59 or 255. The check for an empty tracker after the release is
        // the other half of this rule.
        EXPECT_EQ(t.key_tracker().count(c.key), 1u);
        hold(t, c.held);
        t.key_event(c.key, 0);

        EXPECT_EQ(t.current_track(), c.want_current);
        for (int i = 0; i < 12; ++i) {
            SCOPED_TRACE("track " + std::to_string(i));
            const MidiCycle& track = t.track(i);
            const bool acted_on = i == c.track;
            EXPECT_EQ(track.state(), acted_on ? c.want_state : c.state);
            // A case names a new length only when the key changes it: 3 after a capture, 0 after a
            // cancel. Otherwise the length from before the press must still be there, on the track
            // acted on as well as on the others.
            const int beats = acted_on && c.want_beats != untouched_beats ? c.want_beats : beats_before[size_t(i)];
            EXPECT_EQ(track.loop_beats(), beats);
            EXPECT_EQ(track.resync(), acted_on && c.want_resync);
        }
        EXPECT_TRUE(t.key_tracker().empty());
        EXPECT_TRUE(t.queued().empty());
    }
}

// With arm mode on, the short press that would capture the last beats at once leaves the track
// waiting as Armed. It already carries the container's 4 beats as the length to capture.
TEST(Keys, ShortPressOnIdleCurrentTrackArmsInArmMode)
{
    Tandrel t(1536, 2);
    t.set_loop_beats(4);
    t.set_arm_mode(true);
    press_release(t, 60, 10);
    EXPECT_EQ(t.track(0).state(), Armed);
    EXPECT_EQ(t.track(0).loop_beats(), 4);
}

// The note-offs of held notes must go to the destination of the track that played them. If the
// current track changed first, they would go to destination 9 of track 2 and the notes on
// destination 4 would hang.
TEST(Keys, SelectingAnotherTrackReleasesHeldNotesToTheOldTrackFirst)
{
    Tandrel t(1536, 3);
    t.set_dest(0, 4); t.set_dest(1, 1); t.set_dest(2, 9);
    t.note_event(0, 60, 100);
    t.note_event(0, 64, 100);
    // Empties the queue of the two echoed note-ons, so that the counts below see only what the
    // change of track sends.
    take_notes(t);
    press_release(t, 62, 10);

    ASSERT_EQ(t.queued().size(), 2u);
    EXPECT_EQ(t.queued()[0].first, 4);
    EXPECT_EQ(t.queued()[0].second.note, 60);
    EXPECT_EQ(t.queued()[0].second.velocity, 0);
    EXPECT_EQ(t.queued()[1].first, 4);
    EXPECT_EQ(t.queued()[1].second.note, 64);
    EXPECT_EQ(t.queued()[1].second.velocity, 0);
    EXPECT_EQ(t.current_track(), 2);
    EXPECT_TRUE(t.track(0).held_notes().empty());
    // Ending the held notes also completes their recording. Both lie at step 0 because the phase
    // used by the helper never moves the track.
    ASSERT_TRUE(t.track(0).recorder().has_step(0));
    EXPECT_EQ(t.track(0).recorder().get_step(0).size(), 2u);
    EXPECT_TRUE(t.track(2).held_notes().empty());
    EXPECT_FALSE(t.track(2).recorder().has_step(0));
}

// Releases are matched with presses in the order the presses came. The first release measures 30 +
// 20 = 50 ticks and cancels track 1, and the second measures 20 and selects it. Matching the
// latest press first would give 20 and then 50, and so select before cancelling.
TEST(Keys, TheEarliestPressOfARepeatedKeyGivesTheDuration)
{
    Tandrel t(1536, 2);
    shape::set_state(t, 1, Playing);
    t.key_event(61, 100);
    hold(t, 30);
    t.key_event(61, 100);
    hold(t, 20);
    t.key_event(61, 0);  // 50 ticks since the first press: long
    EXPECT_EQ(t.track(1).state(), Idle);
    EXPECT_EQ(t.current_track(), 0);
    EXPECT_EQ(t.key_tracker().size(), 1u);
    t.key_event(61, 0);  // 20 ticks: short
    EXPECT_EQ(t.current_track(), 1);
    EXPECT_TRUE(t.key_tracker().empty());
}

// With the source set to -1 the device's own keys play notes, and they are not tracked as
// controls. The echo is transposed, 64 going out as 65, but the recorder keeps 64, so a later
// change of transposition can still apply to the stored note.
TEST(Keys, DeviceKeysPlayNotesUnlessAuxIsHeld)
{
    Tandrel t(1536, 2);
    t.set_src(-1);
    t.set_dest(0, 6);
    t.set_transpose(0, 1);
    t.key_event(64, 100);
    EXPECT_TRUE(t.key_tracker().empty());
    EXPECT_EQ(t.track(0).held_notes().count(64), 1u);
    t.key_event(64, 0);
    ASSERT_EQ(t.queued().size(), 2u);
    EXPECT_EQ(t.queued()[0].first, 6);
    EXPECT_EQ(t.queued()[0].second.note, 65);
    EXPECT_EQ(t.queued()[0].second.velocity, 100);
    EXPECT_EQ(t.queued()[1].second.note, 65);
    EXPECT_EQ(t.queued()[1].second.velocity, 0);
    ASSERT_TRUE(t.track(0).recorder().has_step(0));
    EXPECT_EQ(t.track(0).recorder().get_step(0)[0].note, 64);
    take_notes(t);

    // A key that would select a track plays a note, too.
    press_release(t, 61, 5);
    EXPECT_EQ(t.current_track(), 0);
    EXPECT_EQ(t.queued().size(), 2u);
    take_notes(t);

    // Aux at 1 turns the same key back into a control: key 61, which played a note just above, now
    // selects track 1 and queues nothing.
    t.set_aux(1);
    press_release(t, 61, 5);
    EXPECT_EQ(t.current_track(), 1);
    EXPECT_TRUE(t.queued().empty());
}

// A release whose press the key tracker does not hold has no duration, so it
// does nothing: neither a short nor a long press is assumed.
TEST(Keys, ReleaseWithoutTrackedPressDoesNothing)
{
    struct Case {
        const char* name;
        bool pressed_before_aux_change;
    };
    for (const Case& c : {Case{"never pressed", false}, Case{"pressed before aux changed", true}}) {
        SCOPED_TRACE(c.name);
        // The keys cover one of each action a short press could take here: 60 would capture on the
        // idle current track, 61 would select track 1, 72 is the mute key of an idle track and 73
        // would mute the playing one.
        for (uint8_t key : {60, 61, 72, 73}) {
            SCOPED_TRACE(int(key));
            Tandrel t(1536, 2);
            shape::playing_loop(t, 1, untouched_beats);
            if (c.pressed_before_aux_change)
                t.key_event(key, 100);
            // Setting aux forgets the presses tracked so far. The release after 10 ticks would
            // otherwise count as a short press in the case that pressed the key beforehand.
            t.set_aux(1);
            hold(t, 10);
            t.key_event(key, 0);
            EXPECT_EQ(t.current_track(), 0);
            EXPECT_EQ(t.track(0).state(), Idle);
            EXPECT_EQ(t.track(1).state(), Playing);
            EXPECT_EQ(t.track(1).loop_beats(), untouched_beats);
            EXPECT_TRUE(t.key_tracker().empty());
        }
    }
}

// Aux values other than 1 do not release the notes the keys are holding, but
// they do make the keys controls; the key still ends its own note when it comes up.
TEST(Keys, KeyPlayedAsANoteEndsItAfterAuxChanges)
{
    struct Case {
        int aux;
        std::vector<int> echoed_on_release;  // note numbers of the note-offs queued by the release
    };
    // With aux 2 or -1 the note is still sounding, so the release sends its note-off as 60 + 2 =
    // 62. Aux 1 has already ended the note when it was set, and that note-off is taken from the
    // queue before the release, which then sends none.
    const Case cases[] = {{2, {62}}, {-1, {62}}, {1, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aux);
        Tandrel t(1536, 2);
        t.set_src(-1);
        t.set_transpose(0, 2);
        t.key_event(60, 100);
        t.set_aux(c.aux);
        take_notes(t);
        hold(t, 10);
        t.key_event(60, 0);
        std::vector<int> echoed;
        for (const auto& [dest, e] : t.queued()) {
            EXPECT_EQ(e.velocity, 0);
            echoed.push_back(e.note);
        }
        EXPECT_EQ(echoed, c.echoed_on_release);
        EXPECT_TRUE(t.note_tracker().empty());
        EXPECT_TRUE(t.track(0).held_notes().empty());
        EXPECT_EQ(t.current_track(), 0);
        // Key 60 held for 10 ticks would be a short press on the idle current track and start a
        // capture. Staying Idle shows that the release of a played note is not also read as a
        // control.
        EXPECT_EQ(t.track(0).state(), Idle);
    }
}

// With 4 tracks the first key beyond them is 64 for selecting and 76 for muting. A note is held
// throughout because a change of track would release it, so the empty queue and the one tracked
// note show that no change was even begun.
TEST(Keys, KeysForTracksBeyondTheTrackCountDoNothing)
{
    struct Case {
        uint8_t key;
        int held;
    };
    const Case cases[] = {{64, 0}, {64, 5}, {64, 49}, {71, 20}, {76, 5}, {83, 5}, {83, 49}};
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key) + " held " + std::to_string(c.held));
        Tandrel t(1536, 4);
        t.select_track(1);
        for (int i = 0; i < 4; ++i)
            shape::set_state(t, i, Playing);
        t.note_event(0, 60, 100);
        take_notes(t);
        press_release(t, c.key, c.held);
        EXPECT_EQ(t.current_track(), 1);
        for (const MidiCycle& track : t.tracks())
            EXPECT_EQ(track.state(), Playing);
        EXPECT_TRUE(t.queued().empty());
        EXPECT_EQ(t.note_tracker().size(), 1u);
        EXPECT_TRUE(t.key_tracker().empty());
    }
}

// Notes from a source other than the chosen one are recorded but not echoed. Changing tracks must
// still close them on the track that holds them, even though there is no note-off to send.
TEST(Keys, NotesHeldFromAnotherSourceEndOnTheOldTrackWhenTheTrackChanges)
{
    Tandrel t(1536, 12);
    t.set_src(5);
    int phase = 0;
    // The phase runs on across calls, so that the tracks really move here, unlike in the tests
    // where the clock is held at 23.
    auto run = [&](int ticks) {
        for (int i = 0; i < ticks; ++i)
            t.tick(phase++ % 24);
    };
    auto notes_at = [&](int step) {
        std::vector<std::vector<int>> got;
        const SeqRecorder& store = t.track(0).recorder();
        if (store.has_step(step))
            for (const noteEvent& e : store.get_step(step))
                got.push_back({e.note, e.velocity, e.length});
        return got;
    };

    t.note_event(3, 60, 100);  // recorded by track 0 at step 0, not echoed
    run(10);
    press_release(t, 61, 0);
    ASSERT_EQ(t.current_track(), 1);
    EXPECT_TRUE(t.track(0).held_notes().empty());
    // The change of track acts as the note-off: 10 steps have passed since step 0, so the length
    // is 10. The real release comes later and must neither change this note nor reach track 1.
    EXPECT_EQ(notes_at(0), (std::vector<std::vector<int>>{{60, 100, 10}}));
    t.note_event(3, 60, 0);  // the key comes up: the new track never held it
    EXPECT_TRUE(t.track(1).held_notes().empty());

    // Back on track 0, the same key plays a note of its own.
    press_release(t, 60, 0);
    // Key 60 selects track 0 because track 1 is current. Pressed while track 0 was current and
    // idle, it would start a capture.
    ASSERT_EQ(t.current_track(), 0);
    t.note_event(3, 60, 90);
    run(4);
    t.note_event(3, 60, 0);
    EXPECT_EQ(notes_at(0), (std::vector<std::vector<int>>{{60, 100, 10}}));
    EXPECT_EQ(notes_at(10), (std::vector<std::vector<int>>{{60, 90, 4}}));
    EXPECT_TRUE(t.queued().empty());
}
