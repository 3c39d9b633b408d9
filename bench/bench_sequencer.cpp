// The steady tick of a live set beside the plainest sequencer that plays the
// same notes: a looper must not cost more a tick than replaying its own
// output would. Both send every list the way the Pd object does, three float
// atoms handed to a function the compiler cannot see into, as outlet_list is.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rig.h"

namespace tandrel::bench {
namespace {

constexpr int period = 4 * 24;  // the loops are four beats long

struct Atom {
    enum Type : int { number, end_of_list, wait } type;
    float value;
};

// Stands for outlet_list: out of line, so that the lists are really built.
__attribute__((noinline)) void send_list(int argc, const Atom* argv)
{
    benchmark::DoNotOptimize(argc);
    benchmark::DoNotOptimize(argv);
    benchmark::ClobberMemory();
}

// What play_notes does with the queue: each list leaves it before it is sent.
int send_queue(Tandrel& c)
{
    int sent = 0;
    Atom atoms[3];
    for (std::pair<int, noteEvent> out; c.take_note(out);) {
        atoms[0] = {Atom::number, static_cast<float>(out.first)};
        atoms[1] = {Atom::number, static_cast<float>(out.second.note)};
        atoms[2] = {Atom::number, static_cast<float>(out.second.velocity)};
        send_list(3, atoms);
        ++sent;
    }
    return sent;
}

// Every track plays what the measuring tools play inside pd: a chord of four
// every six steps, three steps long, over four beats, captured as a four-beat
// loop and played once round before the clock is timed.
struct LiveSet {
    explicit LiveSet(int tracks) : rig(tracks)
    {
        Tandrel& c = *rig.container;
        c.set_loop_beats(4);
        for (int t = 0; t < tracks; ++t) {
            c.select_track(t);
            for (int beat = 0; beat < 4; ++beat)
                for (int sub = 0; sub < 4; ++sub) {
                    const int base = 48 + (t * 3 + beat * 5 + sub * 2) % 36;
                    const int chord[4] = {base, base + 4, base + 7, base + 11};
                    for (int n : chord)
                        c.note_event(1, static_cast<uint8_t>(n), 100);
                    ticks(3);
                    for (int n : chord)
                        c.note_event(1, static_cast<uint8_t>(n), 0);
                    ticks(3);
                }
            rig.drain();
            c.capture(t);  // an idle track takes the loop it has just recorded
        }
        while (rig.phase != 0)
            ticks(1);
        ticks(2 * period);
    }

    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            rig.tick();
    }

    Rig rig;
};

// The set's output over one period as a sequencer's text: each list's atoms
// and its end, a wait between ticks, as [text sequence -w tick] reads it.
std::vector<Atom> record_period(LiveSet& set)
{
    std::vector<Atom> text;
    Tandrel& c = *set.rig.container;
    for (int i = 0; i < period; ++i) {
        if (i != 0)
            text.push_back({Atom::wait, 0});
        c.tick(set.rig.phase);
        set.rig.phase = (set.rig.phase + 1) % 24;
        for (std::pair<int, noteEvent> out; c.take_note(out);) {
            text.push_back({Atom::number, static_cast<float>(out.first)});
            text.push_back({Atom::number, static_cast<float>(out.second.note)});
            text.push_back({Atom::number, static_cast<float>(out.second.velocity)});
            text.push_back({Atom::end_of_list, 0});
        }
    }
    return text;
}

void BM_steady_tick(benchmark::State& state)
{
    LiveSet set(static_cast<int>(state.range(0)));
    Tandrel& c = *set.rig.container;
    AllocMeter meter;
    int64_t lists = 0;
    for (auto _ : state) {
        c.tick(set.rig.phase);
        set.rig.phase = (set.rig.phase + 1) % 24;
        lists += send_queue(c);
    }
    meter.report(state);
    state.counters["lists/op"] = benchmark::Counter(static_cast<double>(lists), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_steady_tick)->ArgName("tracks")->Arg(12)->Arg(64);

// One tick of the replay: the lists up to the next wait, each sent as it is
// read; at the end of the text it starts again.
void BM_sequencer_replay(benchmark::State& state)
{
    LiveSet set(static_cast<int>(state.range(0)));
    const std::vector<Atom> text = record_period(set);
    size_t at = 0;
    int64_t lists = 0;
    for (auto _ : state) {
        size_t list = at;
        for (;;) {
            if (at == text.size()) {
                at = 0;
                break;
            }
            const Atom& atom = text[at++];
            if (atom.type == Atom::wait)
                break;
            if (atom.type == Atom::end_of_list) {
                send_list(static_cast<int>(at - 1 - list), &text[list]);
                ++lists;
                list = at;
            }
        }
    }
    state.counters["lists/op"] = benchmark::Counter(static_cast<double>(lists), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_sequencer_replay)->ArgName("tracks")->Arg(12)->Arg(64);

}  // namespace
}  // namespace tandrel::bench
