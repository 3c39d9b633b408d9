#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/MidiCycle.h"

namespace tandrel {

// A container's tracks, and for each the clock's count up to which it
// sleeps. A track sure to be quiet through the next ticks (it would only move
// on a step in each: MidiCycle::quiet_ticks) sleeps through them: the clock
// steps it on without asking it anything, so that its fields always hold
// where it stands. Only change() and change_all() hand tracks out to be
// changed, and they forget the sleep: a changed track is asked again on the
// next tick, whatever the change was.
class Tracks {
public:
    Tracks() = default;

    size_t size() const { return m_tracks.size(); }
    bool empty() const { return m_tracks.empty(); }
    const MidiCycle& operator[](size_t i) const { return m_tracks[i]; }
    const std::vector<MidiCycle>& all() const { return m_tracks; }
    std::vector<MidiCycle>::const_iterator begin() const { return m_tracks.begin(); }
    std::vector<MidiCycle>::const_iterator end() const { return m_tracks.end(); }

    // The next tick, the count after now, passes the track over.
    bool sleeps(size_t i, int64_t now) const { return m_wake_at[i] > now; }
    MidiCycle& change(size_t i)
    {
        m_wake_at[i] = 0;
        return m_tracks[i];
    }
    // change(tracks) may also add or drop tracks; room for them was
    // reserved (reserve), or a change of their number may allocate.
    template <class Change>
    void change_all(Change change)
    {
        change(m_tracks);
        m_wake_at.assign(m_tracks.size(), 0);
    }
    void reserve(size_t tracks)
    {
        m_tracks.reserve(tracks);
        m_wake_at.reserve(tracks);
    }

    // Tracks sleep through the ticks they are sure to be quiet in; without
    // it every track takes every tick whole, never asked whether it is quiet,
    // as the reference a sleeping object is checked against. It changes
    // nothing that is played or kept.
    void let_sleep(bool on)
    {
        m_sleep = on;
        clock_jumped();
    }
    // A clock whose next phase is not the one that follows: every sleep
    // counted on the phases following one another ends.
    void clock_jumped() { std::fill(m_wake_at.begin(), m_wake_at.end(), 0); }

    // One tick at the clock's count now, of phase: a sleeping track steps
    // on; any other is asked how many ticks from this one it is sure to be
    // quiet in, steps on if one, and sleeps through the rest if they are
    // more than a tick or two, cheaper to take than to sleep through;
    // busy(track, index) takes the others.
    template <class Busy>
    void tick(int64_t now, int phase, Busy busy)
    {
        MidiCycle* const tracks = m_tracks.data();
        int64_t* const wake_at = m_wake_at.data();
        for (size_t i = 0, n = m_tracks.size(); i < n; ++i) {
            MidiCycle& track = tracks[i];
            if (wake_at[i] > now) {
                track.step_quietly();
                continue;
            }
            const int quiet = m_sleep ? track.quiet_ticks(phase, INT_MAX) : 0;
            if (quiet == 0) {
                busy(track, i);
                continue;
            }
            track.step_quietly();
            if (quiet > 2)
                wake_at[i] = now + quiet;
        }
    }
    // What the tracks up to last sent on this tick stays theirs, as they
    // sent it, before the container's queue moves it (MidiCycle::keep_output).
    void keep_outputs(size_t last)
    {
        for (size_t i = 0; i <= last; ++i)
            m_tracks[i].keep_output();
    }

private:
    std::vector<MidiCycle> m_tracks;
    std::vector<int64_t> m_wake_at;
    bool m_sleep = true;
};

}  // namespace tandrel
