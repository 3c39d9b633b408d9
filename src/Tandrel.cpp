/*
 * Runs a set of loop tracks from clock ticks, notes and key presses, and gathers what they send in
 * m_output as pairs of destination and event. note_event records into the current track and echoes
 * the note, tick adds what the tracks play back, and key_event either plays a key as a note or
 * times its press in ticks and turns it into a track command. Echoed notes not yet ended wait in
 * m_note_tracker, so release_held_notes has to run before the current track, the source or the
 * current track's destination changes. tick and get_status index by m_num_tracks, so m_tracks and
 * m_dests need at least that many entries.
 */
#include "Tandrel.h"

namespace tandrel {

namespace {
constexpr int64_t long_press_ticks = 49;
constexpr int first_select_key = 60;
constexpr int first_mute_key = 72;
constexpr int keys_per_row = 12;
constexpr int steps_per_beat = 24;
// Bit i set: track i sits in the upper row, where the black keys of an octave are.
constexpr unsigned upper_row_mask = 0x54A;

const char state_chars[] = {'o', '>', '|', 'A', 'R'};
}  // namespace

// A key struck twice before its release gets two entries, and each note_off takes one of them.
void NoteTracker::note_on(uint8_t key, NoteTrackerInfo info)
{
    m_notes.emplace(key, info);
}

bool NoteTracker::note_off(uint8_t key, NoteTrackerInfo& info)
{
    // Equal keys keep their insertion order in a multimap and lower_bound gives the first of them;
    // find may give any.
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
    // The unsigned sum cut to 8 bits wraps at either end: key 60 with -12 gives 48, key 250 with
    // 12 gives 6.
    for (const auto& [key, info] : m_notes)
        released.emplace_back(key, static_cast<uint8_t>(key + static_cast<unsigned>(info.transpose)));
    m_notes.clear();
    return released;
}

const char* get_src_display(int src)
{
    static const char* const codes[] = {"ogk", "mxx ", "m01", "m02", "m03", "m04", "m05",
                                        "m06", "m07",  "m08", "m09", "m10", "m11", "m12",
                                        "m13", "m14",  "m15", "m16"};
    // Sources start at -1, so the table is shifted by one: -1 reads entry 0 and 16 reads entry 17.
    if (src < -1 || src > 16)
        return "";
    return codes[src + 1];
}

const char* get_dst_display(int dest)
{
    static const char* const codes[] = {"a1 ", "a2 ", "a3 ", "b1 ", "b2 ", "b3 ", "b4 ",
                                        "c1 ", "c2 ", "c3 ", "m01", "m02", "m03", "m04",
                                        "m05", "m06", "m07", "m08", "m09", "m10", "m11",
                                        "m12", "m13", "m14", "m15", "m16"};
    if (dest < 1 || dest > 26)
        return "";
    return codes[dest - 1];
}

const char* get_state_name(int state)
{
    static const char* const names[] = {"idle", "playing", "muted", "armed", "capturing"};
    if (state < Idle || state > Capturing)
        return "";
    return names[state];
}

// The vectors are sized from m_num_tracks, which is declared before them and so is already clamped
// to 0 or more when they are built. The status vectors alternate a receiver name with its text.
Tandrel::Tandrel(int steps_per_track, int num_tracks)
    : m_aux(0),
      m_steps_per_track(steps_per_track),
      m_num_tracks(num_tracks > 0 ? num_tracks : 0),
      m_current_track(0),
      m_loop_beats(1),
      m_src(0),
      m_quantize(0),
      m_dests(m_num_tracks, 1),
      m_note_tracker(&m_pool),
      m_status{"screenLine3", "", "screenLine4", "", "screenLine5", ""},
      m_idle_status{"screenLine5", ""},
      m_track_quantize(m_num_tracks, -1),
      m_output(&m_pool),
      m_tick_count(0),
      m_key_tracker(&m_pool),
      m_knob_unset(-1.0f),
      m_knob_threshold(0.00390625f),
      m_num_knobs(4),
      m_knob_values(m_num_knobs, m_knob_unset),
      m_main_page_active(false),
      m_module_active(false),
      m_reported(m_num_tracks, {Idle, 0}),
      m_phase_noticed(false)
{
    m_tracks.reserve(m_num_tracks);
    for (int i = 0; i < m_num_tracks; ++i)
        m_tracks.emplace_back(steps_per_track);
}

void Tandrel::note_event(int src, uint8_t note, uint8_t velocity)
{
    if (!has_track(m_current_track))
        return;
    MidiCycle& track = m_tracks[m_current_track];
    // The track gets the key as played, whatever its source; the source filter and the
    // transposition below touch only the echo.
    track.note_event(note, velocity);
    if (m_src != 0 && src != m_src)
        return;
    int transpose = track.m_transpose;
    if (velocity != 0) {
        m_note_tracker.note_on(note, {0, transpose});
    } else {
        // A note-off whose note-on was released already still goes out, with
        // the transposition the current track has now.
        NoteTracker::NoteTrackerInfo held{};
        // The note-off must carry the key that was sent. Key 60 echoed at +12 went out as 72, and
        // still ends 72 if the transposition is 0 by now.
        if (m_note_tracker.note_off(note, held))
            transpose = held.transpose;
    }
    m_output.emplace_back(m_dests[m_current_track],
                          noteEvent{static_cast<uint8_t>(note + static_cast<unsigned>(transpose)), velocity, 0});
}

void Tandrel::tick(int phase)
{
    for (int i = 0; i < m_num_tracks; ++i)
        for (const noteEvent& event : m_tracks[i].tick(phase))
            m_output.emplace_back(m_dests[i], event);
    // Presses are timed by this count, so with no ticks coming every press lasts 0.
    ++m_tick_count;
}

void Tandrel::set_aux(int value)
{
    if (value == 1 && m_src == -1 && m_aux == 0)
        release_held_notes();
    // A press begun under another aux value must not stay behind: note_off takes the earliest
    // entry, so a later tap of that key would be timed from the old press and could count as a
    // long one.
    if (value != m_aux)
        m_key_tracker.m_notes.clear();
    m_aux = value;
}

void Tandrel::release_held_notes()
{
    if (!has_track(m_current_track)) {
        m_note_tracker.m_notes.clear();
        return;
    }
    MidiCycle& track = m_tracks[m_current_track];
    const int dest = m_dests[m_current_track];
    // The track is given the played key, to complete the note it recorded, while the output gets
    // the transposed key that was echoed.
    for (const auto& [played, sent] : m_note_tracker.release_all()) {
        track.note_event(played, 0);
        m_output.emplace_back(dest, noteEvent{sent, 0, 0});
    }
}

void Tandrel::key_event(uint8_t key, uint8_t velocity)
{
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
        if (m_src == -1 && m_note_tracker.m_notes.count(key) != 0)
            note_event(-1, key, 0);
        return;
    }
    // Nothing happens on the way down; the gesture is chosen at release from the ticks in between.
    // Keys 60 to 71 stand for tracks 0 to 11 as select keys, and keys 72 to 83 for the same tracks
    // as mute keys.
    const int64_t held = m_tick_count - press.start_tick;
    const bool select_key = key >= first_select_key && key < first_select_key + keys_per_row;
    const bool mute_key = key >= first_mute_key && key < first_mute_key + keys_per_row;
    const int select_track_index = key - first_select_key;
    const int mute_track_index = key - first_mute_key;

    // A long press ends here whatever the key, so a mute key held for 49 ticks or more does
    // nothing.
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
    // Muting needs at least one tick between press and release, while a select key also works at 0
    // ticks.
    if (mute_key && held >= 1 && has_track(mute_track_index)) {
        if (m_tracks[mute_track_index].m_state == Playing)
            mute(mute_track_index);
        else
            unmute(mute_track_index);
    }
}

void Tandrel::select_track(int track)
{
    if (track == m_current_track)
        return;
    // This has to come before m_current_track changes, since it sends the note-offs to the current
    // track and its destination.
    release_held_notes();
    // Notes still held that were not echoed (from another source) end here
    // too: their note-offs will reach the new track, and the old one would
    // otherwise pair a later note-off of the key with them.
    MidiCycle& old = m_tracks[m_current_track];
    while (!old.m_held_notes.empty())
        old.note_event(old.m_held_notes.begin()->first, 0);
    m_current_track = track;
}

void Tandrel::capture(int track)
{
    // A track in another state keeps its loop, so tapping the selected track's key again does not
    // capture over it.
    if (m_tracks[track].m_state == Idle)
        m_tracks[track].loop(m_loop_beats);
}

void Tandrel::clear(int track)
{
    m_tracks[track].loop(0);
}

void Tandrel::mute(int track)
{
    if (m_tracks[track].m_state == Playing)
        m_tracks[track].m_state = Muted;
}

void Tandrel::unmute(int track)
{
    MidiCycle& t = m_tracks[track];
    // key_event sends every state but Playing here, so this test is what leaves idle, armed and
    // capturing tracks alone.
    if (t.m_state == Muted) {
        t.m_resync = true;
        t.m_state = Playing;
    }
}

int Tandrel::next_report()
{
    // A load may have changed the number of tracks.
    m_reported.resize(m_tracks.size(), {Idle, 0});
    // Each call starts again at track 0 and reports one change, so a caller repeats it until -1. A
    // change that was undone between calls is not seen.
    for (int i = 0; i < static_cast<int>(m_tracks.size()); ++i) {
        const std::pair<int, int> now{m_tracks[i].m_state, m_tracks[i].m_loop_beats};
        if (m_reported[i] != now) {
            m_reported[i] = now;
            return i;
        }
    }
    return -1;
}

void Tandrel::forget_reports()
{
    // No track holds a negative state: every one differs from this.
    for (std::pair<int, int>& reported : m_reported)
        reported.first = -1;
}

void Tandrel::set_receiver_prefix(const std::string& prefix)
{
    // Even entries are names and odd ones texts. The prefix is put in front of the present name,
    // so a second call adds a second prefix.
    for (size_t i = 0; i < m_status.size(); i += 2)
        m_status[i] = prefix + m_status[i];
    for (size_t i = 0; i < m_idle_status.size(); i += 2)
        m_idle_status[i] = prefix + m_idle_status[i];
}

bool Tandrel::notice_stray_phase(int phase)
{
    if (m_phase_noticed || (phase >= 0 && phase < steps_per_beat))
        return false;
    m_phase_noticed = true;
    return true;
}

void Tandrel::set_src(int src)
{
    // With the old source still set: once m_src differs, note_event would drop that source's
    // note-offs and the echoed notes would keep sounding.
    release_held_notes();
    m_src = src;
}

void Tandrel::set_dest(int track, int dest)
{
    if (!has_track(track) || m_dests[track] == dest)
        return;
    // Note-offs go out before the route changes, at the destination that holds the notes.
    for (const noteEvent& off : m_tracks[track].flush())
        m_output.emplace_back(m_dests[track], off);
    if (track == m_current_track)
        release_held_notes();
    m_dests[track] = dest;
}

const std::vector<std::string>& Tandrel::get_status()
{
    if (!m_main_page_active || !has_track(m_current_track))
        return m_idle_status;

    std::string& top = m_status[1];
    std::string& middle = m_status[3];
    std::string& bottom = m_status[5];
    const int n = m_num_tracks;
    const MidiCycle& current = m_tracks[m_current_track];

    for (std::string* line : {&top, &middle, &bottom}) {
        // Each line starts as n + 9 blanks: columns 0 to 2 for the transposition, i + 4 for track
        // i, and n + 6 onwards for the destination.
        line->clear();
        if (n + 9 > 0)
            line->append(n + 9, ' ');
    }
    top.replace(0, 3, "TRS");
    // A shorter number shortens the line, but later writes go by column. With 12 tracks, "0"
    // leaves 19 of 21 characters, and the destination still starts at column 18.
    middle.replace(0, 3, std::to_string(current.m_transpose));
    top.replace(n + 6, 3, "DST");
    middle.replace(n + 6, 3, get_dst_display(m_dests[m_current_track]));
    if (current.m_state != Idle) {
        const std::string beats = std::to_string(current.m_loop_beats);
        const size_t r = beats.size() < 2 ? beats.size() : 2;
        bottom.replace(n + 5, r, "L:");
        bottom.replace(n + 7, r, beats);
    }
    for (int i = 0; i < n; ++i) {
        MidiCycle& track = m_tracks[i];
        // An upper track has its cursor on the top line and its state on the middle one; a lower
        // track has them one line further down. Track 1 is upper, track 2 lower, and those from 11
        // on are lower.
        const bool upper = i <= 10 && ((upper_row_mask >> i) & 1u);
        if (i == m_current_track)
            (upper ? top : middle)[i + 4] = 'v';
        if (track.m_state >= Idle && track.m_state <= Capturing)
            (upper ? middle : bottom)[i + 4] = state_chars[track.m_state];
        track.m_last_state = track.m_state;
    }
    return m_status;
}

}  // namespace tandrel
