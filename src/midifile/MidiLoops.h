#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "midifile/MidiFile.h"
#include "core/MidiCycle.h"
#include "core/SeqRecorder.h"

namespace tandrel {

class Tandrel;

// A note of a loop as the track plays it: its step counted from the loop's
// first beat, the key transposed, the length cut where that pass ends.
struct LoopNote {
    int step;
    noteEvent event;
    bool cut;
};

// Playing and Muted tracks hold a loop; the others play nothing.
bool has_loop(const MidiCycle& track);
// Steps from the loop's start to its end; bounds that are equal are the whole ring.
int loop_steps(const MidiCycle& track);
// The loop's notes in the order they play from the first step of the loop
// that falls on a beat of the clock, a loop that wraps the end of the ring
// unrolled; empty for a track without a loop.
std::vector<LoopNote> loop_notes(const MidiCycle& track);
// Destinations 11 to 26 are the MIDI channels 1 to 16 (0 to 15 here); the
// others, the device's own outputs, channel 1, each in a MIDI track of its own.
int midi_channel(int dest);

struct ExportOptions {
    double bpm = 120;
    int track = -1;      // one track only, or every track with a loop
    int bars = 0;        // the file's length in bars of 4 beats; 0: the loops' own (see fill_beats)
    int repeat = 1;      // times that length
    bool muted = false;  // muted tracks too, named as muted
    // The notes where finetime plays them, inside their steps: the file
    // counts 960 ticks a beat (fine_ticks_per_beat) where the loops hold
    // offsets, as a DAW records, so that a clip of 480 or 960 ticks
    // imported with its offsets comes back on its own ticks.
    bool finetime = false;
};
constexpr int fine_ticks_per_beat = 960;

// The length of an export of loops of these lengths in beats: the least
// common multiple, so that every loop comes round whole, when that is at
// most 64 bars of 4 beats; else the longest. 0 for no loop.
int64_t fill_beats(const std::vector<int>& loop_beats);

// What an export takes from a container, on the thread that owns it: every
// exported track's place, settings and the notes of its loop. The song made
// from it (snapshot_song, on any thread) is the container's export.
struct LoopsSnapshot {
    struct Loop {
        int track;
        int channel;  // 0 to 15
        bool muted;
        int transpose;
        TrackPlace place;
        std::vector<std::pair<int32_t, noteEvent>> notes;  // (step of the ring, note) of the loop's steps
        std::vector<fineOffset> fine;                      // one for each of notes, or none (FineTime.h)
        int dest = 1;
        // Its controllers, those of its whole ring (what the loop restores at
        // its start is chased from before it), and the steps after its end
        // recorded later (ControlTrack::captured).
        std::vector<std::pair<int32_t, controlEvent>> controls;
        int controls_newer = 0;
    };
    ExportOptions options;
    int phase = 0;      // the clock's next phase, the one most tracks wait for
    int64_t steps = 0;  // the file's length
    std::vector<Loop> loops;
};
bool snapshot_loops(const Tandrel& container, const ExportOptions& options, LoopsSnapshot& snapshot,
                    std::string& error);
// One MIDI track per loop, one tick per step, every loop as it plays from
// the moment the longest one (the first of them) plays its first beat: the
// loops keep their phase against each other, quantised as they play,
// transposed, repeated to the length and cut there.
bool snapshot_song(const LoopsSnapshot& snapshot, MidiSong& song, std::string& error);
bool loops_song(const Tandrel& container, const ExportOptions& options, MidiSong& song, std::string& error);
bool export_loops(const Tandrel& container, const std::string& path, const ExportOptions& options,
                  std::string& error);

// What an export says of each of its tracks, in a sequencer-specific meta
// event that other programs skip, so that an import puts each loop back as it
// was: on its track, with its own length (a loop of 3 beats in a file of 12)
// and its destination.
struct LoopMark {
    int track = 0;
    int beats = 0;
    int dest = 1;
};
std::string loop_mark_data(const LoopMark& mark);
// False for a track the looper did not write.
bool read_loop_mark(const MidiTrack& track, LoopMark& mark);

// A clip from a MIDI file, on the steps of a loop.
struct Clip {
    int beats = 0;
    std::vector<std::pair<int, noteEvent>> notes;  // (step from the clip's start, note), in time order
    std::vector<fineOffset> fine;  // with ClipSource::fine, one for each of notes (FineTime.h)
    // (step from the clip's start, controller), in time order: those of the
    // same part as the notes, at the nearest step.
    std::vector<std::pair<int, controlEvent>> controls;
    int channel = 1;        // 1 to 16: the channel of most of its notes
    std::vector<int> channels;  // 1 to 16: every channel of its notes, in order
    int64_t left_out = 0;   // notes beyond what a step (256) or a track (65,536) holds
};

// Which notes of a file make a clip: those of one channel 1 to 16 (or of
// every channel, 0), of one of the file's tracks (0 is the first) or of all.
struct ClipSource {
    int channel = 0;
    int track = -1;
    // Each note keeps where it lies inside its step, as finetime plays it.
    bool fine = false;
    // The loop's own length, from its mark: the clip is the file's first
    // beats, whatever the file's length (its passes after the first repeat it).
    int beats = 0;
};
// The looper's own tracks of a file, each with its mark; empty unless every
// track that holds notes has one (a file the looper wrote).
std::vector<std::pair<ClipSource, LoopMark>> marked_parts(const MidiSong& song);
// The parts of a file, each for a track of its own: one for each channel
// that holds notes, or for each of the file's tracks that does.
std::vector<ClipSource> song_parts(const MidiSong& song, bool by_track);

// Every note of the source at the nearest step. The clip is the whole bars
// of the file's time signature (4/4 when it has none) that hold the notes,
// or that reach the end of the tracks that hold only the source's notes when
// that end lies more than a sixteenth later; bars that would pass max_beats
// give way to whole beats. Notes past what a step or a track holds are left
// out and counted.
// Bars from to to (1 is the first, both taken) of the file's first time
// signature, as a song of their own: its notes start from the range's start
// and a note held across either edge is cut there, with its note-off; a
// controller stands at the start where it stood there; each track ends on
// the range's end, so a clip of it holds the range's length.
bool take_bars(MidiSong& song, int from, int to, std::string& error);

bool source_clip(const MidiSong& song, const ClipSource& source, int max_beats, Clip& clip, std::string& error);
bool song_clip(const MidiSong& song, int channel, int max_beats, Clip& clip, std::string& error);

}  // namespace tandrel
