#include "io/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "io/System.h"

namespace tandrel {

std::string system_reason(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

namespace {

bool write_all(int fd, const std::string& bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const long n = sys::write_some(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

size_t last_separator(const std::string& path)
{
    for (size_t at = path.size(); at > 0; --at)
        if (sys::is_separator(path[at - 1]))
            return at - 1;
    return std::string::npos;
}

std::string folder_of(const std::string& path)
{
    const size_t slash = last_separator(path);
    if (slash == std::string::npos)
        return ".";
    const std::string head = path.substr(0, slash);
    return sys::is_root(head) ? path.substr(0, slash + 1) : head;
}

std::string name_of(const std::string& path)
{
    const size_t slash = last_separator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the links of the last part of the path, as open would, but also to
// a target that does not exist yet: saving through a dangling link creates it.
bool follow_links(std::string& path, std::string& error)
{
    for (int hops = 0; hops < 40; ++hops) {
        std::string link;
        const int is_link = sys::read_link(path, link);
        if (is_link == 0)
            return true;
        if (is_link < 0) {
            error = system_reason("cannot follow the link");
            return false;
        }
        path = sys::is_absolute(link) || last_separator(path) == std::string::npos ? link
                                                                                   : folder_of(path) + "/" + link;
    }
    errno = ELOOP;
    error = system_reason("cannot follow the link");
    return false;
}

const char* kind_of(sys::Kind kind)
{
    switch (kind) {
    case sys::Kind::folder:
        return "a folder";
    case sys::Kind::fifo:
        return "a FIFO";
    case sys::Kind::socket:
        return "a socket";
    case sys::Kind::device:
        return "a device";
    default:
        return "not a regular file";
    }
}

// The temporary name keeps as much of the target's name as the folder's name
// limit leaves room for, cut at a character boundary: <name>.tmp<pid>-<n>.
std::string temp_name(const std::string& target, long pid, unsigned long attempt)
{
    const std::string folder = folder_of(target);
    const size_t limit = sys::name_max(folder);
    const std::string suffix = ".tmp" + std::to_string(pid) + "-" + std::to_string(attempt);
    std::string name = name_of(target);
    const size_t room = limit > suffix.size() ? limit - suffix.size() : 0;
    if (name.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    const size_t slash = last_separator(target);
    return (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + name + suffix;
}

// Reads the digits of text from at up to the first other character.
bool digits(const std::string& text, size_t& at, unsigned long& value)
{
    const size_t from = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - from < 12)
        value = value * 10 + static_cast<unsigned long>(text[at++] - '0');
    return at > from;
}

// A process killed in the middle of a save leaves its temporary file beside
// the target; the next save of that target removes it. Only names that a save
// of this very target would have made, of processes that no longer exist.
void remove_leftovers(const std::string& target)
{
    const std::string prefix = folder_of(target) + "/";
    sys::each_name(folder_of(target), [&](const std::string& name) {
        const size_t mark = name.rfind(".tmp");
        if (mark == std::string::npos)
            return;
        size_t at = mark + 4;
        unsigned long pid = 0, attempt = 0;
        if (!digits(name, at, pid) || at >= name.size() || name[at++] != '-' || !digits(name, at, attempt) ||
            at != name.size() || pid == 0 || pid > static_cast<unsigned long>(INT_MAX))
            return;
        if (name_of(temp_name(target, static_cast<long>(pid), attempt)) != name)
            return;
        if (!sys::process_gone(static_cast<long>(pid)))
            return;
        (void)sys::remove_file(prefix + name);
    });
}

void discard(StagedFile& staged)
{
    if (staged.fd >= 0)
        sys::close_file(staged.fd);
    sys::remove_file(staged.temp);
    staged.fd = -1;
}

}  // namespace

std::string resolve_target(const std::string& path)
{
    std::string target = path;
    std::string ignored;
    follow_links(target, ignored);
    std::string folder;
    if (!sys::real_folder(folder_of(target), folder))
        return target;
    return folder + "/" + name_of(target);
}

namespace {

const char* const no_temp_file =
    "cannot create a temporary file in its folder (the new file is written there first, then renamed)";

// What refuses a target before anything is written: not a regular file, or read-only.
bool refuse_target(const std::string& target, bool& exists, sys::Status& old, std::string& error)
{
    exists = sys::status(target, old);
    // Renaming over a FIFO, a device or a socket would replace it with a plain file.
    if (exists && old.kind != sys::Kind::regular) {
        error = std::string("it is ") + kind_of(old.kind) + ", not a regular file; nothing was changed";
        return true;
    }
    // Editors and cp leave a file without write permission alone; so does a save.
    if (exists && old.read_only) {
        error = "it is a read-only file; nothing was changed";
        return true;
    }
    return false;
}

}  // namespace

bool check_target(const std::string& path, std::string& error)
{
    std::string target = path;
    if (!follow_links(target, error))
        return false;
    bool exists;
    sys::Status old;
    if (refuse_target(target, exists, old, error))
        return false;
    sys::Status folder;
    const std::string where = folder_of(target);
    bool usable = sys::status(where, folder);
    if (usable && folder.kind != sys::Kind::folder) {
        errno = ENOTDIR;
        usable = false;
    }
    if (!usable || !sys::folder_writable(where)) {
        error = system_reason(no_temp_file);
        return false;
    }
    return true;
}

bool stage_file(const std::string& path, const std::string& bytes, StagedFile& staged, std::string& error)
{
    staged = StagedFile{};
    staged.target = path;
    if (!follow_links(staged.target, error))
        return false;
    bool exists;
    sys::Status old;
    if (refuse_target(staged.target, exists, old, error))
        return false;
    remove_leftovers(staged.target);
    // A name in use by another save of this process, or left by a process
    // that had its number, is passed over.
    for (unsigned long attempt = 0; staged.fd < 0 && attempt < 1000; ++attempt) {
        staged.temp = temp_name(staged.target, sys::process_id(), attempt);
        staged.fd = sys::create_new(staged.temp);
        if (staged.fd < 0 && errno != EEXIST)
            break;
    }
    if (staged.fd < 0) {
        error = system_reason(no_temp_file);
        return false;
    }
    if (exists)
        sys::copy_mode(staged.fd, old.mode);
    if (!write_all(staged.fd, bytes)) {
        error = system_reason("cannot write");
        discard(staged);
        return false;
    }
    return true;
}

bool commit_file(StagedFile& staged, std::string& error)
{
    if (!sys::flush(staged.fd)) {
        error = system_reason("cannot flush to disk");
        discard(staged);
        return false;
    }
    const int fd = staged.fd;
    staged.fd = -1;
    if (!sys::close_file(fd)) {
        error = system_reason("cannot write");
        discard(staged);
        return false;
    }
    if (!sys::replace(staged.temp, staged.target)) {
        error = system_reason("cannot replace the file");
        discard(staged);
        return false;
    }
    sys::flush_folder(folder_of(staged.target));
    return true;
}

bool replace_file(const std::string& path, const std::string& bytes, std::string& error)
{
    StagedFile staged;
    return stage_file(path, bytes, staged, error) && commit_file(staged, error);
}

}  // namespace tandrel
