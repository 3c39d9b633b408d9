// Instructions a tick costs, counted under callgrind, which a loaded machine
// does not disturb as it does the nanoseconds of tandrel_bench: twelve tracks
// play the chord loops of play_chord_loops (rig.h) with the stream named,
// none, bend or notes, whose two streams hold the same count, so that their
// costs compare a controller with a note.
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
    const char* name = argc > 1 ? argv[1] : "none";
    const Stream stream = std::strcmp(name, "bend") == 0    ? Stream::bend
                          : std::strcmp(name, "notes") == 0 ? Stream::notes
                                                            : Stream::none;
    if (stream == Stream::none && std::strcmp(name, "none") != 0) {
        std::fprintf(stderr, "usage: tandrel_count_ticks [none|bend|notes] [ticks]\n");
        return 2;
    }
    const int ticks = argc > 2 ? std::atoi(argv[2]) : 2400;
    Rig rig(12);
    play_chord_loops(rig, stream);
    long events = 0;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < ticks; ++i)
        events += rig.tick();
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("%s: %d ticks, %ld events sent\n", name, ticks, events);
}
