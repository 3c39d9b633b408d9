#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "core/Tandrel.h"
#include "counting_new.h"

namespace tandrel::bench {

constexpr int ring_steps = 1536;

// Calls of the global allocator inside a benchmark's loop, less those made
// while it was paused, reported per iteration.
class AllocMeter {
public:
    AllocMeter() : m_news(alloc::allocations()), m_deletes(alloc::deallocations()) {}

    void pause()
    {
        m_paused_news = alloc::allocations();
        m_paused_deletes = alloc::deallocations();
    }
    void resume()
    {
        m_news += alloc::allocations() - m_paused_news;
        m_deletes += alloc::deallocations() - m_paused_deletes;
    }
    // Runs work with neither the clock nor the allocation count running.
    template <class Work>
    void off_the_clock(benchmark::State& state, Work work)
    {
        state.PauseTiming();
        pause();
        work();
        resume();
        state.ResumeTiming();
    }
    void report(benchmark::State& state) const
    {
        using benchmark::Counter;
        state.counters["allocs/op"] =
            Counter(static_cast<double>(alloc::allocations() - m_news), Counter::kAvgIterations);
        state.counters["frees/op"] =
            Counter(static_cast<double>(alloc::deallocations() - m_deletes), Counter::kAvgIterations);
    }

private:
    uint64_t m_news, m_deletes;
    uint64_t m_paused_news = 0, m_paused_deletes = 0;
};

// A container on the clock, drained after every tick the way play_notes does.
struct Rig {
    explicit Rig(int tracks) : container(std::make_unique<Tandrel>(ring_steps, tracks)) {}

    int tick()
    {
        container->tick(phase);
        phase = (phase + 1) % 24;
        return drain();
    }

    int drain()
    {
        int sent = 0;
        for (std::pair<int, noteEvent> front; container->take_note(front);) {
            benchmark::DoNotOptimize(front);
            ++sent;
        }
        return sent;
    }

    MidiCycle& track(int i) { return container->m_tracks[i]; }
    int tracks() const { return container->num_tracks(); }

    std::unique_ptr<Tandrel> container;
    int phase = 0;
};

inline noteEvent chord_note(int j, int16_t length) { return {static_cast<uint8_t>(36 + j), 100, length}; }

inline void fill_steps(MidiCycle& track, int from, int to, int chord, int16_t length)
{
    for (int s = from; s < to; ++s)
        for (int j = 0; j < chord; ++j)
            track.m_recorder.add_note(s, chord_note(j, length));
}

inline void empty_ring(MidiCycle& track)
{
    for (int s = 0; s < ring_steps; ++s)
        track.m_recorder.clear_step(s);
}

// A loop over steps 0 to beats * 24 - 1, playing from its first step.
inline void play_loop(MidiCycle& track, int beats, int quantize)
{
    track.m_state = Playing;
    track.m_loop_beats = beats;
    track.m_loop_start = 0;
    track.m_loop_end = beats * 24;
    track.m_position = 0;
    track.m_play_position = 0;
    track.quantize(0);
    track.quantize(quantize);
}

}  // namespace tandrel::bench
