/*
 * Tests that drive a Tandrel through its track commands, its key gestures, its change reports and
 * its handling of tick phases, and check the result through its public queries. The command tests
 * put every track in a chosen state with set_up, which also empties the note queue, and then act
 * on one track. The first of them compares two containers set up alike, one worked by keys and one
 * by commands, while the others compare with tables or literal values. The report tests depend on
 * call order, since each next_report call uses up what it returns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/Tandrel.h"
#include "stored_notes.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

// Phase 23 matches no track standing at step 0, so the tracks stay as set.
void press_release(Tandrel& t, uint8_t key, int ticks)
{
    // Velocity 100 presses and velocity 0 releases. The number of ticks in between picks the
    // gesture: in the table below, key 61 held for 10 ticks stands for capture and for 49 ticks
    // for clear.
    t.key_event(key, 100);
    for (int i = 0; i < ticks; ++i)
        t.tick(23);
    t.key_event(key, 0);
}

// Four tracks, track 1 current, every track in the given state, notes 60 and
// 64 held (echoed) and note 67 held from a source that is not echoed.
void set_up(Tandrel& t, int state)
{
    t.set_loop_beats(3);
    t.set_dest(0, 11); t.set_dest(1, 12); t.set_dest(2, 13); t.set_dest(3, 14);
    t.select_track(1);
    t.set_src(2);
    t.note_event(2, 60, 100);
    t.note_event(2, 64, 100);
    t.note_event(7, 67, 100);
    // Drops the echoes of the held notes, so whatever is queued later was caused by the command or
    // key under test.
    take_notes(t);
    // Loops of 5 beats, and 5 for an armed or capturing track to capture; an
    // idle track has no loop length.
    t.set_loop_beats(5);
    for (int i = 0; i < t.num_tracks(); ++i)
        shape::place(t, i, [state](TrackPlace& p) {
            p.state = state;
            // 24 steps to a beat, so the loop ends at 120.
            p.loop_end = 5 * 24;
        });
    // Back to 3, which differs from the 5 beats already placed: a loop made by a later capture can
    // then be told from one that was left alone.
    t.set_loop_beats(3);
}

int beats_before(int state)
{
    // The loop length set_up leaves on a track in this state, used as the expected value for
    // tracks a command must not touch.
    return state == Idle ? 0 : 5;
}

std::vector<std::pair<int, int>> output_of(const Tandrel& t)
{
    std::vector<std::pair<int, int>> out;
    // Packs note and velocity into one int so that whole queues compare with ==. Note 60 at
    // velocity 100 becomes 60100 and its end 60000; a MIDI velocity stays below 1000, so two
    // different events never share a number.
    for (const auto& [dest, event] : t.queued())
        out.emplace_back(dest, event.note * 1000 + event.velocity);
    return out;
}

}  // namespace

// Each command does what its key gesture does, from every state and for the
// current track as for another: notes, states, loop lengths and current track.
TEST(Commands, DoWhatTheirKeyGesturesDo)
{
    struct Case {
        const char* name;
        int track;
        std::function<void(Tandrel&)> command;
        // For such a case by_key is left as set_up made it, so the command is expected to change
        // nothing.
        int key;  // -1: no key does this
        int held;
    };
    // Keys 61 to 63 are those of tracks 1 to 3, and 74 is the mute key of track 2. Mute and unmute
    // share that key.
    const Case cases[] = {
        {"track selects another track", 2, [](Tandrel& t) { t.select_track(2); }, 62, 10},
        {"track of the current track", 1, [](Tandrel& t) { t.select_track(1); }, -1, 0},
        {"capture of the current track", 1, [](Tandrel& t) { t.capture(1); }, 61, 10},
        {"clear of the current track", 1, [](Tandrel& t) { t.clear(1); }, 61, 49},
        {"clear of another track", 3, [](Tandrel& t) { t.clear(3); }, 63, 60},
        {"mute", 2, [](Tandrel& t) { t.mute(2); }, 74, 5},
        {"unmute", 2, [](Tandrel& t) { t.unmute(2); }, 74, 5},
    };
    for (const Case& c : cases) {
        for (int state : {Idle, Playing, Muted, Armed, Capturing}) {
            SCOPED_TRACE(std::string(c.name) + ", state " + get_state_name(state));
            Tandrel by_key(1536, 4), by_command(1536, 4);
            set_up(by_key, state);
            set_up(by_command, state);
            // A mute key toggles; each command goes one way only.
            const bool one_way = (std::string(c.name) == "mute" && state != Playing) ||
                                 (std::string(c.name) == "unmute" && state != Muted);
            // The -1 has to be ruled out before the cast, which would turn it into key 255.
            if (c.key != -1 && !one_way)
                press_release(by_key, static_cast<uint8_t>(c.key), c.held);
            c.command(by_command);

            EXPECT_EQ(output_of(by_command), output_of(by_key));
            EXPECT_EQ(by_command.current_track(), by_key.current_track());
            // All four tracks are compared, so a side effect on a track other than the commanded
            // one shows too.
            for (int i = 0; i < 4; ++i) {
                SCOPED_TRACE("track " + std::to_string(i));
                const MidiCycle& got = by_command.track(i);
                const MidiCycle& want = by_key.track(i);
                EXPECT_EQ(got.state(), want.state());
                EXPECT_EQ(got.loop_beats(), want.loop_beats());
                EXPECT_EQ(got.resync(), want.resync());
                EXPECT_EQ(got.held_notes().size(), want.held_notes().size());
            }
        }
    }
}

TEST(Commands, ActOnTheirTrackOnly)
{
    struct Case {
        const char* name;
        std::function<void(Tandrel&)> command;
        int state;
        int want_state;
        int want_beats;
        bool want_resync;
    };
    // Every command goes to track 2 while track 1 is current. Capturing an idle track takes the 3
    // beats now set, while capturing a playing one keeps its 5. Resync is expected just where a
    // silent track starts to play.
    const Case cases[] = {
        {"capture idle", [](Tandrel& t) { t.capture(2); }, Idle, Playing, 3, true},
        {"capture playing", [](Tandrel& t) { t.capture(2); }, Playing, Playing, 5, false},
        {"clear playing", [](Tandrel& t) { t.clear(2); }, Playing, Idle, 0, false},
        {"clear armed", [](Tandrel& t) { t.clear(2); }, Armed, Idle, 0, false},
        {"mute playing", [](Tandrel& t) { t.mute(2); }, Playing, Muted, 5, false},
        {"mute muted", [](Tandrel& t) { t.mute(2); }, Muted, Muted, 5, false},
        {"unmute muted", [](Tandrel& t) { t.unmute(2); }, Muted, Playing, 5, true},
        {"unmute playing", [](Tandrel& t) { t.unmute(2); }, Playing, Playing, 5, false},
        {"unmute capturing", [](Tandrel& t) { t.unmute(2); }, Capturing, Capturing, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tandrel t(1536, 4);
        set_up(t, c.state);
        c.command(t);
        EXPECT_EQ(t.current_track(), 1);
        // The held notes are echoed through track 1, so a command on track 2 has none of them to
        // end.
        EXPECT_TRUE(t.queued().empty());
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("track " + std::to_string(i));
            const MidiCycle& track = t.track(i);
            EXPECT_EQ(track.state(), i == 2 ? c.want_state : c.state);
            EXPECT_EQ(track.loop_beats(), i == 2 ? c.want_beats : beats_before(c.state));
            EXPECT_EQ(track.resync(), i == 2 && c.want_resync);
        }
    }
}

TEST(Commands, CaptureArmsInArmMode)
{
    Tandrel t(1536, 64);
    t.set_loop_beats(4);
    t.set_arm_mode(true);
    t.capture(63);
    EXPECT_EQ(t.track(63).state(), Armed);
    EXPECT_EQ(t.track(63).loop_beats(), 4);
    // Capturing a track does not make it the current one.
    EXPECT_EQ(t.current_track(), 0);
}

TEST(Commands, TrackSixtyThreeIsSelectedLikeAnyOther)
{
    Tandrel t(1536, 64);
    t.set_dest(0, 20);
    t.note_event(0, 60, 100);
    take_notes(t);
    t.select_track(63);
    // ASSERT stops the test here if the queue is empty, because the next lines index its first
    // entry. That entry is the end of held note 60, sent to track 0's destination, 20, and not to
    // the new track's.
    ASSERT_EQ(t.queued().size(), 1u);
    EXPECT_EQ(t.queued()[0].first, 20);
    EXPECT_EQ(t.queued()[0].second.velocity, 0);
    EXPECT_EQ(t.current_track(), 63);
}

TEST(Reports, ListChangedTracksInOrderOnceEach)
{
    Tandrel t(1536, 4);
    EXPECT_EQ(t.next_report().track, -1) << "a new container has nothing to report";

    t.set_loop_beats(2);
    // Captured as 3 then 1, yet reported as 1 then 3: the order is by track number, and -1 marks
    // the end.
    t.capture(3);
    t.capture(1);
    const Tandrel::TrackReport first = t.next_report();
    EXPECT_EQ(first.track, 1);
    EXPECT_STREQ(first.state, "playing");
    EXPECT_EQ(first.beats, 2);
    EXPECT_EQ(t.next_report().track, 3);
    EXPECT_EQ(t.next_report().track, -1);

    // Muted and back again before anyone asked: nothing to tell.
    t.mute(1);
    t.unmute(1);
    EXPECT_EQ(t.next_report().track, -1);

    // A new loop length in the same state is news.
    t.clear(3);
    // Track 3 is again playing 2 beats, as last reported, so it stays quiet. Track 1 is captured
    // after the change to 4 beats and differs from its last report.
    t.capture(3);
    t.set_loop_beats(4);
    t.clear(1);
    t.capture(1);
    EXPECT_EQ(t.next_report().track, 1);
    EXPECT_EQ(t.next_report().track, -1);

    // Makes every track due again, including 0 and 2, which have not changed.
    t.report_all();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(t.next_report().track, i);
    EXPECT_EQ(t.next_report().track, -1);
}

TEST(Reports, FollowAChangeInTheNumberOfTracks)
{
    Tandrel t(1536, 2);
    Tandrel::Image image = shape::image_of(t);
    image.tracks.push_back(shape::image_of(MidiCycle(1536)));
    image.tracks[2].place.state = Muted;
    // Tracks and destinations are parallel lists, so one entry is added to each, and one is
    // removed from each further down.
    image.dests.push_back(1);
    t.restore(image);
    EXPECT_EQ(t.next_report().track, 2);
    image = shape::image_of(t);
    image.tracks.pop_back();
    image.dests.pop_back();
    t.restore(image);
    // Even with everything asked for again, the removed track 2 must not turn up.
    t.report_all();
    EXPECT_EQ(t.next_report().track, 0);
    EXPECT_EQ(t.next_report().track, 1);
    EXPECT_EQ(t.next_report().track, -1);
}

TEST(Reports, StateNames)
{
    // The expected names are std::string, so EXPECT_EQ compares characters and not pointers. The
    // numbers -1 and 5 are no state and give an empty name.
    const std::pair<int, std::string> cases[] = {
        {Idle, "idle"}, {Playing, "playing"}, {Muted, "muted"},
        {Armed, "armed"}, {Capturing, "capturing"}, {-1, ""}, {5, ""},
    };
    for (const auto& [state, name] : cases)
        EXPECT_EQ(get_state_name(state), name) << state;
}

TEST(StrayPhase, IsNoticedOncePerContainer)
{
    // Phases 0 to 23 are in range. In the third case -1 is noticed at the second tick, and the
    // later 100 is passed over because the container has already told of one.
    const struct {
        std::vector<int> phases;
        std::vector<bool> want;
    } cases[] = {
        {{0, 12, 23}, {false, false, false}},
        {{24, 24, 25}, {true, false, false}},
        {{5, -1, 1, 100}, {false, true, false, false}},
        {{2147483647}, {true}},
    };
    for (const auto& c : cases) {
        Tandrel t(1536, 1);
        for (size_t i = 0; i < c.phases.size(); ++i) {
            t.tick(c.phases[i]);
            // The screen is taken after every tick, so a stray phase must appear right after the
            // tick that brought it and be gone from the next one.
            EXPECT_EQ(t.take_screen().stray_phase, c.want[i] ? c.phases[i] : Tandrel::no_stray_phase)
                << "phase " << c.phases[i];
        }
    }
}
