#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "loopfile/LoopFile.h"

namespace tandrel {

class Tandrel;
struct ExportOptions;
struct LoopsSnapshot;

// Where a load took its file from.
enum class LoadSource { none, staged, preloaded, disk };

// Every file operation of a process, whichever object asks, in the order
// asked: the host's thread only takes what it needs (a save's bytes, an
// export's notes) and checks what it can without writing; one worker thread,
// at normal priority, writes each file beside its target, flushes it and
// renames it into place. Nothing touches the disk while a job waits, so a
// waiting job holds no file descriptor and leaves no file behind; a later
// save or export of a file supersedes one that has not started, since only
// the newest state of a file matters. A load applies before it returns, from
// the newest state of its file that was asked for: the bytes of a save still
// in flight, a preloaded image of an unchanged file, or the file itself.
class FileQueue {
public:
    using Owner = const void*;  // who asked: its failures are told to it
    struct Failure {
        Owner owner;
        // "save", "export", "preload"; "load" to an object that loaded a
        // save of another while it was in flight, when that save then failed
        std::string what;
        std::string path;  // as the caller gave it
        std::string reason;
        // What the console says, after "tandrel: ".
        std::string message() const;
    };

    // The preloads kept, dropped oldest first beyond this many bytes of
    // memory (the newest is always kept): an image takes about twice its file.
    static constexpr long long default_preload_budget = 256LL << 20;

    explicit FileQueue(long long preload_budget = default_preload_budget);
    FileQueue(const FileQueue&) = delete;
    FileQueue& operator=(const FileQueue&) = delete;
    // Finishes every job; a process's own queue is never destroyed (see finish_at_exit).
    ~FileQueue();

    // False, with the reason, when the job is refused at once; what fails
    // later is told through take_failures.
    bool save(Owner owner, const Tandrel& container, const std::string& path, std::string& error);
    bool export_midi(Owner owner, const Tandrel& container, const std::string& path, const ExportOptions& options,
                     std::string& error);
    // Reads and checks the file on the worker, for a later load of it.
    bool preload(Owner owner, const std::string& path, std::string& error);
    // A load of a save in flight is told, as that save's owner is, when the
    // save then fails: what owner loaded is not on disk.
    LoadStatus load(Owner owner, Tandrel& container, const std::string& path, std::string& error,
                    LoadSource* from = nullptr);

    // A load that waits for the bar line (Tandrel::restore_at_bar): the newest
    // state of the file as the container's image, ready at once (a save in
    // flight, read here as load reads it; a preload of the unchanged file) or
    // read on the worker for take_read, so that the host never waits on the
    // disk for it. Unless it is refused, a read the owner still waited for
    // is dropped: the later load wins.
    enum class Read { none, ready, waiting, refused };
    Read read_for_load(Owner owner, const std::string& path, std::unique_ptr<Tandrel::Image>& image,
                       std::string& error);
    // The owner's read once the worker has done it: ready with the image, or
    // refused with why (a missing file too); waiting before; none when
    // nothing waits. path is as the load gave it.
    Read take_read(Owner owner, std::unique_ptr<Tandrel::Image>& image, std::string& path, std::string& error);
    // Whether any owner's read is done: the host looks every few
    // milliseconds, and asks take_read (which locks) only then, as
    // take_failures takes no lock without a failure: a signal that ends the
    // process while the host holds the lock would leave the worker unable to
    // finish the saves the exit waits for.
    bool reads_done() const { return m_unread != 0; }
    // The owner's read is no longer wanted (a later load, the object gone).
    void drop_read(Owner owner);
    // What a load replaced, freed on the worker.
    void discard(std::unique_ptr<Tandrel::Image> image) noexcept;

    void wait_all();
    // Holds the worker before its next job, and lets it go on: how tests and
    // benchmarks catch jobs while they wait, as slow storage would.
    void pause();
    void resume();
    std::vector<Failure> take_failures();
    // No job in flight and no failure waiting to be taken.
    bool idle();

    // For the process's exit, even from inside a signal handler: waits at most
    // bound_ms for the jobs in flight, with no lock and no call of the host;
    // the worker then writes failures to standard error itself. A job still
    // running when the bound passes leaves its target as it was (a rename is
    // the only change a job makes to it), and standard error names the files
    // not yet written (the first few, and how many). True when everything
    // was written.
    bool finish_at_exit(long bound_ms) noexcept;

private:
    enum class Kind { save, export_midi, preload, read };
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long long mtime_ns = 0, ctime_ns = 0;
        bool operator==(const Identity& o) const
        {
            return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
        }
    };
    struct Job {
        Kind kind;
        Owner owner;
        std::string path;    // as the caller gave it
        std::string target;  // the file it names
        std::shared_ptr<const std::string> bytes;  // a save's file
        std::vector<Owner> takers;  // who loaded those bytes, besides owner (under the lock)
        std::unique_ptr<LoopsSnapshot> loops;      // an export's loops, played and encoded on the worker
    };
    using Jobs = std::list<std::shared_ptr<Job>>;
    // A read for a load at the bar line: the job that reads it, and once
    // done what it found.
    struct Reading {
        std::shared_ptr<Job> job;
        std::string path;
        bool done = false;
        std::unique_ptr<Tandrel::Image> image;
        std::string error;
    };
    struct Preloaded {
        Identity identity;
        LoopImagePtr image;
        size_t bytes;  // of memory
        unsigned long long order;
    };

    bool push(std::shared_ptr<Job> job, std::string& error);
    bool newest_state(Owner owner, const std::string& path, std::shared_ptr<const std::string>& staged,
                      LoopImagePtr& kept, Identity& identity, std::string& error);
    static void* start(void* self);
    void run();
    void work(Job& job);
    void fail(const Job& job, std::string reason);
    void keep_preload(const std::string& target, Identity identity, LoopImagePtr image);
    LoopImagePtr read_file(const Job& job, Identity& identity, std::string& error);
    void read_for(Job& job);
    void discard(LoopImagePtr image) noexcept;
    void tell_at_exit();
    void name_unwritten(long left, long bound_ms) noexcept;
    static bool identity_of(int fd, const std::string& path, Identity& id);

    std::mutex m_mutex;
    std::condition_variable m_done;
    Jobs m_jobs;                                              // waiting, oldest first
    std::unordered_map<std::string, Jobs::iterator> m_waiting;  // the waiting job of each target
    std::shared_ptr<Job> m_running;
    std::vector<std::shared_ptr<Job>> m_superseded;  // freed by the worker, off the host's thread
    // What loads replaced (rings, tracks), freed by the worker: a large
    // file's rings take milliseconds to give back.
    std::vector<LoopImagePtr> m_discarded;
    // While the process quits, the host may have been stopped by a signal
    // inside malloc: the worker then frees nothing the host allocated.
    Jobs m_spent;
    std::vector<std::unordered_map<std::string, Jobs::iterator>::node_type> m_spent_names;
    std::vector<Failure> m_failures;
    std::map<std::string, Preloaded> m_preloads;
    std::map<Owner, Reading> m_reads;
    const long long m_preload_budget;
    unsigned long long m_preload_order = 0;
    bool m_stopping = false;
    bool m_paused = false;
    bool m_started = false;
    pthread_t m_worker{};
    sem_t m_wake;
    // Read without the lock at exit.
    std::atomic<long> m_outstanding{0};  // jobs asked and not finished
    std::atomic<long> m_untold{0};       // failures not yet taken
    std::atomic<long> m_unread{0};       // reads done and not yet taken
    std::atomic<bool> m_exiting{false};
    std::atomic<bool> m_abandoned{false};
};

}  // namespace tandrel
