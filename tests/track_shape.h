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

// A ring of steps that holds what from holds and then extra, stored through
// the ring's own operations (and so within its bounds), built as a load builds it.
inline RingStore ring(const SeqRecorder& from, const Notes& extra)
{
    SeqRecorder built(from.size());
    for (int s = 0; s < from.size(); ++s)
        if (from.has_step(s))
            for (const noteEvent& e : from.get_step(s))
                built.add_note(s, e);
    for (const auto& [s, e] : extra)
        built.add_note(s, e);
    std::vector<uint16_t> counts(static_cast<size_t>(built.size()));
    for (int s = 0; s < built.size(); ++s)
        counts[static_cast<size_t>(s)] = static_cast<uint16_t>(built.steps()[static_cast<size_t>(s)].size());
    RingStore lists;
    lists.lay_out(counts, SeqRecorder::default_step_reserve);
    for (int s = 0; s < built.size(); ++s)
        for (const noteEvent& e : built.steps()[static_cast<size_t>(s)])
            lists.append(s, e);
    return lists;
}

// The track stands where edit leaves its place, with its notes and extra.
// capture_beats is the capture length an armed or capturing track takes.
template <class Edit>
void place(MidiCycle& track, Edit edit, int capture_beats, const Notes& extra = {})
{
    TrackPlace p = track.place();
    edit(p);
    RingStore lists = ring(track.recorder(), extra);
    track.restore(p, lists, capture_beats);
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

// The track keeps its place on a ring emptied of notes.
inline void empty_ring(MidiCycle& track)
{
    RingStore lists = ring(SeqRecorder(track.max_length()), {});
    track.restore(track.place(), lists, track.loop_beats());
}

// The same for track i of a container, which gives an armed or capturing
// track its own capture length.
template <class Edit>
void place(Tandrel& t, int i, Edit edit, const Notes& extra = {})
{
    TrackPlace p = t.track(i).place();
    edit(p);
    RingStore lists = ring(t.track(i).recorder(), extra);
    t.restore_track(i, p, lists);
}

// Track i stands where edit leaves its place, on a ring of these notes alone.
template <class Edit>
void replace(Tandrel& t, int i, Edit edit, const Notes& notes)
{
    TrackPlace p = t.track(i).place();
    edit(p);
    RingStore lists = ring(SeqRecorder(p.max_length), notes);
    t.restore_track(i, p, lists);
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

inline TrackImage image_of(const MidiCycle& track)
{
    TrackImage image;
    image.place = track.place();
    image.ring = ring(track.recorder(), {});
    return image;
}

// The container as a file would give it back now, for a test to change and
// restore: a load is the one way the number of tracks changes.
inline Tandrel::Image image_of(const Tandrel& t)
{
    Tandrel::Image image;
    image.steps_per_track = t.steps_per_track();
    image.loop_beats = t.loop_beats();
    for (const MidiCycle& track : t.tracks())
        image.tracks.push_back(image_of(track));
    image.dests = t.dests();
    image.current_track = t.current_track();
    image.src = t.src();
    return image;
}

}  // namespace tandrel::shape
