/*
 * Checks the store that keeps a track's recorded notes by step, and the ring that replaces its
 * contents in one go. A step takes a list when its first note arrives and gives it back to a pool
 * of spares when cleared, so the tests follow a list from step to pool to the next step by its
 * address and capacity. The rest covers the limits: how many notes a step and a track may hold,
 * and which step numbers are accepted. Most tests compare the store's own usage report or its
 * spare lists before and after a change.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/SeqRecorder.h"

using tandrel::noteEvent;
using tandrel::RingStore;
using tandrel::SeqRecorder;
using tandrel::timestep;

namespace {

// print_usage writes to standard output, so the text is captured there to be compared as a string.
std::string usage(const SeqRecorder& store)
{
    testing::internal::CaptureStdout();
    store.print_usage();
    return testing::internal::GetCapturedStdout();
}

// Both totals count room, not notes: capacity of the lists in use by steps, and capacity of the
// spare lists.
std::string usage_lines(int in_note, int in_empty)
{
    return "Total in Note = " + std::to_string(in_note) + "\nTotal in Empty = " +
           std::to_string(in_empty) + "\n";
}

}  // namespace

TEST(SeqRecorder, NewStoreHasEmptySlotsAndReportsNothingInUse)
{
    SeqRecorder store(1536);
    EXPECT_EQ(store.size(), 1536);
    EXPECT_EQ(store.step_reserve(), 8);
    ASSERT_EQ(store.steps().size(), 1536u);
    for (int step = 0; step < 1536; ++step)
        EXPECT_FALSE(store.has_step(step)) << step;
    EXPECT_TRUE(store.spare_steps().empty());
    EXPECT_GE(store.spare_steps().capacity(), 32u);
    EXPECT_EQ(usage(store), usage_lines(0, 0));
}

// Events come back in the order they were added, with no sorting or merging: note 60 is stored
// twice in step 5 and both stay.
TEST(SeqRecorder, EventsOfOneStepKeepTheirOrder)
{
    SeqRecorder store(12);
    store.add_note(5, {60, 100, 3});
    store.add_note(5, {64, 90, 0});
    store.add_note(5, {60, 80, -2});
    store.add_note(2, {48, 70, 1});

    ASSERT_TRUE(store.has_step(5));
    const timestep& events = store.get_step(5);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].note, 60);
    EXPECT_EQ(events[0].velocity, 100);
    EXPECT_EQ(events[0].length, 3);
    EXPECT_EQ(events[1].note, 64);
    EXPECT_EQ(events[2].velocity, 80);
    EXPECT_EQ(events[2].length, -2);
    EXPECT_EQ(store.get_step(2).size(), 1u);
    EXPECT_FALSE(store.has_step(4));
    // Two steps in use, each with a list of room 8, make 16, although only four notes are stored.
    EXPECT_EQ(usage(store), usage_lines(16, 0));
}

TEST(SeqRecorder, ClearedListIsReusedWithoutAllocating)
{
    SeqRecorder store(1536);
    store.add_note(10, {60, 100, 1});
    // A list is known by where its notes lie.
    const noteEvent* list = store.steps()[10].data();
    // The first note in a step brings a list with the full step reserve, so the next seven need no
    // more room.
    EXPECT_EQ(store.steps()[10].capacity(), 8u);
    EXPECT_EQ(usage(store), usage_lines(8, 0));

    store.clear_step(10);
    EXPECT_FALSE(store.has_step(10));
    ASSERT_EQ(store.spare_steps().size(), 1u);
    EXPECT_EQ(store.spare_steps().back().data(), list);
    EXPECT_TRUE(store.spare_steps().back().empty());
    EXPECT_EQ(usage(store), usage_lines(0, 8));

    // Step 700 has never held a note, yet it takes the list that step 10 gave up. The same address
    // shows that nothing new was allocated.
    store.add_note(700, {61, 100, 1});
    EXPECT_EQ(store.steps()[700].data(), list);
    EXPECT_TRUE(store.spare_steps().empty());
    ASSERT_EQ(store.get_step(700).size(), 1u);
    EXPECT_EQ(store.get_step(700)[0].note, 61);
    EXPECT_EQ(usage(store), usage_lines(8, 0));
}

TEST(SeqRecorder, SpareListsComeBackLastInFirstOut)
{
    SeqRecorder store(64);
    store.add_note(1, {60, 100, 0});
    store.add_note(2, {62, 100, 0});
    const noteEvent* first = store.steps()[1].data();
    const noteEvent* second = store.steps()[2].data();
    store.clear_step(1);
    store.clear_step(2);

    // Step 2 was cleared last, so its list is on top and goes to step 30; step 31 gets the one
    // from step 1.
    store.add_note(30, {1, 1, 0});
    store.add_note(31, {2, 1, 0});
    EXPECT_EQ(store.steps()[30].data(), second);
    EXPECT_EQ(store.steps()[31].data(), first);
    EXPECT_TRUE(store.spare_steps().empty());
}

// A step without a list has nothing to give back. If the repeated clear added an entry, two steps
// could later be given the same spare.
TEST(SeqRecorder, ClearingAnEmptySlotChangesNothing)
{
    SeqRecorder store(64);
    store.add_note(3, {60, 100, 0});
    store.clear_step(3);
    store.clear_step(3);
    store.clear_step(40);
    EXPECT_EQ(store.spare_steps().size(), 1u);
    EXPECT_FALSE(store.has_step(3));
}

TEST(SeqRecorder, GrownCapacityTravelsThroughTheSpareList)
{
    SeqRecorder store(64);
    // Nine notes are one more than the reserve of 8, which forces the list to grow. The new
    // capacity is read back, not assumed.
    for (int i = 0; i < 9; ++i)
        store.add_note(7, {static_cast<uint8_t>(i), 100, 0});
    const size_t grown = store.get_step(7).capacity();
    ASSERT_GT(grown, 8u);
    EXPECT_EQ(usage(store), usage_lines(static_cast<int>(grown), 0));

    store.clear_step(7);
    EXPECT_EQ(store.spare_steps().back().capacity(), grown);
    EXPECT_EQ(usage(store), usage_lines(0, static_cast<int>(grown)));

    // A single note is enough to take over the whole grown list, so room once gained is not lost
    // by clearing.
    store.add_note(8, {1, 1, 0});
    EXPECT_EQ(store.get_step(8).capacity(), grown);
}

TEST(SeqRecorder, AGrowingListKeepsItsNotesInOrderUpToTheStepsBound)
{
    SeqRecorder store(4);
    // The length carries the index because it has 16 bits, while the note number is cut to 8; the
    // loop below checks the order by it.
    for (int i = 0; i < tandrel::max_step_notes; ++i)
        ASSERT_TRUE(store.add_note(1, {static_cast<uint8_t>(i), 100, static_cast<int16_t>(i)}));
    EXPECT_FALSE(store.add_note(1, {0, 100, 0}));
    store.add_note(2, {7, 100, 0});  // cut after the grown list, not over it
    const timestep& list = store.get_step(1);
    ASSERT_EQ(list.size(), size_t(tandrel::max_step_notes));
    for (int i = 0; i < tandrel::max_step_notes; ++i)
        EXPECT_EQ(list[static_cast<size_t>(i)].length, i) << i;
    EXPECT_EQ(store.get_step(2)[0].note, 7);
}

// A load builds the ring apart and swaps it in: the notes land on their
// steps with a recorded list's room, the spare lists stay with their room,
// and the old ring's lists leave with the store, notes and all.
TEST(SeqRecorder, ARingTakenOverHoldsItsNotesAndKeepsTheSpareLists)
{
    // Leaves two spares with different room: first the list from step 0, grown past 8, then the
    // one from step 4. Step 3 keeps its note, to be found in the old ring after the swap.
    SeqRecorder store(8);
    for (int i = 0; i < 9; ++i)
        store.add_note(0, {60, 100, 0});
    store.add_note(3, {62, 100, 0});
    store.add_note(4, {64, 100, 0});
    store.clear_step(0);
    store.clear_step(4);
    const size_t grown = store.spare_steps()[0].capacity();

    RingStore ring;
    // The counts give the number of notes per step. Step 1 expects two and still gets the reserve
    // of 8; step 7 expects twelve and gets exactly 12.
    ring.lay_out({0, 2, 0, 0, 0, 0, 0, 12}, SeqRecorder::default_step_reserve);
    // Notes may be appended in any step order, since each step's room is already laid out; within
    // a step they keep the order of the calls.
    ring.append(7, {40, 1, 5});
    ring.append(1, {41, 2, 0});
    ring.append(1, {42, 3, 0});
    for (int i = 0; i < 11; ++i)
        ring.append(7, {static_cast<uint8_t>(i), 4, 0});
    // Called with the new ring while the store still has the old one; the swap comes after it.
    store.ready_spares(ring);
    store.take_ring(ring);

    EXPECT_EQ(store.size(), 8);
    EXPECT_EQ(store.note_count(), 14);
    EXPECT_FALSE(store.has_step(3));
    ASSERT_EQ(store.get_step(1).size(), 2u);
    EXPECT_EQ(store.get_step(1)[1].note, 42);
    EXPECT_EQ(store.get_step(1).capacity(), 8u);
    ASSERT_EQ(store.get_step(7).size(), 12u);
    EXPECT_EQ(store.get_step(7)[0].length, 5);
    EXPECT_EQ(store.get_step(7).capacity(), 12u);
    ASSERT_EQ(store.spare_steps().size(), 2u);
    EXPECT_EQ(store.spare_steps()[0].capacity(), grown);
    EXPECT_EQ(store.spare_steps()[1].capacity(), 8u);
    // After the swap the ring object holds the store's former contents, here the single note 62 on
    // step 3.
    EXPECT_EQ(ring.notes(), 1);
    ASSERT_EQ(ring.steps()[3].size(), 1u);
    EXPECT_EQ(ring.steps()[3][0].note, 62);

    // The spare lists are whole lists: two steps take them, room and all.
    for (int i = 0; i < 9; ++i)
        store.add_note(2, {50, 100, 0});
    // Step 2 took the last spare, with room 8, and its ninth note grew it to 16. Step 5 therefore
    // gets the other one, with its earlier capacity.
    store.add_note(5, {51, 100, 0});
    EXPECT_EQ(store.get_step(5).capacity(), grown);
    EXPECT_EQ(store.get_step(2).capacity(), 16u);
    EXPECT_EQ(store.get_step(1)[0].note, 41);
}

TEST(SeqRecorderDeathTest, StepOutsideTheStoreEndsTheProcess)
{
    // The engine is built with NDEBUG; these checks must survive it.
    struct Case {
        const char* operation;
        std::function<void(SeqRecorder&, int)> call;
    };
    const Case cases[] = {
        {"add_note", [](SeqRecorder& s, int step) { s.add_note(step, {60, 100, 0}); }},
        {"get_step", [](SeqRecorder& s, int step) { (void)s.get_step(step); }},
        {"clear_step", [](SeqRecorder& s, int step) { s.clear_step(step); }},
    };
    for (const Case& c : cases) {
        // The nearest invalid steps on either side of the valid range 0 to 1535.
        for (int step : {-1, 1536}) {
            SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(step));
            SeqRecorder store(1536);
            // The call runs in a child process, and its error output must contain the text of the
            // failed check, so dying for some other reason does not pass.
            EXPECT_DEATH(c.call(store, step), "step >= 0 && step < m_sequence_size");
        }
    }
}

// However long an overdub runs, a step and a ring hold a bounded number of
// notes, so that the tick that plays a step does bounded work; what comes
// past a bound is not stored, and what is stored stays.
TEST(SeqRecorder, NotesPastTheBoundsAreNotStored)
{
    SeqRecorder store(1536);
    for (int i = 0; i < tandrel::max_step_notes; ++i)
        ASSERT_TRUE(store.add_note(9, {static_cast<uint8_t>(i), 100, 1}));
    EXPECT_FALSE(store.add_note(9, {200, 1, 1}));
    ASSERT_EQ(store.get_step(9).size(), size_t(tandrel::max_step_notes));
    EXPECT_EQ(store.get_step(9).back().note, uint8_t(tandrel::max_step_notes - 1));
    EXPECT_TRUE(store.add_note(10, {60, 100, 1}));

    // Clearing a step gives its share of the track's bound back.
    store.clear_step(9);
    store.clear_step(10);
    EXPECT_EQ(store.note_count(), 0);
    // Spreads the notes round all 1536 steps, so that the bound of the track is reached before
    // that of a single step.
    for (int i = 0; i < tandrel::max_track_notes; ++i)
        ASSERT_TRUE(store.add_note(i % 1536, {60, 100, 1})) << i;
    EXPECT_FALSE(store.add_note(1535, {61, 100, 1}));
    EXPECT_EQ(store.get_step(1535).back().note, 60);
    // The track's bound is counted over all steps: room freed at step 0 lets step 1535 accept the
    // note it refused before.
    store.clear_step(0);
    EXPECT_TRUE(store.add_note(1535, {61, 100, 1}));
}
