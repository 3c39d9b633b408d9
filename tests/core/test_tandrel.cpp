#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/Tandrel.h"
#include "device/Device.h"
#include "stored_notes.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

// One queued event with its destination. In the expected lists a loop note carries the steps it
// was held, such as 6, while echoed notes and note-offs carry 0.
struct Sent {
    int dest;
    int note;
    int velocity;
    int length;
    bool operator==(const Sent& o) const
    {
        return dest == o.dest && note == o.note && velocity == o.velocity && length == o.length;
    }
};

void PrintTo(const Sent& s, std::ostream* os)
{
    *os << "(" << s.dest << ", " << s.note << ", " << s.velocity << ", len " << s.length << ")";
}

// Copies the queue before take_notes() drains it. Tests also call it for the draining alone, to
// drop events that a later comparison should not see.
std::vector<Sent> take(Tandrel& t)
{
    std::vector<Sent> sent;
    for (const auto& [dest, e] : t.queued())
        sent.push_back({dest, e.note, e.velocity, e.length});
    take_notes(t);
    return sent;
}

// A running clock, one tick per call, phases 0..23 in turn.
struct Clock {
    int phase = 0;
    void run(Tandrel& t, int ticks)
    {
        for (int i = 0; i < ticks; ++i) {
            t.tick(phase);
            phase = (phase + 1) % 24;
        }
    }
};

// Records one note into each given track over one beat (held for 6 steps),
// loops that beat on each, and runs the clock until the loops sound again.
// Returns what that tick queued; the tracks then owe the notes' note-offs.
std::vector<Sent> loop_notes(Tandrel& t, Clock& clock, const std::vector<std::pair<int, uint8_t>>& notes)
{
    for (const auto& [track, note] : notes)
        t.track_note_event(track, note, 100);
    clock.run(t, 6);
    for (const auto& [track, note] : notes)
        t.track_note_event(track, note, 0);
    clock.run(t, 18);
    // A track given two notes, such as track 0 in {{2, 70}, {0, 60}, {0, 64}}, is to be captured
    // once, not once per note. The 6 + 18 ticks above make up the one beat that a new container
    // loops by default.
    std::vector<int> looped;
    for (const auto& [track, note] : notes)
        if (std::find(looped.begin(), looped.end(), track) == looped.end()) {
            t.capture(track);
            looped.push_back(track);
        }
    EXPECT_TRUE(take(t).empty());
    // The bound of two beats ends the wait if nothing ever sounds; the caller's comparison then
    // fails on an empty list instead of the test hanging.
    for (int i = 0; i < 48 && t.queued().empty(); ++i)
        clock.run(t, 1);
    return take(t);
}

}  // namespace

TEST(NoteTracker, ReleaseAllGoesInKeyOrderAndKeepsEqualKeysInInsertionOrder)
{
    NoteTracker tracker;
    // The second number is the transposition, and the release pairs each key with their sum modulo
    // 256: 5 - 12 gives 249, 250 + 10 gives 4. The order is by key, not by that sum, so 250 stays
    // last, and the two 60s come out as 60 before 63.
    tracker.note_on(64, {0, 2});
    tracker.note_on(60, {0, 0});
    tracker.note_on(60, {0, 3});
    tracker.note_on(250, {0, 10});
    tracker.note_on(5, {0, -12});
    const std::vector<std::pair<uint8_t, uint8_t>> want = {
        {5, 249}, {60, 60}, {60, 63}, {64, 66}, {250, 4}};
    EXPECT_EQ(tracker.release_all(), want);
    EXPECT_TRUE(tracker.empty());
    NoteTracker::NoteTrackerInfo info{};
    EXPECT_FALSE(tracker.note_off(60, info));
}

TEST(Tandrel, ANewContainerHasIdleTracksRoutedToOne)
{
    Tandrel t(1536, 3);
    EXPECT_EQ(t.aux(), 0);
    EXPECT_EQ(t.steps_per_track(), 1536);
    EXPECT_EQ(t.num_tracks(), 3);
    EXPECT_EQ(t.current_track(), 0);
    EXPECT_EQ(t.loop_beats(), 1);
    EXPECT_EQ(t.src(), 0);
    EXPECT_EQ(t.quantize(), 0);
    ASSERT_EQ(t.tracks().size(), 3u);
    EXPECT_EQ(t.track(2).max_length(), 1536);
    EXPECT_EQ(t.dests(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(t.track_quantizes(), (std::vector<int>{-1, -1, -1}));
    EXPECT_EQ(t.tick_count(), 0);
    EXPECT_TRUE(t.queued().empty());
}

TEST(Tandrel, ThruAddsTheTranspositionOfTheNoteOnModulo256)
{
    struct Case {
        const char* name;
        int note;
        int transpose_on;
        int transpose_off;  // the track's transposition by the time the note-off arrives
        int echoed;
    };
    const Case cases[] = {
        {"untransposed", 60, 0, 0, 60},
        {"note-off keeps its note-on's transposition", 100, 5, 7, 105},
        {"no clamp at 127", 120, 12, 12, 132},
        {"wraps below 0", 5, -12, -12, 249},
        {"wraps above 255", 250, 10, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tandrel t(1536, 2);
        t.set_dest(0, 3);
        t.set_transpose(0, c.transpose_on);
        t.note_event(0, c.note, 90);
        // The tracker keeps the transposition of the note-on, so this change must not reach the
        // note-off. For 100 with 5 and then 7 the note-off is 105; a 107 would leave 105 sounding.
        t.set_transpose(0, c.transpose_off);
        t.note_event(0, c.note, 0);
        EXPECT_EQ(take(t), (std::vector<Sent>{{3, c.echoed, 90, 0}, {3, c.echoed, 0, 0}}));
        EXPECT_TRUE(t.note_tracker().empty());
        // The track records the note as played, untransposed.
        EXPECT_EQ(stored(t.track(0), 0), std::vector<int>{c.note});
    }
}

TEST(Tandrel, ThruUsesTheCurrentTracksTranspositionAndDestination)
{
    Tandrel t(1536, 3);
    t.select_track(2);
    t.set_dest(0, 4); t.set_dest(1, 5); t.set_dest(2, 6);
    t.set_transpose(0, 1);
    t.set_transpose(2, -3);
    t.note_event(0, 64, 80);
    EXPECT_EQ(take(t), (std::vector<Sent>{{6, 61, 80, 0}}));
    ASSERT_EQ(t.track(2).held_notes().count(64), 1u);
    EXPECT_TRUE(t.track(0).held_notes().empty());
}

TEST(Tandrel, NoteOffOfARepeatedNoteTakesTheEarliestNoteOn)
{
    Tandrel t(1536, 1);
    t.note_event(0, 60, 100);
    t.set_transpose(0, 3);
    t.note_event(0, 60, 100);
    // Key 60 is now tracked twice, with transpositions 0 and 3. Note-offs use the entries up first
    // in, first out: this one ends 60, the next ends 63.
    t.note_event(0, 60, 0);
    EXPECT_EQ(take(t), (std::vector<Sent>{{1, 60, 100, 0}, {1, 63, 100, 0}, {1, 60, 0, 0}}));
    ASSERT_EQ(t.note_tracker().size(), 1u);
    int32_t held = 0;
    ASSERT_TRUE(t.note_tracker().held_transpose(60, held));
    EXPECT_EQ(held, 3);
    t.note_event(0, 60, 0);
    EXPECT_EQ(take(t), (std::vector<Sent>{{1, 63, 0, 0}}));
}

TEST(Tandrel, NoteOffWithoutTrackedNoteOnIsEchoedWithTheCurrentTransposition)
{
    Tandrel t(1536, 1);
    t.note_event(0, 50, 100);
    t.set_src(0);  // releases note 50
    t.set_transpose(0, 4);
    take(t);
    // The release has forgotten this key, so its own note-off finds no entry and takes the
    // transposition of this moment: 50 + 4 = 54. Key 70 was never pressed and goes the same way,
    // to 74.
    t.note_event(0, 50, 0);
    t.note_event(0, 70, 0);
    EXPECT_EQ(take(t), (std::vector<Sent>{{1, 54, 0, 0}, {1, 74, 0, 0}}));
}

TEST(Tandrel, SourceSelectionFiltersTheEchoButNotTheRecording)
{
    struct Case {
        int selection;
        int src;
        bool echoed;
    };
    // Selection 0 echoes each source tried here, -1 and 16 included; any other selection echoes
    // only its own number. The tracker holds just the echoed notes, while 60 is recorded in every
    // row.
    const Case cases[] = {
        {0, 3, true}, {0, -1, true}, {0, 16, true}, {5, 5, true},
        {5, 3, false}, {5, 0, false}, {-1, -1, true}, {-1, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("m_src " + std::to_string(c.selection) + ", source " + std::to_string(c.src));
        Tandrel t(1536, 1);
        t.set_src(c.selection);
        t.note_event(c.src, 60, 100);
        EXPECT_EQ(t.note_tracker().size(), c.echoed ? 1u : 0u);
        t.note_event(c.src, 60, 0);
        const std::vector<Sent> echo = {{1, 60, 100, 0}, {1, 60, 0, 0}};
        EXPECT_EQ(take(t), c.echoed ? echo : std::vector<Sent>{});
        EXPECT_EQ(stored(t.track(0), 0), std::vector<int>{60});
    }
}

TEST(Tandrel, TickCountsEveryCallAndQueuesEachTracksEventsTogetherTrackZeroFirst)
{
    Tandrel t(1536, 3);
    t.set_dest(0, 5); t.set_dest(1, 6); t.set_dest(2, 9);
    Clock clock;
    clock.run(t, 30);
    EXPECT_TRUE(t.queued().empty());
    EXPECT_EQ(t.tick_count(), 30);
    t.tick(-7);  // a phase no track is at still counts
    EXPECT_EQ(t.tick_count(), 31);

    // Track 2 is given its note first, so insertion order cannot explain the result.
    const auto on = loop_notes(t, clock, {{2, 70}, {0, 60}, {0, 64}});
    EXPECT_EQ(on, (std::vector<Sent>{{5, 60, 100, 6}, {5, 64, 100, 6}, {9, 70, 100, 6}}));
    // The notes last 6 steps, so the sixth tick after the one that sounded them queues the
    // note-offs, again by track.
    clock.run(t, 6);
    EXPECT_EQ(take(t), (std::vector<Sent>{{5, 60, 0, 0}, {5, 64, 0, 0}, {9, 70, 0, 0}}));
}

// A note-off never ends a note of its key that another track, or its own,
// starts at the same destination on the same tick; a note of length 0 still
// ends after its own note-on.
TEST(Tandrel, ANoteOffDueGoesBeforeANoteOfItsKeyAtItsDestinationOnThatTick)
{
    Tandrel t(1536, 3);
    t.set_dest(0, 5); t.set_dest(1, 5); t.set_dest(2, 7);
    // The clips meet on step 12: track 1's first 60 ends there after 12 steps, while tracks 0 and
    // 1 both start a new 60 at destination 5. Track 2 plays the same key, but at destination 7.
    t.play_clip(0, {{12, {60, 100, 6}}}, 1);
    t.play_clip(1, {{0, {60, 90, 12}}, {12, {60, 70, 0}}, {12, {62, 70, 0}}}, 1);
    t.play_clip(2, {{0, {60, 80, 12}}}, 1);
    Clock clock;
    clock.run(t, 12);
    EXPECT_EQ(take(t), (std::vector<Sent>{{5, 60, 90, 12}, {7, 60, 80, 12}}));
    clock.run(t, 1);
    // Each track still shows what it sent itself, in its own order.
    auto shown = [&t](int track) {
        std::vector<std::pair<int, int>> events;
        for (const noteEvent& e : t.track(track).output())
            events.emplace_back(e.note, e.velocity);
        return events;
    };
    EXPECT_EQ(shown(0), (std::vector<std::pair<int, int>>{{60, 100}}));
    EXPECT_EQ(shown(1), (std::vector<std::pair<int, int>>{{60, 0}, {60, 70}, {62, 70}, {60, 0}, {62, 0}}));
    EXPECT_EQ(shown(2), (std::vector<std::pair<int, int>>{{60, 0}}));
    // Track 1's due note-off goes ahead of track 0's note-on, although track 0 comes first in the
    // queue; behind it, it would cut off the new 60 at destination 5. The note-offs of the two
    // notes of length 0 stay after their note-ons, and track 2's stays last because no note starts
    // at 7.
    EXPECT_EQ(take(t), (std::vector<Sent>{{5, 60, 0, 0}, {5, 60, 100, 6}, {5, 60, 70, 0}, {5, 62, 70, 0},
                                          {5, 60, 0, 0}, {5, 62, 0, 0}, {7, 60, 0, 0}}));
}

// The same rule over many tracks at once, checked against its plainest
// form: each track's own events in track order, then every note-off due of
// each track in turn taken out and put just before the first note of its key
// at its destination that an earlier track sent on the tick. Random clips of
// few keys on three destinations (keys past 127 too, transposed), so that
// most ticks move some, with the queue taken after most ticks and left to
// fill up after others.
TEST(Tandrel, NoteOffsAcrossTracksGoWhereTheyWouldIfMovedOneByOne)
{
    constexpr int tracks = 24;
    std::mt19937 random(7);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    Tandrel t(1536, tracks);
    for (int track = 0; track < tracks; ++track) {
        std::vector<std::pair<int, noteEvent>> clip;
        for (int n = 0, notes = 40 + pick(60); n < notes; ++n) {
            const uint8_t key = static_cast<uint8_t>(pick(4) == 0 ? 124 + pick(8) : 60 + pick(6));
            clip.push_back({pick(48), {key, 100, static_cast<int16_t>(pick(5))}});
        }
        std::sort(clip.begin(), clip.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        t.play_clip(track, clip, 2);
        t.set_dest(track, 1 + pick(3));
        t.set_transpose(track, pick(3) == 0 ? 2 : 0);
    }
    take(t);
    Clock clock;
    int moved = 0;
    size_t most = 0;
    for (int tick = 0; tick < 24 * 8; ++tick) {
        const size_t before = t.queued().size();
        clock.run(t, 1);
        std::vector<Sent> expected;
        for (int track = 0; track < tracks; ++track) {
            const auto out = t.track(track).output().events();
            // Told only of a tick that sent something.
            const size_t own_offs = out.empty() ? 0 : static_cast<size_t>(t.track(track).own_offs());
            const size_t track_start = expected.size();
            for (const noteEvent& e : out)
                expected.push_back({t.dest(track), e.note, e.velocity, e.length});
            for (size_t k = track_start; k < track_start + out.size() - own_offs; ++k) {
                const Sent off = expected[k];
                if (off.velocity != 0)
                    continue;
                const auto first = std::find_if(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(track_start),
                                                [&off](const Sent& e) {
                                                    return e.dest == off.dest && e.note == off.note && e.velocity != 0;
                                                });
                if (first == expected.begin() + static_cast<std::ptrdiff_t>(track_start))
                    continue;
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(k));
                expected.insert(first, off);
                ++moved;
            }
        }
        std::vector<Sent> sent;
        for (size_t i = before; i < t.queued().size(); ++i) {
            const auto& [dest, e] = t.queued()[i];
            sent.push_back({dest, e.note, e.velocity, e.length});
        }
        ASSERT_EQ(sent, expected) << "tick " << tick;
        most = std::max(most, sent.size());
        if (tick % 5 != 4)
            take(t);
    }
    // Most ticks move some, and some ticks send more events than one word
    // of 64 bits counts.
    EXPECT_GT(moved, 24 * 8);
    EXPECT_GT(most, 64u);
}

// A track of the container sleeps through the ticks it is sure to be quiet
// in, from the first of them, also the one after a tick that played; a
// track of its own never does. Fed the same, the two show the same place and output at
// every tick, send the same, and a message or a clock that jumps
// finds the sleeper where the other is.
TEST(Tandrel, ASleepingTrackShowsWhereItIsAndWakesAsIfEveryTickHadBeenTicked)
{
    Tandrel t(1536, 1);
    MidiCycle alone(1536);
    const shape::Notes notes = {{5, {60, 100, 3}}, {40, {64, 90, 30}}};
    shape::replace(t, 0, [](TrackPlace&) {}, notes);
    shape::place(alone, [](TrackPlace&) {}, alone.loop_beats(), notes);
    int slept = 0;
    int slept_after_playing = 0;
    bool played = false;
    auto same = [&](const char* when) {
        SCOPED_TRACE(when);
        const TrackPlace a = t.track(0).place(), b = alone.place();
        EXPECT_EQ(a.state, b.state);
        EXPECT_EQ(a.position, b.position);
        EXPECT_EQ(a.step_count, b.step_count);
        EXPECT_EQ(a.play_position, b.play_position);
        EXPECT_EQ(t.track(0).steps_since_note(), alone.steps_since_note());
    };
    int phase = 0;
    auto tick = [&](int p) {
        t.tick(p);
        std::vector<std::pair<int, int>> sent;
        for (const auto& [dest, e] : t.queued())
            sent.emplace_back(e.note, e.velocity);
        take_notes(t);
        std::vector<std::pair<int, int>> own;
        for (const noteEvent& e : alone.tick(p))
            own.emplace_back(e.note, e.velocity);
        EXPECT_EQ(sent, own) << "at a tick of phase " << p;
        // What the track shows it sent: a tick slept through sent nothing.
        std::vector<std::pair<int, int>> shown;
        for (const noteEvent& e : t.track(0).output())
            shown.emplace_back(e.note, e.velocity);
        EXPECT_EQ(shown, own) << "at a tick of phase " << p;
        slept += t.sleeps(0);
        slept_after_playing += played && t.sleeps(0);
        played = !own.empty();
        same("after a tick");
    };
    auto run = [&](int ticks) {
        for (int i = 0; i < ticks; ++i) {
            tick(phase);
            phase = (phase + 1) % 24;
        }
    };
    run(100);  // idle past both notes' steps, emptying them
    t.set_loop_beats(2);
    t.capture(0);
    alone.loop(2);
    same("after a capture");
    run(60);
    t.note_event(1, 67, 100);  // a message to a sleeping track
    take_notes(t);
    alone.note_event(67, 100);
    run(30);
    t.note_event(1, 67, 0);
    take_notes(t);
    alone.note_event(67, 0);
    run(200);
    tick(7);  // the clock jumps
    phase = 8;
    run(100);
    t.set_track_quantize(0, 2);
    alone.quantize(2);
    run(200);
    t.mute(0);
    alone.mute();
    run(100);
    EXPECT_GT(slept, 300);
    // Notes in the loop (steps 52 to 99): it sleeps between the ticks that play.
    t.unmute(0);
    alone.unmute();
    t.set_track_quantize(0, 0);
    alone.quantize(0);
    const shape::Notes loop = {{55, {60, 100, 3}}, {62, {62, 90, 1}}, {63, {64, 80, 20}}, {80, {67, 70, 0}},
                               {81, {69, 60, 2}}, {98, {71, 50, 5}}};
    shape::place(t, 0, [](TrackPlace&) {}, loop);
    shape::add_notes(alone, loop);
    run(300);
    EXPECT_GT(slept_after_playing, 10);
}

TEST(Tandrel, SetAuxReleasesOnlyWhenTheDeviceKeysStopPlayingNotes)
{
    struct Case {
        const char* name;
        int src;
        int aux_before;
        int value;
        bool releases;
        bool forgets_keys;
    };
    // In these rows a release takes three things together: source -1, aux not yet 1 and a new
    // value of 1. Held gesture keys are forgotten whenever the value changes, released notes or
    // not, and kept when it stays the same.
    const Case cases[] = {
        {"aux pressed while the keys play notes", -1, 0, 1, true, true},
        {"aux already held", -1, 1, 1, false, false},
        {"a value other than 1", -1, 0, 2, false, true},
        {"keys do not play notes", 0, 0, 1, false, true},
        {"aux released", -1, 1, 0, false, true},
        {"unchanged 0", -1, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tandrel t(1536, 2);
        t.set_dest(0, 7);
        t.set_src(c.src);
        t.set_aux(c.aux_before);
        t.set_transpose(0, 2);
        t.note_event(c.src, 64, 100);
        t.note_event(c.src, 60, 100);
        take(t);
        // A key held as a gesture; with the keys playing notes it would be a note.
        const bool gesture = !(c.src == -1 && c.aux_before == 0);
        if (gesture)
            t.key_event(61, 100);
        t.set_aux(c.value);
        EXPECT_EQ(t.aux(), c.value);
        EXPECT_EQ(t.key_tracker().empty(), !gesture || c.forgets_keys);
        if (c.releases) {
            EXPECT_EQ(take(t), (std::vector<Sent>{{7, 62, 0, 0}, {7, 66, 0, 0}}));
            EXPECT_TRUE(t.note_tracker().empty());
            EXPECT_TRUE(t.track(0).held_notes().empty());
            // The release ends the notes in the track as well, which moves them from held to
            // stored. 64 was played first, but the release runs in key order.
            EXPECT_EQ(stored(t.track(0), 0), (std::vector<int>{60, 64}));
        } else {
            EXPECT_TRUE(t.queued().empty());
            EXPECT_EQ(t.note_tracker().size(), 2u);
            EXPECT_EQ(t.track(0).held_notes().size(), 2u);
        }
    }
}

// Whatever changes the route or the current track, a held echoed note gets its
// note-off first, at the destination its note-on went to.
TEST(Tandrel, RouteChangesReleaseHeldNotesAtTheOldRouteFirst)
{
    struct Case {
        const char* name;
        int src;
        void (*change)(Tandrel&);
    };
    // Each change must end 62 at destination 5 before it takes effect, or the note would hang
    // there. Selecting the same source again releases too. The aux case needs source -1, because
    // with another source set_aux() leaves the notes held.
    const Case cases[] = {
        {"another track selected", 0, [](Tandrel& t) { t.key_event(61, 100); t.key_event(61, 0); }},
        {"destination of the current track", 0, [](Tandrel& t) { t.set_dest(0, 9); }},
        {"source selection", 0, [](Tandrel& t) { t.set_src(4); }},
        {"same source selection", 0, [](Tandrel& t) { t.set_src(0); }},
        {"aux turns the keys into controls", -1, [](Tandrel& t) { t.set_aux(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tandrel t(1536, 2);
        t.set_dest(0, 5); t.set_dest(1, 6);
        t.set_src(c.src);
        t.set_transpose(0, 2);
        t.note_event(c.src, 60, 100);
        EXPECT_EQ(take(t), (std::vector<Sent>{{5, 62, 100, 0}}));
        c.change(t);
        EXPECT_EQ(take(t), (std::vector<Sent>{{5, 62, 0, 0}}));
        EXPECT_TRUE(t.note_tracker().empty());
        EXPECT_EQ(stored(t.track(0), 0), std::vector<int>{60});
        EXPECT_TRUE(t.track(1).held_notes().empty());
    }
}

TEST(Tandrel, SetSrcReleasesToTheCurrentTrackThenSelects)
{
    Tandrel t(1536, 2);
    t.select_track(1);
    t.set_dest(0, 1); t.set_dest(1, 4);
    t.note_event(0, 60, 100);
    t.note_event(0, 62, 100);
    take(t);
    // Track 1 is current, so the note-offs go to its destination 4 and close the notes in its
    // recording; track 0's destination 1 must not appear.
    t.set_src(3);
    EXPECT_EQ(take(t), (std::vector<Sent>{{4, 60, 0, 0}, {4, 62, 0, 0}}));
    EXPECT_EQ(stored(t.track(1), 0), (std::vector<int>{60, 62}));
    EXPECT_EQ(t.src(), 3);
    t.set_src(99);  // accepted unchecked
    EXPECT_EQ(t.src(), 99);
}

class SetDest : public ::testing::Test {
protected:
    // Track 0 is current with destination 3, track 1 has destination 4; both
    // loops have just sounded a note, and note 50 is held and echoed.
    void SetUp() override
    {
        t.set_dest(0, 3); t.set_dest(1, 4);
        ASSERT_EQ(loop_notes(t, clock, {{0, 60}, {1, 70}}),
                  (std::vector<Sent>{{3, 60, 100, 6}, {4, 70, 100, 6}}));
        t.note_event(0, 50, 100);
        ASSERT_EQ(take(t), (std::vector<Sent>{{3, 50, 100, 0}}));
    }
    Tandrel t{1536, 2};
    Clock clock;
};

TEST_F(SetDest, SameDestinationChangesNothing)
{
    t.set_dest(1, 4);
    t.set_dest(0, 3);
    EXPECT_TRUE(t.queued().empty());
    EXPECT_EQ(t.track(0).pending_offs().size(), 1u);
    EXPECT_EQ(t.track(1).pending_offs().size(), 1u);
    EXPECT_EQ(t.note_tracker().size(), 1u);
}

TEST_F(SetDest, AnotherTrackFlushesOnlyItsOwnNotesAtItsOldDestination)
{
    // The echoed 50 belongs to the current track 0 and keeps sounding; only the 70 owed by track
    // 1's loop is ended, at 4.
    t.set_dest(1, 8);
    EXPECT_EQ(take(t), (std::vector<Sent>{{4, 70, 0, 0}}));
    EXPECT_EQ(t.dests(), (std::vector<int>{3, 8}));
    EXPECT_EQ(t.note_tracker().size(), 1u);
    EXPECT_EQ(t.track(0).pending_offs().size(), 1u);
}

TEST_F(SetDest, CurrentTrackFlushesThenReleasesAllAtTheOldDestination)
{
    // The note-off owed by the loop goes out first, then the one for the echoed note, both to 3
    // where their note-ons went.
    t.set_dest(0, 8);
    EXPECT_EQ(take(t), (std::vector<Sent>{{3, 60, 0, 0}, {3, 50, 0, 0}}));
    EXPECT_TRUE(t.note_tracker().empty());

    t.note_event(0, 52, 100);
    EXPECT_EQ(take(t), (std::vector<Sent>{{8, 52, 100, 0}}));
    // The loop comes round again at the new destination; track 1's owed note-off did not move.
    std::vector<Sent> later;
    // 24 ticks are one pass of the loop. Track 1's 70 ends within it and both notes sound again at
    // its end. No note-off for 60 comes in between, because the flush has already sent it.
    for (int i = 0; i < 24; ++i) {
        clock.run(t, 1);
        for (const Sent& s : take(t))
            later.push_back(s);
    }
    EXPECT_EQ(later, (std::vector<Sent>{{4, 70, 0, 0}, {8, 60, 100, 6}, {4, 70, 100, 6}}));
}

TEST_F(SetDest, TrackIndexOutOfRangeDoesNothing)
{
    for (int track : {-1, 2, 100}) {
        t.set_dest(track, 9);
        EXPECT_TRUE(t.queued().empty());
        EXPECT_EQ(t.dests(), (std::vector<int>{3, 4}));
    }
    EXPECT_EQ(t.note_tracker().size(), 1u);
}

// With no track there is nothing to record into, play or show: every operation
// leaves the container quiet and the status shows the idle pair.
TEST(Tandrel, ContainerWithoutTracksStaysQuiet)
{
    for (int num_tracks : {0, -3}) {
        SCOPED_TRACE(num_tracks);
        Tandrel t(1536, num_tracks);
        Device d(t);
        EXPECT_EQ(t.num_tracks(), 0);
        EXPECT_TRUE(t.tracks().empty());
        EXPECT_TRUE(t.dests().empty());
        d.set_active_page("pg_main");
        t.note_event(0, 60, 100);
        t.note_event(0, 60, 0);
        t.note_event(0, 61, 0);
        for (uint8_t key : {60, 61, 72})
            for (int held : {0, 5, 60}) {
                t.key_event(key, 100);
                for (int i = 0; i < held; ++i)
                    t.tick(i % 24);
                t.key_event(key, 0);
            }
        t.set_dest(0, 5);
        t.set_src(-1);
        t.key_event(64, 100);
        t.set_aux(1);
        t.release_held_notes();
        t.tick(0);
        EXPECT_TRUE(t.queued().empty());
        EXPECT_TRUE(t.note_tracker().empty());
        EXPECT_EQ(t.current_track(), 0);
        EXPECT_EQ(t.tick_count(), 3 * (0 + 5 + 60) + 1);
        const auto& status = d.get_status();
        EXPECT_EQ(&status, &d.idle_status_lines());
        EXPECT_EQ(status, (std::vector<std::string>{"screenLine5", ""}));
    }
}

TEST(Tandrel, ATrackCountOutsideTheBoundsIsRefusedWithItsReason)
{
    struct Case {
        int tracks;
        const char* error;
    };
    // The constructor turns 0 and -3 into an empty container, as the test above shows; it is this
    // function that refuses them. 257 is the first count past the upper bound.
    const Case cases[] = {
        {0, "needs a number of tracks of 1 to 256, not 0"},
        {-3, "needs a number of tracks of 1 to 256, not -3"},
        {1, ""},
        {max_tracks, ""},
        {max_tracks + 1, "needs a number of tracks of 1 to 256, not 257"},
        {1000000000, "needs a number of tracks of 1 to 256, not 1000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tracks);
        EXPECT_EQ(track_count_error(c.tracks), c.error);
    }
}

// A player who hammers one step keeps its first notes in the ring; every
// note still passes through to the output.
TEST(Tandrel, NotesPlayedPastAStepsBoundPassThroughButAreNotRecorded)
{
    Tandrel t(1536, 1);
    // No tick passes here, so the notes all fall on one step, and the <= plays one more than a
    // step holds. Each queues a note-on and a note-off, and the one missing from the recording is
    // the last.
    for (int i = 0; i <= max_step_notes; ++i) {
        t.note_event(0, static_cast<uint8_t>(i % 128), 100);
        t.note_event(0, static_cast<uint8_t>(i % 128), 0);
    }
    EXPECT_EQ(t.queued().size(), size_t(2 * (max_step_notes + 1)));
    const std::vector<int> notes = stored(t.track(0), 0);
    ASSERT_EQ(notes.size(), size_t(max_step_notes));
    EXPECT_EQ(notes.back(), (max_step_notes - 1) % 128);
}
