// A load for the bar line: where the song it brings starts, and when.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "core/Tandrel.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

struct Loop {
    int start, beats, position;
    shape::Notes notes;
};

// Two tracks saved where the loops say, destinations 1 and 2.
std::unique_ptr<Tandrel::Image> saved(const Loop& a, const Loop& b)
{
    Tandrel t(ring_length, 2);
    t.set_dest(1, 2);
    auto image = std::make_unique<Tandrel::Image>(shape::image_of(t));
    const Loop* loops[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        const Loop& l = *loops[i];
        TrackImage& track = image->tracks[static_cast<size_t>(i)];
        track.place.state = l.beats > 0 ? Playing : Idle;
        track.place.loop_start = l.start;
        track.place.loop_end = (l.start + l.beats * steps_per_beat) % ring_length;
        track.place.position = static_cast<int16_t>(l.position);
        track.place.play_position = l.position;
        track.ring = shape::ring(SeqRecorder(ring_length), l.notes);
    }
    return image;
}

using NoteOn = std::tuple<int, int, int>;  // tick, destination, note

// A clock in order from its first tick, which starts a bar.
struct Clock {
    Tandrel& t;
    int next = 0;
    // What the ticks up to last send, each with its tick.
    std::vector<std::pair<int, std::pair<int, noteEvent>>> to(int last)
    {
        std::vector<std::pair<int, std::pair<int, noteEvent>>> sent;
        for (; next <= last; ++next) {
            t.tick(next % steps_per_beat);
            for (std::pair<int, noteEvent> out; t.take_note(out);)
                sent.push_back({next, out});
        }
        return sent;
    }
    std::vector<NoteOn> note_ons(int last)
    {
        std::vector<NoteOn> got;
        for (const auto& [tick, out] : to(last))
            if (out.second.velocity != 0)
                got.emplace_back(tick, out.first, out.second.note);
        return got;
    }
};

noteEvent note(uint8_t key) { return {key, 100, 6}; }

}  // namespace

// The song lands on a bar line from the top of its longest loop, the beat
// of that loop's first note, and the other loops move back with it.
TEST(BarLoad, TheSongStartsFromTheTopOfItsLongestLoop)
{
    const struct {
        const char* what;
        Loop a, b;
        std::vector<NoteOn> want;  // from tick 96, the second bar line
    } cases[] = {
        {"saved in the middle of a beat, the loops in step",
         {0, 8, 130, {{0, note(60)}, {96, note(62)}}}, {0, 4, 34, {{24, note(70)}}},
         {{96, 1, 60}, {120, 2, 70}, {192, 1, 62}, {216, 2, 70}}},
        {"the shorter loop two beats behind the longer keeps its place",
         {0, 8, 130, {{0, note(60)}, {96, note(62)}}}, {0, 4, 82, {{24, note(70)}}},
         {{96, 1, 60}, {168, 2, 70}, {192, 1, 62}, {264, 2, 70}}},
        {"the longer loop on the second track",
         {0, 4, 82, {{24, note(70)}}}, {0, 8, 130, {{0, note(60)}, {96, note(62)}}},
         {{96, 2, 60}, {168, 1, 70}, {192, 2, 62}, {264, 1, 70}}},
        {"a loop the device captured a beat before its phrase",
         {ring_length - 24, 4, 40, {{0, note(60)}, {48, note(64)}}}, {0, 0, 0, {}},
         {{96, 1, 60}, {144, 1, 64}, {192, 1, 60}}},
        {"a first note after the beat keeps its place in the beat",
         {12, 2, 20, {{30, note(60)}}}, {0, 0, 0, {}},
         {{102, 1, 60}, {150, 1, 60}}},
    };
    for (const auto& c : cases) {
        Tandrel t(ring_length, 2);
        Clock clock{t};
        clock.to(0);  // the first bar line has passed: the load waits for the next
        EXPECT_EQ(t.restore_at_bar(saved(c.a, c.b)), nullptr);
        EXPECT_TRUE(t.load_waiting());
        std::vector<NoteOn> got = clock.note_ons(300);
        got.resize(std::min(got.size(), c.want.size()));
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_TRUE(t.load_spent()) << c.what;
        EXPECT_NE(t.take_spent_load(), nullptr) << c.what;
    }
}

// The old loop's note sounding at the bar line ends on that tick, first,
// and nothing leaves before it; a later load replaces one that waits, and a
// load that waits can be taken back.
TEST(BarLoad, TheOldNotesEndOnTheBarLineAndTheLaterLoadWins)
{
    Tandrel t(ring_length, 2);
    t.restore(*saved({0, 4, 0, {{60, {67, 100, 60}}}}, {0, 0, 0, {}}));
    Clock clock{t};
    EXPECT_EQ(clock.note_ons(69), (std::vector<NoteOn>{{60, 1, 67}}));  // sounding to tick 120
    EXPECT_EQ(t.restore_at_bar(saved({0, 1, 0, {{0, note(72)}}}, {0, 0, 0, {}})), nullptr);
    EXPECT_NE(t.restore_at_bar(saved({0, 1, 0, {{0, note(74)}}}, {0, 0, 0, {}})), nullptr);
    const auto sent = clock.to(96);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, 96);
    EXPECT_EQ(sent[0].second.second.note, 67);
    EXPECT_EQ(sent[0].second.second.velocity, 0);
    EXPECT_EQ(sent[1].first, 96);
    EXPECT_EQ(sent[1].second.second.note, 74);
    EXPECT_TRUE(t.load_spent());
    EXPECT_NE(t.take_spent_load(), nullptr);

    EXPECT_EQ(t.restore_at_bar(saved({0, 1, 0, {{0, note(76)}}}, {0, 0, 0, {}})), nullptr);
    EXPECT_NE(t.drop_waiting_load(), nullptr);
    EXPECT_FALSE(t.load_waiting());
    EXPECT_EQ(clock.note_ons(192).front(), (NoteOn{120, 1, 74}));
}
