#pragma once

#include <vector>

#include "core/MidiCycle.h"

// Notes stored at one step of a track, in the order the track stored them.
inline std::vector<int> stored(const tandrel::MidiCycle& track, int step)
{
    std::vector<int> notes;
    if (track.m_recorder.has_step(step))
        for (const tandrel::noteEvent& e : track.m_recorder.get_step(step))
            notes.push_back(e.note);
    return notes;
}
