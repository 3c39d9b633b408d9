#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/MidiCycle.h"

namespace tandrel {

// A container's tracks, and for each the clock's count of its next tick of
// work. A track sure to be quiet through the next ticks (it would only move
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
    bool sleeps(size_t i, int64_t now) const { return m_work_at[i] > now; }
    MidiCycle& change(size_t i)
    {
        m_work_at[i] = unknown;
        return m_tracks[i];
    }
    // change(tracks) may also add or drop tracks; room for them was
    // reserved (reserve), or a change of their number may allocate.
    template <class Change>
    void change_all(Change change)
    {
        change(m_tracks);
        m_work_at.assign(m_tracks.size(), unknown);
    }
    void reserve(size_t tracks)
    {
        m_tracks.reserve(tracks);
        m_work_at.reserve(tracks);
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
    void clock_jumped() { std::fill(m_work_at.begin(), m_work_at.end(), unknown); }

    // One tick at the clock's count now, of phase (next_phase the next
    // one's, -1 for none). A track whose next tick of work is later steps on;
    // one whose next tick of work is not known is asked how many ticks from
    // this one it is sure to be quiet in, and steps on if one; busy(track,
    // index) takes the others, and the track is asked how many of the ticks
    // that follow are quiet: the first after them is its next of work.
    template <class Busy>
    void tick(int64_t now, int phase, int next_phase, Busy busy)
    {
        MidiCycle* const first = m_tracks.data();
        MidiCycle* const last = first + m_tracks.size();
        int64_t* work_at = m_work_at.data();
        for (MidiCycle* track = first; track != last; ++track, ++work_at) {
            const int64_t work = *work_at;
            if (work > now) {
                track->step_quietly();
                continue;
            }
            if (!m_sleep) {
                busy(*track, static_cast<size_t>(track - first));
                continue;
            }
            if (work == unknown) {
                const int quiet = track->quiet_ticks(phase, INT_MAX);
                if (quiet != 0) {
                    track->step_quietly();
                    *work_at = now + quiet;
                    continue;
                }
            }
            busy(*track, static_cast<size_t>(track - first));
            *work_at = now + 1 + track->quiet_ticks(next_phase, INT_MAX);
        }
    }
    // What the tracks first to last sent on this tick stays theirs, as they
    // sent it, before the container's queue moves it (MidiCycle::keep_output).
    void keep_outputs(size_t first, size_t last)
    {
        for (size_t i = first; i <= last; ++i)
            m_tracks[i].keep_output();
    }

private:
    std::vector<MidiCycle> m_tracks;
    // For each track, the clock's count of its next tick that is not sure
    // to be quiet; before it the track sleeps. Every count from now on is
    // one, or none is known.
    static constexpr int64_t unknown = 0;
    std::vector<int64_t> m_work_at;
    bool m_sleep = true;
};

}  // namespace tandrel
