#include <benchmark/benchmark.h>

#include <string>

#include <unistd.h>

#include <memory>

#include "loopfile/LoopFile.h"
#include "midifile/MidiLoops.h"
#include "storage/FileQueue.h"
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

// What a "save" costs the host's thread: the file's bytes are made at once;
// the writing, the flush to disk and the rename happen on the queue's thread,
// held here, so that each save replaces the one before it unwritten.
void BM_save_host(benchmark::State& state)
{
    Rig rig = full_session();
    const std::string path = bench_path();
    std::string error;
    FileQueue queue;
    queue.pause();
    AllocMeter meter;
    for (auto _ : state) {
        if (!queue.save(nullptr, *rig.container, path, error)) {
            state.SkipWithError(("save: " + error).c_str());
            break;
        }
    }
    meter.report(state);
    queue.resume();
    queue.wait_all();
    unlink(path.c_str());
}
BENCHMARK(BM_save_host)->Unit(benchmark::kMicrosecond);

// Twelve tracks, every one a playing loop of the whole ring with a chord of
// four on each step: 73 728 notes, the most an export of the device holds.
Rig full_loops()
{
    Rig rig(12);
    for (int t = 0; t < rig.tracks(); ++t) {
        play_loop(rig, t, ring_steps / steps_per_beat, 0, chord_steps(0, ring_steps, 4, 2));
    }
    return rig;
}

// What an "export" costs the host's thread: the loops' notes are taken; the
// MIDI file is made, written and flushed on the queue's thread, which is held
// here, so that each export replaces the one before it unwritten (the last
// is written once, after the loop).
void BM_export_host(benchmark::State& state)
{
    Rig rig = full_loops();
    const std::string path = bench_path() + ".mid";
    std::string error;
    FileQueue queue;
    ExportOptions options;
    queue.pause();
    AllocMeter meter;
    for (auto _ : state) {
        if (!queue.export_midi(nullptr, *rig.container, path, options, error)) {
            state.SkipWithError(("export: " + error).c_str());
            break;
        }
    }
    meter.report(state);
    queue.resume();
    queue.wait_all();
    if (!queue.take_failures().empty())
        state.SkipWithError("export failed on the queue's thread");
    unlink(path.c_str());
}
BENCHMARK(BM_export_host)->Unit(benchmark::kMicrosecond);

// The whole export as the queue's thread finishes it: the file made, written and flushed.
void BM_export_worker(benchmark::State& state)
{
    Rig rig = full_loops();
    const std::string path = bench_path() + ".mid";
    std::string error;
    ExportOptions options;
    for (auto _ : state) {
        if (!export_loops(*rig.container, path, options, error)) {
            state.SkipWithError(("export: " + error).c_str());
            break;
        }
    }
    unlink(path.c_str());
}
BENCHMARK(BM_export_worker)->Unit(benchmark::kMillisecond);

// A load of a file whose save is in flight: the save's bytes, read and
// checked on the host, into the object that loaded it before.
void BM_load_staged(benchmark::State& state)
{
    const std::string path = bench_path();
    std::string error;
    Rig saved = full_session();
    FileQueue queue;
    queue.pause();
    if (!queue.save(nullptr, *saved.container, path, error)) {
        state.SkipWithError(("save: " + error).c_str());
        return;
    }
    Rig rig(12);
    AllocMeter meter;
    for (auto _ : state) {
        LoadSource from;
        if (queue.load(*rig.container, path, error, &from) != LoadStatus::loaded || from != LoadSource::staged) {
            state.SkipWithError(("load: not from the staged save " + error).c_str());
            break;
        }
    }
    meter.report(state);
    queue.resume();
    queue.wait_all();
    unlink(path.c_str());
}

// A load of a file preloaded on the queue's thread: the host only puts it in
// place (a song change). The object is the one that loaded it before, or a new one.
void BM_load_preloaded(benchmark::State& state)
{
    const bool fresh = state.range(0) != 0;
    const std::string path = bench_path();
    std::string error;
    {
        Rig saved = full_session();
        if (!save_file(*saved.container, path, error)) {
            state.SkipWithError(("save: " + error).c_str());
            return;
        }
    }
    FileQueue queue;
    auto rig = std::make_unique<Rig>(12);
    AllocMeter meter;
    for (auto _ : state) {
        meter.off_the_clock(state, [&] {
            if (fresh)
                rig = std::make_unique<Rig>(12);
            queue.preload(nullptr, path, error);
            queue.wait_all();
        });
        LoadSource from;
        if (queue.load(*rig->container, path, error, &from) != LoadStatus::loaded || from != LoadSource::preloaded) {
            state.SkipWithError(("load: not from the preload " + error).c_str());
            break;
        }
    }
    meter.report(state);
    unlink(path.c_str());
}
BENCHMARK(BM_load_staged)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_load_preloaded)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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
