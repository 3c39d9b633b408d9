#include "core/Tandrel.h"

#include "tempo/TempoFit.h"

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>

namespace tandrel {

namespace {
constexpr int64_t long_press_ticks = 49;
constexpr int first_select_key = 60;
constexpr int first_mute_key = 72;
constexpr int keys_per_row = 12;
}  // namespace

void NoteTracker::note_on(uint8_t key, NoteTrackerInfo info)
{
    m_notes.emplace(key, info);
}

bool NoteTracker::note_off(uint8_t key, NoteTrackerInfo& info)
{
    auto entry = m_notes.lower_bound(key);
    if (entry == m_notes.end() || entry->first != key)
        return false;
    info = entry->second;
    m_notes.erase(entry);
    return true;
}

std::vector<std::pair<uint8_t, uint8_t>> NoteTracker::release_all()
{
    std::vector<std::pair<uint8_t, uint8_t>> released;
    released.reserve(m_notes.size());
    for (const auto& [key, info] : m_notes)
        released.emplace_back(key, transposed_key(key, info.transpose));
    m_notes.clear();
    return released;
}

std::string track_count_error(int tracks)
{
    if (tracks >= 1 && tracks <= max_tracks)
        return "";
    return "needs a number of tracks of 1 to " + std::to_string(max_tracks) + ", not " + std::to_string(tracks);
}

Tandrel::Tandrel(int steps_per_track, int num_tracks)
    : m_aux(0),
      m_steps_per_track(steps_per_track),
      m_loop_beats(1),
      m_src(0),
      m_quantize(0),
      m_dests(std::max(num_tracks, 0), 1),
      m_note_tracker(&m_pool),
      m_track_quantize(std::max(num_tracks, 0), -1),
      m_tick_count(0),
      m_key_tracker(&m_pool),
      m_reported(std::max(num_tracks, 0), {Idle, 0}),
      m_phase_noticed(false),
      m_screen{Screen::none, 0, false, no_stray_phase},
      m_current_track(0)
{
    m_tracks.change_all([&](std::vector<MidiCycle>& tracks) {
        tracks.reserve(m_dests.size());
        for (size_t i = 0; i < m_dests.size(); ++i)
            tracks.emplace_back(steps_per_track, m_settings);
    });
}

void Tandrel::make_queue_room()
{
    size_t room = 0;
    for (const MidiCycle& track : m_tracks)
        room += track.output_room();
    m_output.reserve(m_output.size() + room);
    make_order_room(room, m_tracks.size());
    // With finetime a tick may delay all of it.
    if (m_settings.finetime)
        m_delayed.reserve(room);
}

// What puts a tick's events in order across the tracks: a first note for
// each key at each destination, and a bit for each event of a tick of room.
void Tandrel::make_order_room(size_t room, size_t tracks)
{
    const size_t first_notes = std::min(room, 256 * tracks);
    if (m_first_notes.capacity() < first_notes)
        m_first_notes.reserve(std::max(first_notes, m_first_notes.capacity() + m_first_notes.capacity() / 2));
    if (m_moved_offs.size() < room / 64 + 1) {
        m_moved_offs.resize(room / 64 + 1);
        m_first_notes_at.resize(room / 64 + 1);
    }
}

void Tandrel::note_event(int src, uint8_t note, uint8_t velocity)
{
    if (!has_track(m_current_track))
        return;
    MidiCycle& track = m_tracks.change(m_current_track);
    const size_t room = track.output_room();
    track.note_event(note, velocity, m_note_fine);
    m_onsets.add(m_now_ms, note, velocity);
    // A note stored into a loop has made the track's room for it.
    if (track.output_room() != room)
        make_queue_room();
    if (m_src != 0 && src != m_src)
        return;
    int transpose = track.transpose();
    if (velocity != 0) {
        m_note_tracker.note_on(note, {0, transpose});
    } else {
        // A note-off whose note-on was released already still goes out, with
        // the transposition the current track has now.
        NoteTracker::NoteTrackerInfo held{};
        if (m_note_tracker.note_off(note, held))
            transpose = held.transpose;
    }
    m_output.emplace_back(m_dests[m_current_track],
                          noteEvent{transposed_key(note, transpose), velocity, 0});
}

void Tandrel::control_event(int src, controlEvent e)
{
    if (!has_track(m_current_track))
        return;
    const size_t current = static_cast<size_t>(m_current_track);
    MidiCycle& track = m_tracks.change(current);
    if (!track.control_event(e, m_note_fine))
        ++m_dropped_controls;
    make_control_room();
    if (m_src != 0 && src != m_src)
        return;
    if (static_cast<ControlKind>(e.kind) == ControlKind::polytouch)
        e.number = static_cast<uint8_t>((e.number + static_cast<unsigned>(track.transpose())) & 127);
    m_live_dest = m_dests[current];
    m_live.sent(e);
    queue_control(m_live_dest, e);
}

void Tandrel::queue_rests(size_t track)
{
    if (m_tracks[track].controls() == nullptr)
        return;
    // A controller of the track still delayed was noted as what it left at
    // its destination: it leaves now, before the rest that answers it.
    if (!m_delayed_controls.empty())
        drop_delayed_controls(static_cast<int>(track));
    const int dest = m_dests[track];
    m_tracks.change(track).rest_controls([&](const controlEvent& e) { queue_control(dest, e); });
}

void Tandrel::queue_tick_controls(const MidiCycle& track, size_t i, size_t track_start, size_t due_now)
{
    const int dest = m_dests[i];
    // After the note-offs due, which the track sent first (MidiCycle::tick_into).
    const uint64_t before = m_notes_taken + track_start + due_now;
    const std::vector<uint8_t>& when = track.controls()->output_when();
    const std::vector<controlEvent>& out = track.control_output();
    for (size_t k = 0; k < out.size(); ++k) {
        if (k < when.size() && when[k] != 0) {
            // After every one due at the same time or before.
            DelayedControl delayed{when[k], static_cast<int>(i), dest, out[k]};
            auto at = m_delayed_controls.end();
            while (at != m_delayed_controls.begin() && (at - 1)->when > delayed.when)
                --at;
            m_delayed_controls.insert(at, delayed);
            continue;
        }
        m_control_out.push_back({dest, out[k], before});
    }
}

void Tandrel::take_delayed_controls(int when)
{
    size_t taken = 0;
    while (taken < m_delayed_controls.size() && m_delayed_controls[taken].when <= when) {
        queue_control(m_delayed_controls[taken].dest, m_delayed_controls[taken].event);
        ++taken;
    }
    m_delayed_controls.erase(m_delayed_controls.begin(), m_delayed_controls.begin() + static_cast<std::ptrdiff_t>(taken));
}

void Tandrel::drop_delayed_controls(int track)
{
    size_t kept = 0;
    for (const DelayedControl& d : m_delayed_controls)
        if (track < 0 || d.track == track)
            queue_control(d.dest, d.event);
        else
            m_delayed_controls[kept++] = d;
    m_delayed_controls.resize(kept);
}

void Tandrel::make_control_room()
{
    size_t room = 0;
    for (const MidiCycle& track : m_tracks)
        if (track.controls() != nullptr)
            room += track.control_output().capacity();
    if (m_control_out.capacity() < m_control_out.size() + room)
        m_control_out.reserve(2 * (m_control_out.size() + room));
    if (m_settings.finetime && m_delayed_controls.capacity() < room)
        m_delayed_controls.reserve(room);
}

// The first notes of the tracks ticked so far, then the note-offs of this
// track (the first due_end of its events, from track_start) that go before
// one: none moves yet.
void Tandrel::order_across(TickKeys& keys, size_t track_start, size_t due_end)
{
    // Only a track after one that queued notes comes here: one has been
    // looked at before, or none.
    if (keys.scanned == keys.tick_start) {
        std::fill(std::begin(keys.on), std::end(keys.on), 0);
        m_first_notes.clear();
    }
    TANDREL_ASSERT(track_start + due_end - keys.tick_start <= 64 * m_moved_offs.size());
    // The tick's events, held apart from the queue's fields, which the
    // stores below could otherwise be taken to change.
    const routedNote* const tick = m_output.begin() + keys.tick_start;
    const size_t scan_end = track_start - keys.tick_start;
    for (size_t at = keys.scanned - keys.tick_start; at < scan_end; ++at) {
        const routedNote queued = tick[at];
        if (queued.second.velocity == 0)
            continue;
        const uint8_t key = queued.second.note;
        uint64_t& word = keys.on[key >> 6];
        const uint64_t bit = uint64_t(1) << (key & 63);
        TickKeys::FirstNote* first = &keys.first[key];
        if ((word & bit) == 0) {
            word |= bit;
            *first = {static_cast<uint32_t>(at), queued.first, 0, no_first_note};
            continue;
        }
        if (first->dest == queued.first)
            continue;
        while (first->next != no_first_note && first->dest != queued.first)
            first = &m_first_notes[first->next];
        if (first->dest != queued.first) {
            first->next = static_cast<uint32_t>(m_first_notes.size());
            m_first_notes.push_back({static_cast<uint32_t>(at), queued.first, 0, no_first_note});
        }
    }
    keys.scanned = track_start;
    uint64_t* const moved = m_moved_offs.data();
    uint64_t* const firsts = m_first_notes_at.data();
    size_t moved_now = 0;
    for (size_t at = scan_end; at < scan_end + due_end; ++at) {
        const routedNote event = tick[at];
        const uint8_t key = event.second.note;
        if (event.second.velocity != 0 || ((keys.on[key >> 6] >> (key & 63)) & 1) == 0)
            continue;
        TickKeys::FirstNote* first = &keys.first[key];
        while (first->dest != event.first && first->next != no_first_note)
            first = &m_first_notes[first->next];
        if (first->dest != event.first)
            continue;
        if (first->offs++ == 0)
            firsts[first->at >> 6] |= uint64_t(1) << (first->at & 63);
        moved[at >> 6] |= uint64_t(1) << (at & 63);
        ++moved_now;
    }
    keys.moved += moved_now;
}

// From the last event of the tick back to the first note that note-offs go
// before, each event moves up by the note-offs taken out after it, less
// those put in after it: every note-off that goes before a first note is
// taken out of its place and put just before that note, after those that
// went there from earlier tracks. A note-off is a key at a destination and
// nothing else, so the first note tells what to put.
void Tandrel::put_in_order(const TickKeys& keys)
{
    // What the tracks that ticked show they sent stays as they sent it.
    m_tracks.keep_outputs(0);
    routedNote* const tick = &m_output[keys.tick_start];
    const uint64_t* const moved = m_moved_offs.data();
    const uint64_t* const firsts = m_first_notes_at.data();
    const size_t end = m_output.size() - keys.tick_start;
    size_t write = end;
    size_t read = end;
    for (size_t left = keys.moved; left != 0;) {
        const size_t at = --read;
        const uint64_t bit = uint64_t(1) << (at & 63);
        if ((moved[at >> 6] & bit) != 0)
            continue;
        const routedNote item = tick[at];
        NoteQueue::put(&tick[--write], item.first, item.second);
        if ((firsts[at >> 6] & bit) == 0)
            continue;
        const TickKeys::FirstNote* first = &keys.first[item.second.note];
        while (first->dest != item.first)
            first = &m_first_notes[first->next];
        for (uint32_t n = first->offs; n != 0; --n)
            NoteQueue::put(&tick[--write], item.first, {item.second.note, 0, 0});
        left -= first->offs;
    }
    TANDREL_ASSERT(write == read);
    // Every bit set lies from the first note reached last on.
    const auto from = static_cast<std::ptrdiff_t>(read >> 6), to = static_cast<std::ptrdiff_t>((end >> 6) + 1);
    std::fill(m_moved_offs.begin() + from, m_moved_offs.begin() + to, 0);
    std::fill(m_first_notes_at.begin() + from, m_first_notes_at.begin() + to, 0);
}

void Tandrel::tick(int phase)
{
    // What the last tick delayed is due by this one, at the latest now; what
    // is played now lies on this tick, until the host says otherwise.
    if (!m_delayed.empty())
        m_delayed.take_all([this](const FineQueue::Delayed& d) { queue_delayed(d); });
    if (!m_delayed_controls.empty())
        take_delayed_controls(INT_MAX);
    m_note_fine = m_settings.finetime ? fine_offset_of(0) : 0;
    // A load waiting for the bar line lands on the tick that starts it, by
    // its own phase: a clock that jumped may start a bar where none was due.
    if (m_load_waiting && m_bars.ticks_to_bar(phase) == 0)
        restore_waiting_load();
    // Tracks sleep only through a clock whose phases follow one another.
    if (phase != m_next_phase)
        m_tracks.clock_jumped();
    m_next_phase = static_cast<unsigned>(phase) < steps_per_beat ? (phase + 1) % steps_per_beat : -1;
    // Each track puts its own note-offs before its notes of their key; one
    // of a key that an earlier track played at the same destination on this
    // tick goes before that note too (order_across). The notes queued so
    // far: none, and no note-off can come before one.
    if (m_bars.starts_bar(phase))
        auto_bar_line();
    TickKeys keys(m_output.size());
    size_t notes_queued = 0;
    m_tracks.tick(phase, m_next_phase, [&](MidiCycle& track, size_t i) {
        // With finetime what lies after the tick waits in the delayed queue,
        // and the note-offs that fell due come first, those due now too.
        const size_t count = track.busy_tick(phase, m_output, m_dests[i], m_delayed, static_cast<int>(i));
        const size_t track_start = m_output.size() - count;
        const size_t due_now = static_cast<size_t>(track.due_offs());
        const bool fine = track.finetime();
        if (!track.control_output().empty())
            queue_tick_controls(track, i, track_start, due_now);
        if (count == 0)
            return;
        // The note-offs that fell due come before the track's own of length 0.
        if (due_now != 0 && notes_queued != 0)
            order_across(keys, track_start, fine ? due_now : count - static_cast<size_t>(track.own_offs()));
        notes_queued += count - static_cast<size_t>(track.due_offs() + track.own_offs());
    });
    if (keys.moved != 0)
        put_in_order(keys);
    ++m_tick_count;
    m_ticked = true;
    m_bars.ticked(phase);
    if (phase == 0 || m_next_phase < 0)
        tick_told(phase);
}

// Still counted for the keys' durations, a clock that counts 1 to 24 is
// told once why nothing plays; a change that no message showed (an armed
// track that starts counting, a countdown that ends, a load) reaches the
// screen and the patch on the next beat.
void Tandrel::tick_told(int phase)
{
    if (phase != 0) {
        if (!m_phase_noticed) {
            m_phase_noticed = true;
            m_screen.stray_phase = phase;
        }
        return;
    }
    m_screen.report = true;
    for (const MidiCycle& track : m_tracks)
        if (track.state_unshown()) {
            m_screen.screen = Screen::status;
            return;
        }
}

void Tandrel::let_tracks_sleep(bool on)
{
    m_tracks.let_sleep(on);
}

void Tandrel::set_aux(int value)
{
    if (value == 1 && m_src == -1 && m_aux == 0)
        release_held_notes();
    if (value != m_aux)
        m_key_tracker.clear();
    m_aux = value;
}

void Tandrel::release_held_notes()
{
    // The pedal and the bend the player left go back with the held notes.
    m_live.rest([this](const controlEvent& e) { queue_control(m_live_dest, e); });
    if (!has_track(m_current_track)) {
        m_note_tracker.clear();
        return;
    }
    MidiCycle& track = m_tracks.change(m_current_track);
    const int dest = m_dests[m_current_track];
    for (const auto& [played, sent] : m_note_tracker.release_all()) {
        track.note_event(played, 0, m_note_fine);
        m_output.emplace_back(dest, noteEvent{sent, 0, 0});
    }
    make_queue_room();
}

void Tandrel::key_event(uint8_t key, uint8_t velocity)
{
    refresh(true);
    if (m_src == -1 && m_aux == 0) {
        note_event(-1, key, velocity);
        return;
    }
    if (velocity != 0) {
        m_key_tracker.note_on(key, {m_tick_count, 0});
        return;
    }
    NoteTracker::NoteTrackerInfo press{};
    if (!m_key_tracker.note_off(key, press)) {
        // A key that went down as a note, before aux took a value other than 1,
        // still owes its note-off when it comes up.
        if (m_src == -1 && m_note_tracker.count(key) != 0)
            note_event(-1, key, 0);
        return;
    }
    const int64_t held = m_tick_count - press.start_tick;
    const bool select_key = key >= first_select_key && key < first_select_key + keys_per_row;
    const bool mute_key = key >= first_mute_key && key < first_mute_key + keys_per_row;
    const int select_track_index = key - first_select_key;
    const int mute_track_index = key - first_mute_key;

    if (held >= long_press_ticks) {
        if (select_key && has_track(select_track_index))
            clear(select_track_index);
        return;
    }
    if (held < 0)
        return;
    if (select_key) {
        if (!has_track(select_track_index))
            return;
        if (select_track_index == m_current_track)
            capture(select_track_index);
        else
            select_track(select_track_index);
        return;
    }
    if (mute_key && held >= 1 && has_track(mute_track_index)) {
        if (m_tracks[mute_track_index].state() == Playing)
            mute(mute_track_index);
        else
            unmute(mute_track_index);
    }
}

void Tandrel::select_track(int track)
{
    refresh(true);
    if (track == m_current_track)
        return;
    release_held_notes();
    // Notes still held that were not echoed (from another source) end here
    // too: their note-offs will reach the new track, and the old one would
    // otherwise pair a later note-off of the key with them.
    m_tracks.change(m_current_track).end_held_notes();
    make_queue_room();
    m_current_track = track;
    m_onsets.clear();
}

// Only an idle track captures (or arms); any other keeps what it does.
void Tandrel::start_capture(int track)
{
    if (m_tracks[track].state() == Idle && !capture_tempo(track)) {
        if (m_loop_auto)
            m_tracks.change(track).capture_auto(bar_grid());
        else
            m_tracks.change(track).loop(m_loop_beats);
        make_queue_room();
    }
}

void Tandrel::auto_bar_line()
{
    const BarGrid grid{m_bars.bar_steps(), 0};
    for (size_t i = 0; i < m_tracks.size(); ++i)
        if (m_tracks[i].waits_for_bar())
            m_tracks.change(i).bar_line(grid);
}

void Tandrel::capture(int track)
{
    start_capture(track);
    refresh(true);
}

// What the track delayed was played before the change, and sounds on.
void Tandrel::clear(int track)
{
    m_tracks.change(track).loop(0);
    queue_rests(static_cast<size_t>(track));
    refresh(true);
}

void Tandrel::mute(int track)
{
    m_tracks.change(track).mute();
    if (m_tracks[track].state() == Muted)
        queue_rests(static_cast<size_t>(track));
    refresh(true);
}

void Tandrel::unmute(int track)
{
    m_tracks.change(track).unmute();
    refresh(true);
}

std::string Tandrel::change_history(int track, std::string (MidiCycle::*change)())
{
    MidiCycle& t = m_tracks.change(static_cast<size_t>(track));
    std::string refused = (t.*change)();
    // A note the change takes away that still waits in the delayed queue
    // never sounds: neither it nor its note-off goes (the change sent that
    // one now, with those of the notes it took away). The others sound on.
    std::array<int, 256> unsent{};
    if (!m_delayed.empty())
        m_delayed.drop_note_ons(
            [&t, track](const FineQueue::Delayed& d) {
                return d.track == track && d.origin_step != FineQueue::no_origin &&
                       t.note_gone(d.origin_step, d.origin_note);
            },
            [&unsent](const FineQueue::Delayed& d) { ++unsent[d.event.note]; });
    for (const noteEvent& off : t.output()) {
        if (unsent[off.note] != 0)
            --unsent[off.note];
        else
            m_output.emplace_back(m_dests[static_cast<size_t>(track)], off);
    }
    if (!t.has_loop())
        queue_rests(static_cast<size_t>(track));
    make_queue_room();
    refresh(true);
    return refused;
}

std::string Tandrel::undo(int track)
{
    return change_history(track, &MidiCycle::undo);
}

std::string Tandrel::redo(int track)
{
    return change_history(track, &MidiCycle::redo);
}

std::string Tandrel::double_loop(int track)
{
    return change_history(track, &MidiCycle::double_loop);
}

std::string Tandrel::halve_loop(int track)
{
    return change_history(track, &MidiCycle::halve_loop);
}

void Tandrel::play_clip(int track, const std::vector<std::pair<int, noteEvent>>& notes, int beats,
                        const std::vector<fineOffset>* offsets,
                        const std::vector<std::pair<int, controlEvent>>* controls)
{
    end_delayed(track);
    queue_rests(static_cast<size_t>(track));
    m_tracks.change(track).play_clip(notes, beats, offsets, controls);
    make_control_room();
    make_queue_room();
}

// A note-on that never comes owes no note-off: its track forgets it.
void Tandrel::end_delayed(int track)
{
    if (!m_delayed.empty())
        m_delayed.end_track(
            track, [this](const FineQueue::Delayed& d) { queue_delayed(d); },
            [this](const FineQueue::Delayed& d) {
                if (d.origin_step != FineQueue::no_origin)
                    m_tracks.change(static_cast<size_t>(d.track)).forget_note_off(d.origin_step, d.origin_note);
            });
    if (!m_delayed_controls.empty())
        drop_delayed_controls(track);
}

void Tandrel::play_delayed(int when)
{
    if (!m_delayed_controls.empty())
        take_delayed_controls(when);
    m_delayed.take_until(when, [this](const FineQueue::Delayed& d) { queue_delayed(d); });
}

void Tandrel::set_finetime(bool on)
{
    m_settings.finetime = on;
    follow_settings();
    if (on) {
        // Room for what a busy tick delays, before the clock needs it.
        make_queue_room();
        make_control_room();
        return;
    }
    m_note_fine = 0;
    take_delayed_controls(INT_MAX);
    m_delayed.take_all([this](const FineQueue::Delayed& d) { queue_delayed(d); });
}

Tandrel::TrackReport Tandrel::next_report()
{
    // A load may have changed the number of tracks.
    m_reported.resize(m_tracks.size(), {Idle, 0});
    const size_t count = m_tracks.size();
    // From where the last one was found to the end, then from the start: the
    // lowest index first that differs, as the tracks before it were found
    // up to date by the reports just made.
    for (size_t k = 0, from = m_report_from < count ? m_report_from : 0; k < count; ++k) {
        const size_t i = from + k < count ? from + k : from + k - count;
        const MidiCycle& track = m_tracks[i];
        const std::pair<int, int> now{track.state(), track.loop_beats()};
        if (m_reported[i] != now) {
            m_reported[i] = now;
            m_report_from = i + 1;
            return {static_cast<int>(i), get_state_name(track.state()), track.loop_beats()};
        }
    }
    m_report_from = 0;
    return {-1, "", 0};
}

void Tandrel::report_all()
{
    // No track holds a negative state: every one differs from this, also a
    // track that a load has added since the last report.
    m_reported.resize(m_tracks.size(), {Idle, 0});
    for (std::pair<int, int>& reported : m_reported)
        reported.first = -1;
    m_screen.report = true;
}

void Tandrel::states_shown()
{
    for (const MidiCycle& track : m_tracks)
        track.state_shown();
}

void Tandrel::footswitch(int value)
{
    if (value == 1 && has_track(m_current_track))
        start_capture(m_current_track);
    refresh(false);
}

// The screen is refreshed on the main page, or on every page; the tracks'
// states are reported either way, screen or none.
void Tandrel::refresh(bool off_the_main_page_too)
{
    if (off_the_main_page_too)
        m_screen.screen = Screen::every_page;
    else if (m_screen.screen == Screen::none)
        m_screen.screen = Screen::status;
    m_screen.report = true;
}

void Tandrel::show_on_line5(Screen route, int number)
{
    m_screen.screen = route;
    m_screen.route = number;
    m_screen.report = true;
}

void Tandrel::set_src(int src)
{
    release_held_notes();
    m_src = src;
    show_on_line5(Screen::source, src);
}

void Tandrel::set_dest(int track, int dest)
{
    if (!has_track(track))
        return;
    if (m_dests[track] != dest) {
        // Note-offs go out before the route changes, at the destination that holds the notes.
        end_delayed(track);
        for (const noteEvent& off : m_tracks.change(track).flush())
            m_output.emplace_back(m_dests[track], off);
        queue_rests(static_cast<size_t>(track));
        if (track == m_current_track)
            release_held_notes();
        m_dests[track] = dest;
    }
    show_on_line5(Screen::destination, dest);
}

void Tandrel::set_transpose(int track, int semitones)
{
    if (!has_track(track))
        return;
    m_tracks.change(track).set_transpose(semitones);
    refresh(false);
}

void Tandrel::set_loop_beats(int beats)
{
    m_loop_beats = beats;
    m_loop_auto = false;
}

void Tandrel::set_loop_auto()
{
    m_loop_auto = true;
}

namespace {
// A clock has stopped when no tick came for this long: a tick every 250 ms
// is a beat of 10 BPM.
constexpr double stopped_after_ms = 250;
}  // namespace

void Tandrel::set_time(double ms)
{
    m_now_ms = ms;
    if (m_ticked) {
        m_ticked = false;
        m_onsets.clear();
        m_quiet_since_ms = ms;
    }
}

bool Tandrel::capture_tempo(int track)
{
    // With nothing played since the clock stopped, the ring holds the phrase
    // on its steps, for the capture of automatic length.
    if (!m_loop_auto || track != m_current_track || m_tracks[track].state() != Idle || m_onsets.empty())
        return false;
    const bool ticking = m_tick_count != 0 && (m_ticked || m_now_ms - m_quiet_since_ms < stopped_after_ms);
    if (ticking || std::any_of(m_tracks.begin(), m_tracks.end(), [](const MidiCycle& t) { return t.has_loop(); }))
        return false;
    const MidiCycle& t = m_tracks[track];
    const TempoFit fit = fit_tempo(m_onsets, m_now_ms, {steps_per_beat, t.max_length(), m_bars.beats()});
    m_tempo_told = true;
    m_tempo = {fit.found, fit.bpm, fit.bars, fit.beats_per_bar, fit.delay_ms, fit.refused};
    if (!fit.found)
        return true;
    std::vector<std::pair<int, noteEvent>> clip;
    clip.reserve(fit.notes.size());
    for (const PlacedNote& n : fit.notes)
        clip.emplace_back(n.step, noteEvent{n.key, n.velocity, static_cast<int16_t>(n.length)});
    // The notes still held are part of the phrase: the track holds them no
    // longer, and their note-offs, when they come, pass through.
    m_tracks.change(track).end_held_notes();
    play_clip(track, clip, fit.loop_steps / steps_per_beat);
    m_onsets.clear();
    // The clock is asked to start with a bar, as the loop does.
    m_bars.tell(0, fit.beats_per_bar);
    return true;
}

bool Tandrel::take_tempo(TempoFound& out)
{
    if (!m_tempo_told)
        return false;
    m_tempo_told = false;
    out = m_tempo;
    return true;
}

void Tandrel::follow_settings()
{
    m_tracks.change_all([this](std::vector<MidiCycle>& tracks) {
        for (MidiCycle& track : tracks)
            track.follow(m_settings);
    });
}

void Tandrel::set_overdub(bool on)
{
    m_settings.overdub = on;
    follow_settings();
}

void Tandrel::set_arm_mode(bool on)
{
    m_settings.arm_mode = on;
    follow_settings();
}

// Kept even where no track takes it (outside 0..4), for the tracks that follow it.
void Tandrel::set_quantize(int q)
{
    m_quantize = q;
    for (size_t i = 0; i < m_tracks.size(); ++i)
        if (m_track_quantize[i] == -1)
            m_tracks.change(i).quantize(q);
    make_queue_room();
}

// -1 hands the track back to the global value, which applies at once.
void Tandrel::set_track_quantize(int track, int q)
{
    if (!has_track(track))
        return;
    m_track_quantize[track] = q;
    m_tracks.change(track).quantize(q == -1 ? m_quantize : q);
    make_queue_room();
}

void Tandrel::end_all_notes()
{
    end_delayed(-1);
    for (size_t i = 0; i < m_tracks.size(); ++i) {
        for (const noteEvent& off : m_tracks.change(i).flush())
            m_output.emplace_back(m_dests[i], off);
        queue_rests(i);
    }
    release_held_notes();
    m_tracks.change_all([](std::vector<MidiCycle>& tracks) {
        for (MidiCycle& track : tracks)
            track.end_held_notes();
    });
}

// Everything that can fail is built aside first, so that an allocation failure
// leaves the container as it was; the note-offs are queued next, and the rest
// only moves what was built into place. The image came with its rings built,
// so this takes time in the number of tracks, not of notes; what the
// container held leaves in the image, to be freed by its owner.
void Tandrel::restore(Image& image)
{
    const size_t count = image.tracks.size();
    TANDREL_ASSERT(count > 0 && image.dests.size() == count);
    TANDREL_ASSERT(image.transpose.empty() || image.transpose.size() == count);
    TANDREL_ASSERT(image.current_track >= 0 && static_cast<size_t>(image.current_track) < count);
    const size_t kept = count < m_tracks.size() ? count : m_tracks.size();

    std::vector<MidiCycle> added;
    added.reserve(count - kept);
    for (size_t i = kept; i < count; ++i)
        added.emplace_back(0, m_settings);
    for (size_t i = 0; i < kept; ++i)
        m_tracks[i].recorder().ready_spares(image.tracks[i].ring);
    image.dropped.reserve(m_tracks.size() - kept);
    std::vector<int> track_quantize = m_track_quantize;
    track_quantize.resize(count, -1);
    m_tracks.reserve(count);
    // And the room the clock, the screen and the reports will need.
    size_t queue_room = 0;
    for (size_t i = 0; i < count; ++i) {
        MidiCycle& track = i < kept ? m_tracks.change(i) : added[i - kept];
        track.reserve_for(image.tracks[i], image.loop_beats);
        queue_room += track.output_room() + track.owed_offs();
    }
    for (size_t i = count; i < m_tracks.size(); ++i)
        queue_room += m_tracks[i].owed_offs();
    m_output.reserve(m_output.size() + queue_room + m_note_tracker.size());
    make_order_room(queue_room, count);
    // The rests the tracks and the echo may send now, and what the new
    // tracks' controllers may send on a tick.
    size_t control_room = control_slots;
    for (const MidiCycle& track : m_tracks)
        if (track.controls() != nullptr)
            control_room += control_slots;
    for (const TrackImage& t : image.tracks)
        if (t.controls)
            control_room += t.controls->output().capacity();
    if (m_control_out.capacity() < m_control_out.size() + control_room)
        m_control_out.reserve(m_control_out.size() + control_room);
    m_reported.reserve(count);

    // Notes sounding or held now would otherwise hang, or end into the new
    // loops: their routes, rings and step counts are about to be replaced.
    end_all_notes();

    m_steps_per_track = image.steps_per_track;
    m_loop_beats = image.loop_beats;
    m_tracks.change_all([&](std::vector<MidiCycle>& tracks) {
        for (size_t i = count; i < tracks.size(); ++i)
            image.dropped.push_back(std::move(tracks[i]));
        if (count < tracks.size())
            tracks.erase(tracks.begin() + static_cast<std::ptrdiff_t>(count), tracks.end());
        for (MidiCycle& track : added)
            tracks.push_back(std::move(track));
        for (size_t i = 0; i < count; ++i) {
            TrackImage& t = image.tracks[i];
            tracks[i].restore(t.place, t.ring, m_loop_beats, &t.fine, &t.controls);
            if (!image.transpose.empty())
                tracks[i].set_transpose(image.transpose[i]);
        }
    });
    m_dests.swap(image.dests);
    m_track_quantize.swap(track_quantize);
    m_current_track = image.current_track;
    m_src = image.src;
    m_reported.resize(m_tracks.size(), {Idle, 0});
}

void Tandrel::restore_track(int track, const TrackPlace& place, RingStore& ring)
{
    m_tracks.change(static_cast<size_t>(track)).restore(place, ring, m_loop_beats);
}

void Tandrel::track_note_event(int track, uint8_t note, uint8_t velocity)
{
    m_tracks.change(static_cast<size_t>(track)).note_event(note, velocity, m_note_fine);
    make_queue_room();
}

void Tandrel::track_control_event(int track, const controlEvent& e)
{
    if (!m_tracks.change(static_cast<size_t>(track)).control_event(e))
        ++m_dropped_controls;
    make_control_room();
}

Tandrel::LoopPosition Tandrel::loop_position(int track) const
{
    const MidiCycle& t = m_tracks[track];
    if (!t.has_loop())
        return {-1, 0};
    // The loop may wrap the end of the ring.
    const int ring = t.max_length();
    const int length = t.loop_steps();
    const int step = ((t.position() - t.loop_start()) % ring + ring) % ring;
    return {step < length ? step : step % length, length};
}

}  // namespace tandrel
