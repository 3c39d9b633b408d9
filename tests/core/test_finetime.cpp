#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/Tandrel.h"

using namespace tandrel;

namespace {

// The ticks' period: measured over the last beat's intervals, afresh after
// a gap of more than four periods, or the tempo a clock tells.
TEST(TickPeriod, IsTheMeanOfABeatsIntervalsOrTheTempoTold)
{
    struct Case {
        const char *what;
        std::vector<double> ticks;  // ms
        double told;                // BPM, 0 for none
        double period;              // ms, 0 for unknown
    };
    // 120 BPM: 20.8333 ms a tick
    std::vector<double> steady, jittered, stopped, ramp;
    for (int k = 0; k < 60; ++k)
        steady.push_back(k * 20.0);
    for (int k = 0; k < 25; ++k)
        jittered.push_back(k * 20.0 + (k % 2 ? 1.0 : -1.0) * (k == 0 || k == 24 ? 0 : 1));
    for (int k = 0; k < 30; ++k)
        stopped.push_back(k * 20.0);
    stopped.push_back(30 * 20.0 + 81);  // a gap of 101 ms: more than 4 periods
    stopped.push_back(30 * 20.0 + 81 + 10);
    double t = 0;
    for (int k = 0; k < 40; ++k, t += k < 30 ? 20 : 10)
        ramp.push_back(t);
    const Case cases[] = {
        {"nothing yet", {}, 0, 0},
        {"one tick", {5}, 0, 0},
        {"two ticks", {5, 25}, 0, 20},
        {"ticks all at once", {5, 5, 5}, 0, 0},
        {"steady", steady, 0, 20},
        {"jitter averages out over a beat", jittered, 0, 20},
        {"after a stop, measured afresh", stopped, 0, 10},
        {"the last beat only", ramp, 0, (10 * 10 + 14 * 20) / 24.0},
        {"told, before any tick", {}, 125, 20},
        {"told beats measured", ramp, 125, 20},
        {"told 0: measured", ramp, 0, (10 * 10 + 14 * 20) / 24.0},
        {"told no tempo: measured", steady, std::nan(""), 20},
        {"told below 0: measured", steady, -3, 20},
    };
    for (const Case &c : cases) {
        TickPeriod p;
        p.tell_tempo(90);
        p.tell_tempo(c.told);
        for (double at : c.ticks)
            p.tick(at);
        EXPECT_NEAR(p.period(), c.period, 1e-9) << c.what;
        EXPECT_EQ(p.ticked(), !c.ticks.empty()) << c.what;
        if (!c.ticks.empty()) {
            EXPECT_EQ(p.last(), c.ticks.back()) << c.what;
        }
    }
}

// A gap is counted in the period in use: the tempo told
TEST(TickPeriod, AGapOfFourToldPeriodsIsAStoppedClock)
{
    TickPeriod p;
    p.tell_tempo(250);  // 10 ms
    for (double at : {0.0, 20.0, 40.0, 60.0})
        p.tick(at);
    EXPECT_NEAR(p.measured(), 20, 1e-9);
    p.tick(60 + 45);  // 4.5 told periods, 2.25 measured
    p.tick(60 + 45 + 30);
    EXPECT_NEAR(p.measured(), 30, 1e-9);
    EXPECT_NEAR(p.period(), 10, 1e-9);
}

TEST(FineOffset, AMomentAfterTheTickBeforeIsItsNearest255th)
{
    struct Case {
        double fraction;
        int offset;
    };
    const Case cases[] = {
        {0, 1},             // on the tick before: 0 255ths after it
        {0.3, 78},          // 76.5 rounds to 77
        {1.0 / 255, 2},     //
        {254.4 / 255, 255}, // the last 255th before the step's own tick
        {254.6 / 255, 0},   // nearer the step's own tick, as the device has it
        {1, 0},             //
        {3.5, 0},           // a late tick: no later than the next
        {-0.2, 1},          // no earlier than the tick before
        {std::nan(""), 1},  //
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        EXPECT_EQ(fine_offset_of(c.fraction), c.offset);
    }
}

// What left the container, each at its tick and its 255ths after it.
struct Heard {
    int tick;
    int when;
    int dest;
    int note;
    int velocity;
    bool operator==(const Heard& o) const
    {
        return tick == o.tick && when == o.when && dest == o.dest && note == o.note && velocity == o.velocity;
    }
};

void PrintTo(const Heard& h, std::ostream* os)
{
    *os << "tick " << h.tick << " +" << h.when << ": " << h.dest << " " << h.note << " " << h.velocity;
}

// One track's object driven as the Pd object drives it: the queue drained
// after each message, the delayed notes when their moment comes, and what is
// still delayed at the next tick before that tick.
struct Session {
    Tandrel t{1536, 2};
    int ticks = 0;
    std::vector<Heard> heard;

    void drain(int when)
    {
        std::pair<int, noteEvent> out;
        while (t.take_note(out))
            heard.push_back({ticks - 1, when, out.first, out.second.note, out.second.velocity});
    }
    // A tick, and everything it delayed up to its 255ths of the step.
    void tick(int until = fine_units)
    {
        t.tick(ticks % steps_per_beat);
        ++ticks;
        drain(0);
        for (int when; t.delayed_due(when) && when <= until;) {
            t.play_delayed(when);
            drain(when);
        }
    }
    void run(int n)
    {
        for (int i = 0; i < n; ++i)
            tick();
    }
    // A note at a fraction of the step after the last tick.
    void note(double fraction, uint8_t key, uint8_t velocity)
    {
        t.set_note_phase(fraction);
        t.note_event(1, key, velocity);
        drain(0);
    }
    std::vector<Heard> heard_from(int tick) const
    {
        std::vector<Heard> from;
        for (const Heard& h : heard)
            if (h.tick >= tick)
                from.push_back(h);
        return from;
    }
};

// A one-beat loop of a note played 0.3 of a step after tick 6 and ended 0.6
// after tick 8, and one played on tick 9 and ended just before tick 10.
void record_beat(Session& s)
{
    s.t.set_loop_beats(1);
    s.run(7);
    s.note(0.3, 60, 100);
    s.run(2);
    s.note(0.6, 60, 0);
    s.run(1);
    s.note(0.0, 62, 90);
    s.note(0.999, 62, 0);
    s.run(20);
    s.t.capture(0);
}

TEST(FineTime, ALoopPlaysEachNoteAndItsEndWhereTheyWerePlayedInTheirSteps)
{
    Session s;
    s.t.set_finetime(true);
    record_beat(s);
    s.run(2 * steps_per_beat);
    // A beat after tick 6 is tick 30, and 0.3 of a step is 76.5 255ths.
    const std::vector<Heard> loop = {
        {30, 77, 1, 60, 100}, {32, 153, 1, 60, 0}, {33, 0, 1, 62, 90}, {34, 0, 1, 62, 0},
        {54, 77, 1, 60, 100}, {56, 153, 1, 60, 0}, {57, 0, 1, 62, 90}, {58, 0, 1, 62, 0},
    };
    EXPECT_EQ(s.heard_from(27), loop);
}

TEST(FineTime, OffTheLoopPlaysOnTheTicksAsTheDeviceDoesAndKeepsTheOffsets)
{
    Session fine, device;
    fine.t.set_finetime(true);
    record_beat(fine);
    record_beat(device);
    fine.t.set_finetime(false);
    fine.run(2 * steps_per_beat);
    device.run(2 * steps_per_beat);
    EXPECT_EQ(fine.heard, device.heard);
    EXPECT_TRUE(fine.t.track(0).recorder().fine().any());
    EXPECT_TRUE(device.t.track(0).recorder().fine().empty());
    // A step's notes play on its own tick: the device's loop is late.
    EXPECT_EQ(device.heard_from(28).front(), (Heard{31, 0, 1, 60, 100}));
}

TEST(FineTime, AQuantisedTrackPlaysOnItsBoundariesAsWithoutIt)
{
    Session fine, device;
    fine.t.set_finetime(true);
    record_beat(fine);
    record_beat(device);
    for (Session* s : {&fine, &device})
        s->t.set_track_quantize(0, 4);
    fine.run(3 * steps_per_beat);
    device.run(3 * steps_per_beat);
    EXPECT_EQ(fine.heard_from(30), device.heard_from(30));
    EXPECT_FALSE(fine.heard_from(30).empty());
}

TEST(FineTime, APlayedNotePassesThroughAtOnce)
{
    Session s;
    s.t.set_finetime(true);
    s.run(3);
    s.note(0.7, 64, 80);
    EXPECT_EQ(s.heard, (std::vector<Heard>{{2, 0, 1, 64, 80}}));
}

// Every rule that ends a track's notes ends those it delayed: a note-on due
// later never comes, and a note-off due later comes at once, where its note went.
TEST(FineTime, RulesThatEndNotesEndTheDelayedOnesAtOnce)
{
    struct Case {
        const char* rule;
        std::function<void(Tandrel&)> apply;
    };
    const Case cases[] = {
        {"route", [](Tandrel& t) { t.set_dest(0, 5); }},
        {"load or panic", [](Tandrel& t) { t.end_all_notes(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Session on;
        on.t.set_finetime(true);
        record_beat(on);
        on.tick(0);  // tick 30 delays the note-on of 60
        ASSERT_EQ(on.t.delayed().size(), 1u);
        c.apply(on.t);
        on.drain(0);
        EXPECT_TRUE(on.t.delayed().empty());
        on.run(3);
        for (const Heard& h : on.heard_from(30))
            EXPECT_FALSE(h.note == 60) << "the note that never came sent " << h.velocity;

        Session off;
        off.t.set_finetime(true);
        record_beat(off);
        off.run(2);
        off.tick(0);  // tick 32 delays the note-off of 60
        ASSERT_EQ(off.t.delayed().size(), 1u);
        c.apply(off.t);
        off.drain(0);
        EXPECT_EQ(off.heard_from(32).front(), (Heard{32, 0, 1, 60, 0}));
        EXPECT_TRUE(off.t.delayed().empty());
    }
}

// A change at the moment a note-on waits in the delayed queue: a note the
// change keeps (a mute, a clear, a double, a refused redo or halve, an undo
// of a pass that added nothing) sounds at its place and ends at its end; one
// it takes away (an undo of the capture) sends nothing, its note-off neither.
TEST(FineTime, AChangeLetsTheDelayedNotesItKeepsSoundAndSendsNothingOfThoseItTakes)
{
    struct Case {
        const char* change;
        std::function<void(Tandrel&)> apply;
        bool kept;
    };
    const Case cases[] = {
        {"mute", [](Tandrel& t) { t.mute(0); }, true},
        {"clear", [](Tandrel& t) { t.clear(0); }, true},
        {"double", [](Tandrel& t) { EXPECT_EQ(t.double_loop(0), ""); }, true},
        {"refused redo", [](Tandrel& t) { EXPECT_NE(t.redo(0), ""); }, true},
        {"refused halve", [](Tandrel& t) { EXPECT_NE(t.halve_loop(0), ""); }, true},
        {"undo of the capture", [](Tandrel& t) { EXPECT_EQ(t.undo(0), ""); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        Session s;
        s.t.set_finetime(true);
        record_beat(s);
        s.tick(0);  // tick 30 delays the note-on of 60
        ASSERT_EQ(s.t.delayed().size(), 1u);
        c.apply(s.t);
        s.drain(0);
        for (int when; s.t.delayed_due(when);) {
            s.t.play_delayed(when);
            s.drain(when);
        }
        s.run(3);
        std::vector<Heard> of_60;
        for (const Heard& h : s.heard_from(30))
            if (h.note == 60)
                of_60.push_back(h);
        if (c.kept)
            EXPECT_EQ(of_60, (std::vector<Heard>{{30, 77, 1, 60, 100}, {32, 153, 1, 60, 0}}));
        else
            EXPECT_EQ(of_60, std::vector<Heard>{});
    }
}

// A change that takes away a note of a key that still sounds and keeps one
// of that key still delayed: the one taken ends now, the one kept sounds.
// (An undo of the overdub, while its note of 60 sounds and the loop's own
// 60 waits.)
TEST(FineTime, AChangeTellsApartTheNotesOfOneKeyItTakesAndKeeps)
{
    Session s;
    s.t.set_finetime(true);
    s.t.set_overdub(true);
    // A two-beat loop of a note of 60.
    s.t.set_loop_beats(2);
    s.run(7);
    s.note(0.3, 60, 100);
    s.run(2);
    s.note(0.6, 60, 0);
    s.run(45);
    s.t.capture(0);
    // Overdubbed: a 60 held over the loop's own.
    s.run(40);
    s.note(0.0, 60, 90);
    s.run(10);
    s.note(0.0, 60, 0);
    s.run(46);
    // The pass starts: the long 60 still sounds, the loop's own waits.
    s.tick(0);
    ASSERT_EQ(s.t.delayed().size(), 1u);
    const int from = s.ticks - 1;
    EXPECT_EQ(s.t.undo(0), "");
    s.drain(0);
    for (int when; s.t.delayed_due(when);) {
        s.t.play_delayed(when);
        s.drain(when);
    }
    s.run(2 * steps_per_beat + 3);
    std::vector<Heard> of_60;
    for (const Heard& h : s.heard_from(from))
        if (h.note == 60)
            of_60.push_back(h);
    EXPECT_EQ(of_60, (std::vector<Heard>{{from, 0, 1, 60, 0}, {from, 77, 1, 60, 100}, {from + 2, 153, 1, 60, 0},
                                         {from + 48, 77, 1, 60, 100}, {from + 50, 153, 1, 60, 0}}));
}

TEST(FineTime, ANoteOffDueWithANoteOfItsKeyEndsTheOldNote)
{
    Session s;
    s.t.set_finetime(true);
    s.t.set_loop_beats(1);
    s.run(5);
    s.note(0.4, 60, 100);
    s.run(2);
    // Ended and played again at one moment.
    s.note(0.5, 60, 0);
    s.note(0.5, 60, 90);
    s.run(1);
    s.note(0.2, 60, 0);
    s.run(17);
    s.t.capture(0);
    s.run(steps_per_beat);
    const std::vector<Heard> pass = {
        {28, 102, 1, 60, 100}, {30, 128, 1, 60, 0}, {30, 128, 1, 60, 90}, {31, 51, 1, 60, 0}};
    EXPECT_EQ(s.heard_from(28), pass);
}

// Finetime turned on while a note is held: the note lies on the device's
// ticks, its end too, and sounds for its step.
TEST(FineTime, ANoteBegunWithoutItEndsOnATick)
{
    Session s;
    s.t.set_loop_beats(1);
    s.run(5);
    s.note(0.5, 75, 100);
    s.t.set_finetime(true);
    s.run(1);
    s.note(0.2, 75, 0);
    s.run(20);
    s.t.capture(0);
    s.run(steps_per_beat);
    std::vector<Heard> of_75;
    for (const Heard& h : s.heard_from(26))
        if (h.note == 75)
            of_75.push_back(h);
    EXPECT_EQ(of_75, (std::vector<Heard>{{29, 0, 1, 75, 100}, {30, 0, 1, 75, 0}}));
}

TEST(FineTime, ANoteOfNoLengthEndsJustAfterItBegins)
{
    Session s;
    s.t.set_finetime(true);
    s.t.set_loop_beats(1);
    s.run(4);
    s.note(0.5, 61, 100);
    s.note(0.5, 61, 0);
    s.run(20);
    s.t.capture(0);
    s.run(steps_per_beat);
    EXPECT_EQ(s.heard_from(25), (std::vector<Heard>{{27, 128, 1, 61, 100}, {27, 128, 1, 61, 0}}));
}

TEST(FineTime, AnOverdubKeepsItsPlaceInTheLoop)
{
    Session s;
    s.t.set_finetime(true);
    s.t.set_overdub(true);
    s.t.set_loop_beats(1);
    s.run(24);
    s.t.capture(0);
    s.run(10);
    s.note(0.25, 70, 100);
    s.run(1);
    s.note(0.75, 70, 0);
    s.run(steps_per_beat);
    // Played after tick 33, so a beat later after tick 57; 0.25 of a step is 63.75 255ths.
    EXPECT_EQ(s.heard_from(35), (std::vector<Heard>{{57, 64, 1, 70, 100}, {58, 191, 1, 70, 0}}));
}

TEST(FineTime, AnOverdubDoneAgainKeepsItsPlace)
{
    Session s;
    s.t.set_finetime(true);
    s.t.set_overdub(true);
    s.t.set_loop_beats(1);
    s.run(24);
    s.t.capture(0);
    s.run(10);
    s.note(0.25, 70, 100);
    s.run(1);
    s.note(0.75, 70, 0);
    s.run(steps_per_beat);
    ASSERT_EQ(s.t.undo(0), "");
    ASSERT_EQ(s.t.redo(0), "");
    s.drain(0);
    s.run(steps_per_beat);
    EXPECT_EQ(s.heard_from(59), (std::vector<Heard>{{81, 64, 1, 70, 100}, {82, 191, 1, 70, 0}}));
}

// A clear, a halve and a capture undone give back the notes with their places.
TEST(FineTime, ALoopTheHistoryGivesBackKeepsItsPlaces)
{
    struct Case {
        const char* name;
        std::function<void(Tandrel&)> away;
    };
    const Case cases[] = {
        {"a clear undone", [](Tandrel& t) { t.clear(0); ASSERT_EQ(t.undo(0), ""); }},
        {"a double undone and done again", [](Tandrel& t) { ASSERT_EQ(t.double_loop(0), ""); ASSERT_EQ(t.undo(0), ""); ASSERT_EQ(t.redo(0), ""); }},
        {"a halve of a double undone", [](Tandrel& t) { ASSERT_EQ(t.double_loop(0), ""); ASSERT_EQ(t.halve_loop(0), ""); ASSERT_EQ(t.undo(0), ""); }},
        {"a capture undone and done again", [](Tandrel& t) { ASSERT_EQ(t.undo(0), ""); ASSERT_EQ(t.redo(0), ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.t.set_finetime(true);
        record_beat(s);
        s.run(steps_per_beat);
        c.away(s.t);
        s.drain(0);
        const int from = s.ticks;
        s.run(3 * steps_per_beat);
        int placed = 0;
        for (const Heard& h : s.heard_from(from)) {
            if (h.note != 60 || h.velocity == 0)
                continue;
            EXPECT_EQ(h.tick % steps_per_beat, 6);
            EXPECT_EQ(h.when, 77);
            ++placed;
        }
        EXPECT_GE(placed, 2);
    }
}

TEST(FineTime, WhatATickDelayedComesByTheNextTickAtTheLatest)
{
    Session s;
    s.t.set_finetime(true);
    record_beat(s);
    // The host's clock is late: the next tick sends the note first.
    s.tick(50);
    s.tick();
    EXPECT_EQ(s.heard_from(30).front(), (Heard{31, 0, 1, 60, 100}));
}

TEST(FineTime, ADoubledLoopPlaysItsSecondHalfAsItsFirst)
{
    Session s;
    s.t.set_finetime(true);
    record_beat(s);
    ASSERT_EQ(s.t.double_loop(0), "");
    s.run(3 * steps_per_beat);
    // Each note comes once a beat, at its place, in either half.
    std::vector<Heard> first, second;
    for (const Heard& h : s.heard_from(30))
        if (h.note == 60 && h.velocity != 0)
            (first.size() <= second.size() ? first : second).push_back({h.tick % steps_per_beat, h.when, h.dest, h.note, h.velocity});
    ASSERT_GE(second.size(), 1u);
    EXPECT_EQ(first.front(), second.front());
    EXPECT_EQ(second.front(), (Heard{6, 77, 1, 60, 100}));
}

}  // namespace
