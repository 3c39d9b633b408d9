#pragma once

#include "core/Bounds.h"

namespace tandrel {

// Where the bar lines fall on the clock. A front end that knows the bar
// (the internal clock's count, Link's quantum, the MIDI song position)
// says, before a tick, which beat of a bar of how many beats it starts
// (tell); a bare clock is counted in bars of 4 beats, its first tick of
// phase 0 starting a bar. Only ticks of phase 0 start beats. Nothing here
// is saved: the clock says it again.
class BarLines {
public:
    static constexpr int default_beats = 4;

    // The next tick of phase 0 starts beat (counted from 0, taken modulo
    // beats) of a bar of beats beats; false, and nothing changes, for a bar
    // of no beat.
    bool tell(int beat, int beats)
    {
        if (beats < 1)
            return false;
        m_beats = beats;
        m_beat = beat % beats < 0 ? beat % beats + beats : beat % beats;
        return true;
    }
    // A tick of phase has come.
    void ticked(int phase)
    {
        if (phase == 0)
            m_beat = m_beat + 1 == m_beats ? 0 : m_beat + 1;
    }
    int beats() const { return m_beats; }
    int bar_steps() const { return m_beats * steps_per_beat; }
    // The ticks from the coming one, whose phase is next_phase (-1: not
    // known, taken as a beat's first), to the next that starts a bar: 0 when
    // the coming one does.
    int ticks_to_bar(int next_phase) const
    {
        const int to_beat = next_phase <= 0 || next_phase >= steps_per_beat ? 0 : steps_per_beat - next_phase;
        return to_beat + (m_beat == 0 ? 0 : (m_beats - m_beat) * steps_per_beat);
    }

private:
    int m_beats = default_beats;
    // The beat the next tick of phase 0 starts.
    int m_beat = 0;
};

}  // namespace tandrel
