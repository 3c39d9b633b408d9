#include "core/MidiCycle.h"

#include <algorithm>
#include <climits>

namespace tandrel {

namespace {
// The quantum of each quantisation 1..4, and the phases (of a position within
// its beat, taken as a distance from the beat) on which a quantum begins: the
// quantum divides the beat, so the phase alone tells whether the position does.
constexpr int quanta[] = {0, steps_per_beat, steps_per_beat / 2, steps_per_beat / 3, steps_per_beat / 4};
static_assert(steps_per_beat % 12 == 0, "every quantum is a whole number of steps");
constexpr uint32_t boundaries(int quantum)
{
    uint32_t mask = 0;
    for (int p = 0; p < steps_per_beat; p += quantum)
        mask |= uint32_t(1) << p;
    return mask;
}
constexpr uint32_t boundary_phases[] = {0, boundaries(quanta[1]), boundaries(quanta[2]), boundaries(quanta[3]),
                                       boundaries(quanta[4])};
}  // namespace

namespace {
int ring_step(int64_t step, int length)
{
    const int64_t r = step % length;
    return static_cast<int>(r < 0 ? r + length : r);
}
}  // namespace

const char* get_state_name(int state)
{
    static const char* const names[] = {"idle", "playing", "muted", "armed", "capturing"};
    if (state < Idle || state > Capturing)
        return "";
    return names[state];
}

void calculate_loop_bounds(int position, int offset, int beats, int length, int& start, int& end)
{
    end = ring_step(static_cast<int64_t>(position) - offset, length);
    start = ring_step(static_cast<int64_t>(end) - static_cast<int64_t>(beats) * steps_per_beat, length);
}

MidiCycle::MidiCycle(int max_length, TrackSettings settings)
    : m_recorder(max_length),
      m_state(Idle),
      m_last_state(Idle),
      m_position(0),
      m_step_count(0),
      m_max_length(max_length),
      m_loop_beats(0),
      m_loop_start(0),
      m_loop_end(0),
      m_play_position(0),
      m_quantize(0),
      m_resync(false),
      m_overdub(settings.overdub),
      m_steps_since_note(0),
      m_no_note_on(true),
      m_transpose(0),
      m_arm_mode(settings.arm_mode),
      m_countdown(0),
      m_finetime(settings.finetime)
{
    TANDREL_ASSERT(max_length < (1 << 16));
}

MidiCycle::MidiCycle() : MidiCycle(12) {}

int MidiCycle::loop_steps() const
{
    const int steps = ring_step(static_cast<int64_t>(m_loop_end) - m_loop_start, m_max_length);
    return steps == 0 ? m_max_length : steps;
}

TrackPlace MidiCycle::place() const
{
    return {m_state, m_position, m_step_count, m_max_length, m_loop_start, m_loop_end, m_play_position, m_quantize,
            m_resync};
}

void MidiCycle::follow(TrackSettings settings)
{
    m_arm_mode = settings.arm_mode;
    m_overdub = settings.overdub;
    m_finetime = settings.finetime;
    if (m_overdub)
        m_history.prepare();
}

void MidiCycle::mute()
{
    if (m_state == Playing)
        m_state = Muted;
}

// The loop comes back on its own quantum, as when it started.
void MidiCycle::unmute()
{
    if (m_state == Muted) {
        m_resync = true;
        m_state = Playing;
    }
}

void MidiCycle::restore(const TrackPlace& p, std::vector<std::unique_ptr<timestep>>& steps, int notes,
                        int capture_beats, FineSteps* fine)
{
    TANDREL_ASSERT(static_cast<size_t>(p.max_length) == steps.size());
    m_recorder.swap_steps(steps, notes);
    FineSteps none;
    m_recorder.swap_fine(fine ? *fine : none);
    m_state = p.state;
    m_position = p.position;
    m_step_count = p.step_count;
    m_max_length = p.max_length;
    m_loop_start = p.loop_start;
    m_loop_end = p.loop_end;
    m_play_position = p.play_position;
    m_quantize = p.quantize;
    m_resync = p.resync;
    m_history.reset();
    loaded(capture_beats);
}

void MidiCycle::note_event(uint8_t note, uint8_t velocity, uint8_t fine)
{
    if (!m_finetime)
        fine = 0;
    if (velocity != 0) {
        if (m_state == Armed) {
            m_state = Capturing;
            m_countdown = m_loop_beats * steps_per_beat - 3;
        } else if (m_state != Idle && m_state != Capturing && !m_overdub) {
            m_no_note_on = false;
            return;
        }
        const bool overdub = has_loop();
        if (overdub)
            m_history.note_on_in_pass();
        m_held_notes.emplace(note, noteOnInfo{velocity, m_step_count, m_position, overdub, fine});
        m_no_note_on = false;
        return;
    }
    // lower_bound, not find: find may return any entry of the key, and the
    // earliest note-on must be the one completed.
    auto held = m_held_notes.lower_bound(note);
    if (held == m_held_notes.end() || held->first != note)
        return;
    auto length = static_cast<int16_t>(m_step_count - held->second.start_count);
    if (length < 0) {
        length = steps_per_beat;
        fine = 0;
    }
    const noteEvent stored{note, held->second.velocity, length};
    if (m_recorder.add_note(held->second.start_step, stored, {held->second.fine, fine}) && held->second.overdub)
        m_history.pass_note(held->second.start_count, held->second.start_step, stored);
    m_held_notes.erase(held);
}

void MidiCycle::loop(int beats)
{
    // A loop can be no longer than the ring that holds it.
    const int ring_beats = m_max_length / steps_per_beat;
    if (beats > ring_beats)
        beats = ring_beats;
    if (beats <= 0 && has_loop()) {
        // A clear is a step: the loop goes into the history, whole.
        close_pass();
        m_history.cleared(m_recorder, shape(), m_step_count, m_position);
    }
    if (beats > 0)
        m_history.prepare();
    m_loop_beats = beats;
    if (beats <= 0)
        m_state = Idle;
    else if (m_arm_mode)
        m_state = Armed;
    else
        commit_loop();
}

// step % m_max_length, without dividing for a step already inside the ring.
int MidiCycle::wrap(int step) const
{
    return static_cast<unsigned>(step) < static_cast<unsigned>(m_max_length) ? step : step % m_max_length;
}

int MidiCycle::next_in_loop(int step) const
{
    const int next = wrap(step + 1);
    return next == m_loop_end ? m_loop_start : next;
}

void MidiCycle::commit_loop()
{
    const int offset = m_steps_since_note < steps_per_beat ? m_steps_since_note : steps_per_beat;
    m_state = Playing;
    calculate_loop_bounds(m_position, offset, m_loop_beats, m_max_length, m_loop_start, m_loop_end);
    m_resync = true;
    int step = m_loop_start;
    for (int i = 0; i < offset; ++i)
        step = next_in_loop(step);
    m_position = static_cast<int16_t>(step);
    m_play_position = step;
    m_history.captured(shape(), m_step_count);
}

void MidiCycle::quantize(int q)
{
    if (q < 0 || q > 4)
        return;
    m_quantize = q;
    m_resync = true;
}

void MidiCycle::legalize()
{
    auto inside = [this](int step) { return step >= 0 && step < m_max_length; };
    if (inside(m_position) && inside(m_loop_start) && inside(m_loop_end))
        return;
    m_position = 0;
    m_loop_start = 0;
    m_loop_end = 0;
    m_state = Idle;
}

void MidiCycle::end_held_notes()
{
    while (!m_held_notes.empty())
        note_event(m_held_notes.begin()->first, 0);
}

void MidiCycle::loaded(int capture_beats)
{
    legalize();
    const int ring_beats = m_max_length / steps_per_beat;
    switch (m_state) {
    case Playing:
    case Muted:
        m_loop_beats = loop_steps() / steps_per_beat;
        break;
    case Armed:
    case Capturing:
        // The file keeps no length of its own for the capture: it takes the
        // container's, within the new ring; nothing to capture is no capture.
        m_loop_beats = std::clamp(capture_beats, 0, ring_beats);
        if (m_loop_beats == 0)
            m_state = Idle;
        else if (m_state == Capturing)
            m_countdown = m_loop_beats * steps_per_beat - 3;
        break;
    default:
        m_loop_beats = 0;
        break;
    }
}

void MidiCycle::play_clip(const std::vector<std::pair<int, noteEvent>>& notes, int beats,
                          const std::vector<fineOffset>* offsets)
{
    TANDREL_ASSERT(!offsets || offsets->size() == notes.size());
    const int steps = beats * steps_per_beat;
    TANDREL_ASSERT(beats > 0 && steps <= m_max_length);
    for (int s = 0; s < m_recorder.size(); ++s)
        m_recorder.clear_step(s);
    for (size_t i = 0; i < notes.size(); ++i) {
        const auto& [step, note] = notes[i];
        TANDREL_ASSERT(step >= 0 && step < steps);
        m_recorder.add_note(step, note, offsets ? (*offsets)[i] : fineOffset{0, 0});
    }
    m_history.reset();
    m_loop_beats = beats;
    m_loop_start = 0;
    m_loop_end = steps % m_max_length;
    // Position 0 waits for the clock's phase 0, and then plays step 0.
    m_position = 0;
    m_play_position = 0;
    m_resync = true;
    m_state = Playing;
}

template <bool Fine>
inline void MidiCycle::play_step()
{
    if (m_recorder.has_step(m_play_position)) {
        const timestep& list = m_recorder.get_step(m_play_position);
        for (size_t i = 0; i < list.size(); ++i) {
            const noteEvent& stored = list[i];
            noteEvent played = stored;
            played.note = transposed_key(stored.note, m_transpose);
            m_output.push_back(played);
            const uint16_t origin = static_cast<uint16_t>(m_play_position);
            if constexpr (Fine) {
                m_output_when.push_back(0);
                if (played.length == 0)
                    m_zero_offs.emplace_back(played.note, 0);
                else
                    m_pending_offs.emplace(m_step_count + played.length, played.note, origin, stored.note);
            } else {
                m_pending_offs.emplace(m_step_count + played.length, played.note, origin, stored.note);
            }
        }
    }
    m_play_position = next_in_loop(m_play_position);
}

// The notes of the step played now that lie on its tick, then those of the
// next step that lie after this tick, at their place; the tick before played
// those of this step. A note-off lies after its note, at the least with it.
void MidiCycle::play_fine()
{
    const int next = next_in_loop(m_play_position);
    for (const int step : {m_play_position, next}) {
        if (!m_recorder.has_step(step))
            continue;
        const bool ahead = step != m_play_position;
        const timestep& list = m_recorder.get_step(step);
        for (size_t i = 0; i < list.size(); ++i) {
            const fineOffset at = m_recorder.fine_offset(step, i, list.size());
            if ((at.on != 0) != ahead)
                continue;
            noteEvent played = list[i];
            const uint8_t stored_key = played.note;
            played.note = transposed_key(played.note, m_transpose);
            const int on = ahead ? fine_after_tick(at.on) : 0;
            // The end in steps from this tick, and where in its step.
            int64_t end = played.length + (ahead ? 1 : 0);
            int off = 0;
            if (at.off != 0) {
                --end;
                off = fine_after_tick(at.off);
            }
            if (end < 0 || (end == 0 && off < on)) {
                end = 0;
                off = on;
            }
            m_output.push_back(played);
            m_output_when.push_back(static_cast<uint8_t>(on));
            if (end == 0)
                m_zero_offs.emplace_back(played.note, static_cast<uint8_t>(off));
            else
                m_pending_offs.emplace(m_step_count + end, played.note, static_cast<uint16_t>(step), stored_key,
                                       static_cast<uint8_t>(off));
        }
    }
    m_play_position = next;
}

const std::vector<noteEvent>& MidiCycle::tick(int phase)
{
    m_output.clear();
    m_output_when.clear();
    // An unsigned remainder by a constant is a multiplication and a shift.
    const int position_phase = m_position >= 0 ? static_cast<int>(static_cast<unsigned>(m_position) % steps_per_beat)
                                               : m_position % steps_per_beat;
    if (position_phase != phase)
        return m_output;

    int state = m_state;
    if (state == Capturing) {
        // A countdown that is not positive (only a loaded track can hold one)
        // commits too, rather than counting down for ever.
        if (m_countdown-- <= 0) {
            commit_loop();
            state = Playing;
        } else {
            state = Idle;
        }
    }

    // With finetime the note-offs due go first: one due at the moment a note
    // of its key begins ends the old note, not the new one.
    const bool fine = m_finetime;
    if (fine) {
        m_pending_offs.take_due(m_step_count, [this](uint8_t key, uint8_t when) {
            m_output.push_back({key, 0, 0});
            m_output_when.push_back(when);
        });
        m_zero_offs.clear();
    }

    switch (state) {
    case Muted:
        m_position = static_cast<int16_t>(next_in_loop(m_position));
        if (m_position == m_loop_start)
            m_history.end_pass(m_step_count + 1);
        break;
    case Playing: {
        // Only 1..4 name a quantum; anything else (from a file) plays unquantised.
        if (m_quantize < 1 || m_quantize > 4) {
            m_play_position = m_position;
            if (fine)
                play_fine();
            else
                play_step<false>();
        } else {
            int steps = 0;
            const int quantum = quanta[m_quantize];
            // A capture in this tick has moved the position: the boundary is
            // that of the step the loop plays now, which in a ring of no whole
            // number of beats need not share the clock's phase.
            const int beat_distance = static_cast<int>(static_cast<unsigned>(m_position) % steps_per_beat);
            if ((boundary_phases[m_quantize] >> beat_distance) & 1) {
                if (m_resync) {
                    m_play_position = m_position;
                    m_resync = false;
                    steps = quantum / 2 + 1;
                } else {
                    steps = quantum;
                }
            }
            // On its boundaries exactly, with finetime too.
            for (int i = 0; i < steps; ++i) {
                if (fine)
                    play_step<true>();
                else
                    play_step<false>();
            }
        }
        m_position = static_cast<int16_t>(next_in_loop(m_position));
        if (m_position == m_loop_start)
            m_history.end_pass(m_step_count + 1);
        break;
    }
    default: {
        // The ring records into a step it has just emptied, overwriting the oldest.
        const int next = wrap(m_position + 1);
        m_recorder.clear_step(next);
        m_position = static_cast<int16_t>(next);
        break;
    }
    }

    if (fine) {
        for (const auto& [key, when] : m_zero_offs) {
            m_output.push_back({key, 0, 0});
            m_output_when.push_back(when);
        }
    } else {
        m_pending_offs.take_due(m_step_count, [this](uint8_t key) { m_output.push_back({key, 0, 0}); });
    }
    ++m_step_count;
    if (m_no_note_on) {
        if (m_steps_since_note < INT_MAX)
            ++m_steps_since_note;
    } else {
        m_steps_since_note = 0;
    }
    m_no_note_on = true;
    return m_output;
}

const std::vector<noteEvent>& MidiCycle::flush()
{
    m_output.clear();
    m_output_when.clear();
    m_pending_offs.take_all([this](uint8_t key) { m_output.push_back({key, 0, 0}); });
    return m_output;
}

namespace {
std::string beats_text(int steps)
{
    std::string text = std::to_string(steps / steps_per_beat) + (steps / steps_per_beat == 1 ? " beat" : " beats");
    if (steps % steps_per_beat != 0)
        text += " and " + std::to_string(steps % steps_per_beat) + " steps";
    return text;
}
}  // namespace

LoopShape MidiCycle::shape() const
{
    return {has_loop(), m_state, m_loop_start, has_loop() ? loop_steps() : 0};
}

void MidiCycle::close_pass()
{
    end_held_notes();
    m_history.seal(m_step_count);
    m_history.prepare();
}

// A loop that comes back, or changes its length, plays from its new place on
// its own quantum; notes that stopped existing stop sounding now.
void MidiCycle::take(const LoopChange& change)
{
    m_output.clear();
    if (change.reshaped) {
        if (!change.looping) {
            m_state = Idle;
            m_loop_beats = 0;
        } else {
            if (change.state >= 0)
                m_state = change.state;
            m_loop_start = change.start;
            m_loop_end = ring_step(static_cast<int64_t>(change.start) + change.steps, m_max_length);
            m_loop_beats = change.steps / steps_per_beat;
            if (change.position >= 0)
                m_position = static_cast<int16_t>(change.position);
            m_play_position = m_position;
            m_resync = true;
        }
    }
    if (!change.removed)
        return;
    const int steps = has_loop() ? loop_steps() : 0;
    auto gone = [this, steps](int step, uint8_t note) {
        if (ring_step(static_cast<int64_t>(step) - m_loop_start, m_max_length) >= steps || !m_recorder.has_step(step))
            return true;
        for (const noteEvent& e : m_recorder.get_step(step))
            if (e.note == note)
                return false;
        return true;
    };
    m_pending_offs.take_gone(gone, [this](uint8_t key) { m_output.push_back({key, 0, 0}); });
}

std::string MidiCycle::undo()
{
    m_output.clear();
    if (m_history.done() == 0)
        return "nothing to undo";
    close_pass();
    take(m_history.undo(m_recorder, shape(), m_step_count, m_position));
    return "";
}

std::string MidiCycle::redo()
{
    m_output.clear();
    if (m_history.undone() == 0)
        return "nothing to redo";
    close_pass();
    take(m_history.redo(m_recorder, shape(), m_step_count, m_position));
    return "";
}

std::string MidiCycle::double_loop()
{
    m_output.clear();
    if (!has_loop())
        return "it has no loop";
    const int steps = loop_steps();
    if (2 * steps > m_max_length)
        return "its loop of " + beats_text(steps) + " twice would be longer than the ring's " +
               beats_text(m_max_length);
    int loop_notes = 0;
    int replaced = 0;
    for (int i = 0; i < steps; ++i) {
        const int in_loop = ring_step(static_cast<int64_t>(m_loop_start) + i, m_max_length);
        const int after = ring_step(static_cast<int64_t>(m_loop_start) + steps + i, m_max_length);
        if (m_recorder.has_step(in_loop))
            loop_notes += static_cast<int>(m_recorder.get_step(in_loop).size());
        if (m_recorder.has_step(after))
            replaced += static_cast<int>(m_recorder.get_step(after).size());
    }
    if (m_recorder.note_count() - replaced + loop_notes > max_track_notes)
        return "twice its notes would be more than the " + std::to_string(max_track_notes) + " a track holds";
    close_pass();
    take(m_history.doubled(m_recorder, shape(), m_step_count));
    return "";
}

std::string MidiCycle::halve_loop()
{
    m_output.clear();
    if (!has_loop())
        return "it has no loop";
    if (loop_steps() % (2 * steps_per_beat) != 0)
        return "its loop of " + beats_text(loop_steps()) + " has no half of whole beats";
    close_pass();
    take(m_history.halved(m_recorder, shape(), m_step_count, m_position));
    return "";
}

}  // namespace tandrel
