#include <benchmark/benchmark.h>

#include "rig.h"

namespace tandrel::bench {
namespace {

using benchmark::Counter;

constexpr int chord = 4;
constexpr int16_t short_note = 2;

void report_events(benchmark::State& state, int64_t events)
{
    state.counters["events/op"] = Counter(static_cast<double>(events), Counter::kAvgIterations);
}

// Idle tracks with nothing played in: each tick empties the step it enters.
// With a full ring every such step holds a chord; the rings are filled again,
// off the clock, each time the tracks have gone once round.
void BM_tick_idle(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(0)));
    const bool full = state.range(1) != 0;
    // Made once, so that no list of notes to store comes between the ring's lists.
    const Notes notes = full ? chord_steps(0, ring_steps, chord, short_note) : Notes{};
    auto refill = [&] {
        for (int t = 0; t < rig.tracks(); ++t)
            idle_ring(rig, t, notes);
    };
    // Once round first, so that the spare lists have their room.
    refill();
    for (int i = 0; i < ring_steps; ++i)
        rig.tick();
    refill();
    AllocMeter meter;
    int steps = 0;
    for (auto _ : state) {
        rig.tick();
        if (++steps == ring_steps) {
            meter.off_the_clock(state, [&] { refill(); });
            steps = 0;
        }
    }
    meter.report(state);
}
BENCHMARK(BM_tick_idle)->ArgNames({"tracks", "full_ring"})->ArgsProduct({{1, 12, 64, max_tracks}, {0, 1}});

// Idle tracks recording a chord on every step: the chord begun two ticks ago
// ends (and is stored) and a new one begins, on every track, then the tick.
// A recording ring stays as full as it starts; the empty one is emptied again
// off the clock each time round, so that every step a track enters is empty.
void BM_tick_recording(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(0)));
    const bool full = state.range(1) != 0;
    int64_t ticks = 0;
    auto key = [](int64_t tick, int j) { return static_cast<uint8_t>(60 + (tick % 4) * chord + j); };
    auto record = [&] {
        for (int t = 0; t < rig.tracks(); ++t) {
            for (int j = 0; j < chord; ++j) {
                rig.container->track_note_event(t, key(ticks + 2, j), 0);
                rig.container->track_note_event(t, key(ticks, j), 100);
            }
        }
        rig.tick();
        ++ticks;
    };
    auto empty = [&] {
        for (int t = 0; t < rig.tracks(); ++t)
            idle_ring(rig, t);
    };
    // Once round first, which leaves every ring full of lists.
    for (int i = 0; i < ring_steps; ++i)
        record();
    if (!full)
        empty();
    AllocMeter meter;
    int steps = 0;
    for (auto _ : state) {
        record();
        if (!full && ++steps == ring_steps) {
            meter.off_the_clock(state, [&] { empty(); });
            steps = 0;
        }
    }
    meter.report(state);
}
BENCHMARK(BM_tick_recording)->ArgNames({"tracks", "full_ring"})->ArgsProduct({{1, 12, 64}, {0, 1}});

// Tracks playing a four-beat loop with a chord of the given size on every step,
// unquantised: each tick sends the chord and the note-offs of the one before.
void BM_tick_playing(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(0)));
    const int notes = static_cast<int>(state.range(1));
    for (int t = 0; t < rig.tracks(); ++t)
        play_loop(rig, t, 4, 0, chord_steps(0, 4 * 24, notes, short_note));
    for (int i = 0; i < 4 * 24; ++i)
        rig.tick();
    AllocMeter meter;
    int64_t events = 0;
    for (auto _ : state)
        events += rig.tick();
    meter.report(state);
    report_events(state, events);
}
BENCHMARK(BM_tick_playing)
    ->ArgNames({"tracks", "chord"})
    ->Args({1, chord})
    ->Args({12, chord})
    ->Args({64, chord})
    ->Args({12, 0})
    ->Args({12, 1})
    ->Args({12, 2})
    ->Args({12, 8})
    ->Args({12, 16});

// Tracks playing a four-beat loop they captured, a chord on every step and,
// with bend, a bend stream of 50 values a beat beside it: a controller costs
// the tick what a note costs.
void BM_tick_playing_bend(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(0)));
    play_chord_loops(rig, state.range(1) != 0 ? Stream::bend : Stream::none);
    AllocMeter meter;
    int64_t events = 0;
    for (auto _ : state)
        events += rig.tick();
    meter.report(state);
    report_events(state, events);
}
BENCHMARK(BM_tick_playing_bend)->ArgNames({"tracks", "bend"})->ArgsProduct({{1, 12, 64}, {0, 1}});

// Twelve tracks playing a sparse loop (one note a beat) while the rest of the
// ring is empty or holds a chord on every step: the ring's contents must not
// show in the cost.
void BM_tick_playing_sparse(benchmark::State& state)
{
    Rig rig(12);
    const bool full = state.range(0) != 0;
    for (int t = 0; t < rig.tracks(); ++t) {
        Notes notes;
        for (int beat = 0; beat < 4; ++beat)
            notes.push_back({beat * 24, chord_note(0, 12)});
        if (full) {
            const Notes rest = chord_steps(4 * 24, ring_steps, chord, short_note);
            notes.insert(notes.end(), rest.begin(), rest.end());
        }
        play_loop_in_ring(rig, t, 4, notes);
    }
    for (int i = 0; i < 4 * 24; ++i)
        rig.tick();
    AllocMeter meter;
    int64_t events = 0;
    for (auto _ : state)
        events += rig.tick();
    meter.report(state);
    report_events(state, events);
}
BENCHMARK(BM_tick_playing_sparse)->ArgName("full_ring")->DenseRange(0, 1);

// The worst tick: quantum 24 on every track, all on the same boundary, so each
// reads 24 steps of chords at once, while the notes read on the boundary
// before, a quantum long, fall due. Only the boundary tick is timed.
void BM_tick_quantised_boundary(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(0)));
    for (int t = 0; t < rig.tracks(); ++t)
        play_loop(rig, t, 4, 1, chord_steps(0, 4 * 24, chord, 24));
    for (int i = 0; i < 8 * 24; ++i)
        rig.tick();
    AllocMeter meter;
    int64_t events = 0;
    for (auto _ : state) {
        events += rig.tick();
        meter.off_the_clock(state, [&] {
            for (int i = 1; i < 24; ++i)
                rig.tick();
        });
    }
    meter.report(state);
    report_events(state, events);
}
BENCHMARK(BM_tick_quantised_boundary)->ArgName("tracks")->Arg(1)->Arg(12)->Arg(64);

// One "note" message with its echo, drained: chords of four, alternately
// pressed and released, into a current track that records them (an idle tick
// of its single track after every chord's release moves it on) or that plays
// a loop without overdub and so only echoes them.
void BM_note(benchmark::State& state)
{
    Rig rig(1);
    const bool recording = state.range(0) != 0;
    if (!recording)
        play_loop(rig, 0, 1, 0);
    int message = 0;
    auto note = [&] {
        const int j = message % chord;
        const bool press = message % (2 * chord) < chord;
        rig.container->note_event(1, static_cast<uint8_t>(60 + j), press ? 100 : 0);
        rig.drain();
        if (++message == 2 * chord) {
            rig.tick();
            message = 0;
        }
    };
    // Once round the ring first, so that recording reuses its lists.
    for (int i = 0; i < 2 * chord * ring_steps; ++i)
        note();
    AllocMeter meter;
    for (auto _ : state)
        note();
    meter.report(state);
}
BENCHMARK(BM_note)->ArgName("recording")->DenseRange(0, 1);

}  // namespace
}  // namespace tandrel::bench
