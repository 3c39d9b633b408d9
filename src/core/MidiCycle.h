#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Controls.h"
#include "core/NoteQueue.h"
#include "core/PendingOffs.h"
#include "core/Phrase.h"
#include "core/SeqRecorder.h"
#include "core/TrackHistory.h"

namespace tandrel {

class FineQueue;

enum CycleState { Idle = 0, Playing = 1, Muted = 2, Armed = 3, Capturing = 4 };

// The quantum of each quantisation 1..4, and the phases (of a position within
// its beat, taken as a distance from the beat) on which a quantum begins: the
// quantum divides the beat, so the phase alone tells whether the position does.
inline constexpr int quantum_steps[] = {0, steps_per_beat, steps_per_beat / 2, steps_per_beat / 3,
                                        steps_per_beat / 4};
static_assert(steps_per_beat % 12 == 0, "every quantum is a whole number of steps");
constexpr uint32_t quantum_boundaries(int quantum)
{
    uint32_t mask = 0;
    for (int p = 0; p < steps_per_beat; p += quantum)
        mask |= uint32_t(1) << p;
    return mask;
}
inline constexpr uint32_t boundary_phases[] = {0, quantum_boundaries(quantum_steps[1]),
                                               quantum_boundaries(quantum_steps[2]),
                                               quantum_boundaries(quantum_steps[3]),
                                               quantum_boundaries(quantum_steps[4])};

// The word for a track state ("idle", "playing", ...); "" for a value that names none.
const char* get_state_name(int state);

// The loop is the beats * steps_per_beat steps that end offset steps before position,
// wrapped into a ring of length steps, however short the ring.
void calculate_loop_bounds(int position, int offset, int beats, int length, int& start, int& end);

// A multimap kept as a vector in key order, equal keys in the order they were
// added. Few notes are held at once, and once the vector has reached the most
// ever held, holding and ending notes allocate nothing.
template <class Key, class T>
class FlatMultimap {
public:
    using value_type = std::pair<Key, T>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator emplace(Key key, T value) { return m_entries.insert(upper_bound(key), {key, value}); }
    iterator erase(const_iterator at) { return m_entries.erase(at); }
    void clear() { m_entries.clear(); }
    iterator lower_bound(Key key)
    {
        return std::lower_bound(m_entries.begin(), m_entries.end(), key,
                                [](const value_type& e, Key k) { return e.first < k; });
    }
    iterator upper_bound(Key key)
    {
        return std::upper_bound(m_entries.begin(), m_entries.end(), key,
                                [](Key k, const value_type& e) { return k < e.first; });
    }
    size_t count(Key key) const
    {
        auto range = std::equal_range(m_entries.begin(), m_entries.end(), value_type{key, T{}},
                                      [](const value_type& a, const value_type& b) { return a.first < b.first; });
        return static_cast<size_t>(range.second - range.first);
    }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }

private:
    std::vector<value_type> m_entries;
};

// Where a track stands, as a file keeps it beside its notes.
struct TrackPlace {
    int32_t state = Idle;
    int16_t position = 0;
    int64_t step_count = 0;
    int32_t max_length = 0;
    int32_t loop_start = 0;
    int32_t loop_end = 0;
    int32_t play_position = 0;
    int32_t quantize = 0;
    bool resync = false;
};

// A track as a file gives it back: where it stands, and its notes.
struct TrackImage {
    TrackPlace place;
    RingStore ring;  // its lists; after the load, the lists the track held
    FineSteps fine;  // where the notes of ring lie inside their steps, when the file says
    // Its controllers, when the file has any; after the load, the track's own.
    std::unique_ptr<ControlTrack> controls;
    // What the clock will need of it (MidiCycle::clock_needs), found where
    // the image is built, so that a load need not walk its notes again.
    struct Needs {
        size_t notes = 0;  // in the loop it plays
        size_t owed = 0;   // note-offs its notes may owe at once
        int capture_beats = -1;  // the capture length they were found for
    } needs;
};

// What a track takes from its container, not from its file: a track made
// by a load has them as a track made with the object has.
struct TrackSettings {
    bool arm_mode = false;
    bool overdub = false;
    bool finetime = false;
};

class MidiCycle {
public:
    struct noteOnInfo {
        uint8_t velocity;
        int64_t start_count;
        int16_t start_step;
        bool overdub = false;  // played into the loop: a note of the pass of its note-on
        uint8_t fine = 0;      // where in its step (FineTime.h)
        uint32_t made = 0;     // the history's steps made before it: it is held through those made after
        bool placed = false;   // begun with finetime, which keeps where in its step
    };

    explicit MidiCycle(int max_length, TrackSettings settings = {});
    MidiCycle();
    MidiCycle(MidiCycle&&) noexcept = default;
    MidiCycle& operator=(MidiCycle&&) noexcept = default;
    MidiCycle(const MidiCycle&) = delete;
    MidiCycle& operator=(const MidiCycle&) = delete;

    // Read-only views for the container, the file code and the tests.
    int state() const { return m_state; }
    int position() const { return m_position; }
    int64_t step_count() const { return m_step_count; }
    int play_position() const { return m_play_position; }
    // The next step played waits for a boundary of the track's quantum.
    bool resync() const { return m_resync; }
    int steps_since_note() const
    {
        return m_steps_since_note < INT_MAX ? static_cast<int>(m_steps_since_note) : INT_MAX;
    }
    // No note-on has come since the last step.
    bool no_note_on() const { return m_no_note_on; }
    // Steps of a capture still to go before it commits.
    int countdown() const { return m_countdown; }
    // The note-offs owed for the notes the track has played.
    const PendingOffs& pending_offs() const { return m_pending_offs; }
    int loop_beats() const { return m_loop_beats; }
    int loop_start() const { return m_loop_start; }
    int loop_end() const { return m_loop_end; }
    int max_length() const { return m_max_length; }
    int transpose() const { return m_transpose; }
    int quantisation() const { return m_quantize; }
    const SeqRecorder& recorder() const { return m_recorder; }
    bool arm_mode() const { return m_arm_mode; }
    bool overdub() const { return m_overdub; }
    // The notes held now (key, when and how hard it went down), in key order.
    const FlatMultimap<uint8_t, noteOnInfo>& held_notes() const { return m_held_notes; }
    // What the last tick or flush sent, where it went: the track's own list, or a container's queue, which holds
    // the events as the track put them until it is sent from or grows (the
    // container has the track keep a copy before it moves any of them).
    NoteView output() const
    {
        return m_out != nullptr ? NoteView(*m_out, m_out_first, m_out_count) : NoteView(m_output);
    }
    // The most events the track sends at once without allocating.
    size_t output_room() const { return m_output.capacity(); }
    // The events the last tick put in a container's queue become the
    // track's own output, as they were.
    void keep_output()
    {
        if (m_out == nullptr)
            return;
        m_output.resize(m_out_count);
        const routedNote* const sent = m_out_count != 0 ? &m_out->stored(m_out_first) : nullptr;
        noteEvent* const kept = m_output.data();
        for (size_t i = 0; i < m_out_count; ++i)
            kept[i] = sent[i].second;
        m_out = nullptr;
    }
    // With finetime, for each event of output() the 255ths of a step after
    // the tick at which it is due; empty otherwise, or when the tick put its
    // events in a container's queues, and then all are due now.
    // The note-offs that fell due come first then, and own_offs() is 0.
    const std::vector<uint8_t>& output_when() const
    {
        return !m_finetime ? no_whens : m_output_when;
    }
    bool finetime() const { return m_finetime; }
    // Of a tick that sent something: how many of its last events end notes
    // of length 0 it played, and how many note-offs fell due for earlier notes.
    int own_offs() const { return m_own_offs; }
    int due_offs() const { return m_due_offs; }
    // The note-offs owed for notes played.
    size_t owed_offs() const { return m_pending_offs.size(); }
    // Playing and Muted tracks hold a loop; the others play nothing.
    bool has_loop() const { return m_state == Playing || m_state == Muted; }
    // Steps from the loop's start to its end; bounds that are equal are the whole ring.
    int loop_steps() const;
    // The state last shown on the screen differs from the state now.
    bool state_unshown() const { return m_state != m_last_state; }
    // What the screen showed is the screen's record, not the track's music.
    void state_shown() const { m_last_state = m_state; }
    TrackPlace place() const;

    // The settings a track follows from its container: arm mode, overdub,
    // and finetime, with which a note keeps where it lay inside its steps
    // and the track plays it there, unless the track is quantised.
    // Its transposition and quantisation are set by the container one track
    // at a time; the quantisation is also the file's, the others are not.
    void follow(TrackSettings settings);
    void set_transpose(int semitones) { m_transpose = semitones; }
    void mute();
    void unmute();
    // The track stands where place says, on the ring's lists; ring gets the
    // lists the track held (SeqRecorder::take_ring). capture_beats is the
    // container's capture length, for a track left armed or capturing.
    // fine, when given, holds the offsets of the ring's notes; the offsets
    // the track held go there. Without it the ring holds none.
    void restore(const TrackPlace& place, RingStore& ring, int capture_beats, FineSteps* fine = nullptr,
                 std::unique_ptr<ControlTrack>* controls = nullptr);
    // The track owes a note-off of key at the step count due, as for a note
    // it has sent; it goes out with the others it owes.
    void owe_note_off(int64_t due, uint8_t key) { m_pending_offs.emplace(due, key); }
    // The note played from the step, of the key as stored, is no longer in
    // the loop (a change took it away).
    bool note_gone(int step, uint8_t note) const;
    // A note the track played, from the step with the key as stored, never
    // sounded (finetime had delayed it): the track no longer owes its note-off.
    void forget_note_off(int step, uint8_t note);

    // What the clock will need for this image's loop (or, armed or
    // capturing, its ring), taken before restore; the image's needs, when
    // they were found for this capture length, or found here.
    void reserve_for(const TrackImage& image, int capture_beats);
    static TrackImage::Needs clock_needs(const TrackImage& image, int capture_beats);
    // What the clock needs of lists that loop steps steps from start, or
    // of the whole ring, for a capture of steps to come.
    static TrackImage::Needs loop_needs(const std::vector<timestep>& lists, bool looping, int start, int steps);
    // fine: where in its step the note (or its end) lies (FineTime.h); kept
    // only with finetime.
    void note_event(uint8_t note, uint8_t velocity, uint8_t fine = 0);
    void loop(int beats);
    void commit_loop();
    // A capture that finds its length (Phrase.h): the last phrase played
    // becomes the loop, at once when it is all recorded, else when the
    // clock reaches its end; in arm mode the track arms, and the capture
    // ends at the first bar line after a bar of silence (bar_line). An
    // idle track that holds no phrase stays idle.
    void capture_auto(const BarGrid& grid);
    // A capture of automatic length still looking for the phrase's end.
    bool waits_for_bar() const { return m_state == Capturing && m_auto && m_auto_steps == 0; }
    // The tick coming now starts a bar (grid.ticks_to_bar is 0).
    void bar_line(const BarGrid& grid);
    void quantize(int q);
    void legalize();
    // Every held note ends now, stored as if its note-off had come.
    void end_held_notes();
    // After a load has replaced the ring and the loop: what the track derives
    // from them follows the new ring (capture_beats is the container's length).
    void loaded(int capture_beats);
    // The track becomes a Playing loop of beats from step 0 that holds only
    // these notes, (step in the loop, note), and plays it from its start on
    // the next beat.
    // offsets, when given, holds one for each note; controls, when given,
    // the clip's controllers, (step in the loop, event) in time order.
    void play_clip(const std::vector<std::pair<int, noteEvent>>& notes, int beats,
                   const std::vector<fineOffset>* offsets = nullptr,
                   const std::vector<std::pair<int, controlEvent>>* controls = nullptr);
    NoteView tick(int phase)
    {
        if (quiet_ticks(phase, 1) != 0)
            step_quietly();
        else
            busy_tick(phase);
        return output();
    }
    // The rule of sleep, the one place that says whether a tick may be
    // passed over: how many ticks, from the one of this phase on and up to
    // most, the track is sure only to move on a step in, sending, storing and
    // clearing nothing; 0 when it is not sure. Its container steps it on
    // through them (step_quietly) without asking again, unless it changes.
    int quiet_ticks(int phase, int most) const;
    // What quiet ticks do: the track moves on a step each, and sends nothing.
    void step_quietly(int64_t ticks = 1)
    {
        m_out = &nothing_sent;
        m_out_count = 0;
        if (m_controls)
            m_controls->start_output();
        if (plays_every_step())
            m_play_position += static_cast<int>(ticks);
        m_position = static_cast<int16_t>(m_position + ticks);
        m_step_count += ticks;
        // The clock passed take_due over up to the last of them.
        m_pending_offs.skipped(m_step_count - 1);
        m_steps_since_note += ticks;
    }
    // Any other tick, or one whose phase is not the track's, which does
    // nothing. It returns how many events the tick sent, which the track
    // keeps; or a container has them put at the end of its queue, to dest,
    // and with finetime those due after the tick in its delayed queue, as
    // the track's of that index: then it returns how many are due now.
    size_t busy_tick(int phase);
    size_t busy_tick(int phase, NoteQueue& out, int dest, FineQueue& later, int track);
    NoteView flush();

    // A controller played into the track: kept in its ring (idle, armed or
    // capturing) or its loop (with overdub), at the step of a note played
    // now; it starts no capture. false when a bound dropped it.
    // fine: where in its step it was played, kept only with finetime.
    bool control_event(controlEvent e, uint8_t fine = 0);
    // The controllers of the track's ring and loop; null until one came.
    const ControlTrack* controls() const { return m_controls.get(); }
    // What the last tick or message sent of them (empty without any).
    const std::vector<controlEvent>& control_output() const
    {
        return m_controls ? m_controls->output() : no_controls;
    }
    // What the loop left away from rest at its destination goes back
    // (send(event)): the loop stopped sounding there.
    template <class Send>
    void rest_controls(Send send)
    {
        if (m_controls)
            m_controls->rest(send);
    }

    // The track's history: "" when done, else why not. What stops sounding
    // through them is in output() (note-offs of notes that stopped existing).
    std::string undo();
    std::string redo();
    std::string double_loop();
    std::string halve_loop();
    const TrackHistory& history() const { return m_history; }

private:
    LoopShape shape() const;
    void take(const LoopChange& change);
    // Before a step of a message: held notes end, the pass being played too.
    void close_pass();
    // The fields keep the order they had when every one was open, so that
    // the clock reads the same cache lines.
    SeqRecorder m_recorder;
    int m_state;
    mutable int m_last_state;
    int16_t m_position;
    int64_t m_step_count;
    int m_max_length;
    int m_loop_beats;
    FlatMultimap<uint8_t, noteOnInfo> m_held_notes;
    PendingOffs m_pending_offs;
    int m_loop_start;
    int m_loop_end;
    int m_play_position;
    int m_quantize;
    bool m_resync;
    bool m_overdub;
    // Counted on without a bound, so that a quiet tick only adds one;
    // steps_since_note() stops at INT_MAX.
    int64_t m_steps_since_note;
    bool m_no_note_on;
    // What a message or a tick of the track's own sends: the container
    // routes it.
    std::vector<noteEvent> m_output;
    // The container's queue the last busy tick put its events in, where they
    // lie in its storage, and how many; m_out is null when they are m_output's.
    const NoteQueue* m_out = nullptr;
    size_t m_out_first = 0;
    size_t m_out_count = 0;
    static inline const std::vector<uint8_t> no_whens{};
    // What a quiet tick sent: nothing, of no queue.
    static inline const NoteQueue nothing_sent{};
    int m_transpose;
    bool m_arm_mode;
    int m_countdown;
    TrackHistory m_history;
    int m_own_offs = 0;
    int m_due_offs = 0;
    // The note-offs the loop may owe at once, as the room last taken for
    // them counted them: a note played into the loop adds its own.
    size_t m_offs_room = 0;
    bool m_finetime = false;
    std::vector<uint8_t> m_output_when;
    // With finetime, the note-offs of notes of no length played on this tick,
    // as (key, when): they follow the notes.
    std::vector<std::pair<uint8_t, uint8_t>> m_zero_offs;
    // The track's controllers, beside its notes; made by the first that comes.
    std::unique_ptr<ControlTrack> m_controls;
    static inline const std::vector<controlEvent> no_controls{};
    // A capture of automatic length: the step count of its first note (or
    // the ring's oldest step), and its loop once found (m_auto_steps 0: not yet).
    bool m_auto = false;
    int64_t m_auto_from = 0;
    int64_t m_auto_start = 0;
    int m_auto_steps = 0;
    std::vector<int> m_phrase_scratch;
    Phrase phrase_up_to(int64_t origin, int64_t from, int silence);
    bool settle_auto(const BarGrid& grid);
    void commit_auto();
    // A step the clock must not pass over: it holds notes or controllers, or
    // it is the loop's start, where controllers are restored.
    bool step_busy(int step) const
    {
        return m_recorder.has_step(step) ||
               (m_controls && (m_controls->has_step(step) ||
                               (step == m_loop_start && !m_controls->restores().empty())));
    }

    // With finetime, a step the tick before must read: its notes that keep
    // offsets, or its controllers, may lie after that tick.
    bool step_ahead(int step) const
    {
        return (m_recorder.keeps_offsets() && m_recorder.has_step(step) &&
                m_recorder.fine_offsets(step, m_recorder.step_list(step).size()) != nullptr) ||
               (m_controls && m_controls->has_step(step));
    }

    // step % m_max_length, without dividing for a step already inside the ring.
    int wrap(int step) const
    {
        return static_cast<unsigned>(step) < static_cast<unsigned>(m_max_length) ? step : step % m_max_length;
    }
    int next_in_loop(int step) const
    {
        const int next = wrap(step + 1);
        return next == m_loop_end ? m_loop_start : next;
    }
    // Where a tick sends: a container's queue (QueueSink) or the track's own
    // list (ListSink), in MidiCycle.cpp.
    template <class Sink>
    size_t tick_into(int phase, Sink& out);
    template <class Sink>
    void play_step(Sink& out);
    template <class Sink>
    void play_list(Sink& out, const timestep& list);
    template <class Sink>
    void play_fine(Sink& out);
    // The steps a loop at position can move on by one at a time before it
    // ends or wraps round the ring.
    int steps_to_wrap(int position) const
    {
        return (m_loop_end > position ? m_loop_end : m_max_length) - 1 - position;
    }
    // A loop that plays a step a tick: only 1..4 name a quantum.
    bool plays_every_step() const { return m_state == Playing && (m_quantize < 1 || m_quantize > 4); }
    // The room the clock needs while this loop plays (or the ring, for the
    // capture it arms), taken by the message that makes it needed.
    void make_ready();
    void make_room(size_t notes, size_t owed);
    void make_ready_for(int step, const noteEvent& added);
    int ready_steps() const;
    template <class Sink>
    void order_offs(Sink& out, size_t base, size_t ended);
    // A message's output starts here, in the track's own list.
    void start_output()
    {
        m_out = nullptr;
        m_output.clear();
        if (m_controls)
            m_controls->start_output();
    }
};

// Tick j of the quiet ticks stands at position + j and moves to position +
// j + 1, no wrap of the ring and no end of the loop, so that its phase stays
// the clock's and its steps are a sum. Whatever else a tick would do (a
// note-on counted from, a note-off due, a step to play, a list to empty, a
// boundary of the quantum, a pass that ends, a countdown) is not quiet.
inline int MidiCycle::quiet_ticks(int phase, int most) const
{
    const int position = m_position;
    if (position < 0 || !m_no_note_on)
        return 0;
    const int state = m_state;
    // A ring that holds no note and no controller holds no list: no step to
    // look at.
    const auto empty = [this] { return m_recorder.note_count() == 0 && (!m_controls || m_controls->count() == 0); };
    int ticks = 0;
    if (state == Playing) {
        most = std::min(most, steps_to_wrap(position));
        if (m_quantize >= 1 && m_quantize <= 4) {
            // Up to the next boundary of the quantum, which reads.
            const int quantum = quantum_steps[m_quantize];
            ticks = std::min(most, (quantum - position % quantum) % quantum);
        } else if (m_play_position != position) {
            // A play position left ahead by a quantum is set back by the
            // next tick that plays.
            return 0;
        } else if (empty()) {
            ticks = most;
        } else if (!m_finetime || (!m_recorder.keeps_offsets() && !m_controls)) {
            while (ticks < most && !step_busy(position + ticks))
                ++ticks;
        } else {
            // With finetime a tick also plays what lies after it in the next step.
            while (ticks < most && !step_busy(position + ticks) && !step_ahead(position + ticks + 1))
                ++ticks;
        }
    } else if (state == Idle || state == Armed) {
        // Each tick enters a step that must hold no list, or it would empty it.
        most = std::min(most, m_max_length - 1 - position);
        if (empty())
            ticks = most;
        else
            while (ticks < most && !step_busy(position + ticks + 1))
                ++ticks;
    } else if (state == Muted) {
        ticks = std::min(most, steps_to_wrap(position));
    }
    // The phase last: most ticks of a busy track end above, on a step.
    if (ticks <= 0 || static_cast<unsigned>(position) % steps_per_beat != static_cast<unsigned>(phase))
        return 0;
    return static_cast<int>(m_pending_offs.nothing_due_for(m_step_count, ticks));
}

}  // namespace tandrel
