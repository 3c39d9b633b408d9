#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <vector>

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

TEST(ClockPath, SteadyBusyTracksNeverCallTheAllocator)
{
    BusySession session;
    // Two turns of every ring, then whole periods of the loops, the muting and
    // the re-quantising, so that every list, pool and queue has reached its size.
    for (int i = 0; i < 2 * 1536 + 2 * 480; ++i)
        session.tick();

    const int64_t drained_before = session.m_drained;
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
    EXPECT_GT(session.m_drained - drained_before, 20 * 480 * 7 * 2 * BusySession::chord);
}

// A load into tracks whose rings hold lists takes the file's notes into those
// lists: what it allocates does not grow with the steps that hold notes.
TEST(Load, AFullObjectTakesTheFileIntoTheListsItHolds)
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
    // Empty rings need a list for each of the 18 432 steps.
    EXPECT_GE(fresh.news, 18432u);
    // A few buffers for each track, where a list for each step was 36 864.
    EXPECT_LT(again.total(), 500u) << again.news << " new, " << again.deletes << " delete";
    std::ostringstream check(std::ios::binary);
    ASSERT_TRUE(save_stream(t, check, error)) << error;
    EXPECT_EQ(check.str(), file);
}

}  // namespace
}  // namespace tandrel::alloc
