// Long random sessions against one container, driven through the operations
// the Pd object's handlers call, with the world outside modelled: a musician
// who holds notes and keys, and a ledger of every note sounding at the output.
// An oracle watches every step for wrong music: loops captured from the wrong
// window, loops that play what was not played into them, muted tracks that
// sound, quantised notes off the quantum, note-offs that leave at the wrong
// time, echoes at the wrong destination. Each track's history is modelled as
// the states its steps made (a capture, a pass played into, a clear, a double
// or a halve): after every undo, redo, double and halve the track must hold
// what the model's current state holds, stand where it says, and have sent
// at once only note-offs it owed. At the end the musician lets go of
// everything, every loop is cancelled and the clock runs on; then nothing may
// be left sounding.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <tuple>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "loopfile/LoopFile.h"
#include "core/Tandrel.h"
#include "temp_dir.h"

namespace {

using tandrel::MidiCycle;
using tandrel::Tandrel;

constexpr int steps_per_track = 1536;
// The longest note a track can store, and a beat to find the clock's phase.
constexpr int drain_ticks = 32767 + 48;
constexpr int file_slots = 3;
constexpr int steps_per_beat = 24;

enum class Op { note, key, aux, fs, src, dest, transpose, tick, ticks, loop, overdub, arm_mode,
                quantize, quantize_loop, save, load, load_other, undo, redo, double_loop, halve, finetime, at,
                cc, bend, loop_auto, bar };

struct Msg {
    Op op;
    int a = 0;
    int b = 0;
    int c = 0;
};

std::string to_text(const Msg& m)
{
    static const std::map<Op, std::pair<const char*, int>> names = {
        {Op::note, {"note", 3}},         {Op::key, {"key", 2}},
        {Op::aux, {"aux", 1}},           {Op::fs, {"fs", 1}},
        {Op::src, {"src", 1}},           {Op::dest, {"dest", 2}},
        {Op::transpose, {"transpose", 2}}, {Op::tick, {"tick", 1}},
        {Op::ticks, {"ticks", 1}},       {Op::loop, {"loop", 1}},
        {Op::overdub, {"overdub", 1}},   {Op::arm_mode, {"arm_mode", 1}},
        {Op::quantize, {"quantize", 1}}, {Op::quantize_loop, {"quantize_loop", 2}},
        {Op::save, {"save", 1}},         {Op::load, {"load", 1}},
        {Op::load_other, {"load_other", 2}}, {Op::undo, {"undo", 1}},
        {Op::redo, {"redo", 1}},         {Op::double_loop, {"double", 1}},
        {Op::halve, {"halve", 1}},       {Op::finetime, {"finetime", 1}},
        {Op::at, {"at", 1}},             {Op::cc, {"cc", 3}},
        {Op::bend, {"bend", 2}},         {Op::loop_auto, {"loop_auto", 0}},
        {Op::bar, {"bar", 2}}};
    const auto& [name, argc] = names.at(m.op);
    std::string text = name;
    const int args[] = {m.a, m.b, m.c};
    for (int i = 0; i < argc; ++i)
        text += " " + std::to_string(args[i]);
    return text;
}

// The inverse of to_text, for lists written by hand: "note 1 60 100; tick 0".
std::vector<Msg> parse(const std::string& text)
{
    static const std::map<std::string, Op> ops = {
        {"note", Op::note}, {"key", Op::key}, {"aux", Op::aux}, {"fs", Op::fs}, {"src", Op::src},
        {"dest", Op::dest}, {"transpose", Op::transpose}, {"tick", Op::tick}, {"ticks", Op::ticks},
        {"loop", Op::loop}, {"overdub", Op::overdub}, {"arm_mode", Op::arm_mode},
        {"quantize", Op::quantize}, {"quantize_loop", Op::quantize_loop}, {"save", Op::save},
        {"load", Op::load}, {"load_other", Op::load_other}, {"undo", Op::undo}, {"redo", Op::redo},
        {"double", Op::double_loop}, {"halve", Op::halve}, {"finetime", Op::finetime}, {"at", Op::at},
        {"cc", Op::cc}, {"bend", Op::bend}, {"loop_auto", Op::loop_auto}, {"bar", Op::bar}};
    std::vector<Msg> msgs;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ';')) {
        std::istringstream words(item);
        std::string name;
        if (!(words >> name))
            continue;
        Msg m{ops.at(name)};
        words >> m.a >> m.b >> m.c;
        msgs.push_back(m);
    }
    return msgs;
}

uint8_t low8(int v) { return static_cast<uint8_t>(v); }

// Replays a message list on a fresh container the way the Pd handlers drive it,
// and reports the first thing that goes wrong ("" when nothing does).
class Session {
public:
    Session(int tracks, std::filesystem::path dir)
        : m_container(steps_per_track, tracks), m_dir(std::move(dir))
    {
        m_models.resize(static_cast<size_t>(tracks));
    }

    std::string run(const std::vector<Msg>& msgs)
    {
        for (size_t i = 0; i < msgs.size(); ++i) {
            std::string fault = apply(msgs[i]);
            if (!fault.empty())
                return "after message " + std::to_string(i) + " (" + to_text(msgs[i]) + "): " + fault;
        }
        return finish();
    }

private:
    Tandrel m_container;
    std::filesystem::path m_dir;
    int m_phase = 0;
    bool m_fine_ever = false;  // notes played with finetime may still owe their note-offs
    std::multimap<int, uint8_t> m_held_inputs;  // source to note
    std::multiset<uint8_t> m_held_keys;
    std::map<std::pair<int, int>, int> m_sounding;  // (destination, note) to count
    // (destination, controller slot) to the value it was last sent.
    std::map<std::pair<int, int>, int> m_controller;
    bool m_controls_ever = false;

    std::string file(int slot) const { return (m_dir / (std::to_string(slot) + ".loop")).string(); }

    // The file of another object with its own number of tracks and ring
    // length, each track playing or holding a note of its own at a
    // destination of its own.
    std::string other_file(int tracks, int ring) const
    {
        const std::string path =
            (m_dir / ("other-" + std::to_string(tracks) + "x" + std::to_string(ring) + ".loop")).string();
        if (std::filesystem::exists(path))
            return path;
        Tandrel other(ring, tracks);
        for (int i = 0; i < tracks; ++i) {
            other.set_dest(i, 2 + i);
            other.track_note_event(i, static_cast<uint8_t>(40 + i), 90);
        }
        for (int t = 0; t < 48; ++t) {
            other.tick(t % 24);
            if (t == 30)
                for (int i = 0; i < tracks; ++i)
                    other.track_note_event(i, other.track(i).held_notes().begin()->first, 0);
        }
        for (int i = 0; i < tracks; i += 2) {
            other.set_loop_beats(1 + i % 3);
            other.capture(i);
        }
        if (tracks > 1) {
            other.set_arm_mode(true);
            other.set_loop_beats(2);
            other.capture(1);
            other.set_arm_mode(false);
        }
        other.select_track(tracks - 1);
        other.set_src(2);
        other.set_loop_beats(3);
        std::string error;
        tandrel::save_file(other, path, error);
        return path;
    }

    std::string apply(const Msg& m)
    {
        Tandrel& c = m_container;
        ++m_message;
        m_history_track = -1;
        std::vector<Seen> before = look();
        bool loaded = false;
        switch (m.op) {
        case Op::undo:
        case Op::redo:
        case Op::double_loop:
        case Op::halve: {
            if (!c.has_track(m.a))
                break;
            m_history_track = m.a;
            m_history_op = m.op;
            // begin() takes the snapshot that end() ends.
            const auto first = c.track(m.a).pending_offs().begin();
            m_owed_before.assign(first, c.track(m.a).pending_offs().end());
            const std::string refused = m.op == Op::undo   ? c.undo(m.a)
                                        : m.op == Op::redo ? c.redo(m.a)
                                        : m.op == Op::double_loop ? c.double_loop(m.a)
                                                                  : c.halve_loop(m.a);
            m_history_done = refused.empty();
            break;
        }
        case Op::note: {
            const uint8_t note = low8(m.b), velocity = low8(m.c);
            if (velocity != 0) {
                m_held_inputs.emplace(m.a, note);
            } else {
                for (auto it = m_held_inputs.begin(); it != m_held_inputs.end(); ++it)
                    if (it->first == m.a && it->second == note) {
                        m_held_inputs.erase(it);
                        break;
                    }
            }
            const size_t queued = c.queued().size();
            const int track = c.current_track();
            const bool echoed = c.src() == 0 || c.src() == m.a;
            c.note_event(m.a, note, velocity);
            if (velocity != 0 && c.has_track(track)) {
                const std::string fault = check_echo(queued, echoed, c.dest(track),
                                                     low8(note + c.track(track).transpose()), velocity);
                if (!fault.empty())
                    return fault;
            }
            break;
        }
        case Op::cc:
        case Op::bend: {
            m_controls_ever = true;
            const tandrel::controlEvent e = m.op == Op::cc
                                                ? tandrel::control_in_range(tandrel::ControlKind::cc, m.b, m.c)
                                                : tandrel::control_in_range(tandrel::ControlKind::bend, 0, m.b);
            const size_t queued = c.queued_controls().size();
            const int track = c.current_track();
            const bool echoed = c.src() == 0 || c.src() == m.a;
            c.control_event(m.a, e);
            if (!c.has_track(track))
                break;
            // A controller played into a loop makes the pass a step, as a note-on does.
            Model& md = m_models[static_cast<size_t>(track)];
            if (c.track(track).has_loop() && c.track(track).overdub() && !md.played) {
                md.played = true;
                md.states.resize(md.at + 1);
            }
            const std::vector<Tandrel::routedControl> now = c.queued_controls();
            if (now.size() != queued + (echoed ? 1 : 0))
                return std::string(echoed ? "no" : "an") + " echo of a controller through source " +
                       std::to_string(c.src());
            if (echoed && (now.back().dest != c.dest(track) || now.back().event.value != e.value ||
                           now.back().event.number != e.number))
                return "a controller echoed to " + std::to_string(now.back().dest) + " as " +
                       std::to_string(now.back().event.number) + "=" + std::to_string(now.back().event.value);
            break;
        }
        case Op::key:
            if (low8(m.b) != 0)
                m_held_keys.insert(low8(m.a));
            else if (auto it = m_held_keys.find(low8(m.a)); it != m_held_keys.end())
                m_held_keys.erase(it);
            c.key_event(low8(m.a), low8(m.b));
            break;
        case Op::aux:
            c.set_aux(m.a);
            break;
        case Op::fs:
            c.footswitch(m.a);
            break;
        case Op::src:
            c.set_src(m.a);
            break;
        case Op::dest:
            c.set_dest(m.a, m.b);
            break;
        case Op::transpose:
            c.set_transpose(m.a, m.b);
            break;
        case Op::finetime:
            c.set_finetime(m.a != 0);
            m_fine_ever = m_fine_ever || m.a != 0;
            break;
        case Op::at: {
            // Time passes inside the step: what the last tick delayed up to
            // here leaves, as Pd's clock sends it, and what is played now
            // lies here.
            const double fraction = m.a / 100.0;
            int when = 0;
            while (c.delayed_due(when) && when <= fraction * tandrel::fine_units)
                c.play_delayed(when);
            c.set_note_phase(fraction);
            break;
        }
        case Op::tick:
            return tick(m.a);
        case Op::ticks:
            for (int i = 0; i < m.a; ++i) {
                std::string fault = tick(m_phase);
                if (!fault.empty())
                    return fault;
            }
            return "";
        case Op::loop:
            c.set_loop_beats(m.a);
            break;
        case Op::loop_auto:
            c.set_loop_auto();
            break;
        case Op::bar:
            if (c.set_bar(m.a, m.b)) {
                m_bar_beats = m.b;
                m_bar_beat = ((m.a % m.b) + m.b) % m.b;
            }
            break;
        case Op::overdub:
            c.set_overdub(m.a != 0);
            break;
        case Op::arm_mode:
            c.set_arm_mode(m.a != 0);
            break;
        case Op::quantize:
            c.set_quantize(m.a);
            break;
        case Op::quantize_loop:
            c.set_track_quantize(m.a, m.b);
            break;
        case Op::save: {
            std::string error;
            if (!tandrel::save_file(c, file(m.a), error))
                return "save failed: " + error;
            break;
        }
        case Op::load:
        case Op::load_other: {
            // Every file here was written by save, so none may be turned away.
            std::string error;
            const std::string path = m.op == Op::load ? file(m.a) : other_file(m.a, m.b);
            const tandrel::LoadStatus status = tandrel::load_file(c, path, error);
            if (status == tandrel::LoadStatus::rejected)
                return "load rejected: " + error;
            loaded = status == tandrel::LoadStatus::loaded;
            break;
        }
        }
        c.take_screen();
        std::string fault = loaded ? reload_models() : observe_message(before);
        return fault.empty() ? settle() : fault;
    }

    // ---- the oracle ----------------------------------------------------

    struct Held {
        uint8_t note;
        uint8_t velocity;
        int64_t start_count;
        int start_step;
        bool operator<(const Held& o) const
        {
            return std::tie(note, start_count, start_step, velocity) <
                   std::tie(o.note, o.start_count, o.start_step, o.velocity);
        }
    };

    // What the oracle looks at of a track before a message.
    struct Seen {
        int state;
        int position;
        int64_t step_count;
        bool noted;  // a note-on came since the track last moved
        std::vector<Held> held;
    };

    // Built only from what the musician played and the clock: the notes each
    // track stored at each step, the note-offs each owes, and how long ago it
    // was last played into.
    using Notes = std::map<int, std::vector<std::pair<uint8_t, uint8_t>>>;
    // What a track holds after a step of its history: its loop (or none) and
    // the loop's notes; with the step that led here and, where that step
    // took a loop away or shortened it, where the longer loop stood then.
    struct State {
        bool looping = false;
        int state = tandrel::Idle;
        int start = 0;
        int steps = 0;
        Notes notes;
        int64_t made = 0;  // the message that made it
        char kind = 0;     // p(ass), c(apture), x (clear), d(ouble), h(alve)
        int64_t anchor_count = 0;
        int anchor_offset = 0;
        int anchor_state = tandrel::Idle;
    };
    struct Model {
        Notes ring;
        std::multiset<std::pair<int64_t, uint8_t>> owed;
        int since = 0;
        // states[0] is where the oldest step kept began; at is the one now.
        std::vector<State> states = std::vector<State>(1);
        size_t at = 0;
        bool played = false;  // a note-on went into the loop in the pass now
        std::multimap<Held, int64_t> began;  // held notes, with the message of their note-on
        // For captures of automatic length: the notes stored, as (note-on,
        // note-off) step counts; the count from which the ring holds only
        // what was played (a loop, a clear or a load leave other notes in
        // it); and the capture armed or waiting, with its first note and,
        // once found, its loop.
        std::vector<std::pair<int64_t, int64_t>> sounded;
        int64_t linear_from = 0;
        bool auto_capture = false;
        int64_t auto_from = 0;
        bool auto_known = false;
        int64_t auto_start = 0;
        int auto_steps = 0;
    };
    std::vector<Model> m_models;
    // Which tracks played their loop on the last tick: a change since (a
    // mute, a clear) keeps what that tick delayed.
    std::vector<bool> m_played_on_tick;
    int64_t m_message = 0;
    int m_history_track = -1;
    Op m_history_op = Op::undo;
    bool m_history_done = false;
    std::vector<std::pair<int64_t, uint8_t>> m_owed_before;
    static constexpr size_t history_steps = 16;

    static bool looping(int state) { return state == tandrel::Playing || state == tandrel::Muted; }

    static int ring_at(int64_t step, int ring)
    {
        const int64_t r = step % ring;
        return static_cast<int>(r < 0 ? r + ring : r);
    }

    bool in_region(const State& st, int step, int ring) const
    {
        return st.looping && ring_at(static_cast<int64_t>(step) - st.start, ring) < st.steps;
    }

    // The track's loop now, with the model's notes in it.
    State shape_of(size_t i) const
    {
        const MidiCycle& t = m_container.track(static_cast<int>(i));
        State st;
        st.looping = t.has_loop();
        st.state = t.state();
        if (st.looping) {
            st.start = t.loop_start();
            st.steps = t.loop_steps();
            for (const auto& [step, notes] : m_models[i].ring)
                if (in_region(st, step, t.max_length()) && !notes.empty())
                    st.notes[step] = notes;
        }
        return st;
    }

    void push(size_t i, State st, char kind)
    {
        Model& md = m_models[i];
        st.kind = kind;
        st.made = m_message;
        md.states.resize(md.at + 1);
        md.states.push_back(std::move(st));
        if (md.states.size() > history_steps + 1)
            md.states.erase(md.states.begin());
        md.at = md.states.size() - 1;
    }

    void seal(size_t i)
    {
        if (!m_models[i].played)
            return;
        m_models[i].played = false;
        // The loop the pass was played into: its history's, as the track
        // may hold none by now (a clear seals the pass first).
        State st = m_models[i].states[m_models[i].at];
        st.notes.clear();
        for (const auto& [step, notes] : m_models[i].ring)
            if (in_region(st, step, m_container.track(static_cast<int>(i)).max_length()) && !notes.empty())
                st.notes[step] = notes;
        push(i, st, 'p');
    }

    static std::string notes_at(const Notes& notes, int step)
    {
        auto it = notes.find(step);
        std::vector<std::pair<uint8_t, uint8_t>> v;
        if (it != notes.end())
            v = it->second;
        std::sort(v.begin(), v.end());
        std::string text;
        for (const auto& [note, velocity] : v)
            text += " " + std::to_string(note) + "/" + std::to_string(velocity);
        return "[" + text + " ]";
    }

    // The track holds what the model's state holds: that loop, those notes.
    std::string check_state(size_t i, const State& st) const
    {
        const MidiCycle& t = m_container.track(static_cast<int>(i));
        const int ring = t.max_length();
        if (!st.looping) {
            if (t.has_loop())
                return at(i) + "still loops after its history took the loop away";
            if (t.recorder().note_count() != 0)
                return at(i) + "keeps " + std::to_string(t.recorder().note_count()) +
                       " notes in its ring after its loop went";
            return "";
        }
        if (!t.has_loop() || t.loop_start() != st.start || t.loop_steps() != st.steps)
            return at(i) + "holds the loop " + std::to_string(t.loop_start()) + "+" + std::to_string(t.loop_steps()) +
                   " in state " + std::to_string(t.state()) + "; its history step holds " +
                   std::to_string(st.start) + "+" + std::to_string(st.steps);
        Notes real;
        for (int k = 0; k < st.steps; ++k) {
            const int step = ring_at(static_cast<int64_t>(st.start) + k, ring);
            if (t.recorder().has_step(step))
                for (const tandrel::noteEvent& e : t.recorder().get_step(step))
                    real[step].emplace_back(e.note, e.velocity);
            if (notes_at(real, step) != notes_at(st.notes, step))
                return at(i) + "holds " + notes_at(real, step) + " at step " + std::to_string(step) +
                       "; its history step holds " + notes_at(st.notes, step);
        }
        return "";
    }

    // A clear keeps the loop's notes in the ring, but those of the step the
    // track stands on, which it records into from then on. The model's ring
    // is the track's from there: it kept no notes outside a loop.
    std::string check_kept(size_t i, const State& big, int position)
    {
        const MidiCycle& t = m_container.track(static_cast<int>(i));
        State kept = big;
        kept.notes.erase(position);
        const Notes real = ring_of(t);
        for (int k = 0; k < big.steps; ++k) {
            const int step = ring_at(static_cast<int64_t>(big.start) + k, t.max_length());
            if (notes_at(real, step) != notes_at(kept.notes, step))
                return at(i) + "holds " + notes_at(real, step) + " at step " + std::to_string(step) +
                       " after a clear; its loop held " + notes_at(kept.notes, step);
        }
        m_models[i].ring = real;
        return "";
    }

    static Notes ring_of(const MidiCycle& t)
    {
        Notes ring;
        const tandrel::SeqRecorder& store = t.recorder();
        for (int s = 0; s < store.size(); ++s)
            if (store.has_step(s))
                for (const tandrel::noteEvent& e : store.get_step(s))
                    ring[s].emplace_back(e.note, e.velocity);
        return ring;
    }

    static int offset_in(int position, const State& big, int ring)
    {
        return ring_at(static_cast<int64_t>(position) - big.start, ring) % big.steps;
    }

    static void anchor(State& st, int64_t count, int offset, int state)
    {
        st.anchor_count = count;
        st.anchor_offset = offset;
        st.anchor_state = state;
    }

    // Where a loop that comes back stands: as if it had gone on playing
    // since the anchor.
    static int in_time(const State& anchored, const State& big, int64_t count, int ring)
    {
        return ring_at(big.start + ring_at(anchored.anchor_offset + (count - anchored.anchor_count), big.steps), ring);
    }

    // One undo, redo, double or halve on track i, done or refused.
    std::string observe_history(size_t i, const Seen& before)
    {
        Model& md = m_models[i];
        const MidiCycle& t = m_container.track(static_cast<int>(i));
        const int ring = t.max_length();
        State now = md.states[md.at];
        if (looping(before.state) != now.looping)
            return at(i) + "in state " + std::to_string(before.state) + " before " + to_text({m_history_op, static_cast<int>(i)}) +
                   ", where the model's history step says " + (now.looping ? "a loop" : "no loop");
        bool expected = false;
        switch (m_history_op) {
        case Op::undo:
            expected = md.at > 0 || md.played;
            break;
        case Op::redo:
            expected = md.at + 1 < md.states.size();
            break;
        case Op::double_loop:
            expected = looping(before.state) && 2 * now.steps <= ring;
            break;
        default:
            expected = looping(before.state) && now.steps % (2 * steps_per_beat) == 0;
            break;
        }
        if (expected != m_history_done)
            return at(i) + to_text({m_history_op, static_cast<int>(i)}) + (m_history_done ? " was done" : " was refused") +
                   "; the model says otherwise";
        if (!m_history_done)
            return t.state() == before.state && t.position() == before.position ? ""
                                                                                  : at(i) + "changed in a refusal";
        seal(i);
        now = md.states[md.at];
        const int64_t count = t.step_count();
        int position = before.position;
        int state = before.state;
        State target;
        if (m_history_op == Op::undo || m_history_op == Op::redo) {
            const bool back = m_history_op == Op::undo;
            State& step = md.states[back ? md.at : md.at + 1];
            State& other = md.states[back ? md.at - 1 : md.at];
            md.at = back ? md.at - 1 : md.at + 1;
            target = md.states[md.at];
            // Which of the two loops is the longer, and whether this goes
            // from the longer to the shorter.
            const bool big_is_step = step.kind == 'c' || step.kind == 'd';
            State& big = big_is_step ? step : other;
            const bool shrinking = step.kind != 'p' && (back == big_is_step);
            if (step.kind == 'p') {
            } else if (shrinking) {
                anchor(step, count, offset_in(before.position, big, ring), before.state);
                if (target.looping)
                    position = ring_at(target.start + step.anchor_offset % target.steps, ring);
                else
                    state = tandrel::Idle;
            } else {
                position = in_time(step, big, count, ring);
                if (!now.looping)
                    state = step.anchor_state;
            }
        } else if (m_history_op == Op::double_loop) {
            target = now;
            target.steps = 2 * now.steps;
            for (const auto& [step, notes] : now.notes)
                target.notes[ring_at(static_cast<int64_t>(step) + now.steps, ring)] = notes;
            push(i, target, 'd');
        } else {
            target = now;
            target.steps = now.steps / 2;
            target.notes.clear();
            for (const auto& [step, notes] : now.notes)
                if (in_region(target, step, ring))
                    target.notes[step] = notes;
            const int offset = offset_in(before.position, now, ring);
            anchor(target, count, offset, before.state);
            position = ring_at(target.start + offset % target.steps, ring);
            push(i, target, 'h');
        }
        // A clear done again keeps the ring as the first one did.
        const bool clear_again = m_history_op == Op::redo && md.states[md.at].kind == 'x';
        std::string fault = clear_again ? check_kept(i, md.states[md.at - 1], before.position) : check_state(i, target);
        if (!fault.empty())
            return fault;
        if (t.state() != state || t.position() != position)
            return at(i) + "stands in state " + std::to_string(t.state()) + " at step " + std::to_string(t.position()) +
                   "; the model: state " + std::to_string(state) + " at step " + std::to_string(position);
        if (!clear_again)
            md.ring = target.looping ? target.notes : Notes{};
        return "";
    }

    static std::vector<Held> held_of(const MidiCycle& t)
    {
        std::vector<Held> held;
        for (const auto& [note, info] : t.held_notes())
            held.push_back({note, info.velocity, info.start_count, info.start_step});
        return held;
    }

    std::vector<Seen> look() const
    {
        std::vector<Seen> seen;
        for (const MidiCycle& t : m_container.tracks())
            seen.push_back({t.state(), t.position(), t.step_count(), !t.no_note_on(), held_of(t)});
        return seen;
    }

    static std::string at(size_t track) { return "track " + std::to_string(track) + ": "; }

    // A load brings notes no musician played here: the model starts again
    // from what the tracks hold.
    std::string reload_models()
    {
        const auto& tracks = m_container.tracks();
        m_models.resize(tracks.size());
        for (size_t i = 0; i < tracks.size(); ++i) {
            Model& model = m_models[i];
            model.ring = ring_of(tracks[i]);
            model.owed.clear();
            model.played = false;
            model.began.clear();
            if (!tracks[i].held_notes().empty() || !tracks[i].pending_offs().empty())
                return at(i) + "still holds or owes notes after the load";
            model.states.assign(1, shape_of(i));
            model.at = 0;
            model.sounded.clear();
            model.linear_from = tracks[i].step_count();
            model.auto_capture = false;
        }
        return "";
    }

    static int wrap(int64_t step, int ring)
    {
        const int64_t r = step % ring;
        return static_cast<int>(r < 0 ? r + ring : r);
    }

    static int next_in_loop(const MidiCycle& t, int step)
    {
        const int next = (step + 1) % t.max_length();
        return next == t.loop_end() ? t.loop_start() : next;
    }

    // ---- captures of automatic length -----------------------------------
    // The bar lines: bars of m_bar_beats beats, the first tick of phase 0
    // starting one, or as the bar messages say; m_bar_beat is the beat the
    // next tick of phase 0 starts.
    int m_bar_beats = 4;
    int m_bar_beat = 0;
    int m_next_phase = -1;
    bool m_tick_starts_bar = false;
    static constexpr int longest_bars = 16;
    static constexpr int64_t untold = INT64_MIN;

    int bar_steps() const { return m_bar_beats * steps_per_beat; }
    // From the coming tick to the next that starts a bar.
    int ticks_to_bar() const
    {
        const int to_beat = m_next_phase > 0 ? steps_per_beat - m_next_phase : 0;
        return to_beat + (m_bar_beat == 0 ? 0 : (m_bar_beats - m_bar_beat) * steps_per_beat);
    }
    static int longest_steps(int bar, int ring)
    {
        for (int bars = longest_bars; bars >= 1; bars /= 2)
            if (bars * bar <= ring)
                return bars * bar;
        return ring / steps_per_beat * steps_per_beat;
    }
    static int slot_of(const Seen& seen, int64_t count, int ring) { return wrap(seen.position - (seen.step_count - count), ring); }

    // A phrase: notes each of which begins less than a bar of silence after
    // every note before it has stopped sounding (a held note sounds until
    // now). Its first note-on, its last, and the last step a note sounds in.
    struct Phrase {
        int64_t first, last_onset, last_sound;
    };
    // The phrases among the notes of the track begun from lo up to now, in
    // time order; false when the ring may hold other notes there than those
    // played, so the oracle cannot tell.
    bool phrases_of(size_t i, int64_t now, int64_t lo, std::vector<Phrase>& phrases) const
    {
        const Model& md = m_models[i];
        const MidiCycle& t = m_container.track(static_cast<int>(i));
        if (md.linear_from > lo)
            return false;
        std::vector<std::pair<int64_t, int64_t>> notes;  // (on, last step sounding)
        const int ring = t.max_length();
        for (const auto& [on, off] : md.sounded) {
            // A note longer than the ring was stored where the ring had
            // recorded over its step: the ring has it at a later one.
            if (off - on >= ring && off >= lo)
                return false;
            if (on >= lo && on <= now)
                notes.emplace_back(on, std::max(on, off - 1));
        }
        // A note held from before sounds from the oldest step looked at.
        for (const Held& h : held_of(t))
            notes.emplace_back(std::max(h.start_count, lo), now);
        std::sort(notes.begin(), notes.end());
        phrases.clear();
        for (const auto& [on, last] : notes) {
            if (phrases.empty() || on - phrases.back().last_sound - 1 >= bar_steps())
                phrases.push_back({on, on, last});
            else {
                phrases.back().last_onset = on;
                phrases.back().last_sound = std::max(phrases.back().last_sound, last);
            }
        }
        return true;
    }

    // The loop of a phrase: from the bar line at or before its first note,
    // or from a note at most a beat before a bar line (a pickup), its bars
    // then counted from that line; as many bars as it reaches, a note's end
    // up to a sixteenth after a bar line not counted past it, rounded up to
    // 1, 2, 4, 8 or 16 within the ring, or its last bars when longer.
    std::pair<int64_t, int> loop_of(const Phrase& p, int64_t line, int ring) const
    {
        const int64_t bar = bar_steps();
        int64_t after = line;
        while (after - bar >= p.first)
            after -= bar;
        const bool pickup = after - p.first <= steps_per_beat;
        const int64_t from = pickup ? after : after - bar;
        const int64_t end = std::max(p.last_onset + 1, p.last_sound + 1 - steps_per_beat / 4);
        int64_t bars = 1;
        while (from + bars * bar < end)
            ++bars;
        const int longest = longest_steps(static_cast<int>(bar), ring);
        if (bars * bar > longest)
            return {from + bars * bar - longest, longest};
        int64_t round = 1;
        while (round < bars)
            round *= 2;
        return {pickup ? p.first : from, static_cast<int>(round * bar)};
    }

    // What the track's capture of automatic length becomes: armed, it waits
    // for its first note.
    void follow_auto(size_t i, const Seen& before)
    {
        Model& md = m_models[i];
        const MidiCycle& t = m_container.track(static_cast<int>(i));
        if (t.state() == tandrel::Idle && before.state != tandrel::Idle)
            md.linear_from = t.step_count();
        if (before.state == tandrel::Idle && t.state() == tandrel::Armed) {
            md.auto_capture = m_container.loop_auto();
            md.auto_known = false;
        }
        if (before.state == tandrel::Armed && t.state() == tandrel::Capturing)
            md.auto_from = before.step_count;
        if (t.state() != tandrel::Armed && t.state() != tandrel::Capturing && before.state != tandrel::Capturing)
            md.auto_capture = false;
    }

    // A capture of automatic length found the loop the rules give: asked
    // (on_tick false), the last phrase; armed, at a bar line, the first
    // phrase after its first note once a bar of silence has ended it or the
    // longest loop is filled, and no earlier.
    std::string check_auto(size_t i, const Seen& before, bool on_tick)
    {
        Model& md = m_models[i];
        const MidiCycle& t = m_container.track(static_cast<int>(i));
        const int ring = t.max_length();
        const int64_t now = before.step_count;
        if (!on_tick) {
            md.auto_capture = true;
            md.auto_known = false;
        }
        if (!md.auto_known) {
            if (on_tick && !m_tick_starts_bar)
                return t.loop_beats() == 0 ? "" : at(i) + "found its length off a bar line";
            if (bar_steps() > ring) {
                // A loop of automatic length is a bar at the least.
                return t.state() == tandrel::Idle ? "" : at(i) + "captures bars longer than its ring";
            }
            std::vector<Phrase> phrases;
            const int64_t lo = std::max<int64_t>(on_tick ? md.auto_from : 0, now - (ring - 1));
            if (!phrases_of(i, now, lo, phrases) || phrases.empty()) {
                // Not the oracle's to tell: it follows the track from here.
                md.auto_known = t.loop_beats() != 0;
                md.auto_start = untold;
                return "";
            }
            Phrase p = phrases.back();
            if (on_tick) {
                p = phrases.front();
                const bool ended = phrases.size() > 1 || now - phrases.back().last_sound >= bar_steps() ||
                                   now - md.auto_from >= longest_steps(bar_steps(), ring);
                if (!ended)
                    return t.loop_beats() == 0 ? "" : at(i) + "ended its capture before a bar of silence";
                if (t.loop_beats() == 0)
                    return at(i) + "went on capturing after a bar of silence, at step count " + std::to_string(now);
            }
            const auto [start, steps] = loop_of(p, on_tick ? now : now + ticks_to_bar(), ring);
            md.auto_known = true;
            md.auto_start = start;
            md.auto_steps = steps;
            if (t.loop_beats() != steps / steps_per_beat)
                return at(i) + "found a length of " + std::to_string(t.loop_beats()) + " beats, not " +
                       std::to_string(steps / steps_per_beat);
            if ((start + steps <= now) != (t.state() == tandrel::Playing))
                return at(i) + "is " + tandrel::get_state_name(t.state()) + " with a loop that ends at step count " +
                       std::to_string(start + steps) + ", at " + std::to_string(now);
        }
        if (t.state() != tandrel::Playing || md.auto_start == untold)
            return "";
        const int start = slot_of(before, md.auto_start, ring);
        if (t.loop_start() != start || t.loop_steps() != md.auto_steps)
            return at(i) + "looped " + std::to_string(t.loop_start()) + ".." + std::to_string(t.loop_end()) +
                   ", not " + std::to_string(md.auto_steps) + " steps from " + std::to_string(start);
        const int resume = slot_of(before, md.auto_start + (now - md.auto_start) % md.auto_steps, ring);
        if (!on_tick && t.position() != resume)
            return at(i) + "resumes at step " + std::to_string(t.position()) + ", not " + std::to_string(resume);
        return "";
    }

    // A loop of N beats captured at position p ends just after the last note
    // if that came within the last beat, otherwise one beat back; the track
    // goes on from where it was within the loop. Returns the step it resumes
    // at, or -1 with a fault.
    int check_window(size_t i, int p, std::string& fault) const
    {
        const MidiCycle& t = m_container.track(i);
        const int ring = t.max_length();
        const int beats = t.loop_beats();
        if (beats < 1 || beats * steps_per_beat > ring) {
            fault = at(i) + "a loop of " + std::to_string(beats) + " beats in a ring of " + std::to_string(ring);
            return -1;
        }
        const int offset = std::min(m_models[i].since, steps_per_beat);
        const int end = wrap(static_cast<int64_t>(p) - offset, ring);
        const int start = wrap(static_cast<int64_t>(end) - beats * steps_per_beat, ring);
        if (t.loop_start() != start || t.loop_end() != end) {
            fault = at(i) + "captured " + std::to_string(t.loop_start()) + ".." + std::to_string(t.loop_end()) +
                    " at step " + std::to_string(p) + ", " + std::to_string(offset) +
                    " steps after the last note; the window is " + std::to_string(start) + ".." +
                    std::to_string(end);
            return -1;
        }
        return offset == beats * steps_per_beat ? start : (start + offset) % ring;
    }

    // Notes that ended since the last look are stored where they began; notes
    // that began are held from the step the track was at.
    std::string follow_held(size_t i, const Seen& before)
    {
        const MidiCycle& t = m_container.track(i);
        std::vector<Held> was = before.held, now = held_of(t);
        std::sort(was.begin(), was.end());
        std::sort(now.begin(), now.end());
        std::vector<Held> ended, began;
        std::set_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(ended));
        std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(began));
        Model& md = m_models[i];
        for (const Held& h : began) {
            if (h.start_step != before.position || h.start_count != before.step_count)
                return at(i) + "holds note " + std::to_string(h.note) + " from step " + std::to_string(h.start_step) +
                       ", played at step " + std::to_string(before.position);
            md.began.emplace(h, m_message);
            // The first note-on played into a loop makes the pass a step.
            if (looping(before.state) && !md.played) {
                md.played = true;
                md.states.resize(md.at + 1);
            }
        }
        const int ring = t.max_length();
        for (const Held& h : ended) {
            md.ring[h.start_step].emplace_back(h.note, h.velocity);
            md.sounded.emplace_back(h.start_count, t.step_count());
            int64_t began_at = 0;
            if (auto it = md.began.find(h); it != md.began.end()) {
                began_at = it->second;
                md.began.erase(it);
            }
            // A note held across a step's making belongs to every state made since its note-on.
            for (State& st : md.states)
                if (st.made > began_at && in_region(st, h.start_step, ring))
                    st.notes[h.start_step].emplace_back(h.note, h.velocity);
        }
        return "";
    }

    std::string observe_message(const std::vector<Seen>& before)
    {
        const auto& tracks = m_container.tracks();
        for (size_t i = 0; i < tracks.size(); ++i) {
            const MidiCycle& t = tracks[i];
            std::string fault = follow_held(i, before[i]);
            if (!fault.empty())
                return fault;
            follow_auto(i, before[i]);
            if (t.step_count() != before[i].step_count)
                return at(i) + "moved without a tick";
            if (static_cast<int>(i) == m_history_track) {
                fault = observe_history(i, before[i]);
                if (!fault.empty())
                    return fault;
            } else if (before[i].state == tandrel::Idle && m_container.loop_auto() &&
                       (t.state() == tandrel::Playing || t.state() == tandrel::Capturing)) {
                fault = check_auto(i, before[i], false);
                if (!fault.empty())
                    return fault;
                if (t.state() == tandrel::Playing)
                    push(i, shape_of(i), 'c');
            } else if (before[i].state == tandrel::Idle && t.state() == tandrel::Playing) {
                const int resume = check_window(i, before[i].position, fault);
                if (resume < 0)
                    return fault;
                if (t.position() != resume)
                    return at(i) + "resumes at step " + std::to_string(t.position()) + ", not " +
                           std::to_string(resume);
                push(i, shape_of(i), 'c');
            } else if (looping(before[i].state) && t.state() == tandrel::Idle) {
                // A clear: the pass being played ends first, then the loop
                // is a step of the history, and the ring records on.
                seal(i);
                const State big = m_models[i].states[m_models[i].at];
                if (!big.looping)
                    return at(i) + "cleared a loop its history does not hold";
                State cleared;
                anchor(cleared, t.step_count(), offset_in(before[i].position, big, t.max_length()), before[i].state);
                push(i, cleared, 'x');
                fault = check_kept(i, big, before[i].position);
                if (!fault.empty())
                    return fault;
            }
            // What a route change flushed left at once.
            if (static_cast<int>(i) == m_history_track) {
                fault = follow_offs(i);
                if (!fault.empty())
                    return fault;
            } else if (t.pending_offs().empty())
                m_models[i].owed.clear();
            else if (t.pending_offs().size() != m_models[i].owed.size())
                return at(i) + "owes other note-offs than it played";
        }
        return "";
    }

    // The note-offs an undo, redo, double or halve sent at once are those it
    // took from what the track owed, and they were owed.
    std::string follow_offs(size_t i)
    {
        const MidiCycle& t = m_container.track(static_cast<int>(i));
        std::multiset<std::pair<int64_t, uint8_t>> taken(m_owed_before.begin(), m_owed_before.end());
        for (const auto& off : t.pending_offs()) {
            auto it = taken.find(off);
            if (it == taken.end())
                return at(i) + "owes a note-off it did not owe before";
            taken.erase(it);
        }
        std::multiset<uint8_t> sent, keys;
        for (const tandrel::noteEvent& e : t.output())
            if (e.velocity == 0)
                sent.insert(e.note);
        for (const auto& off : taken) {
            keys.insert(off.second);
            auto owed = m_fine_ever ? owed_fine(m_models[i], off.first, off.second) : m_models[i].owed.find(off);
            if (owed == m_models[i].owed.end())
                return at(i) + "sent the note-off of " + std::to_string(off.second) + ", which no note played owes";
            m_models[i].owed.erase(owed);
        }
        if (sent != keys)
            return at(i) + "sent other note-offs at once than it stopped owing";
        return "";
    }

    std::string check_echo(size_t queued, bool echoed, int dest, uint8_t note, uint8_t velocity) const
    {
        const auto& out = m_container.queued();
        if (!echoed)
            return out.size() == queued ? "" : "a note from a source that is not selected was echoed";
        if (out.size() != queued + 1)
            return "a played note was not echoed";
        const auto& [d, e] = out[out.size() - 1];
        if (d != dest || e.note != note || e.velocity != velocity)
            return "echo (" + std::to_string(d) + ", " + std::to_string(e.note) + ", " +
                   std::to_string(e.velocity) + "), expected (" + std::to_string(dest) + ", " +
                   std::to_string(note) + ", " + std::to_string(velocity) + ")";
        return "";
    }

    static std::string notes_text(const std::vector<std::pair<uint8_t, uint8_t>>& notes)
    {
        std::string text;
        for (const auto& [note, velocity] : notes)
            text += " " + std::to_string(note) + "/" + std::to_string(velocity);
        return "[" + text + " ]";
    }

    std::string tick(int phase)
    {
        Tandrel& c = m_container;
        // Pd's clock has sent what the last tick delayed by the time the next
        // one comes, at a steady tempo.
        if (!c.delayed().empty()) {
            for (int when = 0; c.delayed_due(when);)
                c.play_delayed(when);
            std::string fault = settle();
            if (!fault.empty())
                return fault;
        }
        const std::vector<Seen> before = look();
        m_tick_starts_bar = phase == 0 && m_bar_beat == 0;
        if (phase == 0)
            m_bar_beat = (m_bar_beat + 1) % m_bar_beats;
        m_next_phase = phase >= 0 && phase < steps_per_beat ? (phase + 1) % steps_per_beat : -1;
        c.tick(phase);
        m_played_on_tick.assign(c.tracks().size(), false);
        for (size_t i = 0; i < c.tracks().size(); ++i)
            m_played_on_tick[i] = c.track(static_cast<int>(i)).state() == tandrel::Playing;
        if (phase == m_phase)
            m_phase = (m_phase + 1) % 24;
        c.take_screen();
        std::string order = check_tick_order();
        if (!order.empty())
            return "at a tick of phase " + std::to_string(phase) + ", " + order;
        for (size_t i = 0; i < c.tracks().size(); ++i) {
            std::string fault = observe_tick(i, before[i]);
            if (!fault.empty())
                return "at a tick of phase " + std::to_string(phase) + ", " + fault;
        }
        return settle();
    }

    // Once a tick has sent a note of a key to a destination, a note-off of
    // that key there may only end a note of length 0 sent on this tick: any
    // other would silence the new note at once.
    std::string check_tick_order() const
    {
        std::map<std::pair<int, int>, std::pair<int, int>> begun;  // (dest, key) to (notes, of length 0 still on)
        for (const auto& [dest, e] : m_container.queued()) {
            auto& [notes, zero] = begun[{dest, e.note}];
            if (e.velocity != 0) {
                ++notes;
                zero += e.length <= 0;
            } else if (notes > 0) {
                if (zero == 0)
                    return "the note-off of " + std::to_string(e.note) + " at destination " + std::to_string(dest) +
                           " follows a note of that key that it ends at once";
                --zero;
            }
        }
        return "";
    }

    std::string observe_tick(size_t i, const Seen& before)
    {
        const MidiCycle& t = m_container.track(i);
        Model& model = m_models[i];
        std::string fault = follow_held(i, before);
        if (!fault.empty())
            return fault;
        if (t.step_count() == before.step_count)
            return t.output().empty() ? "" : at(i) + "sent notes without moving";
        if (t.step_count() != before.step_count + 1)
            return at(i) + "moved more than a step";

        int play_at = -1;
        bool recording = before.state == tandrel::Idle || before.state == tandrel::Armed;
        follow_auto(i, before);
        if (before.state == tandrel::Capturing && model.auto_capture) {
            fault = check_auto(i, before, true);
            if (!fault.empty())
                return fault;
            if (t.state() == tandrel::Playing) {
                // Where the rules put it, or where it stands when the oracle cannot tell.
                if (model.auto_start != untold)
                    play_at = slot_of(before, model.auto_start + (before.step_count - model.auto_start) % model.auto_steps,
                                      t.max_length());
                else
                    play_at = t.position() == t.loop_start() ? wrap(t.loop_end() - 1, t.max_length())
                                                             : wrap(t.position() - 1, t.max_length());
                model.auto_capture = false;
                push(i, shape_of(i), 'c');
            } else {
                recording = true;
            }
        } else if (before.state == tandrel::Capturing) {
            if (t.state() == tandrel::Playing) {
                play_at = check_window(i, before.position, fault);
                if (play_at < 0)
                    return fault;
                push(i, shape_of(i), 'c');
            } else {
                recording = true;
            }
        } else if (before.state == tandrel::Playing) {
            play_at = before.position;
        }

        std::vector<std::pair<uint8_t, uint8_t>> played;
        const int64_t now = before.step_count;
        // With finetime a note may be played from the tick before its step's
        // own, and end a tick either side of its length: it is owed until
        // the latest of them.
        const bool fine = t.finetime();
        // What the tick sent now, then what it delayed, in the order they
        // leave: the delayed queue holds only this tick's.
        std::vector<tandrel::noteEvent> sent = t.output().events();
        for (const tandrel::FineQueue::Delayed& d : m_container.delayed())
            if (static_cast<size_t>(d.track) == i)
                sent.push_back(d.event);
        for (const tandrel::noteEvent& e : sent) {
            if (e.velocity != 0) {
                played.emplace_back(e.note, e.velocity);
                model.owed.emplace(now + e.length + (fine ? 1 : 0), e.note);
            } else {
                auto owed = m_fine_ever ? owed_fine(model, now, e.note) : model.owed.find({now, e.note});
                if (owed == model.owed.end())
                    return at(i) + "note-off of " + std::to_string(e.note) + " at step count " +
                           std::to_string(now) + ", which no note played owes then";
                model.owed.erase(owed);
            }
        }
        if (!model.owed.empty() && model.owed.begin()->first <= now)
            return at(i) + "owes the note-off of " + std::to_string(model.owed.begin()->second) +
                   " since step count " + std::to_string(model.owed.begin()->first);

        if (play_at < 0 && !played.empty())
            return at(i) + "sent a note-on in state " + std::to_string(before.state);
        if (play_at >= 0) {
            const int q = t.quantisation();
            if (q >= 1 && q <= 4) {
                if (!played.empty() && play_at % (steps_per_beat / q) != 0)
                    return at(i) + "played quantised notes at step " + std::to_string(play_at) +
                           ", off the quantum of " + std::to_string(steps_per_beat / q);
            } else if (fine) {
                // The notes of this step that lie on its tick, and those of
                // the next that lie after this one.
                std::vector<std::pair<uint8_t, uint8_t>> could;
                for (const int step : {play_at, next_in_loop(t, play_at)})
                    if (auto stored = model.ring.find(step); stored != model.ring.end())
                        for (const auto& [note, velocity] : stored->second)
                            could.emplace_back(low8(note + t.transpose()), velocity);
                std::sort(played.begin(), played.end());
                std::sort(could.begin(), could.end());
                if (!std::includes(could.begin(), could.end(), played.begin(), played.end()))
                    return at(i) + "played " + notes_text(played) + " at step " + std::to_string(play_at) +
                           "; what was played into it and the next step: " + notes_text(could);
            } else {
                std::vector<std::pair<uint8_t, uint8_t>> expected;
                auto stored = model.ring.find(play_at);
                if (stored != model.ring.end())
                    for (const auto& [note, velocity] : stored->second)
                        expected.emplace_back(low8(note + t.transpose()), velocity);
                // Notes that ended together may be stored in either order.
                std::sort(played.begin(), played.end());
                std::sort(expected.begin(), expected.end());
                if (played != expected)
                    return at(i) + "played " + notes_text(played) + " at step " + std::to_string(play_at) +
                           "; what was played into it there, as the track transposes it: " + notes_text(expected);
            }
            if (t.position() != next_in_loop(t, play_at))
                return at(i) + "went from step " + std::to_string(play_at) + " to " + std::to_string(t.position()) +
                       " in its loop " + std::to_string(t.loop_start()) + ".." + std::to_string(t.loop_end());
        }
        if (recording) {
            // The ring records into the step it enters, overwriting the oldest.
            if (t.position() != (before.position + 1) % t.max_length())
                return at(i) + "recorded into step " + std::to_string(t.position()) + " after step " +
                       std::to_string(before.position);
            model.ring.erase(t.position());
        }
        model.since = before.noted ? 0 : model.since + (model.since < INT_MAX ? 1 : 0);
        // The loop came round: a pass that was played into is a step.
        if (looping(t.state()) && t.position() == t.loop_start())
            seal(i);
        return "";
    }

    // The note-off of key owed latest at now, for a note a finetime track
    // played: due at now, or up to two ticks on.
    static std::multiset<std::pair<int64_t, uint8_t>>::iterator owed_fine(Model& model, int64_t now, uint8_t key)
    {
        for (auto it = model.owed.lower_bound({now, 0}); it != model.owed.end() && it->first <= now + 2; ++it)
            if (it->second == key)
                return it;
        return model.owed.end();
    }

    // What play_notes does with the queue, and what the ring must look like.
    std::string settle()
    {
        Tandrel& c = m_container;
        // A track that plays no loop has no note waiting to begin, but for
        // one its loop delayed on the last tick, which a change since keeps.
        for (const tandrel::FineQueue::Delayed& d : c.delayed())
            if (d.event.velocity != 0 && c.track(d.track).state() != tandrel::Playing &&
                !(static_cast<size_t>(d.track) < m_played_on_tick.size() &&
                  m_played_on_tick[static_cast<size_t>(d.track)]))
                return at(static_cast<size_t>(d.track)) + "a note of " + std::to_string(d.event.note) +
                       " waits to begin in state " + std::to_string(c.track(d.track).state());
        for (std::pair<int, tandrel::noteEvent> taken; c.take_note(taken);) {
            const auto [dest, event] = taken;
            int& count = m_sounding[{dest, event.note}];
            if (event.velocity != 0)
                ++count;
            else if (count > 0)
                --count;
        }
        for (; c.has_controls(); c.drop_control()) {
            const Tandrel::routedControl& out = c.next_control();
            m_controller[{out.dest, tandrel::control_slot(out.event)}] = out.event.value;
        }
        const size_t n = c.tracks().size();
        if (c.num_tracks() != static_cast<int>(n) || c.dests().size() != n || c.track_quantizes().size() != n)
            return "tracks, destinations and quantize settings differ in number";
        if (n > 0 && !c.has_track(c.current_track()))
            return "current track " + std::to_string(c.current_track()) + " is not a track";
        for (size_t i = 0; i < n; ++i) {
            const MidiCycle& t = c.track(i);
            const int ring = t.max_length();
            auto inside = [&](int step) { return step >= 0 && step < ring; };
            if (ring != t.recorder().size() || ring <= 0)
                return "track " + std::to_string(i) + " ring and store differ";
            if (!inside(t.position()) || !inside(t.play_position()) || !inside(t.loop_start()) ||
                !inside(t.loop_end()))
                return "track " + std::to_string(i) + " outside its ring: position " +
                       std::to_string(t.position()) + ", play " + std::to_string(t.play_position()) +
                       ", loop " + std::to_string(t.loop_start()) + ".." + std::to_string(t.loop_end());
        }
        for (size_t i = 0; i < n; ++i)
            if (looping(c.track(static_cast<int>(i)).state()) != m_models[i].states[m_models[i].at].looping)
                return at(i) + "in state " + std::to_string(c.track(static_cast<int>(i)).state()) +
                       ", where the model's history step says " +
                       (m_models[i].states[m_models[i].at].looping ? "a loop" : "no loop");
        for (size_t i = 0; i < n; ++i) {
            const auto& owed = c.track(i).pending_offs();
            if (!owed.empty() && owed.rbegin()->first - c.track(i).step_count() > 32767)
                return "track " + std::to_string(i) + " owes the note-off of " +
                       std::to_string(owed.rbegin()->second) + " further ahead than any note lasts";
        }
        return "";
    }

    // The musician lets go of everything, the loops are cancelled, the clock runs on.
    std::string finish()
    {
        Tandrel& c = m_container;
        std::vector<Msg> release;
        for (const auto& [src, note] : m_held_inputs)
            release.push_back({Op::note, src, note, 0});
        for (uint8_t key : m_held_keys)
            release.push_back({Op::key, key, 0});
        release.push_back({Op::aux, 0});
        for (const Msg& m : release) {
            std::string fault = apply(m);
            if (!fault.empty())
                return "while releasing: " + fault;
        }
        for (int i = 0; i < c.num_tracks(); ++i) {
            c.clear(i);
            Model& md = m_models[static_cast<size_t>(i)];
            md.states.assign(1, State{});
            md.at = 0;
            md.played = false;
            md.ring.clear();
        }

        for (int i = 0; i < drain_ticks; ++i) {
            bool owed = !c.delayed().empty();
            for (const MidiCycle& track : c.tracks())
                owed = owed || !track.pending_offs().empty();
            if (!owed)
                break;
            std::string fault = apply({Op::tick, m_phase});
            if (!fault.empty())
                return "while draining: " + fault;
        }
        // The player stops: the panic puts back what the live echo left.
        if (m_controls_ever) {
            c.end_all_notes();
            const std::string fault = settle();
            if (!fault.empty())
                return "after the panic: " + fault;
        }
        std::string hanging;
        for (const auto& [route, value] : m_controller) {
            const int rest = tandrel::rest_value(route.second);
            if (rest >= 0 && value != rest)
                hanging += " (dest " + std::to_string(route.first) + ", controller slot " +
                           std::to_string(route.second) + " at " + std::to_string(value) + ")";
        }
        int routes = 0;
        for (const auto& [route, count] : m_sounding)
            if (count > 0 && ++routes <= 8)
                hanging += " (dest " + std::to_string(route.first) + ", note " + std::to_string(route.second) +
                           ") x" + std::to_string(count);
        if (routes > 8)
            hanging += " and " + std::to_string(routes - 8) + " more";
        return hanging.empty() ? "" : "left sounding:" + hanging;
    }
};


std::string replay(int tracks, const std::vector<Msg>& msgs)
{
    TempDir dir;
    return Session(tracks, dir.path).run(msgs);
}

// A musician at the device: notes from several sources and the device's keys,
// every setting now and then, and the clock mostly in order.
// With fine, the sessions play with finetime, mostly: notes lie anywhere
// inside their steps, and the delayed notes leave as time passes.
// With controls the musician also moves the pedals, the mod wheel, volume
// and the bend.
std::vector<Msg> generate(uint32_t seed, int tracks, int length, bool fine = false, bool controls = false)
{
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
    std::vector<std::pair<int, int>> held;  // source, note as sent
    std::vector<int> keys;
    std::vector<Msg> msgs;
    int phase = 0;
    int inside = 0;  // where in the step time has come, in hundredths
    const int sources[] = {1, 2, 3, -1, 0};
    if (fine)
        msgs.push_back({Op::finetime, 1});
    while (static_cast<int>(msgs.size()) < length) {
        if (fine && chance(0.3)) {
            if (chance(0.02)) {
                msgs.push_back({Op::finetime, chance(0.7) ? 1 : 0});
            } else if (inside < 99) {
                inside = pick(inside, 99);
                msgs.push_back({Op::at, inside});
            }
        }
        if (controls && chance(0.15)) {
            const int src = sources[pick(0, 4)];
            if (chance(0.4)) {
                msgs.push_back({Op::bend, src, chance(0.9) ? pick(0, 16383) : pick(-100, 20000)});
            } else {
                const int numbers[] = {64, 64, 66, 1, 7};
                msgs.push_back({Op::cc, src, numbers[pick(0, 4)], chance(0.5) ? 0 : pick(1, 127)});
            }
            continue;
        }
        if (chance(0.05)) {
            // Now and then a few in a row on one track, as a player goes back and forth.
            const Op ops[] = {Op::undo, Op::undo, Op::undo, Op::redo, Op::redo, Op::double_loop, Op::halve};
            const int track = pick(-1, tracks);
            for (int n = chance(0.3) ? pick(2, 4) : 1; n > 0; --n)
                msgs.push_back({ops[pick(0, 6)], track});
            continue;
        }
        const int roll = pick(0, 999);
        if (roll < 450) {
            msgs.push_back({Op::tick, phase});
            phase = (phase + 1) % 24;
            inside = 0;
        } else if (roll < 500) {
            const int n = chance(0.3) ? pick(40, 200) : pick(2, 30);
            msgs.push_back({Op::ticks, n});
            phase = (phase + n) % 24;
            inside = 0;
        } else if (roll < 520) {
            const int p = chance(0.6) ? pick(0, 23) : (chance(0.5) ? pick(24, 30) : pick(-5, -1));
            msgs.push_back({Op::tick, p});
            if (p == phase)
                phase = (phase + 1) % 24;
        } else if (roll < 650) {
            const int src = sources[pick(0, 4)];
            // Mostly musical notes; now and then values that only their low 8 bits make sense of.
            const int note = chance(0.9) ? pick(36, 96) : pick(-20, 300);
            const int velocity = chance(0.9) ? pick(1, 127) : pick(128, 255) + 256 * pick(-1, 1);
            if (low8(velocity) == 0)
                continue;
            msgs.push_back({Op::note, src, note, velocity});
            held.emplace_back(src, note);
        } else if (roll < 760) {
            if (held.empty() || chance(0.05)) {
                msgs.push_back({Op::note, sources[pick(0, 4)], pick(36, 96), 0});
            } else {
                const size_t i = pick(0, static_cast<int>(held.size()) - 1);
                msgs.push_back({Op::note, held[i].first, held[i].second, 0});
                held.erase(held.begin() + i);
            }
        } else if (roll < 800) {
            const int key = chance(0.9) ? pick(60, 83) : pick(56, 88);
            msgs.push_back({Op::key, key, pick(1, 127)});
            keys.push_back(key);
        } else if (roll < 840) {
            if (keys.empty() || chance(0.05)) {
                msgs.push_back({Op::key, pick(58, 85), 0});
            } else {
                const size_t i = pick(0, static_cast<int>(keys.size()) - 1);
                msgs.push_back({Op::key, keys[i], 0});
                keys.erase(keys.begin() + i);
            }
        } else if (roll < 855) {
            msgs.push_back({Op::aux, chance(0.9) ? pick(0, 1) : pick(-1, 2)});
        } else if (roll < 880) {
            msgs.push_back({Op::fs, chance(0.85) ? 1 : pick(0, 2)});
        } else if (roll < 890) {
            msgs.push_back({Op::src, chance(0.9) ? pick(-1, 16) : pick(-3, 20)});
        } else if (roll < 905) {
            msgs.push_back({Op::dest, pick(-1, tracks), chance(0.9) ? pick(1, 26) : pick(-2, 30)});
        } else if (roll < 920) {
            msgs.push_back({Op::transpose, pick(-1, tracks), chance(0.9) ? pick(-24, 24) : pick(-300, 300)});
        } else if (roll < 930) {
            msgs.push_back({Op::quantize, pick(-1, 6)});
        } else if (roll < 940) {
            msgs.push_back({Op::quantize_loop, pick(-1, tracks), pick(-2, 6)});
        } else if (roll < 950) {
            msgs.push_back({Op::overdub, pick(0, 1)});
        } else if (roll < 960) {
            msgs.push_back({Op::arm_mode, pick(0, 1)});
        } else if (roll < 985) {
            if (chance(0.3))
                msgs.push_back({Op::loop_auto});
            else
                msgs.push_back({Op::loop, chance(0.8) ? pick(1, 8) : pick(-2, 100)});
            if (chance(0.1))
                msgs.push_back({Op::bar, pick(-1, 7), chance(0.9) ? pick(2, 7) : pick(-1, 40)});
        } else {
            // Mostly a save and a load of the same file in a row; sometimes an older file.
            if (chance(0.15)) {
                const int counts[] = {1, 2, 5, 12, 13};
                const int rings[] = {1536, 1536, 48, 100, 24, 23, 1};
                msgs.push_back({Op::load_other, counts[pick(0, 4)], rings[pick(0, 6)]});
                continue;
            }
            const int slot = pick(0, file_slots - 1);
            msgs.push_back({Op::save, slot});
            if (chance(0.7))
                msgs.push_back({Op::load, chance(0.8) ? slot : pick(0, file_slots - 1)});
        }
    }
    return msgs;
}

// Greedy delta debugging: drop ever smaller chunks while the list still fails.
std::vector<Msg> shrink(int tracks, std::vector<Msg> msgs)
{
    int budget = 4000;
    for (size_t chunk = msgs.size() / 2; chunk >= 1 && budget > 0; chunk /= 2) {
        for (size_t i = 0; i < msgs.size() && budget > 0;) {
            std::vector<Msg> candidate(msgs.begin(), msgs.begin() + i);
            candidate.insert(candidate.end(), msgs.begin() + std::min(msgs.size(), i + chunk), msgs.end());
            --budget;
            if (!replay(tracks, candidate).empty())
                msgs = std::move(candidate);
            else
                i += chunk;
        }
    }
    return msgs;
}

std::string report(uint32_t seed, int tracks, const std::vector<Msg>& msgs)
{
    const std::vector<Msg> small = shrink(tracks, msgs);
    std::ostringstream out;
    out << "seed " << seed << ", " << tracks << " tracks: " << replay(tracks, msgs) << "\n"
        << "shrunk to " << small.size() << " of " << msgs.size() << " messages: " << replay(tracks, small) << "\n";
    for (const Msg& m : small)
        out << "  " << to_text(m) << ";\n";
    return out.str();
}

// Each of these once left, or could leave, a note sounding.
TEST(SessionRandom, RouteChangesLeaveNothingSounding)
{
    // A stored note 40 steps long, captured into a 4-beat loop that plays it while the messages go on.
    const std::string looped = "note 1 60 100; ticks 40; note 1 60 0; ticks 10; loop 4; fs 1;";
    struct Case {
        const char* name;
        int tracks;
        std::string msgs;
    };
    const Case cases[] = {
        {"destination of a playing track changes", 1,
         looped + "ticks 10; dest 0 2; ticks 10; dest 0 3; ticks 10; dest 0 4; ticks 10; dest 0 5; ticks 10;"
                  "dest 0 6; ticks 10; dest 0 7; ticks 10; dest 0 8; ticks 10; dest 0 9; ticks 10; dest 0 10"},
        {"current track changes under a held note", 2, "dest 1 5; note 1 60 100; key 61 1; key 61 0; note 1 60 0"},
        {"destination of the current track changes under a held note", 1, "note 1 60 100; dest 0 4; note 1 60 0"},
        {"source changes under a held note", 1, "note 1 60 100; src 2; note 1 60 0"},
        {"a long press cancels a playing loop", 1,
         looped + "key 60 1; ticks 30; key 60 0; key 60 1; ticks 60; key 60 0"},
        {"the aux button is pressed with a value other than 1", 1, "src -1; key 64 100; aux 2; key 64 0"},
        {"a load brings back older destinations", 1,
         looped + "save 0; dest 0 5; ticks 10; load 0; ticks 10; dest 0 6; ticks 10; load 0; ticks 10;"
                  "dest 0 7; ticks 10; load 0; ticks 10; dest 0 8; ticks 10; load 0"},
        {"a load brings back another current track", 2,
         "dest 1 5; key 61 1; key 61 0; save 0; key 60 1; key 60 0; note 1 60 100; load 0; note 1 60 0"},
        {"a load brings back another source", 1, "src 1; save 0; src 0; note 2 60 100; load 0; note 2 60 0"},
        {"a load brings back an older clock", 1, looped + "save 0; ticks 500; load 0; ticks 50; load 0"},
        {"a load brings more tracks, then fewer", 2,
         looped + "ticks 30; load_other 5 1536; ticks 30; key 64 1; key 64 0; note 1 62 100; load_other 1 48; note 1 62 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replay(c.tracks, parse(c.msgs)), "") << c.name;
}

// Each of these once played a quantised loop off its quantum: in a ring of
// no whole number of beats a capture moves the loop off the clock's phase.
TEST(SessionRandom, QuantisedCapturesInOddRingsPlayOnTheirBoundaries)
{
    struct Case {
        const char* name;
        int tracks;
        std::string msgs;
    };
    const Case cases[] = {
        {"a loaded track captures with its own quantisation", 2,
         "ticks 13; load_other 2 100; ticks 24; note 3 38 87; note 3 38 0; quantize_loop 1 4; ticks 81;"
         "tick 22; tick 23; tick 0; ticks 6"},
        {"an armed track captures under the global quantisation", 1,
         "load_other 1 100; arm_mode 1; key 60 59; quantize 4; ticks 55; key 60 0; ticks 185; note 2 71 6;"
         "tick 0; fs 1; src 16; note 1 53 3; ticks 132"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replay(c.tracks, parse(c.msgs)), "") << c.name;
}

int env_int(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// TANDREL_SESSION_SEEDS=N runs N sessions from TANDREL_SESSION_SEED (default 1) on;
// TANDREL_SESSION_LENGTH sets the messages per session. fine(seed) says
// whether a session plays with finetime; with controls it moves the pedals
// and the bend too.
template <class Fine>
void expect_sessions_pass(Fine fine, bool controls)
{
    const int track_counts[] = {1, 2, 5, 12};
    const int seeds = env_int("TANDREL_SESSION_SEEDS", 24);
    const int first = env_int("TANDREL_SESSION_SEED", 1);
    const int length = env_int("TANDREL_SESSION_LENGTH", 3000);
    int failures = 0;
    for (int s = 0; s < seeds && failures < 3; ++s) {
        const uint32_t seed = static_cast<uint32_t>(first + s);
        const int tracks = track_counts[seed % 4];
        const std::vector<Msg> msgs = generate(seed, tracks, length, fine(seed), controls);
        if (!replay(tracks, msgs).empty()) {
            ++failures;
            ADD_FAILURE() << report(seed, tracks, msgs);
        }
    }
    std::printf("%d sessions of %d messages\n", seeds, length);
}

TEST(SessionRandom, NothingIsLeftSoundingAndTheRingHoldsItsBounds)
{
    expect_sessions_pass([](uint32_t) { return false; }, false);
}

// The same with controllers, bend among them, a third of the sessions with
// finetime: at the end, once every loop is cleared and the player stops,
// nothing is left away from its rest.
TEST(SessionRandom, WithControllersNothingIsLeftSoundingOrAwayFromRest)
{
    expect_sessions_pass([](uint32_t seed) { return seed % 3 == 0; }, true);
}

// The same with finetime: every note keeps its place inside its step, and
// loops play from the tick before a step what lies after it.
TEST(SessionRandom, WithFinetimeNothingIsLeftSoundingAndNoLoopPlaysWhatWasNotPlayedIntoIt)
{
    expect_sessions_pass([](uint32_t) { return true; }, false);
}

}  // namespace
