// Instructions a tick costs, counted under callgrind, which a loaded machine
// does not disturb as it does the nanoseconds of tandrel_bench. Twelve tracks
// play a four-beat loop they captured, a chord of four on every step, and
// beside it nothing, a bend stream of 50 values a beat, or 50 more notes a
// beat (each ended on the next step): the two streams hold the same count,
// so their costs compare a controller with a note.
//
//   valgrind --tool=callgrind --collect-atstart=no tandrel_count_ticks bend
//
// Only the timed ticks are counted (the recording and the capture are not).
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rig.h"

using namespace tandrel;
using namespace tandrel::bench;

int main(int argc, char** argv)
{
    constexpr int chord = 4;
    constexpr int per_beat = 50;
    const char* stream = argc > 1 ? argv[1] : "none";
    const bool bend = std::strcmp(stream, "bend") == 0;
    const bool notes = std::strcmp(stream, "notes") == 0;
    if (!bend && !notes && std::strcmp(stream, "none") != 0) {
        std::fprintf(stderr, "usage: tandrel_count_ticks [none|bend|notes] [ticks]\n");
        return 2;
    }
    const int ticks = argc > 2 ? std::atoi(argv[2]) : 2400;
    Rig rig(12);
    Tandrel& c = *rig.container;
    for (int i = 0; i < 5 * 24; ++i) {
        for (int t = 0; t < rig.tracks(); ++t) {
            for (int j = 0; j < chord; ++j) {
                if (i >= 2)
                    c.track_note_event(t, static_cast<uint8_t>(36 + (i - 2) % 4 * chord + j), 0);
                c.track_note_event(t, static_cast<uint8_t>(36 + i % 4 * chord + j), 100);
            }
            if (bend)
                for (int k = i * per_beat / 24; k < (i + 1) * per_beat / 24; ++k)
                    c.track_control_event(t, control_in_range(ControlKind::bend, 0, k * 300 % 16384));
            if (notes) {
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
    long events = 0;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < ticks; ++i)
        events += rig.tick();
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("%s: %d ticks, %ld events sent\n", stream, ticks, events);
}
