/*
 * Keeps an undo and redo list for one loop track in a circle of slots, where the steps before
 * m_done are done and the rest wait to be redone. Making a step drops the undone ones; undo and
 * redo move m_done by one and then apply the step backwards or forwards. Passes replay their
 * notes, while the other kinds move whole lists between the ring and the step through shrink, grow
 * and keep_cleared. small_side records which of the two holds the lists, and tidy relies on it to
 * return what dropped steps left behind. While m_keeping is set, the last done step is a clear
 * that still takes lists from the ring, so stop_keeping has to run before m_done changes.
 */
#include "core/TrackHistory.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace tandrel {

namespace {
// Wraps a ring position or a distance that may be negative into 0 to length - 1. C++ keeps the
// sign of the dividend, so with a length of 64, -3 % 64 gives -3 and the added length turns it
// into 61. The length must be above zero.
int ring_at(int64_t step, int length)
{
    const int64_t r = step % length;
    return static_cast<int>(r < 0 ? r + length : r);
}
}  // namespace

void TrackHistory::reset(SeqRecorder* ring)
{
    for (Step& step : m_steps) {
        if (ring)
            for (timestep& list : step.lists)
                ring->recycle(list);
        step.notes.clear();
        step.lists.clear();
        step.lists.shrink_to_fit();
        step.pass_controls.clear();
        step.controls.clear();
        step.holds_lists = false;
        step.open = false;
    }
    // m_made is not set back with the rest, so step numbers go on rising across a reset and the
    // comparison in held_through still tells older from newer.
    m_first = 0;
    m_count = 0;
    m_done = 0;
    m_keeping = false;
    // A load may set the clock back: every note-on from here on is the first pass's.
    m_pass_since = INT64_MIN;
}

void TrackHistory::prepare()
{
    // Reserving up to the longest pass seen lets pass_note append that many notes without growing
    // the vector on the clock path. Clearing a slot's notes later keeps this room.
    for (Step& step : m_steps)
        if (step.notes.capacity() < m_longest_pass)
            step.notes.reserve(m_longest_pass);
}

bool TrackHistory::in_history(size_t slot) const
{
    // Measures how far the slot lies past the oldest one, going round the circle. With m_first at
    // 14 and m_count at 4, the slots in use are 14, 15, 0 and 1: slot 1 gives (1 - 14 + 16) % 16 =
    // 3, which is inside, and slot 2 gives 4, which is not.
    return (static_cast<int>(slot) - m_first + max_steps) % max_steps < m_count;
}

// A new step drops the undone ones, and the oldest when the slots are full;
// what they held stays in their slots until tidy.
TrackHistory::Step& TrackHistory::begin_step(Kind kind)
{
    // Undone steps are dropped by the count alone. The full test comes after it, so the oldest
    // step is given up only when all 16 slots hold done steps.
    m_count = m_done;
    if (m_count == max_steps) {
        m_first = (m_first + 1) % max_steps;
        --m_count;
        --m_done;
    }
    Step& step = at(m_count);
    ++m_count;
    ++m_done;
    step.kind = kind;
    step.made = ++m_made;
    step.open = false;
    // With small_side false, lists left by the slot's former step count as leftovers even though
    // the slot is in the history again, so the next tidy recycles them. holds_lists stays as it
    // was for the same reason.
    step.small_side = false;
    step.notes.clear();
    step.pass_controls.clear();
    step.list_notes = 0;
    return step;
}

void TrackHistory::empty_lists(ControlTrack::Lists& lists, size_t steps)
{
    lists.resize(steps);
    // Each inner list is cleared rather than replaced, so it keeps its capacity for controllers
    // recorded after a swap.
    for (std::vector<controlEvent>& list : lists)
        list.clear();
}

void TrackHistory::pass_control(int step, const controlEvent& e)
{
    if (pass_open())
        at(m_done - 1).pass_controls.emplace_back(static_cast<int16_t>(step), e);
}

void TrackHistory::note_on_in_pass()
{
    if (pass_open())
        return;
    Step& step = begin_step(Kind::pass);
    step.open = true;
    // The pass reaches back to the end of the one before, not just to this note-on. Its end stays
    // at the largest count until end_pass sets it, so while it is open each later start falls
    // inside.
    step.since = m_pass_since;
    step.until = INT64_MAX;
}

void TrackHistory::pass_note(int64_t start_count, int step, noteEvent event, fineOffset fine)
{
    // A note held across a pass's end belongs to the pass of its note-on;
    // no message but a clear came in between (every other ends the held
    // notes first), so its pass is one of the latest.
    for (int k = m_done - 1; k >= 0; --k) {
        Step& pass = at(k);
        if (pass.kind == Kind::clear)
            continue;
        if (pass.kind != Kind::pass)
            return;
        // The range includes since and excludes until, so a start right on the seam belongs to the
        // later pass. With passes 0 to 64 and 64 to 128, a note begun at 60 and stored at 70 fails
        // the newer pass and is found in the older one.
        if (start_count >= pass.since && start_count < pass.until) {
            pass.notes.push_back({static_cast<int16_t>(step), event, fine});
            return;
        }
        // Going from newest to oldest, a start at or past this pass's end that no newer pass
        // claimed lies in a gap between passes, and no older one can hold it.
        if (start_count >= pass.until)
            return;
    }
}

void TrackHistory::end_pass(int64_t next_count)
{
    if (pass_open()) {
        Step& pass = at(m_done - 1);
        pass.open = false;
        pass.until = next_count;
        // A longer pass only raises the figure here; the slots get the larger room at the next
        // prepare.
        if (pass.notes.size() > m_longest_pass)
            m_longest_pass = pass.notes.size();
    }
    // This moves even when no pass was open, so a silent round makes no step and its time is not
    // counted into the next pass.
    m_pass_since = next_count;
}

void TrackHistory::captured(const LoopShape& loop, int64_t next_count)
{
    stop_keeping(next_count);
    Step& step = begin_step(Kind::capture);
    step.big = loop;
    // An empty small shape has looping false, and shrink and grow take that as the sign to swap
    // the whole ring instead of part of a loop.
    step.small = {};
    m_pass_since = next_count;
}

void TrackHistory::seal(int64_t count)
{
    end_pass(count);
}

void TrackHistory::tidy(SeqRecorder& ring)
{
    for (size_t i = 0; i < m_steps.size(); ++i) {
        Step& step = m_steps[i];
        // Lists are kept only for a step that is in the history and on its small side. Anything
        // else holding lists was dropped or is a slot begun anew.
        if (!step.holds_lists || (in_history(i) && step.small_side))
            continue;
        for (auto& list : step.lists)
            if (list)
                ring.recycle(list);
        step.fine.clear();
        step.fine_lists.clear();
        step.holds_lists = false;
        step.list_notes = 0;
    }
}

// Takes the step to its small shape and stores what the big one had beyond it. Each caller runs
// tidy first, so that no lists of an earlier step are still in the slot when the ring's go in.
LoopChange TrackHistory::shrink(Step& step, SeqRecorder& ring, int64_t count, int position)
{
    const int length = ring.size();
    step.anchor_count = count;
    // Notes how far into the big loop the track stood, for grow to count on from. In a ring of 64
    // with a loop of 32 steps from 48, position 8 gives -40, wrapped to 24, and so an offset of
    // 24.
    step.anchor_offset = ring_at(static_cast<int64_t>(position) - step.big.start, length) % step.big.steps;
    step.small_side = true;
    step.holds_lists = true;
    LoopChange change;
    change.reshaped = true;
    change.removed = true;
    if (!step.small.looping) {
        step.lists.resize(static_cast<size_t>(length));
        // The count is read before the swap empties the ring, and grow passes it back when the
        // lists return. The 0 below goes with the lists coming in, which hold no notes.
        step.list_notes = ring.note_count();
        ring.swap_steps(step.lists, 0);
        ring.swap_fine(step.fine);
        if (m_controls) {
            empty_lists(step.controls, static_cast<size_t>(length));
            m_controls->swap_all(step.controls);
        }
        change.looping = false;
        return change;
    }
    if (m_controls)
        empty_lists(step.controls, static_cast<size_t>(length));
    if (step.lists.size() != static_cast<size_t>(length))
        step.lists.resize(static_cast<size_t>(length));
    step.fine_lists.resize(static_cast<size_t>(length));
    step.list_notes = 0;
    // Only the steps past the small shape leave the ring. Each goes to the entry with its own ring
    // index, so grow finds it again by the same s.
    for (int i = step.small.steps; i < step.big.steps; ++i) {
        const int s = ring_at(static_cast<int64_t>(step.big.start) + i, length);
        step.fine_lists[static_cast<size_t>(s)] = ring.take_fine(s);
        step.lists[static_cast<size_t>(s)] = ring.take_step(s);
        step.list_notes += static_cast<int>(step.lists[static_cast<size_t>(s)].size());
        if (m_controls)
            m_controls->swap_step(s, step.controls[static_cast<size_t>(s)]);
    }
    change.looping = true;
    change.start = step.small.start;
    change.steps = step.small.steps;
    // The place is folded into the shorter loop: an offset of 24 in a loop halved to 16 steps
    // becomes 8, so from a start of 48 the track stands on 56.
    change.position = ring_at(static_cast<int64_t>(step.small.start) + step.anchor_offset % step.small.steps, length);
    return change;
}

LoopChange TrackHistory::grow(Step& step, SeqRecorder& ring, int64_t count)
{
    const int length = ring.size();
    // Adds the counts gone by since the loop gave way. An offset of 24 taken at count 1000 is 34
    // at count 1010, which is 2 in a loop of 32.
    const int offset = ring_at(step.anchor_offset + (count - step.anchor_count), step.big.steps);
    if (step.kind == Kind::clear) {
        // The steps the clock overwrote since the clear get back what they
        // held; the others still hold it. The ring's own notes elsewhere stay.
        const int at_clear = ring_at(static_cast<int64_t>(step.big.start) + step.anchor_offset, length);
        const int64_t overwritten = step.kept_until - step.anchor_count;
        for (int i = 0; i < step.big.steps; ++i) {
            const int s = ring_at(static_cast<int64_t>(step.big.start) + i, length);
            // Distance is measured forward from the place of the clear, the order in which the
            // clock passed the steps. If the clear was at ring step 10 and 5 counts were kept,
            // steps 10 to 15 are put back, while step 9 lies 63 ahead and is left alone.
            const int ahead = ring_at(static_cast<int64_t>(s) - at_clear, length);
            if (ahead > overwritten)
                continue;
            ring.put_step(s, step.lists[static_cast<size_t>(s)]);
            if (!step.fine.empty() && ring.has_step(s))
                ring.put_fine(s, step.fine.take(s));
            if (m_controls && static_cast<size_t>(s) < step.controls.size()) {
                m_controls->swap_step(s, step.controls[static_cast<size_t>(s)]);
                // After the swap this list holds what the ring recorded since the clear, and that
                // is dropped.
                step.controls[static_cast<size_t>(s)].clear();
            }
        }
        step.fine.clear();
        // These notes are added after the lists are back, since they were stored in the lists that
        // have just been replaced.
        for (const PassNote& n : step.notes)
            ring.add_note(n.step, n.event, n.fine);
        step.notes.clear();
    } else if (!step.small.looping) {
        // What the ring recorded since goes: the loop comes back as it was.
        ring.swap_steps(step.lists, step.list_notes);
        ring.swap_fine(step.fine);
        step.fine.clear();
        if (m_controls) {
            step.controls.resize(static_cast<size_t>(length));
            m_controls->swap_all(step.controls);
            empty_lists(step.controls, static_cast<size_t>(length));
        }
        for (auto& list : step.lists)
            if (list)
                ring.recycle(list);
    } else {
        for (int i = step.small.steps; i < step.big.steps; ++i) {
            const int s = ring_at(static_cast<int64_t>(step.big.start) + i, length);
            ring.put_step(s, step.lists[static_cast<size_t>(s)]);
            if (s < static_cast<int>(step.fine_lists.size()))
                ring.put_fine(s, std::move(step.fine_lists[static_cast<size_t>(s)]));
            if (m_controls) {
                step.controls.resize(static_cast<size_t>(length));
                m_controls->swap_step(s, step.controls[static_cast<size_t>(s)]);
                step.controls[static_cast<size_t>(s)].clear();
            }
        }
    }
    step.small_side = false;
    step.holds_lists = false;
    step.list_notes = 0;
    LoopChange change;
    change.reshaped = true;
    change.looping = true;
    // A double or halve leaves the track's state alone. A clear or capture had no small loop, so
    // the track needs the state saved with the big one.
    change.state = step.small.looping ? -1 : step.big.state;
    change.start = step.big.start;
    change.steps = step.big.steps;
    change.position = ring_at(static_cast<int64_t>(step.big.start) + offset, length);
    return change;
}

void TrackHistory::cleared(SeqRecorder& ring, const LoopShape& loop, int64_t count, int position)
{
    stop_keeping(count);
    Step& step = begin_step(Kind::clear);
    // begin_step has to come first: it drops the undone steps and marks the reused slot, so this
    // tidy can take their lists before keep_cleared fills the slot. The reference stays valid
    // because the slots are a fixed array.
    tidy(ring);
    keep_cleared(step, ring, loop, count, position);
    m_pass_since = count;
}

// Nothing moves now: the lists wait in the ring until the clock reaches them.
void TrackHistory::keep_cleared(Step& step, SeqRecorder& ring, const LoopShape& loop, int64_t count, int position)
{
    const int length = ring.size();
    step.big = loop;
    step.small = {};
    step.anchor_count = count;
    // The test avoids a remainder by zero when the loop has no steps.
    step.anchor_offset = loop.steps > 0 ? ring_at(static_cast<int64_t>(position) - loop.start, length) % loop.steps : 0;
    step.small_side = true;
    step.holds_lists = true;
    step.list_notes = 0;
    // The end stays open while the clear is being kept. Code that measures from it runs after
    // stop_keeping or, as in held_through, takes the smaller of it and the current count.
    step.kept_until = INT64_MAX;
    step.notes.clear();
    if (step.lists.size() != static_cast<size_t>(length))
        step.lists.resize(static_cast<size_t>(length));
    // The places of the notes inside their steps, for those the clock takes.
    step.fine = ring.fine();
    // The track records into the step it stands on from now, as if the clock
    // had just entered it; what the loop held there is the history's.
    step.lists[static_cast<size_t>(position)] = ring.take_step(position);
    // So with the controllers the loop held there.
    empty_lists(step.controls, static_cast<size_t>(length));
    if (m_controls)
        m_controls->swap_step(position, step.controls[static_cast<size_t>(position)]);
    m_keeping = true;
}

void TrackHistory::stop_keeping(int64_t count)
{
    if (!m_keeping)
        return;
    m_keeping = false;
    Step& step = at(m_done - 1);
    // The last count is capped at one round, as later counts only revisit ring steps. With 64
    // steps and a clear at count 100, stopping at 130 keeps 130, and stopping at 200 keeps 163.
    step.kept_until = std::min(count, step.anchor_count + static_cast<int64_t>(step.lists.size()) - 1);
}

void TrackHistory::held_through(uint32_t made, int step, noteEvent event, fineOffset fine, int64_t count, int length)
{
    for (int k = 0; k < m_done; ++k) {
        Step& clear = at(k);
        // A clear matters only if it was made after the note began and its loop covers the step. A
        // note begun when 3 steps had been made was held through the clear numbered 4, but not
        // through number 3.
        if (clear.kind != Kind::clear || clear.made <= made ||
            ring_at(static_cast<int64_t>(step) - clear.big.start, length) >= clear.big.steps)
            continue;
        // The steps from the clear's place on that the clock has overwritten
        // hold the ring's new lists; the clear holds the loop's.
        const int at_clear = ring_at(static_cast<int64_t>(clear.big.start) + clear.anchor_offset, length);
        const int64_t handed = std::min(count, clear.kept_until) - clear.anchor_count;
        if (ring_at(static_cast<int64_t>(step) - at_clear, length) <= handed)
            clear.notes.push_back({static_cast<int16_t>(step), event, fine});
    }
}

void TrackHistory::overwrite(SeqRecorder& ring, int step, int64_t count)
{
    if (m_keeping) {
        Step& clear = at(m_done - 1);
        const int length = ring.size();
        if (count - clear.anchor_count >= length - 1) {
            // A round of the ring from the clear: every list of the loop is here.
            m_keeping = false;
            clear.kept_until = clear.anchor_count + length - 1;
        } else if (ring_at(static_cast<int64_t>(step) - clear.big.start, length) < clear.big.steps) {
            // The list goes in under its ring index, which is how grow looks it up.
            clear.lists[static_cast<size_t>(step)] = ring.take_step(step);
            if (m_controls && static_cast<size_t>(step) < clear.controls.size()) {
                // Emptied before the swap, so that the controller track gets an empty list to
                // record into rather than old events.
                clear.controls[static_cast<size_t>(step)].clear();
                m_controls->swap_step(step, clear.controls[static_cast<size_t>(step)]);
            }
            else if (m_controls)
                m_controls->clear_step(step);
            return;
        }
    }
    ring.clear_step(step);
    if (m_controls)
        m_controls->clear_step(step);
}

LoopChange TrackHistory::doubled(SeqRecorder& ring, const LoopShape& loop, int64_t count)
{
    const int length = ring.size();
    for (int i = 0; i < loop.steps; ++i) {
        const int from = ring_at(static_cast<int64_t>(loop.start) + i, length);
        // The copy needs twice the loop to fit in the ring. With 40 steps in a ring of 64, the
        // 25th target would wrap onto the loop's own first step and wipe it before it could be
        // read again.
        const int to = ring_at(static_cast<int64_t>(loop.start) + loop.steps + i, length);
        ring.clear_step(to);
        if (m_controls)
            m_controls->copy_step(from, to);
        if (!ring.has_step(from))
            continue;
        // The copy keeps each note's place inside its step.
        const timestep& notes = ring.get_step(from);
        for (size_t n = 0; n < notes.size(); ++n)
            ring.add_note(to, notes[n], ring.fine_offset(from, n, notes.size()));
    }
    stop_keeping(count);
    // The step holds no lists yet, since the copy lives in the ring. They move here only if the
    // double is undone.
    Step& step = begin_step(Kind::doubled);
    tidy(ring);
    step.small = loop;
    step.big = loop;
    step.big.steps = 2 * loop.steps;
    m_pass_since = count;
    LoopChange change;
    change.reshaped = true;
    change.looping = true;
    change.start = step.big.start;
    change.steps = step.big.steps;
    return change;
}

LoopChange TrackHistory::halved(SeqRecorder& ring, const LoopShape& loop, int64_t count, int position)
{
    stop_keeping(count);
    Step& step = begin_step(Kind::halved);
    tidy(ring);
    step.big = loop;
    step.small = loop;
    // An odd length rounds down: 7 steps keep 3 and give up 4. The loop needs at least 2 steps,
    // because shrink takes a remainder by this number.
    step.small.steps = loop.steps / 2;
    m_pass_since = count;
    return shrink(step, ring, count, position);
}

LoopChange TrackHistory::undo(SeqRecorder& ring, const LoopShape& now, int64_t count, int position)
{
    TANDREL_ASSERT(m_done > 0);
    stop_keeping(count);
    tidy(ring);
    m_pass_since = count;
    Step& step = at(m_done - 1);
    // Lowered only after stop_keeping, which finds its clear at m_done - 1, and after the step
    // itself has been looked up.
    --m_done;
    LoopChange change;
    switch (step.kind) {
    case Kind::pass:
        // Backwards: each note a pass added was the last of its step then.
        for (auto it = step.notes.rbegin(); it != step.notes.rend(); ++it)
            ring.remove_note(it->step, it->event);
        if (m_controls)
            for (auto it = step.pass_controls.rbegin(); it != step.pass_controls.rend(); ++it)
                m_controls->remove(it->first, it->second);
        change.removed = !step.notes.empty();
        return change;
    case Kind::capture: {
        // The state at the time of the undo replaces the one captured, so a redo brings the loop
        // back in it.
        step.big.state = now.state;
        change = shrink(step, ring, count, position);
        // The ring the capture took went with it: a clear before it gets
        // its own copy of what it had not yet been handed.
        if (m_done > 0 && at(m_done - 1).kind == Kind::clear)
            complete(at(m_done - 1), step, ring);
        return change;
    }
    // Captures and doubles made the loop bigger, so undoing them shrinks it; clears and halves are
    // undone by growing it. redo uses the two the other way round, except that a clear is kept
    // afresh.
    case Kind::doubled:
        return shrink(step, ring, count, position);
    case Kind::clear:
    case Kind::halved:
        return grow(step, ring, count);
    }
    return change;
}

void TrackHistory::complete(Step& clear, const Step& from, SeqRecorder& ring)
{
    const int length = ring.size();
    const int at_clear = ring_at(static_cast<int64_t>(clear.big.start) + clear.anchor_offset, length);
    const int64_t overwritten = clear.kept_until - clear.anchor_count;
    if (overwritten >= length - 1)
        return;
    for (int i = 0; i < clear.big.steps; ++i) {
        const int s = ring_at(static_cast<int64_t>(clear.big.start) + i, length);
        if (ring_at(static_cast<int64_t>(s) - at_clear, length) <= overwritten)
            continue;
        const timestep& notes = from.lists[static_cast<size_t>(s)];
        // The ring serves as a workbench: shrink has just swapped empty lists into it, so the
        // added notes form a new list that take_step lifts out. The capture's own lists stay whole
        // for its redo.
        for (const noteEvent& e : notes)
            ring.add_note(s, e);
        clear.lists[static_cast<size_t>(s)] = ring.take_step(s);
        if (m_controls && static_cast<size_t>(s) < clear.controls.size()) {
            clear.controls[static_cast<size_t>(s)].clear();
            m_controls->swap_step(s, clear.controls[static_cast<size_t>(s)]);
        }
    }
    clear.kept_until = clear.anchor_count + length - 1;
}

LoopChange TrackHistory::redo(SeqRecorder& ring, const LoopShape& now, int64_t count, int position)
{
    TANDREL_ASSERT(m_done < m_count);
    stop_keeping(count);
    tidy(ring);
    m_pass_since = count;
    Step& step = at(m_done);
    ++m_done;
    LoopChange change;
    switch (step.kind) {
    case Kind::pass:
        // Notes go back in the order they were stored, which the backward removal in undo depends
        // on. The step keeps them, so it can be undone again.
        for (const PassNote& n : step.notes)
            ring.add_note(n.step, n.event, n.fine);
        if (m_controls)
            for (const auto& [at_step, e] : step.pass_controls)
                m_controls->record(at_step, e);
        return change;
    case Kind::clear:
        // Cleared again, as the first time: the ring keeps what it holds.
        keep_cleared(step, ring, now, count, position);
        change.reshaped = true;
        return change;
    case Kind::halved:
        return shrink(step, ring, count, position);
    case Kind::capture:
    case Kind::doubled:
        return grow(step, ring, count);
    }
    return change;
}

}  // namespace tandrel
