#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tempo/TempoFit.h"

namespace {

using tandrel::OnsetStore;
using tandrel::TempoFit;

// A note of a phrase, in beats from its first bar line.
struct Beat {
    double at;
    double beats;
    uint8_t key;
};

// Two bars of a riff: eight notes, a rest on beat 4 and a held chord across
// the bar line.
const std::vector<Beat> riff = {
    {0, 0.5, 60},   {0.5, 0.5, 62}, {1, 0.5, 64},   {1.5, 1, 67},   {3.5, 1.5, 60}, {3.5, 1.5, 64},
    {3.5, 1.5, 67}, {5, 0.5, 62},   {5.5, 0.5, 64}, {6, 0.5, 65},   {6.5, 1, 67},
};

std::vector<Beat> twice(const std::vector<Beat>& bars, double length)
{
    std::vector<Beat> out = bars;
    for (Beat b : bars) {
        b.at += length;
        b.key = static_cast<uint8_t>(b.key + 2);
        out.push_back(b);
    }
    return out;
}

std::vector<Beat> with_pickup(std::vector<Beat> bars)
{
    bars.insert(bars.begin(), {-0.5, 0.5, 55});
    return bars;
}

// The phrase as a player plays it: each note-on and note-off off its time
// by up to jitter ms either way, the eighths after the beat swung to its
// last triplet, from first_ms on.
struct Played {
    OnsetStore store;
    double first_ms;  // the phrase's first bar line, as played
};
void play(OnsetStore& store, const std::vector<Beat>& phrase, double bpm, double jitter, bool swing, unsigned seed,
          double first_ms)
{
    std::mt19937 random(seed);
    auto off = [&] { return jitter * (2.0 * random() / 4294967295.0 - 1); };
    auto swung = [&](double beat) {
        const double whole = std::floor(beat);
        return swing && std::fabs(beat - whole - 0.5) < 1e-9 ? whole + 2.0 / 3 : beat;
    };
    const double period = 60000 / bpm;
    std::vector<tandrel::Onset> events;
    for (const Beat& b : phrase) {
        const double on = first_ms + swung(b.at) * period + off();
        const double end = first_ms + swung(b.at + b.beats) * period + off();
        events.push_back({on, b.key, 100});
        events.push_back({std::max(end, on + 1), b.key, 0});
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const tandrel::Onset& a, const tandrel::Onset& b) { return a.ms < b.ms; });
    for (const tandrel::Onset& e : events)
        store.add(e.ms, e.key, e.velocity);
}

const tandrel::StepGrid ring{24, 1536, 4};

TEST(TempoFit, FindsTheTempoAndTheLengthOfMusicalPhrases)
{
    struct Case {
        const char* name;
        std::vector<Beat> phrase;
        int bars;
        bool swing;
        int first_step;  // where the phrase's first note lands
    };
    const std::vector<Case> cases = {
        {"riff", riff, 2, false, 0},
        {"riff twice", twice(riff, 8), 4, false, 0},
        {"swung riff", riff, 2, true, 0},
        {"swung riff twice", twice(riff, 8), 4, true, 0},
        {"riff after a pickup", with_pickup(riff), 2, false, 8 * 24 - 12},
        {"runs of sixteenths", {{0, .25, 60}, {.25, .25, 62}, {.5, .25, 64}, {.75, .25, 65}, {1, .5, 67},
                                {1.5, .5, 65}, {2, .25, 64}, {2.25, .25, 62}, {2.5, .25, 60}, {2.75, .25, 62},
                                {3, 1, 64}, {4, .25, 65}, {4.25, .25, 67}, {4.5, .25, 65}, {4.75, .25, 64},
                                {5, .5, 62}, {5.5, .5, 60}, {6, .25, 62}, {6.25, .25, 64}, {6.5, .25, 65},
                                {6.75, .25, 67}, {7, 1, 60}}, 2, false, 0},
        {"eighths all through", {{0, .5, 60}, {.5, .5, 62}, {1, .5, 64}, {1.5, .5, 65}, {2, .5, 67}, {2.5, .5, 65},
                                 {3, .5, 64}, {3.5, .5, 62}, {4, .5, 60}, {4.5, .5, 62}, {5, .5, 64}, {5.5, .5, 65},
                                 {6, .5, 67}, {6.5, .5, 65}, {7, 1, 64}}, 2, false, 0},
    };
    for (const Case& c : cases)
        for (double bpm : {90.0, 120.0, 150.0})
            for (unsigned seed : {1u, 2u, 3u}) {
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(bpm) + " seed " + std::to_string(seed));
                OnsetStore store;
                const double first = 1000;
                play(store, c.phrase, bpm, 10, c.swing, seed, first);
                const double loop_ms = c.bars * 4 * 60000 / bpm;
                // Asked for on the bar line after the phrase, a little late.
                const TempoFit fit = tandrel::fit_tempo(store, first + loop_ms + 20, ring);
                ASSERT_TRUE(fit.found) << fit.refused;
                EXPECT_NEAR(fit.bpm, bpm, 1);
                EXPECT_EQ(fit.bars, c.bars);
                EXPECT_EQ(fit.loop_steps, c.bars * 4 * 24);
                EXPECT_NEAR(fit.start_ms, first, 12);
                EXPECT_LT(fit.delay_ms, 1);
                ASSERT_FALSE(fit.notes.empty());
                const auto first_note = std::find_if(fit.notes.begin(), fit.notes.end(), [&](const auto& n) {
                    return n.key == c.phrase.front().key;
                });
                ASSERT_NE(first_note, fit.notes.end());
                EXPECT_NEAR(first_note->step, c.first_step, 1);
                EXPECT_EQ(fit.notes.size(), c.phrase.size());
            }
}

TEST(TempoFit, PlacesThePhraseOnTheLoopsStepsAndStartsOnTheNextBarLine)
{
    const double period = 500;  // 120 BPM
    struct Case {
        const char* name;
        double now_beats;  // when the capture comes, from the first bar line
        double delay_ms;
    };
    const std::vector<Case> cases = {
        {"on the bar line after the phrase", 8, 0},
        {"a little before it", 7.9, 50},
        {"a sixteenth after it, at once", 8.2, 0},
        {"later in the bar: the next bar line", 9, 1500},
    };
    for (const Case& c : cases) {
        OnsetStore store;
        // Notes from before a silence of more than a bar are no part of it.
        store.add(100, 40, 90);
        store.add(300, 40, 0);
        play(store, riff, 120, 0, false, 1, 6000);
        const TempoFit fit = tandrel::fit_tempo(store, 6000 + c.now_beats * period, ring);
        ASSERT_TRUE(fit.found) << c.name << ": " << fit.refused;
        EXPECT_EQ(fit.bpm, 120) << c.name;
        EXPECT_NEAR(fit.delay_ms, c.delay_ms, 1) << c.name;
        ASSERT_EQ(fit.notes.size(), riff.size()) << c.name;
        // The chord on the "and" of beat 4, held across the bar line.
        EXPECT_EQ(fit.notes[4].step, 84);
        EXPECT_EQ(fit.notes[4].length, 36);
        EXPECT_EQ(fit.notes.back().step, 156);
    }
    // A note still held when the capture comes lasts until then.
    OnsetStore held;
    play(held, riff, 120, 0, false, 1, 1000);
    held.add(1000 + 7.5 * period, 72, 80);
    const TempoFit fit = tandrel::fit_tempo(held, 1000 + 8 * period, ring);
    ASSERT_TRUE(fit.found) << fit.refused;
    EXPECT_EQ(fit.notes.back().key, 72);
    EXPECT_EQ(fit.notes.back().step, 180);
    EXPECT_EQ(fit.notes.back().length, 12);
}

TEST(TempoFit, APhraseLongerThanEightBarsLoopsItsLastEight)
{
    std::vector<Beat> long_phrase;
    for (int bar = 0; bar < 10; ++bar)
        for (Beat b : riff) {
            b.at += 4 * bar;
            b.key = static_cast<uint8_t>(40 + bar);
            if (b.at < 4 * (bar + 1) - 1e-9)
                long_phrase.push_back(b);
        }
    OnsetStore store;
    play(store, long_phrase, 120, 5, false, 4, 1000);
    const TempoFit fit = tandrel::fit_tempo(store, 1000 + 40 * 500, ring);
    ASSERT_TRUE(fit.found) << fit.refused;
    EXPECT_NEAR(fit.bpm, 120, 0.5);
    EXPECT_EQ(fit.bars, 8);
    EXPECT_NEAR(fit.start_ms, 1000 + 8 * 500, 10);
    EXPECT_EQ(fit.notes.front().key, 42);
}

OnsetStore notes_at(const std::vector<double>& at)
{
    OnsetStore store;
    for (double ms : at) {
        store.add(ms, 60, 100);
        store.add(ms + 80, 60, 0);
    }
    return store;
}

TEST(TempoFit, RefusesAPhraseWithNoClearBeat)
{
    std::vector<double> faster{1000}, rubato{1000};
    for (double gap = 600; faster.size() < 14; gap *= 0.88)
        faster.push_back(faster.back() + gap);
    for (double gap : {310, 470, 260, 540, 380, 290, 610, 350, 430, 275, 520})
        rubato.push_back(rubato.back() + gap);
    struct Case {
        const char* name;
        std::vector<double> at;
    };
    const std::vector<Case> cases = {
        {"a run that speeds up", faster},
        {"rubato", rubato},
        {"three notes", {1000, 1500, 2000}},
        {"one chord", {1000, 1005, 1010, 1020}},
    };
    for (const Case& c : cases) {
        const TempoFit fit = tandrel::fit_tempo(notes_at(c.at), c.at.back() + 500, ring);
        EXPECT_FALSE(fit.found) << c.name << ": " << fit.bpm << " BPM";
        EXPECT_NE(fit.refused.find("no clear beat"), std::string::npos) << c.name;
    }
    // Twelve notes struck at random over four seconds: a beat found for one
    // in a hundred at most (some do fall on a grid by chance).
    int found = 0;
    const int phrases = 400;
    for (unsigned seed = 1; seed <= phrases; ++seed) {
        std::mt19937 random(seed);
        std::vector<double> at;
        for (int i = 0; i < 12; ++i)
            at.push_back(1000 + 4000.0 * random() / 4294967295.0);
        std::sort(at.begin(), at.end());
        found += tandrel::fit_tempo(notes_at(at), 5200, ring).found;
    }
    EXPECT_LE(found, phrases / 100);
}

}  // namespace
