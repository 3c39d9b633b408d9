#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/PendingOffs.h"
#include "core/SeqRecorder.h"

namespace tandrel {

enum CycleState { Idle = 0, Playing = 1, Muted = 2, Armed = 3, Capturing = 4 };

// The loop is the beats * 24 steps that end offset steps before position,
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

class MidiCycle {
public:
    struct noteOnInfo {
        uint8_t velocity;
        int64_t start_count;
        int16_t start_step;
    };

    explicit MidiCycle(int max_length);
    MidiCycle();
    MidiCycle(MidiCycle&&) noexcept = default;
    MidiCycle& operator=(MidiCycle&&) noexcept = default;
    MidiCycle(const MidiCycle&) = delete;
    MidiCycle& operator=(const MidiCycle&) = delete;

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
    int wrap(int step) const;
    int next_in_loop(int step) const;
    void play_step();
};

}  // namespace tandrel
