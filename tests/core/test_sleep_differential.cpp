// The object as built against the same object whose tracks never sleep:
// sleeping through the ticks a track is sure to be quiet in is a saving of
// work, never a change of what is played or kept. Both are driven by the same
// random messages, over rings of whole and of broken beats and a table of
// settings, and after every message they must have queued the same notes,
// delayed the same ones, and hold every track in the same state.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/Tandrel.h"
#include "loopfile/LoopFile.h"

namespace {

using tandrel::MidiCycle;
using tandrel::Tandrel;

// Both objects start with this many tracks, and it caps the track count of a foreign file in a
// load.
constexpr int tracks = 4;

// What a profile of settings lets the random musician do, beside playing,
// capturing, clearing, muting and ticking in order.
struct Profile {
    const char* name;
    bool arm_mode = false;
    bool quantise = false;
    bool overdub = false;  // with transpose and route changes
    bool finetime = false;
    bool history = false;  // undo, redo, double, halve
    bool loads = false;
    bool clock_jumps = false;  // a clock that jumps or goes back
    bool controls = false;     // pedal, bend, pressure and controllers played with the notes
};

// Entries fill Profile by position and flags left out stay false, so the field order matters and a
// new flag belongs at the end. The "history" entry, for example, sets its third and fifth flags
// and so turns on overdub and history.
const Profile profiles[] = {
    {"plain"},
    {"armed", true},
    {"quantised", false, true},
    {"armed and quantised", true, true},
    {"overdub, transpose and routes", false, false, true},
    {"finetime", false, false, false, true},
    {"finetime, armed, quantised", true, true, true, true},
    {"history", false, false, true, false, true},
    {"loads", true, true, false, false, false, true},
    {"clock jumps", true, true, false, false, false, false, true},
    {"everything", true, true, true, true, true, true, true},
    {"controllers", false, false, false, false, false, false, false, true},
    {"controllers, armed, quantised, overdub", true, true, true, false, false, false, false, true},
    {"controllers and everything", true, true, true, true, true, true, true, true},
};

// A beat is 24 steps, so 48, 96, 240 and 1536 hold 2, 4, 10 and 64 whole beats, while 100 is 4
// beats and 4 steps and 130 is 5 beats and 10 steps.
const int rings[] = {48, 96, 100, 130, 240, 1536};

// Writes one track as a single line of text without line breaks, because differing_lines pairs the
// two objects' states line by line. A field not written here is not compared.
std::string track_state(const MidiCycle& t)
{
    std::ostringstream s;
    const tandrel::TrackPlace p = t.place();
    s << "state " << p.state << " position " << p.position << " count " << p.step_count << " ring " << p.max_length
      << " loop " << p.loop_start << ".." << p.loop_end << " plays " << p.play_position << " quantize "
      << p.quantize << " resync " << p.resync << " beats " << t.loop_beats() << " countdown " << t.countdown()
      << " since note " << t.steps_since_note() << " no note-on " << t.no_note_on() << " transpose "
      << t.transpose() << " notes " << t.recorder().note_count() << " history " << t.history().done() << "/"
      << t.history().undone() << " held";
    // The casts print a byte-sized key as a number; streamed as it is, it would come out as a
    // character.
    for (const auto& [key, info] : t.held_notes())
        s << " " << int(key) << "@" << info.start_count << ":" << info.start_step;
    s << " owed";
    for (const auto& [due, key] : t.pending_offs())
        s << " " << int(key) << "@" << due;
    // The pointer may be null, and the line then simply ends after the owed note-offs. If just one
    // of the two objects has a control track, the texts differ and the run reports it.
    if (const tandrel::ControlTrack* controls = t.controls()) {
        s << " controls " << controls->count() << " restores";
        for (const tandrel::controlEvent& e : controls->restores())
            s << " " << tandrel::control_slot(e) << "=" << e.value;
        s << " sent";
        // Slots with a negative value are left out, which keeps the line short. A slot set in only
        // one object still shows up as a difference.
        for (int slot = 0; slot < tandrel::control_slots; ++slot)
            if (controls->sent().value(slot) >= 0)
                s << " " << slot << "=" << controls->sent().value(slot);
    }
    return s.str();
}

std::string container_state(const Tandrel& c)
{
    std::ostringstream s;
    s << "ticks " << c.tick_count() << " current " << c.current_track() << " delayed";
    for (const auto& d : c.delayed())
        s << " " << d.when << ":" << d.track << ":" << d.dest << ":" << int(d.event.note) << "/"
          << int(d.event.velocity);
    for (int i = 0; i < c.num_tracks(); ++i)
        s << "\ntrack " << i << ": " << track_state(c.track(i));
    return s.str();
}

std::string differing_lines(const std::string& sleeping, const std::string& awake)
{
    std::istringstream a(sleeping), b(awake);
    std::string text, la, lb;
    while (std::getline(a, la) && std::getline(b, lb))
        if (la != lb)
            text += "  sleeping: " + la + "\n  awake:    " + lb + "\n";
    return text;
}

// Empties the queue into text in the order things would be sent, so two equal texts mean the same
// order as well as the same events. A control reads like "1:c0.64=127" and a note like "1:60/100",
// each led by its destination.
std::string drain(Tandrel& c)
{
    std::ostringstream s;
    std::pair<int, tandrel::noteEvent> note;
    while (c.has_output()) {
        if (c.control_next()) {
            // This is a reference to the waiting control, so its fields are written out before
            // drop_control removes it.
            const Tandrel::routedControl& out = c.next_control();
            s << out.dest << ":c" << int(out.event.kind) << "." << int(out.event.number) << "=" << out.event.value
              << " ";
            c.drop_control();
            continue;
        }
        c.take_note(note);
        s << note.first << ":" << int(note.second.note) << "/" << int(note.second.velocity) << " ";
    }
    return s.str();
}

// The file of another object, of its own ring, with loops that play.
std::string other_file(int ring, int count)
{
    Tandrel other(ring, count);
    for (int i = 0; i < count; ++i)
        other.track_note_event(i, static_cast<uint8_t>(50 + i), 80);
    // The 40 ticks run one whole beat and 16 ticks into the next. The notes start before the first
    // tick and are released after the thirteenth, when t is 12.
    for (int t = 0; t < 40; ++t) {
        other.tick(t % 24);
        if (t == 7 + 5)
            for (int i = 0; i < count; ++i)
                other.track_note_event(i, static_cast<uint8_t>(50 + i), 0);
    }
    // Only the even tracks are captured, so with 4 tracks the file has 0 and 2 captured and 1 and
    // 3 merely recorded into.
    for (int i = 0; i < count; i += 2)
        other.capture(i);
    std::string bytes, error;
    tandrel::save_bytes(other, bytes, error);
    return bytes;
}

// Drives the two objects with one stream of random messages. Each step draws its values once,
// hands them to both objects and returns a label for the log; run then compares output and state
// before the next step.
class Pair {
public:
    Pair(int ring, const Profile& profile, unsigned seed)
        : m_sleeping(ring, tracks), m_awake(ring, tracks), m_profile(profile), m_random(seed)
    {
        // This is the only difference in how the two are set up, so a later disagreement comes
        // from sleeping.
        m_awake.let_tracks_sleep(false);
    }

    // "" when both agree through every message, else where they part.
    std::string run(int messages)
    {
        for (int i = 0; i < messages; ++i) {
            const std::string what = step();
            // The label is logged before the comparisons because where() takes the failing message
            // from the back of the log, which must not be empty.
            m_log.push_back(what);
            // Both queues are emptied after every message, so a difference belongs to the message
            // just sent and not to an earlier one.
            const std::string a = drain(m_sleeping), b = drain(m_awake);
            if (a != b)
                return where(i) + "the notes sent differ:\n  sleeping: " + a + "\n  awake:    " + b;
            const std::string sa = container_state(m_sleeping), sb = container_state(m_awake);
            if (sa != sb)
                return where(i) + "the state differs:\n" + differing_lines(sa, sb);
        }
        return "";
    }

private:
    Tandrel m_sleeping;
    Tandrel m_awake;
    // Held by reference, so the profile must outlive the Pair; the test passes entries of the
    // static table.
    const Profile& m_profile;
    std::mt19937 m_random;
    std::vector<std::string> m_log;
    // A multiset, since the same key can be pressed twice before it is released, and each press
    // needs its own note-off.
    std::multiset<int> m_held;  // keys held into the current track
    // The phase the next tick will carry, 0 to 23. It runs on from one message to the next, so the
    // clock stays in order unless a clock jump sets it.
    int m_phase = 0;

    std::string where(int i) const
    {
        std::string text = "after message " + std::to_string(i) + " (" + m_log.back() + "); the last ones:";
        // Shows at most the last 12 labels: with 15 logged it starts at index 3, and with 12 or
        // fewer it starts at 0. The test on the size keeps the unsigned subtraction from wrapping.
        for (size_t k = m_log.size() > 12 ? m_log.size() - 12 : 0; k < m_log.size(); ++k)
            text += " " + m_log[k] + ";";
        return text + "\n";
    }
    // Both ends are included, so pick(0, 3) has four outcomes.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    // Asks the object for its track count on each call instead of using the constant, so the index
    // is in range for the sleeping object even after a load.
    int any_track() { return pick(0, m_sleeping.num_tracks() - 1); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_random) < p; }

    // Runs op on the sleeping object first and the awake one second; the callers that index an
    // array with k++ rely on that order. Random values must be drawn before the call, because a
    // draw inside op would give the two objects different messages.
    template <class Op>
    void both(Op op)
    {
        op(m_sleeping);
        op(m_awake);
    }

    void ticks(int n)
    {
        for (int k = 0; k < n; ++k) {
            const int phase = m_phase;
            both([phase](Tandrel& c) { c.tick(phase); });
            m_phase = (m_phase + 1) % 24;
        }
    }

    // One roll of 0 to 99 picks the message, and the branches test only upper bounds. A roll whose
    // profile flag is off therefore falls to the next branch that accepts it: 70 sets arm mode if
    // that is allowed, else the quantisation if that is, and so on, ending in a single tick. Rolls
    // of 97 to 99 are always a single tick.
    std::string step()
    {
        // Whole beats only, rounded down: a ring of 100 steps gives 4 and one of 130 gives 5.
        const int ring_beats = m_sleeping.steps_per_track() / 24;
        const int r = pick(0, 99);
        if (r < 30) {
            // Three in ten of these runs are long. The longest, 200 ticks, goes right round every
            // ring but 240 and 1536, while the short ones put messages close together.
            const int n = chance(0.3) ? pick(20, 200) : pick(1, 12);
            ticks(n);
            return "ticks " + std::to_string(n);
        }
        if (r < 50) {
            // A note-on or the note-off of a key held, sometimes a chord.
            if (!m_held.empty() && chance(0.5)) {
                const int key = *m_held.begin();
                // Erasing by iterator removes one press; erasing by key would drop every press of
                // that key and leave the others without a note-off.
                m_held.erase(m_held.begin());
                both([key](Tandrel& c) { c.note_event(0, static_cast<uint8_t>(key), 0); });
                return "note-off " + std::to_string(key);
            }
            const int key = pick(48, 60);
            // A chord is three notes four semitones apart, so 60 gives 60, 64 and 68. Each is held
            // and released on its own.
            const int count = chance(0.3) ? 3 : 1;
            if (m_profile.finetime && chance(0.7)) {
                // Drawn in hundredths from 0.00 to 0.99, so it never reaches 1.
                const double fraction = pick(0, 99) / 100.0;
                both([fraction](Tandrel& c) { c.set_note_phase(fraction); });
            }
            for (int k = 0; k < count; ++k) {
                m_held.insert(key + 4 * k);
                both([key, k](Tandrel& c) { c.note_event(0, static_cast<uint8_t>(key + 4 * k), 100); });
            }
            return "note-on " + std::to_string(key) + " x" + std::to_string(count);
        }
        if (r < 50 + 8 && m_profile.controls && chance(0.5)) {
            // A pedal, a bend, pressure, a key's pressure or the mod wheel.
            const int kind = pick(0, 3);
            // For the kinds other than 0 the number comes from the same range as the keys played,
            // so a key's pressure often meets a key that is sounding.
            const int number = kind == 0 ? (chance(0.6) ? 64 : pick(0, 10)) : pick(48, 60);
            const int value = kind == 1 ? pick(0, 16383) : pick(0, 127);
            const tandrel::controlEvent e =
                tandrel::control_in_range(static_cast<tandrel::ControlKind>(kind), number, value);
            both([e](Tandrel& c) { c.control_event(0, e); });
            return "control " + std::to_string(kind) + " " + std::to_string(number) + " " + std::to_string(value);
        }
        if (r < 58) {
            // Keeps the loop within the ring: 48 steps allow 1 or 2 beats, and longer rings up to
            // 4.
            const int beats = pick(1, ring_beats < 4 ? ring_beats : 4);
            const int track = any_track();
            both([beats, track](Tandrel& c) {
                c.set_loop_beats(beats);
                c.capture(track);
            });
            return "capture " + std::to_string(track) + " of " + std::to_string(beats);
        }
        if (r < 61) {
            const int track = any_track();
            both([track](Tandrel& c) { c.clear(track); });
            return "clear " + std::to_string(track);
        }
        if (r < 66) {
            const int track = any_track();
            const bool mute = chance(0.5);
            both([track, mute](Tandrel& c) { mute ? c.mute(track) : c.unmute(track); });
            return (mute ? "mute " : "unmute ") + std::to_string(track);
        }
        if (r < 69) {
            const int track = any_track();
            both([track](Tandrel& c) { c.select_track(track); });
            // Forgets the keys pressed into the track just left, so no later step sends their
            // note-offs to the new one.
            m_held.clear();
            return "select " + std::to_string(track);
        }
        if (r < 73 && m_profile.arm_mode) {
            const bool on = chance(0.6);
            both([on](Tandrel& c) { c.set_arm_mode(on); });
            return std::string("arm mode ") + (on ? "on" : "off");
        }
        if (r < 77 && m_profile.quantise) {
            const int q = pick(0, 4);
            if (chance(0.5)) {
                both([q](Tandrel& c) { c.set_quantize(q); });
                return "quantize " + std::to_string(q);
            }
            const int track = any_track();
            // A draw of 0 becomes -1, the value the tracks of a new container hold, so a track
            // also gets back to having no setting of its own.
            const int own = q == 0 ? -1 : q;
            both([track, own](Tandrel& c) { c.set_track_quantize(track, own); });
            return "quantize track " + std::to_string(track) + " " + std::to_string(own);
        }
        if (r < 82 && m_profile.overdub) {
            const int which = pick(0, 2);
            const int track = any_track();
            if (which == 0) {
                const bool on = chance(0.6);
                both([on](Tandrel& c) { c.set_overdub(on); });
                return std::string("overdub ") + (on ? "on" : "off");
            }
            if (which == 1) {
                const int semitones = pick(-12, 12);
                both([track, semitones](Tandrel& c) { c.set_transpose(track, semitones); });
                return "transpose " + std::to_string(track) + " " + std::to_string(semitones);
            }
            const int dest = pick(1, 4);
            both([track, dest](Tandrel& c) { c.set_dest(track, dest); });
            return "dest " + std::to_string(track) + " " + std::to_string(dest);
        }
        if (r < 86 && m_profile.finetime) {
            if (chance(0.3)) {
                const bool on = chance(0.7);
                both([on](Tandrel& c) { c.set_finetime(on); });
                return std::string("finetime ") + (on ? "on" : "off");
            }
            const int when = pick(0, 254);
            both([when](Tandrel& c) { c.play_delayed(when); });
            return "play delayed " + std::to_string(when);
        }
        if (r < 91 && m_profile.history) {
            const int track = any_track();
            const int which = pick(0, 3);
            std::string refused[2];
            int k = 0;
            both([track, which, &refused, &k](Tandrel& c) {
                // k is captured by reference and counts the calls, so refused[0] is the sleeping
                // object's answer and refused[1] the awake one's. The label notes when they
                // differ.
                refused[k++] = which == 0   ? c.undo(track)
                               : which == 1 ? c.redo(track)
                               : which == 2 ? c.double_loop(track)
                                            : c.halve_loop(track);
            });
            static const char* const names[] = {"undo ", "redo ", "double ", "halve "};
            return names[which] + std::to_string(track) + (refused[0] == refused[1] ? "" : " (refused apart)");
        }
        if (r < 94 && m_profile.loads) {
            std::string bytes[2], error;
            tandrel::save_bytes(m_sleeping, bytes[0], error);
            tandrel::save_bytes(m_awake, bytes[1], error);
            if (bytes[0] != bytes[1])
                return "save (the files differ)";
            // Three times in ten both objects load the same foreign file instead of their own,
            // with a ring of 96 or 100 steps and 1 to 4 tracks, which may match neither the ring
            // nor the track count they have.
            if (chance(0.3))
                bytes[0] = bytes[1] = other_file(chance(0.5) ? 100 : 96, pick(1, tracks));
            int k = 0;
            both([&bytes, &k, &error](Tandrel& c) {
                // Each object reads from a stream of its own, since reading uses a stream up.
                std::istringstream in(bytes[k++]);
                tandrel::load_stream(c, in, error);
            });
            m_held.clear();
            return "save and load";
        }
        if (r < 97 && m_profile.clock_jumps) {
            // Adding 22 modulo 24 steps back two phases without going negative: from 1 it gives
            // 23. The other half of the time any phase is drawn.
            const int phase = chance(0.5) ? pick(0, 23) : (m_phase + 22) % 24;
            // Must be set before ticks(), which starts from m_phase and moves it on; the local
            // copy keeps the starting phase for the label.
            m_phase = phase;
            const int n = pick(1, 30);
            ticks(n);
            return "clock to phase " + std::to_string(phase) + ", ticks " + std::to_string(n);
        }
        ticks(1);
        return "tick";
    }
};

TEST(SleepDifferential, TracksThatSleepPlayAndKeepWhatTracksThatNeverSleepDo)
{
    for (const int ring : rings)
        for (const Profile& profile : profiles)
            for (unsigned seed = 1; seed <= 3; ++seed) {
                // The rings differ by less than 7919, so every pair of ring and seed gives its own
                // number: ring 48 gives 7967 for seed 1 and 15886 for seed 2. The profile is not
                // part of it, so a failure is repeated by the ring, profile and seed in its
                // message.
                Pair pair(ring, profile, seed * 7919 + static_cast<unsigned>(ring));
                const std::string fault = pair.run(400);
                // Each run stops at its first difference, but EXPECT lets the other combinations
                // go on, so one failure does not hide the rest.
                EXPECT_EQ(fault, "") << "ring " << ring << ", " << profile.name << ", seed " << seed;
            }
}

}  // namespace
