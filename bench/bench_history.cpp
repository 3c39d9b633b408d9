// Undo and redo are messages: on a full track (the ring's 64 beats holding
// the most notes a track holds, half of them from one overdub pass) each must
// take well under a millisecond of host time.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/MidiCycle.h"

namespace tandrel::bench {
namespace {

constexpr int notes_a_step = max_track_notes / ring_length / 2;

// Every step of the ring gets notes_a_step notes, one after the other.
void play_through_the_ring(MidiCycle& t, int& phase, uint8_t first_key)
{
    for (int s = 0; s < ring_length; ++s) {
        for (int n = 0; n < notes_a_step; ++n) {
            const auto key = static_cast<uint8_t>(first_key + n);
            t.note_event(key, 100);
            t.note_event(key, 0);
        }
        t.tick(phase);
        phase = (phase + 1) % steps_per_beat;
    }
}

// A loop of the whole ring, captured full, and one overdub pass as full.
MidiCycle& full_track()
{
    static MidiCycle t(ring_length);
    static bool made = false;
    if (!made) {
        int phase = 0;
        play_through_the_ring(t, phase, 20);
        t.loop(ring_beats);
        t.follow({false, true});
        play_through_the_ring(t, phase, 70);
        made = true;
    }
    return t;
}

void BM_UndoAndRedoOfAFullPass(benchmark::State& state)
{
    MidiCycle& t = full_track();
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.undo());
        benchmark::DoNotOptimize(t.redo());
    }
    state.counters["notes"] = t.recorder().note_count();
    state.counters["pass"] = static_cast<double>(t.recorder().note_count()) / 2;
}
BENCHMARK(BM_UndoAndRedoOfAFullPass)->Unit(benchmark::kMicrosecond);

void BM_UndoAndRedoOfAClearOfAFullTrack(benchmark::State& state)
{
    MidiCycle& t = full_track();
    t.loop(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.undo());
        benchmark::DoNotOptimize(t.redo());
    }
    t.undo();
    state.counters["notes"] = t.recorder().note_count();
}
BENCHMARK(BM_UndoAndRedoOfAClearOfAFullTrack)->Unit(benchmark::kMicrosecond);

void BM_UndoAndRedoOfAHalveOfAFullTrack(benchmark::State& state)
{
    MidiCycle& t = full_track();
    t.halve_loop();
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.undo());
        benchmark::DoNotOptimize(t.redo());
    }
    t.undo();
    state.counters["notes"] = t.recorder().note_count();
}
BENCHMARK(BM_UndoAndRedoOfAHalveOfAFullTrack)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tandrel::bench
