/*
 * Splits a save between two threads. save() stages the file on the caller's thread and queues a
 * job; run() commits the front job with m_mutex released and pops it only afterwards, so a job
 * stays in m_jobs until its commit has ended, which is what the waiting calls test. The one
 * condition variable announces new work, finished work and stopping alike, so every notify wakes
 * all waiters and each rechecks its own condition.
 */
#include "storage/SaveQueue.h"

#include <exception>
#include <utility>

#include "loopfile/LoopFile.h"

namespace tandrel {

SaveQueue::~SaveQueue()
{
    {
        // The lock ends with this block: the worker needs the mutex to finish its jobs, so joining
        // while holding it would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

bool SaveQueue::save(const Tandrel& container, const std::string& path, std::string& error)
{
    Job job;
    if (!stage_save(container, path, job.staged, error))
        return false;
    try {
        job.path = path;
        job.resolved = resolve_target(job.staged.target);
        // Not joinable means no worker has been started yet.
        if (!m_worker.joinable())
            m_worker = std::thread([this] { run(); });
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    } catch (const std::exception&) {
        // Without a thread or the room to queue it, the save finishes here.
        return commit_file(job.staged, error);
    }
    m_changed.notify_all();
    return true;
}

void SaveQueue::wait_for(const std::string& path)
{
    const std::string resolved = resolve_target(path);
    std::unique_lock<std::mutex> lock(m_mutex);
    // The whole queue is searched, since one file may be queued more than once.
    m_changed.wait(lock, [&] {
        for (const Job& job : m_jobs)
            if (job.resolved == resolved)
                return false;
        return true;
    });
}

LoadStatus SaveQueue::load(Tandrel& container, const std::string& path, std::string& error)
{
    wait_for(path);
    return load_file(container, path, error);
}

void SaveQueue::wait_all()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_jobs.empty(); });
}

std::vector<SaveQueue::Failure> SaveQueue::take_failures()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Leaves the list empty, so each failure is handed out once.
    return std::exchange(m_failures, {});
}

bool SaveQueue::idle()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.empty() && m_failures.empty();
}

void SaveQueue::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Stopping still finishes every save that was asked for.
        m_changed.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        // Empty here can only mean stopping, as the wait ends for nothing else.
        if (m_jobs.empty())
            return;
        StagedFile staged = m_jobs.front().staged;
        lock.unlock();
        std::string error;
        const bool ok = commit_file(staged, error);
        lock.lock();
        if (!ok)
            m_failures.push_back({m_jobs.front().path, error});
        m_jobs.pop_front();
        m_changed.notify_all();
    }
}

}  // namespace tandrel
