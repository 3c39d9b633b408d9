#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel {

// A note of a Standard MIDI File, in the file's ticks.
struct MidiNote {
    int64_t start;
    int64_t length;
    uint8_t channel;  // 0 to 15
    uint8_t key;      // 0 to 127
    uint8_t velocity; // 1 to 127
};

// A control change, pitch wheel, channel or key pressure, in the file's ticks.
struct MidiControl {
    int64_t time;
    uint8_t channel;  // 0 to 15
    uint8_t status;   // 0xB0 control change, 0xE0 pitch wheel, 0xD0 channel pressure, 0xA0 key pressure
    uint8_t number;   // the controller or the key; 0 for the others
    uint16_t value;   // 0 to 127, a pitch wheel 0 to 16383
};

struct MidiTrack {
    std::string name;
    std::vector<std::string> texts;  // a reader keeps the first 1024 of a track
    std::vector<MidiNote> notes;
    int64_t end = 0;  // the end of the track, never before a note ends
    // The data of the track's first sequencer-specific meta event (FF 7F),
    // which other programs skip: where the looper says what a track was.
    std::string sequencer = {};
    // The time of its end-of-track event; -1 for a track that lacks one.
    int64_t end_of_track = -1;
    // Its first program change, 0 to 127, on the channel of its first note
    // when written; -1 for none.
    int program = -1;
    std::vector<MidiControl> controls{};  // in time order
};

struct MidiSong {
    int ticks_per_beat = 24;
    double bpm = 120;
    std::vector<MidiTrack> tracks;
    // The first time signature: beats of 1/denominator in a bar.
    int numerator = 4;
    int denominator = 4;
    // What a reader passed over in a file it read, in one line: bytes after
    // its last track, tracks its header counts and it lacks; else empty.
    std::string note = {};
};

// A format 1 file: a first chunk with the tempo and the time signature, then
// one chunk per track with its name, its texts and its notes.
bool midi_bytes(const MidiSong& song, std::string& bytes, std::string& error);
// The same bytes, replacing path only once they are complete.
bool write_midi_file(const MidiSong& song, const std::string& path, std::string& error);

// Reads a whole file and pairs every note-on with its note-off (the earliest
// note-on of a key and channel first); a note left sounding ends with its
// track. Each track's notes are in the order of their note-ons. Chunks of
// other kinds are skipped; as other readers do, bytes after the header's
// tracks that are no chunk, and a file that ends on a chunk's end before all
// the tracks its header counts, are read, with a note in the song. A file
// cut inside a chunk or malformed is refused, and error says why and where.
bool read_midi_file(const std::string& path, MidiSong& song, std::string& error);
bool read_midi_bytes(const std::string& bytes, MidiSong& song, std::string& error);

}  // namespace tandrel
