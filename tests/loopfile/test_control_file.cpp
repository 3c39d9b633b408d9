// The controllers in the loop file: a section of the trailer of their own,
// which a file without them lacks.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/Tandrel.h"
#include "loopfile/LoopFile.h"
#include "loop_bytes.h"

using namespace tandrel;

namespace {

// Empties the output queue unread. Its head may be a controller or a note, and control_next()
// tells which of the two drops fits.
void drain(Tandrel& t)
{
    while (t.has_output())
        if (t.control_next())
            t.drop_control();
        else
            t.drop_note();
}

// Track 0 loops a beat with a note, the pedal and a bend, captured with
// them; track 1 has none. With controls false, the same without them.
void record(Tandrel& t, bool controls, bool fine = false)
{
    t.set_finetime(fine);
    for (int i = 0; i < 24; ++i)
        t.tick(i);
    if (fine)
        t.set_note_phase(0.5);
    t.note_event(0, 60, 100);
    if (controls)
        t.control_event(0, control_in_range(ControlKind::cc, 64, 127));
    for (int i = 0; i < 12; ++i)
        t.tick(i);
    if (controls) {
        t.control_event(0, control_in_range(ControlKind::bend, 0, 12000));
        t.control_event(0, control_in_range(ControlKind::polytouch, 61, 30));
    }
    t.note_event(0, 60, 0);
    // Runs 48 ticks: the rest of this beat (12 to 23), a whole beat, then 0 to 11, so the phase
    // carries on without a jump.
    for (int i = 12; i < 24 + 36; ++i)
        t.tick(i % 24);
    t.set_loop_beats(1);
    t.capture(0);
    // What recording and capture queued is thrown away, so passes() starts from an empty queue.
    drain(t);
}

// What the object sends over two passes.
std::string passes(Tandrel& t)
{
    std::ostringstream s;
    for (int i = 0; i < 48; ++i) {
        t.tick(i % 24);
        // Delayed events are played before the queue is read, so they are listed under the tick
        // they follow.
        for (int when; t.delayed_due(when);)
            t.play_delayed(when);
        while (t.has_output()) {
            if (t.control_next()) {
                const Tandrel::routedControl& c = t.next_control();
                s << i << ":c" << int(c.event.kind) << "." << int(c.event.number) << "=" << c.event.value << " ";
                t.drop_control();
            } else {
                // Note 60 at velocity 100 on tick 5 reads 5:60/100; a controller has a c after the
                // colon.
                s << i << ":" << int(t.next_note().second.note) << "/" << int(t.next_note().second.velocity) << " ";
                t.drop_note();
            }
        }
    }
    return s.str();
}

TEST(ControlFile, AFileWithoutControllersIsTheDevicesAndOneWithThemRoundTrips)
{
    for (const bool fine : {false, true}) {
        SCOPED_TRACE(fine ? "with finetime" : "without");
        Tandrel plain(1536, 2), with(1536, 2);
        record(plain, false, fine);
        record(with, true, fine);
        const std::string plain_bytes = saved(plain), with_bytes = saved(with);
        // The same layout, and after it the controllers' section.
        ASSERT_GT(with_bytes.size(), plain_bytes.size());
        // With finetime on, the plain file already ends with the trailer of offsets, so the
        // controllers come after that too.
        EXPECT_EQ(with_bytes.substr(0, plain_bytes.size()), plain_bytes);
        EXPECT_EQ(with_bytes.substr(plain_bytes.size(), 4), "TDCC");

        // Made with one track on purpose: the load brings the two of the file, as track(1) below
        // shows.
        Tandrel loaded(1536, 1);
        loaded.set_finetime(fine);
        std::string error;
        ASSERT_TRUE(load_bytes(loaded, with_bytes, error)) << error;
        drain(loaded);
        // Compared before passes() runs, since its ticks move the state that is saved.
        EXPECT_EQ(saved(loaded), with_bytes) << "saved again, the same bytes";
        ASSERT_NE(loaded.track(0).controls(), nullptr);
        EXPECT_EQ(loaded.track(0).controls()->count(), 3u);
        EXPECT_EQ(loaded.track(1).controls(), nullptr);
        EXPECT_EQ(passes(loaded), passes(with)) << "the loaded loop plays what the saved one did";
    }
}

TEST(ControlFile, AControllersSectionThatIsNotOneIsRefusedAndChangesNothing)
{
    Tandrel plain(1536, 2), with(1536, 2);
    record(plain, false);
    record(with, true);
    const std::string layout = saved(plain), good = saved(with);
    const size_t at = layout.size();
    // The section: tag, version, length, then track 0's count, newer, events.
    auto changed = [&](size_t offset, std::string bytes) {
        // Overwrites bytes without changing the file's size, so just the field under test is
        // wrong. The offset counts from the section's tag.
        std::string file = good;
        file.replace(at + offset, bytes.size(), bytes);
        return file;
    };
    // Tag, version and length take 4 + 4 + 8 = 16 bytes, track 0's count and newer 12 more, so its
    // first event starts at byte 28. The cases aim at its step at 0, kind at 2, value at 4 and
    // place at 6.
    const size_t first_event = 16 + 12;
    struct Case {
        const char* name;
        std::string file;
        const char* reason;
    };
    // The explicit lengths keep zero bytes that a plain literal would lose. The step bytes 00 10
    // are low byte first, so 0x1000 or 4096, past the ring's 1536 steps.
    const Case cases[] = {
        {"another version", changed(4, std::string("\x02\0\0\0", 4)), "controllers of version 2"},
        {"a cut section", good.substr(0, good.size() - 3), "the controllers take"},
        {"a byte after it", good + '\0', "1 bytes after the controllers"},
        {"a kind that is none", changed(first_event + 2, "\x07"), "kind 7"},
        {"a value beyond MIDI's", changed(first_event + 4, std::string("\xff\xff", 2)), "out of MIDI's range"},
        {"a step outside the ring", changed(first_event, std::string("\x00\x10", 2)), "outside the ring"},
        {"a place past its step", changed(first_event + 6, "\xff"), "place inside its step"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tandrel t(1536, 2);
        // The object holds a loop with controllers, so a partial load would alter the saved bytes
        // that expect_refused compares.
        record(t, true);
        expect_refused(t, c.file, c.reason);
    }
}

}  // namespace
