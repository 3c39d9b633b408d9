#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/MidiCycle.h"
#include "core/PendingOffs.h"
#include "core/Tandrel.h"
#include "track_shape.h"

using namespace tandrel;

namespace {

using Model = std::multimap<int64_t, uint8_t>;

std::vector<uint8_t> take_model(Model& model, int64_t now)
{
    std::vector<uint8_t> keys;
    while (!model.empty() && model.begin()->first <= now) {
        keys.push_back(model.begin()->second);
        model.erase(model.begin());
    }
    return keys;
}

std::vector<std::pair<int64_t, uint8_t>> contents(const PendingOffs& offs)
{
    return {offs.begin(), offs.end()};
}

std::vector<std::pair<int64_t, uint8_t>> contents(const Model& model)
{
    return {model.begin(), model.end()};
}

}  // namespace

// Random sessions against a multimap of due count to key: notes of every
// length up to the longest (many turns of the wheel), several due on one step,
// note-offs already late, step counts that jump either way, flushes.
TEST(PendingOffs, SendsWhatAMultimapOfDueCountsSendsInTheSameOrder)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        PendingOffs offs;
        Model model;
        int64_t now = seed % 2 ? 0 : int64_t(1) << 40;
        for (int op = 0; op < 20000; ++op) {
            SCOPED_TRACE("op " + std::to_string(op) + " at step count " + std::to_string(now));
            const int r = below(1000);
            if (r < 480) {
                int64_t length = below(4) == 0 ? below(32768) : below(24);
                if (below(100) == 0)
                    length = -1 - below(50);
                if (below(500) == 0)
                    length = int64_t(1) << 33;
                const auto key = static_cast<uint8_t>(below(8));  // few keys: equal dues, equal keys
                offs.emplace(now + length, key);
                model.emplace(now + length, key);
            } else if (r < 970) {
                std::vector<uint8_t> sent;
                offs.take_due(now, [&](uint8_t key) { sent.push_back(key); });
                ASSERT_EQ(sent, take_model(model, now));
                ++now;
            } else if (r < 985) {
                now += below(3) == 0 ? -below(3000) : below(70000);
            } else if (r < 990) {
                std::vector<uint8_t> sent;
                offs.take_all([&](uint8_t key) { sent.push_back(key); });
                std::vector<uint8_t> expected;
                for (const auto& entry : model)
                    expected.push_back(entry.second);
                model.clear();
                ASSERT_EQ(sent, expected);
                ASSERT_TRUE(offs.empty());
            } else {
                ASSERT_EQ(offs.size(), model.size());
                ASSERT_EQ(contents(offs), contents(model));
                if (!model.empty()) {
                    ASSERT_EQ(*offs.rbegin(), (std::pair<int64_t, uint8_t>(*model.rbegin())));
                }
            }
        }
    }
}

// Chords: runs of note-offs of one due or rising dues, longer than the lane
// holds, among others due earlier, so that those due together lie partly in
// the lane and partly in the wheel; notes that stop existing; and what the
// clock may skip. Against the same multimap, with the origins beside.
TEST(PendingOffs, ChordsLongerThanItsLaneLeaveInTheOrderTheyCame)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        PendingOffs offs;
        // Due count to (key, origin step), in the order added; every note-off
        // its own key and origin, so that the one a note that stops existing
        // owes is known.
        std::multimap<int64_t, std::pair<uint8_t, uint16_t>> model;
        unsigned added = 0;
        int64_t now = 0;
        auto add = [&](int64_t due) {
            const auto key = static_cast<uint8_t>(added);
            const auto origin = static_cast<uint16_t>(added++ % 4096);
            offs.emplace(due, key, origin, key);
            model.emplace(due, std::make_pair(key, origin));
        };
        auto keys_due = [&](int64_t at) {
            std::vector<uint8_t> keys;
            for (auto it = model.begin(); it != model.end() && it->first <= at; it = model.erase(it))
                keys.push_back(it->second.first);
            return keys;
        };
        for (int op = 0; op < 4000; ++op) {
            SCOPED_TRACE("op " + std::to_string(op) + " at step count " + std::to_string(now));
            const int r = below(100);
            if (r < 15) {
                // A chord of up to twice the lane, its dues equal or rising.
                const int size = 1 + below(130);
                const int64_t due = now + 1 + below(6);
                const bool rising = below(2) == 0;
                for (int k = 0; k < size; ++k)
                    add(due + (rising ? k / 8 : 0));
            } else if (r < 30) {
                add(now + below(40));
            } else if (r < 90) {
                const int64_t most = below(50);
                const int64_t free = offs.nothing_due_for(now, most);
                ASSERT_LE(free, most);
                ASSERT_TRUE(model.empty() || model.begin()->first >= now + free)
                    << free << " steps free, but one is due at " << model.begin()->first;
                if (offs.nothing_due(now)) {
                    ASSERT_TRUE(model.empty() || model.begin()->first > now);
                }
                std::vector<uint8_t> sent;
                offs.take_due(now, [&](uint8_t key) { sent.push_back(key); });
                ASSERT_EQ(sent, keys_due(now));
                ++now;
            } else if (r < 95) {
                // The notes of some origin steps stop existing.
                const int part = below(16);
                auto gone = [part](int step) { return step % 16 == part; };
                std::multiset<uint8_t> sent, expected;
                offs.take_gone([&](int step, uint8_t) { return gone(step); },
                               [&](uint8_t key) { sent.insert(key); });
                for (auto it = model.begin(); it != model.end();) {
                    if (gone(it->second.second)) {
                        expected.insert(it->second.first);
                        it = model.erase(it);
                    } else {
                        ++it;
                    }
                }
                ASSERT_EQ(sent, expected);
                ASSERT_EQ(offs.size(), model.size());
            } else {
                std::vector<std::pair<int64_t, uint8_t>> expected;
                for (const auto& [due, owed] : model)
                    expected.emplace_back(due, owed.first);
                ASSERT_EQ(contents(offs), expected);
            }
        }
    }
}

// A note ends on the tick its length after the tick that played it, for
// lengths around and beyond a turn of the wheel as much as for short ones.
TEST(PendingOffs, PlayedNotesOfAnyLengthEndOnTime)
{
    const int16_t lengths[] = {0, 1, 23, 1023, 1024, 1025, 2049, 32767};
    MidiCycle track(1536);
    shape::Notes chord;
    for (int i = 0; i < 8; ++i)
        chord.push_back({0, {static_cast<uint8_t>(60 + i), 100, lengths[i]}});
    shape::place(
        track,
        [](TrackPlace& p) {
            p.state = Playing;
            p.loop_start = 0;
            p.loop_end = 24;
        },
        0, chord);
    std::map<int, int64_t> ended;  // key to the step count on which its note-off went out
    for (int64_t count = 0; count <= 32767; ++count) {
        for (const noteEvent& e : track.tick(track.position() % 24))
            if (e.velocity == 0)
                ended.emplace(e.note, count);
        if (count == 0)
            shape::empty_ring(track);  // the chord plays once
    }
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("length " + std::to_string(lengths[i]));
        ASSERT_EQ(ended.count(60 + i), 1u);
        EXPECT_EQ(ended[60 + i], lengths[i]);
    }
    EXPECT_TRUE(track.pending_offs().empty());
}

// Taken from while it grows, as when a receiver answers every list with a
// note: nothing is lost, doubled or reordered when the queue makes room.
TEST(NoteQueue, KeepsItsOrderWhenTakenFromWhileItGrows)
{
    NoteQueue queue;
    int queued = 0, taken = 0;
    for (int round = 0; round < 500; ++round) {
        for (int i = 0; i < 1 + round % 5; ++i) {
            queue.emplace_back(queued, {static_cast<uint8_t>(queued), 100, 0});
            ++queued;
        }
        for (int i = 0; i < 1 + round % 3 && !queue.empty(); ++i) {
            ASSERT_EQ(queue.front().first, taken);
            ASSERT_EQ(queue[0].second.note, static_cast<uint8_t>(taken));
            queue.pop_front();
            ++taken;
        }
        ASSERT_EQ(queue.size(), static_cast<size_t>(queued - taken));
        int expected = taken;
        for (const auto& [dest, event] : queue)
            ASSERT_EQ(dest, expected++);
    }
    while (!queue.empty()) {
        ASSERT_EQ(queue.front().first, taken++);
        queue.pop_front();
    }
    EXPECT_EQ(taken, queued);
}
