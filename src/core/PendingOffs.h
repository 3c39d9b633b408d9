#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace tandrel {

// The note-offs a track owes, each with the step count it falls due on. They
// leave in ascending due count, those due together in the order they were
// added, as from a multimap of due count to key.
//
// A wheel of due steps: the slot of step count c (c modulo the wheel size)
// lists, in the order they were added, the note-offs due on c (and those due a
// whole number of turns later, which the slot's turn passes over). The lists
// are linked through nodes held in one vector and recycled through a free list,
// so that once the vector has reached the most note-offs ever owed at once,
// owing and sending a note-off allocates nothing and walks no tree.
//
// Most note-offs come in due order, each due no earlier than the one before
// (a loop's notes of one length, a chord after a chord): those wait in the
// lane, a short ring of its own, taken from its front at a comparison each;
// the wheel takes the others, and those that find the lane full. A note-off
// due together with one in the lane goes to the wheel only after it (the
// lane then takes none due as early again until it has emptied), so that
// taking the lane's first keeps the order they were added in.
class PendingOffs {
public:
    using value_type = std::pair<int64_t, uint8_t>;  // due step count, key as sent
    using const_iterator = std::vector<value_type>::const_iterator;
    using const_reverse_iterator = std::vector<value_type>::const_reverse_iterator;

    PendingOffs();

    // A note-off may know where its note came from: the step of the ring
    // and the key as stored, so that it can go early when that note stops
    // existing.
    static constexpr uint16_t no_origin = 0xffff;
    // fine: the 255ths of a step after its tick at which it is played; a
    // sender that takes two arguments is given it beside the key (those
    // owed late, after a load, lose it).
    void emplace(int64_t due, uint8_t key, uint16_t origin_step = no_origin, uint8_t origin_note = 0,
                 uint8_t fine = 0);
    // Room for owing this many note-offs at once without allocating.
    void reserve(size_t owed)
    {
        // Growing by half at least, so that a need that creeps up a note at
        // a time is met by a few growths, not one a note.
        if (m_nodes.capacity() < owed + 1)
            m_nodes.reserve(std::max(owed + 1, m_nodes.capacity() + m_nodes.capacity() / 2));
    }
    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    void clear();

    // Nothing falls due at now, and taking what is due there would take
    // nothing and change nothing that matters: the clock may skip take_due.
    bool nothing_due(int64_t now) const
    {
        return m_size == 0 || (now == m_next && m_late.empty() && (m_lane_count == 0 || lane_front().due != now) &&
                               m_slots[static_cast<uint64_t>(now) & (wheel_size - 1)] == 0);
    }
    // How many step counts from now on, up to most, have nothing due: a
    // slot that holds anything counts as due, whatever turn it is for.
    int64_t nothing_due_for(int64_t now, int64_t most) const
    {
        if (m_size == 0)
            return most;
        if (now != m_next || !m_late.empty())
            return 0;
        if (most > wheel_size)
            most = wheel_size;
        if (m_lane_count != 0 && lane_front().due - now < most)
            most = lane_front().due - now;
        // With the lane holding all, the wheel's slots are empty.
        if (m_size == m_lane_count)
            return most;
        int64_t steps = 0;
        while (steps < most && m_slots[static_cast<uint64_t>(now + steps) & (wheel_size - 1)] == 0)
            ++steps;
        return steps;
    }
    // The clock took nothing before now, having been sure nothing was due.
    void skipped_to(int64_t now)
    {
        if (m_size != 0)
            m_next = now;
    }
    // The clock skipped take_due at now, which nothing_due allowed; with
    // nothing owed, as take_due would have.
    void skipped(int64_t now) { m_next = now + 1; }
    // Takes every note-off due at or before now and gives its key to send,
    // in due order. The clock calls it once for every step count in turn.
    template <class Send>
    void take_due(int64_t now, Send send);
    // Takes every note-off, in due order.
    template <class Send>
    void take_all(Send send);
    // Takes every note-off whose origin gone(step, note) says is gone, and
    // gives its key to send; those of no known origin stay.
    template <class Gone, class Send>
    void take_gone(Gone gone, Send send);

    // A snapshot in due order, for looking at: begin() and rbegin() take it,
    // end() and rend() end that snapshot.
    const_iterator begin() const;
    const_iterator end() const { return m_view.end(); }
    const_reverse_iterator rbegin() const;
    const_reverse_iterator rend() const { return m_view.rend(); }

private:
    struct Node {
        int64_t due;
        uint32_t next;  // index in m_nodes; 0 is no node
        uint8_t key;
        uint8_t origin_note;
        uint16_t origin_step;
        uint8_t fine;
    };
    // A power of two; 1024 steps is some 42 beats. A longer note waits in its
    // slot through the turns before its own, at one comparison a turn, and the
    // wheel takes 4 KiB a track, not the 256 KiB of the smallest power of two
    // longer than the longest note (32767 steps).
    static constexpr uint32_t wheel_size = 1024;

    struct LaneNode {
        int64_t due;
        uint8_t key;
        uint8_t origin_note;
        uint16_t origin_step;
        uint8_t fine;
    };
    // A power of two: some 16 chords of four notes.
    static constexpr uint32_t lane_size = 64;
    const LaneNode& lane_front() const { return m_lane[m_lane_head]; }
    void add_to_wheel(int64_t due, uint8_t key, uint16_t origin_step, uint8_t origin_note, uint8_t fine);
    void add_late(int64_t due, uint8_t key);
    void release(uint32_t node);
    // Unlinks, sends and frees the nodes of a slot's circular list that
    // taken(node) picks, in the list's order; the others stay as they were.
    template <class Taken, class Send>
    void take_from(uint32_t& tail, Taken taken, Send send);
    size_t take_due_slowly(int64_t now);
    void collect_in_order() const;

    // m_slots[c % wheel_size] is the last node of the slot's circular list;
    // m_nodes[0] is never used, so that 0 can mean none.
    std::vector<uint32_t> m_slots;
    std::vector<Node> m_nodes;
    uint32_t m_free;
    size_t m_size;
    // Every due count below it has been taken; the wheel holds only due counts
    // from it on, and m_late, in due order, what was added due earlier.
    int64_t m_next;
    std::vector<value_type> m_late;
    // The lane's note-offs, from m_lane_head on, in due order; it takes one
    // due at m_lane_floor or later.
    LaneNode m_lane[lane_size];
    uint32_t m_lane_head = 0;
    uint32_t m_lane_count = 0;
    int64_t m_lane_floor = INT64_MIN;
    // Scratch for putting everything in order; it keeps its room, so that a
    // flush allocates only when more is owed than ever before.
    struct Sorted {
        int64_t due;
        uint32_t order;
        uint8_t key;
    };
    mutable std::vector<Sorted> m_sorting;
    mutable std::vector<value_type> m_view;
};

inline void PendingOffs::emplace(int64_t due, uint8_t key, uint16_t origin_step, uint8_t origin_note, uint8_t fine)
{
    if (due < m_next) {
        add_late(due, key);
        return;
    }
    if (due >= m_lane_floor) {
        if (m_lane_count < lane_size) {
            m_lane[(m_lane_head + m_lane_count) & (lane_size - 1)] = {due, key, origin_note, origin_step, fine};
            ++m_lane_count;
            m_lane_floor = due;
            ++m_size;
            return;
        }
        // Those due as early as this one, added after it, follow it.
        m_lane_floor = due + 1;
    }
    add_to_wheel(due, key, origin_step, origin_note, fine);
}

inline void PendingOffs::add_to_wheel(int64_t due, uint8_t key, uint16_t origin_step, uint8_t origin_note,
                                      uint8_t fine)
{
    uint32_t node = m_free;
    if (node != 0) {
        m_free = m_nodes[node].next;
    } else {
        node = static_cast<uint32_t>(m_nodes.size());
        m_nodes.emplace_back();
    }
    Node& added = m_nodes[node];
    added.due = due;
    added.key = key;
    added.origin_note = origin_note;
    added.origin_step = origin_step;
    added.fine = fine;
    uint32_t& tail = m_slots[static_cast<uint64_t>(due) & (wheel_size - 1)];
    if (tail == 0) {
        added.next = node;
    } else {
        added.next = m_nodes[tail].next;
        m_nodes[tail].next = node;
    }
    tail = node;
    ++m_size;
}

inline void PendingOffs::release(uint32_t node)
{
    m_nodes[node].next = m_free;
    m_free = node;
    --m_size;
}

template <class Send>
void PendingOffs::take_due(int64_t now, Send send)
{
    if (m_size == 0) {
        m_next = now + 1;
        m_lane_floor = INT64_MIN;
        return;
    }
    if (now != m_next) {
        // The step count jumped (a load sets it): sort everything out once.
        const size_t due = take_due_slowly(now);
        for (size_t i = 0; i < due; ++i)
            if constexpr (std::is_invocable_v<Send, uint8_t, uint8_t>)
                send(m_view[i].second, uint8_t{0});
            else
                send(m_view[i].second);
        return;
    }
    m_next = now + 1;
    if (!m_late.empty()) {
        for (const value_type& late : m_late)
            if constexpr (std::is_invocable_v<Send, uint8_t, uint8_t>)
                send(late.second, uint8_t{0});
            else
                send(late.second);
        m_size -= m_late.size();
        m_late.clear();
    }
    const auto give = [&send](const auto& n) {
        if constexpr (std::is_invocable_v<Send, uint8_t, uint8_t>)
            send(n.key, n.fine);
        else
            send(n.key);
    };
    // The lane's first: due now at the earliest, and before the wheel's of
    // the same due. Its place is counted here and stored once: stored as each
    // leaves, it would be read again after every send.
    uint32_t lane_head = m_lane_head;
    uint32_t lane_count = m_lane_count;
    while (lane_count != 0 && m_lane[lane_head].due == now) {
        give(m_lane[lane_head]);
        lane_head = (lane_head + 1) & (lane_size - 1);
        --lane_count;
    }
    m_size -= m_lane_count - lane_count;
    m_lane_head = lane_head;
    m_lane_count = lane_count;
    // Everything the wheel took while the lane was ahead of it is due before
    // now: the lane may take any due again.
    if (m_lane_count == 0 && (m_lane_floor <= now || m_size == 0))
        m_lane_floor = INT64_MIN;
    uint32_t& tail = m_slots[static_cast<uint64_t>(now) & (wheel_size - 1)];
    if (tail == 0)
        return;
    // Mostly every note-off of the slot is due now: they leave in the list's
    // order, and the list joins the free nodes at once. From the first that
    // is due a turn later on, the rest are looked at one by one.
    const uint32_t head = m_nodes[tail].next;
    uint32_t node = head;
    uint32_t last_taken = 0;
    size_t taken = 0;
    while (m_nodes[node].due == now) {
        give(m_nodes[node]);
        ++taken;
        if (node == tail) {
            m_nodes[tail].next = m_free;
            m_free = head;
            m_size -= taken;
            tail = 0;
            return;
        }
        last_taken = node;
        node = m_nodes[node].next;
    }
    if (taken != 0) {
        m_nodes[tail].next = node;
        m_nodes[last_taken].next = m_free;
        m_free = head;
        m_size -= taken;
    }
    take_from(tail, [now](const Node& n) { return n.due == now; }, give);
}

template <class Taken, class Send>
void PendingOffs::take_from(uint32_t& tail, Taken taken, Send send)
{
    uint32_t prev = tail;
    uint32_t node = m_nodes[prev].next;
    bool last;
    do {
        last = node == tail;
        const uint32_t next = m_nodes[node].next;
        if (taken(m_nodes[node])) {
            send(m_nodes[node]);
            if (node == prev) {
                tail = 0;
            } else {
                m_nodes[prev].next = next;
                if (last)
                    tail = prev;
            }
            release(node);
        } else {
            prev = node;
        }
        node = next;
    } while (!last);
}

template <class Send>
void PendingOffs::take_all(Send send)
{
    collect_in_order();
    for (const value_type& off : m_view)
        send(off.second);
    clear();
}

template <class Gone, class Send>
void PendingOffs::take_gone(Gone gone, Send send)
{
    // The lane keeps the rest in order; its floor stays, for the wheel's sake.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_lane_count; ++i) {
        const LaneNode n = m_lane[(m_lane_head + i) & (lane_size - 1)];
        if (n.origin_step != no_origin && gone(static_cast<int>(n.origin_step), n.origin_note)) {
            send(n.key);
            --m_size;
        } else {
            m_lane[(m_lane_head + kept++) & (lane_size - 1)] = n;
        }
    }
    m_lane_count = kept;
    for (uint32_t& tail : m_slots) {
        if (tail == 0)
            continue;
        take_from(
            tail,
            [&gone](const Node& n) {
                return n.origin_step != no_origin && gone(static_cast<int>(n.origin_step), n.origin_note);
            },
            [&send](const Node& n) { send(n.key); });
    }
}

}  // namespace tandrel
