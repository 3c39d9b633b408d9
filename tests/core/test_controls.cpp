// Controllers, bend and pressure: through at once, kept with the notes,
// looped the same on every pass, and back at rest when a loop stops sounding.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Tandrel.h"

using namespace tandrel;

namespace {

// What the object sends, as the Pd object sends it: "cc 1 64 127", "1 60 100".
std::vector<std::string> sent(Tandrel& c)
{
    static const char* const names[] = {"cc", "bend", "touch", "polytouch", "program"};
    std::vector<std::string> out;
    while (c.has_output()) {
        if (c.control_next()) {
            const Tandrel::routedControl& e = c.next_control();
            std::string text = std::string(names[e.event.kind]) + " " + std::to_string(e.dest);
            if (e.event.kind == 0 || e.event.kind == 3)
                text += " " + std::to_string(e.event.number);
            out.push_back(text + " " + std::to_string(e.event.value));
            c.drop_control();
            continue;
        }
        const routedNote& n = c.next_note();
        out.push_back(std::to_string(n.first) + " " + std::to_string(n.second.note) + " " +
                      std::to_string(n.second.velocity));
        c.drop_note();
    }
    return out;
}

using Lines = std::vector<std::string>;

struct Rig {
    Tandrel c{1536, 2};
    int phase = 0;
    Lines ticks(int n)
    {
        Lines out;
        for (int i = 0; i < n; ++i) {
            c.tick(phase);
            phase = (phase + 1) % 24;
            for (const std::string& line : sent(c))
                out.push_back(line);
        }
        return out;
    }
    void cc(int number, int value, int src = 1)
    {
        c.control_event(src, control_in_range(ControlKind::cc, number, value));
    }
    void bend(int value) { c.control_event(1, control_in_range(ControlKind::bend, 0, value)); }
    // A beat of a phrase at steps 24..47 of track 0's ring, then a beat of
    // rest: a pedal down before the loop, up at 30 and down again at 40 (so
    // held across the wrap), a note at 24 of 12 steps, a bend left high at 36.
    void play_phrase()
    {
        ticks(20);
        cc(64, 127);
        ticks(4);
        c.note_event(1, 60, 100);
        ticks(6);
        cc(64, 0);
        ticks(6);
        bend(12000);
        c.note_event(1, 60, 0);
        ticks(4);
        cc(64, 127);
        ticks(8 + 24);
        sent(c);
        c.set_loop_beats(1);
        c.capture(0);
    }
};

TEST(Controls, PassThroughToTheCurrentTracksRouteAndKeyAsItsNoteIsTransposed)
{
    Rig r;
    r.c.set_dest(0, 3);
    r.c.set_transpose(0, 2);
    sent(r.c);
    r.cc(7, 100);
    r.bend(20000);  // MIDI's own range: clamped
    r.c.control_event(1, control_in_range(ControlKind::touch, 0, 50));
    r.c.control_event(1, control_in_range(ControlKind::polytouch, 60, 40));
    r.c.control_event(1, control_in_range(ControlKind::program, 0, 5));
    EXPECT_EQ(sent(r.c), (Lines{"cc 3 7 100", "bend 3 16383", "touch 3 50", "polytouch 3 62 40", "program 3 5"}));
    // The source filter holds back the echo; the track keeps it all the same.
    r.c.set_src(2);
    sent(r.c);
    r.cc(1, 90, 1);
    EXPECT_EQ(sent(r.c), Lines{});
    EXPECT_EQ(r.c.track(0).controls()->count(), 5u) << "all but the program change are kept";
}

TEST(Controls, ACapturedLoopPlaysThemAtTheirStepsTheSameOnEveryPass)
{
    Rig r;
    r.play_phrase();
    // The first pass plays from the capture's place, the loop's start: the
    // pedal was down there, the bend at rest.
    const Lines body = {"1 60 100", "cc 1 64 0", "1 60 0", "bend 1 12000", "cc 1 64 127"};
    Lines first = {"cc 1 64 127"}, again = {"bend 1 8192"};
    first.insert(first.end(), body.begin(), body.end());
    // The pedal held across the wrap stays down: nothing restores it.
    again.insert(again.end(), body.begin(), body.end());
    EXPECT_EQ(r.ticks(24), first);
    EXPECT_EQ(r.ticks(24), again);
    EXPECT_EQ(r.ticks(24), again);
}

TEST(Controls, AtTheWrapRestoresGoAfterTheLastPassesNoteOffsAndBeforeTheFirstNotes)
{
    Rig r;
    r.ticks(24);
    r.c.note_event(1, 60, 100);
    r.ticks(12);
    r.bend(12000);
    r.ticks(11);
    r.c.note_event(1, 62, 100);  // at the loop's last step, ending at its start
    r.ticks(1);
    r.c.note_event(1, 60, 0);
    r.c.note_event(1, 62, 0);
    r.ticks(24);
    sent(r.c);
    r.c.set_loop_beats(1);
    r.c.capture(0);
    r.ticks(24);
    const Lines wrap = r.ticks(1);
    EXPECT_EQ(wrap, (Lines{"1 60 0", "1 62 0", "bend 1 8192", "1 60 100"}));
}

TEST(Controls, ALoopThatStopsSoundingPutsWhatItLeftBackToRestAtItsOldRoute)
{
    struct Case {
        const char* what;
        void (*stop)(Tandrel&);
        Lines rests;
        bool silent;  // the loop sounds no more
    };
    const Case cases[] = {
        {"mute", [](Tandrel& c) { c.mute(0); }, {"cc 1 64 0", "bend 1 8192"}, true},
        {"clear", [](Tandrel& c) { c.clear(0); }, {"cc 1 64 0", "bend 1 8192"}, true},
        {"route change", [](Tandrel& c) { c.set_dest(0, 5); }, {"cc 1 64 0", "bend 1 8192"}, false},
        {"undo of the capture", [](Tandrel& c) { c.undo(0); }, {"cc 1 64 0", "bend 1 8192"}, true},
        {"panic, as before a load", [](Tandrel& c) { c.end_all_notes(); }, {"cc 1 64 0", "bend 1 8192"}, false},
    };
    for (const Case& k : cases) {
        Rig r;
        r.play_phrase();
        r.cc(7, 90);  // volume has no rest: it stays where the loop left it
        r.c.select_track(1);
        sent(r.c);
        r.ticks(24 + 21);  // the pedal down again and the bend high
        k.stop(r.c);
        EXPECT_EQ(sent(r.c), k.rests) << k.what;
        const Lines after = r.ticks(48);
        if (k.silent)
            EXPECT_EQ(after, Lines{}) << k.what;
        else
            EXPECT_EQ(after.empty(), false) << k.what << ": the loop plays on";
    }
}

TEST(Controls, TheLiveEchoGoesBackToRestWhenTheTrackChanges)
{
    Rig r;
    r.c.set_dest(0, 2);
    sent(r.c);
    r.cc(64, 127);
    r.cc(1, 40);
    r.cc(10, 30);
    r.bend(100);
    sent(r.c);
    r.c.select_track(1);
    EXPECT_EQ(sent(r.c), (Lines{"cc 2 1 0", "cc 2 64 0", "bend 2 8192"}));
    r.c.end_all_notes();
    EXPECT_EQ(sent(r.c), Lines{}) << "nothing left away from rest";
}

TEST(Controls, OnlyANoteStartsAnArmedCaptureAndOverdubAddsThemToTheLoop)
{
    Rig r;
    r.c.set_arm_mode(true);
    r.c.set_loop_beats(1);
    r.c.capture(0);
    r.cc(64, 127);
    r.ticks(30);
    EXPECT_EQ(r.c.track(0).state(), Armed);
    r.c.note_event(1, 60, 100);
    EXPECT_EQ(r.c.track(0).state(), Capturing);
    r.ticks(30);
    r.c.note_event(1, 60, 0);
    ASSERT_EQ(r.c.track(0).state(), Playing);
    r.c.set_overdub(true);
    sent(r.c);
    r.bend(9000);
    EXPECT_EQ(sent(r.c), Lines{"bend 1 9000"});
    const Lines pass = r.ticks(48);
    EXPECT_EQ(std::count(pass.begin(), pass.end(), "bend 1 9000"), 2) << "played in on each pass";
}

TEST(Controls, AStepAndATrackKeepABoundedNumberAndSayWhatTheyDropped)
{
    Rig r;
    for (int i = 0; i < max_step_controls + 5; ++i)
        r.bend(i);
    EXPECT_EQ(r.c.take_dropped_controls(), 5);
    EXPECT_EQ(r.c.take_dropped_controls(), 0);
    EXPECT_EQ(sent(r.c).size(), size_t(max_step_controls + 5)) << "every one passes through";
}

TEST(Controls, AQuantisedTrackSendsAPedalWithTheNotesOfItsStep)
{
    Rig r;
    r.ticks(24);
    r.ticks(3);
    r.cc(64, 127);
    r.c.note_event(1, 60, 100);
    r.ticks(5);
    r.c.note_event(1, 60, 0);
    r.cc(64, 0);
    r.ticks(16 + 24);
    sent(r.c);
    r.c.set_loop_beats(1);
    r.c.capture(0);
    r.c.set_track_quantize(0, 4);  // sixths of a beat: steps 3 and 8 play at 6 and 6
    const Lines got = r.ticks(24);
    // The pedal up comes with the note's end, the pedal down with the note.
    const Lines both = {"cc 1 64 127", "1 60 100", "1 60 0", "cc 1 64 0"};
    EXPECT_EQ(got, both);
}

}  // namespace

namespace {

// The controllers a track's loop holds, as (step in the loop, slot=value).
std::vector<std::string> loop_controls(const Tandrel& c, int track)
{
    std::vector<std::string> held;
    const MidiCycle& t = c.track(track);
    if (t.controls() == nullptr || !t.has_loop())
        return held;
    for (int i = 0; i < t.loop_steps(); ++i)
        for (const controlEvent& e : t.controls()->step((t.loop_start() + i) % t.max_length()))
            held.push_back(std::to_string(i) + ":" + std::to_string(control_slot(e)) + "=" +
                           std::to_string(e.value));
    return held;
}

TEST(Controls, UndoRedoDoubleAndHalveCarryThem)
{
    Rig r;
    r.ticks(24);
    r.c.note_event(1, 60, 100);
    r.cc(64, 127);
    r.ticks(12);
    r.bend(9000);
    r.c.note_event(1, 60, 0);
    r.ticks(12 + 24);
    sent(r.c);
    r.c.set_loop_beats(1);
    r.c.capture(0);
    const Lines captured = {"0:64=127", "12:128=9000"};
    EXPECT_EQ(loop_controls(r.c, 0), captured);

    EXPECT_EQ(r.c.double_loop(0), "");
    EXPECT_EQ(loop_controls(r.c, 0), (Lines{"0:64=127", "12:128=9000", "24:64=127", "36:128=9000"}));
    EXPECT_EQ(r.c.undo(0), "");
    EXPECT_EQ(loop_controls(r.c, 0), captured);
    EXPECT_EQ(r.c.redo(0), "");
    EXPECT_EQ(loop_controls(r.c, 0), (Lines{"0:64=127", "12:128=9000", "24:64=127", "36:128=9000"}));
    EXPECT_EQ(r.c.halve_loop(0), "");
    EXPECT_EQ(loop_controls(r.c, 0), captured);
    EXPECT_EQ(r.c.undo(0), "");
    EXPECT_EQ(loop_controls(r.c, 0).size(), 4u);
    EXPECT_EQ(r.c.undo(0), "");
    EXPECT_EQ(r.c.undo(0), "") << "the capture";
    EXPECT_EQ(r.c.track(0).controls()->count(), 0u) << "the ring the capture took back holds none";
    EXPECT_EQ(r.c.redo(0), "");
    EXPECT_EQ(loop_controls(r.c, 0), captured);

    // A pass played into with overdub is a step of its own.
    r.c.set_overdub(true);
    r.ticks(5);
    r.cc(1, 50);
    EXPECT_EQ(loop_controls(r.c, 0).size(), 3u);
    EXPECT_EQ(r.c.undo(0), "");
    EXPECT_EQ(loop_controls(r.c, 0), captured);
    EXPECT_EQ(r.c.redo(0), "");
    EXPECT_EQ(loop_controls(r.c, 0).size(), 3u);

    // A clear, undone, brings the loop back with its controllers; what the
    // ring recorded since outside the loop stays, as its notes do.
    r.c.clear(0);
    r.ticks(30);
    r.bend(1000);
    EXPECT_EQ(r.c.undo(0), "");
    EXPECT_EQ(loop_controls(r.c, 0).size(), 3u);
    EXPECT_EQ(r.c.track(0).controls()->count(), 4u);
}

}  // namespace

namespace {

// With finetime a controller keeps where it was played inside its step: the
// loop sends it that far after the tick before its step, as it does a note.
TEST(Controls, WithFinetimeTheyKeepTheirPlaceInsideTheStep)
{
    Rig r;
    r.c.set_finetime(true);
    r.ticks(24);
    r.c.set_note_phase(0.0);
    r.c.note_event(1, 60, 100);
    r.ticks(6);
    r.c.set_note_phase(0.5);
    r.bend(12000);  // half a step after the tick
    r.ticks(6);
    r.c.set_note_phase(0.0);
    r.c.note_event(1, 60, 0);
    r.ticks(12 + 24);
    sent(r.c);
    r.c.set_loop_beats(1);
    r.c.capture(0);
    // Over two passes: the bend never leaves on a tick, but half a step
    // after the tick before its step; the restore at the loop's start does.
    int delayed_bends = 0, on_tick_bends = 0;
    for (int k = 0; k < 48; ++k) {
        for (const std::string& line : r.ticks(1))
            on_tick_bends += line == "bend 1 12000";
        int when = -1;
        if (r.c.delayed_due(when)) {
            EXPECT_NEAR(when, 127, 2);
            EXPECT_EQ(sent(r.c), Lines{}) << "nothing before its moment";
            r.c.play_delayed(when);
            EXPECT_EQ(sent(r.c), Lines{"bend 1 12000"});
            ++delayed_bends;
        }
    }
    EXPECT_EQ(delayed_bends, 2);
    EXPECT_EQ(on_tick_bends, 0);
}

}  // namespace
// A capture that comes within a beat or so of the last note-on loops the beat
// that ends just after it, but what the player sent after that note (the bend
// it carries, the pedal let go) was played with the phrase and loops with it:
// on every pass each bend sounds at its place in the beat, and the pedal is
// down exactly where it was. At every offset of the phrase in the beat and of
// the capture after it, with finetime, and after an undo and a redo, a double
// or a double and a halve.
TEST(Controls, WhatWasPlayedAfterTheLastNoteOnLoopsWithIt)
{
    struct Case {
        const char* name;
        int phase;     // of the note-on in the beat
        int gap;       // steps from the last bend to the capture
        bool fine;
        void (*then)(Tandrel&);
        int passes_of_the_phrase = 1;  // in one pass of the loop
    };
    const auto none = [](Tandrel&) {};
    const Case cases[] = {
        {"a capture a beat after the note", 1, 5, false, none},
        {"a capture just after the last bend", 1, 1, false, none},
        {"the note late in the beat", 13, 2, false, none},
        {"the note on the beat's last step", 23, 3, false, none},
        {"a capture more than a beat after the note", 7, 10, false, none},
        {"with finetime", 1, 5, true, none},
        {"undone and done again", 5, 3, false, [](Tandrel& c) {
             c.undo(0);
             c.redo(0);
         }},
        {"doubled", 5, 3, false, [](Tandrel& c) { c.double_loop(0); }, 2},
        {"doubled and halved", 5, 3, false, [](Tandrel& c) {
             c.double_loop(0);
             c.halve_loop(0);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        r.c.set_finetime(k.fine);
        r.c.set_note_phase(k.fine ? 0.5 : 0);
        r.ticks(24 + k.phase);
        // The phrase: a note with the pedal, bent up twice, let go, the bend back.
        r.c.note_event(1, 60, 100);
        r.cc(64, 127);
        r.ticks(5);
        r.bend(12288);
        r.ticks(5);
        r.bend(16383);
        r.ticks(5);
        r.c.note_event(1, 60, 0);
        r.cc(64, 0);
        r.ticks(5);
        r.bend(8192);
        r.ticks(k.gap);
        sent(r.c);
        r.c.set_loop_beats(1);
        r.c.capture(0);
        k.then(r.c);
        const int steps = 24 * k.passes_of_the_phrase;
        // The first pass, which may start inside the loop; what it leaves the
        // pedal and the bend at (both at rest when the capture came).
        std::string down = "0", bent = "8192";
        const auto hear = [&](const std::string& line) {
            if (line.rfind("cc 1 64 ", 0) == 0)
                down = line.substr(8);
            if (line.rfind("bend 1 ", 0) == 0)
                bent = line.substr(7);
        };
        for (const std::string& line : r.ticks(steps))
            hear(line);
        // With finetime they leave from the tick before their step, after their delay.
        const int at = k.phase + 24 - (k.fine ? 1 : 0);
        std::vector<std::string> want_bend(24, "8192"), want_pedal(24, "0");
        for (int i = 0; i < 24; ++i) {
            const int phase = (at + i) % 24;
            if (i >= 5)
                want_bend[static_cast<size_t>(phase)] = i < 10 ? "12288" : i < 20 ? "16383" : "8192";
            if (i < 15)
                want_pedal[static_cast<size_t>(phase)] = "127";
        }
        for (int pass = 0; pass < 3; ++pass) {
            // The bend and the pedal as they stand after each step, by its phase.
            std::vector<std::string> bend(24), pedal(24);
            for (int s = 0; s < steps; ++s) {
                const auto phase = static_cast<size_t>(r.phase);
                for (const std::string& line : r.ticks(1))
                    hear(line);
                bend[phase] = bent;
                pedal[phase] = down;
            }
            EXPECT_EQ(bend, want_bend) << "pass " << pass;
            EXPECT_EQ(pedal, want_pedal) << "pass " << pass;
        }
    }
}
