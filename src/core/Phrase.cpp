#include "core/Phrase.h"

#include <algorithm>

namespace tandrel {

namespace {
// Rounded toward minus infinity, for spans that may be negative.
int64_t floor_div(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
}  // namespace

int longest_auto_steps(int bar_steps, int ring_length)
{
    for (int bars = longest_auto_bars; bars >= 1; bars /= 2)
        if (static_cast<int64_t>(bars) * bar_steps <= ring_length)
            return bars * bar_steps;
    return ring_length / steps_per_beat * steps_per_beat;
}

// Each note sounds from the step it began in up to the one before its
// note-off (a note of no length in its own step), a held note up to now:
// counted as a difference array over the steps ago, walked from now back.
Phrase find_phrase(const SeqRecorder& ring, int position, int held_first, int held_last, int limit, int silence,
                   std::vector<int>& scratch)
{
    const int n = ring.size();
    limit = std::min(limit, n - 1);
    Phrase phrase;
    if (limit < 0)
        return phrase;
    const size_t span = static_cast<size_t>(limit) + 2;
    scratch.assign(2 * span, 0);
    int* const sounding = scratch.data();      // +1 where a note starts sounding, -1 past it
    int* const onset = scratch.data() + span;  // note-ons
    auto mark = [&](int ago, int length) {
        const int from = std::max(0, ago - std::max(length, 1) + 1);
        ++sounding[from];
        --sounding[ago + 1];
        ++onset[ago];
    };
    for (int ago = 0, step = position; ago <= limit; ++ago, step = step == 0 ? n - 1 : step - 1) {
        if (step < 0 || step >= n || !ring.has_step(step))
            continue;
        for (const noteEvent& e : ring.step_list(step))
            mark(ago, e.length);
    }
    for (const int held : {held_first, held_last})
        if (held >= 0)
            mark(std::min(held, limit), held + 1);

    int level = 0;
    int quiet = 0;
    for (int ago = 0; ago <= limit; ++ago) {
        level += sounding[ago];
        if (level <= 0) {
            if (phrase.found && ++quiet >= silence) {
                phrase.after_silence = true;
                break;
            }
            continue;
        }
        quiet = 0;
        if (!phrase.found) {
            phrase.found = true;
            phrase.last_sound = ago;
            phrase.last_onset = -1;
        }
        if (onset[ago] != 0) {
            phrase.first = ago;
            if (phrase.last_onset < 0)
                phrase.last_onset = ago;
        }
    }
    return phrase;
}

AutoLoop lay_out_phrase(const Phrase& phrase, int64_t now, BarGrid grid, int ring_length)
{
    const int64_t bar = grid.bar_steps;
    const int64_t line = now + grid.ticks_to_bar;
    const int64_t first = now - phrase.first;
    // The bar line at or after the first note.
    const int64_t after = line - floor_div(line - first, bar) * bar;
    const bool pickup = after - first <= pickup_steps;
    const int64_t from = pickup ? after : after - bar;
    // The phrase ends after its last note-on, or its last note's end, which
    // a late release does not move past a bar line.
    const int64_t end = std::max(now - phrase.last_onset + 1, now - phrase.last_sound + 1 - release_grace);
    const int64_t bars = std::max<int64_t>(1, floor_div(end - from + bar - 1, bar));
    const int longest = longest_auto_steps(grid.bar_steps, ring_length);
    if (bars * bar > longest) {
        // Its last bars, up to the bar line after it.
        return {from + bars * bar - longest, longest};
    }
    int64_t round = 1;
    while (round < bars)
        round *= 2;
    return {pickup ? first : from, static_cast<int>(round * bar)};
}

}  // namespace tandrel
