#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Bounds.h"
#include "core/FineTime.h"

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

class SeqRecorder {
public:
    explicit SeqRecorder(int steps);

    int size() const { return m_sequence_size; }
    int note_count() const { return m_note_count; }
    // The room a list takes when it is first made.
    int step_reserve() const { return m_step_reserve; }
    // Every step's list, a null one where the step holds none.
    const std::vector<std::unique_ptr<timestep>>& steps() const { return m_sequence; }
    // The emptied lists that wait for a step to hold notes again.
    const std::vector<std::unique_ptr<timestep>>& spare_steps() const { return m_spare_steps; }
    // The ring becomes these lists (one a step, notes in all), and gives back
    // the lists it held, which still hold their notes; nothing is allocated.
    void swap_steps(std::vector<std::unique_ptr<timestep>>& steps, int notes);

    // Walks the ring's lists in step order beside lists, which listed them
    // (from lists[next] on) before more may have been stored: each one listed
    // and wanted moves into taken at its index there, and next moves past
    // every one listed. A list made since stays the ring's.
    void hand_over(const std::vector<const timestep*>& lists, const std::vector<bool>& wanted, size_t& next,
                   std::vector<std::unique_ptr<timestep>>& taken);

    // The spare lists have room for every list the ring and they hold, and
    // for lists more, so that the clock, emptying steps, never makes room.
    void reserve_spares(size_t more);
    // A note past either bound is not stored, and false says so.
    bool add_note(int step, noteEvent event, fineOffset offset = {0, 0});
    // Takes away one note equal to event, the one of them added last; false
    // when the step holds none.
    bool remove_note(int step, noteEvent event);
    // A step's list leaves the ring with its notes (null where it holds none),
    // without their offsets.
    std::unique_ptr<timestep> take_step(int step);
    // The step holds list's notes, with no offsets; what it held before goes
    // to the spares.
    void put_step(int step, std::unique_ptr<timestep> list);
    // A list that no step holds waits, emptied, among the spares while they
    // are fewer than the steps, which is all the ring can ever use; beyond
    // that it is freed.
    void recycle(std::unique_ptr<timestep> list);
    bool has_step(int step) const { return m_sequence[step] != nullptr; }
    const timestep& get_step(int step) const;
    // The clock's own reading of a step that has_step found holding a list,
    // at a position the ring's bounds keep inside it.
    const timestep& step_list(int step) const { return *m_sequence[static_cast<size_t>(step)]; }
    void clear_step(int step);
    void print_usage() const;

    // The offsets inside their steps of the notes stored (FineTime.h).
    const FineSteps& fine() const { return m_fine; }
    fineOffset fine_offset(int step, size_t index, size_t count) const { return m_fine.get(step, index, count); }
    // The ring's offsets become these; fine gets those it held.
    void swap_fine(FineSteps& fine) { m_fine.swap(fine); }
    // The offsets of a step's list, for the list taken by take_step; put
    // back after put_step.
    std::unique_ptr<fineOffset[]> take_fine(int step) { return m_fine.take(step); }
    void put_fine(int step, std::unique_ptr<fineOffset[]> block) { m_fine.put(step, std::move(block), m_sequence_size); }

private:
    int m_sequence_size;
    int m_step_reserve;
    int m_note_count;  // in all the lists of m_sequence
    std::vector<std::unique_ptr<timestep>> m_sequence;
    // Emptied lists wait here with their capacity, so that a ring running for
    // hours stops allocating once it has warmed up.
    std::vector<std::unique_ptr<timestep>> m_spare_steps;
    size_t m_lists = 0;  // in m_sequence and m_spare_steps
    FineSteps m_fine;
};

}  // namespace tandrel
