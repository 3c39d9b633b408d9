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

// Twenty times the device's twelve: an object of this many tracks is made in
// a few milliseconds and ticks them, idle, in some microseconds.
constexpr int max_tracks = 256;

// Why an object of that many tracks cannot be made; empty when it can.
std::string track_count_error(int tracks);

const char* get_src_display(int src);
const char* get_dst_display(int dest);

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

    void note_event(int src, uint8_t note, uint8_t velocity);
    void tick(int phase);
    void set_aux(int value);
    void release_held_notes();
    void key_event(uint8_t key, uint8_t velocity);
    void set_src(int src);
    void set_dest(int track, int dest);
    const std::vector<std::string>& get_status();

    bool has_track(int track) const { return track >= 0 && track < static_cast<int>(m_tracks.size()); }
};

}  // namespace tandrel
