#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/PendingOffs.h"
#include "core/SeqRecorder.h"

namespace tandrel {

enum CycleState { Idle = 0, Playing = 1, Muted = 2, Armed = 3, Capturing = 4 };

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
    std::vector<uint16_t> per_step;                    // the number of notes at each step of the ring
    std::vector<std::pair<int32_t, noteEvent>> notes;  // (step, note), each step's in the order they play
};

// What a track takes from its container, not from its file: a track made
// by a load has them as a track made with the object has.
struct TrackSettings {
    bool arm_mode = false;
    bool overdub = false;
};

class MidiCycle {
public:
    struct noteOnInfo {
        uint8_t velocity;
        int64_t start_count;
        int16_t start_step;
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
    int steps_since_note() const { return m_steps_since_note; }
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
    // What the last tick or flush sent.
    const std::vector<noteEvent>& output() const { return m_output; }
    // Playing and Muted tracks hold a loop; the others play nothing.
    bool has_loop() const { return m_state == Playing || m_state == Muted; }
    // Steps from the loop's start to its end; bounds that are equal are the whole ring.
    int loop_steps() const;
    // The state last shown on the screen differs from the state now.
    bool state_unshown() const { return m_state != m_last_state; }
    void state_shown() { m_last_state = m_state; }
    TrackPlace place() const;

    // The settings a track follows from its container: arm mode and overdub.
    // Its transposition and quantisation are set by the container one track
    // at a time; the quantisation is also the file's, the others are not.
    void follow(TrackSettings settings);
    void set_transpose(int semitones) { m_transpose = semitones; }
    void mute();
    void unmute();
    // The track stands where place says, on a ring of these lists (one a
    // step, notes in all); steps gets the lists the ring held. capture_beats
    // is the container's capture length, for a track left armed or capturing.
    void restore(const TrackPlace& place, std::vector<std::unique_ptr<timestep>>& steps, int notes,
                 int capture_beats);
    // The track owes a note-off of key at the step count due, as for a note
    // it has sent; it goes out with the others it owes.
    void owe_note_off(int64_t due, uint8_t key) { m_pending_offs.emplace(due, key); }
    // For a load that reuses the ring's lists: see SeqRecorder::hand_over.
    void hand_over_lists(const std::vector<const timestep*>& lists, const std::vector<bool>& wanted, size_t& next,
                         std::vector<std::unique_ptr<timestep>>& taken)
    {
        m_recorder.hand_over(lists, wanted, next, taken);
    }

    void note_event(uint8_t note, uint8_t velocity);
    void loop(int beats);
    void commit_loop();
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
    void play_clip(const std::vector<std::pair<int, noteEvent>>& notes, int beats);
    const std::vector<noteEvent>& tick(int phase);
    const std::vector<noteEvent>& flush();

private:
    // The fields keep the order they had when every one was open, so that
    // the clock reads the same cache lines.
    SeqRecorder m_recorder;
    int m_state;
    int m_last_state;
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
    int m_steps_since_note;
    bool m_no_note_on;
    std::vector<noteEvent> m_output;
    int m_transpose;
    bool m_arm_mode;
    int m_countdown;

    int wrap(int step) const;
    int next_in_loop(int step) const;
    void play_step();
};

}  // namespace tandrel
