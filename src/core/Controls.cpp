#include "core/Controls.h"

#include <algorithm>

#include "core/Bounds.h"
#include "core/FineTime.h"

namespace tandrel {

controlEvent control_in_range(ControlKind kind, int number, int value)
{
    const int most = kind == ControlKind::bend ? 16383 : 127;
    const bool numbered = kind == ControlKind::cc || kind == ControlKind::polytouch;
    return {static_cast<uint8_t>(kind), static_cast<uint8_t>(numbered ? std::clamp(number, 0, 127) : 0),
            static_cast<uint16_t>(std::clamp(value, 0, most))};
}

int control_slot(const controlEvent& e)
{
    switch (static_cast<ControlKind>(e.kind)) {
    case ControlKind::cc:
        return e.number & 127;
    case ControlKind::bend:
        return 128;
    case ControlKind::touch:
        return 129;
    default:
        return 256 + (e.number & 127);
    }
}

controlEvent control_of_slot(int slot, uint16_t value)
{
    if (slot < 128)
        return {static_cast<uint8_t>(ControlKind::cc), static_cast<uint8_t>(slot), value};
    if (slot == 128)
        return {static_cast<uint8_t>(ControlKind::bend), 0, value};
    if (slot == 129)
        return {static_cast<uint8_t>(ControlKind::touch), 0, value};
    return {static_cast<uint8_t>(ControlKind::polytouch), static_cast<uint8_t>(slot - 256), value};
}

int rest_value(int slot)
{
    if (slot == 1 || (slot >= 64 && slot <= 69) || slot == 129 || slot >= 256)
        return 0;
    if (slot == 128)
        return 8192;
    return -1;
}

void ControlState::sent(const controlEvent& e)
{
    if (static_cast<ControlKind>(e.kind) == ControlKind::program)
        return;
    m_values[static_cast<size_t>(control_slot(e))] = static_cast<int16_t>(e.value);
    m_any = true;
}

ControlTrack::ControlTrack(int ring_length) : m_steps(static_cast<size_t>(ring_length))
{
    // What settle finds and a tick sends never allocates on the clock: a
    // restore a slot, and every event held beside them.
    m_restores.reserve(control_slots);
    m_out.reserve(control_slots);
    m_out_when.reserve(control_slots);
}

bool ControlTrack::record(int step, const controlEvent& e)
{
    std::vector<controlEvent>& list = m_steps[static_cast<size_t>(step)];
    if (m_count >= static_cast<size_t>(max_track_controls) || list.size() >= static_cast<size_t>(max_step_controls))
        return false;
    list.push_back(e);
    ++m_count;
    if (m_out.capacity() < m_count + control_slots) {
        m_out.reserve(2 * (m_count + control_slots));
        m_out_when.reserve(m_out.capacity());
    }
    return true;
}

size_t ControlTrack::bytes() const
{
    size_t total = sizeof(*this) + m_steps.capacity() * sizeof(m_steps[0]) +
                   (m_restores.capacity() + m_out.capacity()) * sizeof(controlEvent) + m_out_when.capacity();
    for (const std::vector<controlEvent>& list : m_steps)
        total += list.capacity() * sizeof(controlEvent);
    return total;
}

void ControlTrack::clear_step(int step)
{
    std::vector<controlEvent>& list = m_steps[static_cast<size_t>(step)];
    m_count -= list.size();
    list.clear();
}

void ControlTrack::swap_all(Lists& lists)
{
    lists.resize(m_steps.size());
    m_steps.swap(lists);
    m_count = 0;
    for (const std::vector<controlEvent>& list : m_steps)
        m_count += list.size();
}

void ControlTrack::swap_step(int step, std::vector<controlEvent>& list)
{
    std::vector<controlEvent>& own = m_steps[static_cast<size_t>(step)];
    m_count = m_count - own.size() + list.size();
    own.swap(list);
}

void ControlTrack::copy_step(int from, int to)
{
    clear_step(to);
    m_steps[static_cast<size_t>(to)] = m_steps[static_cast<size_t>(from)];
    m_count += m_steps[static_cast<size_t>(to)].size();
}

void ControlTrack::remove(int step, const controlEvent& e)
{
    std::vector<controlEvent>& list = m_steps[static_cast<size_t>(step)];
    for (size_t i = list.size(); i-- > 0;)
        if (list[i].kind == e.kind && list[i].number == e.number && list[i].value == e.value) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            --m_count;
            return;
        }
}

namespace {
// Each slot's latest value in the steps before from, going back over count of them; -1 where none.
std::array<int, control_slots> chase(const std::vector<std::vector<controlEvent>>& steps, int from, int count)
{
    std::array<int, control_slots> value;
    value.fill(-1);
    const int ring = static_cast<int>(steps.size());
    for (int back = 1; back <= count; ++back) {
        const std::vector<controlEvent>& list = steps[static_cast<size_t>(((from - back) % ring + ring) % ring)];
        for (auto e = list.rbegin(); e != list.rend(); ++e) {
            const auto slot = static_cast<size_t>(control_slot(*e));
            if (value[slot] < 0)
                value[slot] = e->value;
        }
    }
    return value;
}
}  // namespace

void ControlTrack::take_later(int loop_start, int loop_steps, int later)
{
    const int ring = ring_length();
    later = std::min(later, ring - loop_steps);
    const int loop_end = (loop_start + loop_steps) % ring;
    std::array<bool, control_slots> moved{};
    for (int i = 0; i < later; ++i)
        for (const controlEvent& e : step((loop_end + i) % ring))
            moved[static_cast<size_t>(control_slot(e))] = true;
    // The later steps came after the loop's end: at the loop's start each
    // controller they move is where the loop's end left it, not where the
    // ring before the loop's start did. The first step says so, so that
    // nothing restores it elsewhere at the wrap.
    const std::array<int, control_slots> at_end = chase(m_steps, loop_end, ring - later);
    const std::array<int, control_slots> before = chase(m_steps, loop_start, ring - loop_steps - later);
    std::array<controlEvent, control_slots> front;
    size_t fronts = 0;
    for (int slot = 0; slot < control_slots; ++slot) {
        const auto i = static_cast<size_t>(slot);
        const int end_value = at_end[i] >= 0 ? at_end[i] : rest_value(slot);
        const int start_value = before[i] >= 0 ? before[i] : rest_value(slot);
        if (moved[i] && end_value >= 0 && end_value != start_value)
            front[fronts++] = control_of_slot(slot, static_cast<uint16_t>(end_value));
    }
    std::vector<controlEvent>& first = m_steps[static_cast<size_t>(loop_start)];
    if (fronts > 0 && first.size() + fronts <= static_cast<size_t>(max_step_controls) &&
        m_count + fronts <= static_cast<size_t>(max_track_controls)) {
        first.insert(first.begin(), front.begin(), front.begin() + static_cast<std::ptrdiff_t>(fronts));
        m_count += fronts;
    }
    for (int i = 0; i < later; ++i) {
        std::vector<controlEvent>& from = m_steps[static_cast<size_t>((loop_end + i) % ring)];
        if (from.empty())
            continue;
        std::vector<controlEvent>& to = m_steps[static_cast<size_t>((loop_start + i % loop_steps) % ring)];
        // A step holds no more than its bound: what would pass it stays where it was played.
        if (to.size() + from.size() > static_cast<size_t>(max_step_controls))
            continue;
        if (to.empty())
            to.swap(from);
        else
            to.insert(to.end(), from.begin(), from.end());
        from.clear();
    }
}

void ControlTrack::settle(int loop_start, int loop_steps, bool looping)
{
    m_restores.clear();
    if (!looping || m_count == 0)
        return;
    const int ring = ring_length();
    // 0: not in the loop; 1: in the loop, to be restored; 2: set by its first step.
    std::array<uint8_t, control_slots> wanted{};
    for (int i = 0; i < loop_steps; ++i)
        for (const controlEvent& e : step((loop_start + i) % ring))
            wanted[static_cast<size_t>(control_slot(e))] = i == 0 ? 2 : std::max<uint8_t>(wanted[control_slot(e)], 1);
    std::array<int, control_slots> start;
    start.fill(-1);
    // Back from the loop's start over the steps of the ring outside it, the
    // latest event of each slot wins.
    for (int back = 1; back <= ring - loop_steps - m_newer; ++back) {
        const std::vector<controlEvent>& list = step(((loop_start - back) % ring + ring) % ring);
        for (auto e = list.rbegin(); e != list.rend(); ++e) {
            const auto slot = static_cast<size_t>(control_slot(*e));
            if (start[slot] < 0)
                start[slot] = e->value;
        }
    }
    for (int slot = 0; slot < control_slots; ++slot) {
        if (wanted[static_cast<size_t>(slot)] != 1)
            continue;
        const int value = start[static_cast<size_t>(slot)] >= 0 ? start[static_cast<size_t>(slot)] : rest_value(slot);
        if (value >= 0)
            m_restores.push_back(control_of_slot(slot, static_cast<uint16_t>(value)));
    }
}

void ControlTrack::play(int at, int transpose, bool loop_start, int ahead)
{
    const bool fine = ahead >= 0;
    // A slot the loop has sent nothing to since its last rest is at rest.
    if (loop_start)
        for (const controlEvent& e : m_restores) {
            const int slot = control_slot(e);
            const int now = m_sent.value(slot) >= 0 ? m_sent.value(slot) : rest_value(slot);
            if (now != e.value) {
                m_out.push_back(e);
                m_sent.sent(e);
            }
        }
    size_t ahead_from = m_out.size();
    for (const int s : {at, ahead}) {
        if (s < 0)
            break;
        if (s == ahead)
            ahead_from = m_out.size();
        for (controlEvent e : step(s)) {
            // Without finetime all of a step's go on its tick; with it, those
            // after the tick wait for the tick before them.
            if (fine && (e.fine != 0) != (s == ahead))
                continue;
            if (static_cast<ControlKind>(e.kind) == ControlKind::polytouch)
                e.number = static_cast<uint8_t>((e.number + static_cast<unsigned>(transpose)) & 127);
            m_out.push_back(e);
            if (!fine || s == at)
                m_sent.sent(e);
        }
        if (!fine)
            break;
    }
    // Without finetime every one leaves on the tick, and output_when() stays
    // empty; with it, each one's moment after the tick: the restores and
    // those on it at once.
    if (!fine)
        return;
    m_out_when.resize(m_out.size(), 0);
    for (size_t i = 0; i < m_out.size(); ++i)
        m_out_when[i] = static_cast<uint8_t>(m_out[i].fine != 0 ? fine_after_tick(m_out[i].fine) : 0);
    // Those of the next step leave after those on the tick, in the order of
    // their moments: what the loop leaves at its destination is the last.
    for (int when = 0; when < fine_units; ++when)
        for (size_t i = ahead_from; i < m_out.size(); ++i)
            if (m_out_when[i] == when)
                m_sent.sent(m_out[i]);
}

}  // namespace tandrel
