#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

#include "SeqRecorder.h"

namespace tandrel {

enum CycleState { Idle = 0, Playing = 1, Muted = 2, Armed = 3, Capturing = 4 };

// The loop is the beats * 24 steps that end offset steps before position,
// wrapped once into a ring of length steps.
void calculate_loop_bounds(int position, int offset, int beats, int length, int& start, int& end);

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
    MidiCycle& operator=(MidiCycle&& other) noexcept;
    MidiCycle(const MidiCycle&) = delete;
    MidiCycle& operator=(const MidiCycle&) = delete;

    SeqRecorder m_recorder;

private:
    // The maps' nodes come from this pool and go back to it, so a busy clock
    // does not call the global allocator once the pool has warmed up. It sits
    // on the heap so that the maps' pointer to it survives moving the track.
    std::unique_ptr<std::pmr::unsynchronized_pool_resource> m_pool;

public:
    int m_state;
    int m_last_state;
    int16_t m_position;
    int64_t m_step_count;
    int m_max_length;
    int m_loop_beats;
    std::pmr::multimap<uint8_t, noteOnInfo> m_held_notes;
    std::pmr::multimap<int64_t, uint8_t> m_pending_offs;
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
    // The track becomes a Playing loop of beats from step 0 that holds only
    // these notes, (step in the loop, note), and plays it from its start on
    // the next beat.
    void play_clip(const std::vector<std::pair<int, noteEvent>>& notes, int beats);
    const std::vector<noteEvent>& tick(int phase);
    const std::vector<noteEvent>& flush();

private:
    int next_in_loop(int step) const;
    void play_step();
};

}  // namespace tandrel
