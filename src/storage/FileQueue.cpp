#include "storage/FileQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <istream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "midifile/MidiFile.h"
#include "midifile/MidiLoops.h"
#include "io/AtomicFile.h"
#include "io/Catching.h"
#include "io/System.h"

namespace tandrel {

namespace {

long long nanoseconds(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Standard error by write alone, which a signal handler may call.
void write_all(const char* text, size_t size) noexcept
{
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void write_text(const char* text) noexcept
{
    write_all(text, std::strlen(text));
}

void write_number(long value) noexcept
{
    char digits[24];
    size_t at = sizeof digits;
    unsigned long left = value < 0 ? 0 : static_cast<unsigned long>(value);
    do
        digits[--at] = static_cast<char>('0' + left % 10);
    while ((left /= 10) && at > 0);
    write_all(digits + at, sizeof digits - at);
}

// A file read through its descriptor a piece at a time, so that a preload
// holds the image it builds and not the whole file beside it as well. The
// reader seeks only to learn where it is and how much is left.
class FdSource : public std::streambuf {
public:
    explicit FdSource(int fd) : m_fd(fd) {}
    bool failed() const { return m_failed; }

protected:
    int_type underflow() override
    {
        const ssize_t n = read_some(m_buffer, sizeof m_buffer);
        if (n <= 0)
            return traits_type::eof();
        setg(m_buffer, m_buffer, m_buffer + n);
        return traits_type::to_int_type(m_buffer[0]);
    }
    // The event records of a track come in one call: past the buffer, straight
    // into place; the fields between them through the buffer.
    std::streamsize xsgetn(char* s, std::streamsize n) override
    {
        std::streamsize got = 0;
        while (got < n) {
            if (gptr() < egptr()) {
                const std::streamsize k = std::min<std::streamsize>(n - got, egptr() - gptr());
                std::memcpy(s + got, gptr(), static_cast<size_t>(k));
                gbump(static_cast<int>(k));
                got += k;
                continue;
            }
            if (n - got < static_cast<std::streamsize>(sizeof m_buffer)) {
                // A field of a few bytes: the buffer takes the next piece.
                if (traits_type::eq_int_type(underflow(), traits_type::eof()))
                    break;
                continue;
            }
            const ssize_t r = read_some(s + got, static_cast<size_t>(n - got));
            if (r <= 0)
                break;
            got += r;
        }
        return got;
    }
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override
    {
        if (dir == std::ios::cur)
            off -= egptr() - gptr();  // read ahead into the buffer, not yet taken
        const int whence = dir == std::ios::beg ? SEEK_SET : dir == std::ios::end ? SEEK_END : SEEK_CUR;
        const off_t at = ::lseek(m_fd, static_cast<off_t>(off), whence);
        setg(m_buffer, m_buffer, m_buffer);
        return at < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(at));
    }
    pos_type seekpos(pos_type pos, std::ios::openmode which) override
    {
        return seekoff(off_type(pos), std::ios::beg, which);
    }

private:
    ssize_t read_some(char* into, size_t size)
    {
        ssize_t n;
        do
            n = ::read(m_fd, into, size);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            m_failed = true;
        return n;
    }

    int m_fd;
    bool m_failed = false;
    char m_buffer[1 << 16];
};

}  // namespace

std::string FileQueue::Failure::message() const
{
    if (what == "load")
        return path + " was loaded from a save that then failed (" + reason + "): the file on disk is the old one";
    return "couldn't " + what + " " + path + ": " + reason;
}

FileQueue::FileQueue(long long preload_budget) : m_preload_budget(preload_budget)
{
    if (::sem_init(&m_wake, 0, 0) != 0)
        throw std::runtime_error(system_reason("cannot make the file queue"));
}

FileQueue::~FileQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    if (m_started) {
        ::sem_post(&m_wake);
        ::pthread_join(m_worker, nullptr);
    }
    ::sem_destroy(&m_wake);
}

bool FileQueue::push(std::shared_ptr<Job> job, std::string& error)
{
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started) {
            // The worker runs at normal priority whatever the host's (pd -rt
            // runs it SCHED_FIFO), and takes no signal: a handler that waits
            // for the worker must not run on it.
            const int failed = sys::start_thread(m_worker, &FileQueue::start, this);
            if (failed) {
                error = std::string("cannot start the file thread: ") + std::strerror(failed);
                return false;
            }
            m_started = true;
        }
        // Only the newest state of a file is written: a job of the same file
        // that has not started is dropped, and this one goes to the back.
        // Everything that may run out of memory comes before the first change.
        // A read (a preload's or a load's) is never superseded, nor supersedes.
        const bool preload = job->kind == Kind::preload || job->kind == Kind::read;
        auto waiting = m_waiting.find(job->target);
        const bool supersedes = !preload && waiting != m_waiting.end();
        if (supersedes)
            // A superseded export's notes take a while to free: the worker does it.
            m_superseded.push_back(*waiting->second);
        else if (!preload)
            waiting = m_waiting.emplace(job->target, m_jobs.end()).first;
        try {
            m_jobs.push_back(job);
        } catch (...) {
            if (!supersedes && !preload)
                m_waiting.erase(waiting);
            throw;
        }
        if (supersedes) {
            // Whoever loaded the superseded bytes learns whether this save is written.
            job->takers.swap((*waiting->second)->takers);
            m_jobs.erase(waiting->second);
        }
        if (!preload)
            waiting->second = std::prev(m_jobs.end());
        if (!supersedes)
            ++m_outstanding;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    ::sem_post(&m_wake);
    return true;
}

bool FileQueue::save(Owner owner, const Tandrel& container, const std::string& path, std::string& error)
{
    if (path.empty()) {
        error = "no file name given";
        return false;
    }
    return catching(error, [&] {
        auto job = std::make_shared<Job>();
        job->kind = Kind::save;
        job->owner = owner;
        job->path = path;
        std::string bytes;
        if (!check_target(path, error) || !save_bytes(container, bytes, error))
            return false;
        job->bytes = std::make_shared<const std::string>(std::move(bytes));
        job->target = resolve_target(path);
        return push(std::move(job), error);
    });
}

bool FileQueue::export_midi(Owner owner, const Tandrel& container, const std::string& path,
                            const ExportOptions& options, std::string& error)
{
    if (path.empty()) {
        error = "no file name given";
        return false;
    }
    return catching(error, [&] {
        auto job = std::make_shared<Job>();
        job->kind = Kind::export_midi;
        job->owner = owner;
        job->path = path;
        // Only the loops' places and notes here; the worker plays them into the song.
        job->loops = std::make_unique<LoopsSnapshot>();
        if (!snapshot_loops(container, options, *job->loops, error) || !check_target(path, error))
            return false;
        job->target = resolve_target(path);
        return push(std::move(job), error);
    });
}

bool FileQueue::preload(Owner owner, const std::string& path, std::string& error)
{
    if (path.empty()) {
        error = "no file name given";
        return false;
    }
    return catching(error, [&] {
        auto job = std::make_shared<Job>();
        job->kind = Kind::preload;
        job->owner = owner;
        job->path = path;
        job->target = resolve_target(path);
        return push(std::move(job), error);
    });
}

bool FileQueue::identity_of(int fd, const std::string& path, Identity& id)
{
    struct stat st;
    if (fd >= 0 ? ::fstat(fd, &st) != 0 : !sys::stat_path(path, st))
        return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime_ns = sys::modified_ns(st);
    id.ctime_ns = sys::changed_ns(st);
    return true;
}

// The newest state of the file asked for: the bytes of a save in flight
// (whose failure owner will be told of), else a preload kept of it, taken
// out to serve this load alone.
bool FileQueue::newest_state(Owner owner, const std::string& path, std::shared_ptr<const std::string>& staged,
                             LoopImagePtr& kept, Identity& identity, std::string& error)
{
    return catching(error, [&] {
        const std::string target = resolve_target(path);
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<Job> newest;
        if (const auto waiting = m_waiting.find(target); waiting != m_waiting.end())
            newest = *waiting->second;
        else if (m_running && (m_running->kind == Kind::save || m_running->kind == Kind::export_midi) &&
                 m_running->target == target)
            newest = m_running;
        if (newest && newest->kind == Kind::export_midi) {
            error = "it is being exported as a MIDI file, which is not a loop file";
            return false;
        }
        if (newest) {
            staged = newest->bytes;
            auto& takers = newest->takers;
            if (owner != newest->owner && std::find(takers.begin(), takers.end(), owner) == takers.end())
                takers.push_back(owner);
        } else if (const auto found = m_preloads.find(target); found != m_preloads.end()) {
            kept = std::move(found->second.image);
            identity = found->second.identity;
            m_preloads.erase(found);
        }
        return true;
    });
}

LoadStatus FileQueue::load(Owner owner, Tandrel& container, const std::string& path, std::string& error,
                           LoadSource* from)
{
    if (from)
        *from = LoadSource::none;
    std::shared_ptr<const std::string> staged;
    LoopImagePtr image;
    Identity identity;
    if (!newest_state(owner, path, staged, image, identity, error))
        return LoadStatus::rejected;
    if (staged) {
        if (from)
            *from = LoadSource::staged;
        image = read_loop_image(*staged, error);
        const bool loaded = image && apply_loop_image(container, *image, error);
        discard(std::move(image));
        return loaded ? LoadStatus::loaded : LoadStatus::rejected;
    }
    // A preload serves a file that has not changed since it was read.
    Identity now;
    if (image && identity_of(-1, path, now) && now == identity) {
        if (from)
            *from = LoadSource::preloaded;
        const bool loaded = apply_loop_image(container, *image, error);
        discard(std::move(image));
        return loaded ? LoadStatus::loaded : LoadStatus::rejected;
    }
    discard(std::move(image));
    if (from)
        *from = LoadSource::disk;
    LoopImagePtr spent;
    const LoadStatus status = load_file(container, path, error, &spent);
    discard(std::move(spent));
    return status;
}

FileQueue::Read FileQueue::read_for_load(Owner owner, const std::string& path,
                                          std::unique_ptr<Tandrel::Image>& image, std::string& error)
{
    if (path.empty()) {
        error = "no file name given";
        return Read::refused;
    }
    std::shared_ptr<const std::string> staged;
    LoopImagePtr kept;
    Identity identity;
    if (!newest_state(owner, path, staged, kept, identity, error))
        return Read::refused;
    if (staged) {
        LoopImagePtr read = read_loop_image(*staged, error);
        if (!read)
            return Read::refused;
        image = take_container_image(*read);
        discard(std::move(read));
        drop_read(owner);
        return Read::ready;
    }
    // Only the file's identity is asked of the disk here, as a load from a preload asks it.
    Identity now;
    if (kept && identity_of(-1, path, now) && now == identity) {
        image = take_container_image(*kept);
        discard(std::move(kept));
        drop_read(owner);
        return Read::ready;
    }
    discard(std::move(kept));
    // A file that is not there is said at once, and changes nothing.
    if (!identity_of(-1, path, now)) {
        error = system_reason("cannot open");
        return Read::refused;
    }
    const bool queued = catching(error, [&] {
        auto job = std::make_shared<Job>();
        job->kind = Kind::read;
        job->owner = owner;
        job->path = path;
        job->target = resolve_target(path);
        drop_read(owner);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Reading& slot = m_reads[owner];
            slot.job = job;
            slot.path = path;
        }
        if (push(job, error))
            return true;
        drop_read(owner);
        return false;
    });
    return queued ? Read::waiting : Read::refused;
}

FileQueue::Read FileQueue::take_read(Owner owner, std::unique_ptr<Tandrel::Image>& image, std::string& path,
                                     std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto slot = m_reads.find(owner);
    if (slot == m_reads.end())
        return Read::none;
    if (!slot->second.done)
        return Read::waiting;
    path = std::move(slot->second.path);
    const bool read = slot->second.image != nullptr;
    if (read)
        image = std::move(slot->second.image);
    else
        error = std::move(slot->second.error);
    m_reads.erase(slot);
    --m_unread;
    return read ? Read::ready : Read::refused;
}

void FileQueue::drop_read(Owner owner)
{
    std::unique_ptr<Tandrel::Image> spent;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto slot = m_reads.find(owner);
        if (slot == m_reads.end())
            return;
        if (slot->second.done)
            --m_unread;
        spent = std::move(slot->second.image);
        m_reads.erase(slot);
    }
    discard(std::move(spent));
}

void FileQueue::discard(std::unique_ptr<Tandrel::Image> image) noexcept
{
    if (!image)
        return;
    try {
        discard(wrap_container_image(std::move(image)));
    } catch (const std::exception&) {
        // No room to hand it over: it is freed here.
    }
}

// Into the worker's hands; freed here only when there is no room to hand it over.
void FileQueue::discard(LoopImagePtr image) noexcept
{
    if (!image)
        return;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started || m_exiting)
            return;  // image goes out of scope here: a quitting worker frees nothing
        m_discarded.push_back(std::move(image));
    } catch (const std::exception&) {
        return;
    }
    ::sem_post(&m_wake);
}

void FileQueue::wait_all()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_outstanding == 0; });
}

void FileQueue::pause()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paused = true;
}

void FileQueue::resume()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paused = false;
    }
    ::sem_post(&m_wake);
}

// The host looks often (every few milliseconds while jobs are in flight):
// without a failure to take it takes no lock, so that a signal that ends the
// process while the host looks cannot leave the lock held against the worker.
std::vector<FileQueue::Failure> FileQueue::take_failures()
{
    if (m_untold == 0)
        return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_untold = 0;
    return std::exchange(m_failures, {});
}

bool FileQueue::idle()
{
    return m_outstanding == 0 && m_untold == 0 && m_unread == 0;
}

void* FileQueue::start(void* self)
{
    static_cast<FileQueue*>(self)->run();
    return nullptr;
}

void FileQueue::run()
{
    for (;;) {
        while (::sem_wait(&m_wake) != 0 && errno == EINTR) {
        }
        for (;;) {
            if (m_exiting)
                tell_at_exit();
            std::shared_ptr<Job> job;
            std::vector<std::shared_ptr<Job>> superseded;
            std::vector<LoopImagePtr> discarded;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_exiting) {
                    superseded.swap(m_superseded);
                    discarded.swap(m_discarded);
                }
                if (m_stopping && (m_jobs.empty() || m_abandoned))
                    return;
                if (m_jobs.empty() || m_abandoned || (m_paused && !m_stopping))
                    break;
                job = m_jobs.front();
                const bool exiting = m_exiting;
                if (exiting)
                    m_spent.splice(m_spent.end(), m_jobs, m_jobs.begin());
                else
                    m_jobs.pop_front();
                if (job->kind == Kind::save || job->kind == Kind::export_midi) {
                    const auto name = m_waiting.find(job->target);
                    if (exiting)
                        m_spent_names.push_back(m_waiting.extract(name));
                    else
                        m_waiting.erase(name);
                }
                m_running = job;
            }
            work(*job);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_running.reset();
                --m_outstanding;
                if (m_exiting)
                    m_spent.push_back(std::move(job));
            }
            m_done.notify_all();
        }
    }
}

void FileQueue::fail(const Job& job, std::string reason)
{
    static const char* const names[] = {"save", "export", "preload", "load"};
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failures.push_back({job.owner, names[static_cast<int>(job.kind)], job.path, reason});
        ++m_untold;
        // The objects that loaded the save in flight hold loops that are not on disk.
        for (Owner taker : job.takers) {
            m_failures.push_back({taker, "load", job.path, reason});
            ++m_untold;
        }
    } catch (const std::exception&) {
        // Out of memory for the report: the file itself is as it was.
    }
}

void FileQueue::work(Job& job)
{
    std::string error;
    bool ok = false;
    switch (job.kind) {
    case Kind::save:
        ok = replace_file(job.target, *job.bytes, error);
        break;
    case Kind::export_midi:
        ok = catching(error, [&] {
            std::string bytes;
            MidiSong song;
            const bool done = snapshot_song(*job.loops, song, error) && midi_bytes(song, bytes, error) &&
                              replace_file(job.target, bytes, error);
            if (!m_exiting)
                job.loops.reset();
            return done;
        });
        break;
    case Kind::preload:
        // No load will follow one that a quitting process has not yet read.
        if (m_exiting)
            return;
        ok = catching(error, [&] {
            Identity identity;
            LoopImagePtr image = read_file(job, identity, error);
            if (!image)
                return false;
            keep_preload(job.target, identity, std::move(image));
            return true;
        });
        break;
    case Kind::read:
        if (!m_exiting)
            read_for(job);
        return;
    }
    if (!ok)
        fail(job, error);
}

LoopImagePtr FileQueue::read_file(const Job& job, Identity& identity, std::string& error)
{
    const int fd = sys::open_for_reading(job.path);
    if (fd < 0) {
        error = system_reason("cannot open");
        return nullptr;
    }
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{fd};
    struct stat st;
    if (!identity_of(fd, job.path, identity) || ::fstat(fd, &st) != 0) {
        error = system_reason("cannot read");
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return nullptr;
    }
    const auto source = std::make_unique<FdSource>(fd);
    std::istream in(source.get());
    LoopImagePtr image = read_loop_image(in, error);
    if (source->failed()) {
        error = system_reason("cannot read");
        image.reset();
    }
    return image;
}

// A preload of the file that finished while this read waited serves it, as
// it would have served the load.
void FileQueue::read_for(Job& job)
{
    std::string error;
    LoopImagePtr image;
    catching(error, [&] {
        LoopImagePtr kept;
        Identity kept_identity, now;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (const auto found = m_preloads.find(job.target); found != m_preloads.end()) {
                kept = std::move(found->second.image);
                kept_identity = found->second.identity;
                m_preloads.erase(found);
            }
        }
        if (kept && identity_of(-1, job.path, now) && now == kept_identity)
            image = std::move(kept);
        else
            image = read_file(job, now, error);
        return image != nullptr;
    });
    std::unique_ptr<Tandrel::Image> taken;
    if (image)
        catching(error, [&] {
            taken = take_container_image(*image);
            return true;
        });
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto slot = m_reads.find(job.owner);
    // A later load of the owner's took the slot: this one is spent.
    if (slot == m_reads.end() || slot->second.job.get() != &job)
        return;
    slot->second.done = true;
    slot->second.image = std::move(taken);
    if (!slot->second.image)
        slot->second.error = error.empty() ? "cannot read it" : error;
    slot->second.job.reset();
    ++m_unread;
}

void FileQueue::keep_preload(const std::string& target, Identity identity, LoopImagePtr image)
{
    const size_t bytes = loop_image_bytes(*image);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_preloads[target] = Preloaded{identity, std::move(image), bytes, ++m_preload_order};
    long long total = 0;
    for (const auto& [name, kept] : m_preloads)
        total += static_cast<long long>(kept.bytes);
    while (total > m_preload_budget && m_preloads.size() > 1) {
        auto oldest = m_preloads.begin();
        for (auto it = m_preloads.begin(); it != m_preloads.end(); ++it)
            if (it->second.order < oldest->second.order)
                oldest = it;
        total -= static_cast<long long>(oldest->second.bytes);
        m_preloads.erase(oldest);
    }
}

// Pd no longer reads its clock: the worker tells what failed itself.
void FileQueue::tell_at_exit()
{
    if (m_untold == 0)
        return;
    std::vector<Failure> failures;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        failures.swap(m_failures);
    }
    for (const Failure& f : failures) {
        const std::string line = "tandrel: " + f.message() + "\n";
        write_all(line.data(), line.size());
    }
    // Only now: the exit's wait ends once every failure has been told, not taken.
    m_untold -= static_cast<long>(failures.size());
}

bool FileQueue::finish_at_exit(long bound_ms) noexcept
{
    m_exiting = true;
    ::sem_post(&m_wake);
    timespec start{}, now{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (m_outstanding == 0 && m_untold == 0)
            return true;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (nanoseconds(now) - nanoseconds(start) >= bound_ms * 1000000LL)
            break;
        timespec pause{0, 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    // The job running may still finish before the process ends; none starts after it.
    m_abandoned = true;
    const long left = m_outstanding;
    if (left > 0)
        name_unwritten(left, bound_ms);
    return false;
}

// The files still to write, by the names they were given: the first few
// and how many. Only a lock that is free is taken, and only briefly (the
// worker holds it for moments), nor is anything allocated: this may run in a
// signal handler that stopped the host inside the queue. Without the lock the
// count alone is told.
void FileQueue::name_unwritten(long left, long bound_ms) noexcept
{
    constexpr int named_at_most = 3;
    bool locked = false;
    for (int tries = 0; tries < 50 && !locked; ++tries) {
        locked = m_mutex.try_lock();
        if (!locked) {
            timespec pause{0, 1000000L};
            ::nanosleep(&pause, nullptr);
        }
    }
    const Job* named[named_at_most];
    int shown = 0;
    long files = left;
    if (locked) {
        files = 0;
        auto name = [&](const Job* job) {
            if (job->kind == Kind::preload || job->kind == Kind::read)
                return;  // reads nothing once the process quits, and writes nothing
            if (shown < named_at_most)
                named[shown++] = job;
            ++files;
        };
        if (m_running)
            name(m_running.get());
        for (const auto& job : m_jobs)
            name(job.get());
    }
    if (files > 0) {
        write_text("tandrel: quitting after ");
        write_number(bound_ms / 1000);
        write_text(" s with ");
        write_number(files);
        write_text(files == 1 ? " file" : " files");
        write_text(" not yet written");
        for (int i = 0; i < shown; ++i) {
            write_text(i == 0 ? " (" : ", ");
            write_text(named[i]->path.c_str());
        }
        if (shown > 0 && files > shown) {
            write_text(" and ");
            write_number(files - shown);
            write_text(" more");
        }
        write_text(shown > 0 ? "); each is as it was before\n" : "; each is as it was before\n");
    }
    if (locked)
        m_mutex.unlock();
}

}  // namespace tandrel
