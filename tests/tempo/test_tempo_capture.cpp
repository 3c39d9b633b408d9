#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Tandrel.h"

using namespace tandrel;

namespace {

// A note played at ms of the host's logical time, as the object tells the
// time before each message.
void play(Tandrel& t, double ms, uint8_t key, uint8_t velocity)
{
    t.set_time(ms);
    t.note_event(0, key, velocity);
}

// Eight beats at 120 BPM from 1000 ms: eighths with a rest on beat 3 and a
// chord held across the bar line, each note 5 ms late or early in turn
// (within the step it is meant for).
void play_riff(Tandrel& t)
{
    struct N {
        double beat, beats;
        uint8_t key;
    };
    const N riff[] = {{0, .5, 60},   {.5, .5, 62},   {1, .5, 64},   {1.5, 1, 67}, {3.5, 1.5, 60},
                      {3.5, 1.5, 64}, {5, .5, 62},   {5.5, .5, 64}, {6, .5, 65},  {6.5, 1, 67}};
    std::vector<std::pair<double, std::pair<uint8_t, uint8_t>>> events;
    int i = 0;
    for (const N& n : riff) {
        const double off = (i++ % 2 == 0) ? 5 : -5;
        events.push_back({1000 + n.beat * 500 + off, {n.key, 100}});
        events.push_back({1000 + (n.beat + n.beats) * 500 - 30, {n.key, 0}});
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [ms, note] : events)
        play(t, ms, note.first, note.second);
}

std::vector<std::pair<int, uint8_t>> ring_notes(const MidiCycle& track)
{
    std::vector<std::pair<int, uint8_t>> notes;
    for (int s = 0; s < track.recorder().size(); ++s)
        if (track.recorder().has_step(s))
            for (const noteEvent& e : track.recorder().get_step(s))
                notes.emplace_back(s, e.note);
    return notes;
}

TEST(TempoCapture, AFirstLoopWithNoClockSetsTheTempoAndPlaysOnTheClocksFirstTick)
{
    Tandrel t(ring_length, 2);
    t.set_loop_auto();
    // A clock that ran a while and stopped in the middle of a bar.
    for (int tick = 0; tick < 62; ++tick) {
        t.set_time(tick * 20.8);
        t.tick(tick % 24);
    }
    play_riff(t);
    t.set_time(5010);
    t.capture(0);
    Tandrel::TempoFound found{};
    ASSERT_TRUE(t.take_tempo(found));
    ASSERT_TRUE(found.found) << found.refused;
    EXPECT_NEAR(found.bpm, 120, 0.5);
    EXPECT_EQ(found.bars, 2);
    EXPECT_EQ(found.beats_per_bar, 4);
    EXPECT_EQ(found.delay_ms, 0);
    EXPECT_FALSE(t.take_tempo(found));
    const MidiCycle& track = t.track(0);
    EXPECT_EQ(track.state(), Playing);
    EXPECT_EQ(track.loop_steps(), 192);
    const std::vector<std::pair<int, uint8_t>> expected = {{0, 60},  {12, 62}, {24, 64}, {36, 67}, {84, 64},
                                                           {84, 60}, {120, 62}, {132, 64}, {144, 65}, {156, 67}};
    EXPECT_EQ(ring_notes(track), expected);
    // The clock's first tick plays the loop's first step.
    while (t.has_notes()) {
        std::pair<int, noteEvent> out;
        t.take_note(out);
    }
    t.tick(0);
    std::pair<int, noteEvent> out;
    ASSERT_TRUE(t.take_note(out));
    EXPECT_EQ(out.second.note, 60);
    EXPECT_EQ(out.second.velocity, 100);
}

TEST(TempoCapture, TheBarIsTheOneTheClockLastTold)
{
    // A waltz of two bars of 3 at 120 BPM, told by a clock that then stopped.
    Tandrel t(ring_length, 1);
    t.set_bar(0, 3);
    t.set_loop_auto();
    const double beats[] = {0, 1, 1.5, 2, 3, 4, 4.5, 5};
    for (double b : beats) {
        play(t, 1000 + b * 500, 60, 100);
        play(t, 1000 + b * 500 + 200, 60, 0);
    }
    t.set_time(1000 + 6 * 500 + 10);
    t.capture(0);
    Tandrel::TempoFound found{};
    ASSERT_TRUE(t.take_tempo(found));
    ASSERT_TRUE(found.found) << found.refused;
    EXPECT_EQ(found.beats_per_bar, 3);
    EXPECT_EQ(found.bars, 2);
    EXPECT_EQ(t.track(0).loop_steps(), 144);
}

TEST(TempoCapture, APhraseWithNoClearBeatIsRefusedAndNothingChanges)
{
    Tandrel t(ring_length, 1);
    t.set_loop_auto();
    for (double ms : {1000, 1310, 1780, 2040, 2580, 2960, 3250, 3860, 4210, 4640, 4915, 5435}) {
        play(t, ms, 60, 90);
        play(t, ms + 80, 60, 0);
    }
    const std::vector<std::pair<int, uint8_t>> before = ring_notes(t.track(0));
    t.set_time(6000);
    t.capture(0);
    Tandrel::TempoFound found{};
    ASSERT_TRUE(t.take_tempo(found));
    EXPECT_FALSE(found.found);
    EXPECT_NE(found.refused.find("no clear beat"), std::string::npos) << found.refused;
    EXPECT_EQ(t.track(0).state(), Idle);
    EXPECT_EQ(ring_notes(t.track(0)), before);
}

TEST(TempoCapture, ACaptureWithAClockOrALoopOrANumberIsTheUsualOne)
{
    struct Case {
        const char* name;
        bool numbered;    // loop 2 rather than loop auto
        bool ticking;     // a tick 20 ms before the capture
        bool looping;     // track 1 plays a loop
        bool other_track; // the capture is of a track not current
        bool played_before_the_clock_stopped = false;
    };
    const Case cases[] = {
        {"loop 2", true, false, false, false},
        {"a clock that ticks", false, true, false, false},
        {"a loop playing", false, false, true, false},
        {"another track", false, false, false, true},
        {"nothing played since the clock stopped", false, false, false, false, true},
    };
    for (const Case& c : cases) {
        Tandrel t(ring_length, 2);
        if (c.looping) {
            t.play_clip(1, {{0, {50, 100, 6}}}, 1);
        }
        t.set_loop_beats(2);
        if (!c.numbered)
            t.set_loop_auto();
        play_riff(t);
        double capture_ms = 5010;
        if (c.played_before_the_clock_stopped) {
            t.tick(0);
            t.set_time(9000);
            capture_ms = 9600;
        }
        if (c.ticking) {
            t.tick(0);
            play(t, 4990, 70, 100);
        }
        t.set_time(capture_ms);
        if (c.other_track) {
            t.select_track(1);
            t.capture(0);
        } else {
            t.capture(0);
        }
        Tandrel::TempoFound found{};
        EXPECT_FALSE(t.take_tempo(found)) << c.name;
    }
}

}  // namespace
