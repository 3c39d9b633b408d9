#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "loopfile/LoopFile.h"
#include "midifile/MidiFile.h"
#include "midifile/MidiLoops.h"
#include "rig.h"
#include "PianoRoll.h"

namespace tandrel::bench {
namespace {

constexpr int max_tracks = 256;
constexpr size_t max_file = 16 << 20;

std::string bench_path(const char* name)
{
    return "/tmp/tandrel_bench_" + std::to_string(getpid()) + "_" + name;
}

// ---- export -------------------------------------------------------------

// Every track of the largest object full: four notes on each step of the
// ring, each track one loop of the whole ring, 6144 notes a track.
Rig full_tracks(int tracks)
{
    Rig rig(tracks);
    for (int t = 0; t < tracks; ++t) {
        play_loop(rig, t, ring_steps / steps_per_beat, 0, chord_steps(0, ring_steps, 4, 2));
    }
    return rig;
}

// What "export" and "tandrel-file export" do once the loops are in memory:
// the song, its bytes and the file, flushed and renamed into place.
void BM_export_file(benchmark::State& state)
{
    Rig rig = full_tracks(static_cast<int>(state.range(0)));
    const std::string path = bench_path("export.mid");
    std::string error;
    for (auto _ : state) {
        if (!export_loops(*rig.container, path, ExportOptions{}, error)) {
            state.SkipWithError(("export: " + error).c_str());
            break;
        }
    }
    std::ifstream written(path, std::ios::binary | std::ios::ate);
    state.counters["MiB"] = static_cast<double>(written.tellg()) / (1 << 20);
    unlink(path.c_str());
}
BENCHMARK(BM_export_file)->ArgName("tracks")->Arg(12)->Arg(max_tracks)->Unit(benchmark::kMillisecond);

// All that "tandrel-file export" does: the save file loaded into a new
// object, then exported.
void BM_export_tool(benchmark::State& state)
{
    const std::string saved = bench_path("export.loops"), path = bench_path("export.mid");
    std::string error;
    {
        Rig rig = full_tracks(static_cast<int>(state.range(0)));
        if (!save_file(*rig.container, saved, error)) {
            state.SkipWithError(("save: " + error).c_str());
            return;
        }
    }
    for (auto _ : state) {
        Tandrel c(ring_steps, 1);
        if (load_file(c, saved, error) != LoadStatus::loaded || !export_loops(c, path, ExportOptions{}, error)) {
            state.SkipWithError(("export: " + error).c_str());
            break;
        }
    }
    std::ifstream written(path, std::ios::binary | std::ios::ate);
    state.counters["MiB"] = static_cast<double>(written.tellg()) / (1 << 20);
    unlink(saved.c_str());
    unlink(path.c_str());
}
BENCHMARK(BM_export_tool)->ArgName("tracks")->Arg(12)->Arg(max_tracks)->Unit(benchmark::kMillisecond);

// What an export takes on the thread that owns the loops: their places and
// notes, copied; and what it then does anywhere: plays them into the song.
void BM_export_snapshot(benchmark::State& state)
{
    Rig rig = full_tracks(static_cast<int>(state.range(0)));
    std::string error;
    for (auto _ : state) {
        LoopsSnapshot snapshot;
        if (!snapshot_loops(*rig.container, ExportOptions{}, snapshot, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(snapshot.loops.data());
    }
}
BENCHMARK(BM_export_snapshot)->ArgName("tracks")->Arg(12)->Arg(max_tracks)->Unit(benchmark::kMillisecond);

void BM_export_song(benchmark::State& state)
{
    Rig rig = full_tracks(static_cast<int>(state.range(0)));
    LoopsSnapshot snapshot;
    std::string error;
    if (!snapshot_loops(*rig.container, ExportOptions{}, snapshot, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        MidiSong song;
        if (!snapshot_song(snapshot, song, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(song.tracks.data());
    }
}
BENCHMARK(BM_export_song)->ArgName("tracks")->Arg(12)->Arg(max_tracks)->Unit(benchmark::kMillisecond);

// The encoding alone, which is the part that grows with the notes.
void BM_export_bytes(benchmark::State& state)
{
    Rig rig = full_tracks(static_cast<int>(state.range(0)));
    MidiSong song;
    std::string error, bytes;
    if (!loops_song(*rig.container, ExportOptions{}, song, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!midi_bytes(song, bytes, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["notes"] = static_cast<double>(song.tracks.size() * song.tracks[0].notes.size());
}
BENCHMARK(BM_export_bytes)->ArgName("tracks")->Arg(12)->Arg(max_tracks)->Unit(benchmark::kMillisecond);

// ---- import -------------------------------------------------------------

void put_chunk(std::string& out, const char* kind, const std::string& body)
{
    out += kind;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((body.size() >> shift) & 0xff));
    out += body;
}

std::string header(int tracks)
{
    std::string out;
    // format 1, 96 ticks a beat
    put_chunk(out, "MThd", std::string("\0\1", 2) + char(tracks >> 8) + char(tracks & 0xff) + std::string("\0\x60", 2));
    return out;
}

const std::string end_of_track("\0\xff\x2f\0", 4);

// 16 MiB of notes of one key, each three bytes in running status, about 460
// on every tick of a clip of 63 beats, each ending on the next tick: the
// pairing of notes and the step each note of a key ends before.
std::string same_key_notes()
{
    constexpr int ticks = 63 * 96;
    std::string track("\0\x90", 2);
    const size_t room = max_file - 64;
    const size_t per_tick = room / 6 / ticks;
    for (int tick = 0; tick <= ticks; ++tick) {
        for (size_t i = 0; i < per_tick && tick > 0; ++i)
            track += std::string(i == 0 ? "\x01\x3c\x00" : "\x00\x3c\x00", 3);
        for (size_t i = 0; i < per_tick && tick < ticks; ++i)
            track += std::string(i == 0 && tick == 0 ? "\x3c\x40" : "\x00\x3c\x40", i == 0 && tick == 0 ? 2 : 3);
    }
    std::string out = header(1);
    put_chunk(out, "MTrk", track + end_of_track);
    return out;
}

// 200,000 text events of four letters, and one note.
std::string text_events()
{
    std::string track;
    for (int i = 0; i < 200000; ++i)
        track += std::string("\0\xff\x01\x04", 4) + "text";
    track += std::string("\0\x90\x3c\x40\x60\x80\x3c\0", 8);
    std::string out = header(1);
    put_chunk(out, "MTrk", track + end_of_track);
    return out;
}

// The most tracks a file may have, each of one note.
std::string many_tracks()
{
    std::string out = header(65535);
    for (int i = 0; i < 65535; ++i)
        put_chunk(out, "MTrk", std::string("\0\x90\x3c\x40\x60\x80\x3c\0", 8) + end_of_track);
    return out;
}

// A file of 37 bytes whose one note lasts 2^28 - 1 beats.
std::string huge_span()
{
    std::string out;
    put_chunk(out, "MThd", std::string("\0\1\0\1\0\1", 6));
    put_chunk(out, "MTrk", std::string("\0\x90\x3c\x40\xff\xff\xff\x7f\x80\x3c\0", 11) + end_of_track);
    return out;
}

// What "tandrel-file import" does with a file: read it, then make the clip.
bool import(const std::string& path, std::string& error)
{
    MidiSong song;
    Clip clip;
    return read_midi_file(path, song, error) && song_clip(song, 0, 64, clip, error);
}

// What "tandrel-file render" does with a file: read it, then draw it.
size_t svg_bytes = 0;
bool render(const std::string& path, std::string& error)
{
    MidiSong song;
    if (!read_midi_file(path, song, error))
        return false;
    svg_bytes = piano_roll_svg(song, path).size();
    return true;
}

long status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// The most memory one import takes: the growth of the resident size at its
// peak, with the pages the allocator held but did not use given back first
// and the peak the kernel keeps set back to what is resident now.
double peak_mib(const std::string& path, bool (*run)(const std::string&, std::string&) = import)
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    std::string error;
    if (!run(path, error))
        return -1;
    const long peak = status_kib("VmHWM:");
    return before < 0 || peak < 0 ? -1 : static_cast<double>(peak - before) / 1024;
}

void BM_import(benchmark::State& state, std::string (*make)())
{
    const std::string bytes = make();
    const std::string path = bench_path("import.mid");
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    const double peak = peak_mib(path);
    std::string error;
    for (auto _ : state) {
        if (!import(path, error)) {
            state.SkipWithError(("import: " + error).c_str());
            break;
        }
    }
    state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
    state.counters["peak_MiB"] = peak;
    state.counters["peak/file"] = peak / (static_cast<double>(bytes.size()) / (1 << 20));
    unlink(path.c_str());
}
BENCHMARK_CAPTURE(BM_import, same_key_notes_16MiB, same_key_notes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_import, text_events_200000, text_events)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_import, tracks_65535, many_tracks)->Unit(benchmark::kMillisecond);

// The picture's bounds: the time and memory a render takes grow with the
// notes and tracks of the file, never with the time they span, and the
// picture stays of a bounded size (svg_MiB).
void BM_render(benchmark::State& state, std::string (*make)())
{
    const std::string bytes = make();
    const std::string path = bench_path("render.mid");
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    const double peak = peak_mib(path, render);
    std::string error;
    for (auto _ : state) {
        if (!render(path, error)) {
            state.SkipWithError(("render: " + error).c_str());
            break;
        }
    }
    state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
    state.counters["peak_MiB"] = peak;
    state.counters["peak/file"] = peak / (static_cast<double>(bytes.size()) / (1 << 20));
    state.counters["svg_MiB"] = static_cast<double>(svg_bytes) / (1 << 20);
    unlink(path.c_str());
}
BENCHMARK_CAPTURE(BM_render, huge_span, huge_span)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_render, tracks_65535, many_tracks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_render, same_key_notes_16MiB, same_key_notes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tandrel::bench
