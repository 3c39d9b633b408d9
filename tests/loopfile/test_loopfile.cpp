/*
 * Checks both directions of the loop file: the bytes a Tandrel container saves, and what it takes
 * or refuses when loading. Expected files are FileBytes structs that bytes_of turns into bytes
 * without help from the code under test, so a layout mistake cannot cancel itself out in a round
 * trip. The save tests compare those bytes and then look at the folder on disk. The load tests
 * edit the result of busy_file, load it, and compare saved bytes or a snapshot of a container that
 * fill_session has put in mid-session. One save test changes the file size limit and a signal
 * handler, which belong to the whole process, and puts both back within the same round of its
 * loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <tuple>
#include <type_traits>
#include <vector>

#include "loopfile/LoopFile.h"
#include "loop_bytes.h"
#include "core/Tandrel.h"
#include "temp_dir.h"
#include "stored_notes.h"
#include "track_shape.h"

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

// ---- the expected files, written field by field ----------------------

struct Bytes {
    std::string s;
    // The argument's type sets how many bytes are written, so widening a struct field below
    // changes the expected layout. Returning the object lets bytes_of chain a record in file
    // order.
    template <class T>
    Bytes& put(T value)
    {
        // Goes through the unsigned type of the same width, then writes the lowest byte first
        // whatever the host's byte order: an int32_t of -3 becomes fd ff ff ff.
        auto u = static_cast<std::make_unsigned_t<T>>(value);
        for (size_t i = 0; i < sizeof(T); ++i)
            s.push_back(static_cast<char>((static_cast<uint64_t>(u) >> (8 * i)) & 0xff));
        return *this;
    }
};

// Takes eight bytes in the file: 4 for the step, 1 each for note and velocity, 2 for the length.
// The values are not checked, so a test can write step -1 or velocity 0 to see the load refuse it.
struct Ev {
    int32_t step;
    uint8_t note;
    uint8_t velocity;
    int16_t length;
};

// With no events a record takes 47 bytes: 12 for size and event count, then 35 for the fields from
// state to resync. The ring length appears twice, in size and in max_length, and a test that
// changes one must change the other unless the mismatch is what it wants.
struct TrackBytes {
    int32_t size = 48;
    std::vector<Ev> events;
    int32_t state = Idle;
    int16_t position = 0;
    int64_t step_count = 0;
    int32_t max_length = 48;
    int32_t loop_start = 0;
    int32_t loop_end = 0;
    int32_t play_position = 0;
    int32_t quantize = 0;
    // A byte and not a bool, because make_unsigned in Bytes::put does not accept bool, and because
    // a broken file has to be able to hold 2 here.
    uint8_t resync = 0;
    std::optional<int64_t> count;  // E as written, when it must lie
};

// The defaults alone do not make a consistent file: num_tracks is 2 while tracks and dests are
// empty. A test that wants a loadable file sets all three to the same count.
struct FileBytes {
    int32_t steps = 48;
    int32_t num_tracks = 2;
    int32_t loop_beats = 1;
    std::vector<TrackBytes> tracks;
    // When set, this is written in place of the length of tracks, so the file can claim records it
    // does not have.
    std::optional<uint64_t> track_count;
    std::vector<int32_t> dests;
    int32_t current = 0;
    int32_t src = 0;
};

// Writes a 12-byte header and an 8-byte track count, so the first record starts at byte 20. After
// the records come an 8-byte destination count, 4 bytes for each destination, and 8 bytes for
// current and src. The cut positions in the broken-file test rest on these sizes.
std::string bytes_of(const FileBytes& f)
{
    Bytes b;
    b.put(f.steps).put(f.num_tracks).put(f.loop_beats);
    // value_or returns the optional's own type, so this count takes 8 bytes even where size_t is
    // narrower. The event count below gets the same width from its int64_t.
    b.put(f.track_count.value_or(f.tracks.size()));
    for (const TrackBytes& t : f.tracks) {
        b.put(t.size).put(t.count.value_or(static_cast<int64_t>(t.events.size())));
        for (const Ev& e : t.events)
            b.put(e.step).put(e.note).put(e.velocity).put(e.length);
        b.put(t.state).put(t.position).put(t.step_count).put(t.max_length);
        b.put(t.loop_start).put(t.loop_end).put(t.play_position).put(t.quantize).put(t.resync);
    }
    b.put(static_cast<uint64_t>(f.dests.size()));
    for (int32_t d : f.dests)
        b.put(d);
    b.put(f.current).put(f.src);
    return b.s;
}

// A file whose every field differs from a new container's, and whose events
// sit out of step order within the file's track list.
FileBytes busy_file(int tracks)
{
    FileBytes f;
    f.num_tracks = tracks;
    f.loop_beats = 2;
    for (int i = 0; i < tracks; ++i) {
        TrackBytes t;
        // Step 47 is the last of a 48-step ring and holds two notes, so their order within the
        // step is tested too. Lengths 0 and 32767 are the two ends of what a non-negative int16_t
        // can hold.
        t.events = std::vector<Ev>{{i, static_cast<uint8_t>(40 + i), 100, 5}, {47, 60, 90, 0}, {47, 64, 80, 32767}};
        // The remainder keeps the state between 0 and 4, since the load refuses -1 and 5. The same
        // holds for quantize below.
        t.state = i % 5;
        t.position = static_cast<int16_t>(10 + i);
        t.step_count = 1000000007LL + i;
        // The start lies past the end, so the loop runs across the end of the ring. A load has to
        // accept this as it stands.
        t.loop_start = 24;
        t.loop_end = 12;
        t.play_position = 11 + i;
        t.quantize = i % 5;
        t.resync = static_cast<uint8_t>(i % 2);
        f.tracks.push_back(t);
        f.dests.push_back(3 + i);
    }
    f.current = tracks - 1;
    f.src = -1;
    return f;
}

// Everything a failed load must leave alone, saved fields and the rest.
std::string snapshot(const Tandrel& t)
{
    // Puts everything into one string, so a single comparison before and after a load covers it
    // all. The saved bytes may contain zeros, which a std::string streams in full.
    std::ostringstream s;
    s << saved(t) << "|tracks " << t.tracks().size() << "|out";
    // Prints note and velocity through int, so they come out as numbers and not as raw characters
    // if their type is a byte.
    for (const auto& [dest, e] : t.queued())
        s << ' ' << dest << ':' << int(e.note) << '/' << int(e.velocity);
    s << "|thru " << t.note_tracker().size() << "|tq";
    for (int q : t.track_quantizes())
        s << ' ' << q;
    for (const MidiCycle& track : t.tracks()) {
        s << "|offs";
        for (const auto& [due, key] : track.pending_offs())
            s << ' ' << due << ':' << int(key);
        s << " held " << track.held_notes().size() << " tr " << track.transpose() << " spare "
          << track.recorder().spare_steps().size();
    }
    return s.str();
}

// A container in the middle of a session: loops, notes sounding, notes held.
void fill_session(Tandrel& t)
{
    t.set_dest(0, 3); t.set_dest(1, 5); t.set_dest(2, 9);
    t.select_track(1);
    t.set_loop_beats(4);
    // These per-track values are not part of the file, so snapshot prints them on their own. Track
    // 1 gets something other than -1, so that a load which reset them would show.
    t.set_track_quantize(0, -1); t.set_track_quantize(1, 2); t.set_track_quantize(2, -1);
    // Tracks 0 and 2 play a step of notes that go on sounding: 62, then 61, and 70.
    auto sounding = [](TrackPlace& p) {
        p.state = Playing;
        p.loop_end = 48;
        p.position = 40;
        p.play_position = 40;
    };
    // Note 62 is given length 5 and note 61 length 10, so the higher note ends first. That lets a
    // later test tell the order of the due times from the order of the pitches.
    shape::replace(t, 0, sounding, {{40, {62, 100, 5}}, {40, {61, 100, 10}}});
    shape::replace(t, 2, sounding, {{40, {70, 100, 7}}});
    // A beat has 24 steps, and the tick is given the place within the beat: step 40 is place 16 of
    // the second beat.
    t.tick(40 % 24);
    // Stops track 2 and takes away its events, while the end of note 70 stays pending. A load then
    // has a note to end on a track that is no longer playing.
    shape::replace(t, 2, [](TrackPlace& p) {
        p.state = Idle;
        p.loop_end = 0;
        p.position = 0;
        p.play_position = 0;
    }, {});
    // Track 0 empties a step it enters, and plays a loop of two beats.
    shape::replace(t, 0, [](TrackPlace& p) {
        p.state = Idle;
        p.position = 899;
    }, {{900, {48, 70, 1}}});
    // Step 899 is place 11 of its beat. The tick moves track 0 from 899 into 900, where the note
    // just stored is cleared; the save-and-load test later checks that step 900 is gone.
    t.tick(899 % 24);
    shape::replace(t, 0, [](TrackPlace& p) {
        p.state = Playing;
        p.loop_start = 0;
        p.loop_end = 48;
        p.position = 0;
        p.play_position = 0;
    }, {{5, {60, 100, 10}}, {5, {64, 90, 3}}});
    // Takes what the ticks queued, so that note-offs found in the queue after a load come from the
    // load itself.
    take_notes(t);
    // The transposition has to be set before the note arrives, because the echo goes out as 64 + 2
    // = 66 and its note-off must later name 66 as well.
    t.set_transpose(1, 2);
    t.note_event(0, 64, 100);  // echoed as 66 to destination 5, held by track 1
    take_notes(t);
}



void write_file(const fs::path& p, const std::string& bytes)
{
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the caller goes on. Opening it also cuts an existing file to nothing, which lets a
    // test reuse one path.
    std::ofstream(p, std::ios::binary) << bytes;
}

// ---- save --------------------------------------------------------------

TEST(LoopFileSave, WritesTheLayoutByteForByte)
{
    // Each case pairs the calls that shape a container with the file written by hand for it. The
    // expected side is a function, so it can fill in nested fields step by step.
    struct Case {
        const char* name;
        int steps;
        int tracks;
        std::function<void(Tandrel&)> set_up;
        std::function<FileBytes()> expected;
    };
    const Case cases[] = {
        {"twelve empty tracks", 1536, 12, [](Tandrel&) {},
         [] {
             FileBytes f;
             f.steps = 1536;
             f.num_tracks = 12;
             f.tracks.assign(12, TrackBytes{});
             for (TrackBytes& t : f.tracks)
                 t.size = t.max_length = 1536;
             f.dests.assign(12, 1);
             return f;
         }},
        {"events by step, in list order within a step; an emptied step leaves nothing", 48, 2,
         [](Tandrel& t) {
             // Step 30 is emptied as the track enters it.
             shape::replace(t, 1, [](TrackPlace& p) { p.position = 29; },
                            {{5, {60, 100, 10}}, {5, {64, 90, 300}}, {30, {50, 1, 2}}, {2, {48, 80, 0}}});
             // Track 1 stands at step 29, place 5 of its beat, and this tick takes it into step
             // 30. The note stored there must be missing from the expected events.
             t.tick(29 % 24);
             shape::place(t, 1, [](TrackPlace& p) {
                 p.state = Muted;
                 p.position = 46;
                 // Eight different bytes, so a wrong byte order or a count cut to 32 bits shows
                 // up. The file holds them as 08 07 06 05 04 03 02 01.
                 p.step_count = 0x0102030405060708LL;
                 p.loop_start = 40;
                 p.loop_end = 7;
                 p.play_position = 47;
                 p.quantize = 3;
                 p.resync = true;
             });
             t.set_loop_beats(-3);
             t.set_dest(0, 7); t.set_dest(1, 26);
             t.select_track(1);
             t.set_src(-1);
         },
         [] {
             FileBytes f;
             f.loop_beats = -3;
             f.tracks.resize(2);
             TrackBytes& t = f.tracks[1];
             // The notes were given with step 2 last, yet it comes first here. The two on step 5
             // keep the order in which they were given.
             t.events = std::vector<Ev>{{2, 48, 80, 0}, {5, 60, 100, 10}, {5, 64, 90, 300}};
             t.state = Muted;
             t.position = 46;
             t.step_count = 0x0102030405060708LL;
             t.loop_start = 40;
             t.loop_end = 7;
             t.play_position = 47;
             t.quantize = 3;
             t.resync = 1;
             f.dests = {7, 26};
             f.current = 1;
             f.src = -1;
             return f;
         }},
        {"a loop across the end of the ring is still written from step 0", 48, 1,
         [](Tandrel& t) {
             shape::replace(t, 0, [](TrackPlace& p) {
                 p.state = Playing;
                 p.loop_start = 40;
                 p.loop_end = 8;
                 p.position = 44;
                 p.play_position = 45;
             }, {{44, {70, 100, 4}}, {3, {72, 100, 4}}});
         },
         [] {
             FileBytes f;
             f.num_tracks = 1;
             f.tracks.resize(1);
             TrackBytes& t = f.tracks[0];
             // The loop from 40 round to 8 would play step 44 before step 3, but the file lists
             // step 3 first.
             t.events = std::vector<Ev>{{3, 72, 100, 4}, {44, 70, 100, 4}};
             t.state = Playing;
             t.loop_start = 40;
             t.loop_end = 8;
             t.position = 44;
             t.play_position = 45;
             f.dests = {1};
             return f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tandrel t(c.steps, c.tracks);
        c.set_up(t);
        EXPECT_EQ(saved(t), bytes_of(c.expected()));
    }
    // Adds up by hand: 20 bytes up to the first record, 12 empty records of 47 bytes make 564, and
    // the end takes 8 + 48 + 8 = 64.
    EXPECT_EQ(saved(Tandrel(1536, 12)).size(), 648u);
}

TEST(LoopFileSave, ReplacesTheFileWholeAndKeepsItsMode)
{
    TempDir dir;
    const fs::path target = dir.path / "loops.tdl";
    // The old file is more than 1000 bytes long and the new save of one empty track takes 87.
    // Writing over it without cutting it short would leave a tail of x characters.
    write_file(target, "an older save that is longer than the new one will be" + std::string(1000, 'x'));
    ::chmod(target.c_str(), 0640);
    Tandrel t(48, 1);
    std::string error;
    ASSERT_TRUE(save_file(t, target.string(), error)) << error;
    EXPECT_EQ(read_file(target), saved(t));
    // Mode 0640 was set by hand above. A save through a new file has to carry it over, since that
    // file would otherwise get the mode it was created with.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    // The folder must hold the target alone, so a temporary file left behind fails here.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"loops.tdl"});
}

TEST(LoopFileSave, AFailedSaveSaysWhyAndLeavesTheOldFile)
{
    TempDir dir;
    const std::string old_bytes = "the last good save";
    write_file(dir.path / "loops.tdl", old_bytes);
    fs::create_directory(dir.path / "folder");
    write_file(dir.path / "folder" / "inside", "keeps the folder non-empty");

    // The reason is looked for as a part of the message. The missing directory therefore appears
    // twice, once for the system's error text and once for the explanation about the temporary
    // file.
    struct Case {
        const char* name;
        std::string path;
        rlim_t file_size_limit;  // 0: no limit
        const char* reason;
    };
    const Case cases[] = {
        {"empty path", "", 0, "no file name"},
        {"missing directory", (dir.path / "nowhere" / "loops.tdl").string(), 0, "No such file or directory"},
        {"missing directory, which the temporary file needs", (dir.path / "nowhere" / "loops.tdl").string(), 0,
         "cannot create a temporary file in its folder (the new file is written there first, then renamed)"},
        {"a directory in the way", (dir.path / "folder").string(), 0, "it is a folder, not a regular file"},
        {"the write fails half-way", (dir.path / "loops.tdl").string(), 100, "File too large"},
    };
    // Twelve tracks make a save of 648 bytes, well past the 100-byte limit of the last case.
    Tandrel t(1536, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write returns an error that save_file can report.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.file_size_limit) {
            // Lowers the soft limit alone and keeps the hard one, so that an unprivileged process
            // can raise it again afterwards.
            rlimit small = before;
            small.rlim_cur = c.file_size_limit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        std::string error;
        const bool ok = save_file(t, c.path, error);
        ::setrlimit(RLIMIT_FSIZE, &before);
        // The limit and the handler go back before the checks, so that a failure report written to
        // a file is not cut off by the small limit.
        std::signal(SIGXFSZ, old_handler);

        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(read_file(dir.path / "loops.tdl"), old_bytes);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "loops.tdl"}));
        EXPECT_EQ(fs::is_directory(dir.path / "folder"), true);
    }
}

TEST(LoopFileSave, ATargetThatIsNotARegularFileIsRefusedAndLeftAsItIs)
{
    TempDir dir;
    // Nothing reads from the FIFO, so a plain open for writing would block and hang the test. The
    // target's type has to be known before it is opened.
    const fs::path fifo = dir.path / "fifo", sock = dir.path / "sock", folder = dir.path / "folder";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The folder's path must be short enough for sun_path, which has 108 bytes on Linux. snprintf
    // cuts a longer one, and the socket would then appear under another name than the test looks
    // for.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // Binding is what creates the socket's entry in the folder; it need not listen or accept.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_directory(folder);
    // The link's target is relative to the folder that holds the link. The expected reason speaks
    // of a FIFO, so the type is judged after following the link.
    fs::create_symlink("fifo", dir.path / "link-to-fifo");

    struct Case {
        fs::path path;
        const char* reason;
    };
    const Case cases[] = {
        {fifo, "it is a FIFO, not a regular file"},
        {dir.path / "link-to-fifo", "it is a FIFO, not a regular file"},
        {sock, "it is a socket, not a regular file"},
        {folder, "it is a folder, not a regular file"},
    };
    Tandrel t(48, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::string error;
        EXPECT_FALSE(save_file(t, c.path.string(), error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo", "folder", "link-to-fifo", "sock"}));
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_socket(sock));
    EXPECT_TRUE(fs::is_symlink(dir.path / "link-to-fifo"));
    EXPECT_TRUE(fs::is_empty(folder));
    ::close(listener);
}

// The link stays a link; the file it names is replaced whole, through a
// temporary file in the folder that holds it (a rename cannot cross file systems).
TEST(LoopFileSave, ASymbolicLinkIsFollowedAndItsTargetReplacedInItsOwnFolder)
{
    TempDir dir;
    fs::create_directory(dir.path / "keep");
    fs::create_directory(dir.path / "links");
    write_file(dir.path / "keep" / "loops.tdl", "an older save");
    fs::create_symlink("../keep/loops.tdl", dir.path / "links" / "current.tdl");
    // Makes two hops: chain.tdl leads to current.tdl, which leads to keep/loops.tdl. Both steps
    // are relative to the links folder and not to the working directory.
    fs::create_symlink("current.tdl", dir.path / "links" / "chain.tdl");
    // Points at a file that does not exist yet. Saving through it has to create keep/new.tdl and
    // leave the link in place.
    fs::create_symlink("../keep/new.tdl", dir.path / "links" / "dangling.tdl");
    Tandrel t(48, 1);
    shape::add_note(t, 0, 3, {60, 100, 4});
    std::string error;
    ASSERT_TRUE(save_file(t, (dir.path / "links" / "chain.tdl").string(), error)) << error;
    ASSERT_TRUE(save_file(t, (dir.path / "links" / "dangling.tdl").string(), error)) << error;

    EXPECT_EQ(read_file(dir.path / "keep" / "loops.tdl"), saved(t));
    EXPECT_EQ(read_file(dir.path / "keep" / "new.tdl"), saved(t));
    for (const char* link : {"chain.tdl", "current.tdl", "dangling.tdl"})
        EXPECT_TRUE(fs::is_symlink(dir.path / "links" / link)) << link;
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir.path / "keep"))
        kept.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before the comparison.
    // Just two names may be there, which also rules out a leftover temporary file.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"loops.tdl", "new.tdl"}));
}

TEST(LoopFileSave, ANameAsLongAsTheFileSystemAllowsSaves)
{
    TempDir dir;
    std::string accented;
    // Stops at 250 bytes, 125 characters of two bytes, and the x added below makes 251. A cut
    // after an odd number of bytes would split a character.
    while (accented.size() + 2 <= 250)
        accented += "\xc3\xa9";  // a two-byte character, so that a cut could split one
    // Common file systems allow 255 bytes in a name. A temporary name made by adding a suffix to
    // the full target name would go past that, so these saves work only if it is formed in another
    // way.
    const std::string names[] = {std::string(255, 'n'), std::string(250, 'n'), accented + "x"};
    Tandrel t(48, 1);
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        std::string error;
        ASSERT_TRUE(save_file(t, (dir.path / name).string(), error)) << error;
        EXPECT_EQ(read_file(dir.path / name), saved(t));
    }
    EXPECT_EQ(dir.entries().size(), 3u);
}

// ---- load --------------------------------------------------------------

TEST(LoopFileLoad, ResizesTheTrackListAndTakesEveryFieldOfTheFile)
{
    struct Case {
        int file_tracks;
        int container_tracks;
    };
    // Covers both directions: four tracks into eight drops tracks, and eight into four adds some.
    for (const Case c : {Case{4, 8}, Case{8, 4}}) {
        SCOPED_TRACE(std::to_string(c.file_tracks) + " into " + std::to_string(c.container_tracks));
        const std::string file = bytes_of(busy_file(c.file_tracks));
        Tandrel t(1536, c.container_tracks);
        // The file has no place for this value, so track 0 must still have it after the load.
        t.set_track_quantize(0, 3);
        std::string error;
        ASSERT_TRUE(load_bytes(t, file, error)) << error;

        EXPECT_EQ(t.tracks().size(), size_t(c.file_tracks));
        EXPECT_EQ(t.num_tracks(), c.file_tracks);
        EXPECT_EQ(t.steps_per_track(), 48);
        EXPECT_EQ(t.track_quantizes().size(), size_t(c.file_tracks));
        EXPECT_EQ(t.track_quantize(0), 3);
        // When the list grows, this is a track the load has just added, which must start at -1.
        // When it shrinks, it is an old track that had -1 already.
        EXPECT_EQ(t.track_quantizes().back(), -1);
        for (const MidiCycle& track : t.tracks()) {
            EXPECT_EQ(track.recorder().steps().size(), 48u);
            EXPECT_EQ(stored(track, 47), (std::vector<int>{60, 64}));
        }
        // Saving again must give the same bytes, which covers the fields not checked one by one
        // above.
        EXPECT_EQ(saved(t), file);
    }
}

TEST(LoopFileLoad, TracksWithPositionsOrBoundsOutsideTheRingComeBackIdle)
{
    struct Case {
        const char* name;
        std::function<void(TrackBytes&)> edit;
        bool repaired;
    };
    // A loop end of 48 in a 48-step ring is repaired, while 49 is refused in the broken-file test
    // below. The second case puts all three values on 47, the highest that needs no repair.
    const Case cases[] = {
        {"loop end equal to the ring length", [](TrackBytes& t) { t.loop_end = 48; }, true},
        {"everything on the ring's last step", [](TrackBytes& t) { t.position = t.loop_start = t.loop_end = 47; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileBytes f = busy_file(2);
        // Set to Playing so that a repair to Idle can be seen.
        f.tracks[1].state = Playing;
        c.edit(f.tracks[1]);
        Tandrel t(1536, 2);
        std::string error;
        ASSERT_TRUE(load_bytes(t, bytes_of(f), error)) << error;
        const MidiCycle& track = t.track(1);
        if (c.repaired) {
            // One bad loop end resets the whole group: position 11 and loop start 24 were in
            // range, yet both come back as 0. The play position and the stored notes stay as the
            // file has them.
            EXPECT_EQ(track.state(), Idle);
            EXPECT_EQ(track.position(), 0);
            EXPECT_EQ(track.loop_start(), 0);
            EXPECT_EQ(track.loop_end(), 0);
        } else {
            EXPECT_EQ(track.state(), Playing);
            EXPECT_EQ(track.position(), 47);
        }
        EXPECT_EQ(track.play_position(), f.tracks[1].play_position);
        EXPECT_EQ(stored(track, 47), (std::vector<int>{60, 64}));
        // The repair touches just the track that needs it.
        EXPECT_EQ(t.track(0).state(), f.tracks[0].state);
    }
}

TEST(LoopFileLoad, AFileAtEveryBoundLoads)
{
    FileBytes f;
    f.steps = 256;
    f.num_tracks = max_tracks;
    TrackBytes small;
    small.size = small.max_length = 256;
    small.loop_end = 256;  // legalised, not refused
    f.tracks.assign(max_tracks, small);
    f.tracks[0].position = 3;  // where a note is played below
    // With the loop end of 256 from small, track 0 would be repaired and put back at position 0.
    // Setting it to 0 keeps the track on step 3, where the full step is.
    f.tracks[0].loop_end = 0;
    f.tracks[0].events.assign(max_step_notes, {3, 60, 100, 1});
    // This makes 65536 - 256 = 65280 notes over 256 steps, 255 on each, so no step goes past its
    // limit of 256.
    for (int i = 0; i < max_track_notes - max_step_notes; ++i)
        f.tracks[1].events.push_back({i % 256, 61, 100, 1});
    f.dests.assign(max_tracks, 1);
    Tandrel t(1536, 1);
    std::string error;
    ASSERT_TRUE(load_bytes(t, bytes_of(f), error)) << error;
    EXPECT_EQ(t.tracks().size(), size_t(max_tracks));
    EXPECT_EQ(t.track(0).recorder().get_step(3).size(), size_t(max_step_notes));
    EXPECT_EQ(t.track(1).recorder().note_count(), max_track_notes - max_step_notes);
    // Full as loaded: a note more on that step is not stored.
    t.track_note_event(0, 62, 100);
    // A note is stored when it ends and its length is known, so the note-off has to be sent before
    // the counts mean anything.
    t.track_note_event(0, 62, 0);
    EXPECT_EQ(t.track(0).recorder().get_step(3).size(), size_t(max_step_notes));
    EXPECT_EQ(t.track(0).recorder().note_count(), max_step_notes);
}

TEST(LoopFileLoad, SaveThenLoadRestoresTheFileAndKeepsTheLiveSettings)
{
    TempDir dir;
    const std::string path = (dir.path / "session.tdl").string();
    Tandrel t(1536, 3);
    fill_session(t);
    // Uses a step count too large for 32 bits, the last step of the 1536-step ring and the largest
    // note values, so a narrowed field would not survive the round trip.
    shape::place(t, 2, [](TrackPlace& p) {
        p.state = Capturing;
        p.step_count = 123456789012LL;
    }, {{1535, {127, 127, 32767}}});
    shape::place(t, 0, [](TrackPlace& p) {
        p.quantize = 4;
        p.resync = true;
    });
    t.set_src(16);
    std::string error;
    ASSERT_TRUE(save_file(t, path, error)) << error;
    const std::string first = read_file(path);

    // Change every saved field, the settings a load must not touch, and the
    // transpositions the file holds.
    ASSERT_TRUE(load_bytes(t, bytes_of(busy_file(5)), error)) << error;
    for (int i = 0; i < t.num_tracks(); ++i)
        t.set_transpose(i, -5 + i);
    // Overdub and arm mode are not in the file. They are set after the first load and must still
    // be on after the second.
    t.set_overdub(true);
    t.set_arm_mode(true);
    ASSERT_EQ(load_file(t, path, error), LoadStatus::loaded) << error;

    EXPECT_EQ(saved(t), first);
    EXPECT_EQ(stored(t.track(0), 5), (std::vector<int>{60, 64}));
    EXPECT_EQ(t.track(0).recorder().get_step(5)[0].length, 10);
    // The step that fill_session emptied must not come back from the file.
    EXPECT_FALSE(t.track(0).recorder().has_step(900));
    for (size_t i = 0; i < t.tracks().size(); ++i) {
        // The session transposed track 1, and its file says so; a file that
        // says nothing of them leaves them (TransposeFile).
        EXPECT_EQ(t.track(i).transpose(), i == 1 ? 2 : 0);
        EXPECT_TRUE(t.track(i).overdub());
        EXPECT_TRUE(t.track(i).arm_mode());
    }
}

TEST(LoopFileLoad, QueuesTheNoteOffsOfEverythingSoundingAtTheOldRoutes)
{
    Tandrel t(1536, 3);
    fill_session(t);
    // Recorded on track 1 but not echoed (another source), at a step a
    // 48-step ring does not have.
    t.set_src(7);  // ends the held note; it is held again from the new source
    t.note_event(7, 64, 100);
    take_notes(t);
    // The load brings in a 48-step ring, so a note held since step 1000 has no place in it any
    // more.
    shape::place(t, 1, [](TrackPlace& p) { p.position = 1000; });
    // Source 3 is not the chosen source 7: the note is held for track 1 but not echoed, so the
    // list below has no note-off for it.
    t.note_event(3, 50, 100);
    ASSERT_EQ(t.track(1).held_notes().size(), 2u);

    std::string error;
    ASSERT_TRUE(load_bytes(t, bytes_of(busy_file(2)), error)) << error;

    std::vector<std::tuple<int, int, int>> out;
    for (const auto& [dest, e] : t.queued())
        out.emplace_back(dest, e.note, e.velocity);
    // The note-offs go to the destinations from before the load: 3 for track 0, 9 for track 2,
    // which the two-track file removes, and 5 for the echo. 62 stands before 61 because it is due
    // sooner, and the echo comes last under its transposed number.
    const std::vector<std::tuple<int, int, int>> expected = {{3, 62, 0}, {3, 61, 0}, {9, 70, 0}, {5, 66, 0}};
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(t.note_tracker().empty());
    for (const MidiCycle& track : t.tracks()) {
        EXPECT_TRUE(track.pending_offs().empty());
        EXPECT_TRUE(track.held_notes().empty());
    }
    t.note_event(3, 50, 0);  // the late note-off finds nothing to store
    EXPECT_FALSE(t.track(1).recorder().has_step(0));
}

TEST(LoopFileLoad, AMissingFileIsNoErrorAndChangesNothing)
{
    TempDir dir;
    fs::create_directory(dir.path / "folder");
    write_file(dir.path / "plain", "x");
    struct Case {
        std::string path;
        LoadStatus status;
    };
    // A path that leads through a plain file counts as missing, just like an absent folder. A
    // folder in place of the file does exist and is rejected.
    const Case cases[] = {
        {"", LoadStatus::missing},
        {(dir.path / "none.tdl").string(), LoadStatus::missing},
        {(dir.path / "nowhere" / "none.tdl").string(), LoadStatus::missing},
        {(dir.path / "plain" / "none.tdl").string(), LoadStatus::missing},
        {(dir.path / "folder").string(), LoadStatus::rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Tandrel t(1536, 3);
        fill_session(t);
        const std::string before = snapshot(t);
        std::string error;
        EXPECT_EQ(load_file(t, c.path, error), c.status);
        // A missing file leaves the error empty and a rejected one fills it, so a caller can show
        // the text without looking at the status.
        EXPECT_EQ(error.empty(), c.status == LoadStatus::missing) << error;
        EXPECT_EQ(snapshot(t), before);
    }
}

TEST(LoopFileLoad, ABrokenFileIsRejectedAndChangesNothing)
{
    const FileBytes base = busy_file(2);
    const std::string good = bytes_of(base);
    struct Case {
        const char* name;
        std::function<std::string()> file;
        const char* reason;
    };
    auto edit = [&base](std::function<void(FileBytes&)> change) {
        // change is copied into the returned function because the parameter is gone once edit
        // returns. base is held by reference and outlives the table, and f is a fresh copy, so
        // edits do not pile up.
        return [&base, change] {
            FileBytes f = base;
            change(f);
            return bytes_of(f);
        };
    };
    auto cut = [&good](size_t size) { return [&good, size] { return good.substr(0, size); }; };
    // Skips the 20 bytes before the first record and the 12 bytes of its size and event count,
    // which gives byte 32.
    const size_t first_event = 20 + 12;
    // The closing part of good takes 24 bytes: 8 for the count, 8 for two destinations and 8 for
    // current and src. Cutting 24 + 1 bytes therefore removes the resync flag of track 1. The MIDI
    // text states its length of 26 because it contains zero bytes. An event count of 2 to the
    // power 60, times 8 bytes, would overflow an int64_t, so the size check must not rely on that
    // product.
    const Case cases[] = {
        {"empty file", cut(0), "ends early"},
        {"inside the header", cut(3), "ends early"},
        {"before the track count", cut(12), "ends early"},
        {"after the track count", cut(20), "do not fit"},
        {"inside an event of the first track", cut(first_event + 5), "tracks do not fit"},
        {"before the last track's resync flag", cut(good.size() - 24 - 1), "track 1: 3 events do not fit"},
        {"before the destinations", cut(good.size() - 24), "ends early"},
        {"without its last byte", cut(good.size() - 1), "ends early"},
        {"a byte too many", [&good] { return good + '\0'; }, "1 bytes after the last field"},
        {"no steps per track", edit([](FileBytes& f) { f.steps = 0; }), "steps per track 0"},
        {"a MIDI file",
         [] { return std::string("MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\4\0\xff\x2f\0", 26); },
         "not a loop file: it looks like a MIDI file"},
        {"a Pd patch", [] { return std::string("#N canvas 0 50 450 300 12;\n"); },
         "not a loop file: it looks like a Pd patch"},
        {"a text file", [] { return std::string("my loops, take 2\n"); }, "not a loop file: it looks like a text file"},
        {"a ring the 16-bit position cannot cross", edit([](FileBytes& f) { f.steps = 32768; }),
         "steps per track 32768"},
        {"a track with another step count", edit([](FileBytes& f) { f.tracks[1].size = 47; }), "track 1: it has 47"},
        {"a ring length that differs", edit([](FileBytes& f) { f.tracks[1].max_length = 1536; }),
         "track 1: ring length 1536"},
        {"more tracks said than written", edit([](FileBytes& f) { f.num_tracks = 3; }), "2 track records for 3"},
        {"no tracks at all",
         edit([](FileBytes& f) {
             // The count, the records and the destinations all go to zero together, so the reason
             // is the lack of tracks and not a mismatch between them.
             f.num_tracks = 0;
             f.tracks.clear();
             f.dests.clear();
         }),
         "no track"},
        {"a track count the file cannot hold",
         edit([](FileBytes& f) {
             // Both counts say 200, so they agree with each other. The records would need at least
             // 200 * 47 = 9400 bytes, and the file has 186.
             f.num_tracks = 200;
             f.track_count = 200;
         }),
         "200 tracks do not fit"},
        {"more tracks than an object may have",
         edit([](FileBytes& f) {
             // Four steps a track keep the total at 257 * 4 = 1028, far below the limit on steps
             // in all, so the number of tracks is what gets refused.
             f.steps = 4;
             f.num_tracks = max_tracks + 1;
             TrackBytes small;
             small.size = small.max_length = 4;
             f.tracks.assign(max_tracks + 1, small);
             f.dests.assign(max_tracks + 1, 1);
         }),
         "257 tracks are more than the 256 an object may have"},
        {"more notes on one step than a step may hold",
         edit([](FileBytes& f) { f.tracks[1].events.insert(f.tracks[1].events.end(), max_step_notes + 1, {30, 60, 100, 1}); }),
         "track 1: more than the 256 notes a step may hold at step 30"},
        {"more notes in a track than a track may hold",
         edit([](FileBytes& f) {
             f.tracks[0].events.clear();
             // The test <= makes 65537 notes, one too many. Spread over 48 steps they also put
             // more than 256 on each step, so the expected reason requires the track's total to be
             // checked first.
             for (int i = 0; i <= max_track_notes; ++i)
                 f.tracks[0].events.push_back({i % 48, 60, 100, 1});
         }),
         "track 0: 65537 notes are more than the 65536 a track may hold"},
        {"loop start below 0", edit([](FileBytes& f) { f.tracks[1].loop_start = -5; }), "track 1: loop start -5"},
        {"loop start at the ring length", edit([](FileBytes& f) { f.tracks[1].loop_start = 48; }),
         "track 1: loop start 48"},
        {"loop end below 0", edit([](FileBytes& f) { f.tracks[1].loop_end = -1; }), "track 1: loop end -1"},
        {"loop end past the ring length", edit([](FileBytes& f) { f.tracks[1].loop_end = 49; }),
         "track 1: loop end 49"},
        {"position below 0", edit([](FileBytes& f) { f.tracks[0].position = -7; }), "track 0: position -7"},
        {"position at the ring length", edit([](FileBytes& f) { f.tracks[0].position = 48; }),
         "track 0: position 48"},
        {"more steps in all than a load may allocate",
         edit([](FileBytes& f) {
             // 33 * 32767 is 1081311 steps, above 1048576, while 32 such tracks would make 1048544
             // and fit. The ring length itself is the longest that is accepted.
             f.steps = 32767;
             f.num_tracks = 33;
             TrackBytes longest;
             longest.size = longest.max_length = 32767;
             f.tracks.assign(33, longest);
             f.dests.assign(33, 1);
             f.current = 0;
         }),
         "33 tracks of 32767 steps are more than 1048576 steps in all"},
        {"fewer destinations than tracks", edit([](FileBytes& f) { f.dests.pop_back(); }), "1 destinations for 2"},
        {"more destinations than tracks", edit([](FileBytes& f) { f.dests.push_back(4); }), "3 destinations for 2"},
        {"current track below 0", edit([](FileBytes& f) { f.current = -1; }), "current track -1"},
        {"current track past the last", edit([](FileBytes& f) { f.current = 2; }), "current track 2"},
        {"state 5", edit([](FileBytes& f) { f.tracks[0].state = 5; }), "track 0: state 5"},
        {"state -1", edit([](FileBytes& f) { f.tracks[1].state = -1; }), "track 1: state -1"},
        {"quantisation 5", edit([](FileBytes& f) { f.tracks[1].quantize = 5; }), "quantisation 5"},
        {"quantisation -1", edit([](FileBytes& f) { f.tracks[1].quantize = -1; }), "quantisation -1"},
        {"play position at the ring length", edit([](FileBytes& f) { f.tracks[1].play_position = 48; }),
         "play position 48"},
        {"play position below 0", edit([](FileBytes& f) { f.tracks[1].play_position = -1; }), "play position -1"},
        {"an event before step 0", edit([](FileBytes& f) { f.tracks[1].events[1].step = -1; }), "step -1 is outside"},
        {"an event past the ring", edit([](FileBytes& f) { f.tracks[1].events[1].step = 48; }), "step 48 is outside"},
        {"a negative event count", edit([](FileBytes& f) { f.tracks[1].count = -1; }), "negative event count"},
        {"an event count the file cannot hold", edit([](FileBytes& f) { f.tracks[0].count = int64_t(1) << 60; }),
         "events do not fit"},
        {"one event more than written", edit([](FileBytes& f) { f.tracks[1].count = 4; }), "track 1"},
        {"a stored note-off", edit([](FileBytes& f) { f.tracks[0].events[0].velocity = 0; }), "velocity 0"},
        {"a negative note length", edit([](FileBytes& f) { f.tracks[0].events[2].length = -1; }), "negative length"},
        {"a negative step count", edit([](FileBytes& f) { f.tracks[0].step_count = -1; }), "step count -1"},
        {"a resync flag of 2", edit([](FileBytes& f) { f.tracks[1].resync = 2; }), "resync flag 2"},
    };

    TempDir dir;
    const std::string path = (dir.path / "broken.tdl").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new container in mid-session, so a change made by one failed load
        // cannot hide in the next comparison.
        Tandrel t(1536, 3);
        fill_session(t);
        const std::string before = snapshot(t);
        write_file(path, c.file());
        std::string error;
        EXPECT_EQ(load_file(t, path, error), LoadStatus::rejected);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(snapshot(t), before);
    }

    // Shows that the unedited file loads, so the refusals above come from the edits and not from
    // the base file.
    Tandrel t(1536, 3);
    std::string error;
    EXPECT_TRUE(load_bytes(t, good, error)) << error;
}

}  // namespace
