#!/usr/bin/env python3
"""Prints what a MIDI file holds, read with mido, one line each, for a front-end
case's transcript: its format, division and tempos, then each track's name,
length in ticks, texts and notes (KEY VEL CHANNEL at TICK for TICKS).

usage: midi_summary.py FILE
"""

import os
import sys

import mido


def main():
    path = sys.argv[1]
    if not os.path.exists(path):
        print("no file")
        return 0
    song = mido.MidiFile(path)
    tempos = [str(m.tempo) for t in song.tracks for m in t if m.type == "set_tempo"]
    print(f"format {song.type}, {song.ticks_per_beat} ticks a beat, tempo {' '.join(tempos) or 'none'}")
    for track in song.tracks:
        now, held, notes, texts, name = 0, {}, [], [], None
        for m in track:
            now += m.time
            if m.type == "track_name":
                name = m.name
            elif m.type == "text":
                texts.append(m.text)
            elif m.type == "note_on" and m.velocity > 0:
                held.setdefault((m.channel, m.note), []).append(len(notes))
                notes.append([m.note, m.velocity, m.channel + 1, now, None])
            elif m.type in ("note_on", "note_off"):
                n = notes[held[(m.channel, m.note)].pop(0)]
                n[4] = now - n[3]
        if name is None and not notes:
            continue
        print(f"track \"{name}\", {now} ticks" + "".join(f", text \"{t}\"" for t in texts))
        for key, vel, channel, start, length in notes:
            print(f"  {key} {vel} {channel} at {start} for {length}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
