/*
 * Runs scripted phrases through a one-track Tandrel with automatic loop length and checks which
 * stretch of them becomes the loop. Each row of a table goes to play, which sends its notes, its
 * capture request and the clock ticks in order; the test then compares the track with the values
 * the row expects. A fresh Tandrel for each row keeps the cases independent. Times are counts from
 * the first tick, which starts a bar.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/Phrase.h"
#include "core/Tandrel.h"

using namespace tandrel;

namespace {

constexpr int beat = steps_per_beat;
constexpr int bar = 4 * beat;

// A phrase played into a track of an object whose first tick starts a bar:
// each note goes down on the tick count on and up on off, the capture asks
// on capture_at (with arm mode in arm), and after run ticks the track is
// looked at: its state, its loop's length and the count its loop starts at.
struct Note {
    // Both are counts: off is when the key is released, not a length, and a note whose on is run
    // or later is never sent.
    int on, off;
    int key = 60;
};
struct AutoCase {
    const char* name;
    std::vector<Note> notes;
    // Asked before the tick of this count, so 3 * bar is asked ahead of the tick that starts the
    // fourth bar.
    int capture_at;
    // The counts go from 0 to run - 1, so 2 * bar + 1 is just enough to send the tick on the bar
    // line at 2 * bar.
    int run;
    int state;
    // -1 where only the state is checked, as for a track still idle or armed.
    int steps;
    int start;
    int bar_beats = 4;
    bool arm = false;
};

void play(Tandrel& t, const AutoCase& c)
{
    t.set_loop_auto();
    t.set_arm_mode(c.arm);
    // Told before the first tick, so that tick is beat 0 of a bar of the new length.
    if (c.bar_beats != 4)
        t.set_bar(0, c.bar_beats);
    for (int count = 0; count < c.run; ++count) {
        // Releases go before presses, so a key released and struck again on one count ends its old
        // note and not the new one.
        for (const Note& n : c.notes)
            if (n.off == count)
                t.note_event(0, static_cast<uint8_t>(n.key), 0);
        for (const Note& n : c.notes)
            if (n.on == count)
                t.note_event(0, static_cast<uint8_t>(n.key), 100);
        if (count == c.capture_at)
            t.capture(0);
        t.tick(count % beat);
        std::pair<int, noteEvent> out;
        while (t.take_note(out)) {
        }
    }
}

// Notes of a length each on the given counts.
std::vector<Note> notes_at(std::vector<int> ons, int length)
{
    std::vector<Note> notes;
    for (int on : ons)
        notes.push_back({on, on + length});
    return notes;
}

TEST(AutoCapture, TheLoopIsThePhraseInWholeBarsAsAMusicianCountsIt)
{
    std::vector<Note> pickup = notes_at({3 * beat, bar, bar + beat, bar + 2 * beat, 2 * bar, 2 * bar + 2 * beat}, 10);
    std::vector<Note> chord = notes_at({0, beat, 2 * beat}, 10);
    for (int key : {60, 64, 67})
        chord.push_back({3 * beat, bar + beat, key});
    std::vector<Note> late = notes_at({0, beat, 2 * beat}, 10);
    late.push_back({3 * beat, bar + release_grace});
    // Silent from 34 to 192, which takes in the whole bar from 96, so only the notes from 192 on
    // belong to the loop.
    std::vector<Note> apart = notes_at({0, beat, 2 * bar, 2 * bar + beat}, 10);
    std::vector<int> every_beat;
    for (int on = 0; on < 20 * bar; on += beat)
        every_beat.push_back(on);
    std::vector<int> every_three;
    for (int on = 0; on < 20 * 3 * beat; on += beat)
        every_three.push_back(on);
    // In the row with bars of seven beats, 168 steps each, the capture at 1920 falls inside the
    // bar from 1848 to 2016. The loop ends on 2016, and eight bars, or 1344 steps, back from there
    // is its start, 672.
    const std::vector<AutoCase> cases = {
        {"a riff of eight notes with a rest of two beats is two bars",
         notes_at({0, beat, 2 * beat, 3 * beat, bar + 2 * beat, bar + 2 * beat + 12, bar + 3 * beat,
                   bar + 3 * beat + 12},
                  10),
         2 * bar + 5, 2 * bar + 30, Playing, 2 * bar, 0},
        {"three bars round up to four, and the fourth is waited for", notes_at({0, 80, 160, 2 * bar + beat}, 10),
         3 * bar, 4 * bar + 1, Playing, 4 * bar, 0},
        {"a phrase in the middle of its bar starts on its bar line", notes_at({bar + beat, bar + 2 * beat}, 10),
         2 * bar + 10, 2 * bar + 20, Playing, bar, bar},
        {"a pickup a beat before the bar: two bars from the pickup", pickup, 3 * bar + 3, 3 * bar + 50, Playing,
         2 * bar, 3 * beat},
        {"a downbeat played a step early: one bar from that note", notes_at({bar - 1, bar + beat}, 10),
         2 * bar + 5, 2 * bar + 6, Playing, bar, bar - 1},
        {"a chord held across the bar line is no silence: two bars", chord, 2 * bar + 30, 2 * bar + 31, Playing,
         2 * bar, 0},
        {"a note released just after the bar line ends on it", late, bar + 40, bar + 41, Playing, bar, 0},
        {"a bar of silence ends a phrase: the last is looped", apart, 3 * bar, 3 * bar + 7, Playing, bar, 2 * bar},
        {"long after the phrase, the loop still plays in time", notes_at({0, beat}, 10), 3 * bar + 17,
         3 * bar + 30, Playing, bar, 0},
        {"a capture asked before the phrase's last bar ends waits for it",
         notes_at({0, beat, bar, bar + 3 * beat}, 10), bar + 3 * beat + 5, bar + 3 * beat + 6, Capturing, 2 * bar,
         0},
        {"... and plays from its start on the bar line", notes_at({0, beat, bar, bar + 3 * beat}, 10),
         bar + 3 * beat + 5, 2 * bar + 1, Playing, 2 * bar, 0},
        {"sixteen bars fill the ring", notes_at(every_beat, 10), 20 * bar - 1, 20 * bar + 3, Playing, 16 * bar,
         4 * bar},
        {"twenty bars of three without a rest: the last sixteen", notes_at(every_three, 10), 20 * 3 * beat,
         20 * 3 * beat + 3, Playing, 16 * 3 * beat, 4 * 3 * beat, 3},
        {"nothing played: the track stays idle", {}, 2 * bar, 2 * bar + 1, Idle, -1, -1},
        {"bars of three beats", notes_at({0, 3 * beat + 5}, 10), 2 * 3 * beat, 2 * 3 * beat + 1, Playing,
         2 * 3 * beat, 0, 3},
        {"bars of seven beats: at most eight fit the ring", notes_at(every_beat, 10), 20 * bar, 2016 + 1, Playing,
         8 * 7 * beat, 672, 7},
        {"armed: it waits for the first note", notes_at({bar, bar + beat}, 10), 5, bar - 1, Armed, -1, -1, 4, true},
        {"armed: it captures on through a rest shorter than a bar",
         notes_at({bar, bar + beat, 2 * bar, 2 * bar + 3 * beat}, 10), 5, 3 * bar + 50, Capturing, -1, -1, 4, true},
        {"armed: it ends at the first bar line after a bar of silence",
         notes_at({bar, bar + beat, 2 * bar, 2 * bar + 3 * beat}, 10), 5, 4 * bar + 1, Playing, 2 * bar, bar, 4, true},
        {"armed: a phrase played after the silence is not its",
         notes_at({bar, bar + beat, 2 * bar, 3 * bar + beat + 20, 4 * bar - 10}, 10), 5, 4 * bar + 1, Playing,
         2 * bar, bar, 4, true},
    };
    for (const AutoCase& c : cases) {
        Tandrel t(ring_length, 1);
        play(t, c);
        const MidiCycle& track = t.track(0);
        EXPECT_EQ(track.state(), c.state) << c.name;
        if (c.steps < 0)
            continue;
        // The length is known before the loop closes: the row that asks at 173 is still Capturing,
        // yet must already report 8 beats.
        EXPECT_EQ(track.loop_beats(), c.steps / beat) << c.name;
        if (c.state == Capturing)
            continue;
        EXPECT_EQ(track.loop_steps(), c.steps) << c.name;
        EXPECT_EQ(track.loop_start(), c.start % ring_length) << c.name;
        if (c.state == Playing) {
            // The position is the step the coming tick plays. The early downbeat has run 198 ticks
            // with its start at 95: 103 % 96 is 7.
            EXPECT_EQ(t.loop_position(0).step, (c.run - c.start) % c.steps) << c.name;
        }
    }
}

}  // namespace
