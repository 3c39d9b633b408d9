#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/Tandrel.h"
#include "loopfile/LoopFile.h"
#include "midifile/MidiLoops.h"
#include "storage/FileQueue.h"
#include "temp_dir.h"
#include "track_shape.h"

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

// Serializes in memory, so a file and a loaded object can both be checked against the same string.
// It returns a value, which rules out ASSERT here: a failed save_bytes is recorded and the caller
// goes on with whatever bytes there are.
std::string bytes_of(const Tandrel& t)
{
    std::string bytes, error;
    EXPECT_TRUE(save_bytes(t, bytes, error)) << error;
    return bytes;
}

// Each call a different state: the capture length counts up.
struct States {
    Tandrel container{48, 2};
    int beats = 0;
    const Tandrel& next()
    {
        // Counts before it sets, so the first state has 1 beat. The reference returned is to the
        // one container each time: take bytes_of before calling next() again if the earlier state
        // is still needed.
        container.set_loop_beats(++beats);
        return container;
    }
};

void write(const fs::path& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // when the function returns. Old content is truncated.
    std::ofstream(path, std::ios::binary) << bytes;
}

int open_files()
{
    // The count includes the descriptor that the iteration itself holds on the directory, so only
    // the difference between two calls means anything.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// The pid of a process that has ended.
// A process id that no process has: at or above the kernel's largest, which
// a child just reaped need not be (under qemu-user, or once its id is reused).
pid_t gone_pid()
{
    // Stays in use when the limit cannot be opened or parsed.
    long max = 4194304;
    if (std::FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(f, "%ld", &max) != 1)
            max = 4194304;
        std::fclose(f);
    }
    // Signal 0 delivers nothing and only asks whether the process exists. A failure with EPERM
    // means it does, so only ESRCH ends the search.
    for (long pid = max;; ++pid)
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            return static_cast<pid_t>(pid);
}

// Only the addresses serve, as two distinct owners; the values play no part.
const int owner_a = 1, owner_b = 2;

}  // namespace

TEST(FileQueue, JobsOfTwoOwnersFinishInTheOrderAskedAndALaterSaveOfAFileSupersedesOneWaiting)
{
    TempDir dir;
    const std::string a = (dir.path / "a.tdl").string(), b = (dir.path / "b.tdl").string();
    States one, two;
    FileQueue queue;
    std::string error;
    // Without the pause the worker could write the first save of a.tdl before the later ones
    // arrive, and nothing would be left waiting to supersede.
    queue.pause();
    ASSERT_TRUE(queue.save(&owner_a, one.next(), a, error)) << error;
    ASSERT_TRUE(queue.save(&owner_b, two.next(), b, error)) << error;
    // The same file by another name: the second owner's save is the newest.
    ASSERT_TRUE(queue.save(&owner_a, one.next(), a, error)) << error;
    ASSERT_TRUE(queue.save(&owner_b, two.next(), (dir.path / "." / "a.tdl").string(), error)) << error;
    // Taken now, at 2 beats, because the next call moves the same container on to 3. The file must
    // hold 2, which shows that the queue kept the state as it was when asked.
    const std::string newest_a = bytes_of(two.container);
    // Later changes are not in the files.
    two.next();
    // Nothing is written while the jobs wait.
    EXPECT_TRUE(dir.entries().empty());
    queue.resume();
    queue.wait_all();
    EXPECT_EQ(read_file(a), newest_a);
    // A new States gives the 1-beat state, the same one that was queued for b.tdl as the first
    // state of the second container.
    EXPECT_EQ(read_file(b), bytes_of(States{}.next()));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.tdl", "b.tdl"}));
    EXPECT_TRUE(queue.idle());
}

TEST(FileQueue, ABurstOfSavesIsAcceptedWholeHoldsNoFileOpenAndWritesTheNewestStateOfEachFile)
{
    TempDir dir;
    States states;
    FileQueue queue;
    std::string error;
    // Counted once the queue exists, so descriptors it may hold from its construction are in both
    // counts.
    const int files_before = open_files();
    queue.pause();
    // A thousand different states for one file: each save replaces the one still waiting, and only
    // the last may reach the disk.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(queue.save(nullptr, states.next(), (dir.path / "one.tdl").string(), error)) << i << error;
    const std::string newest = bytes_of(states.container);
    // Here each file is a different one, so none supersedes another and 1100 jobs wait at once.
    // One open descriptor for each would go past the common limit of 1024.
    for (int i = 0; i < 1100; ++i)
        ASSERT_TRUE(queue.save(nullptr, states.container, (dir.path / ("f" + std::to_string(i))).string(), error))
            << i << error;
    // Must be counted before resume, while all the jobs are still waiting.
    EXPECT_EQ(open_files(), files_before);
    queue.resume();
    queue.wait_all();
    EXPECT_TRUE(queue.take_failures().empty());
    EXPECT_EQ(read_file(dir.path / "one.tdl"), newest);
    EXPECT_EQ(read_file(dir.path / "f1099"), newest);
    // The 1100 numbered files and one.tdl.
    EXPECT_EQ(dir.entries().size(), 1101u);
}

TEST(FileQueue, ALoadReadsTheNewestStateAskedForItsFile)
{
    TempDir dir;
    const std::string path = (dir.path / "a.tdl").string();
    States states;
    FileQueue queue;
    std::string error;
    ASSERT_TRUE(save_file(states.next(), path, error)) << error;
    queue.pause();
    ASSERT_TRUE(queue.save(nullptr, states.next(), path, error)) << error;
    const std::string asked = bytes_of(states.container);
    Tandrel loaded(48, 1);
    LoadSource from;
    // The save has not even started: the load takes its bytes, without waiting.
    EXPECT_EQ(queue.load(nullptr, loaded, path, error, &from), LoadStatus::loaded) << error;
    EXPECT_EQ(from, LoadSource::staged);
    EXPECT_EQ(bytes_of(loaded), asked);
    // An export of the file asked later is its newest state, and not loops.
    ASSERT_TRUE(queue.export_midi(nullptr, states.container, path, {}, error)) << error;
    EXPECT_EQ(queue.load(nullptr, loaded, path, error, &from), LoadStatus::rejected);
    EXPECT_EQ(error, "it is being exported as a MIDI file, which is not a loop file");
    queue.resume();
    queue.wait_all();
    EXPECT_EQ(read_file(path).substr(0, 4), "MThd");
    EXPECT_EQ(queue.load(nullptr, loaded, (dir.path / "none.tdl").string(), error, &from), LoadStatus::missing);
    EXPECT_EQ(from, LoadSource::disk);
}

TEST(FileQueue, APreloadServesTheNextLoadOfItsFileUnlessTheFileChanged)
{
    TempDir dir;
    const std::string path = (dir.path / "song.tdl").string();
    States states;
    FileQueue queue;
    std::string error;
    ASSERT_TRUE(save_file(states.next(), path, error)) << error;
    const std::string first = bytes_of(states.container);
    Tandrel loaded(48, 1);
    LoadSource from;

    ASSERT_TRUE(queue.preload(nullptr, path, error)) << error;
    queue.wait_all();
    EXPECT_EQ(queue.load(nullptr, loaded, path, error, &from), LoadStatus::loaded) << error;
    EXPECT_EQ(from, LoadSource::preloaded);
    EXPECT_EQ(bytes_of(loaded), first);
    // It served that load; the next reads the file.
    EXPECT_EQ(queue.load(nullptr, loaded, path, error, &from), LoadStatus::loaded) << error;
    EXPECT_EQ(from, LoadSource::disk);

    // Changed on disk since (another program, in place, same size): read afresh.
    ASSERT_TRUE(queue.preload(nullptr, path, error)) << error;
    queue.wait_all();
    const std::string second = bytes_of(states.next());
    ASSERT_EQ(second.size(), first.size());
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f << second;
    }
    struct stat st;
    ::stat(path.c_str(), &st);
    const timespec later[2] = {{st.st_atim.tv_sec, st.st_atim.tv_nsec}, {st.st_mtim.tv_sec + 1, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), later, 0);
    EXPECT_EQ(queue.load(nullptr, loaded, path, error, &from), LoadStatus::loaded) << error;
    EXPECT_EQ(from, LoadSource::disk);
    EXPECT_EQ(bytes_of(loaded), second);

    // A save asked after the preload is newer than it.
    ASSERT_TRUE(queue.preload(nullptr, path, error)) << error;
    queue.wait_all();
    queue.pause();
    ASSERT_TRUE(queue.save(nullptr, states.next(), path, error)) << error;
    EXPECT_EQ(queue.load(nullptr, loaded, path, error, &from), LoadStatus::loaded) << error;
    EXPECT_EQ(from, LoadSource::staged);
    EXPECT_EQ(bytes_of(loaded), bytes_of(states.container));
    queue.resume();
    queue.wait_all();
    EXPECT_TRUE(queue.take_failures().empty());
}

// The worker reads a preload a piece at a time: a full file, many pieces
// long, comes back whole, into a new object as into one that holds another.
TEST(FileQueue, AFullFilePreloadedAPieceAtATimeLoadsWhole)
{
    TempDir dir;
    const std::string path = (dir.path / "full.tdl").string();
    Tandrel saved(1536, 12);
    for (int i = 0; i < saved.num_tracks(); ++i) {
        shape::Notes notes;
        for (int s = 0; s < 1536; ++s)
            for (int j = 0; j < 4; ++j)
                notes.push_back({s, {static_cast<uint8_t>(30 + i + j), static_cast<uint8_t>(1 + s % 127), 3}});
        shape::replace(saved, i, [i](TrackPlace& p) { p.state = i % 2 ? Playing : Idle; }, notes);
    }
    std::string error;
    ASSERT_TRUE(save_file(saved, path, error)) << error;
    const std::string file = bytes_of(saved);
    ASSERT_GT(file.size(), 500000u);
    FileQueue queue;
    Tandrel fresh(1536, 12), used(48, 3);
    used.play_clip(0, {{1, {60, 100, 2}}}, 2);
    for (Tandrel* t : {&fresh, &used}) {
        ASSERT_TRUE(queue.preload(nullptr, path, error)) << error;
        queue.wait_all();
        LoadSource from;
        EXPECT_EQ(queue.load(nullptr, *t, path, error, &from), LoadStatus::loaded) << error;
        EXPECT_EQ(from, LoadSource::preloaded);
        EXPECT_EQ(bytes_of(*t), file);
    }
    queue.wait_all();
    EXPECT_TRUE(queue.take_failures().empty());
}

TEST(FileQueue, WhatFailsOnTheWorkerIsToldWithItsOwnerAndTheOldFileStays)
{
    TempDir dir;
    write(dir.path / "broken.tdl", "\x01\x02");
    write(dir.path / "kept.tdl", "old");
    FileQueue queue;
    Tandrel t(48, 1);
    std::string error;
    // Keeps the worker away until the mode has changed below. The save must be accepted while the
    // file is still writable, so that its refusal comes from the worker.
    queue.pause();
    ASSERT_TRUE(queue.preload(&owner_a, (dir.path / "broken.tdl").string(), error));
    ASSERT_TRUE(queue.preload(&owner_a, (dir.path / "none.tdl").string(), error));
    ASSERT_TRUE(queue.save(&owner_b, t, (dir.path / "kept.tdl").string(), error)) << error;
    // Write-protected after the save was asked: the worker refuses it too.
    ::chmod((dir.path / "kept.tdl").c_str(), 0444);
    queue.resume();
    queue.wait_all();
    const std::vector<FileQueue::Failure> failures = queue.take_failures();
    // The failures are expected in the order the jobs were asked: the two-byte file, the missing
    // one, then the protected one.
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0].owner, &owner_a);
    EXPECT_EQ(failures[0].what, "preload");
    EXPECT_EQ(failures[0].reason, "the file ends early");
    EXPECT_EQ(failures[1].reason, "cannot open: No such file or directory");
    EXPECT_EQ(failures[2].owner, &owner_b);
    EXPECT_EQ(failures[2].what, "save");
    EXPECT_EQ(failures[2].reason, "it is a read-only file; nothing was changed");
    EXPECT_EQ(read_file(dir.path / "kept.tdl"), "old");
    EXPECT_TRUE(queue.idle());
}

// A load of a save in flight takes that save's state at once: when the save
// then fails, every object that took it is told that the disk keeps the old file.
TEST(FileQueue, ASaveThatFailsAfterOthersLoadedItTellsThemTheDiskHoldsTheOldFile)
{
    TempDir dir;
    const std::string path = (dir.path / "w.tdl").string();
    write(path, "old");
    States states;
    FileQueue queue;
    std::string error;
    Tandrel loaded(48, 1);
    const int owner_c = 3;
    queue.pause();
    ASSERT_TRUE(queue.save(&owner_a, states.next(), path, error)) << error;
    for (const int* owner : {&owner_b, &owner_b, &owner_a})
        ASSERT_EQ(queue.load(owner, loaded, path, error), LoadStatus::loaded) << error;
    // A later save supersedes the one loaded: it is that save which fails.
    ASSERT_TRUE(queue.save(&owner_a, states.next(), path, error)) << error;
    ASSERT_EQ(queue.load(&owner_c, loaded, path, error), LoadStatus::loaded) << error;
    ::chmod(path.c_str(), 0444);
    queue.resume();
    queue.wait_all();
    const std::vector<FileQueue::Failure> failures = queue.take_failures();
    ASSERT_EQ(failures.size(), 3u);
    const std::string reason = "it is a read-only file; nothing was changed";
    EXPECT_EQ(failures[0].owner, &owner_a);
    EXPECT_EQ(failures[0].message(), "couldn't save " + path + ": " + reason);
    EXPECT_EQ(failures[1].owner, &owner_b);
    EXPECT_EQ(failures[1].message(),
              path + " was loaded from a save that then failed (" + reason + "): the file on disk is the old one");
    EXPECT_EQ(failures[2].owner, &owner_c);
    EXPECT_EQ(failures[2].what, "load");
    EXPECT_EQ(read_file(path), "old");
}

// The preloads kept are weighed by the memory their images take, about twice
// their files: two files that fit the budget by their bytes do not by their images.
TEST(FileQueue, ThePreloadBudgetCountsTheMemoryOfTheImages)
{
    TempDir dir;
    Tandrel busy(1536, 2);
    for (int i = 0; i < busy.num_tracks(); ++i) {
        shape::Notes notes;
        for (int s = 0; s < 1536; ++s)
            notes.push_back({s, {static_cast<uint8_t>(40 + i), 100, 3}});
        shape::replace(busy, i, [](TrackPlace& p) { p.state = Playing; }, notes);
    }
    const std::string first = (dir.path / "first.tdl").string(), second = (dir.path / "second.tdl").string();
    std::string error;
    ASSERT_TRUE(save_file(busy, first, error)) << error;
    ASSERT_TRUE(save_file(busy, second, error)) << error;
    const long long file = static_cast<long long>(fs::file_size(first));
    const struct {
        long long budget;
        LoadSource first_from;
    } cases[] = {{2 * file + 1024, LoadSource::disk}, {100 * file, LoadSource::preloaded}};
    for (const auto& c : cases) {
        FileQueue queue(c.budget);
        for (const std::string& path : {first, second})
            ASSERT_TRUE(queue.preload(nullptr, path, error)) << error;
        queue.wait_all();
        Tandrel loaded(48, 1);
        LoadSource from;
        EXPECT_EQ(queue.load(nullptr, loaded, first, error, &from), LoadStatus::loaded) << error;
        EXPECT_EQ(from, c.first_from) << "a budget of " << c.budget << " bytes for two files of " << file;
        EXPECT_EQ(queue.load(nullptr, loaded, second, error, &from), LoadStatus::loaded) << error;
        EXPECT_EQ(from, LoadSource::preloaded) << "the newest preload is always kept";
    }
}

TEST(FileQueue, WhatCanBeRefusedWithoutWritingIsRefusedAtOnce)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    write(dir.path / "protected.tdl", "old");
    ::chmod((dir.path / "protected.tdl").c_str(), 0444);
    // A regular file that a case below uses as if it were a folder, which gives "Not a directory";
    // the folder "none" is never created and gives "No such file or directory".
    write(dir.path / "file", "x");
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {"", "no file name given"},
        {(dir.path / "fifo").string(), "it is a FIFO, not a regular file; nothing was changed"},
        {(dir.path / "protected.tdl").string(), "it is a read-only file; nothing was changed"},
        {(dir.path / "none" / "a.tdl").string(),
         "cannot create a temporary file in its folder (the new file is written there first, then renamed): No such "
         "file or directory"},
        {(dir.path / "file" / "a.tdl").string(),
         "cannot create a temporary file in its folder (the new file is written there first, then renamed): Not a "
         "directory"},
    };
    FileQueue queue;
    Tandrel t(48, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(queue.save(nullptr, t, c.path, error));
        EXPECT_EQ(error, c.reason);
        // Emptied so that the export has to give the reason itself and cannot pass on the text the
        // save left.
        error.clear();
        EXPECT_FALSE(queue.export_midi(nullptr, t, c.path, {}, error));
        EXPECT_EQ(error, c.reason);
        // A refused job must not stay in the queue.
        EXPECT_TRUE(queue.idle());
    }
    EXPECT_EQ(read_file(dir.path / "protected.tdl"), "old");
    // Also shows that finding out whether the folder can be written left no temporary file, and
    // that the folder "none" was not created.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo", "file", "protected.tdl"}));
}

TEST(FileQueue, ASaveRemovesTheTemporaryFilesThatDeadProcessesLeftBesideItsTarget)
{
    TempDir dir;
    const std::string dead = std::to_string(gone_pid()), alive = std::to_string(::getpid());
    // Names the save must leave alone, each differing in one respect from what may be removed. The
    // first is the target itself: it stays in the listing, but with new content.
    const std::vector<std::string> kept = {
        "a.tdl",
        "a.tdl.tmp" + alive + "-7",  // a process that still runs
        "b.tdl.tmp" + dead + "-0",   // another target's
        "a.tdl.tmp" + dead,          // not the pattern
        "a.tdl.tmp" + dead + "-1x",
        "xa.tdl.tmp" + dead + "-1",
    };
    for (const std::string& name : kept)
        write(dir.path / name, "x");
    // These two match in full: the target's name, .tmp, the id of no running process, a dash and
    // digits only.
    write(dir.path / ("a.tdl.tmp" + dead + "-0"), "left");
    write(dir.path / ("a.tdl.tmp" + dead + "-123"), "left");
    FileQueue queue;
    Tandrel t(48, 1);
    std::string error;
    ASSERT_TRUE(queue.save(nullptr, t, (dir.path / "a.tdl").string(), error)) << error;
    queue.wait_all();
    std::vector<std::string> expected = kept;
    // The vectors are compared element by element, and the names above are listed by case, not in
    // order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.entries(), expected);
    EXPECT_EQ(read_file(dir.path / "a.tdl"), bytes_of(t));
}

TEST(FileQueue, AtExitTheWaitIsBoundedAndFailuresGoToStandardError)
{
    TempDir dir;
    Tandrel t(48, 1);
    std::string error;
    {
        FileQueue queue;
        EXPECT_TRUE(queue.finish_at_exit(100));
    }
    // The files not yet written are named, the first three of them, with how many.
    const struct {
        std::vector<std::string> saved;
        std::string told;
    } unwritten[] = {
        {{"early.tdl", "late.tdl"}, "2 files not yet written (early.tdl, late.tdl)"},
        {{"one.tdl"}, "1 file not yet written (one.tdl)"},
        {{"a.tdl", "b.tdl", "c.tdl", "d.tdl", "e.tdl"}, "5 files not yet written (a.tdl, b.tdl, c.tdl and 2 more)"},
    };
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    for (const auto& c : unwritten) {
        FileQueue queue;
        queue.pause();
        for (const std::string& name : c.saved)
            ASSERT_TRUE(queue.save(nullptr, t, name, error)) << error;
        testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(queue.finish_at_exit(200));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "tandrel: quitting after 0 s with " + c.told + "; each is as it was before\n");
        EXPECT_GE(waited, std::chrono::milliseconds(200));
        EXPECT_LT(waited, std::chrono::milliseconds(2000));
    }
    fs::current_path(before);
    {
        FileQueue queue;
        write(dir.path / "later.tdl", "old");
        queue.pause();
        ASSERT_TRUE(queue.save(nullptr, t, (dir.path / "later.tdl").string(), error)) << error;
        ::chmod((dir.path / "later.tdl").c_str(), 0444);
        queue.resume();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(queue.finish_at_exit(5000));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "tandrel: couldn't save " + (dir.path / "later.tdl").string() +
                      ": it is a read-only file; nothing was changed\n");
    }
    EXPECT_EQ(read_file(dir.path / "later.tdl"), "old");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"later.tdl"});
}

// Under pd -rt the host runs SCHED_FIFO; the file thread must not, or a slow
// flush would compete with the audio for the processor.
TEST(FileQueue, TheWorkerRunsAtNormalPriorityWhateverItsCreator)
{
    TempDir dir;
    bool skipped = false;
    std::vector<int> policies;
    // The queue is created on a thread of its own, so that the real-time policy ends with that
    // thread and does not carry over to the tests that follow.
    std::thread rt([&] {
        sched_param fifo{};
        fifo.sched_priority = 1;
        // By default a new thread inherits the policy of its creator, so a queue made after this
        // call gets a real-time worker unless it asks for something else.
        if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &fifo) != 0) {
            // GTEST_SKIP only returns from the function it stands in, so the lambda leaves a flag
            // and the test body skips after the join.
            skipped = true;
            return;
        }
        FileQueue queue;
        Tandrel t(48, 1);
        std::string error;
        // The job is held so that there is still work outstanding while the threads are listed.
        queue.pause();
        EXPECT_TRUE(queue.save(nullptr, t, (dir.path / "a.tdl").string(), error)) << error;
        const std::string self = std::to_string(::gettid());
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            const std::string tid = task.path().filename().string();
            // Leaves out this thread, which is SCHED_FIFO on purpose, and the main thread, whose
            // id equals the process id.
            if (tid == self || tid == std::to_string(::getpid()))
                continue;
            std::ifstream stat(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The second field is the thread's name in parentheses and may itself hold spaces or a
            // parenthesis, so counting starts from the last one. Skipping it and the space after
            // it lands on field 3.
            std::istringstream fields(text.substr(text.rfind(')') + 2));
            std::string field;
            // Fields 3 to 41: the policy is the 41st of the line.
            for (int i = 3; i <= 41 && fields >> field; ++i) {
            }
            // After the loop, field holds the last one read, number 41.
            policies.push_back(std::stoi(field));
        }
        queue.resume();
    });
    rt.join();
    if (skipped)
        GTEST_SKIP() << "no permission to run a thread SCHED_FIFO";
    // The worker, and whatever threads a sanitizer runs.
    ASSERT_FALSE(policies.empty());
    // Read only after the join, so the vector needs no lock.
    for (int policy : policies)
        EXPECT_EQ(policy, SCHED_OTHER);
}

// A load for the bar line gets the file read off the host: the read waits
// behind what the queue is doing, only the owner's latest read is handed
// over, a preload that finishes first serves it, and a missing file is
// refused at once with nothing dropped.
TEST(FileQueue, AReadForTheBarLineIsTheOwnersLatestAndNeverBlocksTheHost)
{
    TempDir dir;
    const std::string a = (dir.path / "a.tdl").string(), b = (dir.path / "b.tdl").string();
    States states;
    FileQueue queue;
    std::string error, path;
    ASSERT_TRUE(save_file(states.next(), a, error)) << error;  // 1 beat
    ASSERT_TRUE(save_file(states.next(), b, error)) << error;  // 2 beats
    std::unique_ptr<Tandrel::Image> image;

    queue.pause();
    EXPECT_EQ(queue.read_for_load(&owner_a, a, image, error), FileQueue::Read::waiting) << error;
    EXPECT_EQ(queue.read_for_load(&owner_a, b, image, error), FileQueue::Read::waiting) << error;
    EXPECT_EQ(queue.read_for_load(&owner_a, (dir.path / "none.tdl").string(), image, error),
              FileQueue::Read::refused);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_EQ(queue.take_read(&owner_a, image, path, error), FileQueue::Read::waiting);
    EXPECT_FALSE(queue.idle());
    queue.resume();
    queue.wait_all();
    ASSERT_EQ(queue.take_read(&owner_a, image, path, error), FileQueue::Read::ready) << error;
    EXPECT_EQ(path, b);
    EXPECT_EQ(image->loop_beats, 2);
    EXPECT_EQ(queue.take_read(&owner_a, image, path, error), FileQueue::Read::none);
    EXPECT_TRUE(queue.idle());

    // A preload that finished while the read waited serves it; one ready
    // when the load is asked serves it at once.
    queue.pause();
    ASSERT_TRUE(queue.preload(nullptr, a, error)) << error;
    EXPECT_EQ(queue.read_for_load(&owner_b, a, image, error), FileQueue::Read::waiting) << error;
    queue.resume();
    queue.wait_all();
    ASSERT_EQ(queue.take_read(&owner_b, image, path, error), FileQueue::Read::ready) << error;
    EXPECT_EQ(image->loop_beats, 1);
    Tandrel loaded(48, 1);
    LoadSource from;
    EXPECT_EQ(queue.load(nullptr, loaded, a, error, &from), LoadStatus::loaded) << error;
    EXPECT_EQ(from, LoadSource::disk);  // the read took the preload
    ASSERT_TRUE(queue.preload(nullptr, b, error)) << error;
    queue.wait_all();
    EXPECT_EQ(queue.read_for_load(&owner_b, b, image, error), FileQueue::Read::ready) << error;
    EXPECT_EQ(image->loop_beats, 2);

    // A read dropped (a later plain load, the object gone) is never handed over.
    queue.pause();
    EXPECT_EQ(queue.read_for_load(&owner_b, a, image, error), FileQueue::Read::waiting) << error;
    queue.drop_read(&owner_b);
    queue.resume();
    queue.wait_all();
    EXPECT_EQ(queue.take_read(&owner_b, image, path, error), FileQueue::Read::none);
    EXPECT_TRUE(queue.idle());
}
