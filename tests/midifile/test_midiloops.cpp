#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/MidiCycle.h"
#include "midifile/MidiFile.h"
#include "midifile/MidiLoops.h"
#include "core/Tandrel.h"
#include "stored_notes.h"
#include "track_shape.h"

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

using NoteTuple = std::tuple<int, int, int, int, bool>;  // step, key, velocity, length, cut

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
        shape::place(track, [state = state](TrackPlace& p) { p.state = state; }, 1);
        EXPECT_EQ(has_loop(track), looping);
        EXPECT_EQ(loop_notes(track).size(), looping ? 3u : 0u);
    }
}

TEST(LoopNotes, EqualBoundsAreTheWholeRing)
{
    MidiCycle track(48);
    make_loop(track, Playing, 30, 30, {{47, {60, 100, 4}}, {5, {62, 100, 4}}});  // first beat at 0
    EXPECT_EQ(loop_steps(track), 48);
    EXPECT_EQ(tuples(loop_notes(track)),
              (std::vector<NoteTuple>{{5, 62, 100, 4, false}, {47, 60, 100, 1, true}}));
}

TEST(MidiChannel, DestinationsElevenToTwentySixAreChannelsOneToSixteen)
{
    const std::vector<std::pair<int, int>> cases = {{-1, 0}, {0, 0}, {1, 0}, {10, 0}, {11, 0},
                                                    {12, 1}, {20, 9}, {26, 15}, {27, 0}};
    for (const auto& [dest, channel] : cases) {
        SCOPED_TRACE(dest);
        EXPECT_EQ(midi_channel(dest), channel);
    }
}

// ---- the song of a container -------------------------------------------

struct Container : ::testing::Test {
    Tandrel c{48, 4};
    void SetUp() override
    {
        make_loop(c, 0, Playing, 0, 24,
                  {{3, {60, 200, 6}},
                   {20, {120, 50, 10}}});  // cut too, but left out
        c.set_transpose(0, 10);  // 120 becomes 130, which no MIDI file holds
        c.set_dest(0, 13);
        shape::add_note(c, 1, 5, {64, 100, 4});  // idle: its ring is no loop
        make_loop(c, 2, Muted, 24, 0, {{30, {48, 100, 2}}});
        c.set_dest(2, 26);
        make_loop(c, 3, Armed, 0, 24, {{0, {50, 100, 2}}});
    }
};

TEST_F(Container, ExportsEachLoopAsATrackOnTheChannelOfItsDestination)
{
    MidiSong song;
    std::string error;
    ASSERT_TRUE(loops_song(c, {}, song, error)) << error;
    EXPECT_EQ(song.ticks_per_beat, 24);
    EXPECT_EQ(song.bpm, 120);
    ASSERT_EQ(song.tracks.size(), 2u);
    EXPECT_EQ(song.tracks[0].name, "track 0");
    // A velocity of 200 is the loudest a MIDI file holds.
    EXPECT_EQ(tuples(song.tracks[0].notes), (std::vector<MidiTuple>{{3, 6, 2, 70, 127}}));
    EXPECT_EQ(song.tracks[0].texts, (std::vector<std::string>{"1 note above key 127 left out"}));
    EXPECT_EQ(song.tracks[0].end, 24);
    EXPECT_EQ(song.tracks[1].name, "track 2");
    EXPECT_EQ(tuples(song.tracks[1].notes), (std::vector<MidiTuple>{{6, 2, 15, 48, 100}}));
    EXPECT_EQ(song.tracks[1].texts, (std::vector<std::string>{"muted"}));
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

    const std::vector<std::tuple<int, int, std::string>> refused = {
        {1, 1, "track 1 holds no loop"},
        {3, 1, "track 3 holds no loop"},
        {4, 1, "no track 4 (tracks are 0 to 3)"},
        {-1, 0, "a repeat of 0 is not 1 to 999"},
        {-1, 1000, "a repeat of 1000 is not 1 to 999"},
    };
    for (const auto& [track, repeat, reason] : refused) {
        SCOPED_TRACE(reason);
        options.track = track;
        options.repeat = repeat;
        EXPECT_FALSE(loops_song(c, options, song, error));
        EXPECT_EQ(error, reason);
    }
}

TEST_F(Container, AFailedExportLeavesNoFile)
{
    const fs::path dir = fs::temp_directory_path() / ("tandrel-export-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string error;
    EXPECT_FALSE(export_loops(c, (dir / "none" / "x.mid").string(), {}, error));
    EXPECT_EQ(error, "cannot create a temporary file in its folder (the new file is written there first, then renamed): No such file or directory");
    EXPECT_FALSE(export_loops(c, "", {}, error));
    EXPECT_EQ(error, "no file name given");
    ExportOptions slow;
    slow.bpm = 3;
    EXPECT_FALSE(export_loops(c, (dir / "slow.mid").string(), slow, error));
    EXPECT_EQ(error, "a tempo of 3 BPM is below the 3.5762789 BPM a MIDI file can hold");
    // Not rounded to the fastest tempo a file holds, nor written with 31 digits.
    for (const auto& [bpm, why] : {std::pair{1e8, "a tempo of 1e+08 BPM is above the 60000000 BPM a MIDI file can hold"},
                                   std::pair{1e30, "a tempo of 1e+30 BPM is above the 60000000 BPM a MIDI file can hold"},
                                   std::pair{std::nan(""), "the tempo is not a number"}}) {
        ExportOptions odd;
        odd.bpm = bpm;
        EXPECT_FALSE(export_loops(c, (dir / "odd.mid").string(), odd, error));
        EXPECT_EQ(error, why);
    }
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(export_loops(c, (dir / "loops.mid").string(), {}, error)) << error;
    EXPECT_TRUE(fs::exists(dir / "loops.mid"));
    fs::remove_all(dir);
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
    b.notes = {{0, 24, 15, 127, 1}};
    b.end = 24;
    song.tracks = {a, b};

    std::string bytes, error;
    ASSERT_TRUE(midi_bytes(song, bytes, error)) << error;
    EXPECT_EQ(bytes.compare(0, 4, "MThd"), 0);
    MidiSong read;
    ASSERT_TRUE(read_midi_bytes(bytes, read, error)) << error;
    EXPECT_EQ(read.ticks_per_beat, 24);
    EXPECT_NEAR(read.bpm, 90, 0.001);
    ASSERT_EQ(read.tracks.size(), 3u);  // the tempo first
    EXPECT_TRUE(read.tracks[0].notes.empty());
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
        {bytes + "MTr", "the file ends inside a chunk header"},
        // A track chunk whose status byte comes before any event.
        {bytes.substr(0, 22) + std::string("\0\0\0\4\0\x50\x3c\x40", 8) + bytes.substr(30),
         "the file's track 1 has a data byte where an event's status byte belongs"},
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

MidiSong one_track(int ticks_per_beat, std::vector<MidiNote> notes, int64_t end)
{
    MidiSong song;
    song.ticks_per_beat = ticks_per_beat;
    song.tracks.push_back({"clip", {}, std::move(notes), end});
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

TEST(SongClip, NotesGoToTheNearestStepAndTheClipToWholeBeats)
{
    struct Case {
        int tpb;
        std::vector<MidiNote> notes;
        int64_t end;
        int beats;
        std::vector<ClipTuple> clip;
    };
    const std::vector<Case> cases = {
        // 480 a beat: 20 ticks a step; 10 is half a step and goes up, 9 down.
        {480, {{9, 240, 0, 60, 100}, {10, 230, 0, 62, 90}, {1430, 480, 0, 64, 80}}, 1920, 4,
         {{0, 60, 100, 12}, {1, 62, 90, 11}, {72, 64, 80, 24}}},
        // 96 a beat: 4 ticks a step; a note shorter than half a step has no length.
        {96, {{2, 1, 0, 60, 100}, {5, 6, 0, 61, 100}}, 0, 1, {{1, 60, 100, 0}, {1, 61, 100, 2}}},
        // The file's end rounds up to whole beats, and so does a note past it.
        {24, {{0, 1, 0, 60, 100}, {24, 1, 0, 60, 100}}, 25, 2, {{0, 60, 100, 1}, {24, 60, 100, 1}}},
        {24, {{47, 2, 0, 60, 100}}, 10, 3, {{47, 60, 100, 2}}},
        // A note that ends where the next of its key starts ends a step
        // earlier, the last one too, where the loop starts again.
        {24, {{0, 12, 0, 60, 100}, {12, 12, 0, 60, 100}, {12, 12, 0, 61, 100}}, 24, 1,
         {{0, 60, 100, 11}, {12, 60, 100, 11}, {12, 61, 100, 12}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tpb);
        Clip clip;
        std::string error;
        ASSERT_TRUE(song_clip(one_track(c.tpb, c.notes, c.end), 0, 64, clip, error)) << error;
        EXPECT_EQ(clip.beats, c.beats);
        EXPECT_EQ(tuples(clip), c.clip);
    }
}

TEST(SongClip, TakesOneChannelAndRefusesWhatNoTrackHolds)
{
    const MidiSong song = one_track(96, {{0, 96, 0, 60, 100}, {96, 96, 4, 62, 90}}, 0);
    Clip clip;
    std::string error;
    ASSERT_TRUE(song_clip(song, 5, 64, clip, error)) << error;
    EXPECT_EQ(tuples(clip), (std::vector<ClipTuple>{{24, 62, 90, 24}}));
    EXPECT_EQ(clip.beats, 2);

    const std::vector<std::tuple<MidiSong, int, std::string>> refused = {
        {song, 2, "no notes on channel 2"},
        {one_track(96, {}, 960), 0, "no notes"},
        {one_track(96, {{0, 96, 0, 60, 100}}, 65 * 96), 0, "a clip of 65 beats is longer than the 64 beats of a track"},
        {one_track(96, {{64 * 96, 1, 0, 60, 100}}, 0), 0, "a clip of 65 beats is longer than the 64 beats of a track"},
    };
    for (const auto& [s, channel, reason] : refused) {
        SCOPED_TRACE(reason);
        EXPECT_FALSE(song_clip(s, channel, 64, clip, error));
        EXPECT_EQ(error, reason);
    }
    EXPECT_TRUE(song_clip(one_track(96, {{0, 96, 0, 60, 100}}, 64 * 96), 0, 64, clip, error)) << error;
    EXPECT_EQ(clip.beats, 64);
    // A ring shorter than a beat: counts of one in the singular.
    EXPECT_FALSE(song_clip(one_track(96, {{0, 24, 0, 60, 100}}, 0), 0, 0, clip, error));
    EXPECT_EQ(error, "a clip of 1 beat is longer than the 0 beats of a track");
}

// ---- a track that plays a clip ---------------------------------------------

TEST(PlayClip, TheTrackLoopsTheClipFromItsStartOnTheNextBeat)
{
    MidiCycle track(1536);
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
    EXPECT_EQ(track.loop_start(), track.loop_end());
    EXPECT_EQ(loop_steps(track), 1536);
    EXPECT_EQ(tuples(loop_notes(track)), (std::vector<NoteTuple>{{1535, 60, 100, 1, false}}));
}

TEST(PlayClipDeathTest, AClipLongerThanTheRingStopsTheProcess)
{
    MidiCycle track(48);
    EXPECT_DEATH(track.play_clip({}, 3), "beats > 0 && steps <= m_max_length");
    EXPECT_DEATH(track.play_clip({{48, {60, 100, 1}}}, 2), "step >= 0 && step < steps");
}

}  // namespace
