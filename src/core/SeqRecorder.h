#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tandrel {

[[noreturn]] void assertion_failed(const char* expr, const char* file, int line);

}  // namespace tandrel

// A broken engine invariant must stop the process in every build, the
// optimised one included, so this does not follow NDEBUG the way assert does.
#define TANDREL_ASSERT(expr) \
    ((expr) ? (void)0 : ::tandrel::assertion_failed(#expr, __FILE__, __LINE__))

namespace tandrel {

struct noteEvent {
    uint8_t note;
    uint8_t velocity;  // 0 marks a note-off
    int16_t length;    // in steps
};
static_assert(sizeof(noteEvent) == 4, "noteEvent is a 4-byte record");

using timestep = std::vector<noteEvent>;

// Far more than a player can put on one step (every key of a keyboard, twice)
// or into one ring (ten times a chord of four on each of 1536 steps); they
// keep the notes that one tick reads, and what a track holds, bounded.
constexpr int max_step_notes = 256;
constexpr int max_track_notes = 65536;

class SeqRecorder {
public:
    explicit SeqRecorder(int steps);

    int m_sequence_size;
    int m_step_reserve;
    int m_note_count;  // in all the lists of m_sequence
    std::vector<std::unique_ptr<timestep>> m_sequence;
    // Emptied lists wait here with their capacity, so that a ring running for
    // hours stops allocating once it has warmed up.
    std::vector<std::unique_ptr<timestep>> m_spare_steps;

    // A note past either bound is not stored, and false says so.
    bool add_note(int step, noteEvent event);
    bool has_step(int step) const { return m_sequence[step] != nullptr; }
    const timestep& get_step(int step) const;
    void clear_step(int step);
    void print_usage() const;
};

}  // namespace tandrel
