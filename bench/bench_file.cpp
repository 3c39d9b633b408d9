#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>

#include <unistd.h>

#include "loopfile/LoopFile.h"
#include "midifile/MidiLoops.h"
#include "io/System.h"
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
    // The heap as the object keeps it in pd (set once at its setup).
    sys::keep_memory_ready(64 << 20, 8 << 20);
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
        if (queue.load(nullptr, *rig.container, path, error, &from) != LoadStatus::loaded || from != LoadSource::staged) {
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
        if (queue.load(nullptr, *rig->container, path, error, &from) != LoadStatus::loaded || from != LoadSource::preloaded) {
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

// The largest file the bounds allow: 256 tracks of 4096 steps, each track
// as full as a track may be (65 536 notes, 16 on every step) and playing
// the whole ring as its loop, 134 MB.
// Removed when the benchmarks end.
struct TempFile {
    std::string path;
    ~TempFile() { unlink(path.c_str()); }
};

const std::string& maximal_path()
{
    static const TempFile file{[] {
        const std::string p = bench_path() + ".maximal";
        constexpr int steps = static_cast<int>(max_total_steps / max_tracks);
        constexpr int chord = max_track_notes / steps;
        Tandrel c(steps, max_tracks);
        for (int t = 0; t < c.num_tracks(); ++t) {
            RingStore ring;
            ring.lay_out(std::vector<uint16_t>(steps, chord), SeqRecorder::default_step_reserve);
            for (int s = 0; s < steps; ++s)
                for (int j = 0; j < chord; ++j)
                    ring.append(s, chord_note(j, 2));
            // Every track plays its whole ring: what the clock reserves for it counts too.
            TrackPlace place = c.track(t).place();
            place.state = Playing;
            c.restore_track(t, place, ring);
        }
        std::string error;
        if (!save_file(c, p, error))
            std::fprintf(stderr, "maximal file: %s\n", error.c_str());
        return p;
    }()};
    return file.path;
}

double in_use_mib()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
}

double resident_mib()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The largest file loaded, with the memory it takes: the host's time of a
// plain load into a new object, and of a load from a preload into an object
// that holds the file already. object_MiB is what the loaded object holds
// (allocated bytes), peak_MiB the most the load had allocated at once,
// with the preload's image counted; resident_MiB the process's resident size.
void BM_load_maximal(benchmark::State& state)
{
    const bool preloaded = state.range(0) != 0;
    const std::string& path = maximal_path();
    std::string error;
    FileQueue queue;
    double object = 0, peak = 0, resident = 0;
    for (auto _ : state) {
        std::unique_ptr<Tandrel> c;
        double before = 0;
        state.PauseTiming();
        before = in_use_mib();
        c = std::make_unique<Tandrel>(ring_steps, 12);
        if (preloaded) {
            if (load_file(*c, path, error) != LoadStatus::loaded) {
                state.SkipWithError(("load: " + error).c_str());
                break;
            }
            queue.preload(nullptr, path, error);
            queue.wait_all();
        }
        const double image = in_use_mib();
        state.ResumeTiming();
        LoadSource from;
        if (queue.load(nullptr, *c, path, error, &from) != LoadStatus::loaded ||
            from != (preloaded ? LoadSource::preloaded : LoadSource::disk)) {
            state.SkipWithError(("load: " + error).c_str());
            break;
        }
        state.PauseTiming();
        // What the load replaced is freed on the worker: wait until it is.
        double after = in_use_mib();
        for (int i = 0; i < 200; ++i) {
            usleep(10000);
            const double now = in_use_mib();
            if (now > after - 1)
                break;
            after = now;
        }
        object = after - before;
        peak = (image > after ? image : after) - before;
        resident = resident_mib();
        c.reset();
        state.ResumeTiming();
    }
    state.counters["object_MiB"] = object;
    state.counters["peak_MiB"] = peak;
    state.counters["resident_MiB"] = resident;
}
BENCHMARK(BM_load_maximal)->ArgName("preloaded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tandrel::bench
