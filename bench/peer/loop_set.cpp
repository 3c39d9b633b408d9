// Writes the loop file that the in-Pd benchmark (peer_bench.py) loads into
// [tandrel TRACKS]: a set of tracks played in and captured through the
// container's own operations, as a musician would with the object, so that
// the file follows whatever the container keeps inside.
//
//   live    every track plays a 4-beat loop of 4-note chords (a chord every
//           6 steps, 3 steps long), each track its own phrase
//   busy    every track plays a 4-beat loop of 4-note chords on three
//           steps of every four, each a step long
//   quantised  the live set with every track quantised to the beat: each
//           beat's chords leave at once, on its first tick
//   muted   the live set with every track muted
//   silent  every track plays a 4-beat loop captured over silence
//   idle    every track idle, its ring empty
//   full    every track plays its whole ring as a loop, a 4-note chord on
//           every step: the largest file a session of the device writes
//           (load_bench.py)
//
// Usage: tandrel_loop_set live|busy|quantised|muted|silent|idle|full TRACKS PATH
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/Tandrel.h"
#include "loopfile/LoopFile.h"

namespace {

// What [tandrel N] builds.
constexpr int ring_steps = 1536;
constexpr int steps_per_beat = 24;
constexpr int loop_beats = 4;
constexpr int chord_size = 4;

// The container's output queue is never read here: what the object sends is
// taken in pd, by the benchmark. It keeps what the whole run sent, some 70 MB
// for 256 tracks, gone when the program ends.
class Session {
public:
    explicit Session(int tracks) : m_container(ring_steps, tracks) { m_container.set_loop_beats(loop_beats); }

    tandrel::Tandrel& container() { return m_container; }

    // The clock runs on from the last phase, as the object's clock does.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            m_container.tick(m_phase);
            m_phase = (m_phase + 1) % steps_per_beat;
        }
    }
    int phase() const { return m_phase; }

    // One track's phrase: 16 chords over the loop's beats, rising by a fourth
    // a beat and a tone a chord, each track starting a minor third higher.
    void play_phrase(int track)
    {
        for (int beat = 0; beat < loop_beats; ++beat)
            for (int sub = 0; sub < 4; ++sub) {
                const int root = 48 + (track * 3 + beat * 5 + sub * 2) % 36;
                const int chord[chord_size] = {root, root + 4, root + 7, root + 11};
                for (int key : chord)
                    m_container.note_event(1, static_cast<uint8_t>(key), 100);
                ticks(3);
                for (int key : chord)
                    m_container.note_event(1, static_cast<uint8_t>(key), 0);
                ticks(3);
            }
    }
    // Chords on three steps of every four, a step long.
    void play_busy_phrase(int track)
    {
        for (int step = 0; step < loop_beats * steps_per_beat; ++step) {
            const int root = 48 + (track * 3 + step * 2) % 36;
            const int chord[chord_size] = {root, root + 4, root + 7, root + 11};
            const bool sounds = step % 4 != 3;
            if (sounds)
                for (int key : chord)
                    m_container.note_event(1, static_cast<uint8_t>(key), 100);
            ticks(1);
            if (sounds)
                for (int key : chord)
                    m_container.note_event(1, static_cast<uint8_t>(key), 0);
        }
    }

private:
    tandrel::Tandrel m_container;
    int m_phase = 0;
};

bool build(const std::string& kind, Session& session, int tracks)
{
    tandrel::Tandrel& c = session.container();
    if (kind == "live" || kind == "muted" || kind == "quantised") {
        for (int t = 0; t < tracks; ++t) {
            c.select_track(t);
            session.play_phrase(t);
            c.capture(t);
            if (kind == "quantised")
                c.set_track_quantize(t, 1);
        }
    } else if (kind == "busy") {
        for (int t = 0; t < tracks; ++t) {
            c.select_track(t);
            session.play_busy_phrase(t);
            c.capture(t);
        }
    } else if (kind == "silent") {
        session.ticks(loop_beats * steps_per_beat);
        for (int t = 0; t < tracks; ++t)
            c.capture(t);
    } else if (kind == "full") {
        std::vector<std::pair<int, tandrel::noteEvent>> notes;
        for (int s = 0; s < ring_steps; ++s)
            for (int j = 0; j < chord_size; ++j)
                notes.push_back({s, {static_cast<uint8_t>(36 + j), 100, 2}});
        for (int t = 0; t < tracks; ++t)
            c.play_clip(t, notes, ring_steps / steps_per_beat);
        return true;
    } else if (kind != "idle") {
        return false;
    }
    // Twice round every loop, ending on a beat, so that the file starts
    // [tandrel N] in the middle of a steady session.
    session.ticks(2 * loop_beats * steps_per_beat);
    if (kind == "muted")
        for (int t = 0; t < tracks; ++t)
            c.mute(t);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: tandrel_loop_set live|busy|quantised|muted|silent|idle|full TRACKS PATH\n");
        return 2;
    }
    const std::string kind = argv[1];
    const int tracks = std::atoi(argv[2]);
    const std::string bad_count = tandrel::track_count_error(tracks);
    if (!bad_count.empty()) {
        std::fprintf(stderr, "tandrel_loop_set: %s\n", bad_count.c_str());
        return 2;
    }
    Session session(tracks);
    if (!build(kind, session, tracks)) {
        std::fprintf(stderr, "tandrel_loop_set: no set called %s\n", kind.c_str());
        return 2;
    }
    if (session.phase() != 0) {
        std::fprintf(stderr, "tandrel_loop_set: the set ends on phase %d, not on a beat\n", session.phase());
        return 1;
    }
    // What the object would report to the patch: every track of a playing or
    // muted set in that state with a loop of the set's length, and of the idle
    // set none (they are as a new object's).
    const int playing = kind == "idle" ? 0 : tracks;
    const int beats = kind == "full" ? ring_steps / steps_per_beat : loop_beats;
    const char* want = kind == "muted" ? "muted" : "playing";
    int matching = 0;
    bool stray = false;
    for (auto r = session.container().next_report(); r.track != -1; r = session.container().next_report()) {
        if (std::strcmp(r.state, want) == 0 && r.beats == beats)
            ++matching;
        else
            stray = true;
    }
    if (stray || matching != playing) {
        std::fprintf(stderr, "tandrel_loop_set: the %s set has tracks in other states\n", kind.c_str());
        return 1;
    }
    std::string error;
    if (!tandrel::save_file(session.container(), argv[3], error)) {
        std::fprintf(stderr, "tandrel_loop_set: couldn't save %s: %s\n", argv[3], error.c_str());
        return 1;
    }
    std::printf("%s set of %d tracks saved in %s\n", kind.c_str(), tracks, argv[3]);
    return 0;
}
