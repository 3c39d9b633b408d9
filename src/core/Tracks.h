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
// passes it over, and it takes the steps it slept through (step_quietly) when
// it is next reached, by the clock that wakes it or by anyone who looks at
// it or changes it. Every way to a track goes through here and catches it up
// first, so that no one sees a field that is not its true state. Only
// change() and change_all() hand tracks out to be changed, and they forget
// the sleep: a changed track is asked again on the next tick, whatever the
// change was.
class Tracks {
public:
    Tracks() = default;

    size_t size() const { return m_tracks.size(); }
    bool empty() const { return m_tracks.empty(); }
    const MidiCycle& operator[](size_t i) const
    {
        catch_up(i);
        return m_tracks[i];
    }
    const std::vector<MidiCycle>& all() const
    {
        catch_up_all();
        return m_tracks;
    }
    std::vector<MidiCycle>::const_iterator begin() const { return all().begin(); }
    std::vector<MidiCycle>::const_iterator end() const { return m_tracks.end(); }

    // The next tick passes the track over.
    bool sleeps(size_t i) const { return m_work_at[i] > m_ticks; }
    MidiCycle& change(size_t i)
    {
        catch_up(i);
        m_work_at[i] = unknown;
        return m_tracks[i];
    }
    // change(tracks) may also add or drop tracks; room for them was
    // reserved (reserve), or a change of their number may allocate.
    template <class Change>
    void change_all(Change change)
    {
        catch_up_all();
        change(m_tracks);
        m_work_at.assign(m_tracks.size(), unknown);
        m_slept_from.assign(m_tracks.size(), 0);
    }
    void reserve(size_t tracks)
    {
        m_tracks.reserve(tracks);
        m_work_at.reserve(tracks);
        m_slept_from.reserve(tracks);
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
    // counted on the phases following one another ends, after the ticks
    // slept through so far.
    void clock_jumped()
    {
        catch_up_all();
        std::fill(m_work_at.begin(), m_work_at.end(), unknown);
    }

    // One tick, of phase (next_phase the next one's, -1 for none). A track
    // whose next tick of work is later sleeps on; one whose next tick of work
    // is not known is asked how many ticks from this one it is sure to be
    // quiet in, and falls asleep if one; busy(track, index) takes the others,
    // caught up first, and the track is asked how many of the ticks that
    // follow are quiet: the first after them is its next of work. Only the
    // tracks it took are looked at, and the others' fields are not written.
    template <class Busy>
    void tick(int phase, int next_phase, Busy busy)
    {
        const int64_t now = m_ticks;
        MidiCycle* const first = m_tracks.data();
        const size_t count = m_tracks.size();
        int64_t* const work_at = m_work_at.data();
        for (size_t i = 0; i < count; ++i) {
            const int64_t work = work_at[i];
            if (work > now)
                continue;
            MidiCycle& track = first[i];
            if (!m_sleep) {
                busy(track, i);
                continue;
            }
            if (work == unknown) {
                const int quiet = track.quiet_ticks(phase, INT_MAX);
                if (quiet != 0) {
                    m_slept_from[i] = now;
                    work_at[i] = now + quiet;
                    continue;
                }
            } else if (m_slept_from[i] != now) {
                track.step_quietly(now - m_slept_from[i]);
            }
            busy(track, i);
            m_slept_from[i] = now + 1;
            work_at[i] = now + 1 + track.quiet_ticks(next_phase, INT_MAX);
        }
        m_ticks = now + 1;
    }
    // What the tracks from first on that the last tick took show they sent
    // stays theirs, as they sent it, before the container's queue moves it
    // (MidiCycle::keep_output).
    void keep_outputs(size_t first)
    {
        for (size_t i = first; i < m_tracks.size(); ++i)
            if (!m_sleep || m_slept_from[i] == m_ticks)
                m_tracks[i].keep_output();
    }

private:
    // The ticks the track slept through and has not yet taken, from its
    // first to the last tick (or its next of work, if sooner).
    void catch_up(size_t i) const
    {
        const int64_t upto = std::min(m_work_at[i], m_ticks);
        if (upto > m_slept_from[i]) {
            m_tracks[i].step_quietly(upto - m_slept_from[i]);
            m_slept_from[i] = upto;
        }
    }
    void catch_up_all() const
    {
        for (size_t i = 0; i < m_tracks.size(); ++i)
            catch_up(i);
    }

    // Mutable for the steps a sleeping track has yet to take, which a look
    // at it takes first: its true state, as every reader sees it.
    mutable std::vector<MidiCycle> m_tracks;
    // For each track, the clock's count of its next tick that is not sure
    // to be quiet; before it the track sleeps. Every count from now on is
    // one, or none is known.
    static constexpr int64_t unknown = 0;
    std::vector<int64_t> m_work_at;
    // For each sleeping track, the first tick it slept through that its
    // fields do not yet hold.
    mutable std::vector<int64_t> m_slept_from;
    // The ticks taken so far.
    int64_t m_ticks = 0;
    bool m_sleep = true;
};

}  // namespace tandrel
