// Feeds arbitrary bytes to the checked loop file reader. A rejected file must
// leave the container as it was; an accepted one must survive a save, a load
// of that save and a second save unchanged, and then run on the clock.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loopfile/LoopFile.h"
#include "core/Tandrel.h"

using namespace tandrel;

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_load: %s\n", what);
        std::abort();
    }
}

std::string save(const Tandrel& t)
{
    std::ostringstream out(std::ios::binary);
    std::string error;
    check(save_stream(t, out, error), "a save failed");
    return out.str();
}

bool load(Tandrel& t, const std::string& bytes, std::string& error)
{
    std::istringstream in(bytes, std::ios::binary);
    return load_stream(t, in, error);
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Track 0 holds a note, track 1 plays a loop whose note sounds on, and a
    // note is held.
    Tandrel t(48, 3);
    place(t, 0, TrackPlace{Idle, 0, 0, 48}, {{5, {60, 100, 10}}});
    place(t, 1, TrackPlace{Playing, 0, 0, 48, 0, 24}, {{0, {64, 100, 3}}});
    t.tick(0);
    t.note_event(0, 62, 100);
    for (std::pair<int, noteEvent> sent; t.take_note(sent);) {
    }
    const std::string before = save(t);

    std::string error;
    if (!load(t, std::string(reinterpret_cast<const char*>(data), size), error)) {
        check(!error.empty(), "a file was rejected without a reason");
        check(save(t) == before, "a rejected file changed the container");
        check(t.queued().empty() && t.track(1).pending_offs().size() == 1 &&
                  t.note_tracker().size() == 1,
              "a rejected file released notes");
        return 0;
    }
    const std::string first = save(t);
    check(load(t, first, error), "a file the container saved itself was rejected");
    check(save(t) == first, "a save, a load of it and a second save differ");

    // What was loaded must also run: play, record and capture for two beats.
    for (int i = 0; i < 48; ++i) {
        if (i % 7 == 0)
            t.note_event(0, static_cast<uint8_t>(i), 90);
        if (i % 7 == 3)
            t.note_event(0, static_cast<uint8_t>(i - 3), 0);
        t.tick(i % 24);
    }
    t.clear(t.current_track());
    t.set_loop_beats(1);
    t.capture(t.current_track());
    for (int i = 0; i < 24; ++i)
        t.tick(i);
    return 0;
}
