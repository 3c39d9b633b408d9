/*
 * Drives the clock of a one-track Tandrel and checks where the next bar line falls, then how a bar
 * of no beats is refused and how the automatic loop flag lives beside the loop number. A told bar
 * names the beat that the coming tick starts, so its place among the ticks matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Tandrel.h"

using namespace tandrel;

namespace {

// A clock's run: ticks whose phases run on from the last, with bar lines
// told before some of them, and where the next bar line is found after.
struct Step {
    int ticks;                // ticks sent first
    int beat = -1, beats = 0; // then a bar told, when beats is not 0
};
struct BarCase {
    const char* name;
    std::vector<Step> steps;
    int ticks_to_bar;
    int bar_steps;
};

TEST(BarLines, TheNextBarLineFollowsTheClockAndWhatItTells)
{
    // Told beat 2 of 4, two beats remain, so the bar line is 48 ticks away. Beat 6 of 4 is 6 % 4 =
    // 2 and gives the same 48; beat -1 counts as 3 and leaves 24.
    const std::vector<BarCase> cases = {
        {"before any tick, the first starts a bar", {}, 0, 96},
        {"a bare clock counts bars of 4 from its first tick", {{1}}, 95, 96},
        {"three beats on", {{72}}, 24, 96},
        {"a whole bar on, the coming tick starts the next", {{96}}, 0, 96},
        {"mid-beat", {{100}}, 92, 96},
        {"told beat 2 of 4 before a beat's tick", {{24}, {0, 2, 4}}, 48, 96},
        {"told beat 0 of 3 mid-bar", {{48}, {0, 0, 3}}, 0, 72},
        {"a quantum of 3: a bar of 3 beats, on from beat 1", {{0, 1, 3}, {1}}, 47, 72},
        {"a beat past the bar is taken modulo it", {{0, 6, 4}}, 48, 96},
        {"a negative beat too", {{0, -1, 4}}, 24, 96},
        {"a bar of no beat changes nothing", {{24}, {0, 0, 0}, {0, 1, -3}}, 72, 96},
    };
    for (const BarCase& c : cases) {
        Tandrel t(ring_length, 1);
        int phase = 0;
        for (const Step& s : c.steps) {
            // The phase carries over from step to step, so a told bar moves the bar line without
            // breaking the run of phases.
            for (int i = 0; i < s.ticks; ++i, phase = (phase + 1) % steps_per_beat)
                t.tick(phase);
            if (s.beats != 0)
                t.set_bar(s.beat, s.beats);
        }
        EXPECT_EQ(t.ticks_to_bar(), c.ticks_to_bar) << c.name;
        EXPECT_EQ(t.bar_starts(), c.ticks_to_bar == 0) << c.name;
        EXPECT_EQ(t.bar_steps(), c.bar_steps) << c.name;
    }
}

TEST(BarLines, ABarOfNoBeatIsRefused)
{
    Tandrel t(ring_length, 1);
    EXPECT_FALSE(t.set_bar(0, 0));
    EXPECT_TRUE(t.set_bar(1, 7));
    EXPECT_EQ(t.bar_steps(), 7 * steps_per_beat);
}

// set_loop_auto leaves the stored 8 alone, but must come after set_loop_beats, which switches the
// flag off.
TEST(LoopAuto, IsAFlagBesideTheNumberANumberClears)
{
    Tandrel t(ring_length, 1);
    t.set_loop_beats(8);
    t.set_loop_auto();
    EXPECT_TRUE(t.loop_auto());
    EXPECT_EQ(t.loop_beats(), 8);
    t.set_loop_beats(2);
    EXPECT_FALSE(t.loop_auto());
    EXPECT_EQ(t.loop_beats(), 2);
}

}  // namespace
