#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/MidiCycle.h"
#include "midifile/MidiFile.h"
#include "midifile/MidiLoops.h"
#include "core/Tandrel.h"
#include "loopfile/LoopFile.h"
#include "stored_notes.h"
#include "track_shape.h"

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

using NoteTuple = std::tuple<int, int, int, int, bool>;  // step, key, velocity, length, cut

// Flattens the notes into tuples, which compare and print as a whole list; the order is kept, so
// the tests check that as well.
std::vector<NoteTuple> tuples(const std::vector<LoopNote>& notes)
{
    std::vector<NoteTuple> out;
    for (const LoopNote& n : notes)
        out.emplace_back(n.step, n.event.note, n.event.velocity, n.event.length, n.cut);
    return out;
}

using MidiTuple = std::tuple<int64_t, int64_t, int, int, int>;  // start, length, channel, key, velocity

std::vector<MidiTuple> tuples(const std::vector<MidiNote>& notes)
{
    std::vector<MidiTuple> out;
    for (const MidiNote& n : notes)
        out.emplace_back(n.start, n.length, n.channel, n.key, n.velocity);
    return out;
}

// Puts the play position on the loop's start too, so a placed track never stands outside its loop.
void loop_place(TrackPlace& p, int state, int start, int end)
{
    p.state = state;
    p.loop_start = start;
    p.loop_end = end;
    p.position = static_cast<int16_t>(start);
}

// An armed or capturing track captures one beat.
void make_loop(MidiCycle& t, int state, int start, int end, const shape::Notes& notes = {})
{
    shape::place(t, [&](TrackPlace& p) { loop_place(p, state, start, end); }, 1, notes);
}

void make_loop(Tandrel& c, int track, int state, int start, int end, const shape::Notes& notes)
{
    shape::place(c, track, [&](TrackPlace& p) { loop_place(p, state, start, end); }, notes);
}

// A ring of two beats whose loop of one beat starts in the middle of a beat
// and wraps the end of the ring: 40 to 47, then 0 to 15.
struct WrappedLoop : ::testing::Test {
    // The loop runs from 40 to the end of the ring and on to 16: 8 + 16 = 24 steps, one beat.
    MidiCycle track{48};
    void SetUp() override
    {
        make_loop(track, Playing, 40, 16,
                  {{20, {61, 80, 2}},  // outside the loop
                   {2, {60, 90, 30}},  // longer than the 22 steps left
                   {44, {250, 100, 3}},
                   {44, {52, 70, 0}}});
    }
};

TEST_F(WrappedLoop, PlaysFromItsFirstBeatAcrossTheEndOfTheRingTransposedAndCutAtItsEnd)
{
    track.set_transpose(10);
    // Loop steps count from the beat at ring position 0, so the part before the wrap comes last:
    // position 2 is step 2, and position 44 is 16 + (44 - 40) = step 20. The note at step 2 keeps
    // 24 - 2 = 22 of its 30 steps and is marked as cut.
    EXPECT_EQ(loop_steps(track), 24);
    // From step 0, the loop's first beat: the notes at 44 come 20 steps in.
    // The key wraps in 8 bits as the track plays it: 250 + 10 is 4.
    EXPECT_EQ(tuples(loop_notes(track)),
              (std::vector<NoteTuple>{{2, 70, 90, 22, true}, {20, 4, 100, 3, false}, {20, 62, 70, 0, false}}));
}

TEST_F(WrappedLoop, OnlyPlayingAndMutedTracksHoldALoop)
{
    const std::vector<std::pair<int, bool>> cases = {
        {Idle, false}, {Playing, true}, {Muted, true}, {Armed, false}, {Capturing, false}};
    for (const auto& [state, looping] : cases) {
        SCOPED_TRACE(state);
        // Only the state changes; the bounds and notes from SetUp stay. What decides between 3
        // notes and none is therefore the state alone.
        shape::place(track, [state = state](TrackPlace& p) { p.state = state; }, 1);
        EXPECT_EQ(has_loop(track), looping);
        // Four notes are stored, and the one at 20 lies outside the loop, which leaves three.
        EXPECT_EQ(loop_notes(track).size(), looping ? 3u : 0u);
    }
}

TEST(LoopNotes, EqualBoundsAreTheWholeRing)
{
    MidiCycle track(48);
    make_loop(track, Playing, 30, 30, {{47, {60, 100, 4}}, {5, {62, 100, 4}}});  // first beat at 0
    // A start equal to the end could also be read as an empty loop, but it stands for all 48
    // steps. The note at 47 has one step left before the loop's end, so its length of 4 is cut to
    // 1.
    EXPECT_EQ(loop_steps(track), 48);
    EXPECT_EQ(tuples(loop_notes(track)),
              (std::vector<NoteTuple>{{5, 62, 100, 4, false}, {47, 60, 100, 1, true}}));
}

TEST(MidiChannel, DestinationsElevenToTwentySixAreChannelsOneToSixteen)
{
    // Channels count from 0 here, so a destination from 11 to 26 gives destination - 11: 20 gives
    // 9. Everything outside that range falls back to channel 0, on both sides of it.
    const std::vector<std::pair<int, int>> cases = {{-1, 0}, {0, 0}, {1, 0}, {10, 0}, {11, 0},
                                                    {12, 1}, {20, 9}, {26, 15}, {27, 0}};
    for (const auto& [dest, channel] : cases) {
        SCOPED_TRACE(dest);
        EXPECT_EQ(midi_channel(dest), channel);
    }
}

// ---- the song of a container -------------------------------------------

struct Container : ::testing::Test {
    // Two beats of ring and four tracks: one playing, one idle, one muted and one armed, so that
    // an export has to tell the four apart.
    Tandrel c{48, 4};
    void SetUp() override
    {
        make_loop(c, 0, Playing, 0, 24,
                  {{3, {60, 200, 6}},
                   {20, {120, 50, 10}}});  // cut too, but left out
        c.set_transpose(0, 10);  // 120 becomes 130, which no MIDI file holds
        c.set_dest(0, 13);
        shape::add_note(c, 1, 5, {64, 100, 4});  // idle: its ring is no loop
        // The loop is the second beat, 24 to 47, so its note at 30 is exported at 30 - 24 = 6.
        make_loop(c, 2, Muted, 24, 0, {{30, {48, 100, 2}}});
        c.set_dest(2, 26);
        make_loop(c, 3, Armed, 0, 24, {{0, {50, 100, 2}}});
    }
};

TEST_F(Container, ExportsEachLoopAsATrackOnTheChannelOfItsDestination)
{
    MidiSong song;
    std::string error;
    ExportOptions options;
    options.muted = true;
    ASSERT_TRUE(loops_song(c, options, song, error)) << error;
    // One tick is one step, so the starts and lengths below are those of the loop, unscaled.
    EXPECT_EQ(song.ticks_per_beat, 24);
    EXPECT_EQ(song.bpm, 120);
    ASSERT_EQ(song.tracks.size(), 2u);
    EXPECT_EQ(song.tracks[0].name, "track 0");
    // A velocity of 200 is the loudest a MIDI file holds.
    EXPECT_EQ(tuples(song.tracks[0].notes), (std::vector<MidiTuple>{{3, 6, 2, 70, 127}}));
    // The note at 20 would also run past the loop's end, 20 + 10 > 24, but since it is left out
    // for its key, no text counts it as cut.
    EXPECT_EQ(song.tracks[0].texts, (std::vector<std::string>{"transposed by +10", "1 note above key 127 left out"}));
    EXPECT_EQ(song.tracks[0].end, 24);
    EXPECT_EQ(song.tracks[1].name, "track 2 (muted)");
    EXPECT_EQ(tuples(song.tracks[1].notes), (std::vector<MidiTuple>{{6, 2, 15, 48, 100}}));
    EXPECT_EQ(song.tracks[1].texts, (std::vector<std::string>{"muted"}));
    // Without the word, the muted track stays out.
    ASSERT_TRUE(loops_song(c, {}, song, error)) << error;
    // The same song object is filled again; a size of 1 shows that the earlier two tracks are
    // replaced and not added to.
    ASSERT_EQ(song.tracks.size(), 1u);
    EXPECT_EQ(song.tracks[0].name, "track 0");
}

TEST_F(Container, RepeatsOneTrackAndRefusesWhatItCannotExport)
{
    MidiSong song;
    std::string error;
    ExportOptions options;
    options.track = 2;
    options.repeat = 3;
    ASSERT_TRUE(loops_song(c, options, song, error)) << error;
    ASSERT_EQ(song.tracks.size(), 1u);
    EXPECT_EQ(tuples(song.tracks[0].notes),
              (std::vector<MidiTuple>{{6, 2, 15, 48, 100}, {30, 2, 15, 48, 100}, {54, 2, 15, 48, 100}}));
    EXPECT_EQ(song.tracks[0].end, 72);

    // Track 0 holds 2 notes a beat: 999 times 1024 bars would be 8 million.
    const std::vector<std::tuple<int, int, int, std::string>> refused = {
        {1, 1, 0, "track 1 holds no loop"},
        {3, 1, 0, "track 3 holds no loop"},
        {4, 1, 0, "no track 4 (tracks are 0 to 3)"},
        {-1, 0, 0, "a repeat of 0 is not 1 to 999"},
        {-1, 1000, 0, "a repeat of 1000 is not 1 to 999"},
        {-1, 1, -1, "a length of -1 bars is not 1 to 1024"},
        {-1, 1, 1025, "a length of 1025 bars is not 1 to 1024"},
        {0, 999, 1024,
         "the export would hold 8183808 notes, more than the 4194304 of a file: give at most 524 bars repeated 999 "
         "times"},
    };
    for (const auto& [track, repeat, bars, reason] : refused) {
        SCOPED_TRACE(reason);
        options.track = track;
        options.repeat = repeat;
        options.bars = bars;
        EXPECT_FALSE(loops_song(c, options, song, error));
        EXPECT_EQ(error, reason);
    }
}

TEST(ExportBounds, TheFullestSessionsExportTheBarsTheRefusalOffers)
{
    // 80 tracks, each a loop of the whole ring holding all a track holds:
    // 5.2 million notes, more than a file; a bar of them fits.
    Tandrel c(ring_length, 80);
    shape::Notes full;
    for (int n = 0; n < max_track_notes; ++n)
        full.push_back({n * ring_length / max_track_notes, {static_cast<uint8_t>(36 + n % 48), 100, 1}});
    for (int t = 0; t < 80; ++t)
        make_loop(c, t, Playing, 0, 0, full);
    MidiSong song;
    std::string error;
    EXPECT_FALSE(loops_song(c, {}, song, error));
    EXPECT_EQ(error, "the export would hold 5242880 notes, more than the 4194304 of a file: give at most 12 bars");
    ExportOptions options;
    options.bars = 12;
    ASSERT_TRUE(loops_song(c, options, song, error)) << error;
    options.bars = 13;
    EXPECT_FALSE(loops_song(c, options, song, error));
    options.bars = 1;
    ASSERT_TRUE(loops_song(c, options, song, error)) << error;
    EXPECT_EQ(song.tracks.size(), 80u);
    EXPECT_EQ(song.tracks[0].notes.size(), size_t(max_track_notes / 16));
}

TEST_F(Container, AFailedExportLeavesNoFile)
{
    // The process id keeps test runs that go on at the same time out of each other's folder, and
    // the folder is emptied first in case an earlier process had the same id.
    const fs::path dir = fs::temp_directory_path() / ("tandrel-export-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string error;
    EXPECT_FALSE(export_loops(c, (dir / "none" / "x.mid").string(), {}, error));
    EXPECT_EQ(error, "cannot create a temporary file in its folder (the new file is written there first, then renamed): No such file or directory");
    EXPECT_FALSE(export_loops(c, "", {}, error));
    EXPECT_EQ(error, "no file name given");
    ExportOptions slow;
    // A MIDI file stores a tempo as whole microseconds a beat in three bytes. The most is
    // 16777215, and 60000000 / 16777215 is about 3.5762789 BPM; the least, 1 microsecond, gives
    // the upper limit of 60000000 BPM.
    slow.bpm = 3;
    EXPECT_FALSE(export_loops(c, (dir / "slow.mid").string(), slow, error));
    EXPECT_EQ(error, "a tempo of 3 BPM is below the 3.5762789 BPM a MIDI file can hold");
    // Not rounded to the fastest tempo a file holds, nor written with 31 digits.
    for (const auto& [bpm, why] : {std::pair{1e8, "a tempo of 1e+08 BPM is above the 60000000 BPM a MIDI file can hold"},
                                   std::pair{1e30, "a tempo of 1e+30 BPM is above the 60000000 BPM a MIDI file can hold"},
                                   std::pair{std::nan(""), "the tempo is not a number"}}) {
        // A NaN is neither below nor above a limit, since every such comparison with it is false,
        // so it needs a check and a message of its own.
        ExportOptions odd;
        odd.bpm = bpm;
        EXPECT_FALSE(export_loops(c, (dir / "odd.mid").string(), odd, error));
        EXPECT_EQ(error, why);
    }
    // Neither a target file nor a temporary one may remain after the refusals. This must come
    // before the export that succeeds, which puts a file in the folder.
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(export_loops(c, (dir / "loops.mid").string(), {}, error)) << error;
    EXPECT_TRUE(fs::exists(dir / "loops.mid"));
    fs::remove_all(dir);
}

// ---- an export is what the object plays ------------------------------------

// A container played through its own operations, with a clock that runs on.
struct Session {
    // The ring is 1536 / 24 = 64 beats long, and each of the four tracks has its own.
    Tandrel c{1536, 4};
    int phase = 0;
    int64_t tick = 0;

    // Everything the object has sent, with its tick: a note-off pairs with
    // its note-on only in a stream heard from the start.
    std::vector<std::tuple<int, int64_t, int, int>> sent;

    // Ticks the container and drains what it sent on every step, so each event is stored with the
    // tick that sent it. A count of zero or less does nothing, which record relies on.
    void run(int ticks)
    {
        for (int i = 0; i < ticks; ++i) {
            c.tick(phase);
            phase = (phase + 1) % 24;
            for (const auto& [dest, e] : take_notes(c))
                sent.emplace_back(midi_channel(dest), tick, e.note, e.velocity);
            ++tick;
        }
    }
    // Plays (step from now, key, steps held) into a track, then captures the
    // last beats of it once steps have passed.
    void record(int track, int beats, const std::vector<std::tuple<int, int, int>>& notes, int steps)
    {
        // Notes go to the selected track, so this has to come before the first note_event.
        c.select_track(track);
        // (step, order, key, velocity): on a step, notes that end, then notes
        // that start, then the taps' ends.
        std::vector<std::tuple<int, int, int, int>> events;
        for (const auto& [at, key, held] : notes) {
            // A held note's end gets order 0, so on a shared step it comes before a new note of
            // the same key. A tap's end gets order 2, so it comes after its own start. A note at 3
            // held for 4 gives (3, 1, key, 100) and (7, 0, key, 0); a tap at 5 gives (5, 1, key,
            // 100) and (5, 2, key, 0).
            events.emplace_back(at + held, held ? 0 : 2, key, 0);
            events.emplace_back(at, 1, key, 100);
        }
        std::sort(events.begin(), events.end());
        int now = 0;
        for (const auto& [at, order, key, velocity] : events) {
            // The time between two events is played out here; events on the same step give 0 and
            // follow each other without a tick between them.
            run(at - now);
            now = at;
            c.note_event(1, static_cast<uint8_t>(key), static_cast<uint8_t>(velocity));
        }
        // If the last note ends after steps, the difference is negative and nothing runs: a note
        // at 20 held for 30 puts the capture at step 50 even when steps is 24.
        run(steps - now);
        // The capture takes its length from this setting, so the order of the two calls matters.
        c.set_loop_beats(beats);
        c.capture(track);
    }
};

using Heard = std::tuple<int, int64_t, int, int>;  // channel, tick, key, velocity (0: note-off)

// What the object sends over the next ticks, each list on its destination's channel.
std::vector<Heard> heard(Session& s, int ticks)
{
    // Ticks are counted from 0 at the call, and neither s.tick nor s.sent is changed, though the
    // phase and the container move on. Events that must be paired with earlier ones need
    // Session::run instead.
    std::vector<Heard> out;
    for (int i = 0; i < ticks; ++i) {
        s.c.tick(s.phase);
        s.phase = (s.phase + 1) % 24;
        for (const auto& [dest, e] : take_notes(s.c))
            out.emplace_back(midi_channel(dest), i, e.note, e.velocity);
    }
    return out;
}

std::vector<Heard> song_events(const MidiSong& song)
{
    std::vector<Heard> out;
    for (const MidiTrack& t : song.tracks)
        for (const MidiNote& n : t.notes) {
            // Each note becomes a start and an end of velocity 0, the form in which the object
            // sends them. A note at 3 of length 6 gives events at 3 and 9.
            out.emplace_back(n.channel, n.start, n.key, n.velocity);
            out.emplace_back(n.channel, n.start + n.length, n.key, 0);
        }
    std::sort(out.begin(), out.end());
    return out;
}

// The shifts of the whole at which the events sent over length ticks are the song's.
std::vector<int64_t> shifts_that_match(const std::vector<Heard>& sent, const MidiSong& song, int64_t length,
                                       int64_t span)
{
    // A note-off on the song's end comes, in the object, on the first tick of the next pass.
    std::vector<Heard> want;
    for (auto [channel, tick, key, velocity] : song_events(song))
        want.emplace_back(channel, tick == length && velocity == 0 ? 0 : tick, key, velocity);
    // Moving ends from the last tick to 0 breaks the order that song_events gave, and the lists
    // are compared item by item below.
    std::sort(want.begin(), want.end());
    std::vector<int64_t> shifts;
    for (int64_t shift = 0; shift + length <= span; ++shift) {
        std::vector<Heard> window;
        for (const auto& [channel, tick, key, velocity] : sent)
            if (tick >= shift && tick < shift + length)
                window.emplace_back(channel, tick - shift, key, velocity);
        // Within one tick the object may send events in another order than the song lists them, so
        // both sides are sorted before they are compared.
        std::sort(window.begin(), window.end());
        if (window == want)
            shifts.push_back(shift);
    }
    return shifts;
}

TEST(ExportTimeline, TheFileHoldsWhatTheObjectSendsChannelForChannel)
{
    struct Case {
        const char* name;
        std::function<void(Session&)> play;
        ExportOptions options;
        int64_t length;  // the file's, in steps
    };
    const std::vector<Case> cases = {
        {"two loops of 2 beats captured a beat apart keep their phase",
         [](Session& s) {
             // Destinations 11 and 12 are channels 0 and 1. The second capture comes 24 + 48 = 72
             // steps after the first, which is 24 steps into a loop of 48, so an export that
             // started both loops at their own beginning would not match.
             s.c.set_dest(0, 11);
             s.c.set_dest(1, 12);
             s.record(0, 2, {{0, 60, 6}, {24, 62, 6}}, 48);
             s.run(24);
             s.record(1, 2, {{0, 65, 6}, {24, 64, 6}}, 48);
         },
         {}, 48},
        {"a quantised loop is exported as it plays",
         [](Session& s) {
             s.record(0, 1, {{3, 60, 4}, {16, 62, 4}}, 24);
             // The grid is set after the capture, so the notes were played at 3 and 16 but are
             // heard where the grid puts them. The comparison with the sent events checks that the
             // file follows the latter.
             s.c.set_track_quantize(0, 2);
             s.c.set_dest(1, 14);
             s.record(1, 1, {{5, 70, 2}}, 24);
         },
         {}, 24},
        {"loops of 3 and 4 beats fill 12, transposed",
         [](Session& s) {
             // The least common multiple of 3 and 4 beats is 12, so the file holds the first loop
             // four times and the second three times.
             s.record(0, 3, {{0, 48, 10}, {40, 50, 10}}, 72);
             s.c.set_transpose(1, 7);
             s.c.set_dest(1, 20);
             s.record(1, 4, {{7, 60, 20}, {60, 67, 3}}, 96);
         },
         {}, 12 * 24},
        {"the longest of 1, 5 and 7 beats when a bar holds 4",
         [](Session& s) {
             // The least common multiple of 1, 5 and 7 beats is 35, so the file is 35 x 24 = 840
             // steps long.
             s.record(0, 1, {{2, 40, 3}}, 24);
             s.record(1, 5, {{30, 41, 3}}, 120);
             s.record(2, 7, {{50, 42, 3}}, 168);
         },
         {}, 35 * 24},
        {"two bars, repeated twice",
         [](Session& s) {
             // Two bars are 8 beats, which a loop of 3 beats does not fill evenly. The object
             // plays on without a jump, so the second pass must go on where the first stopped; a
             // copy of the first would match no shift.
             s.record(0, 3, {{1, 40, 3}}, 72);
             s.record(1, 2, {{9, 41, 3}}, 48);
         },
         [] {
             ExportOptions o;
             o.bars = 2;
             o.repeat = 2;
             return o;
         }(),
         2 * 2 * 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        c.play(s);
        s.run(5);  // between beats
        MidiSong song;
        std::string error;
        ASSERT_TRUE(loops_song(s.c, c.options, song, error)) << error;
        ASSERT_FALSE(song.tracks.empty());
        for (const MidiTrack& t : song.tracks)
            EXPECT_EQ(t.end, c.length);
        // With three file lengths and a bar to listen to, starts from 0 to 2 x length + 96 are
        // tried. For the first case that is 240 steps and starts from 0 to 192, four passes of its
        // two-beat loops.
        const int64_t span = 3 * c.length + 96;
        const std::vector<Heard> sent = heard(s, static_cast<int>(span));
        EXPECT_FALSE(shifts_that_match(sent, song, c.length, span).empty());
    }
}

// The notes sent, each note-off ending the earliest note of its key and
// channel, as a synth hears them; -1 for a note still sounding.
std::vector<MidiTuple> paired(const std::vector<Heard>& sent)
{
    std::vector<MidiTuple> notes;
    // For each channel and key, the indexes into notes of those still sounding, oldest first.
    // Indexes stay good when notes grows and moves its elements; pointers would not.
    std::map<std::pair<int, int>, std::vector<size_t>> held;
    for (const auto& [channel, tick, key, velocity] : sent) {
        auto& queue = held[{channel, key}];
        if (velocity) {
            queue.push_back(notes.size());
            notes.emplace_back(tick, -1, channel, key, velocity);
        } else if (!queue.empty()) {
            auto& n = notes[queue.front()];
            std::get<1>(n) = tick - std::get<0>(n);
            queue.erase(queue.begin());
        }
    }
    return notes;
}

// What a reader of the file hears: the lists sent over the file's ticks from
// shift on, each note-off ending the earliest note of its key and channel
// begun in the file (an off of a note begun before it ends nothing), a
// note-off on the tick after the last ending its note there, the rest cut at
// the end; with the file's rules for keys, velocities and taps.
std::vector<MidiTuple> heard_in_file(const std::vector<Heard>& sent, int64_t shift, int64_t length, int64_t& cut)
{
    std::vector<Heard> window;
    for (const auto& [channel, tick, key, velocity] : sent)
        if (tick >= shift && (tick < shift + length || (tick == shift + length && velocity == 0)))
            window.emplace_back(channel, tick - shift, key, velocity);
    std::vector<MidiTuple> notes;
    cut = 0;
    for (auto [start, duration, channel, key, velocity] : paired(window)) {
        if (key > 127)
            continue;
        if (duration < 0) {
            duration = length - start;
            ++cut;
        }
        notes.emplace_back(start, std::max<int64_t>(duration, 1), channel, key, std::min(velocity, 127));
    }
    std::sort(notes.begin(), notes.end());
    return notes;
}

int64_t cut_in_texts(const MidiSong& song)
{
    int64_t cut = 0;
    for (const MidiTrack& t : song.tracks)
        for (const std::string& text : t.texts)
            if (text.find(" cut at the end of the file") != std::string::npos)
                cut += std::stoll(text);
    return cut;
}

// Exports the session's loops, then plays on for four files' length and
// more ticks: whether a reader of the file hears what the object sends in
// some window of them. 1 heard, 0 not, -1 no loop to export.
int file_is_heard(Session& s, const ExportOptions& options, int64_t more)
{
    MidiSong song;
    std::string error;
    EXPECT_TRUE(loops_song(s.c, options, song, error)) << error;
    if (song.tracks.empty())
        return -1;
    const int64_t length = song.tracks.front().end;
    std::vector<MidiTuple> want;
    for (const MidiTrack& t : song.tracks)
        for (const MidiNote& n : t.notes)
            want.emplace_back(n.start, n.length, n.channel, n.key, n.velocity);
    std::sort(want.begin(), want.end());
    // A quantised loop's first pass after a change of quantisation is
    // exported as its steady pass: the file is compared from the second.
    const int64_t span = 4 * length + 192 + more, exported = s.tick;
    s.run(static_cast<int>(span));
    for (int64_t shift = exported; shift + length < exported + span; ++shift) {
        int64_t cut = 0;
        if (heard_in_file(s.sent, shift, length, cut) == want && cut == cut_in_texts(song))
            return 1;
    }
    return 0;
}

// A loop of beats captured on track, at a destination of its own and a
// quantisation drawn by pick: few keys, so that notes of a key overlap, held
// up to two loops long, taps among them.
template <class Pick>
void record_random(Session& s, int track, int beats, Pick& pick)
{
    std::vector<std::tuple<int, int, int>> notes;
    for (int n = pick(1, 6); n > 0; --n)
        notes.emplace_back(pick(0, beats * 24 - 1), pick(60, 63), pick(0, 3) ? pick(1, 60) : 0);
    s.c.set_dest(track, 11 + track);
    s.record(track, beats, notes, beats * 24 + pick(0, 30));
    s.c.set_track_quantize(track, pick(-1, 4));
}

TEST(ExportTimeline, RandomSessionsExportWhatAReaderHearsFromTheOutlet)
{
    int checked = 0;
    for (unsigned seed = 1; seed <= 2000; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        Session s;
        for (int track = 0; track < 4; ++track) {
            if (pick(0, 3) == 0)
                continue;
            record_random(s, track, pick(1, 6), pick);
            s.c.set_transpose(track, pick(-3, 3));
            if (pick(0, 4) == 0)
                s.c.mute(track);
            s.run(pick(0, 50));
        }
        ExportOptions options;
        options.bars = pick(0, 2);
        const int heard = file_is_heard(s, options, 0);
        if (heard < 0)
            continue;
        EXPECT_EQ(heard, 1);
        ++checked;
    }
    EXPECT_GT(checked, 1500);
}

// Sessions of other shapes: loops of up to 9 beats that need not divide
// each other, captured apart, some doubled or halved, some saved and loaded
// again while they play. A file of a bar of such loops lies up to two passes
// of the longest after the export, so the outlet is heard for that too.
TEST(ExportTimeline, RandomSessionsOfLongDoubledHalvedAndLoadedLoopsExportWhatTheOutletSends)
{
    int checked = 0;
    for (unsigned seed = 1; seed <= 1000; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        Session s;
        int longest = 0;
        for (int track = 0; track < 4; ++track) {
            if (pick(0, 3) == 0)
                continue;
            const int beats = pick(1, 9);
            record_random(s, track, beats, pick);
            int shown = beats;
            if (pick(0, 4) == 0 && s.c.double_loop(track).empty())
                shown *= 2;
            else if (pick(0, 5) == 0 && s.c.halve_loop(track).empty())
                shown = std::max(1, shown / 2);
            longest = std::max(longest, shown);
            s.run(pick(0, 80));
        }
        if (pick(0, 2) == 0) {
            std::string bytes, error;
            ASSERT_TRUE(save_bytes(s.c, bytes, error)) << error;
            s.run(pick(0, 40));
            LoopImagePtr image = read_loop_image(bytes, error);
            ASSERT_TRUE(image && apply_loop_image(s.c, *image, error)) << error;
            s.run(pick(0, 60));
        }
        ExportOptions options;
        options.bars = pick(0, 2);
        const int heard = file_is_heard(s, options, 4 * int64_t(longest) * steps_per_beat);
        if (heard < 0)
            continue;
        EXPECT_EQ(heard, 1);
        ++checked;
    }
    EXPECT_GT(checked, 900);
}

TEST(ExportTimeline, StartsWhereTheLongestLoopPlaysItsFirstBeat)
{
    Session s;
    s.record(0, 1, {{5, 60, 3}}, 24);
    s.record(1, 2, {{0, 64, 3}, {30, 65, 3}}, 48);
    // The export happens 7 steps after a beat, yet the file must begin at the first beat of the
    // two-beat loop and not at the moment of asking.
    s.run(7);
    MidiSong song;
    std::string error;
    ASSERT_TRUE(loops_song(s.c, {}, song, error)) << error;
    ASSERT_EQ(song.tracks.size(), 2u);
    // Track 1's loop began with its note at 0: it is the file's first note.
    EXPECT_EQ(tuples(song.tracks[1].notes), (std::vector<MidiTuple>{{0, 3, 0, 64, 100}, {30, 3, 0, 65, 100}}));
    // Track 0 was captured 24 steps later, a whole beat: its note on 5 of each beat.
    EXPECT_EQ(tuples(song.tracks[0].notes), (std::vector<MidiTuple>{{5, 3, 0, 60, 100}, {29, 3, 0, 60, 100}}));
}

TEST(ExportTimeline, MutedTracksOnlyWhenAskedAndNamedSo)
{
    Session s;
    s.record(0, 1, {{0, 60, 3}}, 24);
    s.record(1, 1, {{12, 62, 3}}, 24);
    // The mute comes after the capture, so the track still holds its loop and can be exported on
    // request.
    s.c.mute(1);
    s.run(3);
    MidiSong song;
    std::string error;
    ASSERT_TRUE(loops_song(s.c, {}, song, error)) << error;
    ASSERT_EQ(song.tracks.size(), 1u);
    EXPECT_EQ(song.tracks[0].name, "track 0");
    ExportOptions with;
    with.muted = true;
    ASSERT_TRUE(loops_song(s.c, with, song, error)) << error;
    ASSERT_EQ(song.tracks.size(), 2u);
    EXPECT_EQ(song.tracks[1].name, "track 1 (muted)");
    EXPECT_EQ(song.tracks[1].texts, (std::vector<std::string>{"muted"}));
    EXPECT_EQ(tuples(song.tracks[1].notes), (std::vector<MidiTuple>{{12, 3, 0, 62, 100}}));
}

TEST(ExportTimeline, ATapHasOneStepAndANoteAcrossTheEndIsCutAndCounted)
{
    Session s;
    s.c.select_track(0);
    s.run(2);
    s.c.note_event(1, 60, 100);
    s.c.note_event(1, 60, 0);  // a tap within one step
    s.run(3);
    s.c.note_event(1, 64, 200);  // held for 20 steps, in a loop of one beat
    s.run(20);
    s.c.note_event(1, 64, 0);
    s.run(24 - 25 % 24 - 1);
    s.c.set_loop_beats(1);
    s.c.capture(0);
    MidiSong song;
    std::string error;
    ExportOptions options;
    options.bars = 1;
    ASSERT_TRUE(loops_song(s.c, options, song, error)) << error;
    ASSERT_EQ(song.tracks.size(), 1u);
    const std::vector<MidiNote>& notes = song.tracks[0].notes;
    ASSERT_EQ(notes.size(), 8u);
    for (size_t i = 0; i < notes.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notes[i].key, 60);
        EXPECT_EQ(notes[i].length, 1);
        EXPECT_EQ(notes[i + 1].key, 64);
        EXPECT_EQ(notes[i + 1].velocity, 127);
        EXPECT_EQ(notes[i + 1].length, std::min<int64_t>(20, 96 - notes[i + 1].start));
    }
    EXPECT_EQ(song.tracks[0].texts, (std::vector<std::string>{"1 note cut at the end of the file"}));
}

TEST(FillBeats, TheLeastCommonMultipleUpToSixtyFourBarsElseTheLongest)
{
    // The limit of 64 bars is 256 beats. 63 and 64 would need 4032 and 5, 7 and 9 would need 315,
    // so both give way to the longest loop; 256 itself is still allowed.
    const std::vector<std::pair<std::vector<int>, int64_t>> cases = {
        {{}, 0}, {{4}, 4}, {{3, 4}, 12}, {{2, 4, 8}, 8}, {{64, 4}, 64}, {{16, 12}, 48},
        {{63, 64}, 64}, {{5, 7, 9}, 9}, {{8, 32, 256}, 256}, {{1, 2, 3, 5, 7}, 210},
    };
    for (const auto& [beats, fill] : cases) {
        SCOPED_TRACE(testing::PrintToString(beats));
        EXPECT_EQ(fill_beats(beats), fill);
    }
}

// ---- the file itself ---------------------------------------------------

TEST(MidiBytes, ReadBackGiveTheSongWithNotesThatTouchInOrder)
{
    MidiSong song;
    song.bpm = 90;
    MidiTrack a;
    a.name = "track 0";
    a.texts = {"muted"};
    // Key 60 ends on the tick where it starts again, and key 62 has no length:
    // read back, each note-off must still pair with its own note-on.
    a.notes = {{0, 10, 3, 60, 100}, {10, 5, 3, 60, 90}, {12, 0, 3, 62, 80}};
    a.end = 48;
    MidiTrack b;
    b.name = "track 5";
    // The highest channel, the highest key and the lowest velocity that still starts a note, since
    // 0 would be read as an end.
    b.notes = {{0, 24, 15, 127, 1}};
    b.end = 24;
    song.tracks = {a, b};

    std::string bytes, error;
    ASSERT_TRUE(midi_bytes(song, bytes, error)) << error;
    EXPECT_EQ(bytes.compare(0, 4, "MThd"), 0);
    MidiSong read;
    ASSERT_TRUE(read_midi_bytes(bytes, read, error)) << error;
    EXPECT_EQ(read.ticks_per_beat, 24);
    // 60000000 / 90 is 666666.67 microseconds a beat, which the file holds as a whole number, so
    // the tempo comes back only nearly the same.
    EXPECT_NEAR(read.bpm, 90, 0.001);
    ASSERT_EQ(read.tracks.size(), 3u);  // the tempo first
    EXPECT_TRUE(read.tracks[0].notes.empty());
    // The tempo track has no notes, but lasts as long as the longest of the others: 48, not 24.
    EXPECT_EQ(read.tracks[0].end, 48);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read.tracks[i + 1].name, song.tracks[i].name);
        EXPECT_EQ(read.tracks[i + 1].texts, song.tracks[i].texts);
        EXPECT_EQ(tuples(read.tracks[i + 1].notes), tuples(song.tracks[i].notes));
        EXPECT_EQ(read.tracks[i + 1].end, song.tracks[i].end);
    }
}

TEST(MidiBytes, BrokenFilesAreRefusedWithTheirReason)
{
    MidiSong song;
    song.tracks.push_back({"track 0", {}, {{0, 24, 0, 60, 100}}, 24});
    std::string bytes, error;
    ASSERT_TRUE(midi_bytes(song, bytes, error)) << error;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {bytes.substr(0, bytes.size() - 4), "a chunk runs past the end of the file"},
        {bytes.substr(0, 14) + "MTr", "the file ends inside a chunk header"},
        // A track chunk whose status byte comes before any event.
        {bytes.substr(0, 22) + std::string("\0\0\0\4\0\x50\x3c\x40", 8) + bytes.substr(30),
         "the file's track 0 has a data byte where an event's status byte belongs"},
        {"not a midi file at all", "not a MIDI file"},
        {"", "not a MIDI file"},
    };
    for (const auto& [data, reason] : cases) {
        SCOPED_TRACE(reason);
        MidiSong read;
        read.bpm = 1;
        EXPECT_FALSE(read_midi_bytes(data, read, error));
        EXPECT_EQ(error, reason);
        EXPECT_EQ(read.bpm, 1);
    }
    EXPECT_FALSE(read_midi_file("/nonexistent/clip.mid", song, error));
    EXPECT_EQ(error, "cannot open: No such file or directory");
    EXPECT_FALSE(read_midi_file("/", song, error));
    EXPECT_EQ(error, "not a regular file");
}

// ---- a clip from a file ----------------------------------------------------

MidiSong one_track(int ticks_per_beat, std::vector<MidiNote> notes, int64_t end, int numerator = 4,
                   int denominator = 4)
{
    MidiSong song;
    song.ticks_per_beat = ticks_per_beat;
    song.tracks.push_back({"clip", {}, std::move(notes), end});
    song.numerator = numerator;
    song.denominator = denominator;
    return song;
}

using ClipTuple = std::tuple<int, int, int, int>;  // step, key, velocity, length

std::vector<ClipTuple> tuples(const Clip& clip)
{
    std::vector<ClipTuple> out;
    for (const auto& [step, n] : clip.notes)
        out.emplace_back(step, n.note, n.velocity, n.length);
    return out;
}

TEST(SongClip, NotesGoToTheNearestStepAndTheClipToTheBarsThatHoldThem)
{
    struct Case {
        const char* name;
        int tpb;
        std::vector<MidiNote> notes;
        int64_t end;
        int beats;
        std::vector<ClipTuple> clip;
        int numerator = 4;
        int denominator = 4;
    };
    const std::vector<Case> cases = {
        {"480 a beat: 20 ticks a step; 10 is half a step and goes up, 9 down", 480,
         {{9, 240, 0, 60, 100}, {10, 230, 0, 62, 90}, {1430, 480, 0, 64, 80}}, 1920, 4,
         {{0, 60, 100, 12}, {1, 62, 90, 11}, {72, 64, 80, 24}}},
        {"96 a beat: 4 ticks a step; a note shorter than half a step has no length", 96,
         {{2, 1, 0, 60, 100}, {5, 6, 0, 61, 100}}, 0, 1, {{1, 60, 100, 0}, {1, 61, 100, 2}}, 1},
        {"abc2midi's end of track 26 ticks after the second bar of 4/4", 480, {{3360, 480, 0, 60, 100}},
         3840 + 26, 8, {{168, 60, 100, 24}}},
        {"and after the fourth bar of 3/4", 480, {{5280, 480, 0, 60, 100}}, 5760 + 26, 12, {{264, 60, 100, 24}}, 3},
        {"an end of track two bars on", 24, {{0, 6, 0, 60, 100}}, 192, 8, {{0, 60, 100, 6}}},
        {"an end of track a sixteenth past the bar", 24, {{0, 6, 0, 60, 100}}, 102, 4, {{0, 60, 100, 6}}},
        {"an end of track more than a sixteenth past it", 24, {{0, 6, 0, 60, 100}}, 103, 8, {{0, 60, 100, 6}}},
        // The file's end holds the length: the note rounds to the loop's end, which is its start.
        {"a note a 96th of a beat before the file's own end on a bar line", 96,
         {{0, 24, 0, 62, 100}, {383, 1, 0, 60, 100}}, 384, 4, {{0, 62, 100, 6}, {0, 60, 100, 0}}},
        {"a note that sounds a sixteenth past the bar", 24, {{90, 12, 0, 60, 100}}, 0, 4, {{90, 60, 100, 12}}},
        {"a note that sounds on past it", 24, {{90, 13, 0, 60, 100}}, 0, 8, {{90, 60, 100, 13}}},
        {"a bar of 6/8 is three beats", 24, {{0, 6, 0, 60, 100}}, 0, 3, {{0, 60, 100, 6}}, 6, 8},
        {"two bars of 7/8 are seven beats", 24, {{90, 6, 0, 60, 100}}, 0, 7, {{90, 60, 100, 6}}, 7, 8},
        // A note that ends where the next of its key starts keeps its
        // length, the last one too, where the loop starts again: the track
        // ends it before the new one sounds.
        {"touching notes of a key", 24, {{0, 12, 0, 60, 100}, {12, 12, 0, 60, 100}, {12, 12, 0, 61, 100}}, 24, 1,
         {{0, 60, 100, 12}, {12, 60, 100, 12}, {12, 61, 100, 12}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip;
        std::string error;
        ASSERT_TRUE(song_clip(one_track(c.tpb, c.notes, c.end, c.numerator, c.denominator), 0, 64, clip, error))
            << error;
        EXPECT_EQ(clip.beats, c.beats);
        EXPECT_EQ(tuples(clip), c.clip);
        EXPECT_EQ(clip.left_out, 0);
    }
}

TEST(SongClip, AChannelTakesItsLengthFromItsOwnNotesAndTracks)
{
    // One track of two channels that ends after two bars: channel 5 holds a
    // bar; a track of its own that ends after two bars holds two.
    MidiSong song = one_track(96, {{0, 96, 0, 60, 100}, {96, 96, 4, 62, 90}, {700, 10, 0, 64, 90}}, 768);
    Clip clip;
    std::string error;
    // The channel asked for counts from 1, while the notes' channels count from 0: 5 selects the
    // note stored with 4.
    ASSERT_TRUE(song_clip(song, 5, 64, clip, error)) << error;
    EXPECT_EQ(tuples(clip), (std::vector<ClipTuple>{{24, 62, 90, 24}}));
    EXPECT_EQ(clip.beats, 4);
    EXPECT_EQ(clip.channel, 5);
    ASSERT_TRUE(song_clip(song, 1, 64, clip, error)) << error;
    // The last note ends at 710 ticks, about 7.4 beats in, so two bars are needed.
    EXPECT_EQ(clip.beats, 8);
    EXPECT_EQ(clip.channel, 1);
    song.tracks.push_back({"bass", {}, {{0, 96, 4, 40, 100}}, 768});
    // The source names a channel and a track index; channel 0 leaves the choice to the track. The
    // clip still reports channel 5, which it gets from the track's note.
    ASSERT_TRUE(source_clip(song, {0, 1}, 64, clip, error)) << error;
    EXPECT_EQ(tuples(clip), (std::vector<ClipTuple>{{0, 40, 100, 24}}));
    EXPECT_EQ(clip.beats, 8);
    EXPECT_EQ(clip.channel, 5);
}

TEST(SongClip, PartsAreTheChannelsOrTheTracksThatHoldNotes)
{
    MidiSong song = one_track(96, {{0, 96, 9, 36, 100}, {96, 96, 2, 62, 90}}, 0);
    // Put in front, the track without notes shifts the others to indexes 1 and 2, and must itself
    // not be listed as a part.
    song.tracks.insert(song.tracks.begin(), MidiTrack{"tempo", {}, {}, 0});
    song.tracks.push_back({"bass", {}, {{0, 96, 2, 40, 100}}, 0});
    auto pairs = [](const std::vector<ClipSource>& parts) {
        std::vector<std::pair<int, int>> out;
        for (const ClipSource& p : parts)
            out.emplace_back(p.channel, p.track);
        return out;
    };
    // A part by channel has track -1, as its notes may come from several tracks: channel 3 here is
    // in two. The parts come in order of channel, although channel 10 sounds first.
    EXPECT_EQ(pairs(song_parts(song, false)), (std::vector<std::pair<int, int>>{{3, -1}, {10, -1}}));
    EXPECT_EQ(pairs(song_parts(song, true)), (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}}));
}

TEST(SongClip, KeepsWhatAStepAndATrackHoldAndCountsTheRest)
{
    std::vector<MidiNote> chord;
    for (int i = 0; i < 300; ++i)
        chord.push_back({0, 24, 0, static_cast<uint8_t>(i % 128), 100});
    Clip clip;
    std::string error;
    ASSERT_TRUE(song_clip(one_track(24, chord, 0), 0, 64, clip, error)) << error;
    // All 300 notes start on step 0, where 256 have room; the other 44 are counted and not lost in
    // silence.
    EXPECT_EQ(clip.notes.size(), 256u);
    EXPECT_EQ(clip.left_out, 44);

    std::vector<MidiNote> many;
    // 46 notes a step stay under the limit for one step, and the last step, 69999 / 46 = 1521, is
    // within the 1536 of a track. So only the limit of 65536 for the whole track takes effect.
    for (int i = 0; i < 70000; ++i)
        many.push_back({i / 46, 1, 0, static_cast<uint8_t>(i % 128), 100});
    ASSERT_TRUE(song_clip(one_track(24, many, 0), 0, 64, clip, error)) << error;
    EXPECT_EQ(clip.notes.size(), 65536u);
    EXPECT_EQ(clip.left_out, 70000 - 65536);
}

TEST(SongClip, TakesWhatFitsAndRefusesWhatNoTrackHolds)
{
    const MidiSong song = one_track(96, {{0, 96, 0, 60, 100}, {96, 96, 4, 62, 90}}, 0);
    Clip clip;
    std::string error;
    const std::vector<std::tuple<MidiSong, int, std::string>> refused = {
        {song, 2, "no notes on channel 2"},
        {one_track(96, {}, 960), 0, "no notes"},
        {one_track(96, {{64 * 96, 1, 0, 60, 100}}, 0), 0,
         "its notes span 65 beats (17 bars of 4/4), more than the 64 beats of a track"},
        // The file's length, not where its first note past the ring lies.
        {one_track(96, {{0, 96, 0, 60, 100}, {65 * 96, 96, 0, 60, 100}, {79 * 96, 96, 0, 62, 100}}, 0), 0,
         "its notes span 80 beats (20 bars of 4/4), more than the 64 beats of a track"},
        {one_track(96, {{0, 96, 0, 60, 100}, {70 * 96, 96, 0, 60, 100}}, 0, 3), 0,
         "its notes span 71 beats (24 bars of 3/4), more than the 64 beats of a track"},
    };
    for (const auto& [s, channel, reason] : refused) {
        SCOPED_TRACE(reason);
        EXPECT_FALSE(song_clip(s, channel, 64, clip, error));
        EXPECT_EQ(error, reason);
    }
    // An end of track past the ring is silence it cannot hold: the notes' bar is taken.
    const std::vector<std::tuple<int64_t, int, int>> taken = {  // end, numerator, beats
        {64 * 96, 4, 64}, {65 * 96, 4, 4}, {200 * 96, 4, 4}, {63 * 96, 3, 63}, {64 * 96, 3, 3}};
    for (const auto& [end, numerator, beats] : taken) {
        SCOPED_TRACE(end);
        EXPECT_TRUE(song_clip(one_track(96, {{0, 96, 0, 60, 100}}, end, numerator), 0, 64, clip, error)) << error;
        EXPECT_EQ(clip.beats, beats);
    }
    // Bars of 3/4 that would pass the ring give way to whole beats.
    EXPECT_TRUE(song_clip(one_track(96, {{62 * 96, 96, 0, 60, 100}}, 0, 3), 0, 64, clip, error)) << error;
    EXPECT_EQ(clip.beats, 63);
    EXPECT_TRUE(song_clip(one_track(96, {{63 * 96 + 10, 80, 0, 60, 100}}, 0, 3), 0, 64, clip, error)) << error;
    EXPECT_EQ(clip.beats, 64);
    // A ring shorter than a beat: counts of one in the singular.
    EXPECT_FALSE(song_clip(one_track(96, {{0, 24, 0, 60, 100}}, 0), 0, 0, clip, error));
    EXPECT_EQ(error, "its notes span 1 beat (1 bar of 4/4), more than the 0 beats of a track");
}

// ---- a track that plays a clip ---------------------------------------------

TEST(PlayClip, TheTrackLoopsTheClipFromItsStartOnTheNextBeat)
{
    MidiCycle track(1536);
    // An older note outside the clip's two beats; it must be gone once the clip is taken in.
    shape::add_note(track, 100, {40, 100, 4});
    for (int i = 0; i < 500; ++i)
        track.tick(i % 24);
    track.tick(500 % 24);  // position 501, between beats
    track.play_clip({{0, {60, 100, 6}}, {30, {64, 90, 3}}}, 2);
    EXPECT_EQ(track.state(), Playing);
    EXPECT_EQ(track.loop_start(), 0);
    EXPECT_EQ(track.loop_end(), 48);
    EXPECT_TRUE(stored(track, 100).empty());

    std::vector<std::pair<int, std::vector<int>>> played;  // tick, keys (note-offs negative)
    // The clock goes on at 5 steps into a beat, so the next beat comes at i = 19, where (5 + 19) %
    // 24 is 0, and ticks are counted from there. The 48 steps of the clip and one more show it
    // starting again.
    for (int i = 0; i < 19 + 48 + 1; ++i) {
        std::vector<int> keys;
        for (const noteEvent& e : track.tick((5 + i) % 24))
            keys.push_back(e.velocity ? e.note : -e.note);
        if (!keys.empty())
            played.emplace_back(i - 19, keys);
    }
    EXPECT_EQ(played, (std::vector<std::pair<int, std::vector<int>>>{
                          {0, {60}}, {6, {-60}}, {30, {64}}, {33, {-64}}, {48, {60}}}));
}

TEST(PlayClip, SixtyFourBeatsAreTheWholeRing)
{
    MidiCycle track(1536);
    track.play_clip({{1535, {60, 100, 1}}}, 64);
    // 64 x 24 = 1536 steps come round to the start, so the bounds are equal, which stands for the
    // whole ring. The note on the last step ends exactly with the loop and is not cut.
    EXPECT_EQ(track.loop_start(), track.loop_end());
    EXPECT_EQ(loop_steps(track), 1536);
    EXPECT_EQ(tuples(loop_notes(track)), (std::vector<NoteTuple>{{1535, 60, 100, 1, false}}));
}

TEST(PlayClipDeathTest, AClipLongerThanTheRingStopsTheProcess)
{
    MidiCycle track(48);
    // Three beats need 72 steps of a ring of 48. In the next line the clip fits, but its note
    // stands on step 48, one past the last, 47. Each call runs in a child process, so the track
    // here is still unchanged for the second.
    EXPECT_DEATH(track.play_clip({}, 3), "beats > 0 && steps <= m_max_length");
    EXPECT_DEATH(track.play_clip({{48, {60, 100, 1}}}, 2), "step >= 0 && step < steps");
}

}  // namespace
