#include <benchmark/benchmark.h>

#include <string>

#include <unistd.h>

#include "LoopFile.h"
#include "rig.h"

namespace tandrel::bench {
namespace {

// Twelve tracks whose rings hold a four-note chord on every step, eight of
// them playing loops: the largest file a session of the device writes.
Rig full_session()
{
    Rig rig(12);
    for (int t = 0; t < rig.tracks(); ++t) {
        fill_steps(rig.track(t), 0, ring_steps, 4, 2);
        if (t < 8)
            play_loop(rig.track(t), 4, t % 5);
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
BENCHMARK(BM_load)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tandrel::bench
