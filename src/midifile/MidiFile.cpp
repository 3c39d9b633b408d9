#include "midifile/MidiFile.h"

#include "storage/Catching.h"

// smf.h includes glib.h inside its extern "C", which glib's C++ parts do not survive.
#include <glib.h>
#include <smf.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "storage/AtomicFile.h"

namespace tandrel {

namespace {

// Far beyond any clip or session; a larger file is not one of them.
constexpr int64_t max_file_bytes = 16 << 20;
constexpr int64_t max_ticks = std::numeric_limits<int>::max() / 2;

struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};
using SmfPtr = std::unique_ptr<smf_t, SmfDeleter>;

// libsmf reports through glib's log; while it works, its messages are
// collected here instead of going to the terminal, and the first one that
// tells of a fault becomes the reason of the failure.
class SmfLog {
public:
    SmfLog()
    {
        m_handler = g_log_set_handler("libsmf",
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            &SmfLog::collect, this);
    }
    ~SmfLog() { g_log_remove_handler("libsmf", m_handler); }
    SmfLog(const SmfLog&) = delete;
    SmfLog& operator=(const SmfLog&) = delete;

    // The first fault reported, without libsmf's prefix; empty when none.
    const std::string& fault() const { return m_fault; }

private:
    static void collect(const gchar*, GLogLevelFlags, const gchar* message, gpointer self)
    {
        auto& log = *static_cast<SmfLog*>(self);
        std::string text = message ? message : "";
        // Said at the end of every file, however sound.
        if (text.find("no more chunks left") != std::string::npos || !log.m_fault.empty())
            return;
        for (const char* prefix : {"SMF error: ", "SMF warning: "})
            if (text.rfind(prefix, 0) == 0)
                text.erase(0, std::char_traits<char>::length(prefix));
        if (!text.empty() && text.back() == '.')
            text.pop_back();
        log.m_fault = text;
    }

    guint m_handler;
    std::string m_fault;
};

bool add(smf_track_t* track, smf_event_t* event, int delta, std::string& error)
{
    if (!event) {
        error = "cannot make a MIDI event";
        return false;
    }
    smf_track_add_event_delta_pulses(track, event, delta);
    return true;
}

bool add_meta(smf_track_t* track, std::initializer_list<unsigned char> bytes, std::string& error)
{
    std::vector<unsigned char> data(bytes);
    return add(track, smf_event_new_from_pointer(data.data(), static_cast<int>(data.size())), 0, error);
}

bool add_text(smf_track_t* track, int type, const std::string& text, std::string& error)
{
    return add(track, smf_event_new_textual(type, text.c_str()), 0, error);
}

smf_track_t* new_track(smf_t* smf, std::string& error)
{
    smf_track_t* track = smf_track_new();
    if (!track)
        error = "cannot make a MIDI track";
    else
        smf_add_track(smf, track);
    return track;
}

struct Timed {
    int64_t time;
    int order;  // at one tick: notes that end, then notes that start, then notes of no length that end
    unsigned char status, key, velocity;
};

bool write_track(smf_t* smf, const MidiTrack& t, std::string& error)
{
    smf_track_t* track = new_track(smf, error);
    if (!track || !add_text(track, 0x03, t.name, error))
        return false;
    for (const std::string& text : t.texts)
        if (!add_text(track, 0x01, text, error))
            return false;
    std::vector<Timed> events;
    events.reserve(t.notes.size() * 2);
    for (const MidiNote& n : t.notes) {
        const auto channel = static_cast<unsigned char>(n.channel & 0x0f);
        events.push_back({n.start, 1, static_cast<unsigned char>(0x90 | channel), n.key, n.velocity});
        events.push_back({n.start + n.length, n.length == 0 ? 2 : 0, static_cast<unsigned char>(0x80 | channel),
                          n.key, 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) {
        return a.time != b.time ? a.time < b.time : a.order < b.order;
    });
    int64_t now = 0;
    for (const Timed& e : events) {
        if (e.time < 0 || e.time > max_ticks || e.key > 127 || e.velocity > 127) {
            error = "a note out of range in " + t.name;
            return false;
        }
        if (!add(track, smf_event_new_from_bytes(e.status, e.key, e.velocity), static_cast<int>(e.time - now),
                 error))
            return false;
        now = e.time;
    }
    const int64_t end = std::max(t.end, now);
    if (end > max_ticks || smf_track_add_eot_pulses(track, static_cast<int>(end)) != 0) {
        error = "cannot end " + t.name;
        return false;
    }
    return true;
}

// libsmf writes only to a path: a file in memory gives it one, so that the
// bytes can reach the atomic writer like those of every other file.
bool saved_bytes(smf_t* smf, std::string& bytes, std::string& error)
{
    const int fd = memfd_create("tandrel-midi", MFD_CLOEXEC);
    if (fd < 0) {
        error = system_reason("cannot make a file in memory");
        return false;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    bool ok = smf_save(smf, path.c_str()) == 0;
    if (!ok) {
        error = "cannot write the MIDI file";
    } else {
        const off_t size = ::lseek(fd, 0, SEEK_END);
        bytes.assign(size > 0 ? static_cast<size_t>(size) : 0, '\0');
        size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t n = ::pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = system_reason("cannot read the file in memory");
                ok = false;
            } else {
                done += static_cast<size_t>(n);
            }
        }
        if (ok && size <= 0) {
            error = "the MIDI file came out empty";
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

std::string meta_text(const smf_event_t* e)
{
    // FF type length text, the length a variable-length number
    int i = 2;
    uint32_t length = 0;
    while (i < e->midi_buffer_length) {
        const unsigned char b = e->midi_buffer[i++];
        length = (length << 7) | (b & 0x7f);
        if (!(b & 0x80))
            break;
    }
    const uint32_t left = static_cast<uint32_t>(e->midi_buffer_length - i);
    return std::string(reinterpret_cast<const char*>(e->midi_buffer + i), std::min(length, left));
}

bool read_track(smf_track_t* track, MidiTrack& t, double& bpm, bool& have_tempo, std::string& error)
{
    std::map<std::pair<int, int>, std::deque<std::pair<int64_t, uint8_t>>> held;  // (channel, key) to (start, velocity)
    auto finish = [&](int channel, int key, int64_t end) {
        auto found = held.find({channel, key});
        if (found == held.end() || found->second.empty())
            return;
        const auto [start, velocity] = found->second.front();
        found->second.pop_front();
        t.notes.push_back({start, end - start, static_cast<uint8_t>(channel), static_cast<uint8_t>(key), velocity});
    };
    for (int i = 1; i <= track->number_of_events; ++i) {
        const smf_event_t* e = smf_track_get_event_by_number(track, i);
        if (!e || e->midi_buffer_length < 1) {
            error = "an event of track " + std::to_string(track->track_number) + " cannot be read";
            return false;
        }
        const int64_t time = e->time_pulses;
        const unsigned char status = e->midi_buffer[0];
        t.end = std::max(t.end, time);
        if (status == 0xff && e->midi_buffer_length >= 2) {
            const unsigned char type = e->midi_buffer[1];
            if (type == 0x03 && t.name.empty())
                t.name = meta_text(e);
            else if (type == 0x01)
                t.texts.push_back(meta_text(e));
            else if (type == 0x51 && e->midi_buffer_length >= 6 && !have_tempo) {
                const int us = (e->midi_buffer[3] << 16) | (e->midi_buffer[4] << 8) | e->midi_buffer[5];
                if (us > 0) {
                    bpm = 60e6 / us;
                    have_tempo = true;
                }
            }
            continue;
        }
        const int kind = status & 0xf0, channel = status & 0x0f;
        if ((kind != 0x80 && kind != 0x90) || e->midi_buffer_length < 3)
            continue;
        const int key = e->midi_buffer[1], velocity = e->midi_buffer[2];
        if (kind == 0x90 && velocity > 0)
            held[{channel, key}].emplace_back(time, static_cast<uint8_t>(velocity));
        else
            finish(channel, key, time);
    }
    for (auto& [where, starts] : held)
        while (!starts.empty())
            finish(where.first, where.second, t.end);
    std::stable_sort(t.notes.begin(), t.notes.end(),
                     [](const MidiNote& a, const MidiNote& b) { return a.start < b.start; });
    for (const MidiNote& n : t.notes)
        t.end = std::max(t.end, n.start + n.length);
    return true;
}

}  // namespace

bool midi_bytes(const MidiSong& song, std::string& bytes, std::string& error)
{
    return catching(error, [&] {
        const double us = std::isfinite(song.bpm) && song.bpm > 0 ? std::round(60e6 / song.bpm) : 0;
        if (us < 1 || us > 0xffffff) {
            error = "a tempo of " + std::to_string(song.bpm) + " BPM does not fit a MIDI file";
            return false;
        }
        SmfLog log;
        SmfPtr smf(smf_new());
        if (!smf || smf_set_format(smf.get(), 1) != 0 || smf_set_ppqn(smf.get(), song.ticks_per_beat) != 0) {
            error = "cannot start a MIDI file";
            return false;
        }
        const auto tempo = static_cast<uint32_t>(us);
        int64_t end = 0;
        for (const MidiTrack& t : song.tracks) {
            end = std::max(end, t.end);
            for (const MidiNote& n : t.notes)
                end = std::max(end, n.start + n.length);
        }
        smf_track_t* conductor = new_track(smf.get(), error);
        if (!conductor ||
            !add_meta(conductor,
                      {0xff, 0x51, 0x03, static_cast<unsigned char>(tempo >> 16),
                       static_cast<unsigned char>(tempo >> 8), static_cast<unsigned char>(tempo)},
                      error) ||
            !add_meta(conductor, {0xff, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08}, error))
            return false;
        if (end > max_ticks || smf_track_add_eot_pulses(conductor, static_cast<int>(end)) != 0) {
            error = "the loops are too long for a MIDI file";
            return false;
        }
        for (const MidiTrack& t : song.tracks)
            if (!write_track(smf.get(), t, error))
                return false;
        if (!saved_bytes(smf.get(), bytes, error)) {
            if (!log.fault().empty())
                error = log.fault();
            return false;
        }
        return true;
    });
}

bool write_midi_file(const MidiSong& song, const std::string& path, std::string& error)
{
    if (path.empty()) {
        error = "no file name given";
        return false;
    }
    std::string bytes;
    return midi_bytes(song, bytes, error) && replace_file(path, bytes, error);
}

namespace {

// libsmf reads a chunk as long as its header says, past the end of the
// bytes it was given, and stops the process when a track's events end
// without an end-of-track event. So every chunk must be seen to fit, and
// every track gets an end-of-track event after its own, where libsmf stops
// if the track has none; the chunks are copied into ready.
bool framed_chunks(const std::string& bytes, std::string& ready, std::string& error)
{
    static const char end_of_track[] = {0, '\xff', 0x2f, 0};
    ready.clear();
    ready.reserve(bytes.size() + 1024);
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8) {
            error = "the file ends inside a chunk header";
            return false;
        }
        uint32_t length = 0;
        for (size_t i = 4; i < 8; ++i)
            length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
        if (length > bytes.size() - at - 8) {
            error = "a chunk runs past the end of the file";
            return false;
        }
        const bool track = bytes.compare(at, 4, "MTrk") == 0;
        const uint32_t framed = track ? length + sizeof end_of_track : length;
        ready.append(bytes, at, 4);
        for (int shift = 24; shift >= 0; shift -= 8)
            ready.push_back(static_cast<char>((framed >> shift) & 0xff));
        ready.append(bytes, at + 8, length);
        if (track)
            ready.append(end_of_track, sizeof end_of_track);
        at += 8 + length;
    }
    return true;
}

}  // namespace

bool read_midi_bytes(const std::string& bytes, MidiSong& song, std::string& error)
{
    return catching(error, [&] {
        if (bytes.size() < 14 || bytes.compare(0, 4, "MThd") != 0) {
            error = "not a MIDI file";
            return false;
        }
        std::string ready;
        if (!framed_chunks(bytes, ready, error))
            return false;
        SmfLog log;
        SmfPtr smf(smf_load_from_memory(ready.data(), static_cast<int>(ready.size())));
        if (!smf || !log.fault().empty()) {
            error = log.fault().empty() ? "not a MIDI file" : log.fault();
            return false;
        }
        if (smf->ppqn <= 0) {
            error = "its time is counted in frames, not beats";
            return false;
        }
        MidiSong read;
        read.ticks_per_beat = smf->ppqn;
        bool have_tempo = false;
        for (int i = 1; i <= smf->number_of_tracks; ++i) {
            smf_track_t* track = smf_get_track_by_number(smf.get(), i);
            if (!track) {
                error = "track " + std::to_string(i) + " cannot be read";
                return false;
            }
            read.tracks.emplace_back();
            if (!read_track(track, read.tracks.back(), read.bpm, have_tempo, error))
                return false;
        }
        if (!log.fault().empty()) {
            error = log.fault();
            return false;
        }
        song = std::move(read);
        return true;
    });
}

bool read_midi_file(const std::string& path, MidiSong& song, std::string& error)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = system_reason("cannot open");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (st.st_size > max_file_bytes) {
        error = "larger than " + std::to_string(max_file_bytes >> 20) + " MiB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = system_reason("cannot open");
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = system_reason("cannot read");
        return false;
    }
    return read_midi_bytes(bytes, song, error);
}

}  // namespace tandrel
