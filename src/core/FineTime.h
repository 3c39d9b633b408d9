#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Bounds.h"

namespace tandrel {

struct noteEvent;

// Where a played note lay inside its steps: on, inside the step it began in;
// off, inside the step it ended in (its length in whole steps stays the note
// record's). A step holds what is played after the tick before the one that
// plays it, and the device plays it on its own tick: 0 is that tick, as the
// device has it, and 1 to 255 are 0 to 254 255ths of a step after the tick
// before. A 255th is 0.16 ms at 60 BPM: the nearest one is never 0.1 ms away.
struct fineOffset {
    uint8_t on;
    uint8_t off;
};
static_assert(sizeof(fineOffset) == 2, "an offset is two bytes beside the four of its note");
constexpr int fine_units = 255;
constexpr bool operator==(fineOffset a, fineOffset b) { return a.on == b.on && a.off == b.off; }
constexpr bool operator!=(fineOffset a, fineOffset b) { return !(a == b); }

// The offset of a moment a fraction of a step (0 to 1; outside it, the
// nearest end) after the tick before the step's own.
uint8_t fine_offset_of(double fraction);
// The 255ths of a step after the tick before its own at which an offset
// 1 to 255 lies.
constexpr int fine_after_tick(uint8_t offset) { return offset - 1; }

// The offsets of a ring's notes, step by step, parallel to the ring's lists:
// a step's offsets count only while there is one for each note of its list,
// and otherwise all are 0. A ring that never held an offset holds nothing
// here; once it did, a step that is emptied keeps its room, as its list does.
// The offsets of every step lie in one array, each step's in a span of it
// (8 bytes a step, two a note): a span that outgrows its room moves to the
// end, and the room it leaves waits for the ring to be replaced, as its list's.
class FineSteps {
public:
    bool empty() const { return m_steps.empty(); }
    // Some note of the ring keeps an offset that is not 0.
    bool any() const;
    // The offset of the index-th of a step's count notes.
    fineOffset get(int step, size_t index, size_t count) const
    {
        if (m_steps.empty())
            return {0, 0};
        const Span& span = m_steps[static_cast<size_t>(step)];
        return span.size == count ? m_offsets[span.at + index] : fineOffset{0, 0};
    }
    // The offsets of a step's count notes; null when it keeps none, and all are 0.
    const fineOffset* offsets(int step, size_t count) const
    {
        if (m_steps.empty())
            return nullptr;
        const Span& span = m_steps[static_cast<size_t>(step)];
        return span.size == count && count != 0 ? &m_offsets[span.at] : nullptr;
    }
    // The offset of a note just added to a step of a ring of ring steps, as
    // its index-th note.
    void add(int step, size_t index, fineOffset offset, int ring);
    // The index-th of a step's count notes is taken away.
    void remove(int step, size_t index, size_t count);
    void clear_step(int step)
    {
        if (!m_steps.empty())
            m_steps[static_cast<size_t>(step)].size = 0;
    }
    void clear()
    {
        m_steps.clear();
        m_offsets.clear();
    }
    // The memory it holds, in bytes.
    size_t bytes() const { return m_steps.capacity() * sizeof(Span) + m_offsets.capacity() * sizeof(fineOffset); }
    void swap(FineSteps& other)
    {
        m_steps.swap(other.m_steps);
        m_offsets.swap(other.m_offsets);
    }
    // A step's offsets leave with its list (its count first, null for none),
    // and come back with it.
    std::unique_ptr<fineOffset[]> take(int step);
    void put(int step, std::unique_ptr<fineOffset[]> block, int ring);

private:
    struct Span {
        uint32_t at = 0;
        uint16_t size = 0;
        uint16_t room = 0;
    };
    // Room for index + 1 offsets in the step's span, those it holds kept.
    Span& make_room(int step, size_t index, size_t keep);

    std::vector<Span> m_steps;
    std::vector<fineOffset> m_offsets;
};

// The period of the clock's ticks, in ms, as finetime places notes by it.
// Measured, it is the mean of the last beat's intervals, so that a MIDI
// clock's jitter averages out and a steady tempo is exact once a beat has
// passed; a gap of more than four periods is a clock that stopped, measured
// afresh from there (the old period stands in until a tick comes). A clock
// that knows its tempo tells it, and the period follows at once until told
// 0; the ticks are still timed, so the phase inside a step stays known.
class TickPeriod {
public:
    // A tick at now (ms on the host's clock).
    void tick(double now);
    // The tempo in BPM a clock tells; 0 (or no finite tempo above 0): the
    // measured period again.
    void tell_tempo(double bpm);
    // 0 while unknown: before two ticks, or while they come all at once.
    double period() const { return m_told > 0 ? m_told : m_measured; }
    double measured() const { return m_measured; }
    double told() const { return m_told; }
    bool ticked() const { return m_count > 0; }
    // The time of the last tick.
    double last() const { return m_times[m_last]; }

private:
    static constexpr int ring = steps_per_beat + 1;
    double m_times[ring] = {};
    int m_last = 0;
    int m_count = 0;
    double m_measured = 0;
    double m_told = 0;
};

}  // namespace tandrel
