#pragma once

// Puts tracks where a test wants them through the engine's own restore path,
// as a load does: a place and a ring of notes go in whole, never field by field.

#include <memory>
#include <utility>
#include <vector>

#include "core/MidiCycle.h"
#include "core/SeqRecorder.h"
#include "core/Tandrel.h"

namespace tandrel::shape {

using Notes = std::vector<std::pair<int, noteEvent>>;  // (step, note), each step's in the order they play

// The lists of a ring of steps that holds what from holds and then extra,
// stored through the ring's own operations; notes gets how many it holds.
inline std::vector<std::unique_ptr<timestep>> ring(const SeqRecorder& from, const Notes& extra, int& notes)
{
    SeqRecorder built(from.size());
    for (int s = 0; s < from.size(); ++s)
        if (from.has_step(s))
            for (const noteEvent& e : from.get_step(s))
                built.add_note(s, e);
    for (const auto& [s, e] : extra)
        built.add_note(s, e);
    notes = built.note_count();
    std::vector<std::unique_ptr<timestep>> lists;
    built.swap_steps(lists, 0);
    return lists;
}

// The track stands where edit leaves its place, with its notes and extra.
// capture_beats is the capture length an armed or capturing track takes.
template <class Edit>
void place(MidiCycle& track, Edit edit, int capture_beats, const Notes& extra = {})
{
    TrackPlace p = track.place();
    edit(p);
    int notes = 0;
    auto lists = ring(track.recorder(), extra, notes);
    track.restore(p, lists, notes, capture_beats);
}

template <class Edit>
void place(MidiCycle& track, Edit edit)
{
    place(track, edit, track.loop_beats());
}

inline void add_notes(MidiCycle& track, const Notes& notes)
{
    place(track, [](TrackPlace&) {}, track.loop_beats(), notes);
}

inline void add_note(MidiCycle& track, int step, noteEvent e)
{
    add_notes(track, {{step, e}});
}

// The same for track i of a container, which gives an armed or capturing
// track its own capture length.
template <class Edit>
void place(Tandrel& t, int i, Edit edit, const Notes& extra = {})
{
    TrackPlace p = t.track(i).place();
    edit(p);
    int notes = 0;
    auto lists = ring(t.track(i).recorder(), extra, notes);
    t.restore_track(i, p, lists, notes);
}

inline void set_state(Tandrel& t, int i, int state)
{
    place(t, i, [state](TrackPlace& p) { p.state = state; });
}

inline void add_note(Tandrel& t, int i, int step, noteEvent e)
{
    place(t, i, [](TrackPlace&) {}, {{step, e}});
}

// A Playing loop of beats over steps 0 to beats * 24 - 1 of track i.
inline void playing_loop(Tandrel& t, int i, int beats)
{
    place(t, i, [beats](TrackPlace& p) {
        p.state = Playing;
        p.loop_start = 0;
        p.loop_end = beats * steps_per_beat % p.max_length;
    });
}

}  // namespace tandrel::shape
