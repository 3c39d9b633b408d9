#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/SeqRecorder.h"

namespace tandrel {

// A note or note-off on its way out, with the destination it goes to:
// first the destination, second the event, read as the pair it once was.
// No member has an initialiser, so that a queue's storage is taken without
// being written: the room a load reserves costs memory only where it is used.
struct routedNote {
    int first;
    noteEvent second;
};
static_assert(sizeof(routedNote) == 8 && offsetof(routedNote, second) == 4, "a destination, then its event");

// The output queue: first in, first out, on one block of storage read from
// a moving front. It empties back to the start of its storage, so once the
// storage has reached the longest queue ever, queueing and taking allocate
// nothing. The items queued lie from m_front to m_end of m_capacity.
// Positions given to it count from the front, except where they say so.
class NoteQueue {
public:
    using value_type = routedNote;
    using const_iterator = const value_type*;

    NoteQueue() = default;
    NoteQueue(const NoteQueue&) = delete;
    NoteQueue& operator=(const NoteQueue&) = delete;

    void emplace_back(int dest, noteEvent event)
    {
        if (m_end == m_capacity)
            make_room(1);
        put(m_items.get() + m_end++, dest, event);
    }
    // Room at the end for n items more, which the caller writes from the
    // place returned with put, before anything else is queued.
    value_type* extend(size_t n)
    {
        if (m_capacity - m_end < n)
            make_room(n);
        value_type* at = m_items.get() + m_end;
        m_end += n;
        return at;
    }
    // In one 8-byte store: field by field, the compiler splits a copy into
    // stores of each field and reads the queue's own fields again after
    // each, since a byte store may alias anything.
    static void put(value_type* at, int dest, noteEvent event)
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Built as one word: built field by field, the compiler masks each in.
        uint32_t bits;
        std::memcpy(&bits, &event, sizeof bits);
        const uint64_t word = static_cast<uint32_t>(dest) | (uint64_t(bits) << 32);
        std::memcpy(static_cast<void*>(at), &word, sizeof word);
#else
        *at = {dest, event};
#endif
    }
    // Moves the at-th item, a note-off, to just before the first note of its
    // key and destination among the from-th item up to the to-th (to <= at);
    // false, and nothing moved, when there is none.
    bool move_before_note(size_t from, size_t to, size_t at)
    {
        const value_type off = m_items[m_front + at];
        for (size_t i = m_front + from; i < m_front + to; ++i) {
            const value_type& item = m_items[i];
            if (item.first == off.first && item.second.note == off.second.note && item.second.velocity != 0) {
                rotate(i - m_front, at, at + 1);
                return true;
            }
        }
        return false;
    }
    // The items from first to last (not included) with the middle-th first.
    void rotate(size_t first, size_t middle, size_t last)
    {
        value_type* const begin = m_items.get() + m_front;
        std::rotate(begin + first, begin + middle, begin + last);
    }
    // Room for n items queued at once, taken before the clock needs it.
    void reserve(size_t n)
    {
        if (m_capacity < m_front + n) {
            compact();
            if (m_capacity < n)
                grow(std::max(n, m_capacity + m_capacity / 2));
        }
    }
    // The most items it holds at once without allocating.
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_front == m_end; }
    size_t size() const { return m_end - m_front; }
    const value_type& front() const { return m_items[m_front]; }
    void pop_front()
    {
        if (++m_front == m_end)
            clear();
    }
    void clear()
    {
        m_front = 0;
        m_end = 0;
    }
    const value_type& operator[](size_t i) const { return m_items[m_front + i]; }
    value_type& operator[](size_t i) { return m_items[m_front + i]; }
    const_iterator begin() const { return m_items.get() + m_front; }
    const_iterator end() const { return m_items.get() + m_end; }
    // Where the front lies in the storage, and the storage's at-th item:
    // for a view of items that stays inside the storage however it is taken.
    size_t front_at() const { return m_front; }
    const value_type& stored(size_t at) const { return m_items[at]; }

private:
    // A queue that is taken from while it grows (a receiver that answers
    // every list with a note) moves its rest to the front before it grows.
    void compact()
    {
        if (m_front == 0)
            return;
        std::copy(m_items.get() + m_front, m_items.get() + m_end, m_items.get());
        m_end -= m_front;
        m_front = 0;
    }
    void make_room(size_t n)
    {
        compact();
        if (m_capacity - m_end < n)
            grow(std::max(m_end + n, 2 * m_capacity));
    }
    void grow(size_t capacity)
    {
        std::unique_ptr<value_type[]> items(new value_type[capacity]);
        std::copy(m_items.get(), m_items.get() + m_end, items.get());
        m_items = std::move(items);
        m_capacity = capacity;
    }

    std::unique_ptr<value_type[]> m_items;
    size_t m_capacity = 0;
    size_t m_front = 0;
    size_t m_end = 0;
};

// The events a track sent on its last tick or message, where they lie: in
// the queue they went to, read before that queue is written again (its
// storage never shrinks, so a later read sees other events, never outside
// it), or in the track's own list.
class NoteView {
public:
    class iterator;

    NoteView() = default;
    // count items of queue's storage from its first-th.
    NoteView(const NoteQueue& queue, size_t first, size_t count) : m_queue(&queue), m_first(first), m_count(count) {}
    explicit NoteView(const std::vector<noteEvent>& list) : m_list(&list), m_count(list.size()) {}
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    const noteEvent& operator[](size_t i) const
    {
        return m_queue != nullptr ? m_queue->stored(m_first + i).second : (*m_list)[i];
    }
    iterator begin() const;
    iterator end() const;
    std::vector<noteEvent> events() const;

private:
    const NoteQueue* m_queue = nullptr;
    const std::vector<noteEvent>* m_list = nullptr;
    size_t m_first = 0;
    size_t m_count = 0;
};

// It holds a copy of its view, and so outlives a view that was a temporary.
class NoteView::iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = noteEvent;
    using difference_type = std::ptrdiff_t;
    using pointer = const noteEvent*;
    using reference = const noteEvent&;

    iterator(const NoteView& view, size_t i) : m_view(view), m_i(i) {}
    const noteEvent& operator*() const { return m_view[m_i]; }
    const noteEvent* operator->() const { return &m_view[m_i]; }
    iterator& operator++()
    {
        ++m_i;
        return *this;
    }
    iterator operator++(int)
    {
        iterator was = *this;
        ++m_i;
        return was;
    }
    bool operator==(const iterator& other) const { return m_i == other.m_i; }
    bool operator!=(const iterator& other) const { return m_i != other.m_i; }

private:
    NoteView m_view;
    size_t m_i;
};

inline NoteView::iterator NoteView::begin() const { return {*this, 0}; }
inline NoteView::iterator NoteView::end() const { return {*this, m_count}; }
inline std::vector<noteEvent> NoteView::events() const { return {begin(), end()}; }

}  // namespace tandrel
