#pragma once

#include <cstdint>
#include <vector>

#include "core/SeqRecorder.h"

namespace tandrel {

// The bar lines a capture of automatic length lays its loop on: a bar's
// steps, and the steps from the one recorded into now to the next bar line
// (0: it is one). A bar line is the step that the tick starting the bar plays.
struct BarGrid {
    int bar_steps;
    int ticks_to_bar;
};

// The most bars a capture of automatic length takes.
constexpr int longest_auto_bars = 16;
// A phrase whose first note lies at most this far before a bar line starts
// with a pickup (or was played early): its bars count from that bar line.
constexpr int pickup_steps = steps_per_beat;
// A note released at most this far after a bar line ends on it.
constexpr int release_grace = steps_per_beat / 4;

// The steps of the longest loop a capture of automatic length takes: 1, 2,
// 4, 8 or 16 bars, whichever is longest within the ring (the ring's whole
// beats for a bar longer than it, which may be none).
int longest_auto_steps(int bar_steps, int ring_length);

// The last phrase a ring holds, in steps before the one recorded into now
// ("ago"): the notes since the last silence of at least silence steps, a
// silence being steps in which no note sounds, neither begun nor held. The
// trailing silence since its last note is not part of it.
struct Phrase {
    bool found = false;
    int first = 0;       // its first note-on
    int last_onset = 0;  // its last note-on
    int last_sound = 0;  // the last step one of its notes sounds in: 0 while one is held
    bool after_silence = false;  // the silence before it lies within the limit
};
// The ring's notes begun at most limit steps ago, with position the step
// recorded into now, and the notes held now begun held_first to held_last
// steps ago (-1: none held). scratch is the memory it works in: it allocates
// nothing once scratch has room for twice the ring.
Phrase find_phrase(const SeqRecorder& ring, int position, int held_first, int held_last, int limit, int silence,
                   std::vector<int>& scratch);

// The loop of a phrase, in the track's step counts (now: the one recorded
// into now): it starts on the bar line at or before the phrase's first note,
// or, for a pickup, on that note, its bars then counted from the bar line
// after it; it lasts the phrase's bars rounded up to 1, 2, 4, 8 or 16; and
// a phrase longer than the longest loop is its last bars.
struct AutoLoop {
    int64_t start;
    int steps;
};
AutoLoop lay_out_phrase(const Phrase& phrase, int64_t now, BarGrid grid, int ring_length);

}  // namespace tandrel
