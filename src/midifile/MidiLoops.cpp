#include "midifile/MidiLoops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>

#include "core/MidiCycle.h"
#include "core/Tandrel.h"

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

bool loops_song(const Tandrel& c, const ExportOptions& options, MidiSong& song, std::string& error)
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
    MidiSong out;
    out.ticks_per_beat = steps_per_beat;
    out.bpm = options.bpm;
    for (int i = 0; i < tracks; ++i) {
        const MidiCycle& track = c.track(i);
        if ((options.track != -1 && i != options.track) || !has_loop(track))
            continue;
        MidiTrack t;
        t.name = "track " + std::to_string(i);
        const auto channel = static_cast<uint8_t>(midi_channel(c.dest(i)));
        const int steps = loop_steps(track);
        int cut = 0, above = 0;
        t.notes.reserve(loop_note_count(track) * static_cast<size_t>(options.repeat));
        each_loop_note(track, [&](const LoopNote& n) {
            above += n.event.note > 127;
            cut += n.cut && n.event.note <= 127;
            if (n.event.note <= 127)
                t.notes.push_back({n.step, n.event.length, channel, n.event.note,
                                   static_cast<uint8_t>(std::min<int>(n.event.velocity, 127))});
        });
        const size_t one_pass = t.notes.size();
        for (int pass = 1; pass < options.repeat; ++pass)
            for (size_t k = 0; k < one_pass; ++k) {
                MidiNote n = t.notes[k];
                n.start += int64_t(pass) * steps;
                t.notes.push_back(n);
            }
        t.end = int64_t(steps) * options.repeat;
        if (track.state() == Muted)
            t.texts.push_back("muted");
        if (cut)
            t.texts.push_back(std::to_string(cut) + (cut == 1 ? " note" : " notes") +
                              " longer than the loop cut at its end");
        if (above)
            t.texts.push_back(std::to_string(above) + (above == 1 ? " note" : " notes") +
                              " above key 127 left out");
        out.tracks.push_back(std::move(t));
    }
    song = std::move(out);
    return true;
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

bool song_clip(const MidiSong& song, int channel, int max_beats, Clip& clip, std::string& error)
{
    const int64_t tpb = song.ticks_per_beat;
    if (tpb <= 0) {
        error = "its time is not counted in beats";
        return false;
    }
    // The nearest step, half a step up: never more than half a step off, and
    // a later tick never lands on an earlier step.
    auto step_of = [tpb](int64_t tick) { return (tick * 2 * steps_per_beat + tpb) / (2 * tpb); };
    int64_t end = 0;
    std::vector<std::pair<int, noteEvent>> notes;
    size_t count = 0;
    for (const MidiTrack& t : song.tracks)
        count += t.notes.size();
    notes.reserve(count);
    for (const MidiTrack& t : song.tracks) {
        end = std::max(end, step_of(t.end));
        for (const MidiNote& n : t.notes) {
            if (channel != 0 && n.channel != channel - 1)
                continue;
            const int64_t start = step_of(n.start), stop = step_of(n.start + n.length);
            end = std::max({end, stop, start + 1});
            if (start > int64_t(max_beats) * steps_per_beat)
                break;
            notes.push_back({static_cast<int>(start), {n.key, n.velocity, static_cast<int16_t>(stop - start)}});
        }
    }
    if (notes.empty()) {
        error = channel ? "no notes on channel " + std::to_string(channel) : "no notes";
        return false;
    }
    const int64_t beats = (end + steps_per_beat - 1) / steps_per_beat;
    if (beats > max_beats) {
        error = "a clip of " + plural(beats, "beat", "beats") + " is longer than the " +
                plural(max_beats, "beat", "beats") + " of a track";
        return false;
    }
    auto earlier = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(notes.begin(), notes.end(), earlier))
        std::stable_sort(notes.begin(), notes.end(), earlier);
    // A note-off falls due after the notes that start on its tick, so a note
    // that ends where the next of its key starts would silence that one: it
    // ends a step earlier. The loop's first notes follow its last ones.
    const int steps = static_cast<int>(beats) * steps_per_beat;
    // Walked from the last note, the next later start of each key is known at
    // every note without a search; the last note of a key looks ahead to the
    // key's first start, a loop later.
    std::array<int, 256> first, later, next;
    first.fill(-1);
    later.fill(-1);
    for (const auto& [start, note] : notes)
        if (first[note.note] < 0)
            first[note.note] = start;
    for (size_t i = notes.size(); i-- > 0;) {
        auto& [start, note] = notes[i];
        const uint8_t key = note.note;
        if (later[key] < 0)
            next[key] = first[key] + steps;
        else if (later[key] > start)
            next[key] = later[key];
        later[key] = start;
        if (note.length > 0 && start + note.length >= next[key])
            note.length = static_cast<int16_t>(std::max(0, next[key] - start - 1));
    }
    clip.beats = static_cast<int>(beats);
    clip.notes = std::move(notes);
    return true;
}

}  // namespace tandrel
