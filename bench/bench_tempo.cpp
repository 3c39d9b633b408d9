// A capture that sets the tempo is one message: the fit of what was played
// runs on the host's thread, so it must take a small part of a beat for the
// longest phrase the store holds as for a riff.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "tempo/TempoFit.h"

namespace tandrel::bench {
namespace {

// Eighths at 120 BPM from 1000 ms, some ms off the beat in turn, each in a
// chord of chord notes, until the store holds notes events (or 2 bars pass).
OnsetStore eighths(size_t events, int chord)
{
    OnsetStore store;
    const int offs[] = {7, -9, 4, -3, 10, -6, 2, 9};
    for (int i = 0; store.size() + 2 * chord <= events; ++i) {
        const double on = 1000 + i * 250 + offs[i % 8];
        for (int k = 0; k < chord; ++k)
            store.add(on + k, static_cast<uint8_t>(60 + k), 100);
        for (int k = 0; k < chord; ++k)
            store.add(on + 200 + k, static_cast<uint8_t>(60 + k), 0);
    }
    return store;
}

void fit(benchmark::State& state, const OnsetStore& store, double now)
{
    const StepGrid ring{24, 1536, 4};
    TempoFit found;
    for (auto _ : state)
        benchmark::DoNotOptimize(found = fit_tempo(store, now, ring));
    // What it found, beside how long it took.
    state.counters["bpm"] = found.bpm;
    state.counters["bars"] = found.bars;
}

// Two bars of eighths: 16 onsets.
void BM_tempo_fit_riff(benchmark::State& state)
{
    fit(state, eighths(32, 1), 1000 + 16 * 250 + 10);
}
BENCHMARK(BM_tempo_fit_riff)->Unit(benchmark::kMillisecond);

// The full store: 512 notes, 128 onsets of chords of four, 8 bars at 120 (the
// fit keeps the last eight).
void BM_tempo_fit_full_store(benchmark::State& state)
{
    fit(state, eighths(OnsetStore::capacity, 4), 1000 + 128 * 250 + 10);
}
BENCHMARK(BM_tempo_fit_full_store)->Unit(benchmark::kMillisecond);

// The full store of single notes: 512 onsets, 32 bars; the fit loops the last 8.
void BM_tempo_fit_full_store_of_onsets(benchmark::State& state)
{
    fit(state, eighths(OnsetStore::capacity, 1), 1000 + 512 * 250 + 10);
}
BENCHMARK(BM_tempo_fit_full_store_of_onsets)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tandrel::bench
