// When the device draws its screen: what each operation of the container and
// each page change shows, on the main page and off it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/Tandrel.h"
#include "device/Device.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

using Show = Device::Show;

// The word for a Show value, so that a failed comparison prints a name instead of a bare value.
// Everything but status and line5 reads as nothing.
const char* name(Show s)
{
    return s == Show::status ? "status" : s == Show::line5 ? "line5" : "nothing";
}

// What the Pd object sends once an operation is done.
Device::Shown shown(Tandrel& t, Device& d)
{
    // The container hands over what its operations have asked for, and the device turns that,
    // together with its own page, into what to draw. Taking uses the request up: a second call
    // with no operation in between gives nothing, and the tests below use this to start from a
    // cleared screen.
    return d.take_screen(t.take_screen());
}

TEST(Screen, EachOperationShowsWhatItChanged)
{
    struct Case {
        const char* what;
        bool main_page;
        std::function<void(Tandrel&, Device&)> op;
        Show show;
        // Compared only when show is line5; the other cases leave it empty.
        std::string line5;
        bool report;
    };
    const Case cases[] = {
        {"a key press, main page", true, [](Tandrel& t, Device&) { t.key_event(70, 100); }, Show::status, "", true},
        {"a key release, other page", false, [](Tandrel& t, Device&) { t.key_event(70, 0); }, Show::status, "",
         true},
        {"a key played as a note", false,
         [](Tandrel& t, Device&) {
             // Off the main page the source cases below get line5 from set_src alone; here the key
             // event that follows turns it into a status.
             t.set_src(-1);
             t.key_event(64, 100);
         },
         Show::status, "", true},
        {"a track command, other page", false, [](Tandrel& t, Device&) { t.mute(1); }, Show::status, "", true},
        {"footswitch, main page", true, [](Tandrel& t, Device&) { t.footswitch(2); }, Show::status, "", true},
        {"footswitch, other page", false, [](Tandrel& t, Device&) { t.footswitch(1); }, Show::nothing, "", true},
        {"transpose, main page", true, [](Tandrel& t, Device&) { t.set_transpose(1, 5); }, Show::status, "", true},
        {"transpose, other page", false, [](Tandrel& t, Device&) { t.set_transpose(1, 5); }, Show::nothing, "",
         true},
        {"source, main page", true, [](Tandrel& t, Device&) { t.set_src(3); }, Show::status, "", true},
        {"source, other page", false, [](Tandrel& t, Device&) { t.set_src(3); }, Show::line5, "m03", true},
        {"every source, other page", false, [](Tandrel& t, Device&) { t.set_src(0); }, Show::line5, "mxx ", true},
        {"source without a code", false, [](Tandrel& t, Device&) { t.set_src(40); }, Show::line5, "m??", true},
        {"destination, main page", true, [](Tandrel& t, Device&) { t.set_dest(0, 12); }, Show::status, "", true},
        {"destination, other page", false, [](Tandrel& t, Device&) { t.set_dest(0, 12); }, Show::line5, "m02",
         true},
        {"the same destination again", false, [](Tandrel& t, Device&) { t.set_dest(0, 1); }, Show::line5, "a1 ",
         true},
        {"destination without a code", false, [](Tandrel& t, Device&) { t.set_dest(1, 99); }, Show::line5, "",
         true},
        {"the main page", false, [](Tandrel&, Device& d) { d.set_active_page("pg_main"); }, Show::status, "",
         true},
        {"another page", true, [](Tandrel&, Device& d) { d.set_active_page("pg_main2"); }, Show::status, "", true},
        {"the active module and the module id", true,
         [](Tandrel&, Device& d) {
             // The id goes first, because the device compares the two names at the moment the
             // active module is set.
             d.set_module_id("m1");
             d.set_active_module("m1");
         },
         Show::nothing, "", false},
        {"a note", true, [](Tandrel& t, Device&) { t.note_event(1, 60, 100); }, Show::nothing, "", false},
        {"aux", true, [](Tandrel& t, Device&) { t.set_aux(1); }, Show::nothing, "", false},
        {"settings", true,
         [](Tandrel& t, Device&) {
             // The five setters share one reading of the screen, so a failure here does not tell
             // which of them asked for a drawing.
             t.set_loop_beats(2);
             t.set_overdub(true);
             t.set_arm_mode(true);
             t.set_quantize(2);
             t.set_track_quantize(1, 3);
         },
         Show::nothing, "", false},
        {"a tick of phase 5", true, [](Tandrel& t, Device&) { t.tick(5); }, Show::nothing, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tandrel t(1536, 2);
        Device d(t);
        d.set_active_page(c.main_page ? "pg_main" : "");
        // Changing the page asks for a drawing itself, so that request is used up before the
        // operation runs.
        shown(t, d);
        c.op(t, d);
        const Device::Shown s = shown(t, d);
        EXPECT_STREQ(name(s.show), name(c.show));
        if (c.show == Show::line5) {
            EXPECT_EQ(s.line5, c.line5);
        }
        EXPECT_EQ(s.report, c.report);
        // A second reading finds nothing left, whatever the first one showed.
        EXPECT_STREQ(name(shown(t, d).show), "nothing");
    }
}

// A track remembers that its state changed since it was last drawn, and a tick of phase 0 turns
// that into a status drawing. Composing the lines with get_status on the main page clears the
// memory.
TEST(Screen, ATickOfPhaseZeroRefreshesOnlyAfterAStateChangedUnseen)
{
    Tandrel t(1536, 3);
    Device d(t);
    d.set_active_page("pg_main");
    // Composes the lines once so that the tracks start out as seen; the reading after it drops the
    // request left by the page change.
    d.get_status();
    shown(t, d);
    t.tick(0);
    EXPECT_EQ(shown(t, d).show, Show::nothing);
    shape::set_state(t, 2, Armed);
    // A tick of phase 5 leaves the change waiting without losing it: the tick of phase 0 that
    // follows still shows it.
    t.tick(5);
    EXPECT_EQ(shown(t, d).show, Show::nothing);
    t.tick(0);
    EXPECT_EQ(shown(t, d).show, Show::status);
    d.get_status();
    t.tick(0);
    EXPECT_EQ(shown(t, d).show, Show::nothing);
    // Off the main page nothing is composed, so nothing is refreshed either,
    // and the change is still unseen when the main page comes back.
    d.set_active_page("");
    // Uses up the drawing the page change asks for, so that it can't be mistaken for one caused by
    // the tick.
    shown(t, d);
    shape::set_state(t, 2, Idle);
    t.tick(0);
    EXPECT_EQ(shown(t, d).show, Show::nothing);
    EXPECT_TRUE(t.track(2).state_unshown());
    d.set_active_page("pg_main");
    EXPECT_EQ(shown(t, d).show, Show::status);
    d.get_status();
    EXPECT_FALSE(t.track(2).state_unshown());
}

}  // namespace
