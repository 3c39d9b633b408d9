#include <gtest/gtest.h>

#include "core/Tandrel.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

struct Case {
    int state;
    int loop_start, loop_end, position;
    int step, length;
};

// A ring of 96 steps. A loop may wrap the ring's end, and an end equal to its
// start is the whole ring; only a looping track (Playing or Muted) has one.
TEST(LoopPosition, StepsFromTheLoopsStartAndItsLength)
{
    const Case cases[] = {
        {Playing, 0, 48, 0, 0, 48},
        {Playing, 24, 72, 60, 36, 48},
        {Muted, 24, 72, 25, 1, 48},
        {Playing, 72, 24, 90, 18, 48},  // wraps the end of the ring
        {Playing, 72, 24, 10, 34, 48},
        {Playing, 0, 0, 95, 95, 96},    // the whole ring
        {Playing, 40, 40, 39, 95, 96},
        {Idle, 0, 48, 10, -1, 0},
        {Armed, 0, 48, 10, -1, 0},
        {Capturing, 0, 48, 10, -1, 0},
    };
    for (const Case& c : cases) {
        Tandrel t(96, 2);
        shape::place(t, 1, [&c](TrackPlace& p) {
            p.state = c.state;
            p.loop_start = c.loop_start;
            p.loop_end = c.loop_end;
            p.position = static_cast<int16_t>(c.position);
        });
        const Tandrel::LoopPosition p = t.loop_position(1);
        EXPECT_EQ(p.step, c.step) << c.loop_start << ".." << c.loop_end << " at " << c.position;
        EXPECT_EQ(p.length, c.length) << c.loop_start << ".." << c.loop_end;
        EXPECT_EQ(t.loop_position(0).step, -1);
    }
}

}  // namespace
