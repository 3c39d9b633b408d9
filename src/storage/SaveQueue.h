#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/AtomicFile.h"
#include "loopfile/LoopFile.h"

namespace tandrel {

class Tandrel;

// Saves whose slow half runs beside the host: the caller's thread serialises
// the container and writes the new file beside its target (into the page
// cache) at once; a worker thread then flushes it to disk and renames it into
// place, one save after the other in the order they were asked.
class SaveQueue {
public:
    struct Failure {
        std::string path;
        std::string reason;
    };

    SaveQueue() = default;
    SaveQueue(const SaveQueue&) = delete;
    SaveQueue& operator=(const SaveQueue&) = delete;
    // Waits for the saves in flight.
    ~SaveQueue();

    // False, with the reason, when the file cannot be staged; its flush and
    // rename are then left to the worker.
    bool save(const Tandrel& container, const std::string& path, std::string& error);
    // Returns once no save of the file that path names is in flight.
    void wait_for(const std::string& path);
    // A load of path, once the saves of that file in flight are done, so that
    // it reads what was saved.
    LoadStatus load(Tandrel& container, const std::string& path, std::string& error);
    void wait_all();
    // The saves that failed on the worker since the last call, oldest first.
    std::vector<Failure> take_failures();
    // No save in flight and no failure waiting to be taken.
    bool idle();

private:
    struct Job {
        std::string path;      // as the caller gave it
        std::string resolved;  // the file it names
        StagedFile staged;
    };

    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;  // the front one is being committed
    std::vector<Failure> m_failures;
    bool m_stopping = false;
    std::thread m_worker;  // started by the first save
};

}  // namespace tandrel
