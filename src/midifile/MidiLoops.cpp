#include "midifile/MidiLoops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>

#include "core/MidiCycle.h"
#include "core/Tandrel.h"
#include "io/Catching.h"

namespace tandrel {

namespace {
constexpr int max_repeat = 999;
// A MIDI file's tempo is a 24-bit count of microseconds a beat.
constexpr double max_bpm = 60e6;
constexpr double min_bpm = 60e6 / 0xffffff;

// As a person writes it: 96, 3.5, 1e+08; never -nan or 31 digits.
std::string number(double value)
{
    if (std::isnan(value))
        return "not a number";
    char text[32];
    std::snprintf(text, sizeof text, "%.8g", value);
    return text;
}

std::string plural(long long count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}
}  // namespace

bool has_loop(const MidiCycle& track)
{
    return track.has_loop();
}

int loop_steps(const MidiCycle& track)
{
    return track.loop_steps();
}

namespace {

// Calls note(LoopNote) for each note of the loop in the order it plays, and
// returns their number; loop_notes and an export share it, so that an export
// writes the notes once, straight into the song (it runs on the host's thread).
template <class Note>
size_t each_loop_note(const MidiCycle& track, Note note)
{
    if (!has_loop(track) || track.max_length() <= 0)
        return 0;
    const SeqRecorder& store = track.recorder();
    const int steps = loop_steps(track);
    // A track moves on the tick whose phase is its position modulo 24, so the
    // ring's steps 0, 24, 48, ... fall on the clock's beats; the loop itself
    // ends just after its last note and may start anywhere in a beat.
    int first = 0;
    for (int k = 0; k < steps && k < steps_per_beat; ++k)
        if ((track.loop_start() + k) % track.max_length() % steps_per_beat == 0) {
            first = k;
            break;
        }
    size_t count = 0;
    for (int i = 0; i < steps; ++i) {
        const int step = (track.loop_start() + (first + i) % steps) % track.max_length();
        if (step < 0 || step >= store.size() || !store.has_step(step))
            continue;
        for (const noteEvent& stored : store.get_step(step)) {
            LoopNote n{i, stored, false};
            n.event.note = transposed_key(stored.note, track.transpose());
            if (i + n.event.length > steps) {
                n.event.length = static_cast<int16_t>(steps - i);
                n.cut = true;
            }
            note(n);
            ++count;
        }
    }
    return count;
}

// The notes of the steps a loop plays, for the room to reserve.
size_t loop_note_count(const MidiCycle& track)
{
    if (!has_loop(track) || track.max_length() <= 0)
        return 0;
    const SeqRecorder& store = track.recorder();
    const int steps = loop_steps(track);
    size_t count = 0;
    for (int i = 0; i < steps; ++i) {
        const int step = (track.loop_start() + i) % track.max_length();
        if (step >= 0 && step < store.size() && store.has_step(step))
            count += store.get_step(step).size();
    }
    return count;
}

}  // namespace

std::vector<LoopNote> loop_notes(const MidiCycle& track)
{
    std::vector<LoopNote> notes;
    notes.reserve(loop_note_count(track));
    each_loop_note(track, [&](const LoopNote& n) { notes.push_back(n); });
    return notes;
}

int midi_channel(int dest)
{
    return dest >= 11 && dest <= 26 ? dest - 11 : 0;
}

namespace {

// 64 bars of 4 beats: a longer least common multiple is no arrangement.
constexpr int64_t max_fill_beats = 64 * 4;
constexpr int max_bars = 1024;
// About 32 MiB of file, and what the writer needs beside it: an export that
// would hold more asks for fewer bars.
constexpr int64_t max_export_notes = int64_t(1) << 22;


int ring_steps(const TrackPlace& p)
{
    const int steps = ((p.loop_end - p.loop_start) % p.max_length + p.max_length) % p.max_length;
    return steps == 0 ? p.max_length : steps;
}

// A loop of steps that are not whole beats waits at its end for the phase of
// its start, so it comes round every whole number of beats.
int period_beats(const TrackPlace& p)
{
    return (ring_steps(p) + steps_per_beat - 1) / steps_per_beat;
}

bool in_loop(const TrackPlace& p, int step)
{
    return ((step - p.loop_start) % p.max_length + p.max_length) % p.max_length < ring_steps(p);
}

// A copy of the track that plays the loop as the track does, from where it stands.
MidiCycle player(const LoopsSnapshot::Loop& loop)
{
    TrackPlace place = loop.place;
    if (loop.muted) {
        // As it would play unmuted: unmuting plays from the next boundary.
        place.state = Playing;
        place.resync = true;
    }
    std::vector<uint16_t> counts(static_cast<size_t>(place.max_length));
    for (const auto& [step, note] : loop.notes)
        ++counts[static_cast<size_t>(step)];
    RingStore lists;
    lists.lay_out(counts, SeqRecorder::default_step_reserve);
    for (const auto& [step, note] : loop.notes)
        lists.append(step, note);
    FineSteps fine;
    std::vector<uint16_t> index(static_cast<size_t>(place.max_length), 0);
    for (size_t i = 0; i < loop.fine.size(); ++i) {
        const int step = loop.notes[i].first;
        fine.add(step, index[static_cast<size_t>(step)]++, loop.fine[i], place.max_length);
    }
    std::unique_ptr<ControlTrack> controls;
    if (!loop.controls.empty()) {
        controls = std::make_unique<ControlTrack>(place.max_length);
        controls->captured(loop.controls_newer);
        for (const auto& [step, e] : loop.controls)
            controls->record(step, e);
    }
    TrackSettings settings;
    settings.finetime = !loop.fine.empty();
    MidiCycle track(place.max_length, settings);
    track.restore(place, lists, 0, &fine, &controls);
    track.set_transpose(loop.transpose);
    return track;
}

// Ticks before the loops play as they will on every pass: a quantised loop
// reads a short quantum at its first boundary after a resync, and a track
// out of phase with the clock waits for it; a track that stands outside its
// loop (only a file can put it there) walks the ring into it. Then a whole
// pass and the longest note: the notes of the pass before the file that
// still sound in it end there, as they do in the object.
int64_t warm_up(const LoopsSnapshot::Loop& loop)
{
    const TrackPlace& p = loop.place;
    const bool outside = !in_loop(p, p.position) || !in_loop(p, p.play_position);
    int longest = 0;
    for (const auto& [step, note] : loop.notes)
        longest = std::max<int>(longest, note.length);
    return 2 * steps_per_beat + (outside ? p.max_length : 0) + int64_t(period_beats(p)) * steps_per_beat + longest;
}

// The first tick after the warm-up on which the loop plays its first beat:
// the first step of the loop that falls on a beat of the clock.
int64_t first_beat_tick(const LoopsSnapshot::Loop& loop, int phase, int64_t warm)
{
    const TrackPlace& p = loop.place;
    int first = p.loop_start;
    for (int k = 0; k < ring_steps(p) && k < steps_per_beat; ++k)
        if ((p.loop_start + k) % p.max_length % steps_per_beat == 0) {
            first = (p.loop_start + k) % p.max_length;
            break;
        }
    MidiCycle track = player(loop);
    const int64_t limit = warm + 2 * (int64_t(period_beats(p)) + 1) * steps_per_beat + p.max_length;
    for (int64_t t = 0; t < limit; ++t) {
        const int now = static_cast<int>((phase + t) % steps_per_beat);
        if (t >= warm && track.position() == first && track.position() % steps_per_beat == now)
            return t;
        track.tick(now);
    }
    return warm;
}

struct Played {
    int64_t start, length;
    uint8_t key, velocity;
};
struct PlayedControl {
    int64_t at;
    controlEvent event;
};

// Every note the loop sends from the tick begin to the tick end, as a reader
// of the file hears them: each note-off pairs with the earliest note of its
// key still sounding that began in the file, so the off of a note begun
// before it ends nothing, and on the tick end only note-offs count, ending
// their notes on the file's last moment. A note still sounding at the end
// has length -1. Times are in scale parts of a step, counted from begin:
// where the loop holds offsets, each note is where finetime plays it.
// controls, when given, gets the controllers it sends before the tick end,
// restores included, at their times.
std::vector<Played> played_notes(const LoopsSnapshot::Loop& loop, int phase, int64_t begin, int64_t end, int scale,
                                 std::vector<PlayedControl>* controls = nullptr)
{
    MidiCycle track = player(loop);
    std::vector<Played> notes;
    std::array<std::vector<size_t>, 256> sounding;
    std::array<size_t, 256> oldest{};
    for (int64_t t = 0; t <= end; ++t) {
        const NoteView events = track.tick(static_cast<int>((phase + t) % steps_per_beat));
        if (t < begin)
            continue;
        const std::vector<uint8_t>& when = track.output_when();
        if (controls && t < end && track.controls() != nullptr) {
            const std::vector<uint8_t>& at = track.controls()->output_when();
            const std::vector<controlEvent>& out = track.control_output();
            for (size_t i = 0; i < out.size(); ++i)
                controls->push_back(
                    {(t - begin) * scale + (i < at.size() ? (at[i] * scale + fine_units / 2) / fine_units : 0),
                     out[i]});
        }
        for (size_t i = 0; i < events.size(); ++i) {
            const noteEvent& e = events[i];
            const int64_t at =
                (t - begin) * scale + (when.empty() ? 0 : (when[i] * scale + fine_units / 2) / fine_units);
            if (e.velocity) {
                if (t < end) {
                    sounding[e.note].push_back(notes.size());
                    notes.push_back({at, -1, e.note, e.velocity});
                }
            } else if (oldest[e.note] < sounding[e.note].size() && at <= (end - begin) * scale) {
                Played& n = notes[sounding[e.note][oldest[e.note]++]];
                n.length = at - n.start;
            }
        }
    }
    return notes;
}

}  // namespace

int64_t fill_beats(const std::vector<int>& loop_beats)
{
    int64_t lcm = 0, longest = 0;
    for (int beats : loop_beats) {
        if (beats <= 0)
            continue;
        longest = std::max<int64_t>(longest, beats);
        if (lcm == 0)
            lcm = beats;
        else if (lcm <= max_fill_beats)
            lcm = lcm / std::gcd(lcm, int64_t(beats)) * beats;
    }
    return lcm <= max_fill_beats ? lcm : longest;
}

bool snapshot_loops(const Tandrel& c, const ExportOptions& options, LoopsSnapshot& snapshot, std::string& error)
{
    const int tracks = c.num_tracks();
    if (options.repeat < 1 || options.repeat > max_repeat) {
        error = "a repeat of " + std::to_string(options.repeat) + " is not 1 to " + std::to_string(max_repeat);
        return false;
    }
    if (!(options.bpm >= min_bpm && options.bpm <= max_bpm)) {
        error = std::isnan(options.bpm) ? "the tempo is not a number"
                : "a tempo of " + number(options.bpm) + " BPM is " +
                      (options.bpm > max_bpm ? "above the " + number(max_bpm) : "below the " + number(min_bpm)) +
                      " BPM a MIDI file can hold";
        return false;
    }
    if (options.bars < 0 || options.bars > max_bars) {
        error = "a length of " + std::to_string(options.bars) + " bars is not 1 to " + std::to_string(max_bars);
        return false;
    }
    if (options.track != -1) {
        if (!c.has_track(options.track)) {
            error = "no track " + std::to_string(options.track) + " (tracks are 0 to " +
                    std::to_string(tracks - 1) + ")";
            return false;
        }
        if (!has_loop(c.track(options.track))) {
            error = "track " + std::to_string(options.track) + " holds no loop";
            return false;
        }
    }
    LoopsSnapshot out;
    out.options = options;
    std::array<int, steps_per_beat> waiting{};
    for (int i = 0; i < tracks; ++i) {
        const int position = c.track(i).position();
        if (position >= 0)
            ++waiting[static_cast<size_t>(position % steps_per_beat)];
    }
    out.phase = static_cast<int>(std::max_element(waiting.begin(), waiting.end()) - waiting.begin());
    std::vector<int> beats;
    for (int i = 0; i < tracks; ++i) {
        const MidiCycle& track = c.track(i);
        const bool chosen = options.track == -1 ? has_loop(track) && (options.muted || track.state() != Muted)
                                                : i == options.track;
        if (!chosen || track.max_length() <= 0)
            continue;
        LoopsSnapshot::Loop loop{i, midi_channel(c.dest(i)), track.state() == Muted, track.transpose(),
                                 track.place(), {}, {}, c.dest(i), {}, 0};
        if (const ControlTrack* controls = track.controls()) {
            loop.controls_newer = controls->newer();
            loop.controls.reserve(controls->count());
            for (int s = 0; s < controls->ring_length(); ++s)
                for (const controlEvent& e : controls->step(s))
                    loop.controls.emplace_back(s, e);
        }
        const SeqRecorder& store = track.recorder();
        const int steps = loop_steps(track);
        loop.notes.reserve(loop_note_count(track));
        for (int k = 0; k < steps; ++k) {
            const int step = (track.loop_start() + k) % track.max_length();
            if (step >= 0 && step < store.size() && store.has_step(step)) {
                const timestep& list = store.get_step(step);
                for (size_t n = 0; n < list.size(); ++n) {
                    loop.notes.emplace_back(step, list[n]);
                    if (options.finetime && store.fine().any())
                        loop.fine.push_back(store.fine_offset(step, n, list.size()));
                }
            }
        }
        beats.push_back(period_beats(loop.place));
        out.loops.push_back(std::move(loop));
    }
    const int64_t length = options.bars ? int64_t(options.bars) * 4 * steps_per_beat
                                        : fill_beats(beats) * steps_per_beat;
    out.steps = length * options.repeat;
    // The notes of the steps the file holds: a loop longer than the file
    // gives it only the part that fits, so one bar of the fullest session fits.
    int64_t notes = 0;
    double per_bar = 0;
    for (size_t k = 0; k < out.loops.size(); ++k) {
        const int64_t period = int64_t(beats[k]) * steps_per_beat;
        const auto count = static_cast<int64_t>(out.loops[k].notes.size());
        notes += (count * out.steps + period - 1) / period;
        per_bar += double(count) * 4 * steps_per_beat / double(period) * options.repeat;
    }
    if (notes > max_export_notes) {
        const auto bars = static_cast<int64_t>(double(max_export_notes) / per_bar);
        error = "the export would hold " + std::to_string(notes) + " notes, more than the " +
                std::to_string(max_export_notes) + " of a file: " +
                (bars >= 1 ? "give at most " + plural(bars, "bar", "bars") +
                                 (options.repeat > 1 ? " repeated " + std::to_string(options.repeat) + " times" : "")
                           : "export fewer tracks");
        return false;
    }
    snapshot = std::move(out);
    return true;
}

bool snapshot_song(const LoopsSnapshot& snapshot, MidiSong& song, std::string& error)
{
    return catching(error, [&] {
        MidiSong out;
        int scale = 1;
        for (const LoopsSnapshot::Loop& loop : snapshot.loops)
            if (!loop.fine.empty())
                scale = fine_ticks_per_beat / steps_per_beat;
        out.ticks_per_beat = steps_per_beat * scale;
        out.bpm = snapshot.options.bpm;
        // The start: the longest loop, the first of them, at its first beat.
        const LoopsSnapshot::Loop* reference = nullptr;
        for (const LoopsSnapshot::Loop& loop : snapshot.loops)
            if (!reference || period_beats(loop.place) > period_beats(reference->place))
                reference = &loop;
        int64_t start = 0;
        if (reference) {
            int64_t warm = 0;
            for (const LoopsSnapshot::Loop& loop : snapshot.loops)
                warm = std::max(warm, warm_up(loop));
            start = first_beat_tick(*reference, snapshot.phase, warm);
        }
        // The loops play until the last step, and a note delayed on it has
        // its whole step to come; the file is in scale parts of a step.
        const int64_t steps_end = start + snapshot.steps;
        for (const LoopsSnapshot::Loop& loop : snapshot.loops) {
            MidiTrack t;
            t.name = "track " + std::to_string(loop.track) + (loop.muted ? " (muted)" : "");
            const auto channel = static_cast<uint8_t>(loop.channel);
            int64_t cut = 0, above = 0;
            std::vector<PlayedControl> controls;
            for (const Played& n : played_notes(loop, snapshot.phase, start, steps_end, scale, &controls)) {
                if (n.key > 127) {
                    ++above;
                    continue;
                }
                int64_t length = n.length;
                if (length < 0) {
                    length = snapshot.steps * scale - n.start;
                    ++cut;
                }
                // A note-off on the tick of its note-on is silence to some players.
                length = std::max<int64_t>(length, 1);
                t.notes.push_back({n.start, length, channel, n.key,
                                   static_cast<uint8_t>(std::min<int>(n.velocity, 127))});
            }
            // The controllers on the loop's channel, at their ticks; a key's
            // pressure past key 127 is left out as its note is.
            static const uint8_t statuses[] = {0xb0, 0xe0, 0xd0, 0xa0};
            // The file's start says where the loop's controllers stand there,
            // those its first step does not set: a pedal held across the
            // wrap is down from the first tick, and an import gets it back.
            const MidiCycle first = player(loop);
            if (first.controls() != nullptr) {
                std::vector<MidiControl> at_start;
                for (const controlEvent& r : first.controls()->restores()) {
                    bool sent = false;
                    for (const PlayedControl& c : controls)
                        sent = sent || (c.at == 0 && control_slot(c.event) == control_slot(r));
                    if (!sent)
                        at_start.push_back({0, channel, statuses[r.kind], r.number, r.value});
                }
                t.controls = std::move(at_start);
            }
            for (const PlayedControl& c : controls)
                if (c.at < snapshot.steps * scale && c.event.kind < 4)
                    t.controls.push_back({c.at, channel, statuses[c.event.kind], c.event.number, c.event.value});
            t.end = snapshot.steps * scale;
            t.sequencer = loop_mark_data({loop.track, period_beats(loop.place), loop.dest});
            if (loop.muted)
                t.texts.push_back("muted");
            if (loop.transpose != 0)
                t.texts.push_back("transposed by " + std::string(loop.transpose > 0 ? "+" : "") +
                                  std::to_string(loop.transpose));
            if (cut)
                t.texts.push_back(plural(cut, "note", "notes") + " cut at the end of the file");
            if (above)
                t.texts.push_back(plural(above, "note", "notes") + " above key 127 left out");
            out.tracks.push_back(std::move(t));
        }
        song = std::move(out);
        return true;
    });
}

bool loops_song(const Tandrel& c, const ExportOptions& options, MidiSong& song, std::string& error)
{
    LoopsSnapshot snapshot;
    return snapshot_loops(c, options, snapshot, error) && snapshot_song(snapshot, song, error);
}

bool export_loops(const Tandrel& container, const std::string& path, const ExportOptions& options,
                  std::string& error)
{
    if (path.empty()) {
        error = "no file name given";
        return false;
    }
    MidiSong song;
    return loops_song(container, options, song, error) && write_midi_file(song, path, error);
}

namespace {
// The manufacturer's ID of non-commercial use, then words a person can read.
const std::string mark_head = "\x7d" "tandrel loop";
}  // namespace

std::string loop_mark_data(const LoopMark& mark)
{
    return mark_head + " track " + std::to_string(mark.track) + " beats " + std::to_string(mark.beats) +
           " destination " + std::to_string(mark.dest);
}

bool read_loop_mark(const MidiTrack& track, LoopMark& mark)
{
    const std::string& data = track.sequencer;
    if (data.compare(0, mark_head.size(), mark_head) != 0)
        return false;
    LoopMark read;
    char rest = 0;
    if (std::sscanf(data.c_str() + mark_head.size(), " track %d beats %d destination %d%c", &read.track,
                    &read.beats, &read.dest, &rest) != 3 ||
        data.find('\0') != std::string::npos)
        return false;
    if (read.track < 0 || read.track >= max_tracks || read.beats < 1 || read.beats > ring_beats)
        return false;
    mark = read;
    return true;
}

std::vector<std::pair<ClipSource, LoopMark>> marked_parts(const MidiSong& song)
{
    std::vector<std::pair<ClipSource, LoopMark>> parts;
    for (size_t t = 0; t < song.tracks.size(); ++t) {
        if (song.tracks[t].notes.empty())
            continue;
        LoopMark mark;
        if (!read_loop_mark(song.tracks[t], mark))
            return {};
        ClipSource source;
        source.track = static_cast<int>(t);
        source.beats = mark.beats;
        parts.emplace_back(source, mark);
    }
    return parts;
}

std::vector<ClipSource> song_parts(const MidiSong& song, bool by_track)
{
    std::vector<ClipSource> parts;
    if (by_track) {
        for (size_t t = 0; t < song.tracks.size(); ++t)
            if (!song.tracks[t].notes.empty())
                parts.push_back({0, static_cast<int>(t)});
        return parts;
    }
    std::array<bool, 16> used{};
    for (const MidiTrack& t : song.tracks)
        for (const MidiNote& n : t.notes)
            used[n.channel & 15] = true;
    for (int c = 0; c < 16; ++c)
        if (used[static_cast<size_t>(c)])
            parts.push_back({c + 1, -1});
    return parts;
}

bool take_bars(MidiSong& song, int from, int to, std::string& error)
{
    if (from < 1 || to < from) {
        error = "bars " + std::to_string(from) + " to " + std::to_string(to) + " are no range (1 is the first bar)";
        return false;
    }
    const bool signed_bar = song.denominator >= 1 && song.denominator <= 32 && song.numerator >= 1;
    const double bar = (signed_bar ? double(song.numerator) * 4 / song.denominator : 4.0) * song.ticks_per_beat;
    const auto begin = static_cast<int64_t>(std::llround(bar * (from - 1)));
    const auto end = static_cast<int64_t>(std::llround(bar * to));
    size_t kept = 0;
    for (MidiTrack& t : song.tracks) {
        std::vector<MidiNote> notes;
        for (const MidiNote& n : t.notes) {
            const int64_t on = std::max(n.start, begin), off = std::min(n.start + n.length, end);
            // A note of no length that starts in the range is a tap, kept.
            if (n.start >= end || (off <= on && !(n.length == 0 && n.start >= begin)))
                continue;
            notes.push_back({on - begin, std::max<int64_t>(off - on, 0), n.channel, n.key, n.velocity});
        }
        kept += notes.size();
        t.notes = std::move(notes);
        // The controllers in the range, after where each stood at its start
        // (a pedal held across the edge is down from the first tick).
        std::vector<MidiControl> controls, before;
        for (const MidiControl& c : t.controls) {
            if (c.time >= end)
                break;
            if (c.time >= begin) {
                controls.push_back({c.time - begin, c.channel, c.status, c.number, c.value});
                continue;
            }
            auto same = std::find_if(before.begin(), before.end(), [&c](const MidiControl& b) {
                return b.channel == c.channel && b.status == c.status && b.number == c.number;
            });
            if (same != before.end())
                same->value = c.value;
            else
                before.push_back({0, c.channel, c.status, c.number, c.value});
        }
        before.insert(before.end(), controls.begin(), controls.end());
        t.controls = std::move(before);
        t.end = t.end_of_track = end - begin;
    }
    if (kept == 0) {
        error = "no notes in bars " + std::to_string(from) + " to " + std::to_string(to);
        return false;
    }
    return true;
}

bool song_clip(const MidiSong& song, int channel, int max_beats, Clip& clip, std::string& error)
{
    return source_clip(song, {channel, -1}, max_beats, clip, error);
}

bool source_clip(const MidiSong& song, const ClipSource& source, int max_beats, Clip& clip, std::string& error)
{
    const int64_t tpb = song.ticks_per_beat;
    if (tpb <= 0) {
        error = "its time is not counted in beats";
        return false;
    }
    const int channel = source.channel;
    // The nearest step, half a step up: never more than half a step off, and
    // a later tick never lands on an earlier step.
    auto step_of = [tpb](int64_t tick) { return (tick * 2 * steps_per_beat + tpb) / (2 * tpb); };
    auto wanted = [&](size_t track, const MidiNote& n) {
        return (source.track < 0 || track == static_cast<size_t>(source.track)) &&
               (channel == 0 || n.channel == channel - 1);
    };
    const int64_t max_steps = int64_t(max_beats) * steps_per_beat;
    // The last step a note starts on, the last it sounds to, and the end of
    // the tracks that hold this part alone (a conductor's or another part's
    // end says nothing of this one).
    int64_t last_start = -1, notes_end = 0, track_end = 0, past = -1;
    // The same in the file's ticks: the latest note-on, the tracks' end events.
    int64_t last_start_tick = -1, end_tick = 0;
    // How far the notes sound, all of them, for the words of a refusal with
    // the tracks' end.
    int64_t span_tick = 0;
    const bool signed_bar = song.denominator >= 1 && song.denominator <= 32 && song.numerator >= 1;
    auto too_long = [&] {
        const int64_t beats = (std::max(span_tick, end_tick) + tpb - 1) / tpb;
        const int numerator = signed_bar ? song.numerator : 4, denominator = signed_bar ? song.denominator : 4;
        const int64_t per_bar = int64_t(numerator) * 4, bars = (beats * denominator + per_bar - 1) / per_bar;
        error = "its notes span " + plural(beats, "beat", "beats") + " (" + plural(bars, "bar", "bars") + " of " +
                std::to_string(numerator) + "/" + std::to_string(denominator) + "), more than the " +
                plural(max_beats, "beat", "beats") + " of a track";
        return false;
    };
    std::vector<std::pair<int, noteEvent>> notes;
    std::vector<fineOffset> fine;
    size_t count = 0;
    for (const MidiTrack& t : song.tracks)
        count += t.notes.size();
    notes.reserve(count);
    if (source.fine)
        fine.reserve(count);
    // Where finetime plays a note: a moment on a tick is that step's, any
    // other the next step's, that far after the tick before it; an end on a
    // tick is that tick's, any other lies inside the step after it.
    auto fine_place = [tpb](int64_t start, int64_t stop, int64_t& step, int64_t& length, fineOffset& at) {
        const int64_t on = start * steps_per_beat, off = stop * steps_per_beat;
        step = on / tpb + (on % tpb != 0);
        at.on = on % tpb == 0 ? 0 : fine_offset_of(static_cast<double>(on % tpb) / static_cast<double>(tpb));
        length = off / tpb + (off % tpb != 0) - step;
        at.off = off % tpb == 0 ? 0 : fine_offset_of(static_cast<double>(off % tpb) / static_cast<double>(tpb));
    };
    std::array<int, 16> on_channel{};
    for (size_t i = 0; i < song.tracks.size(); ++i) {
        const MidiTrack& t = song.tracks[i];
        bool alone = source.track < 0 ? !t.notes.empty() || channel == 0 : i == static_cast<size_t>(source.track);
        for (const MidiNote& n : t.notes) {
            if (!wanted(i, n)) {
                alone = false;
                continue;
            }
            // The passes of a loop of its own length after its first repeat it.
            if (source.beats > 0 && n.start >= int64_t(source.beats) * tpb)
                continue;
            const int64_t start = step_of(n.start), stop = step_of(n.start + n.length);
            // The clip's bounds follow the nearest steps, with offsets too.
            int64_t stored = start, length = stop - start;
            fineOffset at{0, 0};
            if (source.fine)
                fine_place(n.start, n.start + n.length, stored, length, at);
            span_tick = std::max(span_tick, n.start + n.length);
            if (start >= max_steps) {
                past = std::max(past, start);
                continue;
            }
            last_start = std::max(last_start, start);
            last_start_tick = std::max(last_start_tick, n.start);
            notes_end = std::max(notes_end, stop);
            ++on_channel[n.channel & 15];
            notes.push_back({static_cast<int>(stored),
                             {n.key, n.velocity, static_cast<int16_t>(std::min<int64_t>(length, 32767))}});
            if (source.fine)
                fine.push_back(at);
        }
        if (alone) {
            track_end = std::max(track_end, step_of(t.end));
            end_tick = std::max(end_tick, t.end_of_track >= 0 ? t.end_of_track : t.end);
        }
    }
    if (past >= 0)
        return too_long();
    if (notes.empty()) {
        error = source.track >= 0 ? "no notes in the file's track " + std::to_string(source.track)
                : channel         ? "no notes on channel " + std::to_string(channel)
                                  : "no notes";
        return false;
    }
    // Whole bars of the file's signature (4/4 when it has none) that hold the
    // notes; a note that sounds on past them by less than a sixteenth, or an
    // end of track that lies that little later (abc2midi writes it 26 ticks
    // after the last bar line), adds no bar.
    const int64_t tolerance = steps_per_beat / 4;
    const int64_t bar = song.denominator >= 1 && song.denominator <= 32 && song.numerator >= 1
                            ? int64_t(song.numerator) * 4 * steps_per_beat / song.denominator
                            : 4 * steps_per_beat;
    auto whole = [](int64_t steps, int64_t unit) { return steps <= 0 ? 0 : (steps + unit - 1) / unit * unit; };
    const int64_t content = std::max(last_start + 1, notes_end - tolerance);
    int64_t length = std::max(whole(content, bar), whole(track_end - tolerance, bar));
    // A file that ends on a bar line after its last note-on says how long it
    // is: a note just before that end rounds to the loop's end, which is its
    // start (with offsets, where it lies), and adds no bar.
    const int64_t bar_parts = int64_t(song.numerator) * 4 * tpb;
    if (signed_bar && bar_parts % song.denominator == 0 && end_tick > last_start_tick &&
        end_tick % (bar_parts / song.denominator) == 0) {
        const int64_t held = end_tick / (bar_parts / song.denominator) * bar;
        if (whole(held, steps_per_beat) <= max_steps)
            length = held;
    }
    if (source.beats > 0)
        length = int64_t(source.beats) * steps_per_beat;
    // What lies past the ring is silence the track cannot hold: whole beats then.
    if (whole(length, steps_per_beat) > max_steps)
        length = whole(content, bar);
    if (whole(length, steps_per_beat) > max_steps)
        length = content;
    const int64_t beats = whole(length, steps_per_beat) / steps_per_beat;
    if (beats > max_beats)
        return too_long();
    clip.channel = static_cast<int>(std::max_element(on_channel.begin(), on_channel.end()) - on_channel.begin()) + 1;
    clip.channels.clear();
    for (int c = 0; c < 16; ++c)
        if (on_channel[static_cast<size_t>(c)])
            clip.channels.push_back(c + 1);
    // A note just before the clip's end plays from the loop's last tick, as
    // the first step's: where finetime puts it.
    for (auto& [start, note] : notes)
        if (start >= beats * steps_per_beat)
            start -= static_cast<int>(beats * steps_per_beat);
    auto earlier = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(notes.begin(), notes.end(), earlier)) {
        if (source.fine) {
            std::vector<size_t> order(notes.size());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::stable_sort(order.begin(), order.end(),
                             [&notes](size_t a, size_t b) { return notes[a].first < notes[b].first; });
            std::vector<std::pair<int, noteEvent>> sorted(notes.size());
            std::vector<fineOffset> sorted_fine(notes.size());
            for (size_t i = 0; i < order.size(); ++i) {
                sorted[i] = notes[order[i]];
                sorted_fine[i] = fine[order[i]];
            }
            notes.swap(sorted);
            fine.swap(sorted_fine);
        } else {
            std::stable_sort(notes.begin(), notes.end(), earlier);
        }
    }
    // What a step or a track cannot hold is left out, and counted.
    clip.left_out = 0;
    if (notes.size() > static_cast<size_t>(max_track_notes)) {
        clip.left_out += static_cast<int64_t>(notes.size()) - max_track_notes;
        notes.resize(static_cast<size_t>(max_track_notes));
        fine.resize(std::min(fine.size(), notes.size()));
    }
    size_t kept = 0;
    for (size_t i = 0, run = 0; i < notes.size(); ++i) {
        run = i > 0 && notes[i].first == notes[i - 1].first ? run + 1 : 0;
        if (run < static_cast<size_t>(max_step_notes)) {
            if (source.fine)
                fine[kept] = fine[i];
            notes[kept++] = notes[i];
        } else
            ++clip.left_out;
    }
    notes.resize(kept);
    fine.resize(source.fine ? kept : 0);
    // The controllers of the part: of its track, or of its channel.
    const int64_t clip_steps = beats * steps_per_beat;
    clip.controls.clear();
    for (size_t i = 0; i < song.tracks.size(); ++i) {
        if (source.track >= 0 && i != static_cast<size_t>(source.track))
            continue;
        for (const MidiControl& m : song.tracks[i].controls) {
            if (channel != 0 && m.channel != channel - 1)
                continue;
            // As the notes: the later passes of a marked loop repeat its first.
            if (source.beats > 0 && m.time >= int64_t(source.beats) * tpb)
                continue;
            int64_t step = step_of(m.time);
            if (step >= clip_steps)
                step -= clip_steps;
            if (step < 0 || step >= clip_steps)
                continue;
            const ControlKind kind = m.status == 0xb0   ? ControlKind::cc
                                     : m.status == 0xe0 ? ControlKind::bend
                                     : m.status == 0xd0 ? ControlKind::touch
                                                        : ControlKind::polytouch;
            clip.controls.emplace_back(static_cast<int>(step), control_in_range(kind, m.number, m.value));
        }
    }
    std::stable_sort(clip.controls.begin(), clip.controls.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    clip.beats = static_cast<int>(beats);
    clip.notes = std::move(notes);
    clip.fine = std::move(fine);
    return true;
}

}  // namespace tandrel
