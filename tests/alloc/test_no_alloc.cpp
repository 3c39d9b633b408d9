#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "device/Device.h"
#include "loopfile/LoopFile.h"
#include "busy_session.h"
#include "counting_new.h"
#include "track_shape.h"

namespace tandrel::alloc {
namespace {

struct Calls {
    uint64_t news = 0;
    uint64_t deletes = 0;
    uint64_t total() const { return news + deletes; }
};

template <class F>
Calls count_calls(F&& work)
{
    const uint64_t news = allocations();
    const uint64_t deletes = deallocations();
    work();
    return {allocations() - news, deallocations() - deletes};
}

TEST(AllocationCounter, SeesEveryFormOfNewAndDelete)
{
    volatile std::size_t size = 24;
    const Calls plain = count_calls([&] { ::operator delete(::operator new(size)); });
    const Calls aligned = count_calls([&] {
        ::operator delete(::operator new(size, std::align_val_t{64}), std::align_val_t{64});
    });
    const Calls array = count_calls([&] { ::operator delete[](::operator new[](size)); });
    const Calls container = count_calls([&] {
        std::vector<int> grown;
        for (std::size_t i = 0; i < size; ++i)
            grown.push_back(static_cast<int>(i));
    });
    for (const Calls& c : {plain, aligned, array}) {
        EXPECT_EQ(c.news, 1u);
        EXPECT_EQ(c.deletes, 1u);
    }
    EXPECT_GT(container.news, 1u);
    EXPECT_EQ(container.news, container.deletes);
}

// A cold session must allocate: the note-off wheel, the held notes, the queue
// and the trackers grow through the counted operator new, or a zero below would
// prove nothing.
TEST(ClockPath, ColdSessionIsSeenAllocating)
{
    Calls cold;
    cold = count_calls([] {
        BusySession session;
        for (int i = 0; i < 100; ++i)
            session.tick();
    });
    EXPECT_GT(cold.news, 100u);
}

void expect_a_steady_session_allocates_nothing(bool finetime, bool controls = false)
{
    BusySession session(finetime, controls);
    // Two turns of every ring, then whole periods of the loops, the muting and
    // the re-quantising, so that every list, pool and queue has reached its size.
    for (int i = 0; i < 2 * 1536 + 2 * 480; ++i)
        session.tick();

    const int64_t drained_before = session.m_drained + session.m_delayed_sent;
    Calls notes, clock, status;
    for (int i = 0; i < 20 * 480; ++i) {
        const Calls n = count_calls([&] { session.notes(); });
        const Calls c = count_calls([&] { session.clock(); });
        const Calls s = count_calls([&] { session.status(); });
        notes = {notes.news + n.news, notes.deletes + n.deletes};
        clock = {clock.news + c.news, clock.deletes + c.deletes};
        status = {status.news + s.news, status.deletes + s.deletes};
    }

    EXPECT_EQ(notes.total(), 0u) << "note: " << notes.news << " new, " << notes.deletes << " delete";
    EXPECT_EQ(clock.total(), 0u) << "tick and drain: " << clock.news << " new, " << clock.deletes
                                 << " delete";
    EXPECT_EQ(status.total(), 0u) << "status: " << status.news << " new, " << status.deletes
                                  << " delete";

    // The session really was busy: every track played or recorded, and the
    // queue carried the echo, the loops and their note-offs.
    for (int t = 0; t < BusySession::tracks; ++t) {
        const int state = session.m_container.track(t).state();
        if (t < BusySession::first_recording)
            EXPECT_TRUE(state == Playing || state == Muted) << "track " << t;
        else
            EXPECT_EQ(state, Idle) << "track " << t;
    }
    std::vector<int> quantums;
    for (int t = 0; t < BusySession::first_recording; ++t)
        quantums.push_back(session.m_container.track(t).quantisation());
    for (int q = 0; q <= 4; ++q)
        EXPECT_NE(std::count(quantums.begin(), quantums.end(), q), 0) << "quantize " << q;
    EXPECT_GT(session.m_drained + session.m_delayed_sent - drained_before, 20 * 480 * 7 * 2 * BusySession::chord);
    // With finetime the loops that are not quantised play inside their steps.
    EXPECT_EQ(session.m_delayed_sent > 0, finetime);
    // With controllers the loops play them back, not the echo alone.
    EXPECT_EQ(session.m_controls_sent > 20 * 480 * BusySession::tracks, controls);
}

// What the object does with a tick: the tick, its notes sent, then the screen
// and the state reports it asks for.
void object_tick(Tandrel& t, Device& d, int phase)
{
    t.tick(phase);
    const Device::Shown shown = d.take_screen(t.take_screen());
    for (std::pair<int, noteEvent> out; t.take_note(out);) {
    }
    if (shown.show == Device::Show::status)
        d.get_status();
    if (shown.report)
        while (t.next_report().track >= 0) {
        }
}

// tracks tracks, each a loop of 4 beats with a chord of 4 on every step, at
// the quantisation quantize(track) gives, saved; the main page shown.
std::string dense_file(int tracks, int (*quantize)(int))
{
    Tandrel saved(1536, tracks);
    saved.set_loop_beats(4);
    for (int i = 0; i < tracks; ++i) {
        shape::Notes notes;
        for (int s = 1440; s < 1536; ++s)
            for (uint8_t n = 0; n < 4; ++n)
                notes.push_back({s, {static_cast<uint8_t>(40 + 5 * n + i % 7), 100, 2}});
        shape::replace(saved, i, [](TrackPlace&) {}, notes);
        saved.capture(i);
        saved.set_track_quantize(i, quantize(i));
    }
    std::ostringstream out(std::ios::binary);
    std::string error;
    EXPECT_TRUE(save_stream(saved, out, error)) << error;
    return out.str();
}

// Whatever a tick will need after a load, the load has made ready: the first
// ticks of a fresh object, the first quantised boundary (every track reading
// a whole beat of chords at once), the screen and the reports.
TEST(ClockPath, TheTicksAfterALoadNeverCallTheAllocator)
{
    struct Case {
        const char* what;
        int tracks;
        int (*quantize)(int);
    };
    const Case cases[] = {
        {"unquantised", 12, [](int) { return 0; }},
        {"every quantisation", 12, [](int i) { return i % 5; }},
        {"a beat's quantum, 64 tracks", 64, [](int) { return 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dense_file(c.tracks, c.quantize);
        Tandrel t(1536, 1);
        Device d(t);
        d.set_active_page("pg_main");
        std::istringstream in(file, std::ios::binary);
        std::string error;
        ASSERT_TRUE(load_stream(t, in, error)) << error;
        ASSERT_EQ(t.num_tracks(), c.tracks);
        const int64_t before = t.tick_count();
        const Calls first = count_calls([&] { object_tick(t, d, 0); });
        const Calls rest = count_calls([&] {
            for (int i = 1; i < 3 * 96; ++i)
                object_tick(t, d, i % 24);
        });
        EXPECT_EQ(first.total(), 0u) << first.news << " new, " << first.deletes << " delete in the first tick";
        EXPECT_EQ(rest.total(), 0u) << rest.news << " new, " << rest.deletes << " delete in three passes";
        EXPECT_EQ(t.tick_count() - before, 3 * 96);
        for (int i = 0; i < c.tracks; ++i)
            EXPECT_EQ(t.track(i).state(), Playing) << "track " << i;
    }
}

// A load reserves what its loops need, not room for every note of the ring
// at once: loops whose notes outlast the loop, a loop shorter than the beat
// a quantum reads round, long notes owed over several quanta, finetime's
// notes played a tick early. Two passes of each, the first tick among
// them, call no allocator. A long loop of short notes takes the room of a
// few beats of them, not of every note of the loop at once.
TEST(ClockPath, LoadedLoopsOfLongNotesAndShortLoopsNeverCallTheAllocator)
{
    struct Case {
        const char* what;
        int loop_steps;
        int16_t length;
        int quantize;
        bool finetime;
        size_t most_room;  // the output room the first track may take, or 0
    };
    const Case cases[] = {
        {"notes a loop and a half long, a beat's quantum", 96, 150, 1, false, 0},
        {"notes of five loops of a beat", 24, 120, 0, false, 0},
        {"a loop of 6 steps read round by a beat's quantum", 6, 30, 1, false, 0},
        {"notes of 40 steps, a quarter beat's quantum", 96, 40, 4, false, 0},
        {"notes of 40 steps with finetime", 96, 40, 0, true, 0},
        {"notes a loop and a half long, a beat's quantum, finetime", 96, 150, 1, true, 0},
        // The fullest loop a device's file holds: 6 144 notes.
        {"a 64-beat loop of short notes, a beat's quantum", 1536, 2, 1, false, 1536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tandrel saved(1536, 8);
        shape::Notes notes;
        for (int s = 0; s < c.loop_steps; ++s)
            for (uint8_t n = 0; n < 4; ++n)
                notes.push_back({s, {static_cast<uint8_t>(40 + 5 * n), 100, c.length}});
        for (int i = 0; i < saved.num_tracks(); ++i) {
            shape::replace(saved, i, [&](TrackPlace& p) {
                p.state = Playing;
                p.loop_start = 0;
                p.loop_end = c.loop_steps;
                p.quantize = c.quantize;
            }, notes);
        }
        std::ostringstream out(std::ios::binary);
        std::string error;
        ASSERT_TRUE(save_stream(saved, out, error)) << error;
        Tandrel t(1536, 1);
        t.set_finetime(c.finetime);
        Device d(t);
        d.set_active_page("pg_main");
        std::istringstream in(out.str(), std::ios::binary);
        ASSERT_TRUE(load_stream(t, in, error)) << error;
        const Calls calls = count_calls([&] {
            for (int i = 0; i < 2 * std::max(c.loop_steps, 96) + 200; ++i) {
                object_tick(t, d, i % 24);
                t.play_delayed(fine_units);
            }
        });
        EXPECT_EQ(calls.total(), 0u) << calls.news << " new, " << calls.deletes << " delete";
        // Long notes are sounding whenever the ticks stop: the loops played.
        if (c.length > steps_per_beat) {
            EXPECT_GT(t.track(0).owed_offs(), 0u);
        }
        if (c.most_room != 0) {
            EXPECT_LE(t.track(0).output_room(), c.most_room);
        }
    }
}

// Turning finetime on makes ready what its ticks need (the moments of each
// track's events, the delayed queue): the first ticks after it, a boundary
// of every quantisation among them, call no allocator.
TEST(ClockPath, TheTicksAfterFinetimeIsTurnedOnNeverCallTheAllocator)
{
    for (const int tracks : {12, 64, 256}) {
        SCOPED_TRACE(std::to_string(tracks) + " tracks");
        // Loops of 4 beats, a chord of 4 on every step played inside it, most
        // of them unquantised (a tick delays a chord of each), the others at a
        // third and a quarter of a beat.
        Tandrel t(1536, tracks);
        Device d(t);
        std::vector<std::pair<int, noteEvent>> notes;
        std::vector<fineOffset> offsets;
        for (int s = 0; s < 96; ++s)
            for (uint8_t n = 0; n < 4; ++n) {
                notes.push_back({s, {static_cast<uint8_t>(40 + 5 * n), 100, 2}});
                offsets.push_back({static_cast<uint8_t>(1 + 60 * n), static_cast<uint8_t>(30 + 50 * n)});
            }
        for (int i = 0; i < tracks; ++i) {
            t.play_clip(i, notes, 4, &offsets);
            t.set_track_quantize(i, i % 5 < 3 ? 0 : i % 5);
        }
        for (int i = 0; i < 2 * 96; ++i)
            object_tick(t, d, i % 24);
        t.set_finetime(true);
        size_t delayed = 0;
        const Calls first = count_calls([&] {
            for (int i = 0; i < 96; ++i) {
                object_tick(t, d, i % 24);
                delayed += t.delayed().size();
                t.play_delayed(fine_units);
            }
        });
        EXPECT_EQ(first.total(), 0u) << first.news << " new, " << first.deletes << " delete in the first pass";
        EXPECT_GT(delayed, 0u);
    }
}

// A cleared track goes on round its ring, emptying every step it enters:
// every list it empties waits among the spare lists, in room kept for it.
TEST(ClockPath, ATrackClearedGoesRoundItsFullRingWithoutTheAllocator)
{
    Tandrel t(1536, 4);
    Device d(t);
    shape::Notes notes;
    for (int s = 0; s < 1536; ++s)
        notes.push_back({s, {60, 100, 1}});
    for (int i = 0; i < t.num_tracks(); ++i)
        shape::replace(t, i, [](TrackPlace&) {}, notes);
    for (int i = 0; i < 4; ++i)
        t.capture(i);
    for (int i = 0; i < 2 * 96; ++i)
        object_tick(t, d, i % 24);
    // The clear itself may allocate (its history takes the loop); the clock after it may not.
    for (int i = 0; i < 4; ++i)
        t.clear(i);
    const Calls calls = count_calls([&] {
        for (int i = 0; i < 1536 + 96; ++i)
            object_tick(t, d, i % 24);
    });
    EXPECT_EQ(calls.total(), 0u) << calls.news << " new, " << calls.deletes << " delete";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(t.track(i).recorder().note_count(), 0) << "track " << i;
}

// Notes played into a loop (overdubbed into a playing one, or captured by an
// armed one) get their room from the note-off that stores them: the tick
// that first plays them, a step holding more notes than any step before,
// calls no allocator. Only the ticks are counted.
TEST(ClockPath, NotesPlayedIntoALoopAreReadyBeforeTheClockPlaysThem)
{
    struct Case {
        const char* what;
        bool arm_mode;
    };
    for (const Case& c : {Case{"overdubbed", false}, Case{"armed", true}}) {
        SCOPED_TRACE(c.what);
        Tandrel t(1536, 2);
        Device d(t);
        t.set_loop_beats(1);
        Calls ticks;
        int phase = 0;
        auto tick = [&] {
            const Calls counted = count_calls([&] { object_tick(t, d, phase); });
            ticks = {ticks.news + counted.news, ticks.deletes + counted.deletes};
            phase = (phase + 1) % 24;
        };
        // Each message's notes leave at once, as the object sends them.
        auto note = [&](uint8_t key, uint8_t velocity) {
            t.note_event(0, key, velocity);
            for (std::pair<int, noteEvent> out; t.take_note(out);) {
            }
        };
        auto chord = [&](int track, int size, int first_key) {
            t.select_track(track);
            for (int k = 0; k < size; ++k)
                note(static_cast<uint8_t>(first_key + k), 100);
            tick();
            for (int k = 0; k < size; ++k)
                note(static_cast<uint8_t>(first_key + k), 0);
        };
        if (c.arm_mode) {
            t.set_arm_mode(true);
            t.capture(0);
            t.capture(1);
        } else {
            for (int track = 0; track < 2; ++track) {
                chord(track, 1, 60);
                for (int i = 0; i < 23; ++i)
                    tick();
                t.capture(track);
            }
            t.set_overdub(true);
        }
        // Each beat a chord larger than the last, on both tracks, a step
        // later each time; the armed tracks capture the first and play it.
        for (int size = 2; size <= 24; size += 2) {
            for (int i = 0; i < 24 - 2; ++i)
                tick();
            chord(0, size, 30 + size);
            chord(1, size, 40 + size);
        }
        // Then the history's own passes, from a history never warmed: more
        // passes than it keeps, each played into, ended by the clock, some
        // taken back and done again between two ticks.
        for (int pass = 0; pass < 2 * TrackHistory::max_steps; ++pass) {
            for (int i = 0; i < 24 - 1 - pass % 5; ++i)
                tick();
            chord(0, 3, 90 + pass % 20);
            for (int i = 0; i < pass % 5; ++i)
                tick();
            if (!c.arm_mode && pass % 4 == 3) {
                t.undo(0);
                t.redo(0);
                for (std::pair<int, noteEvent> out; t.take_note(out);) {
                }
            }
        }
        for (int i = 0; i < 3 * 24; ++i)
            tick();
        EXPECT_EQ(ticks.total(), 0u) << ticks.news << " new, " << ticks.deletes << " delete";
        if (!c.arm_mode) {
            EXPECT_EQ(t.track(0).history().done(), TrackHistory::max_steps);
        }
        for (int track = 0; track < 2; ++track) {
            EXPECT_EQ(t.track(track).state(), Playing) << "track " << track;
            EXPECT_GT(t.track(track).recorder().note_count(), c.arm_mode ? 1 : 100) << "track " << track;
        }
    }
}

// A capture of automatic length that ends on the clock (armed, at the bar
// line after a bar of silence; asked before its last bar ended, when the
// bar ends) finds its phrase and commits on a tick that calls no allocator:
// the room for both was taken by the messages. Only the ticks are counted.
TEST(ClockPath, ACaptureOfAutomaticLengthEndsOnTheClockWithoutTheAllocator)
{
    struct Case {
        const char* what;
        bool arm_mode;
    };
    for (const Case& c : {Case{"armed", true}, Case{"asked before the bar ends", false}}) {
        SCOPED_TRACE(c.what);
        Tandrel t(1536, 2);
        Device d(t);
        t.set_loop_auto();
        t.set_arm_mode(c.arm_mode);
        Calls ticks;
        int phase = 0;
        auto tick = [&] {
            const Calls counted = count_calls([&] { object_tick(t, d, phase); });
            ticks = {ticks.news + counted.news, ticks.deletes + counted.deletes};
            phase = (phase + 1) % 24;
        };
        auto note = [&](int track, uint8_t key, uint8_t velocity) {
            t.track_note_event(track, key, velocity);
            for (std::pair<int, noteEvent> out; t.take_note(out);) {
            }
        };
        if (c.arm_mode) {
            t.capture(0);
            t.capture(1);
        }
        // Two bars of chords, larger each beat, held across the beats.
        for (int beat = 0; beat < 8; ++beat) {
            for (int track = 0; track < 2; ++track)
                for (int k = 0; k < 2 + 2 * beat; ++k)
                    note(track, static_cast<uint8_t>(40 + 10 * track + k), 100);
            for (int i = 0; i < 20; ++i)
                tick();
            for (int track = 0; track < 2; ++track)
                for (int k = 0; k < 2 + 2 * beat; ++k)
                    note(track, static_cast<uint8_t>(40 + 10 * track + k), 0);
            for (int i = 0; i < 4; ++i) {
                if (!c.arm_mode && beat == 7 && i == 2) {
                    t.capture(0);
                    t.capture(1);
                }
                tick();
            }
        }
        for (int i = 0; i < 3 * 96; ++i)
            tick();
        EXPECT_EQ(ticks.total(), 0u) << ticks.news << " new, " << ticks.deletes << " delete";
        for (int track = 0; track < 2; ++track) {
            EXPECT_EQ(t.track(track).state(), Playing) << "track " << track;
            EXPECT_EQ(t.track(track).loop_beats(), 8) << "track " << track;
        }
    }
}

// Long notes overdubbed one a pass, each on its own step, sound more and
// more at once: each note-off that stores one takes room for all that the
// loop will then owe at once, not for its own step's alone.
TEST(ClockPath, LongNotesOverdubbedOneAPassAreOwedWithoutTheAllocator)
{
    Tandrel t(1536, 1);
    Device d(t);
    t.set_loop_beats(1);
    int phase = 0;
    Calls ticks;
    auto tick = [&](bool counted) {
        const Calls c = count_calls([&] { object_tick(t, d, phase); });
        if (counted)
            ticks = {ticks.news + c.news, ticks.deletes + c.deletes};
        phase = (phase + 1) % 24;
    };
    auto note = [&](uint8_t key, uint8_t velocity) {
        t.note_event(0, key, velocity);
        for (std::pair<int, noteEvent> out; t.take_note(out);) {
        }
    };
    note(30, 100);
    tick(false);
    note(30, 0);
    for (int i = 0; i < 23; ++i)
        tick(false);
    t.capture(0);
    t.set_overdub(true);
    // Each pass a note 22 steps long, a step later than the last.
    std::vector<std::pair<int, uint8_t>> releases;
    for (int n = 0; n < 26 * 24; ++n) {
        if (n < 23 * 24 && n % 24 == n / 24) {
            const auto key = static_cast<uint8_t>(40 + n / 24);
            note(key, 100);
            releases.emplace_back(n + 22, key);
        }
        for (const auto& [at, key] : releases)
            if (at == n)
                note(key, 0);
        tick(true);
    }
    EXPECT_EQ(ticks.total(), 0u) << ticks.news << " new, " << ticks.deletes << " delete";
    EXPECT_EQ(t.track(0).recorder().note_count(), 24);
    EXPECT_GT(t.track(0).owed_offs(), 15u);
}

// A knob turned on the main page sends its rack message without the allocator.
TEST(KnobRaw, OnTheMainPageNeverCallsTheAllocator)
{
    Tandrel t(1536, 12);
    Device d(t);
    d.set_module_id("tandrel_module_with_a_long_name");
    d.set_active_module("tandrel_module_with_a_long_name");
    d.set_active_page("pg_main");
    t.select_track(11);
    int sent = 0;
    Device::RackMessage message;
    const Calls calls = count_calls([&] {
        for (int i = 0; i < 1000; ++i)
            for (int knob = 1; knob <= 4; ++knob)
                sent += d.knob_raw(knob, static_cast<float>(i % 100) / 99.0f * 1e30f, message);
    });
    EXPECT_EQ(calls.total(), 0u) << calls.news << " new, " << calls.deletes << " delete";
    EXPECT_GT(sent, 1000);
}

// The steps the clock and the notes make of a track's history: overdub
// passes played into, a pass's end with the history full, and an armed
// capture that commits on a tick. Only the messages around them (a clear,
// the arming) may allocate, and a note played in only to make room for
// the note-offs its loop then owes at once, which grows by half at a time:
// the passes here add a note each, so that the room is outgrown now and then.
TEST(ClockPath, HistoryStepsOfTheClockAndTheNotesNeverCallTheAllocator)
{
    MidiCycle overdubbed(1536), armed(1536);
    int phase = 0;
    auto tick = [&] {
        overdubbed.tick(phase);
        armed.tick(phase);
        phase = (phase + 1) % 24;
    };
    overdubbed.note_event(60, 100);
    tick();
    overdubbed.note_event(60, 0);
    for (int i = 0; i < 30; ++i)
        tick();
    overdubbed.loop(1);
    overdubbed.follow({false, true});
    armed.follow({true, false});

    Calls counted, room;
    bool counting = false;
    auto count = [&](auto&& work) {
        const Calls c = count_calls(work);
        if (counting)
            counted = {counted.news + c.news, counted.deletes + c.deletes};
    };
    int rounds = 0;
    // Two beats a round: two passes, one played into, on the first track,
    // and on the second a clear, an arm, a note and the capture it starts.
    // The pass's note moves on a step each round, so that no step and no
    // moment gathers more notes than the ones before it did.
    auto round = [&](bool counted_round) {
        armed.loop(0);
        armed.loop(1);
        const int at = 3 + rounds++ % 20;
        counting = counted_round;
        for (int i = 0; i < 48; ++i) {
            if (i == at)
                count([&] {
                    overdubbed.note_event(70, 90);
                    armed.note_event(64, 90);
                });
            if (i == at + 2) {
                count([&] { armed.note_event(64, 0); });
                const Calls c = count_calls([&] { overdubbed.note_event(70, 0); });
                if (counting)
                    room = {room.news + c.news, room.deletes + c.deletes};
            }
            count(tick);
        }
    };
    // Until every slot of both histories has held a step, the rings have
    // their spare lists back from the steps dropped, and the loop plays more
    // notes on a step than it will while counted (its lists and the track's
    // output have their room: the passes add a note to one of 20 steps each).
    for (int i = 0; i < 7 * TrackHistory::max_steps; ++i)
        round(false);
    for (int i = 0; i < 2 * TrackHistory::max_steps; ++i)
        round(true);
    EXPECT_EQ(counted.total(), 0u) << counted.news << " new, " << counted.deletes << " delete";
    EXPECT_LE(room.news, 2u) << "room for note-offs taken " << room.news << " times";
    EXPECT_EQ(overdubbed.history().done(), TrackHistory::max_steps);
    EXPECT_EQ(armed.history().last_done_kind(), TrackHistory::Kind::capture);
    EXPECT_EQ(armed.state(), Playing);
}

TEST(ClockPath, SteadyBusyTracksNeverCallTheAllocator)
{
    expect_a_steady_session_allocates_nothing(false);
}

// Each note inside its step, the delayed notes sent as they fall due.
TEST(ClockPath, SteadyBusyTracksWithFinetimeNeverCallTheAllocator)
{
    expect_a_steady_session_allocates_nothing(true);
}

// A bend on every tick and a pedal on each beat, played and looped beside the notes.
TEST(ClockPath, SteadyBusyTracksWithControllersNeverCallTheAllocator)
{
    expect_a_steady_session_allocates_nothing(false, true);
}

// The same with finetime: the controllers inside their steps wait as the notes do.
TEST(ClockPath, SteadyBusyTracksWithControllersAndFinetimeNeverCallTheAllocator)
{
    expect_a_steady_session_allocates_nothing(true, true);
}

// A load cuts a ring's lists from one block: what it allocates does not grow
// with the steps that hold notes, into empty rings as into full ones.
TEST(Load, AFullFileTakesAFewBlocksATrackIntoEmptyRingsAsIntoFullOnes)
{
    Tandrel saved(1536, 12);
    shape::Notes notes;
    for (int s = 0; s < 1536; ++s)
        for (uint8_t n = 0; n < 4; ++n)
            notes.push_back({s, {static_cast<uint8_t>(40 + n), 100, 2}});
    for (int i = 0; i < saved.num_tracks(); ++i)
        shape::replace(saved, i, [](TrackPlace&) {}, notes);
    std::ostringstream out(std::ios::binary);
    std::string error;
    ASSERT_TRUE(save_stream(saved, out, error)) << error;
    const std::string file = out.str();

    Tandrel t(1536, 12);
    auto load = [&] {
        std::istringstream in(file, std::ios::binary);
        ASSERT_TRUE(load_stream(t, in, error)) << error;
    };
    const Calls fresh = count_calls(load);
    const Calls again = count_calls(load);
    // A few buffers for each track, where a list for each of the 18 432 steps was 36 864.
    EXPECT_LT(fresh.total(), 500u) << fresh.news << " new, " << fresh.deletes << " delete";
    EXPECT_LT(again.total(), 500u) << again.news << " new, " << again.deletes << " delete";
    std::ostringstream check(std::ios::binary);
    ASSERT_TRUE(save_stream(t, check, error)) << error;
    EXPECT_EQ(check.str(), file);
}

}  // namespace
}  // namespace tandrel::alloc
