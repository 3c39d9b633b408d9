#include "loopfile/LoopFile.h"

#include <cereal/archives/binary.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <istream>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "io/AtomicFile.h"
#include "io/Catching.h"
#include "core/Tandrel.h"

namespace tandrel {

// The archives copy values as they lie in memory; the file is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the loop file is little-endian");

namespace {

// Far beyond any session, and far enough from the end of int64 that the
// due counts of note-offs cannot overflow.
constexpr int64_t max_step_count = int64_t(1) << 62;

std::string num(int64_t value)
{
    return std::to_string(value);
}

// What a file that is no loop file looks like, from its first four bytes,
// where a loop file holds its ring length (1 to 32767: two bytes of 0).
const char* other_kind(int32_t first)
{
    char head[4];
    std::memcpy(head, &first, 4);
    static const struct {
        const char* magic;
        const char* kind;
    } kinds[] = {{"MThd", "a MIDI file"}, {"#N c", "a Pd patch"}, {"RIFF", "a RIFF (WAV) file"},
                 {"PK\3\4", "a zip file"}};
    for (const auto& k : kinds)
        if (std::memcmp(head, k.magic, 4) == 0)
            return k.kind;
    for (const char c : head)
        if (!std::isprint(static_cast<unsigned char>(c)) && !std::isspace(static_cast<unsigned char>(c)))
            return nullptr;
    return "a text file";
}

// ---- the layout ---------------------------------------------------------
// The file, described once: each record is its fields in file order, each
// with what a load checks of it. A save hands the fields to cereal's output
// archive (Writer); a load reads them back through cereal's input archive and
// checks each as it comes (Reader). Every record's function takes either.

// A field and the check a load makes of it: the reason it is refused, or "".
template <class T, class Check>
struct Field {
    T& value;
    Check check;
};
template <class T, class Check>
Field<T, Check> field(T& value, Check check)
{
    return {value, check};
}
template <class T>
auto field(T& value)
{
    return field(value, [](const T&) { return std::string(); });
}

// The size of a list that follows: a load weighs it against the bytes left
// (each element at least each bytes, after bytes more after the list) before
// anything is allocated for it, once check has passed it.
template <class T, class Check>
struct Count {
    T& value;
    const char* what;
    uint64_t each, after;
    Check check;
};
template <class T, class Check>
Count<T, Check> count(T& value, const char* what, uint64_t each, uint64_t after, Check check)
{
    return {value, what, each, after, check};
}

// An event record, as the file has it: the struct is its layout.
struct EventRecord {
    int32_t step;
    uint8_t note;
    uint8_t velocity;
    int16_t length;
};
static_assert(sizeof(EventRecord) == 8 && offsetof(EventRecord, note) == 4 && offsetof(EventRecord, length) == 6,
              "an event record is its 8 bytes");

// The bytes of a track record without its events, of its nine fields after
// the events, and of the container's fields after the tracks.
constexpr uint64_t track_bytes = 47;
constexpr uint64_t track_tail_bytes = 35;
constexpr uint64_t footer_bytes = 16;  // D, the current track, the source

struct Header {
    int32_t steps_per_track = 0, num_tracks = 0, loop_beats = 0;
    uint64_t track_count = 0;
};

template <class Archive>
void header_fields(Archive& ar, Header& h)
{
    ar(field(h.steps_per_track,
             [](int32_t steps) {
                 if (steps >= 1 && steps <= max_ring_length)
                     return std::string();
                 if (const char* kind = other_kind(steps))
                     return std::string("not a loop file: it looks like ") + kind;
                 return "steps per track " + num(steps) + " is not 1 to " + num(max_ring_length);
             }),
       field(h.num_tracks), field(h.loop_beats),
       // Each track needs its record and its destination.
       count(h.track_count, "tracks", track_bytes + 4, footer_bytes, [&h](uint64_t n) {
           if (n == 0)
               return std::string("the file holds no track");
           if (n != static_cast<uint64_t>(h.num_tracks))
               return num(static_cast<int64_t>(n)) + " track records for " + num(h.num_tracks) + " tracks";
           if (!track_count_error(h.num_tracks).empty())
               return num(h.num_tracks) + " tracks are more than the " + num(max_tracks) + " an object may have";
           return std::string();
       }));
}

// A track record up to its events.
template <class Archive>
void track_head_fields(Archive& ar, int32_t& sequence_size, int64_t& events, int32_t steps)
{
    ar(field(sequence_size,
             [steps](int32_t n) {
                 return n == steps ? std::string() : "it has " + num(n) + " steps, the file says " + num(steps);
             }),
       count(events, "events", sizeof(EventRecord), track_tail_bytes,
             [](int64_t n) { return n < 0 ? "negative event count " + num(n) : std::string(); }));
}

// The nine fields after the events. A save writes a position and loop bounds
// inside the ring; a loop end equal to the ring length is the one value
// outside it that the format itself accepts, and the track then comes back Idle.
template <class Archive>
void track_tail_fields(Archive& ar, TrackPlace& t, int32_t sequence_size)
{
    auto inside = [&t](const char* what) {
        return [&t, what](int32_t v) {
            return v >= 0 && v < t.max_length ? std::string() : what + (" " + num(v)) + " is outside the ring";
        };
    };
    uint8_t resync = t.resync ? 1 : 0;
    ar(field(t.state,
             [](int32_t v) { return v >= Idle && v <= Capturing ? std::string() : "state " + num(v) + " is not 0 to 4"; }),
       field(t.position,
             [sequence_size](int16_t v) {
                 return v >= 0 && v < sequence_size ? std::string() : "position " + num(v) + " is outside the ring";
             }),
       field(t.step_count,
             [](int64_t v) {
                 return v >= 0 && v <= max_step_count ? std::string() : "step count " + num(v) + " is out of range";
             }),
       field(t.max_length,
             [sequence_size](int32_t v) {
                 return v == sequence_size
                            ? std::string()
                            : "ring length " + num(v) + " differs from its " + num(sequence_size) + " steps";
             }),
       field(t.loop_start, inside("loop start")),
       field(t.loop_end,
             [&t](int32_t v) {
                 return v >= 0 && v <= t.max_length ? std::string() : "loop end " + num(v) + " is outside the ring";
             }),
       field(t.play_position, inside("play position")),
       field(t.quantize,
             [](int32_t v) { return v >= 0 && v <= 4 ? std::string() : "quantisation " + num(v) + " is not 0 to 4"; }),
       field(resync,
             [](uint8_t v) { return v <= 1 ? std::string() : "resync flag " + num(v) + " is not 0 or 1"; }));
    t.resync = resync != 0;
}

struct Footer {
    uint64_t dest_count = 0;
    int32_t current_track = 0, src = 0;
};

// D, before the destinations.
template <class Archive>
void dest_count_field(Archive& ar, Footer& f, uint64_t tracks, int32_t num_tracks)
{
    ar(field(f.dest_count, [tracks, num_tracks](uint64_t n) {
        return n == tracks ? std::string()
                           : num(static_cast<int64_t>(n)) + " destinations for " + num(num_tracks) + " tracks";
    }));
}

// The last two fields, after the destinations.
template <class Archive>
void footer_fields(Archive& ar, Footer& f, int32_t num_tracks)
{
    ar(field(f.current_track,
             [num_tracks](int32_t v) {
                 return v >= 0 && v < num_tracks
                            ? std::string()
                            : "current track " + num(v) + " is not one of the " + num(num_tracks) + " tracks";
             }),
       field(f.src));
}

// After the device's layout a file may hold a trailer: a run of sections,
// each a tag, a version and the length of what follows. A file writes only
// the sections it has something for, so that a file with neither stays the
// device's byte for byte, and one with offsets alone finetime's:
// - the offsets of the notes inside their steps (FineTime.h): for each track
//   its number of notes and two bytes a note (on, off), in the order of its
//   event records;
// - the controllers (Controls.h): for each track its number of events, the
//   steps after its loop recorded later than it (which its restores are not
//   chased from), and a record an event, step by step, each step's in the
//   order played;
// - the transpositions, when a track is transposed: for each track its
//   semitones, so that a load, and an export of the file, play the notes
//   the object played. A file without them leaves each track's as it was.
struct SectionHeader {
    uint32_t tag = 0, version = 0;
    uint64_t length = 0;
};
constexpr uint64_t section_header_bytes = 16;
constexpr uint32_t fine_tag = 0x54464454;  // "TDFT", little-endian
constexpr uint32_t fine_version = 1;
constexpr uint64_t fine_offset_bytes = 2;
constexpr uint32_t controls_tag = 0x43434454;  // "TDCC", little-endian
constexpr uint32_t controls_version = 1;
constexpr uint32_t transpose_tag = 0x52544454;  // "TDTR", little-endian
constexpr uint32_t transpose_version = 1;

// A controller record, as the file has it: the struct is its layout. fine is
// where in its step it was played (0 on the tick, and without finetime).
struct ControlRecord {
    int16_t step;
    uint8_t kind;
    uint8_t number;  // the controller, or the key; 0 otherwise
    uint16_t value;  // 0-127, a bend 0-16383
    uint8_t fine;
    uint8_t zero;
};
static_assert(sizeof(ControlRecord) == 8 && offsetof(ControlRecord, value) == 4 &&
                  offsetof(ControlRecord, fine) == 6,
              "a controller record is its 8 bytes");

template <class Archive>
void section_header_fields(Archive& ar, SectionHeader& h)
{
    ar(field(h.tag), field(h.version), field(h.length));
}

// A track's offsets, up to the two bytes of each note.
template <class Archive>
void fine_count_field(Archive& ar, uint64_t& notes, int expected)
{
    ar(field(notes, [expected](uint64_t n) {
        return n == static_cast<uint64_t>(expected)
                   ? std::string()
                   : std::to_string(n) + " offsets inside steps for " + num(expected) + " notes";
    }));
}

// A track's controllers, up to their records.
template <class Archive>
void controls_head_fields(Archive& ar, uint64_t& events, int32_t& newer)
{
    ar(count(events, "controller events", sizeof(ControlRecord), 0,
             [](uint64_t n) {
                 return n <= static_cast<uint64_t>(max_track_controls)
                            ? std::string()
                            : std::to_string(n) + " controller events are more than the " + num(max_track_controls) +
                                  " a track keeps";
             }),
       field(newer));
}

// ---- writing ----------------------------------------------------------

// Hands the fields to cereal's output archive; a load's checks are not made.
class Writer {
public:
    explicit Writer(std::ostream& out) : m_archive(out) {}

    template <class... F>
    void operator()(F&&... fields)
    {
        (m_archive(fields.value), ...);
    }
    // Many values in one piece: a call of the archive for each would cost
    // most of a save's time.
    template <class T>
    void bytes(const T* data, size_t n)
    {
        m_archive(cereal::binary_data(data, n * sizeof(T)));
    }

private:
    cereal::BinaryOutputArchive m_archive;
};

// A section of the trailer: its body (write(Writer&)) made whole first, as
// its length comes before it.
template <class Body>
void write_section(Writer& out, uint32_t tag, uint32_t version, Body write)
{
    std::ostringstream body;
    {
        Writer section(body);
        write(section);
    }
    const std::string bytes = body.str();
    SectionHeader h{tag, version, bytes.size()};
    section_header_fields(out, h);
    out.bytes(bytes.data(), bytes.size());
}

void write_track(Writer& out, const MidiCycle& track, std::vector<EventRecord>& records)
{
    const SeqRecorder& store = track.recorder();
    int32_t sequence_size = store.size();
    records.clear();
    const int slots = static_cast<int>(store.steps().size());
    for (int s = 0; s < slots; ++s)
        for (const noteEvent& e : store.steps()[static_cast<size_t>(s)])
            records.push_back({s, e.note, e.velocity, e.length});
    int64_t events = static_cast<int64_t>(records.size());
    track_head_fields(out, sequence_size, events, sequence_size);
    out.bytes(records.data(), records.size());
    TrackPlace place = track.place();
    track_tail_fields(out, place, sequence_size);
}

bool has_offsets(const Tandrel& c)
{
    for (int i = 0; i < c.num_tracks(); ++i)
        if (c.track(i).recorder().fine().any())
            return true;
    return false;
}

void write_fine(Writer& out, const Tandrel& c)
{
    if (!has_offsets(c))
        return;
    write_section(out, fine_tag, fine_version, [&c](Writer& section) {
        std::vector<fineOffset> offsets;
        for (int i = 0; i < c.num_tracks(); ++i) {
            const SeqRecorder& store = c.track(i).recorder();
            offsets.clear();
            for (int s = 0; s < store.size(); ++s) {
                const timestep& list = store.steps()[static_cast<size_t>(s)];
                for (size_t n = 0; n < list.size(); ++n)
                    offsets.push_back(store.fine_offset(s, n, list.size()));
            }
            uint64_t notes = offsets.size();
            fine_count_field(section, notes, static_cast<int>(notes));
            static_assert(sizeof(fineOffset) == fine_offset_bytes, "an offset is its two bytes");
            section.bytes(offsets.data(), offsets.size());
        }
    });
}

bool has_controls(const Tandrel& c)
{
    for (int i = 0; i < c.num_tracks(); ++i)
        if (c.track(i).controls() != nullptr && c.track(i).controls()->count() != 0)
            return true;
    return false;
}

void write_controls(Writer& out, const Tandrel& c)
{
    if (!has_controls(c))
        return;
    write_section(out, controls_tag, controls_version, [&c](Writer& section) {
        std::vector<ControlRecord> records;
        for (int i = 0; i < c.num_tracks(); ++i) {
            const ControlTrack* controls = c.track(i).controls();
            records.clear();
            for (int s = 0; controls && s < controls->ring_length(); ++s)
                for (const controlEvent& e : controls->step(s))
                    records.push_back({static_cast<int16_t>(s), e.kind, e.number, e.value, e.fine, 0});
            uint64_t events = records.size();
            int32_t newer = controls ? controls->newer() : 0;
            controls_head_fields(section, events, newer);
            section.bytes(records.data(), records.size());
        }
    });
}

bool has_transpositions(const Tandrel& c)
{
    for (int i = 0; i < c.num_tracks(); ++i)
        if (c.track(i).transpose() != 0)
            return true;
    return false;
}

void write_transpositions(Writer& out, const Tandrel& c)
{
    if (!has_transpositions(c))
        return;
    write_section(out, transpose_tag, transpose_version, [&c](Writer& section) {
        for (int i = 0; i < c.num_tracks(); ++i) {
            int32_t semitones = c.track(i).transpose();
            section(field(semitones));
        }
    });
}

void write_container(Writer& out, const Tandrel& c)
{
    Header h;
    h.steps_per_track = c.steps_per_track();
    h.num_tracks = c.num_tracks();
    h.loop_beats = c.loop_beats();
    h.track_count = static_cast<uint64_t>(c.num_tracks());
    header_fields(out, h);
    std::vector<EventRecord> records;
    for (int i = 0; i < c.num_tracks(); ++i)
        write_track(out, c.track(i), records);
    Footer f;
    f.dest_count = h.track_count;
    dest_count_field(out, f, h.track_count, h.num_tracks);
    for (int i = 0; i < c.num_tracks(); ++i) {
        int32_t dest = c.dest(i);
        out(field(dest));
    }
    f.current_track = c.current_track();
    f.src = c.src();
    footer_fields(out, f, h.num_tracks);
    write_fine(out, c);
    write_controls(out, c);
    write_transpositions(out, c);
}

// ---- reading ----------------------------------------------------------

struct Rejected : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the fields through cereal's input archive and checks each as it
// comes. Counts every byte it reads, so that a count in the file can be
// weighed against what the file still holds before anything is allocated for it.
class Reader {
public:
    Reader(std::istream& in, uint64_t size) : m_archive(in), m_left(size) {}

    template <class... F>
    void operator()(F&&... fields)
    {
        (take(fields), ...);
    }
    // Many values at once: a call of the archive for each would cost most of a load.
    template <class T>
    void bytes(T* data, size_t n)
    {
        const uint64_t size = n * sizeof(T);
        if (m_left < size)
            fail(m_ends);
        auto block = cereal::binary_data(data, static_cast<size_t>(size));
        read(block);
        m_left -= size;
    }

    uint64_t left() const { return m_left; }
    // A section of the trailer, of length bytes (those left once the
    // header is read): its fields are weighed against its own end, and left()
    // counts its bytes alone until leave_section(), which refuses a body that
    // does not fill it.
    void enter_section(uint64_t length, const std::string& what)
    {
        if (length > m_left)
            fail(what + " take " + num(static_cast<int64_t>(m_left)) + " bytes, not the " + std::to_string(length) +
                 " they say");
        m_after_section = m_left - length;
        m_left = m_section_length = length;
        m_section = what;
        m_ends = what + " take more than the " + std::to_string(length) + " bytes they say";
        m_within = "the section";
    }
    void leave_section()
    {
        if (m_left != 0)
            fail(m_section + " take " + std::to_string(m_section_length - m_left) + " bytes, not the " +
                 std::to_string(m_section_length) + " they say");
        m_left = m_after_section;
        m_ends = "the file ends early";
        m_within = "the file";
    }
    [[noreturn]] void fail(const std::string& why) const
    {
        throw Rejected(m_where.empty() ? why : m_where + ": " + why);
    }

    std::string m_where;

private:
    template <class T>
    void get(T& value)
    {
        if (m_left < sizeof(T))
            fail(m_ends);
        read(value);
        m_left -= sizeof(T);
    }
    template <class T, class C>
    void take(const Field<T, C>& f)
    {
        get(f.value);
        if (const std::string why = f.check(f.value); !why.empty())
            fail(why);
    }
    template <class T, class C>
    void take(const Count<T, C>& c)
    {
        get(c.value);
        if (const std::string why = c.check(c.value); !why.empty())
            fail(why);
        const uint64_t room = m_left < c.after ? 0 : (m_left - c.after) / c.each;
        if (static_cast<uint64_t>(c.value) > room)
            fail(num(static_cast<int64_t>(c.value)) + " " + c.what + " do not fit in the rest of " + m_within);
    }
    // The sizes are checked first: only a file that shrinks while it is read
    // runs out here.
    template <class T>
    void read(T& value)
    {
        try {
            m_archive(value);
        } catch (const cereal::Exception&) {
            fail("the file ends early");
        }
    }

    cereal::BinaryInputArchive m_archive;
    uint64_t m_left;
    uint64_t m_after_section = 0, m_section_length = 0;
    std::string m_section, m_ends = "the file ends early", m_within = "the file";
};

// records and per_step are scratch, kept from track to track: the event
// records as the file holds them, and the notes of each step. The ring is
// built here, in the image, so that the load itself only swaps it in.
void read_track(Reader& in, int32_t steps, TrackImage& image, std::vector<EventRecord>& records,
                std::vector<uint16_t>& per_step)
{
    int32_t sequence_size = 0;
    int64_t count = 0;
    track_head_fields(in, sequence_size, count, steps);
    if (count > max_track_notes)
        in.fail(num(count) + " notes are more than the " + num(max_track_notes) + " a track may hold");
    records.resize(static_cast<size_t>(count));
    in.bytes(records.data(), records.size());
    per_step.assign(static_cast<size_t>(sequence_size), 0);
    for (const EventRecord& r : records) {
        if (r.step < 0 || r.step >= sequence_size)
            in.fail("step " + num(r.step) + " is outside its " + num(sequence_size) + " steps");
        if (r.velocity == 0)
            in.fail("a note of velocity 0 at step " + num(r.step));
        if (r.length < 0)
            in.fail("a note of negative length at step " + num(r.step));
        if (++per_step[static_cast<size_t>(r.step)] > max_step_notes)
            in.fail("more than the " + num(max_step_notes) + " notes a step may hold at step " + num(r.step));
    }
    // A step gets the room a list made by recording has, so that the first
    // notes recorded over a loaded ring fit in it.
    image.ring.lay_out(per_step, SeqRecorder::default_step_reserve);
    for (const EventRecord& r : records)
        image.ring.append(r.step, {r.note, r.velocity, r.length});
    track_tail_fields(in, image.place, sequence_size);
}

// The offsets of the notes inside their steps, for the tracks read.
void read_fine(Reader& in, Tandrel::Image& f)
{
    std::vector<fineOffset> offsets;
    for (size_t i = 0; i < f.tracks.size(); ++i) {
        TrackImage& t = f.tracks[i];
        in.m_where = "track " + num(static_cast<int64_t>(i));
        uint64_t notes = 0;
        fine_count_field(in, notes, t.ring.notes());
        if (notes * fine_offset_bytes > in.left())
            in.fail("the offsets inside steps end early");
        offsets.resize(static_cast<size_t>(notes));
        in.bytes(offsets.data(), offsets.size());
        // In the order of the event records: step by step, each step's in its order.
        size_t next = 0;
        const int ring = static_cast<int>(t.ring.size());
        for (int s = 0; s < ring; ++s)
            for (size_t n = 0; n < t.ring.steps()[static_cast<size_t>(s)].size(); ++n)
                t.fine.add(s, n, offsets[next++], ring);
    }
    in.m_where.clear();
}

// The controllers of the tracks read, each track's built here into the
// store it will play from.
void read_controls(Reader& in, Tandrel::Image& f)
{
    std::vector<ControlRecord> records;
    for (size_t i = 0; i < f.tracks.size(); ++i) {
        TrackImage& t = f.tracks[i];
        in.m_where = "track " + num(static_cast<int64_t>(i));
        uint64_t events = 0;
        int32_t newer = 0;
        controls_head_fields(in, events, newer);
        records.resize(static_cast<size_t>(events));
        in.bytes(records.data(), records.size());
        if (events == 0)
            continue;
        const int ring = static_cast<int>(t.ring.size());
        t.controls = std::make_unique<ControlTrack>(ring);
        t.controls->captured(std::clamp(newer, 0, ring));
        int last = 0;
        for (const ControlRecord& r : records) {
            if (r.step < last || r.step >= ring)
                in.fail("a controller at step " + num(r.step) + ", out of order or outside the ring");
            if (r.kind > static_cast<uint8_t>(ControlKind::polytouch))
                in.fail("a controller of kind " + num(r.kind) + ", which is none");
            controlEvent e = control_in_range(static_cast<ControlKind>(r.kind), r.number, r.value);
            if (e.number != r.number || e.value != r.value)
                in.fail("a controller's number or value out of MIDI's range");
            if (r.fine >= fine_units || r.zero != 0)
                in.fail("a controller's place inside its step is not 0 to " + num(fine_units - 1));
            e.fine = r.fine;
            if (!t.controls->record(r.step, e))
                in.fail("more controller events at step " + num(r.step) + " than the " + num(max_step_controls) +
                        " a step keeps");
            last = r.step;
        }
    }
    in.m_where.clear();
}

// Each track's transposition, any number of semitones.
void read_transpositions(Reader& in, Tandrel::Image& f)
{
    f.transpose.assign(f.tracks.size(), 0);
    for (int& semitones : f.transpose) {
        int32_t v = 0;
        in(field(v));
        semitones = v;
    }
}

// The trailer, when the file has one: its sections in turn, each once. Any
// other bytes after the device's layout are refused as they always were.
void read_trailer(Reader& in, Tandrel::Image& f)
{
    std::string last = "the last field";
    bool fine = false, controls = false, transpositions = false;
    while (in.left() != 0) {
        const uint64_t trailing = in.left();
        const std::string after = num(static_cast<int64_t>(trailing)) + " bytes after " + last;
        if (trailing < section_header_bytes)
            in.fail(after);
        SectionHeader h;
        section_header_fields(in, h);
        if (h.tag == fine_tag && !fine) {
            if (h.version != fine_version)
                in.fail("offsets inside steps of version " + num(h.version) + ", which this tandrel does not read");
            last = "the offsets inside steps";
            in.enter_section(h.length, last);
            read_fine(in, f);
            fine = true;
        } else if (h.tag == controls_tag && !controls) {
            if (h.version != controls_version)
                in.fail("controllers of version " + num(h.version) + ", which this tandrel does not read");
            last = "the controllers";
            in.enter_section(h.length, last);
            read_controls(in, f);
            controls = true;
        } else if (h.tag == transpose_tag && !transpositions) {
            if (h.version != transpose_version)
                in.fail("transpositions of version " + num(h.version) + ", which this tandrel does not read");
            last = "the transpositions";
            in.enter_section(h.length, last);
            read_transpositions(in, f);
            transpositions = true;
        } else {
            in.fail(after);
        }
        in.leave_section();
    }
}

void read_container(Reader& in, Tandrel::Image& f)
{
    Header h;
    header_fields(in, h);
    f.steps_per_track = h.steps_per_track;
    f.loop_beats = h.loop_beats;
    if (h.track_count * static_cast<uint64_t>(h.steps_per_track) > max_total_steps)
        in.fail(num(h.num_tracks) + " tracks of " + num(h.steps_per_track) + " steps are more than " +
                num(static_cast<int64_t>(max_total_steps)) + " steps in all");
    f.tracks.resize(h.track_count);
    std::vector<EventRecord> records;
    std::vector<uint16_t> per_step;
    for (uint64_t i = 0; i < h.track_count; ++i) {
        in.m_where = "track " + num(static_cast<int64_t>(i));
        read_track(in, h.steps_per_track, f.tracks[i], records, per_step);
        f.tracks[i].needs = MidiCycle::clock_needs(f.tracks[i], f.loop_beats);
    }
    in.m_where.clear();
    Footer foot;
    dest_count_field(in, foot, h.track_count, h.num_tracks);
    f.dests.resize(foot.dest_count);
    for (int& dest : f.dests) {
        int32_t d = 0;
        in(field(d));
        dest = d;
    }
    footer_fields(in, foot, h.num_tracks);
    f.current_track = foot.current_track;
    f.src = foot.src;
    read_trailer(in, f);
}

// Appends to a string whose room was reserved once for the whole file.
class StringSink : public std::streambuf {
public:
    explicit StringSink(std::string& bytes) : m_bytes(bytes) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        m_bytes.append(s, static_cast<size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            m_bytes.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }

private:
    std::string& m_bytes;
};

// The room to reserve for the file: from the tracks' note counts, not a walk
// through every step.
uint64_t file_size(const Tandrel& c)
{
    uint64_t size = 20 + 16 + 4 * static_cast<uint64_t>(c.num_tracks());
    for (int i = 0; i < c.num_tracks(); ++i)
        size += track_bytes + sizeof(EventRecord) * static_cast<uint64_t>(c.track(i).recorder().note_count());
    return size;
}

// Reads bytes held elsewhere in place, with no copy.
class MemorySource : public std::streambuf {
public:
    explicit MemorySource(const std::string& bytes)
    {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }

protected:
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override
    {
        char* at = dir == std::ios::beg ? eback() : dir == std::ios::end ? egptr() : gptr();
        if (off < eback() - at || off > egptr() - at)
            return pos_type(off_type(-1));
        setg(eback(), at + off, egptr());
        return pos_type(gptr() - eback());
    }
    pos_type seekpos(pos_type pos, std::ios::openmode which) override
    {
        return seekoff(off_type(pos), std::ios::beg, which);
    }
};

void read_image(std::istream& in, Tandrel::Image& image)
{
    std::streambuf& buf = *in.rdbuf();
    const auto here = buf.pubseekoff(0, std::ios::cur, std::ios::in);
    const auto end = buf.pubseekoff(0, std::ios::end, std::ios::in);
    if (here < 0 || end < here || buf.pubseekpos(here, std::ios::in) != here)
        throw Rejected("cannot tell the size of the file");
    Reader reader(in, static_cast<uint64_t>(end - here));
    read_container(reader, image);
}

}  // namespace

struct LoopImage {
    Tandrel::Image file;
};

void LoopImageDelete::operator()(LoopImage* image) const noexcept
{
    delete image;
}

size_t loop_image_bytes(const LoopImage& image)
{
    const Tandrel::Image& f = image.file;
    size_t total = sizeof(LoopImage) + f.tracks.capacity() * sizeof(TrackImage) +
                   (f.dests.capacity() + f.transpose.capacity()) * sizeof(int);
    for (const TrackImage& t : f.tracks)
        total += t.ring.bytes() + t.fine.bytes() + (t.controls ? t.controls->bytes() : 0);
    return total;
}

LoopImagePtr read_loop_image(std::istream& in, std::string& error)
{
    LoopImagePtr image;
    catching(error, [&] {
        LoopImagePtr read(new LoopImage);
        read_image(in, read->file);
        image = std::move(read);
        return true;
    });
    return image;
}

LoopImagePtr read_loop_image(const std::string& bytes, std::string& error)
{
    MemorySource source(bytes);
    std::istream in(&source);
    return read_loop_image(in, error);
}

bool apply_loop_image(Tandrel& container, LoopImage& image, std::string& error)
{
    return catching(error, [&] {
        container.restore(image.file);
        return true;
    });
}

std::unique_ptr<Tandrel::Image> take_container_image(LoopImage& image)
{
    return std::make_unique<Tandrel::Image>(std::move(image.file));
}

LoopImagePtr wrap_container_image(std::unique_ptr<Tandrel::Image> image)
{
    LoopImagePtr wrapped(new LoopImage);
    wrapped->file = std::move(*image);
    return wrapped;
}

bool save_bytes(const Tandrel& container, std::string& bytes, std::string& error)
{
    return catching(error, [&] {
        std::string out;
        out.reserve(file_size(container));
        StringSink sink(out);
        std::ostream stream(&sink);
        if (!save_stream(container, stream, error))
            return false;
        bytes = std::move(out);
        return true;
    });
}

bool save_stream(const Tandrel& container, std::ostream& out, std::string& error)
{
    return catching(error, [&] {
        Writer writer(out);
        write_container(writer, container);
        return true;
    });
}

bool load_stream(Tandrel& container, std::istream& in, std::string& error, LoopImagePtr* spent)
{
    return catching(error, [&] {
        LoopImagePtr image(new LoopImage);
        read_image(in, image->file);
        container.restore(image->file);
        if (spent)
            *spent = std::move(image);
        return true;
    });
}

bool stage_save(const Tandrel& container, const std::string& path, StagedFile& staged, std::string& error)
{
    if (path.empty()) {
        error = "no file name given";
        return false;
    }
    return catching(error, [&] {
        std::string bytes;
        return save_bytes(container, bytes, error) && stage_file(path, bytes, staged, error);
    });
}

bool save_file(const Tandrel& container, const std::string& path, std::string& error)
{
    StagedFile staged;
    return stage_save(container, path, staged, error) && commit_file(staged, error);
}

LoadStatus load_file(Tandrel& container, const std::string& path, std::string& error, LoopImagePtr* spent)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return LoadStatus::missing;
        error = system_reason("cannot open");
        return LoadStatus::rejected;
    }
    // Opening a pipe or a device would block the host, or never end.
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return LoadStatus::rejected;
    }
    const bool loaded = catching(error, [&] {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = system_reason("cannot open");
            return false;
        }
        return load_stream(container, in, error, spent);
    });
    return loaded ? LoadStatus::loaded : LoadStatus::rejected;
}

}  // namespace tandrel
