#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include "core/BarLines.h"
#include "core/Bounds.h"
#include "core/FineQueue.h"
#include "core/MidiCycle.h"
#include "core/NoteQueue.h"
#include "core/Tracks.h"
#include "tempo/Onsets.h"

namespace tandrel {

class NoteTracker {
public:
    struct NoteTrackerInfo {
        int64_t start_tick;
        int32_t transpose;
    };

    explicit NoteTracker(std::pmr::memory_resource* pool = std::pmr::get_default_resource())
        : m_notes(pool)
    {
    }

    void note_on(uint8_t key, NoteTrackerInfo info);
    // Takes the earliest entry of the key into info; false when there is none.
    bool note_off(uint8_t key, NoteTrackerInfo& info);
    // Pairs of (key, key + transpose kept to 8 bits), in key order; empties the tracker.
    std::vector<std::pair<uint8_t, uint8_t>> release_all();
    void clear() { m_notes.clear(); }
    bool empty() const { return m_notes.empty(); }
    size_t size() const { return m_notes.size(); }
    size_t count(uint8_t key) const { return m_notes.count(key); }
    // The transposition the earliest held entry of the key was sent with; false when there is none.
    bool held_transpose(uint8_t key, int32_t& transpose) const
    {
        auto entry = m_notes.lower_bound(key);
        if (entry == m_notes.end() || entry->first != key)
            return false;
        transpose = entry->second.transpose;
        return true;
    }

private:
    std::pmr::multimap<uint8_t, NoteTrackerInfo> m_notes;
};

// Why an object of that many tracks cannot be made; empty when it can.
std::string track_count_error(int tracks);

class Tandrel {
    // Declared first: the trackers below take their nodes from it, so that
    // the clock path recycles memory instead of allocating.
    std::pmr::unsynchronized_pool_resource m_pool;

public:
    Tandrel(int steps_per_track, int num_tracks);
    Tandrel(const Tandrel&) = delete;
    Tandrel& operator=(const Tandrel&) = delete;

    // The container as a file gives it back: every track, its route, and
    // what the container itself keeps.
    struct Image {
        int32_t steps_per_track = 0;
        int32_t loop_beats = 0;
        std::vector<TrackImage> tracks;
        std::vector<int> dests;  // one a track
        std::vector<int> transpose;  // one a track when the file says; else the tracks keep theirs
        int32_t current_track = 0;
        int32_t src = 0;
        std::vector<MidiCycle> dropped;  // after a restore, the tracks beyond the image's number
    };

    // What the screen and the patch need once an operation is done, said
    // whatever page is shown: the device knows the page and draws what it
    // shows of it, after the operation's notes. The status lines on the main
    // page only (status) or on every page (every_page: off the main page
    // line 5 is blanked); a route that changed (source, destination): the
    // lines on the main page, the route's code on line 5 off it.
    enum class Screen { none, status, every_page, source, destination };
    struct ScreenRequest {
        Screen screen;
        int route;        // the source or destination whose code line 5 shows
        bool report;      // a moment to report the tracks whose state changed
        int stray_phase;  // the first tick phase that moves no track, said once
    };
    static constexpr int no_stray_phase = 0;

    // A tempo capture's result (capture_tempo): what it found, or why not.
    struct TempoFound {
        bool found;
        double bpm;
        int bars;
        int beats_per_bar;
        double delay_ms;  // from the capture to the bar line the loop starts on
        std::string refused;
    };

private:
    int32_t m_aux;
    int m_steps_per_track;
    int m_loop_beats;
    int m_src;
    int m_quantize;
    // What every track follows, those a load adds as well.
    TrackSettings m_settings;
    Tracks m_tracks;
    std::vector<int> m_dests;
    NoteTracker m_note_tracker;
    std::vector<int> m_track_quantize;
    int64_t m_tick_count;
    NoteTracker m_key_tracker;
    // Per track, the state and loop length last reported to the patch.
    std::vector<std::pair<int, int>> m_reported;
    // Where the next report looks first: a run of reports goes round the
    // tracks once, not once a track (a load reports every track).
    size_t m_report_from = 0;
    bool m_phase_noticed;

    // A load waiting for the bar line, or, once in place, what it replaced.
    std::unique_ptr<Image> m_load;
    bool m_load_waiting = false;
    void restore_waiting_load();

    ScreenRequest m_screen;
    // The phase the next tick has when the clock runs in order (-1: none).
    int m_next_phase = -1;
    BarLines m_bars;
    bool m_loop_auto = false;
    // The notes played into the current track since the last tick, with the
    // time of each; a tick or a change of track forgets them (at the next
    // message: the tick only marks it).
    OnsetStore m_onsets;
    double m_now_ms = 0;
    bool m_ticked = false;
    double m_quiet_since_ms = 0;
    bool m_tempo_told = false;
    TempoFound m_tempo{};

public:
    // The notes the operations queued, oldest first, each with its
    // destination. Every message's notes are due as soon as its operation is
    // done, before the screen it asks for; false when none is left.
    bool take_note(std::pair<int, noteEvent>& out)
    {
        if (m_output.empty())
            return false;
        out = {m_output.front().first, m_output.front().second};
        m_output.pop_front();
        ++m_notes_taken;
        return true;
    }
    bool has_notes() const { return !m_output.empty(); }
    // take_note in two halves, for a sender that reads the oldest note in
    // place: next_note (only while has_notes), then drop_note before
    // anything can queue more.
    const routedNote& next_note() const { return m_output.front(); }
    void drop_note()
    {
        m_output.pop_front();
        ++m_notes_taken;
    }
    // The notes queued, for looking at.
    const NoteQueue& queued() const { return m_output; }

    void note_event(int src, uint8_t note, uint8_t velocity);

    // A controller, bend, pressure or program change played: it passes
    // through to the current track's destination as a note does (a key's
    // pressure transposed as its note), and the track keeps it
    // (MidiCycle::control_event); a program change only passes through.
    void control_event(int src, controlEvent e);
    // The controllers queued beside the notes, each due before the
    // before-th note ever queued; the sender takes whichever is due first.
    struct routedControl {
        int dest;
        controlEvent event;
        uint64_t before;
    };
    bool has_controls() const { return m_control_front != m_control_out.size(); }
    bool has_output() const { return has_notes() || has_controls(); }
    // The next to leave is a controller (next_control, then drop_control).
    bool control_next() const
    {
        return has_controls() && (!has_notes() || m_control_out[m_control_front].before <= m_notes_taken);
    }
    const routedControl& next_control() const { return m_control_out[m_control_front]; }
    void drop_control()
    {
        if (++m_control_front == m_control_out.size()) {
            m_control_out.clear();
            m_control_front = 0;
        }
    }
    // The controllers queued, for looking at.
    std::vector<routedControl> queued_controls() const
    {
        return {m_control_out.begin() + static_cast<std::ptrdiff_t>(m_control_front), m_control_out.end()};
    }
    // How many controller events the bounds of a track dropped since they
    // were last told (max_step_controls, max_track_controls): told at most
    // once a tick, so that a stream too dense is said once, not for each.
    int take_dropped_controls()
    {
        if (m_dropped_controls == 0 || m_drops_told_at == m_tick_count)
            return 0;
        m_drops_told_at = m_tick_count;
        const int dropped = m_dropped_controls;
        m_dropped_controls = 0;
        return dropped;
    }
    // Every track takes the tick: a track sure to be quiet through it only
    // moves on (Tracks), the others tick whole.
    void tick(int phase);
    // Tracks sleep through the ticks they are sure to be quiet in; without
    // it every track takes every tick whole (Tracks::let_sleep).
    void let_tracks_sleep(bool on);
    void set_aux(int value);
    void release_held_notes();
    void key_event(uint8_t key, uint8_t velocity);
    void footswitch(int value);
    void set_src(int src);
    void set_dest(int track, int dest);
    void set_transpose(int track, int semitones);
    // A capture length of beats (the device's), or one each capture finds
    // from what was played (auto); the last number is kept either way.
    void set_loop_beats(int beats);
    void set_loop_auto();
    bool loop_auto() const { return m_loop_auto; }
    // The clock's bar lines (BarLines): the next tick of phase 0 starts beat
    // of a bar of beats beats; false for a bar of no beat.
    bool set_bar(int beat, int beats) { return m_bars.tell(beat, beats); }
    // Whether the coming tick starts a bar, and the ticks from the coming
    // one to the next that does (0: the coming one).
    bool bar_starts() const { return ticks_to_bar() == 0; }
    int ticks_to_bar() const { return m_bars.ticks_to_bar(m_next_phase); }
    int bar_steps() const { return m_bars.bar_steps(); }
    // The host's logical time in ms, told before each message but the ticks:
    // with no clock running, the only time the notes played have.
    void set_time(double ms);
    // A capture with loop auto, no tick for a while, notes played since the
    // last and nothing looping:
    // the tempo and the length that best fit what was played into the
    // current track since the clock stopped (fit_tempo), its ring filled
    // with the phrase on the steps its notes fall on at that tempo, and the
    // loop made, to play from its start on the clock's first tick. false,
    // and nothing done, when it does not apply; a phrase with no clear beat
    // is refused and changes nothing.
    bool capture_tempo(int track);
    // What the last tempo capture found, for the host to start its clock by
    // (delay_ms from now, on the first tick of a bar) and say; false when no
    // capture has been asked for since the last call.
    bool take_tempo(TempoFound& out);
    // The notes played since the clock last ticked, with their times.
    const OnsetStore& onsets() const { return m_onsets; }
    void set_overdub(bool on);
    void set_arm_mode(bool on);
    // With finetime every track keeps where a note lay inside its step and
    // plays it there (FineTime.h): the notes of a tick due later wait in the
    // delayed queue, which the host drains on its own clock.
    void set_finetime(bool on);
    bool finetime() const { return m_settings.finetime; }
    // Where the notes that come now lie in their step: the host's time since
    // the last tick, as a fraction of the tick period.
    void set_note_phase(double fraction) { m_note_fine = fine_offset_of(fraction); }
    // No period is known yet (or the ticks come all at once): the notes that
    // come now lie on the step's tick, as the device has them.
    void set_note_phase_unknown() { m_note_fine = 0; }
    // The 255ths of a step (0 to 254) after the last tick at which the first
    // delayed note is due; false when none waits.
    bool delayed_due(int& when) const
    {
        if (m_delayed.empty() && m_delayed_controls.empty())
            return false;
        when = m_delayed.empty() ? fine_units : m_delayed.first_due();
        if (!m_delayed_controls.empty())
            when = std::min(when, m_delayed_controls.front().when);
        return true;
    }
    // The delayed notes due by when join the output queue, in order.
    void play_delayed(int when);
    const FineQueue& delayed() const { return m_delayed; }
    void set_quantize(int q);
    void set_track_quantize(int track, int q);
    // Every note sounding or held ends, as before a load replaces the tracks.
    void end_all_notes();
    // Whether anything was asked of the screen and the patch since the last
    // take_screen: most ticks ask nothing.
    bool screen_requested() const
    {
        static_assert(static_cast<int>(Screen::none) == 0 && no_stray_phase == 0, "nothing asked is all zeroes");
        return (static_cast<int>(m_screen.screen) | m_screen.stray_phase) != 0 || m_screen.report;
    }
    // What the screen and the patch need since the last call; resets it.
    ScreenRequest take_screen()
    {
        const ScreenRequest request = m_screen;
        m_screen = {Screen::none, 0, false, no_stray_phase};
        return request;
    }
    // Every track is reported again at the next report.
    void report_all();
    // Every track's state counts as shown on the device's screen: the tick
    // asks for the screen again when one changes.
    void states_shown();

    // Track commands, one rule each, shared by the key gestures and the
    // direct messages. Every track index must be in range.
    void select_track(int track);
    void capture(int track);
    void clear(int track);
    void mute(int track);
    void unmute(int track);
    // A track's history: "" when done, else why not; what stops sounding
    // through them is queued at once.
    std::string undo(int track);
    std::string redo(int track);
    std::string double_loop(int track);
    std::string halve_loop(int track);
    // The track plays these notes as its loop from the next beat (MidiCycle::play_clip).
    void play_clip(int track, const std::vector<std::pair<int, noteEvent>>& notes, int beats,
                   const std::vector<fineOffset>* offsets = nullptr,
                   const std::vector<std::pair<int, controlEvent>>* controls = nullptr);

    // The next track, lowest index first, whose state or loop length differs
    // from what was last reported; it counts as reported from now on. Its
    // track is -1 when every track is up to date.
    struct TrackReport {
        int track;
        const char* state;  // the state's word, as get_state_name gives it
        int beats;
    };
    TrackReport next_report();
    // Where a looping track (Playing or Muted) is in its loop: the steps from
    // the loop's first step to the one it plays next, and the loop's length
    // in steps. A track without a loop is at step -1 of a loop of length 0.
    struct LoopPosition {
        int step;
        int length;
    };
    LoopPosition loop_position(int track) const;

    // Every track of the image takes the place of the track of its index: the
    // notes sounding or held end first, tracks are added or dropped to the
    // image's number, and those added follow the container's settings. The
    // strong guarantee: the memory it needs is taken before anything changes,
    // so a failure leaves the container as it was.
    void restore(Image& image);
    // A load that lands on the one: the image takes the tracks' place
    // (restore) on the tick that starts the next bar, the song from the top
    // of its longest loop and every other loop moved back with it, so that
    // they keep together as they were saved. Returns what it replaces: a
    // load still waiting, or one done and not yet taken, for the caller to
    // free where it likes.
    std::unique_ptr<Image> restore_at_bar(std::unique_ptr<Image> image);
    bool load_waiting() const { return m_load_waiting; }
    // The load still waiting for its bar line, taken back; null when none.
    std::unique_ptr<Image> drop_waiting_load();
    // Once a waiting load is in place: what the container held (its rings,
    // the tracks the file dropped), for the caller to free; else null.
    bool load_spent() const { return m_load != nullptr && !m_load_waiting; }
    std::unique_ptr<Image> take_spent_load();
    // One track stands where place says, on the ring's lists, as a load
    // leaves it (MidiCycle::restore, with the container's capture length);
    // ring gets the lists it held. Nothing sounding or held ends.
    void restore_track(int track, const TrackPlace& place, RingStore& ring);
    // A note played into one track alone, past the container's routing.
    void track_note_event(int track, uint8_t note, uint8_t velocity);
    // A controller played into one track alone, past the container's routing.
    void track_control_event(int track, const controlEvent& e);

    int num_tracks() const { return static_cast<int>(m_tracks.size()); }
    const MidiCycle& track(int track) const { return m_tracks[static_cast<size_t>(track)]; }
    const std::vector<MidiCycle>& tracks() const { return m_tracks.all(); }
    // The track sleeps through the next tick, sure to be quiet in it.
    bool sleeps(int track) const { return m_tracks.sleeps(static_cast<size_t>(track)); }
    int dest(int track) const { return m_dests[static_cast<size_t>(track)]; }
    const std::vector<int>& dests() const { return m_dests; }
    int current_track() const { return m_current_track; }
    int src() const { return m_src; }
    int loop_beats() const { return m_loop_beats; }
    int steps_per_track() const { return m_steps_per_track; }
    int aux() const { return m_aux; }
    // The quantisation that tracks without one of their own follow.
    int quantize() const { return m_quantize; }
    int64_t tick_count() const { return m_tick_count; }
    // The notes that went through with their transposition, and the keys held as gestures.
    const NoteTracker& note_tracker() const { return m_note_tracker; }
    const NoteTracker& key_tracker() const { return m_key_tracker; }
    // The track's own quantisation, or -1 when it follows the container's.
    int track_quantize(int track) const { return m_track_quantize[static_cast<size_t>(track)]; }
    const std::vector<int>& track_quantizes() const { return m_track_quantize; }
    bool has_track(int track) const { return track >= 0 && track < num_tracks(); }

private:
    int m_current_track;
    NoteQueue m_output;
    FineQueue m_delayed;
    uint8_t m_note_fine = 0;
    // The order across the tracks of one tick: a note-off a track sends
    // goes before the first note of its key that an earlier track played at
    // its destination on the tick, or it would end that note. The first
    // notes are found as the tracks tick and the note-offs that go before
    // each are counted (order_across); once every track has ticked, the
    // tick's events are put in that order in one pass (put_in_order), so
    // that no event moves more than once a tick, however many go before.
    struct TickKeys {
        explicit TickKeys(size_t start) : tick_start(start), scanned(start) {}
        size_t tick_start;  // where the tick's events begin in the queue
        size_t scanned;     // up to where the first notes are known
        size_t moved = 0;   // the note-offs that go before a first note
        // The keys that have a first note, written when first looked at,
        // which most ticks never do (a transposed key may pass 127). For a
        // key in on: its first note at one destination, and the first of
        // its notes at any other in m_first_notes.
        uint64_t on[4];
        struct FirstNote {
            uint32_t at;    // from the tick's start
            int32_t dest;
            uint32_t offs;  // the note-offs that go before it
            uint32_t next;  // the key's first note at another destination, in m_first_notes, or none
        };
        FirstNote first[256];
    };
    static constexpr uint32_t no_first_note = UINT32_MAX;
    std::vector<TickKeys::FirstNote> m_first_notes;
    // Two bits for each of a tick's events, from its start, clear between
    // ticks: a note-off that goes before a first note, and a first note
    // that note-offs go before.
    std::vector<uint64_t> m_moved_offs;
    std::vector<uint64_t> m_first_notes_at;
    void order_across(TickKeys& keys, size_t track_start, size_t due_end);
    void put_in_order(const TickKeys& keys);
    void make_order_room(size_t room, size_t tracks);
    void tick_told(int phase);
    // The track's delayed notes never come; its delayed note-offs go now.
    void end_delayed(int track);
    void queue_delayed(const FineQueue::Delayed& delayed) { m_output.emplace_back(delayed.dest, delayed.event); }

    // The controllers: queued after the notes queued so far.
    std::vector<routedControl> m_control_out;
    size_t m_control_front = 0;
    uint64_t m_notes_taken = 0;
    // What the live echo left, and where.
    ControlState m_live;
    int m_live_dest = 0;
    int m_dropped_controls = 0;
    // With finetime, the controllers of the last tick still to come, in the
    // order they are due, as the delayed notes.
    struct DelayedControl {
        int when;
        int track;
        int dest;
        controlEvent event;
    };
    std::vector<DelayedControl> m_delayed_controls;
    // Those due by when leave; or those of the track (every track's, for
    // -1) leave now, as its note-offs do, before any rest it sends: what
    // the track has left at its destination is what it says it left.
    void take_delayed_controls(int when);
    void drop_delayed_controls(int track);
    int64_t m_drops_told_at = -1;
    void queue_control(int dest, const controlEvent& e)
    {
        m_control_out.push_back({dest, e, m_notes_taken + m_output.size()});
    }
    // The track's loop stopped sounding at its destination: what it left
    // away from rest goes back there.
    void queue_rests(size_t track);
    // What a tick of the track sent of its controllers, after its due_now
    // note-offs due and before its notes (track_start: where they begin in
    // the queue).
    void queue_tick_controls(const MidiCycle& track, size_t i, size_t track_start, size_t due_now);
    void make_control_room();

    // The queue holds what every track may send on one tick, beside what
    // it holds now; the tracks' rooms grow with the messages that give them
    // notes to play.
    void make_queue_room();
    void show_on_line5(Screen route, int number);
    void refresh(bool off_the_main_page_too);
    void start_capture(int track);
    BarGrid bar_grid() const { return {m_bars.bar_steps(), ticks_to_bar()}; }
    // A bar line: the captures of automatic length that wait for one look.
    void auto_bar_line();
    // Every track follows m_settings.
    void follow_settings();
    std::string change_history(int track, std::string (MidiCycle::*change)());
};

}  // namespace tandrel
