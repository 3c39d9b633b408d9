#include "core/MidiCycle.h"

#include "core/FineQueue.h"

#include <algorithm>
#include <climits>
#include <type_traits>

namespace tandrel {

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
    return {m_state, static_cast<int16_t>(position()), step_count(), m_max_length, m_loop_start, m_loop_end,
            play_position(), m_quantize, m_resync};
}

void MidiCycle::follow(TrackSettings settings)
{
    m_arm_mode = settings.arm_mode;
    m_overdub = settings.overdub;
    if (m_overdub)
        m_history.prepare();
    if (settings.finetime != m_finetime) {
        // Without finetime the moments are not kept up; with it, they start afresh.
        m_output_when.clear();
        m_finetime = settings.finetime;
        make_ready();
    }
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

void MidiCycle::restore(const TrackPlace& p, RingStore& ring, int capture_beats, FineSteps* fine,
                        std::unique_ptr<ControlTrack>* controls)
{
    TANDREL_ASSERT(static_cast<size_t>(p.max_length) == ring.size());
    m_recorder.take_ring(ring);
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
    // The controllers come with the ring, or go with the old one; those of
    // a ring of another length are none.
    // What the track held goes to the image, to be freed with it.
    if (controls)
        m_controls.swap(*controls);
    else
        m_controls.reset();
    if (m_controls && m_controls->ring_length() != m_max_length)
        m_controls.reset();
    m_history.follow(m_controls.get());
    loaded(capture_beats);
    if (m_controls)
        m_controls->settle(m_loop_start, loop_steps(), has_loop());
}

// The loop whose notes the clock will play: its length, or that of the
// capture an armed or capturing track will make.
int MidiCycle::ready_steps() const
{
    if (has_loop())
        return loop_steps();
    return std::max(m_loop_beats * steps_per_beat, steps_per_beat);
}

// A tick sends at most every note of the loop (a quantum boundary reads many
// steps), a note-off for each of length 0, and every note-off owed; a note
// of length L is owed L / loop steps + 1 times at once, and once more when a
// quantum boundary sends it early.
void MidiCycle::make_room(size_t notes, size_t owed)
{
    owed += m_pending_offs.size();
    m_offs_room = owed;
    m_pending_offs.reserve(owed);
    const size_t room = 2 * notes + owed;
    if (m_output.capacity() < room)
        m_output.reserve(std::max(room, m_output.capacity() + m_output.capacity() / 2));
    if (m_finetime) {
        m_output_when.reserve(m_output.capacity());
        m_zero_offs.reserve(notes);
    }
}

void MidiCycle::make_ready()
{
    const TrackImage::Needs needs = loop_needs(m_recorder.steps(), has_loop(), m_loop_start, ready_steps());
    make_room(needs.notes, needs.owed);
    m_recorder.reserve_spares(0);
    if (m_controls)
        m_controls->settle(m_loop_start, ready_steps(), has_loop());
}

// A note stored into what the clock plays (the loop, or the ring an armed or
// capturing track will loop) takes its room now: a tick reads its step alone,
// or with a quantum's steps around it, every one of which this bound holds.
void MidiCycle::make_ready_for(int step, const noteEvent& added)
{
    if (m_state == Armed || m_state == Capturing) {
        // The capture commits on a tick, which takes the room of its loop:
        // it is taken now, for the ring as arming took it.
        make_ready();
        return;
    }
    if (!has_loop())
        return;
    const bool quantised = m_quantize >= 1 && m_quantize <= 4;
    const int reach = quantised ? quantum_steps[m_quantize] - 1 : 0;
    const int steps = ready_steps();
    // A note of length L is owed L / loop steps + 1 times at once, and once
    // more when a quantum boundary sends it early.
    const size_t early = quantised ? 2 : 1;
    size_t notes = 0, owed = 0;
    for (int i = -reach; i <= reach; ++i) {
        const int at = ring_step(static_cast<int64_t>(step) + i, m_max_length);
        if (!m_recorder.has_step(at))
            continue;
        for (const noteEvent& e : m_recorder.get_step(at)) {
            ++notes;
            owed += static_cast<size_t>(std::max<int>(e.length, 0) / steps) + early;
        }
    }
    // The loop owes at once what it owed before and what the added note
    // adds; a tick sends at most all of that, and the notes it reads.
    // Doubling, as a vector grows: a step that gathers notes a pass at a
    // time makes room seldom.
    m_offs_room += static_cast<size_t>(std::max<int>(added.length, 0) / steps) + early;
    m_offs_room = std::max(m_offs_room, owed);
    m_pending_offs.reserve(m_offs_room);
    const size_t room = 2 * notes + m_offs_room;
    if (m_output.capacity() < room)
        m_output.reserve(std::max(room, 2 * m_output.capacity()));
}

// The most notes in any beat of a loop of steps steps, read round again
// where the loop is shorter than a beat; size(s) is the number of notes at
// step s from the loop's start.
template <class Size>
size_t most_in_beat(Size size, int steps, size_t total)
{
    const size_t turns = static_cast<size_t>(steps_per_beat / steps);
    const int rest = steps_per_beat % steps;
    size_t in_beat = 0;
    for (int s = 0; s < rest; ++s)
        in_beat += size(s);
    size_t most = in_beat;
    for (int s = 0; rest != 0 && s < steps; ++s) {
        in_beat += size(s + rest < steps ? s + rest : s + rest - steps);
        in_beat -= size(s);
        most = std::max(most, in_beat);
    }
    return turns * total + most;
}

// A tick reads at most a quantum of steps (a beat, at its boundary; one step
// unquantised, two with finetime), so it sends at most the notes of a beat
// of the loop. A loop of whole beats is read a quantum a quantum, and a
// note-off is owed from the tick its note plays (up to a quantum before its
// step) for its length (a step more with finetime): the note-offs owed at
// once belong to notes within the longest note and a beat, at most those of
// a beat for each beat of that. Both are bounded by the notes the loop holds
// where they lie close, not by every note of the ring. For a capture to come
// the loop is not known yet: every note of the ring may be in it, each owed
// its length over the loop's and twice more.
TrackImage::Needs MidiCycle::loop_needs(const std::vector<timestep>& lists, bool looping, int start, int steps)
{
    TrackImage::Needs needs;
    const int length = static_cast<int>(lists.size());
    if (length == 0 || steps <= 0)
        return needs;
    size_t total = 0, owed = 0;
    int longest = 0;
    const int count = looping ? steps : length;
    start = ring_step(start, length);
    auto each_list = [&](auto&& take) {
        for (int i = 0, step = start; i < count; ++i, step = step + 1 < length ? step + 1 : 0)
            take(lists[static_cast<size_t>(step)]);
    };
    each_list([&](const timestep& list) {
        total += list.size();
        for (const noteEvent& e : list)
            longest = std::max<int>(longest, e.length);
    });
    owed = 2 * total;
    // Rare: the divisions only for notes longer than the loop.
    if (longest >= steps)
        each_list([&](const timestep& list) {
            for (const noteEvent& e : list)
                if (e.length >= steps)
                    owed += static_cast<size_t>(e.length / steps);
        });
    if (!looping) {
        needs.notes = total;
        needs.owed = owed;
        return needs;
    }
    // steps is at most the ring's length; most loops lie inside the ring.
    const timestep* first = lists.data();
    if (start + steps <= length)
        needs.notes = most_in_beat([=](int s) { return first[start + s].size(); }, steps, total);
    else
        needs.notes = most_in_beat(
            [=](int s) { return first[start + s < length ? start + s : start + s - length].size(); }, steps, total);
    if (steps % steps_per_beat == 0 && length % steps_per_beat == 0) {
        const size_t beats = static_cast<size_t>(longest + 2 * steps_per_beat + 1) / steps_per_beat;
        needs.owed = std::min(beats * needs.notes, owed);
    } else {
        // A loop of no whole number of beats (or in such a ring) meets a
        // quantum's boundary sooner after its wrap, and reads ahead of its
        // steps: a beat of notes at each boundary over the longest note, at
        // most one a tick and every boundary of the smallest quantum in the
        // passes it spans.
        const int64_t ticks = static_cast<int64_t>(longest) + 2;
        const int64_t passes = ticks / steps + 2;
        const int64_t boundaries = passes * ((steps + quantum_steps[4] - 1) / quantum_steps[4]);
        needs.owed = static_cast<size_t>(std::min(ticks + 1, boundaries)) * needs.notes;
    }
    return needs;
}

TrackImage::Needs MidiCycle::clock_needs(const TrackImage& image, int capture_beats)
{
    const TrackPlace& p = image.place;
    // An idle track plays nothing on the clock: a capture, a message, makes
    // its own room. Counting its ring would reserve, for the largest file,
    // some 1.3 GiB that no tick uses.
    if (p.max_length <= 0 || p.state == Idle) {
        TrackImage::Needs none;
        none.capture_beats = capture_beats;
        return none;
    }
    const bool looping = p.state == Playing || p.state == Muted;
    int steps = std::max(std::clamp(capture_beats, 0, p.max_length / steps_per_beat) * steps_per_beat, steps_per_beat);
    if (looping) {
        steps = ring_step(static_cast<int64_t>(p.loop_end) - p.loop_start, p.max_length);
        if (steps == 0)
            steps = p.max_length;
    }
    TrackImage::Needs needs = loop_needs(image.ring.steps(), looping, p.loop_start, steps);
    needs.capture_beats = capture_beats;
    return needs;
}

void MidiCycle::reserve_for(const TrackImage& image, int capture_beats)
{
    const TrackImage::Needs needs =
        image.needs.capture_beats == capture_beats ? image.needs : clock_needs(image, capture_beats);
    // The note-offs owed now are sent before the image is applied; the
    // moments finetime keeps of a tick's events need their room too.
    make_room(needs.notes, needs.owed);
    // The spare lists' room came with the image's ring (SeqRecorder::ready_spares).
}

void MidiCycle::note_event(uint8_t note, uint8_t velocity, uint8_t fine)
{
    if (!m_finetime)
        fine = 0;
    if (velocity != 0) {
        if (m_state == Armed) {
            m_state = Capturing;
            // One of automatic length ends on a bar line (bar_line).
            m_countdown = m_auto ? INT_MAX : m_loop_beats * steps_per_beat - 3;
            m_auto_from = m_step_count;
        } else if (m_state != Idle && m_state != Capturing && !m_overdub) {
            m_no_note_on = false;
            return;
        }
        const bool overdub = has_loop();
        if (overdub)
            m_history.note_on_in_pass();
        m_held_notes.emplace(note, noteOnInfo{velocity, m_step_count, m_position, overdub, fine, m_history.made(), m_finetime});
        m_no_note_on = false;
        return;
    }
    // lower_bound, not find: find may return any entry of the key, and the
    // earliest note-on must be the one completed.
    auto held = m_held_notes.lower_bound(note);
    if (held == m_held_notes.end() || held->first != note)
        return;
    auto length = static_cast<int16_t>(m_step_count - held->second.start_count);
    // A note begun without finetime lies on its step's tick, as the device
    // has it, up to a step late: it ends on a tick too, or its end could
    // come before its start.
    if (length < 0 || !held->second.placed) {
        if (length < 0)
            length = steps_per_beat;
        fine = 0;
    }
    const noteEvent stored{note, held->second.velocity, length};
    const fineOffset at{held->second.fine, fine};
    if (m_recorder.add_note(held->second.start_step, stored, at)) {
        make_ready_for(held->second.start_step, stored);
        if (held->second.overdub)
            m_history.pass_note(held->second.start_count, held->second.start_step, stored, at);
        m_history.held_through(held->second.made, held->second.start_step, stored, at, m_step_count, m_max_length);
    }
    m_held_notes.erase(held);
}

void MidiCycle::loop(int beats)
{
    m_auto = false;
    // A loop can be no longer than the ring that holds it.
    const int ring_beats = m_max_length / steps_per_beat;
    if (beats > ring_beats)
        beats = ring_beats;
    if (beats <= 0 && has_loop()) {
        // A clear is a step, and changes only the state: the ring records on
        // (a note held through it is stored when released), and hands the
        // history what it overwrites of the loop.
        m_history.seal(m_step_count);
        m_history.cleared(m_recorder, shape(), m_step_count, m_position);
    }
    if (beats > 0)
        m_history.prepare();
    m_loop_beats = beats;
    if (beats <= 0) {
        m_state = Idle;
    } else if (m_arm_mode) {
        m_state = Armed;
        make_ready();
    } else {
        commit_loop();
    }
}

void MidiCycle::commit_loop()
{
    if (m_auto) {
        commit_auto();
        return;
    }
    const int offset = m_steps_since_note < steps_per_beat ? static_cast<int>(m_steps_since_note) : steps_per_beat;
    m_state = Playing;
    calculate_loop_bounds(m_position, offset, m_loop_beats, m_max_length, m_loop_start, m_loop_end);
    m_resync = true;
    int step = m_loop_start;
    for (int i = 0; i < offset; ++i)
        step = next_in_loop(step);
    m_position = static_cast<int16_t>(step);
    m_play_position = step;
    // The steps from the loop's end to the one being recorded came later.
    if (m_controls) {
        m_controls->take_later(m_loop_start, loop_steps(), offset + 1);
        m_controls->captured(offset + 1);
    }
    m_history.captured(shape(), m_step_count);
    // Taken at once when a message captures; an armed capture took it
    // when it was armed and as its notes came.
    make_ready();
}

void MidiCycle::capture_auto(const BarGrid& grid)
{
    // A loop of automatic length is a bar at the least.
    if (grid.bar_steps > m_max_length)
        return;
    m_auto = true;
    m_auto_steps = 0;
    m_loop_beats = 0;
    m_history.prepare();
    // The room a phrase is looked for in, taken here: a bar line finds it
    // on the clock.
    m_phrase_scratch.reserve(2 * (static_cast<size_t>(m_max_length) + 2));
    if (m_arm_mode) {
        m_state = Armed;
        make_ready();
        return;
    }
    m_auto_from = m_step_count - (m_max_length - 1);
    if (!settle_auto(grid))
        m_auto = false;
}

void MidiCycle::bar_line(const BarGrid& grid)
{
    // Only a track the tick moves is on the bar line (a ring of no whole
    // number of beats waits after a wrap for its phase).
    if (m_position % steps_per_beat == 0)
        settle_auto(grid);
}

// The last phrase recorded up to the step of count origin, among the notes
// begun since from; the notes held now sound at origin when it is now.
Phrase MidiCycle::phrase_up_to(int64_t origin, int64_t from, int silence)
{
    int held_first = -1, held_last = -1;
    if (origin == m_step_count)
        for (const auto& [key, held] : m_held_notes) {
            const int ago = static_cast<int>(std::min<int64_t>(origin - held.start_count, m_max_length));
            held_first = std::max(held_first, ago);
            held_last = held_last < 0 ? ago : std::min(held_last, ago);
        }
    const int limit = static_cast<int>(std::min<int64_t>(origin - from, m_max_length - 1));
    const int position = ring_step(m_position - (m_step_count - origin), m_max_length);
    return find_phrase(m_recorder, position, held_first, held_last, limit, silence, m_phrase_scratch);
}

// The phrase since the capture's first note (or the whole ring); an armed
// capture takes the first phrase after its first note, once a bar of
// silence has ended it (or the longest loop is filled), and waits until
// then. Its loop is laid out, and commits now or when the clock reaches
// its end.
bool MidiCycle::settle_auto(const BarGrid& grid)
{
    const int silence = grid.bar_steps;
    if (silence > m_max_length) {
        // The bars grew longer than the ring while it captured: no loop.
        m_state = Idle;
        m_auto = false;
        return false;
    }
    int64_t origin = m_step_count;
    Phrase phrase = phrase_up_to(origin, m_auto_from, silence);
    if (!phrase.found)
        return false;
    if (m_state == Capturing) {
        bool ended = phrase.last_sound >= silence ||
                     m_step_count - m_auto_from >= longest_auto_steps(grid.bar_steps, m_max_length);
        // A bar of silence came between bar lines, and more was played.
        while (phrase.found && phrase.after_silence) {
            origin -= phrase.first + 1;
            phrase = phrase_up_to(origin, m_auto_from, silence);
            ended = true;
        }
        if (!ended || !phrase.found)
            return false;
    }
    const AutoLoop loop = lay_out_phrase(
        phrase, origin, {grid.bar_steps, static_cast<int>(m_step_count + grid.ticks_to_bar - origin)}, m_max_length);
    m_auto_start = loop.start;
    m_auto_steps = loop.steps;
    m_loop_beats = loop.steps / steps_per_beat;
    const int64_t end = loop.start + loop.steps;
    if (end <= m_step_count && m_state == Idle) {
        commit_auto();
        return true;
    }
    // The tick commits it when its countdown ends, this one's at once.
    m_state = Capturing;
    m_countdown = static_cast<int>(std::max<int64_t>(end - m_step_count, 0));
    make_ready();
    return true;
}

// The loop plays on from where it would be had it looped since its start.
void MidiCycle::commit_auto()
{
    const int64_t end = m_auto_start + m_auto_steps;
    auto ring_of = [this](int64_t count) { return ring_step(m_position - (m_step_count - count), m_max_length); };
    m_state = Playing;
    m_loop_start = ring_of(m_auto_start);
    m_loop_end = ring_of(end);
    m_resync = true;
    m_position = static_cast<int16_t>(ring_of(m_auto_start + (m_step_count - m_auto_start) % m_auto_steps));
    m_play_position = m_position;
    m_loop_beats = m_auto_steps / steps_per_beat;
    m_auto = false;
    // The steps from the loop's end to the one being recorded came later.
    if (m_controls)
        m_controls->captured(static_cast<int>(std::min<int64_t>(m_step_count - end + 1, m_max_length)));
    m_history.captured(shape(), m_step_count);
    make_ready();
}

void MidiCycle::quantize(int q)
{
    if (q < 0 || q > 4)
        return;
    m_quantize = q;
    m_resync = true;
    // A quantum reads more steps at once than the notes played in had room for.
    if (has_loop())
        make_ready();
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
    // A file keeps no automatic length: an armed track takes the number.
    m_auto = false;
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
                          const std::vector<fineOffset>* offsets,
                          const std::vector<std::pair<int, controlEvent>>* controls)
{
    const int steps = beats * steps_per_beat;
    TANDREL_ASSERT(beats > 0 && steps <= m_max_length);
    TANDREL_ASSERT(!offsets || offsets->size() == notes.size());
    // The history's lists go to the spares first, so that the ring's own,
    // warm in the cache, are the first taken again.
    m_history.reset(&m_recorder);
    for (int s = 0; s < m_recorder.size(); ++s)
        m_recorder.clear_step(s);
    // The clip's controllers, or none: those of the old ring go with it.
    m_history.follow(nullptr);
    m_controls.reset();
    if (controls && !controls->empty()) {
        m_controls = std::make_unique<ControlTrack>(m_max_length);
        for (const auto& [step, e] : *controls) {
            TANDREL_ASSERT(step >= 0 && step < steps);
            m_controls->record(step, e);
        }
        m_history.follow(m_controls.get());
    }
    for (size_t i = 0; i < notes.size(); ++i) {
        const auto& [step, note] = notes[i];
        TANDREL_ASSERT(step >= 0 && step < steps);
        m_recorder.add_note(step, note, offsets ? (*offsets)[i] : fineOffset{0, 0});
    }
    m_loop_beats = beats;
    m_loop_start = 0;
    m_loop_end = steps % m_max_length;
    // Position 0 waits for the clock's phase 0, and then plays step 0.
    m_position = 0;
    m_play_position = 0;
    m_resync = true;
    m_state = Playing;
    make_ready();
}

namespace {
// Where a tick puts what it sends: the end of a container's queue, to the
// track's destination, with finetime what is due after the tick in the
// container's delayed queue; or the track's own list, with finetime each
// event's 255ths after the tick beside it.
struct QueueSink {
    NoteQueue& queue;
    int dest;
    FineQueue& later;
    int track;
    size_t size() const { return queue.size(); }
    void push(noteEvent event) { queue.emplace_back(dest, event); }
    void push_at(noteEvent event, uint8_t when, uint16_t origin_step = FineQueue::no_origin, uint8_t origin_note = 0)
    {
        if (when == 0)
            queue.emplace_back(dest, event);
        else
            later.push({when, track, dest, event, origin_step, origin_note});
    }
    routedNote* extend(size_t n) { return queue.extend(n); }
    void put(routedNote*& at, noteEvent event) const { NoteQueue::put(at++, dest, event); }
    noteEvent& operator[](size_t i) { return queue[i].second; }
    void rotate(size_t first, size_t middle, size_t last) { queue.rotate(first, middle, last); }
};
struct ListSink {
    std::vector<noteEvent>& list;
    std::vector<uint8_t>* whens;  // with finetime
    size_t size() const { return list.size(); }
    void push(noteEvent event) { push_at(event, 0); }
    void push_at(noteEvent event, uint8_t when, uint16_t = 0, uint8_t = 0)
    {
        list.push_back(event);
        if (whens)
            whens->push_back(when);
    }
    noteEvent* extend(size_t n)
    {
        list.resize(list.size() + n);
        if (whens)
            whens->resize(list.size(), 0);
        return list.data() + list.size() - n;
    }
    static void put(noteEvent*& at, noteEvent event) { *at++ = event; }
    noteEvent& operator[](size_t i) { return list[i]; }
    void rotate(size_t first, size_t middle, size_t last)
    {
        const auto begin = list.begin();
        std::rotate(begin + static_cast<std::ptrdiff_t>(first), begin + static_cast<std::ptrdiff_t>(middle),
                    begin + static_cast<std::ptrdiff_t>(last));
    }
};
}  // namespace

bool MidiCycle::control_event(controlEvent e, uint8_t fine)
{
    e.fine = m_finetime ? fine : 0;
    if (static_cast<ControlKind>(e.kind) == ControlKind::program)
        return true;
    const bool looping = has_loop();
    if ((looping && !m_overdub) || m_position < 0 || m_position >= m_max_length)
        return true;
    if (!m_controls) {
        m_controls = std::make_unique<ControlTrack>(m_max_length);
        m_history.follow(m_controls.get());
    }
    if (!m_controls->record(m_position, e))
        return false;
    if (looping) {
        // A pass played into, as with a note; what the loop restores at its
        // start may have changed.
        m_history.note_on_in_pass();
        m_history.pass_control(m_position, e);
        m_controls->settle(m_loop_start, loop_steps(), true);
    }
    return true;
}

template <class Sink>
inline void MidiCycle::play_step(Sink& out)
{
    if (m_controls)
        m_controls->play(m_play_position, m_transpose, m_play_position == m_loop_start);
    if (m_recorder.has_step(m_play_position))
        play_list(out, m_recorder.step_list(m_play_position));
    m_play_position = next_in_loop(m_play_position);
}

// The notes of the step at the play position, all on this tick.
template <class Sink>
inline void MidiCycle::play_list(Sink& out, const timestep& list)
{
    auto to = out.extend(list.size());
    for (const noteEvent& stored : list) {
        noteEvent played = stored;
        played.note = transposed_key(stored.note, m_transpose);
        out.put(to, played);
        // A note that ends on the tick it plays is ended by this tick itself.
        if (played.length > 0)
            m_pending_offs.emplace(m_step_count + played.length, played.note,
                                   static_cast<uint16_t>(m_play_position), stored.note);
        else
            ++m_own_offs;
    }
}

// The notes of the step played now that lie on its tick, then those of the
// next step that lie after this tick, at their place; the tick before played
// those of this step. A note-off lies after its note, at the least with it.
template <class Sink>
void MidiCycle::play_fine(Sink& out)
{
    const int next = next_in_loop(m_play_position);
    if (m_controls)
        m_controls->play(m_play_position, m_transpose, m_play_position == m_loop_start, next);
    // Only notes that keep offsets lie after the tick before their own.
    const int ahead_step = m_recorder.keeps_offsets() ? next : -1;
    for (const int step : {m_play_position, ahead_step}) {
        if (step < 0 || !m_recorder.has_step(step))
            continue;
        const bool ahead = step != m_play_position;
        const timestep& list = m_recorder.step_list(step);
        const fineOffset* const offsets = m_recorder.fine_offsets(step, list.size());
        // A step that keeps no offsets lies on its tick.
        if (offsets == nullptr) {
            if (!ahead)
                play_list(out, list);
            continue;
        }
        for (size_t i = 0; i < list.size(); ++i) {
            const fineOffset at = offsets[i];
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
            out.push_at(played, static_cast<uint8_t>(on), static_cast<uint16_t>(step), stored_key);
            if (end == 0)
                m_zero_offs.emplace_back(played.note, static_cast<uint8_t>(off));
            else
                m_pending_offs.emplace(m_step_count + end, played.note, static_cast<uint16_t>(step), stored_key,
                                       static_cast<uint8_t>(off));
        }
    }
    m_play_position = next;
}

namespace {
struct KeySet {
    uint64_t words[4] = {};
    void add(uint8_t key) { words[key >> 6] |= uint64_t(1) << (key & 63); }
    bool has(uint8_t key) const { return (words[key >> 6] >> (key & 63)) & 1; }
};
}  // namespace

// out holds the note-offs that fell due (ended of them) and then the notes
// played. The notes go first, as ever, but a note-off of a key played on this
// tick goes just before that key's first note, or the synth would end the new
// note at once: a key released and struck again within one step.
template <class Sink>
void MidiCycle::order_offs(Sink& out, size_t base, size_t ended)
{
    const size_t end = out.size();
    const size_t played = base + (end - base - ended);
    out.rotate(base, base + ended, end);
    KeySet keys;
    for (size_t i = base; i < played; ++i)
        keys.add(out[i].note);
    for (size_t i = played; i < end; ++i) {
        const uint8_t key = out[i].note;
        if (!keys.has(key))
            continue;
        size_t at = base;
        while (out[at].note != key || out[at].velocity == 0)
            ++at;
        out.rotate(at, i, i + 1);
    }
}

// The phase has matched, and the tick sends, stores or clears something.
size_t MidiCycle::busy_tick(int phase)
{
    ListSink own{m_output, m_finetime ? &m_output_when : nullptr};
    return tick_into(phase, own);
}

size_t MidiCycle::busy_tick(int phase, NoteQueue& queue, int dest, FineQueue& later, int track)
{
    QueueSink sink{queue, dest, later, track};
    return tick_into(phase, sink);
}

template <class Sink>
size_t MidiCycle::tick_into(int phase, Sink& out)
{
    // A tick of a phase not the track's does nothing: a position below 0
    // (a test's) has none, and one in a ring of no whole number of beats
    // waits after a wrap for its phase to come round.
    const int position = m_position;
    if ((position >= 0 ? static_cast<int>(static_cast<unsigned>(position) % steps_per_beat)
                       : position % steps_per_beat) != phase) {
        start_output();
        return 0;
    }
    if (m_controls)
        m_controls->start_output();
    const bool fine = m_finetime;
    if constexpr (std::is_same_v<Sink, ListSink>)
        start_output();
    if (fine)
        m_output_when.clear();
    m_own_offs = 0;
    m_due_offs = 0;
    const size_t base = out.size();
    // Where the tick's events lie, for output(), however many come.
    if constexpr (std::is_same_v<Sink, QueueSink>) {
        m_out = &out.queue;
        m_out_first = out.queue.front_at() + base;
    }
    m_out_count = 0;
    // The note-offs due are taken first, so that the notes read below cannot
    // be among them; order_offs puts them back after the notes. With
    // finetime they stay first, each at its moment: one due as a note of its
    // key begins ends the old note, not the new one.
    if (fine) {
        m_pending_offs.take_due(m_step_count, [&out](uint8_t key, uint8_t when) { out.push_at({key, 0, 0}, when); });
        m_zero_offs.clear();
    } else {
        m_pending_offs.take_due(m_step_count, [&out](uint8_t key) { out.push({key, 0, 0}); });
    }
    const size_t ended = out.size() - base;
    m_due_offs = static_cast<int>(ended);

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
                play_fine(out);
            else
                play_step(out);
            m_position = static_cast<int16_t>(m_play_position);
        } else {
            int steps = 0;
            const int quantum = quantum_steps[m_quantize];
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
            for (int i = 0; i < steps; ++i)
                play_step(out);
            m_position = static_cast<int16_t>(next_in_loop(m_position));
        }
        if (m_position == m_loop_start)
            m_history.end_pass(m_step_count + 1);
        break;
    }
    default: {
        // The ring records into a step it has just emptied, overwriting the
        // oldest; the history keeps what a clear left there, controllers too.
        const int next = wrap(m_position + 1);
        m_history.overwrite(m_recorder, next, m_step_count);
        m_position = static_cast<int16_t>(next);
        break;
    }
    }

    if (fine) {
        // A quantised loop plays on its boundaries, as without finetime; its
        // notes of length 0 end after the tick's other events.
        if (m_own_offs != 0)
            for (size_t i = base, n = out.size(); i < n; ++i)
                if (out[i].velocity != 0 && out[i].length <= 0)
                    out.push({out[i].note, 0, 0});
        for (const auto& [key, when] : m_zero_offs)
            out.push_at({key, 0, 0}, when);
        m_own_offs = 0;
    } else {
        // A tick that sends controllers keeps its note-offs due first, before
        // them and its notes, so that a pedal put down again at the loop's
        // start holds none of the notes that ended there; one that sends none
        // keeps the order the device has.
        const bool controls = m_controls && !m_controls->output().empty();
        if (ended != 0 && base + ended != out.size() && !controls)
            order_offs(out, base, ended);
        // A note of length 0 ends after every note and note-off of its tick,
        // or just before its key sounds again on it (a key released and
        // struck again within the step it went down in).
        if (m_own_offs != 0)
            for (size_t i = base; i < out.size(); ++i) {
                const noteEvent played = out[i];
                if (played.velocity == 0 || played.length > 0)
                    continue;
                size_t again = i + 1;
                while (again < out.size() && (out[again].velocity == 0 || out[again].note != played.note))
                    ++again;
                out.push({played.note, 0, 0});
                if (again + 1 < out.size())
                    out.rotate(again, out.size() - 1, out.size());
            }
    }
    m_out_count = out.size() - base;
    ++m_step_count;
    if (m_no_note_on) {
        ++m_steps_since_note;
    } else {
        m_steps_since_note = 0;
    }
    m_no_note_on = true;
    return m_out_count;
}

NoteView MidiCycle::flush()
{
    start_output();
    m_output_when.clear();
    m_pending_offs.take_all([this](uint8_t key) { m_output.push_back({key, 0, 0}); });
    return output();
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
    start_output();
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
    // The clock finds room for what the changed loop plays.
    make_ready();
    if (!change.removed)
        return;
    m_pending_offs.take_gone([this](int step, uint8_t note) { return note_gone(step, note); },
                             [this](uint8_t key) { m_output.push_back({key, 0, 0}); });
}

bool MidiCycle::note_gone(int step, uint8_t note) const
{
    const int steps = has_loop() ? loop_steps() : 0;
    if (ring_step(static_cast<int64_t>(step) - m_loop_start, m_max_length) >= steps || !m_recorder.has_step(step))
        return true;
    for (const noteEvent& e : m_recorder.get_step(step))
        if (e.note == note)
            return false;
    return true;
}

void MidiCycle::forget_note_off(int step, uint8_t note)
{
    bool found = false;
    m_pending_offs.take_gone(
        [&found, step, note](int at, uint8_t stored) {
            if (found || at != step || stored != note)
                return false;
            found = true;
            return true;
        },
        [](uint8_t) {});
}

std::string MidiCycle::undo()
{
    start_output();
    if (m_history.done() == 0)
        return "nothing to undo";
    close_pass();
    take(m_history.undo(m_recorder, shape(), m_step_count, m_position));
    return "";
}

std::string MidiCycle::redo()
{
    start_output();
    if (m_history.undone() == 0)
        return "nothing to redo";
    close_pass();
    take(m_history.redo(m_recorder, shape(), m_step_count, m_position));
    return "";
}

std::string MidiCycle::double_loop()
{
    start_output();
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
    start_output();
    if (!has_loop())
        return "it has no loop";
    if (loop_steps() % (2 * steps_per_beat) != 0)
        return "its loop of " + beats_text(loop_steps()) + " has no half of whole beats";
    close_pass();
    take(m_history.halved(m_recorder, shape(), m_step_count, m_position));
    return "";
}

}  // namespace tandrel
