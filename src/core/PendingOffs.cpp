#include "core/PendingOffs.h"

#include <algorithm>

namespace tandrel {

PendingOffs::PendingOffs() : m_slots(wheel_size, 0), m_nodes(1), m_free(0), m_size(0), m_next(0) {}

// Only a note of negative length, or a step count set by hand, owes a
// note-off that is already late.
void PendingOffs::add_late(int64_t due, uint8_t key)
{
    auto at = std::upper_bound(m_late.begin(), m_late.end(), due,
                               [](int64_t d, const value_type& off) { return d < off.first; });
    m_late.insert(at, {due, key});
    ++m_size;
}

void PendingOffs::clear()
{
    std::fill(m_slots.begin(), m_slots.end(), 0);
    m_nodes.resize(1);
    m_free = 0;
    m_size = 0;
    m_late.clear();
    m_lane_head = 0;
    m_lane_count = 0;
    m_lane_floor = INT64_MIN;
}

void PendingOffs::collect_in_order() const
{
    m_view.assign(m_late.begin(), m_late.end());
    if (m_size == m_view.size())
        return;
    // Equal due counts share a slot and lie there in the order they were
    // added: sorting on the due count and then on that order puts everything
    // in order, and std::sort, unlike a stable sort, needs no memory of its own.
    m_sorting.clear();
    // The lane's before the wheel's: of those due together, they were added first.
    for (uint32_t i = 0; i < m_lane_count; ++i) {
        const LaneNode& n = m_lane[(m_lane_head + i) & (lane_size - 1)];
        m_sorting.push_back({n.due, static_cast<uint32_t>(m_sorting.size()), n.key});
    }
    for (uint32_t tail : m_slots) {
        if (tail == 0)
            continue;
        uint32_t node = tail;
        do {
            node = m_nodes[node].next;
            m_sorting.push_back({m_nodes[node].due, static_cast<uint32_t>(m_sorting.size()), m_nodes[node].key});
        } while (node != tail);
    }
    std::sort(m_sorting.begin(), m_sorting.end(), [](const Sorted& a, const Sorted& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    for (const Sorted& off : m_sorting)
        m_view.emplace_back(off.due, off.key);
}

// Leaves what is due in m_view, first, and keeps the rest.
size_t PendingOffs::take_due_slowly(int64_t now)
{
    collect_in_order();
    size_t due = 0;
    while (due < m_view.size() && m_view[due].first <= now)
        ++due;
    clear();
    m_next = now + 1;
    for (size_t i = due; i < m_view.size(); ++i)
        emplace(m_view[i].first, m_view[i].second);
    return due;
}

PendingOffs::const_iterator PendingOffs::begin() const
{
    collect_in_order();
    return m_view.begin();
}

PendingOffs::const_reverse_iterator PendingOffs::rbegin() const
{
    collect_in_order();
    return m_view.rbegin();
}

}  // namespace tandrel
