// Writes the seed corpus of the loop file fuzzer: saves of a few containers,
// and broken copies of them. Run once; the files are committed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "loopfile/LoopFile.h"
#include "core/Tandrel.h"

using namespace tandrel;

namespace {

std::string save(const Tandrel& t)
{
    std::ostringstream out(std::ios::binary);
    std::string error;
    save_stream(t, out, error);
    return out.str();
}

void put(const std::string& dir, const std::string& name, const std::string& bytes)
{
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    put(dir, "empty-12x1536", save(Tandrel(1536, 12)));
    put(dir, "empty-1x24", save(Tandrel(24, 1)));

    Tandrel t(48, 3);
    t.set_loop_beats(2);
    t.set_dest(0, 1); t.set_dest(1, 11); t.set_dest(2, 26);
    t.select_track(2);
    t.set_src(-1);
    t.m_tracks[0].m_recorder.add_note(5, {60, 100, 10});
    t.m_tracks[0].m_recorder.add_note(5, {64, 90, 0});
    t.m_tracks[0].m_recorder.add_note(2, {48, 80, 32767});
    t.m_tracks[0].m_state = Playing;
    t.m_tracks[0].m_loop_start = 36;
    t.m_tracks[0].m_loop_end = 12;
    t.m_tracks[0].m_position = 40;
    t.m_tracks[0].m_play_position = 41;
    t.m_tracks[0].quantize(2);
    t.m_tracks[0].m_resync = true;
    t.m_tracks[1].m_state = Muted;
    t.m_tracks[1].m_loop_end = 24;
    t.m_tracks[1].m_step_count = 123456789;
    t.m_tracks[2].m_state = Capturing;
    t.m_tracks[2].m_recorder.add_note(47, {127, 1, 1});
    const std::string notes = save(t);
    put(dir, "notes-3x48", notes);

    t.m_tracks[1].m_loop_end = 48;
    put(dir, "loop-end-at-ring-length", save(t));

    put(dir, "truncated-header", notes.substr(0, 10));
    put(dir, "truncated-track", notes.substr(0, 60));
    put(dir, "truncated-last-byte", notes.substr(0, notes.size() - 1));
    put(dir, "trailing-byte", notes + '\0');
    std::string bad_state = notes;
    bad_state[20 + 12 + 3 * 8] = 7;
    put(dir, "state-7", bad_state);
    std::string bad_step = notes;
    bad_step[20 + 12] = 48;
    put(dir, "step-outside-ring", bad_step);
    std::string huge_count = notes;
    huge_count[20 + 4 + 7] = 0x40;
    put(dir, "huge-event-count", huge_count);
    return 0;
}
