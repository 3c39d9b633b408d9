// A load replaces a track's ring and loop; everything the track derives from
// them must follow the new ring, whatever its length.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "loopfile/LoopFile.h"
#include "core/Tandrel.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

TEST(LoopBounds, StayInsideRingsOfAnyLength)
{
    struct Case {
        int position, offset, beats, length;
        int start, end;
    };
    const Case cases[] = {
        {100, 10, 2, 1536, 42, 90},   {5, 10, 2, 1536, 1483, 1531}, {0, 24, 64, 1536, 1512, 1512},
        {3, 24, 1, 48, 3, 27},        {3, 24, 2, 48, 27, 27},       {0, 0, 1, 24, 0, 0},
        {5, 24, 1, 25, 7, 6},         {2, 24, 4, 100, 82, 78},      {0, 24, 3, 1, 0, 0},  {3, 24, 4, 48, 27, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << ", offset " << c.offset << ", "
                                        << c.beats << " beats in " << c.length);
        int start = -1, end = -1;
        calculate_loop_bounds(c.position, c.offset, c.beats, c.length, start, end);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}

TEST(LoadedTrack, TakesItsLoopLengthFromTheLoadedRing)
{
    struct Case {
        const char* what;
        int ring, state, start, end, capture_beats;
        int expected_state, expected_beats, countdown;
    };
    const Case cases[] = {
        {"playing, 4 beats", 1536, Playing, 100, 196, 9, Playing, 4, 0},
        {"muted, wrapping the ring", 1536, Muted, 1500, 12, 9, Muted, 2, 0},
        {"playing the whole ring", 1536, Playing, 40, 40, 9, Playing, 64, 0},
        {"armed, the container's length", 1536, Armed, 0, 0, 3, Armed, 3, 0},
        {"armed, longer than a short ring", 48, Armed, 0, 0, 4, Armed, 2, 0},
        {"armed with nothing to capture", 1536, Armed, 0, 0, 0, Idle, 0, 0},
        {"armed in a ring of no whole beat", 20, Armed, 0, 0, 4, Idle, 0, 0},
        {"capturing counts the new length", 48, Capturing, 0, 0, 4, Capturing, 2, 45},
        {"capturing with a negative length", 1536, Capturing, 0, 0, -3, Idle, 0, 0},
        {"idle", 1536, Idle, 0, 0, 4, Idle, 0, 0},
        {"loop outside the ring", 48, Playing, 0, 48, 4, Idle, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What the track had before the load: a capture of 17 beats on a longer ring.
        MidiCycle track(1536);
        shape::place(track, [](TrackPlace& p) { p.state = Capturing; }, 17);
        ASSERT_EQ(track.loop_beats(), 17);
        ASSERT_EQ(track.countdown(), 17 * 24 - 3);
        TrackPlace place;
        place.state = c.state;
        place.max_length = c.ring;
        place.loop_start = c.start;
        place.loop_end = c.end;
        RingStore ring;
        ring.lay_out(std::vector<uint16_t>(static_cast<size_t>(c.ring)), SeqRecorder::default_step_reserve);
        track.restore(place, ring, c.capture_beats);
        EXPECT_EQ(track.state(), c.expected_state);
        EXPECT_EQ(track.loop_beats(), c.expected_beats);
        if (c.expected_state == Capturing) {
            EXPECT_EQ(track.countdown(), c.countdown);
        }
    }
}

// The bytes of a loop file with one track and no notes.
std::string one_track_file(int32_t steps, int32_t loop_beats, int32_t state)
{
    std::string bytes;
    auto put = [&bytes](auto value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
    put(steps);
    put(int32_t{1});
    put(loop_beats);
    put(uint64_t{1});
    put(steps);         // the ring
    put(int64_t{0});    // no notes
    put(state);
    put(int16_t{0});    // position
    put(int64_t{0});    // step count
    put(steps);         // ring length
    put(int32_t{0});    // loop start
    put(int32_t{0});    // loop end
    put(int32_t{0});    // play position
    put(int32_t{0});    // quantisation
    put(uint8_t{0});    // resync
    put(uint64_t{1});
    put(int32_t{1});    // destination
    put(int32_t{0});    // current track
    put(int32_t{0});    // source
    return bytes;
}

// A 4-beat loop was playing when a file of 48-step rings came in with an
// armed track: the capture that follows must fit the new ring.
TEST(LoadedTrack, AnArmedTrackOfAShortRingCapturesInsideIt)
{
    for (int32_t steps : {48, 30, 24, 23, 1}) {
        SCOPED_TRACE(testing::Message() << steps << " steps");
        Tandrel t(1536, 1);
        t.set_loop_beats(4);
        t.note_event(1, 50, 100);
        t.tick(0);
        t.note_event(1, 50, 0);
        t.footswitch(1);
        ASSERT_EQ(t.track(0).state(), Playing);

        std::istringstream file(one_track_file(steps, 4, Armed));
        std::string error;
        ASSERT_TRUE(load_stream(t, file, error)) << error;
        const MidiCycle& track = t.track(0);
        EXPECT_EQ(track.loop_beats(), steps / 24);
        t.note_event(1, 60, 100);
        for (int i = 0; i < 200; ++i) {
            t.tick(i % 24);
            if (i == 3)
                t.note_event(1, 60, 0);
        }
        EXPECT_EQ(track.state(), steps >= 24 ? Playing : Idle);
        EXPECT_GE(track.loop_start(), 0);
        EXPECT_LT(track.loop_start(), steps);
        EXPECT_GE(track.loop_end(), 0);
        EXPECT_LT(track.loop_end(), steps);

        // What it saves now, its own loader takes.
        std::ostringstream saved;
        ASSERT_TRUE(save_stream(t, saved, error)) << error;
        std::istringstream again(saved.str());
        EXPECT_TRUE(load_stream(t, again, error)) << error;
    }
}

}  // namespace
