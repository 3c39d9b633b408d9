#include <benchmark/benchmark.h>

#include <string>

#include <unistd.h>

#include <memory>

#include "loopfile/LoopFile.h"
#include "storage/SaveQueue.h"
#include "rig.h"

namespace tandrel::bench {
namespace {

// Twelve tracks whose rings hold a four-note chord on every step, eight of
// them playing loops: the largest file a session of the device writes.
Rig full_session()
{
    Rig rig(12);
    for (int t = 0; t < rig.tracks(); ++t) {
        if (t < 8) {
            play_loop_in_ring(rig, t, 4, chord_steps(0, ring_steps, 4, 2));
            rig.container->set_track_quantize(t, t % 5);
        } else {
            idle_ring(rig, t, chord_steps(0, ring_steps, 4, 2));
        }
    }
    return rig;
}

std::string bench_path()
{
    return "/tmp/tandrel_bench_" + std::to_string(getpid()) + ".loops";
}

void BM_save(benchmark::State& state)
{
    Rig rig = full_session();
    const std::string path = bench_path();
    std::string error;
    AllocMeter meter;
    for (auto _ : state) {
        if (!save_file(*rig.container, path, error)) {
            state.SkipWithError(("save: " + error).c_str());
            break;
        }
    }
    meter.report(state);
    unlink(path.c_str());
}
BENCHMARK(BM_save)->Unit(benchmark::kMillisecond);

// What a "save" costs the host's thread: the file is written into the page
// cache at once, while the flush to disk and the rename wait, off the clock,
// on the queue's thread.
void BM_save_host(benchmark::State& state)
{
    Rig rig = full_session();
    const std::string path = bench_path();
    std::string error;
    SaveQueue queue;
    AllocMeter meter;
    for (auto _ : state) {
        if (!queue.save(*rig.container, path, error)) {
            state.SkipWithError(("save: " + error).c_str());
            break;
        }
        meter.off_the_clock(state, [&] { queue.wait_all(); });
    }
    meter.report(state);
    unlink(path.c_str());
}
BENCHMARK(BM_save_host)->Unit(benchmark::kMicrosecond);

// Making an object of the device's twelve tracks and of the most an object may have.
void BM_create(benchmark::State& state)
{
    const int tracks = static_cast<int>(state.range(0));
    AllocMeter meter;
    for (auto _ : state) {
        Tandrel container(ring_steps, tracks);
        benchmark::DoNotOptimize(container.tracks().data());
    }
    meter.report(state);
}
BENCHMARK(BM_create)->ArgName("tracks")->Arg(12)->Arg(max_tracks)->Unit(benchmark::kMicrosecond);

void BM_load(benchmark::State& state)
{
    const std::string path = bench_path();
    std::string error;
    {
        Rig saved = full_session();
        if (!save_file(*saved.container, path, error)) {
            state.SkipWithError(("save: " + error).c_str());
            return;
        }
    }
    // A first load gives the tracks their lists; every later one frees them
    // and builds new ones, as a load does.
    Rig rig(12);
    if (load_file(*rig.container, path, error) != LoadStatus::loaded) {
        state.SkipWithError(("load: " + error).c_str());
        unlink(path.c_str());
        return;
    }
    AllocMeter meter;
    for (auto _ : state) {
        if (load_file(*rig.container, path, error) != LoadStatus::loaded) {
            state.SkipWithError(("load: " + error).c_str());
            break;
        }
    }
    meter.report(state);
    unlink(path.c_str());
}
BENCHMARK(BM_load)->Unit(benchmark::kMicrosecond);

// The same file into an object whose rings are empty, as after "[tandrel 12]".
void BM_load_fresh(benchmark::State& state)
{
    const std::string path = bench_path();
    std::string error;
    {
        Rig saved = full_session();
        if (!save_file(*saved.container, path, error)) {
            state.SkipWithError(("save: " + error).c_str());
            return;
        }
    }
    AllocMeter meter;
    for (auto _ : state) {
        std::unique_ptr<Rig> rig;
        meter.off_the_clock(state, [&] { rig = std::make_unique<Rig>(12); });
        if (load_file(*rig->container, path, error) != LoadStatus::loaded) {
            state.SkipWithError(("load: " + error).c_str());
            break;
        }
        meter.off_the_clock(state, [&] { rig.reset(); });
    }
    meter.report(state);
    unlink(path.c_str());
}
BENCHMARK(BM_load_fresh)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tandrel::bench
