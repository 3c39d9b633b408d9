#include "core/FineTime.h"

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
    for (const std::vector<fineOffset>& offsets : m_steps)
        for (fineOffset offset : offsets)
            if (offset != fineOffset{0, 0})
                return true;
    return false;
}

void FineSteps::remove(int step, size_t index, size_t count)
{
    if (m_steps.empty())
        return;
    std::vector<fineOffset>& offsets = m_steps[static_cast<size_t>(step)];
    if (offsets.size() == count)
        offsets.erase(offsets.begin() + static_cast<std::ptrdiff_t>(index));
}

void FineSteps::add(int step, size_t index, fineOffset offset, int ring)
{
    const bool zero = offset == fineOffset{0, 0};
    if (m_steps.empty()) {
        if (zero)
            return;
        m_steps.resize(static_cast<size_t>(ring));
    }
    std::vector<fineOffset>& offsets = m_steps[static_cast<size_t>(step)];
    if (offsets.size() != index) {
        // The step's offsets no longer match its list (a list came from
        // elsewhere): they count again from here, the notes before at 0.
        if (zero && offsets.empty())
            return;
        offsets.assign(index, fineOffset{0, 0});
    }
    offsets.push_back(offset);
}

}  // namespace tandrel
