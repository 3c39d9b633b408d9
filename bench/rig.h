#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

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
        for (; container->has_controls(); ++sent) {
            benchmark::DoNotOptimize(container->next_control());
            container->drop_control();
        }
        return sent;
    }

    const MidiCycle& track(int i) const { return container->track(i); }
    int tracks() const { return container->num_tracks(); }

    std::unique_ptr<Tandrel> container;
    int phase = 0;
};

// What every track of the rig plays for five beats, beside a chord of four
// on every step: nothing, a bend stream of 50 values a beat, or as many notes
// more (each ended on the next step). Then each captures a four-beat loop of
// it and plays it once round.
enum class Stream { none, bend, notes };
inline void play_chord_loops(Rig& rig, Stream stream)
{
    constexpr int chord = 4;
    constexpr int per_beat = 50;
    Tandrel& c = *rig.container;
    for (int i = 0; i < 5 * 24; ++i) {
        for (int t = 0; t < rig.tracks(); ++t) {
            for (int j = 0; j < chord; ++j) {
                if (i >= 2)
                    c.track_note_event(t, static_cast<uint8_t>(36 + (i - 2) % 4 * chord + j), 0);
                c.track_note_event(t, static_cast<uint8_t>(36 + i % 4 * chord + j), 100);
            }
            if (stream == Stream::bend)
                for (int k = i * per_beat / 24; k < (i + 1) * per_beat / 24; ++k)
                    c.track_control_event(t, control_in_range(ControlKind::bend, 0, k * 300 % 16384));
            if (stream == Stream::notes) {
                for (int k = (i - 1) * per_beat / 24; i >= 1 && k < i * per_beat / 24; ++k)
                    c.track_note_event(t, static_cast<uint8_t>(70 + k % per_beat), 0);
                for (int k = i * per_beat / 24; k < (i + 1) * per_beat / 24; ++k)
                    c.track_note_event(t, static_cast<uint8_t>(70 + k % per_beat), 100);
            }
        }
        rig.tick();
    }
    c.set_loop_beats(4);
    for (int t = 0; t < rig.tracks(); ++t)
        c.capture(t);
    for (int i = 0; i < 4 * 24; ++i)
        rig.tick();
}

inline noteEvent chord_note(int j, int16_t length) { return {static_cast<uint8_t>(36 + j), 100, length}; }

using Notes = std::vector<std::pair<int, noteEvent>>;  // (step, note)

// A chord on every step from from to to - 1.
inline Notes chord_steps(int from, int to, int chord, int16_t length)
{
    Notes notes;
    for (int s = from; s < to; ++s)
        for (int j = 0; j < chord; ++j)
            notes.push_back({s, chord_note(j, length)});
    return notes;
}

// The track's ring holds these notes alone, and the track records: the ring's
// lists are emptied and filled again as the track's own clip is, through the
// lists it keeps spare.
inline void idle_ring(Rig& rig, int track, const Notes& notes = {})
{
    rig.container->play_clip(track, notes, ring_steps / steps_per_beat);
    rig.container->clear(track);
}

// A loop over steps 0 to beats * 24 - 1 of these notes, playing from its first
// step with the quantisation given.
inline void play_loop(Rig& rig, int track, int beats, int quantize, const Notes& notes = {})
{
    rig.container->play_clip(track, notes, beats);
    rig.container->set_track_quantize(track, quantize);
}

// The same loop in a ring that holds other notes beyond it (steps loop_end on).
inline void play_loop_in_ring(Rig& rig, int track, int beats, const Notes& notes)
{
    rig.container->play_clip(track, notes, ring_steps / steps_per_beat);
    const MidiCycle& cycle = rig.track(track);
    TrackPlace place = cycle.place();
    place.loop_end = beats * steps_per_beat;
    std::vector<uint16_t> counts(static_cast<size_t>(cycle.recorder().size()));
    for (const auto& [step, note] : notes)
        ++counts[static_cast<size_t>(step)];
    RingStore lists;
    lists.lay_out(counts, SeqRecorder::default_step_reserve);
    for (const auto& [step, note] : notes)
        lists.append(step, note);
    rig.container->restore_track(track, place, lists);
    rig.container->set_track_quantize(track, 0);
}

}  // namespace tandrel::bench
