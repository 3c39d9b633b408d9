#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tandrel {

// What a player sends beside the notes. A program change only passes
// through: a loop that sent it on every pass would reload the synth's sound
// under the player's hands, and it has no rest to return to.
enum class ControlKind : uint8_t { cc = 0, bend = 1, touch = 2, polytouch = 3, program = 4 };

// One controller event: its kind, the controller's number (the key of a
// polytouch, the program's number, 0 for bend and touch) and MIDI's own value
// (0-127, a bend 0-16383 with its centre at 8192).
// With finetime, fine is where in its step it was played (FineTime.h).
struct controlEvent {
    uint8_t kind;
    uint8_t number;
    uint16_t value;
    uint8_t fine = 0;
};
static_assert(sizeof(controlEvent) == 6, "a controller event costs about what a note costs");

// The event kept within MIDI's ranges: numbers and values outside them clamped.
controlEvent control_in_range(ControlKind kind, int number, int value);

// Every controller a track can leave somewhere has a slot: the 128
// controllers, bend, channel pressure, and each key's pressure.
constexpr int control_slots = 256 + 128;
int control_slot(const controlEvent& e);
controlEvent control_of_slot(int slot, uint16_t value);
// The value a controller goes back to when a loop stops sounding (the mod
// wheel, the pedals and switches 64-69, bend, pressure); -1 for those that
// have none (volume, pan, ...), which are left as they are.
int rest_value(int slot);

// What one sender (a track's loop, or the live echo) left at its
// destination: each slot's last value, -1 where it sent none since the last rest.
class ControlState {
public:
    ControlState() { m_values.fill(-1); }
    void sent(const controlEvent& e);
    int value(int slot) const { return m_values[static_cast<size_t>(slot)]; }
    // Each slot left away from its rest goes back to it (send(event)); the
    // state forgets what it sent.
    template <class Send>
    void rest(Send send)
    {
        if (!m_any)
            return;
        for (int slot = 0; slot < control_slots; ++slot) {
            const int value = m_values[static_cast<size_t>(slot)];
            const int rest = rest_value(slot);
            if (value >= 0 && rest >= 0 && value != rest)
                send(control_of_slot(slot, static_cast<uint16_t>(rest)));
        }
        m_values.fill(-1);
        m_any = false;
    }

private:
    std::array<int16_t, control_slots> m_values;
    bool m_any = false;
};

// A track's controllers: a list of events for each step of its ring, beside
// the notes' store and never among its records, and what its loop restores
// at its start and has left at its destination.
class ControlTrack {
public:
    explicit ControlTrack(int ring_length);

    // The event joins the step's list; false, and nothing kept, when the
    // step or the track holds the most they may.
    bool record(int step, const controlEvent& e);
    void clear_step(int step);
    bool has_step(int step) const { return !m_steps[static_cast<size_t>(step)].empty(); }
    const std::vector<controlEvent>& step(int step) const { return m_steps[static_cast<size_t>(step)]; }
    size_t count() const { return m_count; }
    int ring_length() const { return static_cast<int>(m_steps.size()); }
    // The memory it holds, for weighing a loaded image.
    size_t bytes() const;

    // The loop (or none) changed: what it restores at its start is found
    // again. The value a controller has at the loop's start is the last the
    // ring held before it, chased back round the ring, else its rest; one
    // that the loop's first step sets needs no restore.
    // Only the steps recorded before the loop are chased: a capture has
    // recorded newer steps after its loop's end (captured(newer)).
    void settle(int loop_start, int loop_steps, bool looping);
    void captured(int newer) { m_newer = newer; }
    // A capture's loop ends after its last note-on, later steps than its
    // start lie at the same place in the beat: what the player sent in the
    // later steps of the ring (up to the capture's own, later in all) joins
    // the loop's step at that place, after what it held, and leaves
    // the later step. The loop takes the bend and the pedal played after its
    // last note.
    void take_later(int loop_start, int loop_steps, int later);
    int newer() const { return m_newer; }
    const std::vector<controlEvent>& restores() const { return m_restores; }

    // The clock: the step's events, after, at the loop's start, the restores
    // of what the last pass left elsewhere. A key's pressure is transposed as
    // its note is. With finetime (ahead, the step after this one) only the
    // step's events that lie on its tick, then those of the next that lie
    // after it, each with its 255ths after the tick in output_when() (empty
    // without finetime: all leave on the tick).
    // Allocates nothing.
    void start_output()
    {
        m_out.clear();
        m_out_when.clear();
    }
    void play(int step, int transpose, bool loop_start, int ahead = -1);
    const std::vector<controlEvent>& output() const { return m_out; }
    const std::vector<uint8_t>& output_when() const { return m_out_when; }

    // What the loop left away from rest goes back (ControlState::rest).
    template <class Send>
    void rest(Send send)
    {
        m_sent.rest(send);
    }
    const ControlState& sent() const { return m_sent; }

    // For the track's history (TrackHistory), which keeps what each of its
    // steps took away, as it keeps the notes' lists: lists holds one list a
    // step of the ring, exchanged for the ring's own.
    using Lists = std::vector<std::vector<controlEvent>>;
    void swap_all(Lists& lists);
    void swap_step(int step, std::vector<controlEvent>& list);
    void copy_step(int from, int to);
    // The latest event equal to e at the step goes.
    void remove(int step, const controlEvent& e);

private:
    std::vector<std::vector<controlEvent>> m_steps;
    size_t m_count = 0;
    int m_newer = 0;
    std::vector<controlEvent> m_restores;
    std::vector<controlEvent> m_out;
    std::vector<uint8_t> m_out_when;
    ControlState m_sent;
};

}  // namespace tandrel
