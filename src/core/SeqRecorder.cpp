#include "core/SeqRecorder.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>

namespace tandrel {

void assertion_failed(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expr);
    std::fflush(stderr);
    std::abort();
}

SeqRecorder::SeqRecorder(int steps)
    : m_sequence_size(steps), m_step_reserve(8), m_note_count(0), m_sequence(steps > 0 ? steps : 0)
{
    m_spare_steps.reserve(32);
}

bool SeqRecorder::add_note(int step, noteEvent event)
{
    TANDREL_ASSERT(step >= 0 && step < m_sequence_size);
    auto& slot = m_sequence[step];
    if (m_note_count >= max_track_notes || (slot && slot->size() >= static_cast<size_t>(max_step_notes)))
        return false;
    if (!slot) {
        if (!m_spare_steps.empty()) {
            // Last in, first out: the list cleared most recently is warm in the cache.
            slot = std::move(m_spare_steps.back());
            m_spare_steps.pop_back();
        } else {
            // A list made here may one day be emptied by the clock.
            if (m_spare_steps.capacity() <= m_lists)
                m_spare_steps.reserve(2 * m_lists + 1);
            slot = std::make_unique<timestep>();
            slot->reserve(m_step_reserve);
            ++m_lists;
        }
    }
    slot->push_back(event);
    ++m_note_count;
    return true;
}

bool SeqRecorder::remove_note(int step, noteEvent event)
{
    TANDREL_ASSERT(step >= 0 && step < m_sequence_size);
    auto& slot = m_sequence[step];
    if (!slot)
        return false;
    auto same = [event](const noteEvent& e) {
        return e.note == event.note && e.velocity == event.velocity && e.length == event.length;
    };
    // From the back: the notes a pass added come after those it found.
    const auto found = std::find_if(slot->rbegin(), slot->rend(), same);
    if (found == slot->rend())
        return false;
    slot->erase(std::next(found).base());
    --m_note_count;
    if (slot->empty())
        clear_step(step);
    return true;
}

std::unique_ptr<timestep> SeqRecorder::take_step(int step)
{
    TANDREL_ASSERT(step >= 0 && step < m_sequence_size);
    auto& slot = m_sequence[step];
    if (slot)
        m_note_count -= static_cast<int>(slot->size());
    return std::move(slot);
}

void SeqRecorder::put_step(int step, std::unique_ptr<timestep> list)
{
    clear_step(step);
    if (!list)
        return;
    if (list->empty()) {
        recycle(std::move(list));
        return;
    }
    m_note_count += static_cast<int>(list->size());
    m_sequence[step] = std::move(list);
}

void SeqRecorder::recycle(std::unique_ptr<timestep> list)
{
    if (!list || m_spare_steps.size() >= static_cast<size_t>(m_sequence_size))
        return;
    list->clear();
    m_spare_steps.push_back(std::move(list));
}

void SeqRecorder::swap_steps(std::vector<std::unique_ptr<timestep>>& steps, int notes)
{
    m_sequence.swap(steps);
    m_sequence_size = static_cast<int>(m_sequence.size());
    m_note_count = notes;
    m_lists = m_spare_steps.size();
    for (const auto& list : m_sequence)
        m_lists += list != nullptr;
    // Within what reserve_spares took before the swap, when the caller did.
    reserve_spares(0);
}

void SeqRecorder::reserve_spares(size_t more)
{
    // Growing by half at least, for a ring whose lists come one note at a time.
    if (m_spare_steps.capacity() < m_lists + more)
        m_spare_steps.reserve(std::max(m_lists + more, m_spare_steps.capacity() + m_spare_steps.capacity() / 2));
}

void SeqRecorder::hand_over(const std::vector<const timestep*>& lists, const std::vector<bool>& wanted,
                            size_t& next, std::vector<std::unique_ptr<timestep>>& taken)
{
    for (auto& list : m_sequence) {
        if (!list || next >= lists.size() || list.get() != lists[next])
            continue;
        if (wanted[next]) {
            // The list leaves with its notes still counted; the ring it
            // leaves is replaced before anything reads the count.
            taken[next] = std::move(list);
            --m_lists;
        }
        ++next;
    }
}

const timestep& SeqRecorder::get_step(int step) const
{
    TANDREL_ASSERT(step >= 0 && step < m_sequence_size);
    return *m_sequence[step];
}

void SeqRecorder::clear_step(int step)
{
    TANDREL_ASSERT(step >= 0 && step < m_sequence_size);
    auto& slot = m_sequence[step];
    if (!slot)
        return;
    m_note_count -= static_cast<int>(slot->size());
    slot->clear();
    m_spare_steps.push_back(std::move(slot));
}

void SeqRecorder::print_usage() const
{
    auto capacity = [](const std::vector<std::unique_ptr<timestep>>& lists) {
        size_t total = 0;
        for (const auto& list : lists)
            if (list)
                total += list->capacity();
        return static_cast<int>(total);
    };
    std::printf("Total in Note = %d\n", capacity(m_sequence));
    std::printf("Total in Empty = %d\n", capacity(m_spare_steps));
}

}  // namespace tandrel
