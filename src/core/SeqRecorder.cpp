#include "core/SeqRecorder.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tandrel {

void assertion_failed(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expr);
    std::fflush(stderr);
    std::abort();
}

// A block's header, then its notes.
struct NoteBlock {
    NoteBlock* older;
    size_t size;
    size_t used;
    noteEvent* notes() { return reinterpret_cast<noteEvent*>(this + 1); }
};
static_assert(sizeof(NoteBlock) % alignof(noteEvent) == 0, "notes follow the header aligned");

void NoteBlocksDelete::operator()(NoteBlock* newest) const noexcept
{
    while (newest) {
        NoteBlock* older = newest->older;
        ::operator delete(newest);
        newest = older;
    }
}

namespace {
// The room cut from the allocator at once for lists made on the clock path:
// 128 lists of 8 notes, one allocation where each list once took two.
constexpr size_t block_notes = 1024;

// A new block of notes at the head of the chain, all of it room; its notes
// are not initialised, since a list's notes are written before they are read.
NoteBlock* new_block(NoteBlocks& chain, size_t notes)
{
    auto* block = static_cast<NoteBlock*>(::operator new(sizeof(NoteBlock) + notes * sizeof(noteEvent)));
    block->older = chain.release();
    block->size = notes;
    block->used = 0;
    chain.reset(block);
    return block;
}
}  // namespace

void RingStore::lay_out(const std::vector<uint16_t>& counts, int reserve)
{
    const size_t least = reserve > 0 ? static_cast<size_t>(reserve) : 1;
    size_t total = 0;
    for (const uint16_t n : counts)
        if (n != 0)
            total += n > least ? n : least;
    m_steps.assign(counts.size(), timestep{});
    m_notes = 0;
    m_lists = 0;
    for (const uint16_t n : counts)
        m_lists += n != 0 ? 1 : 0;
    // The spares' room for every list, which the clock's emptying of steps needs.
    m_spares.reserve(m_lists > 32 ? m_lists : 32);
    if (total == 0)
        return;
    NoteBlock* block = new_block(m_blocks, total);
    block->used = total;
    noteEvent* at = block->notes();
    for (size_t s = 0; s < counts.size(); ++s) {
        const size_t n = counts[s];
        if (n == 0)
            continue;
        timestep& list = m_steps[s];
        list.m_notes = at;
        list.m_capacity = static_cast<uint16_t>(n > least ? n : least);
        at += list.m_capacity;
    }
}

size_t RingStore::bytes() const
{
    size_t total = (m_steps.capacity() + m_spares.capacity()) * sizeof(timestep);
    for (const NoteBlock* block = m_blocks.get(); block; block = block->older)
        total += sizeof(NoteBlock) + block->size * sizeof(noteEvent);
    return total;
}

SeqRecorder::SeqRecorder(int steps)
    : m_sequence_size(steps),
      m_note_count(0),
      m_sequence(steps > 0 ? static_cast<size_t>(steps) : 0)
{
    m_spare_steps.reserve(32);
}

timestep SeqRecorder::new_list(size_t capacity)
{
    NoteBlock* block = m_blocks.get();
    if (!block || block->size - block->used < capacity)
        block = new_block(m_blocks, capacity > block_notes ? capacity : block_notes);
    timestep list;
    list.m_notes = block->notes() + block->used;
    list.m_capacity = static_cast<uint16_t>(capacity);
    block->used += capacity;
    return list;
}

// The notes move to a list of twice the room; the room they leave stays in
// its block until the ring is replaced. A list grows only past the most it
// ever held, so what is left behind is less than the room of the lists in use.
void SeqRecorder::grow(timestep& list)
{
    size_t capacity = list.m_capacity * size_t(2);
    if (capacity > static_cast<size_t>(max_step_notes))
        capacity = static_cast<size_t>(max_step_notes);
    timestep bigger = new_list(capacity);
    std::copy(list.m_notes, list.m_notes + list.m_size, bigger.m_notes);
    bigger.m_size = list.m_size;
    list = bigger;
}

bool SeqRecorder::add_note(int step, noteEvent event, fineOffset offset)
{
    TANDREL_ASSERT(step >= 0 && step < m_sequence_size);
    timestep& slot = m_sequence[static_cast<size_t>(step)];
    if (m_note_count >= max_track_notes || slot.m_size >= static_cast<size_t>(max_step_notes))
        return false;
    if (!slot) {
        if (!m_spare_steps.empty()) {
            // Last in, first out: the list cleared most recently is warm in the cache.
            slot = m_spare_steps.back();
            m_spare_steps.pop_back();
        } else {
            // A list made here may one day be emptied by the clock.
            if (m_spare_steps.capacity() <= m_lists)
                m_spare_steps.reserve(2 * m_lists + 1);
            slot = new_list(static_cast<size_t>(m_step_reserve));
            ++m_lists;
        }
    }
    if (slot.m_size == slot.m_capacity)
        grow(slot);
    slot.m_notes[slot.m_size++] = event;
    if (m_fine || offset != fineOffset{0, 0})
        fine_steps().add(step, slot.m_size - 1u, offset, m_sequence_size);
    ++m_note_count;
    return true;
}

bool SeqRecorder::remove_note(int step, noteEvent event)
{
    TANDREL_ASSERT(step >= 0 && step < m_sequence_size);
    timestep& slot = m_sequence[static_cast<size_t>(step)];
    auto same = [event](const noteEvent& e) {
        return e.note == event.note && e.velocity == event.velocity && e.length == event.length;
    };
    // From the back: the notes a pass added come after those it found.
    for (size_t i = slot.m_size; i-- > 0;) {
        if (!same(slot.m_notes[i]))
            continue;
        if (m_fine)
            m_fine->remove(step, i, slot.m_size);
        std::copy(slot.m_notes + i + 1, slot.m_notes + slot.m_size, slot.m_notes + i);
        --slot.m_size;
        --m_note_count;
        if (slot.m_size == 0)
            clear_step(step);
        return true;
    }
    return false;
}

const FineSteps& SeqRecorder::fine() const
{
    static const FineSteps none;
    return m_fine ? *m_fine : none;
}

FineSteps& SeqRecorder::fine_steps()
{
    if (!m_fine)
        m_fine = std::make_unique<FineSteps>();
    return *m_fine;
}

timestep SeqRecorder::take_step(int step)
{
    TANDREL_ASSERT(step >= 0 && step < m_sequence_size);
    timestep& slot = m_sequence[static_cast<size_t>(step)];
    m_note_count -= static_cast<int>(slot.m_size);
    if (slot)
        --m_lists;
    // Its offsets stay only where take_fine took them first.
    if (m_fine)
        m_fine->clear_step(step);
    return std::exchange(slot, timestep{});
}

void SeqRecorder::put_step(int step, timestep& list)
{
    clear_step(step);
    if (m_fine)
        m_fine->clear_step(step);
    if (!list)
        return;
    if (list.empty()) {
        recycle(list);
        return;
    }
    reserve_spares(1);
    m_note_count += static_cast<int>(list.m_size);
    m_sequence[static_cast<size_t>(step)] = std::exchange(list, timestep{});
    ++m_lists;
}

void SeqRecorder::recycle(timestep& list)
{
    if (!list)
        return;
    reserve_spares(1);
    list.m_size = 0;
    m_spare_steps.push_back(list);
    list = timestep{};
    ++m_lists;
}

void SeqRecorder::swap_steps(std::vector<timestep>& steps, int notes)
{
    m_sequence.swap(steps);
    m_sequence_size = static_cast<int>(m_sequence.size());
    m_note_count = notes;
    m_lists = m_spare_steps.size();
    for (const timestep& list : m_sequence)
        m_lists += list ? 1 : 0;
    // Within what reserve_spares took before the swap, when the caller did.
    reserve_spares(0);
}

void SeqRecorder::reserve_spares(size_t more)
{
    // Growing by half at least, for a ring whose lists come one note at a time.
    if (m_spare_steps.capacity() < m_lists + more)
        m_spare_steps.reserve(std::max(m_lists + more, m_spare_steps.capacity() + m_spare_steps.capacity() / 2));
}

void SeqRecorder::ready_spares(RingStore& ring) const
{
    size_t total = 0;
    for (const timestep& list : m_spare_steps)
        total += list.m_capacity;
    // Room for every list the new ring will hold, as the clock needs (one
    // allocation, and none where the ring had no spares and its reader made it).
    const size_t lists = ring.m_lists + m_spare_steps.size();
    if (ring.m_spares.capacity() < lists)
        ring.m_spares.reserve(lists);
    if (total == 0)
        return;
    NoteBlock* block = new_block(ring.m_blocks, total);
    block->used = total;
    noteEvent* at = block->notes();
    for (const timestep& old : m_spare_steps) {
        timestep list;
        list.m_notes = at;
        list.m_capacity = old.m_capacity;
        at += old.m_capacity;
        ring.m_spares.push_back(list);
    }
    ring.m_lists = lists;
}

void SeqRecorder::take_ring(RingStore& ring)
{
    m_sequence.swap(ring.m_steps);
    m_spare_steps.swap(ring.m_spares);
    m_blocks.swap(ring.m_blocks);
    std::swap(m_note_count, ring.m_notes);
    std::swap(m_lists, ring.m_lists);
    m_sequence_size = static_cast<int>(m_sequence.size());
}

const timestep& SeqRecorder::get_step(int step) const
{
    TANDREL_ASSERT(step >= 0 && step < m_sequence_size);
    return m_sequence[static_cast<size_t>(step)];
}

void SeqRecorder::clear_step(int step)
{
    TANDREL_ASSERT(step >= 0 && step < m_sequence_size);
    timestep& slot = m_sequence[static_cast<size_t>(step)];
    if (!slot)
        return;
    m_note_count -= static_cast<int>(slot.m_size);
    slot.m_size = 0;
    if (m_fine)
        m_fine->clear_step(step);
    m_spare_steps.push_back(slot);
    slot = timestep{};
}

void SeqRecorder::print_usage() const
{
    auto capacity = [](const std::vector<timestep>& lists) {
        size_t total = 0;
        for (const timestep& list : lists)
            total += list.capacity();
        return static_cast<int>(total);
    };
    std::printf("Total in Note = %d\n", capacity(m_sequence));
    std::printf("Total in Empty = %d\n", capacity(m_spare_steps));
}

}  // namespace tandrel
