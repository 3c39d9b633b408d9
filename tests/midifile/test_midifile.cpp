#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "midifile/MidiFile.h"

using namespace tandrel;

namespace {

using MidiTuple = std::tuple<int64_t, int64_t, int, int, int>;  // start, length, channel, key, velocity

std::vector<MidiTuple> tuples(const std::vector<MidiNote>& notes)
{
    std::vector<MidiTuple> out;
    for (const MidiNote& n : notes)
        out.emplace_back(n.start, n.length, n.channel, n.key, n.velocity);
    return out;
}

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

std::string chunk(const std::string& type, const std::string& body)
{
    const auto n = static_cast<uint32_t>(body.size());
    return type + bytes({int(n >> 24), int((n >> 16) & 0xff), int((n >> 8) & 0xff), int(n & 0xff)}) + body;
}

std::string header(int tracks, int division = 96, int format = 1)
{
    return chunk("MThd", bytes({0, format, tracks >> 8, tracks & 0xff, division >> 8, division & 0xff}));
}

const std::string end_of_track = bytes({0, 0xff, 0x2f, 0});

}  // namespace

// Every kind of event a sound file may hold is read or stepped over: the
// notes come out whatever surrounds them.
TEST(MidiReader, ReadsEveryValidEventAndSkipsUnknownChunks)
{
    const std::string conductor =
        bytes({0, 0xff, 0x00, 2, 0, 1,                     // sequence number
               0, 0xff, 0x02, 1, 'c',                      // copyright
               0, 0xff, 0x51, 3, 0x09, 0x27, 0xc0,         // 100 BPM
               0, 0xff, 0x54, 5, 0, 0, 0, 0, 0,            // SMPTE offset
               0, 0xff, 0x58, 4, 3, 2, 24, 8,              // 3/4
               0, 0xff, 0x59, 2, 0xfd, 0,                  // three flats
               0, 0xff, 0x7f, 3, 0, 0, 0x41,               // sequencer specific
               0, 0xff, 0x60, 0,                           // a meta event no one defined
               0, 0xff, 0x51, 3, 0x07, 0xa1, 0x20}) +      // a later tempo, which a clip does not follow
        end_of_track;
    const std::string notes =
        bytes({0, 0xff, 0x03, 4, 'l', 'e', 'a', 'd',       // name
               0, 0xff, 0x04, 1, 'i',                      // instrument
               0, 0xff, 0x20, 1, 2,                        // channel prefix
               0, 0xff, 0x21, 1, 0,                        // port
               0, 0xf0, 3, 0x7e, 0x01, 0xf7,               // a sysex
               0, 0xf7, 2, 0xf3, 0x01,                     // an escaped one
               0, 0xc2, 5,                                 // program change
               0, 0x92, 60, 100,                           // a note on channel 3...
               10, 64, 90,                                 // ...and one in running status
               0, 0xff, 0x01, 2, 'h', 'i',                 // a text between them
               6, 60, 0,                                   // note-on of velocity 0 in running status: an end
               0, 0xb2, 7, 100,                            // control change
               0, 0xe2, 0, 0x40,                           // pitch bend
               0, 0xa2, 64, 20,                            // poly pressure
               0, 0xd2, 30,                                // channel pressure
               4, 0x82, 64, 0,                             // note-off
               0, 0xf8,                                    // a real-time message some writers leave in
               0, 0xff, 0x05, 2, 'l', 'a',                 // lyric
               0, 0xff, 0x06, 1, 'm',                      // marker
               0, 0xff, 0x07, 1, 'q'}) +                   // cue
        end_of_track;
    const std::string file = header(2) + chunk("XFIH", "anything at all") + chunk("MTrk", conductor) +
                             chunk("MTrk", notes) + chunk("MTrk", end_of_track);  // beyond the header's count
    MidiSong song;
    std::string error;
    ASSERT_TRUE(read_midi_bytes(file, song, error)) << error;
    EXPECT_EQ(song.ticks_per_beat, 96);
    EXPECT_NEAR(song.bpm, 100, 1e-9);
    ASSERT_EQ(song.tracks.size(), 2u);
    EXPECT_TRUE(song.tracks[0].notes.empty());
    EXPECT_EQ(song.tracks[1].name, "lead");
    EXPECT_EQ(song.tracks[1].texts, std::vector<std::string>{"hi"});
    EXPECT_EQ(tuples(song.tracks[1].notes), (std::vector<MidiTuple>{{0, 16, 2, 60, 100}, {10, 10, 2, 64, 90}}));
    EXPECT_EQ(song.tracks[1].end, 20);
}

// What a reader may meet in files that some programs write: no end-of-track
// event, bytes after it, a longer header, notes never ended or never begun.
TEST(MidiReader, ToleratesWhatIsOddButNotBroken)
{
    const std::string unended = bytes({0, 0x90, 60, 100, 0, 62, 80, 24, 0x80, 62, 0, 0, 0x80, 70, 0, 24, 0xb0, 1, 2});
    const std::string padded = bytes({0, 0x91, 48, 1, 48, 0x81, 48, 0}) + end_of_track + bytes({0, 0, 0x55});
    const std::string file = chunk("MThd", bytes({0, 1, 0, 2, 0, 24, 0, 0})) + chunk("MTrk", unended) +
                             chunk("MTrk", padded);
    MidiSong song;
    std::string error;
    ASSERT_TRUE(read_midi_bytes(file, song, error)) << error;
    ASSERT_EQ(song.tracks.size(), 2u);
    EXPECT_EQ(song.bpm, 120);
    // A note left sounding ends with its track; an end without a start is nothing.
    EXPECT_EQ(tuples(song.tracks[0].notes), (std::vector<MidiTuple>{{0, 48, 0, 60, 100}, {0, 24, 0, 62, 80}}));
    EXPECT_EQ(song.tracks[0].end, 48);
    EXPECT_EQ(tuples(song.tracks[1].notes), (std::vector<MidiTuple>{{0, 48, 1, 48, 1}}));
}

TEST(MidiReader, ReadsWhatOtherReadersReadWithANote)
{
    const std::string one = chunk("MTrk", bytes({0, 0x90, 60, 100, 24, 0x80, 60, 0}) + end_of_track);
    const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
        {header(1) + one, 1, ""},
        {header(1) + one + std::string(7, '\0'), 1, "7 bytes after its last track passed over"},
        {header(1) + one + "MTrk" + bytes({0, 0, 1, 0}) + "junk", 1, "12 bytes after its last track passed over"},
        // Whole chunks after the header's tracks are skipped, as before.
        {header(1) + one + chunk("XFIH", "abc"), 1, ""},
        {header(3) + one + chunk("XFIH", "") + one, 2, "its header counts 3 tracks, and it holds 2"},
    };
    for (const auto& [data, tracks, note] : cases) {
        SCOPED_TRACE(note);
        MidiSong read;
        std::string error;
        ASSERT_TRUE(read_midi_bytes(data, read, error)) << error;
        EXPECT_EQ(read.tracks.size(), tracks);
        EXPECT_EQ(read.note, note);
        EXPECT_EQ(read.tracks[0].notes.size(), 1u);
    }
}

TEST(MidiReader, RefusesWhatIsBrokenWithWhereAndWhy)
{
    const std::string track = "the file's track 0 ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {header(1) + chunk("MTrk", bytes({0, 60, 100}) + end_of_track),
         track + "has a data byte where an event's status byte belongs"},
        // Running status belongs to channel messages only.
        {header(1) + chunk("MTrk", bytes({0, 0xf0, 1, 0xf7, 0, 60, 100}) + end_of_track),
         track + "has a data byte where an event's status byte belongs"},
        {header(1) + chunk("MTrk", bytes({0, 0xf4}) + end_of_track),
         track + "has an event of status 0xF4, which MIDI does not define"},
        {header(1) + chunk("MTrk", bytes({0, 0x90, 60, 0x90, 60, 100}) + end_of_track),
         track + "has an event cut short by a status byte"},
        {header(1) + chunk("MTrk", bytes({0xff, 0xff, 0xff, 0xff, 0x7f, 0x90, 60, 100})),
         track + "has a number longer than four bytes"},
        {header(1) + chunk("MTrk", bytes({0, 0x90, 60})), track + "ends inside an event"},
        {header(1) + chunk("MTrk", bytes({0, 0xff, 0x01, 10, 'a'})), track + "ends inside an event"},
        {header(1) + chunk("MTrk", bytes({0, 0xf0, 0x81})), track + "ends inside an event"},
        {header(1) + chunk("MTrk", bytes({0, 0xff})), track + "ends inside an event"},
        {header(3) + chunk("MTrk", end_of_track) + chunk("MTrk", bytes({0, 0x90})), "the file's track 1 ends inside an event"},
        {header(3) + chunk("MTrk", end_of_track) + "MTrk" + bytes({0, 0, 0, 9, 0}),
         "a chunk runs past the end of the file"},
        {header(1, 0xe728) + chunk("MTrk", end_of_track), "its time is counted in frames, not beats"},
        {header(1, 0) + chunk("MTrk", end_of_track), "its division is 0 ticks a beat"},
        {chunk("MThd", bytes({0, 1, 0, 1, 0})) + chunk("MTrk", end_of_track), "its header is 5 bytes long, not 6"},
        {"MThd" + bytes({0, 0, 0, 100, 0, 1, 0, 1, 0, 96}) + chunk("MTrk", end_of_track),
         "a chunk runs past the end of the file"},
        {chunk("MTrk", end_of_track) + header(1), "not a MIDI file"},
    };
    for (const auto& [data, reason] : cases) {
        SCOPED_TRACE(reason);
        MidiSong read;
        read.bpm = 1;
        std::string error;
        EXPECT_FALSE(read_midi_bytes(data, read, error));
        EXPECT_EQ(error, reason);
        EXPECT_EQ(read.bpm, 1);
    }
}

// The writer's bytes, which DAWs read: each event with its own status, texts
// of any length with their lengths in as many bytes as they need.
TEST(MidiWriter, WritesLongTextsAndRefusesWhatAFileCannotSay)
{
    MidiSong song;
    song.tracks.push_back({"track 0", {std::string(200, 't'), ""}, {{0, 24, 0, 60, 100}}, 96});
    std::string out, error;
    ASSERT_TRUE(midi_bytes(song, out, error)) << error;
    EXPECT_NE(out.find(bytes({0, 0xff, 0x01, 0x81, 0x48}) + std::string(200, 't')), std::string::npos);
    EXPECT_NE(out.find(bytes({0, 0x90, 60, 100, 24, 0x80, 60, 0, 72, 0xff, 0x2f, 0})), std::string::npos);
    MidiSong read;
    ASSERT_TRUE(read_midi_bytes(out, read, error)) << error;
    EXPECT_EQ(read.tracks[1].texts, song.tracks[0].texts);

    const std::vector<std::pair<MidiSong, std::string>> cases = {
        {MidiSong{0, 120, {}}, "a division of 0 ticks a beat does not fit a MIDI file"},
        {MidiSong{24, 120, {{"track 1", {}, {{0x0fffffff, 1, 0, 60, 100}}, 0}}},
         "the loops are too long for a MIDI file"},
        {MidiSong{24, 120, {{"track 1", {}, {{-1, 1, 0, 60, 100}}, 0}}}, "a note out of range in track 1"},
        {MidiSong{24, 120, {{"track 1", {}, {{0, 1, 0, 128, 100}}, 0}}}, "a note out of range in track 1"},
        {MidiSong{24, 120, std::vector<MidiTrack>(65535)}, "65535 tracks do not fit a MIDI file"},
    };
    for (const auto& [bad, reason] : cases) {
        SCOPED_TRACE(reason);
        EXPECT_FALSE(midi_bytes(bad, out, error));
        EXPECT_EQ(error, reason);
    }
}

// A file of nothing but texts stays within a few times its size in memory:
// the reader keeps the first 1024 of a track and still reads the notes after them.
TEST(MidiReader, KeepsTheFirstTextsOfATrackAndReadsOn)
{
    std::string body;
    for (int i = 0; i < 3000; ++i)
        body += bytes({0, 0xff, 0x01, 1, 'a' + i % 26});
    body += bytes({0, 0x90, 60, 100, 5, 0x80, 60, 0});
    MidiSong song;
    std::string error;
    ASSERT_TRUE(read_midi_bytes(header(1) + chunk("MTrk", body + end_of_track), song, error)) << error;
    ASSERT_EQ(song.tracks.size(), 1u);
    ASSERT_EQ(song.tracks[0].texts.size(), 1024u);
    EXPECT_EQ(song.tracks[0].texts[1023], std::string(1, char('a' + 1023 % 26)));
    EXPECT_EQ(tuples(song.tracks[0].notes), (std::vector<MidiTuple>{{0, 5, 0, 60, 100}}));
}

TEST(MidiWriter, KeepsATracksProgramAndTheLoopersMarkThroughItsReader)
{
    MidiSong song;
    song.tracks.push_back({"bass", {}, {{0, 24, 1, 40, 100}}, 24});
    song.tracks.back().program = 33;
    song.tracks.back().sequencer = "\x7dtandrel loop track 3 beats 1 destination 12";
    song.tracks.push_back({"keys", {}, {{0, 24, 0, 60, 100}}, 24});
    std::string bytes, error;
    ASSERT_TRUE(midi_bytes(song, bytes, error)) << error;
    // The program change goes out on the channel of the track's first note.
    EXPECT_NE(bytes.find(std::string("\x00\xc1\x21", 3)), std::string::npos);
    MidiSong read;
    ASSERT_TRUE(read_midi_bytes(bytes, read, error)) << error;
    ASSERT_EQ(read.tracks.size(), 3u);
    EXPECT_EQ(read.tracks[1].program, 33);
    EXPECT_EQ(read.tracks[1].sequencer, song.tracks[0].sequencer);
    EXPECT_EQ(read.tracks[2].program, -1);
    EXPECT_EQ(read.tracks[2].sequencer, "");
}
