#pragma once

#include <cstddef>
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

// The notes that begin at one step, in the order they were added: a list in
// the storage of its ring. Lists are cut from a few large blocks rather than
// allocated one by one, so that a ring of thousands of lists is made, taken
// over by a load and freed with a handful of allocations.
class timestep {
public:
    using value_type = noteEvent;
    using const_iterator = const noteEvent*;

    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    // Whether the step owns a list at all (one with no notes still has room).
    explicit operator bool() const { return m_capacity != 0; }
    const noteEvent* data() const { return m_notes; }
    const noteEvent* begin() const { return m_notes; }
    const noteEvent* end() const { return m_notes + m_size; }
    const noteEvent& operator[](size_t i) const { return m_notes[i]; }
    const noteEvent& back() const { return m_notes[m_size - 1]; }

private:
    friend class SeqRecorder;
    friend class RingStore;
    noteEvent* m_notes = nullptr;
    uint16_t m_size = 0;
    uint16_t m_capacity = 0;
};

// The storage the lists of a ring are cut from: a chain of blocks, the
// newest first, whose head is all a ring keeps of it, so that the ring stays
// within the cache line the clock reads.
struct NoteBlock;
struct NoteBlocksDelete {
    void operator()(NoteBlock* newest) const noexcept;
};
using NoteBlocks = std::unique_ptr<NoteBlock, NoteBlocksDelete>;

// A ring's lists built apart from the ring that will take them (SeqRecorder::take_ring):
// a load builds one away from the host, and gets back the ring it replaced.
class RingStore {
public:
    // One list for each step with notes (counts[s] of them), each with room
    // for at least reserve, cut from one block.
    void lay_out(const std::vector<uint16_t>& counts, int reserve);
    // Within the room laid out: allocates nothing.
    void append(int step, noteEvent event)
    {
        timestep& list = m_steps[static_cast<size_t>(step)];
        list.m_notes[list.m_size++] = event;
        ++m_notes;
    }
    int notes() const { return m_notes; }
    size_t size() const { return m_steps.size(); }
    const std::vector<timestep>& steps() const { return m_steps; }
    // The memory it holds, in bytes.
    size_t bytes() const;

private:
    friend class SeqRecorder;
    std::vector<timestep> m_steps;
    std::vector<timestep> m_spares;
    NoteBlocks m_blocks;
    int m_notes = 0;
    size_t m_lists = 0;  // in m_steps and m_spares
};

class SeqRecorder {
public:
    explicit SeqRecorder(int steps);

    int size() const { return m_sequence_size; }
    int note_count() const { return m_note_count; }
    // The room a list takes when it is first made.
    int step_reserve() const { return m_step_reserve; }
    static constexpr int default_step_reserve = 8;
    // Every step's list, one that owns none where the step holds none.
    const std::vector<timestep>& steps() const { return m_sequence; }
    // The emptied lists that wait for a step to hold notes again.
    const std::vector<timestep>& spare_steps() const { return m_spare_steps; }

    // Gives ring lists of the room this ring's spare lists have, so that
    // the ring keeps them across the load; the one allocation is made here,
    // before the load changes anything.
    void ready_spares(RingStore& ring) const;
    // The ring becomes ring's lists, and ring gets the storage this one held
    // (to be freed wherever its owner likes); nothing is allocated or freed.
    void take_ring(RingStore& ring);

    // The ring becomes these lists (one a step, notes in all), and gives back
    // the lists it held, which still hold their notes; nothing is allocated.
    // Lists stay in this ring's storage wherever they go: they mean nothing
    // to another ring, nor after a load (take_ring) has replaced the storage.
    void swap_steps(std::vector<timestep>& steps, int notes);

    // The spare lists have room for every list the ring and they hold, and
    // for lists more, so that the clock, emptying steps, never makes room.
    void reserve_spares(size_t more);
    // A note past either bound is not stored, and false says so.
    bool add_note(int step, noteEvent event, fineOffset offset = {0, 0});
    // Takes away one note equal to event, the one of them added last; false
    // when the step holds none.
    bool remove_note(int step, noteEvent event);
    // A step's list leaves the ring with its notes (one that owns none where it holds none).
    timestep take_step(int step);
    // The step holds list's notes, and list is left owning none; what the
    // step held before goes to the spares.
    void put_step(int step, timestep& list);
    // A list that no step holds waits, emptied, among the spares, and list
    // is left owning none. Its room cannot be freed on its own: it is kept
    // for the next list a step needs, so the lists a ring ever makes are no
    // more than it and its history have held at once.
    void recycle(timestep& list);
    bool has_step(int step) const { return m_sequence[step].m_capacity != 0; }
    const timestep& get_step(int step) const;
    // The clock's own reading of a step that has_step found holding a list,
    // at a position the ring's bounds keep inside it.
    const timestep& step_list(int step) const { return m_sequence[static_cast<size_t>(step)]; }
    void clear_step(int step);
    void print_usage() const;

    // The offsets inside their steps of the notes stored (FineTime.h).
    const FineSteps& fine() const;
    fineOffset fine_offset(int step, size_t index, size_t count) const
    {
        return m_fine ? m_fine->get(step, index, count) : fineOffset{0, 0};
    }
    // Some step may keep offsets (none has, when false).
    bool keeps_offsets() const { return m_fine && !m_fine->empty(); }
    // Those of a step's count notes; null when it keeps none, and all are 0.
    const fineOffset* fine_offsets(int step, size_t count) const
    {
        return m_fine ? m_fine->offsets(step, count) : nullptr;
    }
    // The ring's offsets become these; fine gets those it held.
    void swap_fine(FineSteps& fine) { fine_steps().swap(fine); }
    // The offsets of a step's list, for the list taken by take_step; put
    // back after put_step.
    std::unique_ptr<fineOffset[]> take_fine(int step) { return m_fine ? m_fine->take(step) : nullptr; }
    void put_fine(int step, std::unique_ptr<fineOffset[]> block)
    {
        if (block)
            fine_steps().put(step, std::move(block), m_sequence_size);
    }

private:
    timestep new_list(size_t capacity);
    void grow(timestep& list);

    int m_sequence_size;
    // The same for every ring: a constant, so that the ring, with the head
    // of its storage, takes no more bytes than it did before, and the track's
    // fields the clock reads keep their cache lines.
    static constexpr int m_step_reserve = default_step_reserve;
    int m_note_count;  // in all the lists of m_sequence
    std::vector<timestep> m_sequence;
    // Emptied lists wait here with their capacity, so that a ring running for
    // hours stops allocating once it has warmed up.
    std::vector<timestep> m_spare_steps;
    // Where the lists are cut from: the rest of the newest block is room for the next.
    NoteBlocks m_blocks;
    size_t m_lists = 0;  // in m_sequence and m_spare_steps
    // Made with the first offset: a ring that never held one keeps a null here.
    std::unique_ptr<FineSteps> m_fine;
    FineSteps& fine_steps();
};

}  // namespace tandrel
