#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tempo/Onsets.h"

namespace tandrel {

// A note of the phrase on the steps of the loop found for it.
struct PlacedNote {
    int step;  // in the loop, from its first step
    uint8_t key;
    uint8_t velocity;
    int length;  // in steps
};

// The tempo, the length and the steps that best fit a phrase played with no
// clock: the rules, and what "no clear beat" is, are in docs/design.md
// ("A first loop that sets the tempo").
struct TempoFit {
    bool found = false;
    std::string refused;  // why not, when not found
    double bpm = 0;       // to a tenth of a beat a minute
    int beats_per_bar = 4;
    int bars = 0;
    double start_ms = 0;  // the bar line the phrase's loop starts on
    double delay_ms = 0;  // from now to the bar line the loop plays from
    std::vector<PlacedNote> notes;  // in step order
    int loop_steps = 0;
    double clarity = 0;  // the onsets' weighted share on the grid's lines, 0 to 1
};

constexpr double slowest_bpm = 60;
constexpr double fastest_bpm = 180;

// The steps the loop is counted in: so many a beat, and no more in all
// than the ring holds.
struct StepGrid {
    int steps_per_beat;
    int most_steps;
    int beats_per_bar;
};

// The phrase is what played holds since its last silence of a bar; now is
// when the capture was asked for, on the same clock.
TempoFit fit_tempo(const OnsetStore& played, double now_ms, const StepGrid& grid);

}  // namespace tandrel
