#include "core/FineTime.h"

#include <algorithm>
#include <cmath>

namespace tandrel {

uint8_t fine_offset_of(double fraction)
{
    if (!(fraction > 0))
        return 1;
    if (fraction >= 1)
        return 0;
    const long units = std::lround(fraction * fine_units);
    // The nearest is the step's own tick.
    return units >= fine_units ? 0 : static_cast<uint8_t>(units + 1);
}

bool FineSteps::any() const
{
    for (const std::unique_ptr<fineOffset[]>& block : m_steps)
        if (block)
            for (size_t i = 0; i < size_of(block.get()); ++i)
                if (block[2 + i] != fineOffset{0, 0})
                    return true;
    return false;
}

void FineSteps::remove(int step, size_t index, size_t count)
{
    if (m_steps.empty())
        return;
    fineOffset* block = m_steps[static_cast<size_t>(step)].get();
    if (!block || size_of(block) != count)
        return;
    for (size_t i = index + 1; i < count; ++i)
        block[2 + i - 1] = block[2 + i];
    set_size(block, count - 1);
}

void FineSteps::add(int step, size_t index, fineOffset offset, int ring)
{
    const bool zero = offset == fineOffset{0, 0};
    if (m_steps.empty()) {
        if (zero)
            return;
        m_steps.resize(static_cast<size_t>(ring));
    }
    std::unique_ptr<fineOffset[]>& slot = m_steps[static_cast<size_t>(step)];
    size_t size = slot ? size_of(slot.get()) : 0;
    if (size != index) {
        // The step's offsets no longer match its list (a list came from
        // elsewhere): they count again from here, the notes before at 0.
        if (zero && size == 0)
            return;
        size = 0;
    }
    const size_t room = slot ? room_of(slot.get()) : 0;
    if (room < index + 1) {
        // The room of a new list, and twice as much as it grows.
        const size_t grown = std::max({size_t(8), 2 * room, index + 1});
        std::unique_ptr<fineOffset[]> block(new fineOffset[grown + 2]);
        for (size_t i = 0; i < size; ++i)
            block[2 + i] = slot[2 + i];
        block[1] = {static_cast<uint8_t>(grown), static_cast<uint8_t>(grown >> 8)};
        slot = std::move(block);
    }
    fineOffset* block = slot.get();
    for (size_t i = size; i < index; ++i)
        block[2 + i] = {0, 0};
    block[2 + index] = offset;
    set_size(block, index + 1);
}

}  // namespace tandrel
