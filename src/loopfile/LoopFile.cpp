#include "loopfile/LoopFile.h"

#include <cereal/archives/binary.hpp>

#include <cerrno>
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

#include "storage/AtomicFile.h"
#include "storage/Catching.h"
#include "core/Tandrel.h"

namespace tandrel {

// The archives copy values as they lie in memory; the file is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the loop file is little-endian");

namespace {

constexpr uint64_t track_bytes = 47;  // a track record without its events
constexpr uint64_t event_bytes = 8;
constexpr uint64_t track_tail_bytes = 35;  // the nine fields after the events
// The offsets of the notes inside their steps (FineTime.h) follow the
// device's layout in a trailer of their own, which a file with none lacks,
// so that such a file stays the device's byte for byte: the magic "TDFT",
// a version, the length of what follows, and for each track its number of
// notes and two bytes a note (on, off), in the order of its event records.
constexpr uint32_t fine_magic = 0x54464454;  // "TDFT", little-endian
constexpr uint32_t fine_version = 1;
constexpr uint64_t fine_header_bytes = 16;
constexpr uint64_t fine_offset_bytes = 2;
// The trailer is a run of such sections, each its tag, version and length
// first: beside the offsets, the controllers ("TDCC"), for each track its
// number of events, the steps after its loop recorded later than it (which
// its restores are not chased from), and eight bytes an event: the step
// (int16), the kind, the number, the value (uint16), where in its step it
// was played (finetime's 255ths, 0 on the tick) and a zero, step by step,
// each step's in the order played. A file without controllers has no section of
// them, and a file without offsets either no trailer at all.
constexpr uint32_t controls_magic = 0x43434454;  // "TDCC", little-endian
constexpr uint32_t controls_version = 1;
constexpr uint64_t control_bytes = 8;

// Far beyond any session, and far enough from the end of int64 that the
// due counts of note-offs cannot overflow.
constexpr int64_t max_step_count = int64_t(1) << 62;

// ---- writing ----------------------------------------------------------

void write_track(cereal::BinaryOutputArchive& ar, const MidiCycle& track)
{
    const SeqRecorder& store = track.recorder();
    const int slots = static_cast<int>(store.steps().size());
    int64_t events = 0;
    for (const timestep& list : store.steps())
        events += static_cast<int64_t>(list.size());
    ar(static_cast<int32_t>(store.size()), events);
    // The records go out in one piece: a call of the archive for each of
    // their four fields would cost most of a save's time.
    const size_t size = static_cast<size_t>(events) * event_bytes;
    const std::unique_ptr<unsigned char[]> records(new unsigned char[size]);  // every byte is written below
    unsigned char* out = records.get();
    for (int s = 0; s < slots; ++s) {
        const timestep& list = store.steps()[static_cast<size_t>(s)];
        const int32_t step = s;
        for (const noteEvent& e : list) {
            std::memcpy(out, &step, 4);
            out[4] = e.note;
            out[5] = e.velocity;
            std::memcpy(out + 6, &e.length, 2);
            out += event_bytes;
        }
    }
    ar(cereal::binary_data(records.get(), size));
    const TrackPlace p = track.place();
    ar(p.state, p.position, p.step_count, p.max_length, p.loop_start, p.loop_end, p.play_position, p.quantize,
       static_cast<uint8_t>(p.resync ? 1 : 0));
}

bool has_offsets(const Tandrel& c)
{
    for (int i = 0; i < c.num_tracks(); ++i)
        if (c.track(i).recorder().fine().any())
            return true;
    return false;
}

void write_fine(cereal::BinaryOutputArchive& ar, const Tandrel& c)
{
    if (!has_offsets(c))
        return;
    std::vector<unsigned char> bytes;
    for (int i = 0; i < c.num_tracks(); ++i) {
        const SeqRecorder& store = c.track(i).recorder();
        const size_t at = bytes.size();
        bytes.resize(at + 8);
        for (int s = 0; s < store.size(); ++s) {
            const timestep& list = store.steps()[static_cast<size_t>(s)];
            if (!list)
                continue;
            for (size_t n = 0; n < list.size(); ++n) {
                const fineOffset offset = store.fine_offset(s, n, list.size());
                bytes.push_back(offset.on);
                bytes.push_back(offset.off);
            }
        }
        const uint64_t count = (bytes.size() - at - 8) / fine_offset_bytes;
        std::memcpy(bytes.data() + at, &count, 8);
    }
    ar(fine_magic, fine_version, static_cast<uint64_t>(bytes.size()));
    ar(cereal::binary_data(bytes.data(), bytes.size()));
}

void write_controls(cereal::BinaryOutputArchive& ar, const Tandrel& c)
{
    bool any = false;
    for (int i = 0; i < c.num_tracks(); ++i)
        any = any || (c.track(i).controls() != nullptr && c.track(i).controls()->count() != 0);
    if (!any)
        return;
    std::vector<unsigned char> bytes;
    for (int i = 0; i < c.num_tracks(); ++i) {
        const ControlTrack* controls = c.track(i).controls();
        const uint64_t count = controls ? controls->count() : 0;
        const int32_t newer = controls ? controls->newer() : 0;
        const size_t at = bytes.size();
        bytes.resize(at + 12 + count * control_bytes);
        std::memcpy(bytes.data() + at, &count, 8);
        std::memcpy(bytes.data() + at + 8, &newer, 4);
        unsigned char* out = bytes.data() + at + 12;
        for (int32_t s = 0; controls && s < controls->ring_length(); ++s)
            for (const controlEvent& e : controls->step(s)) {
                const auto step = static_cast<int16_t>(s);
                std::memcpy(out, &step, 2);
                out[2] = e.kind;
                out[3] = e.number;
                std::memcpy(out + 4, &e.value, 2);
                out[6] = e.fine;
                out[7] = 0;
                out += control_bytes;
            }
    }
    ar(controls_magic, controls_version, static_cast<uint64_t>(bytes.size()));
    ar(cereal::binary_data(bytes.data(), bytes.size()));
}

void write_container(cereal::BinaryOutputArchive& ar, const Tandrel& c)
{
    const int tracks = c.num_tracks();
    ar(static_cast<int32_t>(c.steps_per_track()), static_cast<int32_t>(tracks), static_cast<int32_t>(c.loop_beats()));
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(tracks)));
    for (int i = 0; i < tracks; ++i)
        write_track(ar, c.track(i));
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(tracks)));
    for (int i = 0; i < tracks; ++i)
        ar(static_cast<int32_t>(c.dest(i)));
    ar(static_cast<int32_t>(c.current_track()), static_cast<int32_t>(c.src()));
    write_fine(ar, c);
    write_controls(ar, c);
}

// ---- reading ----------------------------------------------------------

struct Rejected : std::runtime_error {
    using std::runtime_error::runtime_error;
};


// Counts every byte it reads, so that a count in the file can be weighed
// against what the file still holds before anything is allocated for it.
class Reader {
public:
    Reader(std::istream& in, uint64_t size) : m_archive(in), m_left(size) {}

    template <class T>
    T get()
    {
        if (m_left < sizeof(T))
            fail("the file ends early");
        T value;
        read(value);
        m_left -= sizeof(T);
        return value;
    }

    // Many fields at once: a call of the archive for each would cost most of a load.
    void get_bytes(void* data, uint64_t size)
    {
        if (m_left < size)
            fail("the file ends early");
        auto bytes = cereal::binary_data(data, static_cast<size_t>(size));
        read(bytes);
        m_left -= size;
    }

    uint64_t left() const { return m_left; }
    [[noreturn]] void fail(const std::string& why) const
    {
        throw Rejected(m_where.empty() ? why : m_where + ": " + why);
    }

    std::string m_where;

private:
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
};

std::string num(int64_t value)
{
    return std::to_string(value);
}

noteEvent decode(const unsigned char* record, int32_t& step)
{
    std::memcpy(&step, record, 4);
    noteEvent e;
    e.note = record[4];
    e.velocity = record[5];
    std::memcpy(&e.length, record + 6, 2);
    return e;
}

// records and per_step are scratch, kept from track to track: the event
// records as the file holds them, and the notes of each step. The ring is
// built here, in the image, so that the load itself only swaps it in.
void read_track(Reader& in, int32_t steps, TrackImage& image, std::vector<unsigned char>& records,
                std::vector<uint16_t>& per_step)
{
    TrackPlace& t = image.place;
    const int32_t sequence_size = in.get<int32_t>();
    if (sequence_size != steps)
        in.fail("it has " + num(sequence_size) + " steps, the file says " + num(steps));
    const int64_t count = in.get<int64_t>();
    if (count < 0)
        in.fail("negative event count " + num(count));
    const uint64_t room = in.left() < track_tail_bytes ? 0 : (in.left() - track_tail_bytes) / event_bytes;
    if (static_cast<uint64_t>(count) > room)
        in.fail(num(count) + " events do not fit in the rest of the file");
    if (count > max_track_notes)
        in.fail(num(count) + " notes are more than the " + num(max_track_notes) + " a track may hold");
    records.resize(static_cast<size_t>(count) * event_bytes);
    in.get_bytes(records.data(), records.size());
    per_step.assign(static_cast<size_t>(sequence_size), 0);
    for (int64_t i = 0; i < count; ++i) {
        const unsigned char* record = records.data() + i * event_bytes;
        int32_t step;
        const noteEvent e = decode(record, step);
        if (step < 0 || step >= sequence_size)
            in.fail("step " + num(step) + " is outside its " + num(sequence_size) + " steps");
        if (e.velocity == 0)
            in.fail("a note of velocity 0 at step " + num(step));
        if (e.length < 0)
            in.fail("a note of negative length at step " + num(step));
        if (++per_step[static_cast<size_t>(step)] > max_step_notes)
            in.fail("more than the " + num(max_step_notes) + " notes a step may hold at step " + num(step));
    }
    // A step gets the room a list made by recording has, so that the first
    // notes recorded over a loaded ring fit in it.
    image.ring.lay_out(per_step, SeqRecorder::default_step_reserve);
    for (int64_t i = 0; i < count; ++i) {
        int32_t step;
        const noteEvent e = decode(records.data() + i * event_bytes, step);
        image.ring.append(step, e);
    }
    t.state = in.get<int32_t>();
    if (t.state < Idle || t.state > Capturing)
        in.fail("state " + num(t.state) + " is not 0 to 4");
    // A save writes a position and loop bounds inside the ring; a loop end
    // equal to the ring length is the one value outside it that the format
    // itself accepts, and the track then comes back Idle.
    t.position = in.get<int16_t>();
    if (t.position < 0 || t.position >= sequence_size)
        in.fail("position " + num(t.position) + " is outside the ring");
    t.step_count = in.get<int64_t>();
    if (t.step_count < 0 || t.step_count > max_step_count)
        in.fail("step count " + num(t.step_count) + " is out of range");
    t.max_length = in.get<int32_t>();
    if (t.max_length != sequence_size)
        in.fail("ring length " + num(t.max_length) + " differs from its " + num(sequence_size) + " steps");
    t.loop_start = in.get<int32_t>();
    if (t.loop_start < 0 || t.loop_start >= t.max_length)
        in.fail("loop start " + num(t.loop_start) + " is outside the ring");
    t.loop_end = in.get<int32_t>();
    if (t.loop_end < 0 || t.loop_end > t.max_length)
        in.fail("loop end " + num(t.loop_end) + " is outside the ring");
    t.play_position = in.get<int32_t>();
    if (t.play_position < 0 || t.play_position >= t.max_length)
        in.fail("play position " + num(t.play_position) + " is outside the ring");
    t.quantize = in.get<int32_t>();
    if (t.quantize < 0 || t.quantize > 4)
        in.fail("quantisation " + num(t.quantize) + " is not 0 to 4");
    const uint8_t resync = in.get<uint8_t>();
    if (resync > 1)
        in.fail("resync flag " + num(resync) + " is not 0 or 1");
    t.resync = resync != 0;
}

// The offsets inside steps, a section of length bytes.
void read_fine(Reader& in, Tandrel::Image& f, uint32_t version, uint64_t length)
{
    if (version != fine_version)
        in.fail("offsets inside steps of version " + num(version) + ", which this tandrel does not read");
    if (length > in.left())
        in.fail("the offsets inside steps take " + num(static_cast<int64_t>(in.left())) + " bytes, not the " +
                std::to_string(length) + " they say");
    const uint64_t end = in.left() - length;
    std::vector<fineOffset> offsets;
    for (size_t i = 0; i < f.tracks.size(); ++i) {
        TrackImage& t = f.tracks[i];
        in.m_where = "track " + num(static_cast<int64_t>(i));
        const uint64_t count = in.get<uint64_t>();
        if (count != static_cast<uint64_t>(t.ring.notes()))
            in.fail(std::to_string(count) + " offsets inside steps for " + num(t.ring.notes()) + " notes");
        if (count * fine_offset_bytes > in.left())
            in.fail("the file ends early");
        offsets.resize(static_cast<size_t>(count));
        static_assert(sizeof(fineOffset) == fine_offset_bytes, "an offset is its two bytes");
        in.get_bytes(offsets.data(), count * fine_offset_bytes);
        // In the order of the event records: step by step, each step's in its order.
        size_t next = 0;
        const int ring = static_cast<int>(t.ring.size());
        for (int s = 0; s < ring; ++s)
            for (size_t n = 0; n < t.ring.steps()[static_cast<size_t>(s)].size(); ++n)
                t.fine.add(s, n, offsets[next++], ring);
    }
    in.m_where.clear();
    if (in.left() != end)
        in.fail("the offsets inside steps take " + num(static_cast<int64_t>(end + length - in.left())) +
                " bytes, not the " + std::to_string(length) + " they say");
}

// The controllers, a section of length bytes, each track's built here into
// the store it will play from.
void read_controls(Reader& in, Tandrel::Image& f, uint32_t version, uint64_t length)
{
    if (version != controls_version)
        in.fail("controllers of version " + num(version) + ", which this tandrel does not read");
    if (length > in.left())
        in.fail("the controllers take " + num(static_cast<int64_t>(in.left())) + " bytes, not the " +
                std::to_string(length) + " they say");
    const uint64_t end = in.left() - length;
    std::vector<unsigned char> records;
    for (size_t i = 0; i < f.tracks.size(); ++i) {
        TrackImage& t = f.tracks[i];
        in.m_where = "track " + num(static_cast<int64_t>(i));
        const uint64_t count = in.get<uint64_t>();
        const int32_t newer = in.get<int32_t>();
        if (count > static_cast<uint64_t>(max_track_controls))
            in.fail(std::to_string(count) + " controller events are more than the " + num(max_track_controls) +
                    " a track keeps");
        if (in.left() < end || count * control_bytes > in.left() - end)
            in.fail("the controllers end early");
        records.resize(static_cast<size_t>(count * control_bytes));
        in.get_bytes(records.data(), records.size());
        if (count == 0)
            continue;
        const int ring = static_cast<int>(t.ring.size());
        t.controls = std::make_unique<ControlTrack>(ring);
        t.controls->captured(std::clamp(newer, 0, ring));
        int32_t last = 0;
        for (uint64_t k = 0; k < count; ++k) {
            const unsigned char* r = records.data() + k * control_bytes;
            int16_t step;
            uint16_t value;
            std::memcpy(&step, r, 2);
            std::memcpy(&value, r + 4, 2);
            if (step < last || step >= ring)
                in.fail("a controller at step " + num(step) + ", out of order or outside the ring");
            if (r[2] > static_cast<uint8_t>(ControlKind::polytouch))
                in.fail("a controller of kind " + num(r[2]) + ", which is none");
            controlEvent e = control_in_range(static_cast<ControlKind>(r[2]), r[3], value);
            if (e.number != r[3] || e.value != value)
                in.fail("a controller's number or value out of MIDI's range");
            if (r[6] == fine_units || r[7] != 0)
                in.fail("a controller's place inside its step is not 0 to 254");
            e.fine = r[6];
            if (!t.controls->record(step, e))
                in.fail("more controller events at step " + num(step) + " than the " + num(max_step_controls) +
                        " a step keeps");
            last = step;
        }
    }
    in.m_where.clear();
    if (in.left() != end)
        in.fail("the controllers take " + num(static_cast<int64_t>(end + length - in.left())) +
                " bytes, not the " + std::to_string(length) + " they say");
}

// The trailer, when the file has one: its sections in turn. Any other
// bytes after the device's layout are refused as they always were.
void read_trailer(Reader& in, Tandrel::Image& f)
{
    std::string last = "the last field";
    while (in.left() != 0) {
        const uint64_t trailing = in.left();
        const std::string after = num(static_cast<int64_t>(trailing)) + " bytes after " + last;
        if (trailing < fine_header_bytes)
            in.fail(after);
        const uint32_t tag = in.get<uint32_t>();
        if (tag != fine_magic && tag != controls_magic)
            in.fail(after);
        const uint32_t version = in.get<uint32_t>();
        const uint64_t length = in.get<uint64_t>();
        if (tag == fine_magic) {
            read_fine(in, f, version, length);
            last = "the offsets inside steps";
        } else {
            read_controls(in, f, version, length);
            last = "the controllers";
        }
    }
}

void read_container(Reader& in, Tandrel::Image& f)
{
    f.steps_per_track = in.get<int32_t>();
    if (f.steps_per_track < 1 || f.steps_per_track > max_ring_length)
        in.fail("steps per track " + num(f.steps_per_track) + " is not 1 to " + num(max_ring_length));
    const int32_t num_tracks = in.get<int32_t>();
    f.loop_beats = in.get<int32_t>();
    const uint64_t count = in.get<cereal::size_type>();
    if (count == 0)
        in.fail("the file holds no track");
    if (count != static_cast<uint64_t>(num_tracks))
        in.fail(num(static_cast<int64_t>(count)) + " track records for " + num(num_tracks) + " tracks");
    if (!track_count_error(num_tracks).empty())
        in.fail(num(num_tracks) + " tracks are more than the " + num(max_tracks) + " an object may have");
    // Each track needs its record and its destination; the last two fields and D follow.
    const uint64_t room = in.left() < 16 ? 0 : (in.left() - 16) / (track_bytes + 4);
    if (count > room)
        in.fail(num(num_tracks) + " tracks do not fit in the rest of the file");
    if (count * static_cast<uint64_t>(f.steps_per_track) > max_total_steps)
        in.fail(num(num_tracks) + " tracks of " + num(f.steps_per_track) + " steps are more than " +
                num(static_cast<int64_t>(max_total_steps)) + " steps in all");
    f.tracks.resize(count);
    std::vector<unsigned char> records;
    std::vector<uint16_t> per_step;
    for (uint64_t i = 0; i < count; ++i) {
        in.m_where = "track " + num(static_cast<int64_t>(i));
        read_track(in, f.steps_per_track, f.tracks[i], records, per_step);
        f.tracks[i].needs = MidiCycle::clock_needs(f.tracks[i], f.loop_beats);
    }
    in.m_where.clear();
    const uint64_t dests = in.get<cereal::size_type>();
    if (dests != count)
        in.fail(num(static_cast<int64_t>(dests)) + " destinations for " + num(num_tracks) + " tracks");
    f.dests.resize(dests);
    for (int& dest : f.dests)
        dest = in.get<int32_t>();
    f.current_track = in.get<int32_t>();
    if (f.current_track < 0 || f.current_track >= num_tracks)
        in.fail("current track " + num(f.current_track) + " is not one of the " + num(num_tracks) +
                " tracks");
    f.src = in.get<int32_t>();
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
        size += track_bytes + event_bytes * static_cast<uint64_t>(c.track(i).recorder().note_count());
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
        cereal::BinaryOutputArchive ar(out);
        write_container(ar, container);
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
