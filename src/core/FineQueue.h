#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FineTime.h"
#include "core/SeqRecorder.h"

namespace tandrel {

// The notes a container sends after the tick that played them, each at its
// 255ths of a step from that tick, those due together in the order they came.
// Every one is due by the next tick, which sends what is still here first, so
// the queue never holds more than one tick gives it; its storage keeps its
// room, and once it has held the most one tick gives, nothing is allocated.
class FineQueue {
public:
    struct Delayed {
        int when;  // 255ths of a step after the tick
        int track;
        int dest;
        noteEvent event;
        // A note's step in its track's ring and its key as stored, so that
        // a change that takes the note away finds it (no_origin for a note-off).
        uint16_t origin_step = no_origin;
        uint8_t origin_note = 0;
    };
    static constexpr uint16_t no_origin = 0xffff;

    bool empty() const { return m_front == m_items.size(); }
    size_t size() const { return m_items.size() - m_front; }
    // The 255ths after the tick of the first one due; only when not empty.
    int first_due() const { return m_items[m_front].when; }
    void reserve(size_t n) { m_items.reserve(n); }
    // The notes waiting, in the order they are due, for looking at.
    std::vector<Delayed>::const_iterator begin() const
    {
        return m_items.begin() + static_cast<std::ptrdiff_t>(m_front);
    }
    std::vector<Delayed>::const_iterator end() const { return m_items.end(); }

    void push(const Delayed& delayed)
    {
        if (m_front != 0 && m_items.size() == m_items.capacity())
            compact();
        // After every one due at the same time or before: few are queued, and
        // most come in order.
        size_t at = m_items.size();
        while (at > m_front && m_items[at - 1].when > delayed.when)
            --at;
        m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(at), delayed);
    }

    // Takes, in order, every one due by when.
    template <class Send>
    void take_until(int when, Send send)
    {
        while (!empty() && m_items[m_front].when <= when) {
            const Delayed delayed = m_items[m_front++];
            send(delayed);
        }
        if (empty())
            clear();
    }
    template <class Send>
    void take_all(Send send)
    {
        take_until(fine_units, send);
        // A when past the step's end is no longer due than its end.
        while (!empty())
            send(m_items[m_front++]);
        clear();
    }
    // A track's notes yet to come (every track's, for -1) never come; its
    // note-offs go to send now, in order, so that nothing it sent keeps
    // sounding. A note-off owed by the track for a note that never came
    // (not waiting here) goes to unpaired instead, which says it is not sent.
    template <class Send, class Unpaired>
    void end_track(int track, Send send, Unpaired unpaired)
    {
        drop_note_ons([track](const Delayed& d) { return track < 0 || d.track == track; }, unpaired);
        size_t kept = m_front;
        for (size_t i = m_front; i < m_items.size(); ++i) {
            const Delayed delayed = m_items[i];
            if (track >= 0 && delayed.track != track)
                m_items[kept++] = delayed;
            else
                send(delayed);
        }
        m_items.resize(kept);
        if (empty())
            clear();
    }
    // The note-ons that which(delayed) picks never come, nor the note-off of
    // each that waits after it (of its track, destination and key); a note
    // whose note-off is not here is one its track owes: unpaired(delayed)
    // is given it.
    template <class Which, class Unpaired>
    void drop_note_ons(Which which, Unpaired unpaired)
    {
        size_t kept = m_front;
        for (size_t i = m_front; i < m_items.size(); ++i) {
            const Delayed on = m_items[i];
            if (on.event.velocity == 0 || !which(on)) {
                m_items[kept++] = on;
                continue;
            }
            size_t off = i + 1;
            while (off < m_items.size() &&
                   !(m_items[off].event.velocity == 0 && m_items[off].track == on.track &&
                     m_items[off].dest == on.dest && m_items[off].event.note == on.event.note))
                ++off;
            if (off < m_items.size())
                m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(off));
            else
                unpaired(on);
        }
        m_items.resize(kept);
        if (empty())
            clear();
    }
    void clear()
    {
        m_items.clear();
        m_front = 0;
    }

private:
    void compact()
    {
        m_items.erase(m_items.begin(), m_items.begin() + static_cast<std::ptrdiff_t>(m_front));
        m_front = 0;
    }

    std::vector<Delayed> m_items;
    size_t m_front = 0;
};

}  // namespace tandrel
