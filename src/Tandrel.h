#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include "MidiCycle.h"

namespace tandrel {

class NoteTracker {
public:
    struct NoteTrackerInfo {
        int64_t start_tick;
        int32_t transpose;
    };

    explicit NoteTracker(std::pmr::memory_resource* pool = std::pmr::get_default_resource())
        : m_notes(pool)
    {
    }

    std::pmr::multimap<uint8_t, NoteTrackerInfo> m_notes;

    void note_on(uint8_t key, NoteTrackerInfo info);
    // Takes the earliest entry of the key into info; false when there is none.
    bool note_off(uint8_t key, NoteTrackerInfo& info);
    // Pairs of (key, key + transpose kept to 8 bits), in key order; empties the tracker.
    std::vector<std::pair<uint8_t, uint8_t>> release_all();
};

const char* get_src_display(int src);
const char* get_dst_display(int dest);
// The word for a track state ("idle", "playing", ...); "" for a value that names none.
const char* get_state_name(int state);

class Tandrel {
    // Declared first: the trackers and the output queue below take their nodes
    // from it, so that the clock path recycles memory instead of allocating.
    std::pmr::unsynchronized_pool_resource m_pool;

public:
    Tandrel(int steps_per_track, int num_tracks);
    Tandrel(const Tandrel&) = delete;
    Tandrel& operator=(const Tandrel&) = delete;

    int32_t m_aux;
    int m_steps_per_track;
    int m_num_tracks;
    int m_current_track;
    int m_loop_beats;
    int m_src;
    int m_quantize;
    std::vector<MidiCycle> m_tracks;
    std::vector<int> m_dests;
    NoteTracker m_note_tracker;
    std::vector<std::string> m_status;
    std::vector<std::string> m_idle_status;
    std::vector<std::string> m_trans_msg;
    std::vector<std::string> m_chan_msg;
    std::vector<int> m_track_quantize;
    std::pmr::deque<std::pair<int, noteEvent>> m_output;
    int64_t m_tick_count;
    NoteTracker m_key_tracker;
    float m_knob_unset;
    float m_knob_threshold;
    int m_num_knobs;
    std::vector<float> m_knob_values;
    bool m_main_page_active;
    bool m_module_active;
    std::string m_module_id;
    // Per track, the state and loop length last reported to the patch.
    std::vector<std::pair<int, int>> m_reported;
    bool m_phase_noticed;

    void note_event(int src, uint8_t note, uint8_t velocity);
    void tick(int phase);
    void set_aux(int value);
    void release_held_notes();
    void key_event(uint8_t key, uint8_t velocity);
    void set_src(int src);
    void set_dest(int track, int dest);
    const std::vector<std::string>& get_status();

    // Track commands, one rule each, shared by the key gestures and the
    // direct messages. Every track index must be in range.
    void select_track(int track);
    void capture(int track);
    void clear(int track);
    void mute(int track);
    void unmute(int track);

    // The next track, lowest index first, whose state or loop length differs
    // from what was last reported; it counts as reported from now on. -1 when
    // every track is up to date.
    int next_report();
    // Every track is reported again by the following calls of next_report.
    void forget_reports();
    // Puts the receiver names of the status lines behind a prefix.
    void set_receiver_prefix(const std::string& prefix);
    // True once per container, for the first tick phase that no track can match.
    bool notice_stray_phase(int phase);

    bool has_track(int track) const { return track >= 0 && track < static_cast<int>(m_tracks.size()); }
};

}  // namespace tandrel
