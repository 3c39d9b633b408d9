#include "midifile/MidiFile.h"

#include "io/Catching.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <utility>

#include "io/AtomicFile.h"

// A Standard MIDI File is a header chunk, then chunks of events, each event a
// variable-length delta time and a status byte with its data. The reader and
// the writer are our own: libsmf's teardown is quadratic in the events of a
// track (seconds for one full session, a minute for 256 tracks, done twice
// since it reloads what it saves), it stops the process on an escaped sysex
// and refuses unknown chunks; portSMF writes 600 ticks a beat whatever the
// song's division; and neither is built for Windows.

namespace tandrel {

namespace {

// Far beyond any clip or session; a larger file is not one of them.
constexpr int64_t max_file_bytes = 16 << 20;
// The largest number of four bytes of seven bits, which deltas and lengths are.
constexpr uint32_t max_varlen = 0x0fffffff;
// Counted from the track's start, so that no delta is larger.
constexpr int64_t max_ticks = max_varlen;
constexpr uint32_t max_chunk_bytes = std::numeric_limits<uint32_t>::max();

// ---- writing -----------------------------------------------------------

void put_number(std::string& out, uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_varlen(std::string& out, uint32_t value)
{
    char bytes[5];
    int n = 0;
    bytes[n++] = static_cast<char>(value & 0x7f);
    while (value >>= 7)
        bytes[n++] = static_cast<char>(0x80 | (value & 0x7f));
    while (n > 0)
        out.push_back(bytes[--n]);
}

void put_meta(std::string& out, uint32_t delta, unsigned char type, const std::string& data)
{
    put_varlen(out, delta);
    out.push_back('\xff');
    out.push_back(static_cast<char>(type));
    put_varlen(out, static_cast<uint32_t>(data.size()));
    out += data;
}

// A track chunk whose length is filled in by end_chunk once its events are in.
size_t start_chunk(std::string& out)
{
    out += "MTrk";
    put_number(out, 0, 4);
    return out.size();
}

bool end_chunk(std::string& out, size_t start, int64_t now, int64_t end, std::string& error)
{
    put_varlen(out, static_cast<uint32_t>(end - now));
    out.append("\xff\x2f\x00", 3);
    if (out.size() - start > max_chunk_bytes) {
        error = "a track is too long for a MIDI file";
        return false;
    }
    const auto length = static_cast<uint32_t>(out.size() - start);
    for (int i = 0; i < 4; ++i)
        out[start - 4 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    return true;
}

struct Timed {
    int64_t time;
    // At one tick: notes that end, then controllers, then notes that start,
    // then notes of no length that end.
    int order;
    unsigned char status, key, velocity;
};

bool write_track(std::string& out, const MidiTrack& t, std::vector<Timed>& events, std::string& error)
{
    if (t.name.size() > max_varlen) {
        error = "a track's name is too long for a MIDI file";
        return false;
    }
    const size_t chunk = start_chunk(out);
    put_meta(out, 0, 0x03, t.name);
    for (const std::string& text : t.texts) {
        if (text.size() > max_varlen) {
            error = "a text of " + t.name + " is too long for a MIDI file";
            return false;
        }
        put_meta(out, 0, 0x01, text);
    }
    if (!t.sequencer.empty()) {
        if (t.sequencer.size() > max_varlen) {
            error = "the sequencer's data of " + t.name + " is too long for a MIDI file";
            return false;
        }
        put_meta(out, 0, 0x7f, t.sequencer);
    }
    if (t.program >= 0) {
        if (t.program > 127) {
            error = "a program of " + t.name + " out of range";
            return false;
        }
        const char change[] = {0, static_cast<char>(0xc0 | (t.notes.empty() ? 0 : t.notes.front().channel & 0x0f)),
                               static_cast<char>(t.program)};
        out.append(change, sizeof change);
    }
    events.clear();
    events.reserve(t.notes.size() * 2);
    for (const MidiNote& n : t.notes) {
        const auto channel = static_cast<unsigned char>(n.channel & 0x0f);
        events.push_back({n.start, 2, static_cast<unsigned char>(0x90 | channel), n.key, n.velocity});
        events.push_back({n.start + n.length, n.length == 0 ? 3 : 0, static_cast<unsigned char>(0x80 | channel),
                          n.key, 0});
    }
    for (const MidiControl& c : t.controls) {
        const auto status = static_cast<unsigned char>((c.status & 0xf0) | (c.channel & 0x0f));
        // A pitch wheel's two data bytes are its low seven bits, then its high.
        if ((c.status & 0xf0) == 0xe0)
            events.push_back({c.time, 1, status, static_cast<unsigned char>(c.value & 0x7f),
                              static_cast<unsigned char>((c.value >> 7) & 0x7f)});
        else if ((c.status & 0xf0) == 0xd0)
            events.push_back({c.time, 1, status, static_cast<unsigned char>(c.value & 0x7f), 0});
        else
            events.push_back({c.time, 1, status, c.number, static_cast<unsigned char>(c.value & 0x7f)});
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
        // Every event with its own status byte, as DAWs and libsmf write them.
        put_varlen(out, static_cast<uint32_t>(e.time - now));
        const char bytes[] = {static_cast<char>(e.status), static_cast<char>(e.key), static_cast<char>(e.velocity)};
        // Channel pressure has one data byte.
        out.append(bytes, (e.status & 0xf0) == 0xd0 ? 2 : sizeof bytes);
        now = e.time;
    }
    const int64_t end = std::max(t.end, now);
    if (end > max_ticks) {
        error = "cannot end " + t.name;
        return false;
    }
    return end_chunk(out, chunk, now, end, error);
}

// ---- reading -----------------------------------------------------------

// The bytes of one track chunk, read from the front; every read is weighed
// against what is left, so that a broken file is refused where it breaks.
class TrackReader {
public:
    TrackReader(const std::string& bytes, size_t at, size_t end, int number)
        : m_bytes(bytes), m_at(at), m_end(end), m_number(number)
    {
    }

    bool done() const { return m_at >= m_end; }
    size_t left() const { return m_end - m_at; }

    bool byte(unsigned char& b, std::string& error)
    {
        if (m_at >= m_end)
            return fail("ends inside an event", error);
        b = static_cast<unsigned char>(m_bytes[m_at++]);
        return true;
    }

    // A variable-length number: seven bits a byte, at most four bytes.
    bool varlen(uint32_t& value, std::string& error)
    {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            unsigned char b = 0;
            if (!byte(b, error))
                return false;
            value = (value << 7) | (b & 0x7f);
            if (!(b & 0x80))
                return true;
        }
        return fail("has a number longer than four bytes", error);
    }

    // The data of a meta or sysex event: its length, then its bytes, seen to fit.
    bool data(const char*& start, uint32_t& length, std::string& error)
    {
        if (!varlen(length, error))
            return false;
        if (length > left())
            return fail("ends inside an event", error);
        start = m_bytes.data() + m_at;
        m_at += length;
        return true;
    }

    bool fail(const std::string& what, std::string& error) const
    {
        error = "the file's track " + std::to_string(m_number) + " " + what;
        return false;
    }

private:
    const std::string& m_bytes;
    size_t m_at, m_end;
    int m_number;
};

// The data bytes that follow each status of a channel or system message;
// -1 for the ones MIDI leaves undefined.
int data_bytes(unsigned char status)
{
    switch (status & 0xf0) {
    case 0xc0:
    case 0xd0:
        return 1;
    case 0xf0:
        break;
    default:
        return 2;
    }
    switch (status) {
    case 0xf1:
    case 0xf3:
        return 1;
    case 0xf2:
        return 2;
    case 0xf6:
    case 0xf8:
    case 0xfa:
    case 0xfb:
    case 0xfc:
    case 0xfe:
        return 0;
    default:
        return -1;
    }
}

// Walks the events of a track chunk and hands sink those that matter:
// note_on(channel, key, velocity, time), note_off(channel, key, time) and
// meta(type, data, length). end is the time of the track's last event.
template <class Sink>
bool walk_track(TrackReader in, Sink& sink, int64_t& end, std::string& error, int64_t* end_event = nullptr)
{
    int64_t time = 0;
    unsigned char running = 0;  // the status of the last channel message, for the events that omit theirs
    while (!in.done()) {
        uint32_t delta = 0;
        unsigned char status = 0;
        if (!in.varlen(delta, error) || !in.byte(status, error))
            return false;
        time += delta;
        if (status == 0xff) {
            unsigned char type = 0;
            const char* data = nullptr;
            uint32_t length = 0;
            if (!in.byte(type, error) || !in.data(data, length, error))
                return false;
            if (type == 0x2f) {
                if (end_event)
                    *end_event = time;
                break;  // the end of the track; a chunk may pad what follows
            }
            sink.meta(type, data, length);
            continue;
        }
        if (status == 0xf0 || status == 0xf7) {  // a sysex, or an escaped one
            const char* data = nullptr;
            uint32_t length = 0;
            if (!in.data(data, length, error))
                return false;
            continue;
        }
        unsigned char d[2] = {0, 0};
        int have = 0;
        if (!(status & 0x80)) {
            if (!running)
                return in.fail("has a data byte where an event's status byte belongs", error);
            d[have++] = status;
            status = running;
        }
        const int count = data_bytes(status);
        if (count < 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", status);
            return in.fail(std::string("has an event of status ") + hex + ", which MIDI does not define", error);
        }
        if (status < 0xf0)
            running = status;
        for (; have < count; ++have)
            if (!in.byte(d[have], error))
                return false;
        if ((d[0] | d[1]) & 0x80)
            return in.fail("has an event cut short by a status byte", error);
        const int kind = status & 0xf0, channel = status & 0x0f;
        if (kind == 0xc0)
            sink.program(d[0]);
        else if (kind == 0x90 && d[1] > 0)
            sink.note_on(channel, d[0], d[1], time);
        else if (kind == 0x80 || kind == 0x90)
            sink.note_off(channel, d[0], time);
        else if (kind == 0xb0 || kind == 0xa0)
            sink.control({time, static_cast<uint8_t>(channel), static_cast<uint8_t>(kind), d[0], d[1]});
        else if (kind == 0xd0)
            sink.control({time, static_cast<uint8_t>(channel), static_cast<uint8_t>(kind), 0, d[0]});
        else if (kind == 0xe0)
            sink.control({time, static_cast<uint8_t>(channel), static_cast<uint8_t>(kind), 0,
                          static_cast<uint16_t>(d[0] | (d[1] << 7))});
    }
    end = time;
    return true;
}

// The first walk of a track counts what it holds, so that the second puts
// it into lists of their final size.
struct TrackCounts {
    size_t notes = 0, texts = 0, controls = 0;
    void note_on(int, int, int, int64_t) { ++notes; }
    void note_off(int, int, int64_t) {}
    void program(int) {}
    void control(const MidiControl&) { ++controls; }
    void meta(unsigned char type, const char*, uint32_t) { texts += type == 0x01; }
};

// Texts only mark what an export left out; a file of nothing but texts
// would otherwise take many times its size, a string for each one.
constexpr size_t max_track_texts = 1024;

// Notes still sounding, by channel and key, each queue in the order they
// started; a slot is found in constant time. Shared by the tracks of a file.
class HeldNotes {
public:
    HeldNotes() : m_slots(16 * 128) {}

    void start(int channel, int key, uint32_t note)
    {
        const int slot = channel * 128 + key;
        Queue& q = m_slots[slot];
        if (q.head == q.notes.size()) {
            if (q.notes.empty())
                m_touched.push_back(slot);
            q.notes.clear();
            q.head = 0;
        }
        q.notes.push_back(note);
    }

    // The earliest note of the key still sounding, or false if none is.
    bool finish(int channel, int key, uint32_t& note)
    {
        Queue& q = m_slots[channel * 128 + key];
        if (q.head == q.notes.size())
            return false;
        note = q.notes[q.head++];
        return true;
    }

    // Every note still sounding, for ending them; the queues are emptied.
    template <class Each>
    void finish_all(Each each)
    {
        for (int slot : m_touched) {
            Queue& q = m_slots[slot];
            while (q.head < q.notes.size())
                each(q.notes[q.head++]);
            q.notes = {};
            q.head = 0;
        }
        m_touched.clear();
    }

private:
    struct Queue {
        std::vector<uint32_t> notes;
        size_t head = 0;
    };
    std::vector<Queue> m_slots;
    std::vector<int> m_touched;
};

// The second walk: each note goes into the list when it starts, so the list
// is in the order of the note-ons, and gets its length when it ends.
struct TrackBuilder {
    MidiTrack& t;
    HeldNotes& held;
    double& bpm;
    bool& have_tempo;
    int& numerator;
    int& denominator;
    bool& have_signature;
    bool have_sequencer = false;

    void note_on(int channel, int key, int velocity, int64_t time)
    {
        held.start(channel, key, static_cast<uint32_t>(t.notes.size()));
        t.notes.push_back({time, 0, static_cast<uint8_t>(channel), static_cast<uint8_t>(key),
                           static_cast<uint8_t>(velocity)});
    }
    void program(int number)
    {
        if (t.program < 0)
            t.program = number;
    }
    void note_off(int channel, int key, int64_t time)
    {
        uint32_t note = 0;
        if (held.finish(channel, key, note))
            t.notes[note].length = time - t.notes[note].start;
    }
    void control(const MidiControl& c) { t.controls.push_back(c); }
    void meta(unsigned char type, const char* data, uint32_t length)
    {
        if (type == 0x03 && t.name.empty()) {
            t.name.assign(data, length);
        } else if (type == 0x01) {
            if (t.texts.size() < max_track_texts)
                t.texts.emplace_back(data, length);
        } else if (type == 0x7f && !have_sequencer) {
            t.sequencer.assign(data, length);
            have_sequencer = true;
        } else if (type == 0x58 && length >= 2 && !have_signature) {
            const auto* d = reinterpret_cast<const unsigned char*>(data);
            if (d[0] > 0 && d[1] < 8) {
                numerator = d[0];
                denominator = 1 << d[1];
                have_signature = true;
            }
        } else if (type == 0x51 && length >= 3 && !have_tempo) {
            const auto* d = reinterpret_cast<const unsigned char*>(data);
            const int us = (d[0] << 16) | (d[1] << 8) | d[2];
            if (us > 0) {
                bpm = 60e6 / us;
                have_tempo = true;
            }
        }
    }
};

// What a file says once, in its first tempo and its first time signature.
struct SongMeta {
    double& bpm;
    bool have_tempo = false;
    int& numerator;
    int& denominator;
    bool have_signature = false;
};

bool read_track(const TrackReader& in, MidiTrack& t, HeldNotes& held, SongMeta& meta, std::string& error)
{
    TrackCounts counts;
    int64_t end = 0;
    if (!walk_track(in, counts, end, error))
        return false;
    if (counts.notes > std::numeric_limits<uint32_t>::max())
        return in.fail("holds too many notes", error);
    t.notes.reserve(counts.notes);
    t.texts.reserve(std::min(counts.texts, max_track_texts));
    t.controls.reserve(counts.controls);
    TrackBuilder builder{t, held, meta.bpm, meta.have_tempo, meta.numerator, meta.denominator, meta.have_signature};
    walk_track(in, builder, end, error, &t.end_of_track);
    // A note left sounding ends with its track.
    t.end = end;
    held.finish_all([&](uint32_t note) { t.notes[note].length = end - t.notes[note].start; });
    for (const MidiNote& n : t.notes)
        t.end = std::max(t.end, n.start + n.length);
    return true;
}

uint32_t number_at(const std::string& bytes, size_t at, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

}  // namespace

bool midi_bytes(const MidiSong& song, std::string& bytes, std::string& error)
{
    return catching(error, [&] {
        // Truncated, as abc2midi and LilyPond write it, so that a reader dividing
        // back shows the tempo given (97, not 96.99).
        const double us = std::isfinite(song.bpm) && song.bpm > 0 ? std::floor(60e6 / song.bpm) : 0;
        if (us < 1 || us > 0xffffff) {
            error = "a tempo of " + std::to_string(song.bpm) + " BPM does not fit a MIDI file";
            return false;
        }
        if (song.ticks_per_beat < 1 || song.ticks_per_beat > 0x7fff) {
            error = "a division of " + std::to_string(song.ticks_per_beat) + " ticks a beat does not fit a MIDI file";
            return false;
        }
        if (song.tracks.size() >= 0xffff) {
            error = std::to_string(song.tracks.size()) + " tracks do not fit a MIDI file";
            return false;
        }
        const auto tempo = static_cast<uint32_t>(us);
        int64_t end = 0;
        size_t events = 0;
        for (const MidiTrack& t : song.tracks) {
            end = std::max(end, t.end);
            for (const MidiNote& n : t.notes)
                end = std::max(end, n.start + n.length);
            events += t.notes.size();
        }
        if (end > max_ticks) {
            error = "the loops are too long for a MIDI file";
            return false;
        }
        std::string out;
        // Most deltas take a byte or two; this is a guess, not a bound.
        out.reserve(64 + song.tracks.size() * 64 + events * 2 * 5);
        out += "MThd";
        put_number(out, 6, 4);
        put_number(out, 1, 2);
        put_number(out, static_cast<uint32_t>(song.tracks.size() + 1), 2);
        put_number(out, static_cast<uint32_t>(song.ticks_per_beat), 2);

        const size_t conductor = start_chunk(out);
        const char tempo_event[] = {0, '\xff', 0x51, 0x03, static_cast<char>(tempo >> 16),
                                    static_cast<char>((tempo >> 8) & 0xff), static_cast<char>(tempo & 0xff)};
        out.append(tempo_event, sizeof tempo_event);
        int power = 0;
        while (power < 7 && (1 << power) < song.denominator)
            ++power;
        if (song.numerator < 1 || song.numerator > 255 || (1 << power) != song.denominator) {
            error = "a time signature of " + std::to_string(song.numerator) + "/" + std::to_string(song.denominator) +
                    " does not fit a MIDI file";
            return false;
        }
        // 24 clocks a click, 8 32nds a beat.
        const char signature[] = {0, '\xff', 0x58, 0x04, static_cast<char>(song.numerator), static_cast<char>(power),
                                  0x18, 0x08};
        out.append(signature, sizeof signature);
        if (!end_chunk(out, conductor, 0, end, error))
            return false;
        std::vector<Timed> scratch;
        for (const MidiTrack& t : song.tracks)
            if (!write_track(out, t, scratch, error))
                return false;
        bytes = std::move(out);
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

bool read_midi_bytes(const std::string& bytes, MidiSong& song, std::string& error)
{
    return catching(error, [&] {
        if (bytes.size() < 14 || bytes.compare(0, 4, "MThd") != 0) {
            error = "not a MIDI file";
            return false;
        }
        const uint32_t header = number_at(bytes, 4, 4);
        if (header < 6) {
            error = "its header is " + std::to_string(header) + " bytes long, not 6";
            return false;
        }
        if (header > bytes.size() - 8) {
            error = "a chunk runs past the end of the file";
            return false;
        }
        const uint32_t tracks = number_at(bytes, 10, 2), division = number_at(bytes, 12, 2);
        if (division & 0x8000) {
            error = "its time is counted in frames, not beats";
            return false;
        }
        if (division == 0) {
            error = "its division is 0 ticks a beat";
            return false;
        }
        MidiSong read;
        read.ticks_per_beat = static_cast<int>(division);
        // Each track takes a chunk header at least: a count beyond that is refused below.
        read.tracks.reserve(std::min<size_t>(tracks, (bytes.size() - 8 - header) / 8));
        SongMeta meta{read.bpm, false, read.numerator, read.denominator, false};
        HeldNotes held;
        // Chunks of other kinds are skipped, as the format asks; so are track
        // chunks beyond the header's count, which no reader is bound to see.
        size_t at = 8 + header;
        while (at < bytes.size()) {
            const uint32_t length = bytes.size() - at < 8 ? 0 : number_at(bytes, at + 4, 4);
            const bool whole = bytes.size() - at >= 8 && length <= bytes.size() - at - 8;
            if (!whole && read.tracks.size() == tracks) {
                // Padding or junk after the last track, which other readers pass over.
                read.note = std::to_string(bytes.size() - at) + (bytes.size() - at == 1 ? " byte" : " bytes") +
                            " after its last track passed over";
                break;
            }
            if (bytes.size() - at < 8) {
                error = "the file ends inside a chunk header";
                return false;
            }
            if (!whole) {
                error = "a chunk runs past the end of the file";
                return false;
            }
            if (bytes.compare(at, 4, "MTrk") == 0 && read.tracks.size() < tracks) {
                TrackReader in(bytes, at + 8, at + 8 + length, static_cast<int>(read.tracks.size()));
                read.tracks.emplace_back();
                if (!read_track(in, read.tracks.back(), held, meta, error))
                    return false;
            }
            at += 8 + length;
        }
        if (read.tracks.size() < tracks)
            read.note = "its header counts " + std::to_string(tracks) + " tracks, and it holds " +
                        std::to_string(read.tracks.size());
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
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) {
        error = system_reason("cannot read");
        return false;
    }
    return read_midi_bytes(bytes, song, error);
}

}  // namespace tandrel
