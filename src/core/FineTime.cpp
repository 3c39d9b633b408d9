/*
 * Turns moments inside a step into one-byte offsets, stores those offsets for a ring's notes, and
 * times the clock's ticks. The offsets of all steps share one array, and each step reaches its own
 * through a span, so whatever grows the array goes through make_room. A span counts only while its
 * size equals the length of the step's note list, so add and remove must be called in step with
 * that list. The tick timing stands apart from the store and shares no state with it.
 */
#include "core/FineTime.h"

#include <algorithm>
#include <cmath>

namespace tandrel {

uint8_t fine_offset_of(double fraction)
{
    // Written as a negation so that NaN lands here too.
    if (!(fraction > 0))
        return 1;
    if (fraction >= 1)
        return 0;
    // Half a step is 127.5 units, rounded to 128 and stored as 129; 0 is kept for the step's own
    // tick.
    const long units = std::lround(fraction * fine_units);
    // The nearest is the step's own tick.
    return units >= fine_units ? 0 : static_cast<uint8_t>(units + 1);
}

bool FineSteps::any() const
{
    for (const Span& span : m_steps)
        for (size_t i = 0; i < span.size; ++i)
            if (m_offsets[span.at + i] != fineOffset{0, 0})
                return true;
    return false;
}

void FineSteps::remove(int step, size_t index, size_t count)
{
    if (m_steps.empty())
        return;
    Span& span = m_steps[static_cast<size_t>(step)];
    // A span that does not match the list already reads as zeros, so there is nothing to shift.
    if (span.size != count)
        return;
    for (size_t i = index + 1; i < count; ++i)
        m_offsets[span.at + i - 1] = m_offsets[span.at + i];
    --span.size;
}

FineSteps::Span& FineSteps::make_room(int step, size_t index, size_t keep)
{
    Span& span = m_steps[static_cast<size_t>(step)];
    if (span.room >= index + 1)
        return span;
    // The room of a new list, and twice as much as it grows.
    const size_t grown = std::max({size_t(8), 2 * size_t(span.room), index + 1});
    const size_t at = m_offsets.size();
    m_offsets.resize(at + grown);
    // Copied by index after the resize, which may have moved the array. A full span of 8 asked for
    // index 8 gets 16.
    std::copy(m_offsets.begin() + span.at, m_offsets.begin() + span.at + keep, m_offsets.begin() + at);
    span.at = static_cast<uint32_t>(at);
    span.room = static_cast<uint16_t>(grown);
    return span;
}

void FineSteps::add(int step, size_t index, fineOffset offset, int ring)
{
    const bool zero = offset == fineOffset{0, 0};
    if (m_steps.empty()) {
        if (zero)
            return;
        m_steps.resize(static_cast<size_t>(ring));
    }
    size_t size = m_steps[static_cast<size_t>(step)].size;
    if (size != index) {
        // The step's offsets no longer match its list (a list came from
        // elsewhere): they count again from here, the notes before at 0.
        if (zero && size == 0)
            return;
        size = 0;
    }
    Span& span = make_room(step, index, size);
    // A fourth note with an offset, in a step that kept none, writes zeros for the first three.
    for (size_t i = size; i < index; ++i)
        m_offsets[span.at + i] = {0, 0};
    m_offsets[span.at + index] = offset;
    span.size = static_cast<uint16_t>(index + 1);
}

std::unique_ptr<fineOffset[]> FineSteps::take(int step)
{
    if (m_steps.empty() || m_steps[static_cast<size_t>(step)].size == 0)
        return nullptr;
    Span& span = m_steps[static_cast<size_t>(step)];
    std::unique_ptr<fineOffset[]> block(new fineOffset[span.size + 1u]);
    // The count is split over two bytes, low first: 300 is stored as 44 and 1, and put joins them
    // again.
    block[0] = {static_cast<uint8_t>(span.size), static_cast<uint8_t>(span.size >> 8)};
    std::copy(m_offsets.begin() + span.at, m_offsets.begin() + span.at + span.size, block.get() + 1);
    span.size = 0;
    return block;
}

void FineSteps::put(int step, std::unique_ptr<fineOffset[]> block, int ring)
{
    if (!block)
        return;
    if (m_steps.empty())
        m_steps.resize(static_cast<size_t>(ring));
    const size_t count = static_cast<size_t>(block[0].on | block[0].off << 8);
    if (count == 0)
        return;
    Span& span = make_room(step, count - 1, 0);
    std::copy(block.get() + 1, block.get() + 1 + count, m_offsets.begin() + span.at);
    span.size = static_cast<uint16_t>(count);
}

void TickPeriod::tick(double now)
{
    // Without the check for a known period, the second tick would restart the count each time and
    // nothing would be measured.
    if (m_count && period() > 0 && now - last() > 4 * period())
        m_count = 0;
    m_last = (m_last + 1) % ring;
    m_times[m_last] = now;
    if (m_count < ring)
        ++m_count;
    if (m_count > 1) {
        const int intervals = m_count - 1;
        // The oldest time still counted; adding ring keeps the index from going negative.
        const int first = (m_last + ring - intervals) % ring;
        m_measured = (now - m_times[first]) / intervals;
    }
}

void TickPeriod::tell_tempo(double bpm)
{
    m_told = std::isfinite(bpm) && bpm > 0 ? 60000.0 / (bpm * steps_per_beat) : 0;
}

}  // namespace tandrel
