#pragma once

#include <vector>

#include "core/MidiCycle.h"
#include "core/Tandrel.h"

// Takes every queued note as the Pd object sends them, oldest first.
inline std::vector<std::pair<int, tandrel::noteEvent>> take_notes(tandrel::Tandrel& t)
{
    std::vector<std::pair<int, tandrel::noteEvent>> taken;
    for (std::pair<int, tandrel::noteEvent> note; t.take_note(note);)
        taken.push_back(note);
    return taken;
}

// Notes stored at one step of a track, in the order the track stored them.
inline std::vector<int> stored(const tandrel::MidiCycle& track, int step)
{
    std::vector<int> notes;
    if (track.recorder().has_step(step))
        for (const tandrel::noteEvent& e : track.recorder().get_step(step))
            notes.push_back(e.note);
    return notes;
}
