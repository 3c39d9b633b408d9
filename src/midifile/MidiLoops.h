#pragma once

#include <string>
#include <utility>
#include <vector>

#include "midifile/MidiFile.h"
#include "core/SeqRecorder.h"

namespace tandrel {

class MidiCycle;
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
// Destinations 11 to 26 are the MIDI channels 1 to 16 (0 to 15 here); the others channel 1.
int midi_channel(int dest);

struct ExportOptions {
    double bpm = 120;
    int track = -1;  // one track only, or every track with a loop
    int repeat = 1;  // passes of each loop
};

// One MIDI track per track with a loop, one tick per step.
bool loops_song(const Tandrel& container, const ExportOptions& options, MidiSong& song, std::string& error);
bool export_loops(const Tandrel& container, const std::string& path, const ExportOptions& options,
                  std::string& error);

// A clip from a MIDI file, on the steps of a loop.
struct Clip {
    int beats = 0;
    std::vector<std::pair<int, noteEvent>> notes;  // (step from the clip's start, note), in time order
};

// Every note of the song (of one channel 1 to 16, or of all with 0) at the
// nearest step; the clip is the song's length rounded up to whole beats, at
// most max_beats.
bool song_clip(const MidiSong& song, int channel, int max_beats, Clip& clip, std::string& error);

}  // namespace tandrel
