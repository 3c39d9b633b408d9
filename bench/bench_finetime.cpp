// What finetime costs: the memory a stored note takes beside its record, and
// the tick of a busy object that plays its loops inside their steps.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <memory>

#include "busy_session.h"
#include "rig.h"

namespace tandrel::bench {
namespace {

size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

// Twelve tracks, each recording a chord on every step of its ring, every
// note played at some place inside its step: the heap the object holds, per
// stored note. Arg: finetime.
void BM_memory_per_stored_note(benchmark::State& state)
{
    const bool finetime = state.range(0) != 0;
    double per_note = 0;
    for (auto _ : state) {
        const size_t before = heap_in_use();
        auto t = std::make_unique<Tandrel>(ring_steps, 12);
        t->set_finetime(finetime);
        for (int step = 0; step < ring_steps; ++step) {
            for (int track = 0; track < 12; ++track)
                for (int j = 0; j < 4; ++j) {
                    t->set_note_phase((step * 7 + j) % 10 / 10.0);
                    const auto key = static_cast<uint8_t>(40 + j + 4 * (step % 3));
                    t->track_note_event(track, key, 100);
                    t->track_note_event(track, key, 0);
                }
            t->tick(step % 24);
            for (std::pair<int, noteEvent> out; t->take_note(out);) {
            }
        }
        int notes = 0;
        for (int track = 0; track < 12; ++track)
            notes += t->track(track).recorder().note_count();
        per_note = static_cast<double>(heap_in_use() - before) / notes;
        benchmark::DoNotOptimize(t.get());
    }
    state.counters["heap_bytes/note"] = per_note;
}
BENCHMARK(BM_memory_per_stored_note)->ArgName("finetime")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The busy session of the allocation test (twelve tracks, loops at every
// quantisation, chords recorded on every step): one tick with its notes and
// the delayed notes sent. Arg: finetime.
void BM_tick_busy(benchmark::State& state)
{
    alloc::BusySession session(state.range(0) != 0);
    for (int i = 0; i < 2 * ring_steps; ++i)
        session.tick();
    AllocMeter meter;
    for (auto _ : state)
        session.tick();
    meter.report(state);
}
BENCHMARK(BM_tick_busy)->ArgName("finetime")->Arg(0)->Arg(1);

}  // namespace
}  // namespace tandrel::bench
