// Writes the seed corpus of the loop file fuzzer: saves of a few containers,
// and broken copies of them. Run once; the files are committed.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// Track i stands where place says, holding these notes, as a load leaves it.
void place(Tandrel& t, int i, const TrackPlace& place, const std::vector<std::pair<int, noteEvent>>& notes)
{
    std::vector<uint16_t> counts(static_cast<size_t>(place.max_length));
    for (const auto& [step, note] : notes)
        ++counts[static_cast<size_t>(step)];
    RingStore ring;
    ring.lay_out(counts, SeqRecorder::default_step_reserve);
    for (const auto& [step, note] : notes)
        ring.append(step, note);
    t.restore_track(i, place, ring);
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
    place(t, 0, TrackPlace{Playing, 40, 0, 48, 36, 12, 41, 2, true},
          {{5, {60, 100, 10}}, {5, {64, 90, 0}}, {2, {48, 80, 32767}}});
    place(t, 1, TrackPlace{Muted, 0, 123456789, 48, 0, 24}, {});
    place(t, 2, TrackPlace{Capturing, 0, 0, 48}, {{47, {127, 1, 1}}});
    const std::string notes = save(t);
    put(dir, "notes-3x48", notes);

    // A track cannot stand on a bound outside its ring, so the file is given
    // one: track 1's loop end, found as the bytes a loop end of 47 changes.
    place(t, 1, TrackPlace{Muted, 0, 123456789, 48, 0, 47}, {});
    std::string end_at_ring_length = save(t);
    size_t at = 0;
    while (end_at_ring_length[at] == notes[at])
        ++at;
    end_at_ring_length[at] = 48;
    put(dir, "loop-end-at-ring-length", end_at_ring_length);

    // Notes played inside their steps: the file carries its trailer of offsets.
    Tandrel fine(48, 2);
    fine.set_finetime(true);
    for (int step = 0; step < 30; ++step) {
        fine.set_note_phase(step % 10 / 10.0);
        fine.track_note_event(step % 2, static_cast<uint8_t>(50 + step % 7), 100);
        fine.set_note_phase((step + 5) % 10 / 10.0);
        fine.track_note_event(step % 2, static_cast<uint8_t>(50 + step % 7), 0);
        fine.tick(step % 24);
    }
    const std::string offsets = save(fine);
    put(dir, "offsets-2x48", offsets);
    put(dir, "offsets-truncated", offsets.substr(0, offsets.size() - 3));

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
