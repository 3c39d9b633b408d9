#pragma once

#include <cstdint>

namespace tandrel {

// The clock sends 24 ticks a beat, and a track moves one step a tick.
constexpr int steps_per_beat = 24;
// The ring the object gives each track: 64 beats, longer than any loop a
// player captures by hand, and short enough that a full ring of a dozen
// tracks stays in the cache.
constexpr int ring_beats = 64;
constexpr int ring_length = ring_beats * steps_per_beat;
// A position is 16-bit, so no ring, not even one from a file, is longer.
constexpr int max_ring_length = 32767;

// Twenty times the device's twelve: an object of this many tracks is made in
// a few milliseconds and ticks them, idle, in some microseconds.
constexpr int max_tracks = 256;
// Far more than a player can put on one step (every key of a keyboard, twice)
// or into one ring (ten times a chord of four on each step of the ring); they
// keep the notes that one tick reads, and what a track holds, bounded.
constexpr int max_step_notes = 256;
constexpr int max_track_notes = 65536;
// A controller swept as fast as MIDI carries it (some 1000 values a second)
// puts about 20 on a step at 120 beats a minute; what a step or a track holds
// beyond these is dropped, and the object says so.
constexpr int max_step_controls = 64;
constexpr int max_track_controls = 65536;
// A track record of 47 bytes may ask for a ring of max_ring_length slots, so
// the file's size alone does not bound the memory a load takes; this does:
// 16 MiB of slots (16 bytes each) whatever the file's size, 682 rings of 64
// beats, 256 tracks of 4096 steps or 32 of the longest ring.
constexpr uint64_t max_total_steps = uint64_t(1) << 20;

// The key a note is sent as, transposed by semitones: kept to 8 bits, as the
// device does, so that a key transposed past either end wraps.
constexpr uint8_t transposed_key(uint8_t key, int semitones)
{
    return static_cast<uint8_t>(key + static_cast<unsigned>(semitones));
}

}  // namespace tandrel
