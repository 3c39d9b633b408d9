#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Controls.h"
#include "core/SeqRecorder.h"

namespace tandrel {

// A loop as the history sees it: none, or the steps from start on (steps of
// them, all the ring where steps is the ring's length), with the state
// (Playing or Muted) it comes back in.
struct LoopShape {
    bool looping = false;
    int state = 0;
    int start = 0;
    int steps = 0;
};

// What an undo or a redo asks of its track: the loop to hold now, where to
// stand in it, and whether notes it held stopped existing (and must not
// sound on).
struct LoopChange {
    bool reshaped = false;  // false: the loop and the place in it stay as they are
    bool looping = false;
    int state = -1;    // the state to take; -1 keeps the state the track has
    int start = 0;
    int steps = 0;
    int position = -1;  // the step to stand on; -1 stays where the track is
    bool removed = false;
};

// The history of one track: its last steps (captures, overdub passes, clears,
// doubles and halves), each kept as what it added or took away, never as a
// copy of the loop. A pass keeps the notes it added; a clear, or a halve, the
// ring's own lists it took away; a capture, undone, the lists of the ring it
// took back; a double, undone, the lists of the half it added. Steps go in a
// fixed ring of slots, and what the clock path makes of them (a pass's end,
// an armed capture, a pass's first note) only moves indices and keeps
// whatever a dropped step held until the next message, which recycles it.
class TrackHistory {
public:
    static constexpr int max_steps = 16;
    // The room each slot keeps for a pass's notes once the track has looped,
    // or as much as the longest pass has needed.
    static constexpr int pass_reserve = 64;

    enum class Kind : uint8_t { pass, capture, clear, doubled, halved };

    struct PassNote {
        int16_t step;
        noteEvent event;
        fineOffset fine;  // where it lies inside its step (FineTime.h)
    };

    // Every step goes; a load or a clip starts the history afresh. The lists
    // the steps held go back to ring's spares; without a ring (a load has
    // replaced the storage they lay in) they are only forgotten.
    void reset(SeqRecorder* ring = nullptr);
    // The slots get their room for a pass's notes, before the notes need it.
    void prepare();
    // The track's controllers, which each step keeps as it keeps the notes
    // (null: the track has none).
    void follow(ControlTrack* controls) { m_controls = controls; }

    int done() const { return m_done; }
    int undone() const { return m_count - m_done; }
    Kind last_done_kind() const { return at(m_done - 1).kind; }
    bool pass_open() const { return m_done > 0 && at(m_done - 1).open; }

    // ---- the clock and note path: nothing here allocates ----------------
    // A note-on has gone into the loop: it belongs to the pass being played,
    // which becomes a step here with its first note (dropping any redo).
    void note_on_in_pass();
    // A note of a pass is stored; the pass is the one of its note-on.
    void pass_note(int64_t start_count, int step, noteEvent event, fineOffset fine = {0, 0});
    // A controller played into the open pass (note_on_in_pass opens it).
    void pass_control(int step, const controlEvent& e);
    // The loop has come round; note-ons from next_count on are the next pass's.
    void end_pass(int64_t next_count);
    // The track captured this loop.
    void captured(const LoopShape& loop, int64_t next_count);

    // ---- messages -------------------------------------------------------
    // The pass being played ends here (before any other step of a message).
    void seal(int64_t count);
    // The lists of dropped steps go back to the ring.
    void tidy(SeqRecorder& ring);
    // The loop is cleared: the ring keeps what it holds and records on, and
    // the lists it overwrites inside the cleared loop, one round of the ring
    // from here, come to the step instead of its spares (overwrite).
    void cleared(SeqRecorder& ring, const LoopShape& loop, int64_t count, int position);
    // How many steps have been made: a note held from before a clear made
    // later was held through it.
    uint32_t made() const { return m_made; }
    // A note held through the clears made after made was stored at step at
    // count: a clear the clock had already handed that step's list gets the
    // note too, so that its loop comes back with it. Nothing here allocates.
    void held_through(uint32_t made, int step, noteEvent event, fineOffset fine, int64_t count, int length);
    // The clock records into step at count: the ring empties it, or hands
    // its list to the clear being kept. Nothing here allocates.
    void overwrite(SeqRecorder& ring, int step, int64_t count);
    // The loop becomes twice as long, its second half a copy of the first.
    LoopChange doubled(SeqRecorder& ring, const LoopShape& loop, int64_t count);
    // The loop keeps its first half; the lists of the second go into the step.
    LoopChange halved(SeqRecorder& ring, const LoopShape& loop, int64_t count, int position);
    // Takes back the last step done, or does again the first undone; the
    // track is at position of now (its loop, Idle or not, in now.state).
    LoopChange undo(SeqRecorder& ring, const LoopShape& now, int64_t count, int position);
    LoopChange redo(SeqRecorder& ring, const LoopShape& now, int64_t count, int position);

private:
    struct Step {
        Kind kind = Kind::pass;
        uint32_t made = 0;  // the steps made up to this one
        bool open = false;        // a pass still being played
        bool small_side = false;  // lists holds what the big shape has beyond the small one
        bool holds_lists = false;
        LoopShape big;
        LoopShape small;  // not looping for a capture or a clear
        // Where the big loop stood when it gave way: it comes back in time
        // with the clock, as if it had gone on playing.
        int64_t anchor_count = 0;
        int anchor_offset = 0;
        // A pass: its note-ons came from since up to until.
        int64_t since = 0;
        int64_t until = 0;
        // A pass: its notes; a clear: the notes held through it that the
        // ring stored in steps whose lists it had already handed on.
        std::vector<PassNote> notes;
        std::vector<std::pair<int16_t, controlEvent>> pass_controls;
        ControlTrack::Lists controls;  // as lists, for the controllers
        std::vector<timestep> lists;  // one a ring step, when used
        // Where the notes of lists lie inside their steps: the ring's, or a step's.
        FineSteps fine;
        std::vector<std::unique_ptr<fineOffset[]>> fine_lists;
        int list_notes = 0;
        // A clear: the ring's lists came to it up to this count (the clock's
        // steps since anchor_count overwrote that many from the cleared place).
        int64_t kept_until = 0;
    };

    Step& at(int k) { return m_steps[static_cast<size_t>((m_first + k) % max_steps)]; }
    const Step& at(int k) const { return m_steps[static_cast<size_t>((m_first + k) % max_steps)]; }
    bool in_history(size_t slot) const;
    Step& begin_step(Kind kind);
    LoopChange shrink(Step& step, SeqRecorder& ring, int64_t count, int position);
    LoopChange grow(Step& step, SeqRecorder& ring, int64_t count);
    void keep_cleared(Step& step, SeqRecorder& ring, const LoopShape& loop, int64_t count, int position);
    // The clear being kept hands on no more lists after count.
    void stop_keeping(int64_t count);
    // clear holds every list of its loop, those the ring still held when
    // it stopped being kept copied from from's lists.
    void complete(Step& clear, const Step& from, SeqRecorder& ring);

    std::array<Step, max_steps> m_steps;
    int m_first = 0;  // the slot of the oldest step
    int m_count = 0;  // steps kept, done and undone
    int m_done = 0;   // of them, those done: the rest can be redone
    uint32_t m_made = 0;
    int64_t m_pass_since = 0;
    // The last step done is a clear whose loop the ring hands on as it records over it.
    bool m_keeping = false;
    size_t m_longest_pass = pass_reserve;
    ControlTrack* m_controls = nullptr;
    // The controllers' lists of a step, one a ring step, all empty.
    static void empty_lists(ControlTrack::Lists& lists, size_t steps);
};

}  // namespace tandrel
