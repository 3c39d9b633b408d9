#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tandrel {

// A note-on or note-off played while no clock runs, at the host's logical
// time in milliseconds.
struct Onset {
    double ms;
    uint8_t key;
    uint8_t velocity;  // 0 marks a note-off
};

// The notes played since the clock last ticked, oldest first: with no
// ticks coming, a capture has nothing but these times to find the phrase's
// steps from. The room is taken once, when the store is made, and the
// oldest are dropped when it is full, so a player who improvises for an
// hour with the clock stopped holds the last capacity events and nothing
// is allocated per note.
class OnsetStore {
public:
    // Eight bars of sixteenths in chords of four, with their note-offs.
    static constexpr size_t capacity = 1024;

    OnsetStore() : m_events(capacity) {}

    void add(double ms, uint8_t key, uint8_t velocity)
    {
        m_events[(m_first + m_count) % capacity] = {ms, key, velocity};
        if (m_count < capacity)
            ++m_count;
        else
            m_first = (m_first + 1) % capacity;
    }
    void clear()
    {
        m_first = 0;
        m_count = 0;
    }
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    const Onset& operator[](size_t i) const { return m_events[(m_first + i) % capacity]; }

private:
    std::vector<Onset> m_events;
    size_t m_first = 0;
    size_t m_count = 0;
};

}  // namespace tandrel
