/*
 * Tests saves that may still be running when the call that asked for them returns. The tests ask
 * for saves into a temporary folder, wait for them or destroy the queue, and compare each file
 * with the bytes save_stream gives for the state at the time of asking. A save refused at the
 * start must give its reason at once and leave the queue idle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "loopfile/LoopFile.h"
#include "storage/SaveQueue.h"
#include "core/Tandrel.h"
#include "temp_dir.h"

using namespace tandrel;
namespace fs = std::filesystem;

namespace {



std::string bytes_of(const Tandrel& t)
{
    std::ostringstream out(std::ios::binary);
    std::string error;
    EXPECT_TRUE(save_stream(t, out, error)) << error;
    return out.str();
}

// Each call a different state: the loop beats count up.
struct States {
    Tandrel container{48, 2};
    // Changes the one container in place, so a save that read it after the call returned would
    // write a newer state than the one asked for.
    const Tandrel& next()
    {
        container.set_loop_beats(container.loop_beats() + 1);
        return container;
    }
};

}  // namespace

TEST(SaveQueue, SavesFinishInTheOrderAskedWithTheStateAtTheTimeOfAsking)
{
    TempDir dir;
    const std::string a = (dir.path / "a.tdl").string(), b = (dir.path / "b.tdl").string();
    States states;
    std::vector<std::string> expected;
    SaveQueue queue;
    std::string error;
    for (const std::string* path : {&a, &b, &a, &a, &b}) {
        ASSERT_TRUE(queue.save(states.next(), *path, error)) << error;
        expected.push_back(bytes_of(states.container));
    }
    // Later changes are not in the files.
    states.next();
    // The same file named another way waits for the same saves.
    queue.wait_for((dir.path / "." / "a.tdl").string());
    // Of the saves to a, b, a, a, b the last to a has index 3 and the last to b index 4, so those
    // states must remain.
    EXPECT_EQ(read_file(a), expected[3]);
    queue.wait_all();
    EXPECT_EQ(read_file(b), expected[4]);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.tdl", "b.tdl"}));
    EXPECT_TRUE(queue.idle());
    EXPECT_TRUE(queue.take_failures().empty());
}

TEST(SaveQueue, WhatFailsBeforeTheFileIsStagedIsToldAtOnceAndQueuesNothing)
{
    TempDir dir;
    // Opening a FIFO for writing blocks until a reader comes, so a save that did so would hang
    // here.
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {"", "no file name given"},
        {(dir.path / "fifo").string(), "it is a FIFO, not a regular file"},
        {(dir.path / "none" / "a.tdl").string(), "cannot create a temporary file in its folder"},
    };
    SaveQueue queue;
    Tandrel t(48, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(queue.save(t, c.path, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_TRUE(queue.idle());
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"fifo"});
}

TEST(SaveQueue, DestroyingTheQueueFinishesTheSavesInFlight)
{
    TempDir dir;
    States states;
    std::string last;
    {
        // The inner block ends the queue's life before the file is read. No wait is called, so the
        // destructor alone must finish the saves.
        SaveQueue queue;
        std::string error;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(queue.save(states.next(), (dir.path / "a.tdl").string(), error)) << error;
            last = bytes_of(states.container);
        }
    }
    EXPECT_EQ(read_file(dir.path / "a.tdl"), last);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.tdl"});
}
