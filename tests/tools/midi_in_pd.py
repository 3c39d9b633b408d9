#!/usr/bin/env python3
"""Loops built through the object's own messages in the real pd, exported
with "export" and read back with mido; MIDI clips written with mido,
imported with tandrel-file, loaded into the real pd and played.

    midi_in_pd.py --pd pd --path BUILD --tool BUILD/tandrel-file [--emulator CMD]

Each scenario runs pd once in a folder of its own, through the patch that
tests/pd/run_cases.py builds for a case; "out:" lines of the transcript are
compared only where a scenario says so.
"""

import argparse
import array
import math
import os
import shlex
import subprocess
import sys
import tempfile
import traceback
import wave

import mido

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pd"))
import run_cases  # noqa: E402

ARGS = None


def run_pd(work, case_text):
    """Runs the case in work and returns its transcript."""
    path = os.path.join(work, "scenario.case")
    with open(path, "w") as f:
        f.write(case_text)
    case = run_cases.Case(path)
    with open(os.path.join(work, "case.pd"), "w") as f:
        f.write(run_cases.patch_for(case))
    lines, problem = run_cases.run_pd(ARGS.pd, ARGS.path, ["case.pd"], work)
    if problem:
        raise AssertionError(problem + "\n" + "\n".join(lines))
    return run_cases.transcript(case, lines)


def without_notes(transcript):
    return [l for l in transcript if not l.startswith("out:") and not l.startswith("oscOutGate")
            and not l.startswith("screenLine")]


def notes_of(track):
    """(start, length, channel, key, velocity) of every note, in file order."""
    now, held, notes = 0, {}, []
    for msg in track:
        now += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            held.setdefault((msg.channel, msg.note), []).append((now, len(notes)))
            notes.append([now, None, msg.channel, msg.note, msg.velocity])
        elif msg.type in ("note_off", "note_on"):
            start, i = held[(msg.channel, msg.note)].pop(0)
            notes[i][1] = now - start
    return [tuple(n) for n in notes]


def meta(track, kind):
    return [getattr(m, "name" if kind == "track_name" else "text") for m in track if m.type == kind]


def length(track):
    return sum(m.time for m in track)


# ---- export -------------------------------------------------------------

LOOPS = """
@object tandrel 3
# track 0: to channel 3, transposed by 5, a loop of 2 beats that wraps the
# end of the ring: 1510 to 22, its first beat at 1512
> dest 0 13
> transpose 0 5
> loop 2
> ticks 1530
> note 1 60 100
> ticks 12
> note 1 60 0
> note 1 64 90
> ticks 6
> note 1 64 0
> ticks 34
> fs 1
# track 1: a loop of 2 beats, 7 to 55 (its first beat at 24), then muted
> key 61 127
> key 61 0
> note 1 48 80
> ticks 3
> note 1 48 0
> ticks 30
> fs 1
> key 73 127
> ticks 1
> key 73 0
# track 2: to channel 16, a loop of 1 beat, 57 to 81 (its first beat at
# 72), whose last note is held for 60 steps
> key 62 127
> key 62 0
> dest 2 26
> loop 1
> note 1 72 127
> ticks 10
> fs 1
> ticks 50
> note 1 72 0
> export loops.mid
> export slow.mid 90
> export no-folder/inside.mid
error: tandrel: couldn't export no-folder/inside.mid: cannot create a temporary file in its folder (the new file is written there first, then renamed): No such file or directory
> export
error: tandrel: couldn't export: no file name given
> export fast.mid -5
error: tandrel: couldn't export fast.mid: a tempo of -5 BPM is below the 3.5762789 BPM a MIDI file can hold
"""


def test_export_of_wrapped_muted_transposed_and_cut_loops():
    with tempfile.TemporaryDirectory(prefix="tandrel-midi-") as work:
        got = without_notes(run_pd(work, LOOPS))
        expected = [l for l in LOOPS.splitlines() if l.startswith("> ") or l.startswith("error:")]
        assert got == expected, "\n".join(got)
        # Nothing but the two files: a failed export leaves nothing behind.
        assert sorted(f for f in os.listdir(work) if not f.startswith(("case", "scenario"))) == \
            ["loops.mid", "slow.mid"], os.listdir(work)

        song = mido.MidiFile(os.path.join(work, "loops.mid"))
        assert song.type == 1 and song.ticks_per_beat == 24
        assert [m.tempo for m in song.tracks[0] if m.type == "set_tempo"] == [500000]
        tracks = song.tracks[1:]
        # The muted track 1 stays out.
        assert [meta(t, "track_name") for t in tracks] == [["track 0"], ["track 2"]]
        # From the first beat of the longest loop, track 0's at 1512: the note
        # at 1530 comes 18 steps in, the one at step 6, after the end of the
        # ring, 30 steps in.
        assert notes_of(tracks[0]) == [(18, 12, 2, 65, 100), (30, 6, 2, 69, 90)]
        assert meta(tracks[0], "text") == ["transposed by +5"]
        # Track 2's loop of one beat comes round twice in those two beats; its
        # note, 8 steps into each beat and held for 60, sounds on over two
        # passes, so each pass's note-on is followed 12 steps later by the
        # note-off of a pass before: a synth hears notes of 12 steps, and so
        # does a reader of the file. None is cut at its end.
        assert notes_of(tracks[1]) == [(8, 12, 15, 72, 127), (32, 12, 15, 72, 127)]
        assert meta(tracks[1], "text") == []
        assert [length(t) for t in tracks] == [48, 48]

        # 60,000,000 / 90 truncated, as abc2midi and LilyPond write it.
        slow = mido.MidiFile(os.path.join(work, "slow.mid"))
        assert [m.tempo for m in slow.tracks[0] if m.type == "set_tempo"] == [666666]
        assert [notes_of(t) for t in slow.tracks[1:]] == [notes_of(t) for t in tracks]


# Four loops on four channels: two of 2 beats captured a beat apart, one of
# 3 beats quantised to half beats, one of a beat muted; then "export", and
# the clock runs on.
TIMELINE = """
@object tandrel 4
> dest 0 11
> dest 1 12
> dest 2 13
> dest 3 14
> loop 2
> note 1 60 100
> ticks 6
> note 1 60 0
> ticks 18
> note 1 62 100
> ticks 6
> note 1 62 0
> ticks 18
> capture 0
> ticks 24
> track 1
> note 1 65 100
> ticks 6
> note 1 65 0
> ticks 18
> note 1 64 100
> ticks 6
> note 1 64 0
> ticks 18
> capture 1
> track 2
> loop 3
> quantize_loop 2 2
> ticks 3
> note 1 67 90
> ticks 10
> note 1 67 0
> ticks 3
> note 1 69 80
> note 1 69 0
> ticks 24
> note 1 71 70
> ticks 30
> note 1 71 0
> ticks 2
> capture 2
> track 3
> loop 1
> note 1 72 100
> ticks 4
> note 1 72 0
> ticks 20
> capture 3
> mute 3
> ticks 5
> save all.tdl
> export all.mid 97
> export muted.mid 97 1 muted
> export loud.mid 97 1 loud
error: tandrel: export takes a file name, a tempo, a number of bars and the word muted, not loud
"""


def sent_after(transcript, marker):
    """(tick after marker, channel, key, velocity) of every list out of the object."""
    result, tick = [], None
    for line in transcript:
        if line == marker:
            tick = -1
        elif line.startswith("> tick ") and tick is not None:
            tick += 1
        elif line.startswith("out: ") and tick is not None and tick >= 0:
            dest, key, velocity = (int(w) for w in line[5:].split())
            result.append((tick, dest - 11, key, velocity))
    return result


def paired(sent):
    """(start, length, channel, key, velocity) of the notes sent, each note-off
    ending the earliest note of its key and channel, as a synth hears them;
    a note still sounding has no length."""
    held, notes = {}, []
    for tick, channel, key, velocity in sent:
        if velocity:
            held.setdefault((channel, key), []).append(len(notes))
            notes.append([tick, None, channel, key, velocity])
        elif held.get((channel, key)):
            n = notes[held[(channel, key)].pop(0)]
            n[1] = tick - n[0]
    return notes


def shifts_that_match(sent, track_notes, length, span):
    """The shifts of the whole at which the notes the object sent over length
    ticks are the file's, with the file's rules: a note that crosses the end
    is cut there, one of no length lasts a step."""
    want = sorted(n for notes in track_notes for n in notes)
    notes = paired(sent)
    shifts = []
    for shift in range(span - length + 1):
        got = []
        for start, duration, channel, key, velocity in notes:
            if shift <= start < shift + length:
                start -= shift
                duration = length - start if duration is None or start + duration > length else max(duration, 1)
                got.append((start, duration, channel, key, velocity))
        if sorted(got) == want:
            shifts.append(shift)
    return shifts


def test_export_is_one_timeline_of_what_the_object_plays():
    fill = 6 * 24  # the least common multiple of 2, 2 and 3 beats
    span = 3 * fill + 96
    text = TIMELINE + "".join(f"> tick {(5 + i) % 24}\n" for i in range(span))
    with tempfile.TemporaryDirectory(prefix="tandrel-midi-") as work:
        transcript = run_pd(work, text)
        assert [l for l in without_notes(transcript) if not l.startswith("> tick ")] == \
            [l for l in TIMELINE.splitlines() if l.startswith("> ") or l.startswith("error:")]
        song = mido.MidiFile(os.path.join(work, "all.mid"))
        assert [m.tempo for m in song.tracks[0] if m.type == "set_tempo"] == [618556]
        assert round(mido.tempo2bpm(618556), 3) == 97
        tracks = song.tracks[1:]
        assert [meta(t, "track_name") for t in tracks] == [["track 0"], ["track 1"], ["track 2"]]
        assert [length(t) for t in tracks] == [fill] * 3
        notes = [notes_of(t) for t in tracks]
        # The tap on 69 is a step long in the file; the object sends its
        # note-off on the tick of its note-on.
        tap = [n for n in notes[2] if n[3] == 69]
        assert [n[1] for n in tap] == [1, 1], notes[2]
        sent = sent_after(transcript, "> export all.mid 97")
        assert shifts_that_match(sent, notes, fill, span), (notes, sent[:40])
        # Quantised to half beats: every note-on of track 2 is on a multiple of 12.
        starts = sorted({s % 72 for s, *_ in notes[2]})
        assert all(s % 12 == 0 for s in starts) and len(starts) == 3, notes[2]

        # The tool's export of the same loops, saved at that moment, is the object's.
        tool_mid = os.path.join(work, "tool.mid")
        assert tool("export", os.path.join(work, "all.tdl"), tool_mid, "--bpm", "97").returncode == 0
        with open(tool_mid, "rb") as a, open(os.path.join(work, "all.mid"), "rb") as b:
            assert a.read() == b.read()

        muted = mido.MidiFile(os.path.join(work, "muted.mid"))
        tracks = muted.tracks[1:]
        assert [meta(t, "track_name") for t in tracks] == \
            [["track 0"], ["track 1"], ["track 2"], ["track 3 (muted)"]]
        assert [length(t) for t in tracks] == [96] * 4
        assert meta(tracks[3], "text") == ["muted"]
        assert [(s % 24, d, c, k) for s, d, c, k, _ in notes_of(tracks[3])] == [(notes_of(tracks[3])[0][0], 4, 3, 72)] * 4


def peak_dbfs(midi_file):
    """The loudest sample of the file as timidity plays it, in dB below full scale."""
    wav = midi_file + ".wav"
    done = subprocess.run(["timidity", "-Ow", "-o", wav, midi_file], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    assert done.returncode == 0, done
    with wave.open(wav) as w:
        samples = array.array("h", w.readframes(w.getnframes()))
    peak = max((abs(x) for x in samples), default=0)
    return 20 * math.log10(peak / 32768) if peak else -math.inf


def test_a_tap_is_exported_a_step_long_and_sounds():
    # A tap within one step, looped: the object sends its note-off on the
    # tick of its note-on, which timidity renders as near silence.
    text = """
@object tandrel 1
> loop 1
> ticks 5
> note 1 60 100
> note 1 60 0
> ticks 19
> fs 1
> export tap.mid 97
"""
    with tempfile.TemporaryDirectory(prefix="tandrel-midi-") as work:
        run_pd(work, text)
        tap = os.path.join(work, "tap.mid")
        # midicsv: the tempo truncated, and the note-off a tick after its note-on.
        csv = subprocess.run(["midicsv", tap], stdout=subprocess.PIPE, text=True, check=True).stdout
        rows = [[f.strip() for f in line.split(",")] for line in csv.splitlines()]
        assert ["1", "0", "Tempo", "618556"] in rows, csv
        notes = [(int(r[1]), r[2]) for r in rows if r[2] in ("Note_on_c", "Note_off_c")]
        assert len(notes) == 2 and notes[1][0] == notes[0][0] + 1, csv
        assert peak_dbfs(tap) > -40, peak_dbfs(tap)
        # The same file with the note-off moved onto its note-on: what the export used to write.
        song = mido.MidiFile(tap)
        for track in song.tracks[1:]:
            for msg in track:
                if msg.type == "note_off" or (msg.type == "note_on" and msg.velocity == 0):
                    track[track.index(msg) + 1].time += msg.time
                    msg.time = 0
        silent = os.path.join(work, "silent.mid")
        song.save(silent)
        assert peak_dbfs(silent) < -60, peak_dbfs(silent)


def test_export_of_an_object_without_loops():
    text = """
@object tandrel 2
> note 1 60 100
> ticks 30
> note 1 60 0
> export empty.mid
"""
    with tempfile.TemporaryDirectory(prefix="tandrel-midi-") as work:
        assert without_notes(run_pd(work, text)) == ["> note 1 60 100", "> ticks 30", "> note 1 60 0",
                                                     "> export empty.mid"]
        song = mido.MidiFile(os.path.join(work, "empty.mid"))
        assert song.type == 1 and song.ticks_per_beat == 24 and len(song.tracks) == 1
        assert not any(m.type == "note_on" for m in song.tracks[0])


# ---- import -------------------------------------------------------------

def write_clip(path, ticks_per_beat, notes, beats, channel=0, signature=None, end_ticks=0):
    """notes: (start, end, key, velocity) in the file's ticks, or with a
    channel of their own after the velocity; the end of track comes
    end_ticks after the beats."""
    song = mido.MidiFile(type=1, ticks_per_beat=ticks_per_beat)
    track = mido.MidiTrack()
    song.tracks.append(track)
    track.append(mido.MetaMessage("track_name", name="clip", time=0))
    if signature:
        track.append(mido.MetaMessage("time_signature", numerator=signature[0], denominator=signature[1]))
    events = []
    for start, end, key, velocity, *own in notes:
        c = own[0] if own else channel
        events.append((start, 1, mido.Message("note_on", channel=c, note=key, velocity=velocity)))
        events.append((end, 0, mido.Message("note_off", channel=c, note=key, velocity=0)))
    now = 0
    for time, _, msg in sorted(events, key=lambda e: (e[0], e[1])):
        track.append(msg.copy(time=time - now))
        now = time
    track.append(mido.MetaMessage("end_of_track", time=beats * ticks_per_beat + end_ticks - now))
    song.save(path)


def tool(*args):
    return subprocess.run([*ARGS.tool, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def played_after_load(transcript):
    """(index of the tick after the load, list) for every list out of the object."""
    result, tick = [], None
    for line in transcript:
        if line.startswith("> load"):
            tick = -1
        elif line.startswith("> tick ") and tick is not None:
            tick += 1
        elif line.startswith("out: "):
            result.append((tick, line[5:]))
    return result


def test_imported_clips_play_in_pd_on_their_steps():
    # Off the grid at 480 and 96 ticks a beat: each time goes to the nearest
    # step, half a step up (10/480 of a beat is half a step: step 1). At 96,
    # the second key 48 starts where the first ends: the first one's note-off
    # goes just before it, so that the new one sounds; the last note rounds to
    # no length at all.
    cases = [
        (480, 4, None, [(10, 250, 60, 100), (490, 700, 64, 90), (1430, 1910, 67, 70)],
         [(1, 60, 100), (13, 60, 0), (25, 64, 90), (35, 64, 0), (72, 67, 70), (96, 67, 0), (97, 60, 100)]),
        (96, 3, (3, 4), [(0, 46, 48, 127), (46, 70, 48, 100), (47, 50, 50, 60), (190, 191, 52, 30)],
         [(0, 48, 127), (12, 48, 0), (12, 48, 100), (12, 50, 60), (13, 50, 0), (18, 48, 0),
          (48, 52, 30), (48, 52, 0), (72, 48, 127)]),
    ]
    for tpb, beats, signature, notes, expected in cases:
        with tempfile.TemporaryDirectory(prefix="tandrel-midi-") as work:
            clip = os.path.join(work, "clip.mid")
            write_clip(clip, tpb, notes, beats, signature=signature)
            done = tool("import", clip, os.path.join(work, "clip.tdl"), "--track", "1", "--tracks", "2")
            assert done.returncode == 0 and not done.stderr, done
            assert done.stdout == f"track 1: channel 1, {len(notes)} notes in {beats} beats, " \
                                  "destination 11 (MIDI channel 1, the device's m01)\n", done.stdout
            # Loaded while the clock stands at phase 5: nothing plays until the
            # next beat, whose first tick plays the clip's step 0.
            lines = ["@object tandrel 2", "> tick 4", "> load clip.tdl"]
            lines += [f"> tick {(5 + i) % 24}" for i in range(19 + beats * 24 + 2)]
            got = [(t - 19, l) for t, l in played_after_load(run_pd(work, "\n".join(lines) + "\n"))]
            assert got == [(s, f"11 {k} {v}") for s, k, v in expected], (tpb, got)


def test_import_refuses_a_long_clip_and_a_broken_file():
    with tempfile.TemporaryDirectory(prefix="tandrel-midi-") as work:
        long_clip = os.path.join(work, "long.mid")
        write_clip(long_clip, 96, [(0, 96, 60, 100), (64 * 96, 64 * 96 + 10, 62, 100)], 65)
        out = os.path.join(work, "out.tdl")
        done = tool("import", long_clip, out, "--track", "0")
        assert done.returncode != 0 and not os.path.exists(out)
        assert done.stderr == f"tandrel-file: couldn't import {long_clip}: its notes span 65 beats (17 bars of " \
                              "4/4), more than the 64 beats of a track: take part of it with --bars FROM-TO\n", done.stderr
        # An end of track past the ring is silence it cannot hold: the notes' bar is the loop.
        write_clip(long_clip, 96, [(0, 96, 60, 100)], 65)
        done = tool("import", long_clip, out)
        assert done.returncode == 0 and done.stdout == "track 0: channel 1, 1 note in 4 beats, destination 11 (MIDI channel 1, the device's m01)\n"
        write_clip(long_clip, 96, [(0, 96, 60, 100)], 64)
        assert tool("import", long_clip, out, "--track", "0").returncode == 0

        broken = os.path.join(work, "broken.mid")
        with open(long_clip, "rb") as f:
            data = f.read()
        with open(broken, "wb") as f:
            f.write(data[:len(data) - 5])
        os.remove(out)
        done = tool("import", broken, out, "--track", "0")
        assert done.returncode != 0 and not os.path.exists(out), done
        assert done.stderr.startswith(f"tandrel-file: couldn't read {broken}: ") and \
            done.stderr.count("\n") == 1, done.stderr


def chunks(data):
    """(kind, body) of every chunk of a file."""
    out, at = [], 0
    while at < len(data):
        size = int.from_bytes(data[at + 4:at + 8], "big")
        out.append((data[at:at + 4], data[at + 8:at + 8 + size]))
        at += 8 + size
    return out


def joined(parts):
    return b"".join(kind + len(body).to_bytes(4, "big") + body for kind, body in parts)


def test_import_reads_every_valid_event_that_mido_writes():
    # At 96 ticks a beat, four ticks are a step. mido writes running status
    # where it can; every kind of meta event and channel message comes
    # between the notes.
    song = mido.MidiFile(type=1, ticks_per_beat=96)
    conductor = mido.MidiTrack([
        mido.MetaMessage("sequence_number", number=3),
        mido.MetaMessage("copyright", text="c"),
        mido.MetaMessage("set_tempo", tempo=600000),
        mido.MetaMessage("time_signature", numerator=3, denominator=4),
        mido.MetaMessage("key_signature", key="Eb"),
        mido.MetaMessage("smpte_offset"),
        mido.MetaMessage("sequencer_specific", data=[0, 0, 0x41]),
        mido.UnknownMetaMessage(0x60, data=[1, 2, 3]),
        mido.MetaMessage("marker", text="verse", time=96),
        mido.MetaMessage("end_of_track", time=288),
    ])
    lead = mido.MidiTrack([
        mido.MetaMessage("track_name", name="lead"),
        mido.MetaMessage("instrument_name", name="piano"),
        mido.MetaMessage("device_name", name="synth"),
        mido.MetaMessage("channel_prefix", channel=2),
        mido.MetaMessage("midi_port", port=1),
        mido.Message("sysex", data=[0x7e, 0x7f, 0x09, 0x01]),
        mido.Message("program_change", channel=2, program=5),
        mido.Message("note_on", channel=2, note=60, velocity=100),
        mido.Message("note_on", channel=2, note=64, velocity=90, time=8),
        mido.Message("control_change", channel=2, control=7, value=100),
        mido.Message("note_on", channel=2, note=60, velocity=0, time=40),
        mido.MetaMessage("lyrics", text="la"),
        mido.Message("pitchwheel", channel=2, pitch=-200),
        mido.Message("aftertouch", channel=2, value=30),
        mido.Message("polytouch", channel=2, note=64, value=20),
        mido.Message("note_off", channel=2, note=64, velocity=64, time=48),
        mido.MetaMessage("cue_marker", text="q"),
        mido.Message("note_on", channel=9, note=36, velocity=127, time=96),
        mido.Message("note_on", channel=9, note=36, velocity=0, time=4),
    ])
    song.tracks += [conductor, lead]
    with tempfile.TemporaryDirectory(prefix="tandrel-midi-") as work:
        written = os.path.join(work, "mido.mid")
        song.save(written)
        with open(written, "rb") as f:
            parts = chunks(f.read())
        assert bytes([0x40, 0x5a]) in parts[2][1], "mido wrote no running status"
        # An unknown chunk before the tracks, and an escaped sysex (F7) event
        # at the start of the lead track, which mido does not write itself.
        odd = list(parts)
        odd.insert(1, (b"XFIH", b"\x01\x02 any data"))
        odd[3] = (b"MTrk", bytes([0, 0xf7, 2, 0xf3, 0x01]) + odd[3][1])
        # What a reader may warn of but reads: a header longer than six bytes,
        # a note-off of a key not sounding, a track without its end-of-track event.
        warned = list(parts)
        warned[0] = (b"MThd", warned[0][1] + b"\0\0")
        assert warned[2][1].endswith(b"\0\xff\x2f\0")
        warned[2] = (b"MTrk", bytes([0, 0x82, 70, 0]) + warned[2][1][:-4])
        for name, variant in (("odd", odd), ("warned", warned)):
            clip = os.path.join(work, name + ".mid")
            with open(clip, "wb") as f:
                f.write(joined(variant))
            loops, back = os.path.join(work, name + ".tdl"), os.path.join(work, name + "-back.mid")
            done = tool("import", clip, loops)
            assert done.returncode == 0 and not done.stderr, (name, done)
            # Channels 3 and 10 of the lead track, each to a track of its own;
            # a bar of the conductor's 3/4 holds either part.
            assert done.stdout == "track 0: channel 3, 2 notes in 3 beats, destination 13 (MIDI channel 3, the device's m03)\n" \
                                  "track 1: channel 10, 1 note in 3 beats, destination 20 (MIDI channel 10, the device's m10)\n", done.stdout
            assert tool("export", loops, back).returncode == 0
            read = mido.MidiFile(back)
            # Back on the steps: what mido was given, a quarter of its ticks.
            assert notes_of(read.tracks[1]) == [(0, 12, 2, 60, 100), (2, 22, 2, 64, 90)], name
            assert notes_of(read.tracks[2]) == [(48, 1, 9, 36, 127)], name
            assert length(read.tracks[1]) == 72, name


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True, help="the folder that holds tandrel.pd_linux")
    parser.add_argument("--tool", required=True, help="the tandrel-file program")
    parser.add_argument("--emulator", default="", help="a command that runs the program (qemu-aarch64 -L DIR)")
    parser.add_argument("--only", action="append", default=[], help="run this test_ function alone (repeatable)")
    args = parser.parse_args()
    args.path = os.path.abspath(args.path)
    args.tool = shlex.split(args.emulator) + [os.path.abspath(args.tool)]
    return args


def run_tests(tests):
    passed = failed = 0
    only = ARGS.only if ARGS else []
    for name in only:
        if not callable(tests.get(name)):
            print(f"FAIL {name}: no such test")
            return 1
    for name, test in sorted(tests.items()):
        if name.startswith("test_") and callable(test) and (not only or name in only):
            try:
                test()
                passed += 1
                print(f"ok   {name}")
            except Exception:
                failed += 1
                print(f"FAIL {name}")
                print("  " + traceback.format_exc().replace("\n", "\n  "))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    ARGS = parse_args()
    sys.exit(run_tests(globals()))
