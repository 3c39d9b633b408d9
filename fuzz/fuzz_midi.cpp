// Feeds arbitrary bytes to the MIDI file reader. Whatever it accepts must
// hold notes that make sense, make a clip or a reason (of each loop the
// looper marked, of its own length; of a range of bars, within them), draw
// a picture within its bounds, and come back the same through the writer and
// the reader: the tracks after the writer's tempo track, with their names,
// texts, programs, marks, notes in order and ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "midifile/MidiFile.h"
#include "midifile/MidiLoops.h"
#include "PianoRoll.h"

using namespace tandrel;

namespace {

// Aborting, unlike an assert, also works in builds with NDEBUG, and it is how the fuzzer learns
// that an input broke a rule.
void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_midi: %s\n", what);
        std::abort();
    }
}

// Notes are compared pairwise by position, so the same notes in another order count as different.
bool same_notes(const MidiTrack& a, const MidiTrack& b)
{
    if (a.notes.size() != b.notes.size())
        return false;
    for (size_t i = 0; i < a.notes.size(); ++i) {
        const MidiNote &x = a.notes[i], &y = b.notes[i];
        if (x.start != y.start || x.length != y.length || x.channel != y.channel || x.key != y.key ||
            x.velocity != y.velocity)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    MidiSong song;
    song.bpm = -1;
    std::string error;
    if (!read_midi_bytes(bytes, song, error)) {
        check(!error.empty() && error.find('\n') == std::string::npos, "a refusal without a one-line reason");
        check(song.bpm == -1 && song.tracks.empty(), "a refused file changed the song");
        return 0;
    }
    check(song.ticks_per_beat > 0 && song.bpm > 0, "a song without a beat");
    bool writable = song.tracks.size() < 0xffff;
    for (const MidiTrack& t : song.tracks) {
        int64_t last = 0;
        for (const MidiNote& n : t.notes) {
            check(n.start >= last && n.length >= 0 && n.start + n.length <= t.end, "a note out of its track");
            check(n.channel < 16 && n.key < 128 && n.velocity > 0 && n.velocity < 128, "a note out of range");
            last = n.start;
        }
        writable = writable && t.end <= 0x0fffffff;
    }
    Clip clip;
    std::string why;
    if (song_clip(song, 0, 64, clip, why)) {
        check(clip.beats > 0 && clip.beats <= 64 && !clip.notes.empty(), "a clip of no beats or notes");
        for (const auto& [step, note] : clip.notes)
            check(step >= 0 && step < clip.beats * 24 && note.length >= 0, "a clip's note outside it");
    } else {
        check(!why.empty(), "a clip refused without a reason");
    }

    for (const auto& [part, mark] : marked_parts(song)) {
        Clip own;
        if (source_clip(song, part, 64, own, why))
            check(own.beats == mark.beats, "a marked loop came back of another length");
    }
    MidiSong range = song;
    const int from = 1 + static_cast<int>(size % 5);
    if (take_bars(range, from, from + static_cast<int>(size % 7), why)) {
        for (const MidiTrack& t : range.tracks)
            for (const MidiNote& n : t.notes)
                check(n.start >= 0 && n.length >= 0 && n.start + n.length <= t.end, "a note out of its bars");
    } else {
        check(!why.empty(), "bars refused without a reason");
    }
    // The picture's bounds: 16,000 points a side and some megabytes.
    check(piano_roll_svg(song, "fuzz").size() < (32u << 20), "a picture beyond its bounds");

    std::string written;
    if (!writable)
        return 0;
    check(midi_bytes(song, written, error), "an accepted song cannot be written");
    MidiSong again;
    check(read_midi_bytes(written, again, error), "a written song cannot be read");
    check(again.ticks_per_beat == song.ticks_per_beat && again.tracks.size() == song.tracks.size() + 1,
          "the written song has another division or other tracks");
    for (size_t i = 0; i < song.tracks.size(); ++i) {
        const MidiTrack &a = song.tracks[i], &b = again.tracks[i + 1];
        check(a.name == b.name && a.texts == b.texts && a.end == b.end, "a track came back with other texts or end");
        check(a.program == b.program && a.sequencer == b.sequencer, "a track came back with another program or mark");
        check(same_notes(a, b), "a track came back with other notes");
    }
    return 0;
}
