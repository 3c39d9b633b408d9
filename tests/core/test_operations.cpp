// The operations the Pd object's handlers call, one each: what they change and
// what they ask of the screen.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/Tandrel.h"
#include "stored_notes.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

// The words of the rack message a reading sends; none when it sends none.
std::vector<std::string> knob(Tandrel& t, int knob, float value)
{
    // The message is an out parameter that is read only when knob_raw returns true, so an empty
    // vector here stands for a reading that sent nothing.
    Tandrel::RackMessage message;
    if (!t.knob_raw(knob, value, message))
        return {};
    return std::vector<std::string>(message.words, message.words + message.size);
}

using Screen = Tandrel::Screen;

// Turns a request into a word so that a failed EXPECT_STREQ prints the kind of screen instead of a
// bare enum value.
const char* name(Screen s)
{
    return s == Screen::status ? "status" : s == Screen::line5 ? "line5" : "none";
}

TEST(Operations, EachAsksTheScreenForWhatItChanged)
{
    struct Case {
        const char* what;
        bool main_page;
        std::function<void(Tandrel&)> op;
        Screen screen;
        // Compared only when the expected screen is line5; in the other cases it is filler.
        std::string line5;
    };
    const Case cases[] = {
        {"a key press, main page", true, [](Tandrel& t) { t.key_event(70, 100); }, Screen::status, ""},
        {"a key release, other page", false, [](Tandrel& t) { t.key_event(70, 0); }, Screen::status, ""},
        {"a key played as a note", false,
         [](Tandrel& t) {
             // With source -1 the key is played as a note, and the screen is still asked for the
             // status, as with other keys.
             t.set_src(-1);
             t.key_event(64, 100);
         },
         Screen::status, ""},
        {"footswitch, main page", true, [](Tandrel& t) { t.footswitch(2); }, Screen::status, ""},
        {"footswitch, other page", false, [](Tandrel& t) { t.footswitch(1); }, Screen::none, ""},
        {"transpose, main page", true, [](Tandrel& t) { t.set_transpose(1, 5); }, Screen::status, ""},
        {"transpose, other page", false, [](Tandrel& t) { t.set_transpose(1, 5); }, Screen::none, ""},
        {"source, main page", true, [](Tandrel& t) { t.set_src(3); }, Screen::status, ""},
        {"source, other page", false, [](Tandrel& t) { t.set_src(3); }, Screen::line5, "m03"},
        {"source without a code", false, [](Tandrel& t) { t.set_src(40); }, Screen::line5, "m??"},
        {"destination, main page", true, [](Tandrel& t) { t.set_dest(0, 12); }, Screen::status, ""},
        {"destination, other page", false, [](Tandrel& t) { t.set_dest(0, 12); }, Screen::line5, "m02"},
        {"the same destination again", false, [](Tandrel& t) { t.set_dest(0, 1); }, Screen::line5, "a1 "},
        {"destination without a code", false, [](Tandrel& t) { t.set_dest(1, 99); }, Screen::line5, ""},
        {"the main page", false, [](Tandrel& t) { t.set_active_page("pg_main"); }, Screen::status, ""},
        {"another page", true, [](Tandrel& t) { t.set_active_page("pg_main2"); }, Screen::status, ""},
        {"a note", true, [](Tandrel& t) { t.note_event(1, 60, 100); }, Screen::none, ""},
        {"aux", true, [](Tandrel& t) { t.set_aux(1); }, Screen::none, ""},
        {"settings", true,
         [](Tandrel& t) {
             // All five settings run before the request is taken, so a single one that asked for
             // the screen would fail the case.
             t.set_loop_beats(2);
             t.set_overdub(true);
             t.set_arm_mode(true);
             t.set_quantize(2);
             t.set_track_quantize(1, 3);
         },
         Screen::none, ""},
        {"a tick of phase 5", true, [](Tandrel& t) { t.tick(5); }, Screen::none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tandrel t(1536, 2);
        t.set_active_page(c.main_page ? "pg_main" : "");
        // Setting the page asks for the status itself, as the two page cases show. That request
        // must be taken first, or it would be mistaken for one made by the operation.
        t.take_screen();
        c.op(t);
        const Tandrel::ScreenRequest request = t.take_screen();
        EXPECT_STREQ(name(request.screen), name(c.screen));
        if (c.screen == Screen::line5) {
            EXPECT_EQ(request.line5, c.line5);
        }
        // Taking a request also clears it, so a second take finds none and the same change is not
        // drawn twice.
        EXPECT_STREQ(name(t.take_screen().screen), "none");
    }
}

// The refresh compares the track states with those last handed out by get_status, and does so on
// phase 0 alone. An operation asks for the screen directly; this path catches states that change
// without one.
TEST(Operations, ATickOfPhaseZeroRefreshesOnlyAfterAStateChangedUnseen)
{
    Tandrel t(1536, 3);
    t.set_active_page("pg_main");
    // Composing the status once records the present states as seen, which gives the ticks below
    // something to compare with.
    t.get_status();
    t.take_screen();
    t.tick(0);
    EXPECT_EQ(t.take_screen().screen, Screen::none);
    // Sets the state directly, without an operation that would ask for the screen. The tick of
    // phase 5 lets the change pass, and the next tick of phase 0 reports it.
    shape::set_state(t, 2, Armed);
    t.tick(5);
    EXPECT_EQ(t.take_screen().screen, Screen::none);
    t.tick(0);
    EXPECT_EQ(t.take_screen().screen, Screen::status);
    // Composing the status again counts as seeing the armed track, so the following tick of phase
    // 0 has nothing to report.
    t.get_status();
    t.tick(0);
    EXPECT_EQ(t.take_screen().screen, Screen::none);
    // Off the main page nothing is composed, so nothing is refreshed either.
    t.set_active_page("");
    // Drops the request made by leaving the main page, so that the check below sees only what the
    // tick asks for.
    t.take_screen();
    shape::set_state(t, 2, Idle);
    t.tick(0);
    EXPECT_EQ(t.take_screen().screen, Screen::none);
}

// Value 1 on an idle current track starts a capture: Playing at once, or Armed when arm mode is
// on. Values 0 and 2, and a track that is already muted or playing, leave the state as it was.
TEST(Operations, FootswitchCapturesOnOneOnlyOnAnIdleCurrentTrack)
{
    struct Case {
        int value;
        int state;
        bool arm_mode;
        int expected;
    };
    const Case cases[] = {
        {1, Idle, false, Playing}, {1, Idle, true, Armed},    {2, Idle, false, Idle},
        {0, Idle, false, Idle},    {1, Muted, false, Muted}, {1, Playing, true, Playing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fs " << c.value << " on state " << c.state);
        Tandrel t(1536, 2);
        // Track 1 is made current so that the check on track 0 can show that the press does not
        // spill over to another track.
        t.select_track(1);
        t.set_loop_beats(4);
        t.set_arm_mode(c.arm_mode);
        shape::set_state(t, 1, c.state);
        t.footswitch(c.value);
        EXPECT_EQ(t.track(1).state(), c.expected);
        EXPECT_EQ(t.track(0).state(), Idle);
        // A changed state means a capture took place, and the captured loop must have the four
        // beats set above.
        if (c.expected != c.state) {
            EXPECT_EQ(t.track(1).loop_beats(), 4);
        }
    }
}

// Each track has a setting of its own, where -1 means it follows the global value, and a
// quantisation in effect. The two can differ, because a value that tracks do not accept is stored
// as a setting while the one in effect stays.
TEST(Operations, TracksThatFollowTheGlobalQuantisationTakeItAndOthersKeepTheirOwn)
{
    Tandrel t(1536, 3);
    // Track 1 gets its own value before the global one changes, so the change to 2 reaches tracks
    // 0 and 2 and passes it by.
    t.set_track_quantize(1, 3);
    t.set_quantize(2);
    EXPECT_EQ(t.track(0).quantisation(), 2);
    EXPECT_EQ(t.track(1).quantisation(), 3);
    EXPECT_EQ(t.track(2).quantisation(), 2);
    t.set_track_quantize(1, -1);  // back to the global value, at once
    EXPECT_EQ(t.track(1).quantisation(), 2);
    t.set_quantize(7);  // kept, though no track takes it
    EXPECT_EQ(t.quantize(), 7);
    EXPECT_EQ(t.track(0).quantisation(), 2);
    t.set_track_quantize(2, 7);  // no longer follows, and keeps what it had
    EXPECT_EQ(t.track_quantize(2), 7);
    EXPECT_EQ(t.track(2).quantisation(), 2);
    // Tells the two kinds apart: track 1 follows again and goes to 4, while track 2, whose own
    // setting is the unaccepted 7, stays at 2.
    t.set_quantize(4);
    EXPECT_EQ(t.track(1).quantisation(), 4);
    EXPECT_EQ(t.track(2).quantisation(), 2);
    t.set_track_quantize(5, 1);  // no such track: nothing
    // A negative track index is ignored in the same way. The size check below shows that an index
    // out of range does not add a track setting.
    t.set_transpose(-1, 3);
    EXPECT_EQ(t.track_quantizes().size(), 3u);
}

TEST(Operations, OverdubAndArmModeReachEveryTrack)
{
    Tandrel t(1536, 4);
    t.set_overdub(true);
    t.set_arm_mode(true);
    for (const MidiCycle& track : t.tracks()) {
        EXPECT_TRUE(track.overdub());
        EXPECT_TRUE(track.arm_mode());
    }
    // Switching off has to reach all the tracks as well, not just the first switch on.
    t.set_overdub(false);
    for (const MidiCycle& track : t.tracks())
        EXPECT_FALSE(track.overdub());
}

// The names are compared inside set_active_module and the result is kept. Setting the module id
// later does not compare again, so the id has to be known before the activation that should match
// it.
TEST(Operations, ModuleIsActiveOnlyWhenTheNamesMatchAtTheTimeOfActivemodule)
{
    Tandrel t(1536, 1);
    t.set_active_module("m3");
    EXPECT_FALSE(t.module_active());
    t.set_module_id("m3");
    EXPECT_FALSE(t.module_active());
    t.set_active_module("m3");
    EXPECT_TRUE(t.module_active());
    // Shares its first two characters with the id, so a comparison by prefix would wrongly match.
    t.set_active_module("m33");
    EXPECT_FALSE(t.module_active());
}

// Knob readings on the main page of the active module, one after another.
TEST(Operations, KnobsSendTheirParameterOnceTheyMoveFarEnough)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // An infinite reading is sent as the largest finite float, written out by std::to_string like
    // any other value.
    const std::string max = std::to_string(std::numeric_limits<float>::max());
    struct Step {
        int knob;
        float value;
        std::vector<std::string> sent;
    };
    // A reading is measured against the last stored value, not the last reading. From 0.75, 0.752
    // is 0.002 away, under 1/256 (about 0.0039), and is not stored; 0.755 is then 0.005 from 0.75
    // and is sent, though only 0.003 from 0.752. After -1 the slot counts as unset, so 0.2 merely
    // fills it.
    const std::vector<Step> steps = {
        {3, 0.5f, {}},  // the first reading only fills the slot
        {3, 0.75f, {"setparam", "m3", "tandrel_trans_2", "0.750000"}},
        {3, 0.752f, {}},  // less than 1/256
        {3, 0.755f, {"setparam", "m3", "tandrel_trans_2", "0.755000"}},
        {3, nan, {}},  // no reading at all
        {3, 0.9f, {"setparam", "m3", "tandrel_trans_2", "0.900000"}},
        {3, -0.5f, {}},  // stored, never sent
        {3, -1.0f, {}},  // stored, and reads as no reading yet
        {3, 0.2f, {}},
        {4, 0.1234567f, {}},
        {4, inf, {"setparam", "m3", "tandrel_chan_2", max}},
        {1, 0.5f, {}},
        {2, 0.9f, {}},
    };
    Tandrel t(1536, 3);
    t.set_module_id("m3");
    t.set_active_module("m3");
    t.set_active_page("pg_main");
    // The selected track supplies the number at the end of the parameter name, hence
    // tandrel_trans_2 and tandrel_chan_2.
    t.select_track(2);
    // The steps share one object and depend on their order, since each reading is judged by what
    // the earlier ones left in its slot.
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "reading " << i);
        EXPECT_EQ(knob(t, steps[i].knob, steps[i].value), steps[i].sent);
    }
    EXPECT_TRUE(std::isfinite(t.knob_value(3)));
}

TEST(Operations, KnobsDoNothingOffTheMainPageOrTheActiveModule)
{
    Tandrel t(1536, 1);
    t.set_module_id("m1");
    t.set_active_module("m1");
    // The values lie far more than 1/256 apart, so the second and third would send if the knobs
    // were live.
    for (float value : {0.2f, 0.5f, 0.9f}) {
        EXPECT_TRUE(knob(t, 3, value).empty());  // off the main page
        EXPECT_TRUE(knob(t, 4, value).empty());
    }
    t.set_active_page("pg_main");
    t.set_active_module("m2");
    for (float value : {0.2f, 0.5f, 0.9f})
        EXPECT_TRUE(knob(t, 3, value).empty());  // another module
    // Ignored readings are not stored either. Otherwise the first reading after coming back would
    // be compared with an old position and could send a jump.
    for (int slot = 0; slot < Tandrel::num_knobs; ++slot)
        EXPECT_EQ(t.knob_value(slot), Tandrel::knob_unset);
    t.set_active_module("m1");
    EXPECT_TRUE(knob(t, 3, 0.5f).empty());  // the first reading only fills the slot
    EXPECT_EQ(knob(t, 3, 0.9f).size(), 4u);
}

// A reading sends the message it makes at once: none waits for the next.
TEST(Operations, EachKnobReadingSendsItsOwnMessageAndLeavesNothingPending)
{
    Tandrel t(1536, 1);
    t.set_module_id("m");
    t.set_active_module("m");
    t.set_active_page("pg_main");
    knob(t, 3, 0.5f);
    knob(t, 4, 0.5f);
    // Index 2 is the parameter name. Using at makes the test fail with an exception, not read past
    // the end, if no message came.
    EXPECT_EQ(knob(t, 4, 0.2f).at(2), "tandrel_chan_0");
    // A first reading of another knob sends nothing of its own, so anything returned here would be
    // a message held back from the reading before.
    EXPECT_TRUE(knob(t, 1, 0).empty());
    EXPECT_EQ(knob(t, 3, 0.1f).at(2), "tandrel_trans_0");
    EXPECT_TRUE(knob(t, 1, 0).empty());
    EXPECT_TRUE(knob(t, 2, 0).empty());
}

// Two kinds of note need an off: one echoed to a destination while its key is held, and one a loop
// has started. Notes merely held for recording need none, but their records must go too.
TEST(Operations, EndingAllNotesSendsEveryOwedNoteOffAndEndsEveryHeldNote)
{
    Tandrel t(1536, 3);
    t.set_dest(0, 4);
    t.set_dest(1, 5);
    t.set_src(2);
    t.note_event(2, 60, 100);  // echoed, held on track 0
    t.note_event(1, 62, 100);  // not echoed, held on track 0
    t.track_note_event(2, 64, 100);  // held on track 2 alone
    // Track 1 plays a 24-step loop whose note at step 0 has length 900, so the tick below starts
    // it and leaves its note-off owed.
    shape::place(t, 1, [](TrackPlace& p) {
        p.state = Playing;
        p.loop_end = 24;
    }, {{0, {70, 100, 900}}});
    t.tick(0);  // a loop's note sounding
    ASSERT_EQ(t.track(1).pending_offs().size(), 1u);
    // Empties the queue of the echo and the loop's note-on, leaving only what end_all_notes adds.
    take_notes(t);
    t.end_all_notes();
    std::vector<std::pair<int, int>> offs;
    for (const auto& [dest, e] : t.queued()) {
        EXPECT_EQ(e.velocity, 0);
        offs.emplace_back(dest, e.note);
    }
    // The loop's note 70 ends first on destination 5, then the echoed 60 on destination 4. Notes
    // 62 and 64 were never sent out, so an off for them would be wrong.
    const std::vector<std::pair<int, int>> expected = {{5, 70}, {4, 60}};
    EXPECT_EQ(offs, expected);
    for (const MidiCycle& track : t.tracks()) {
        EXPECT_TRUE(track.held_notes().empty());
        EXPECT_TRUE(track.pending_offs().empty());
    }
    EXPECT_TRUE(t.note_tracker().empty());
}

}  // namespace
