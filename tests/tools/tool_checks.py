#!/usr/bin/env python3
"""tandrel-file on save files of the real object: info, export, import and
render, and its refusals.

    tool_checks.py --pd pd --path BUILD --tool BUILD/tandrel-file
"""

import os
import re
import subprocess
import sys
import tempfile

import mido

import midi_in_pd as common
from midi_in_pd import notes_of, meta, run_pd, tool, write_clip

# Two loops and an idle track, saved and exported by the object itself.
SESSION = """
@object tandrel 3
> dest 0 14
> loop 2
> note 1 60 100
> ticks 6
> note 1 60 0
> ticks 20
> note 1 67 90
> ticks 12
> note 1 67 0
> ticks 30
> fs 1
> key 62 127
> key 62 0
> note 1 40 50
> ticks 40
> note 1 40 0
> ticks 10
> fs 1
> key 74 127
> ticks 1
> key 74 0
> save session.tdl
> export object.mid
"""


def session(work):
    run_pd(work, SESSION)
    return os.path.join(work, "session.tdl")


def one_line_failure(done, start):
    assert done.returncode != 0, done
    assert done.stdout == "" and done.stderr.startswith(start) and done.stderr.count("\n") == 1, done


def test_info_names_every_track():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        done = tool("info", session(work))
        assert done.returncode == 0 and done.stderr == "", done
        lines = done.stdout.splitlines()
        assert lines[0].endswith(": 3 tracks of 1536 steps (64 beats), capture length 2 beats, "
                                 "current track 2, source 0 (every MIDI channel, the device's mxx)"), lines[0]
        assert re.fullmatch(r"track 0: Playing, loop of 2 beats, bounds \d+ to \d+, position \d+, "
                            r"2 notes stored, quantisation off, destination 14 \(MIDI channel 4, the device's m04\)", lines[1]), lines[1]
        assert lines[2].startswith("track 1: Idle, bounds 0 to 0, position 119, 0 notes stored"), lines[2]
        assert re.fullmatch(r"track 2: Muted, loop of 2 beats, .* 1 note stored, quantisation off, "
                            r"destination 1 \(no MIDI channel: the left outlet, the device's output a1\)", lines[3]), lines[3]
        assert len(lines) == 4


def test_info_refuses_what_load_refuses_with_the_same_reason():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        with open(session(work), "rb") as f:
            data = f.read()
        cases = {"short.tdl": data[:-3], "long.tdl": data + b"\0", "state.tdl": None}
        # The first track's state is the int32 after its 8-byte events.
        state = bytearray(data)
        events = int.from_bytes(data[24:32], "little")
        at = 32 + 8 * events
        state[at:at + 4] = (7).to_bytes(4, "little")
        cases["state.tdl"] = bytes(state)
        for name, content in cases.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)
        transcript = run_pd(work, "@object tandrel 3\n" + "".join(f"> load {n}\n" for n in cases))
        reasons = [l.split(": ", 2)[2] for l in transcript if l.startswith("error: ")]
        assert len(reasons) == 3, transcript
        for (name, _), reason in zip(cases.items(), reasons):
            done = tool("info", os.path.join(work, name))
            assert done.returncode == 1 and done.stdout == "", done
            assert done.stderr == f"tandrel-file: couldn't load {os.path.join(work, name)}: " \
                                  f"{reason.split(': ', 1)[1]}\n", (done.stderr, reason)


def test_export_is_the_objects_export():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        saved = session(work)
        out = os.path.join(work, "tool.mid")
        assert tool("export", saved, out).returncode == 0
        with open(out, "rb") as a, open(os.path.join(work, "object.mid"), "rb") as b:
            assert a.read() == b.read()

        assert tool("export", saved, out, "--track", "2", "--repeat", "3", "--bpm", "100").returncode == 0
        song = mido.MidiFile(out)
        assert [m.tempo for m in song.tracks[0] if m.type == "set_tempo"] == [600000]
        assert [meta(t, "track_name") for t in song.tracks[1:]] == [["track 2 (muted)"]]
        notes = notes_of(song.tracks[1])
        assert len(notes) == 3 and [n[0] - notes[0][0] for n in notes] == [0, 48, 96], notes
        assert sum(m.time for m in song.tracks[1]) == 144

        # Both loops are 2 beats; the muted one only when asked, and a bar is 96 steps.
        assert tool("export", saved, out).returncode == 0
        assert [meta(t, "track_name") for t in mido.MidiFile(out).tracks[1:]] == [["track 0"]]
        assert tool("export", saved, out, "--muted", "--bars", "1").returncode == 0
        song = mido.MidiFile(out)
        assert [meta(t, "track_name") for t in song.tracks[1:]] == [["track 0"], ["track 2 (muted)"]]
        assert [sum(m.time for m in t) for t in song.tracks[1:]] == [96, 96]
        assert [len(notes_of(t)) for t in song.tracks[1:]] == [4, 2]


def test_a_transposed_session_exports_from_its_save_as_the_object_exports_it():
    """The object saved a session whose first loop it plays 5 semitones up:
    the tool's export of the save holds the notes the object's export holds."""
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        run_pd(work, SESSION.replace("> save session.tdl", "> transpose 0 5\n> save session.tdl"))
        info = tool("info", os.path.join(work, "session.tdl")).stdout.splitlines()
        assert info[0].endswith(", transpositions") and info[1].endswith(", transposed by +5"), info
        out = os.path.join(work, "tool.mid")
        assert tool("export", os.path.join(work, "session.tdl"), out).returncode == 0
        ours, objects = mido.MidiFile(out), mido.MidiFile(os.path.join(work, "object.mid"))
        assert [notes_of(t) for t in ours.tracks] == [notes_of(t) for t in objects.tracks]
        assert sorted({n[3] for n in notes_of(objects.tracks[1])}) == [65, 72]
        with open(out, "rb") as a, open(os.path.join(work, "object.mid"), "rb") as b:
            assert a.read() == b.read()


def test_import_into_a_file_keeps_its_other_tracks():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        saved = session(work)
        clip = os.path.join(work, "clip.mid")
        write_clip(clip, 96, [(0, 48, 72, 100)], 2, channel=4)
        out = os.path.join(work, "out.tdl")
        one_line_failure(tool("import", clip, out, "--track", "1", "--into", saved, "--channel", "4"),
                         f"tandrel-file: couldn't import {clip}: no notes on channel 4")
        assert tool("import", clip, out, "--track", "1", "--into", saved, "--channel", "5").returncode == 0
        before = tool("info", saved).stdout.splitlines()
        after = tool("info", out).stdout.splitlines()
        assert after[1] == before[1] and after[3] == before[3], after
        # A bar of 4/4, the file's channel 5 the track's destination.
        assert after[2] == "track 1: Playing, loop of 4 beats, bounds 0 to 96, position 0, 1 note stored, " \
                           "quantisation off, destination 15 (MIDI channel 5, the device's m05)", after[2]
        one_line_failure(tool("import", clip, out, "--track", "3", "--into", saved),
                         f"tandrel-file: couldn't import {clip}: no track 3 (tracks are 0 to 2)")


def loops_of(info):
    """(track, loop length, notes, destination) of every track that holds a loop."""
    out = []
    for line in info.splitlines()[1:]:
        m = re.match(r"track (\d+): \w+, loop of (.+?), bounds .*, (\d+) notes? stored, .*destination (\d+)", line)
        if m:
            out.append((int(m[1]), m[2], int(m[3]), int(m[4])))
    return out


def test_import_takes_the_bars_that_hold_the_notes_and_a_track_for_each_part():
    # (what the file holds, arguments, what goes where, the loops made)
    cases = [
        # abc2midi's end of track, 26 ticks after the last bar line.
        (dict(tpb=480, notes=[(0, 480, 60, 100), (3360, 3840, 62, 100)], beats=8, end_ticks=26), [],
         ["track 0: channel 1, 2 notes in 8 beats, destination 11 (MIDI channel 1, the device's m01)"], [(0, "8 beats", 2, 11)]),
        (dict(tpb=480, notes=[(0, 480, 60, 100), (5280, 5760, 62, 100)], beats=12, end_ticks=26,
              signature=(3, 4)), [],
         ["track 0: channel 1, 2 notes in 12 beats, destination 11 (MIDI channel 1, the device's m01)"], [(0, "12 beats", 2, 11)]),
        # Three channels in one track: a track each from --track 2, in a new
        # file of 12; the drums hold two bars, so their loop does.
        (dict(tpb=96, notes=[(0, 96, 36, 100, 9), (700, 710, 38, 100, 9), (0, 48, 40, 90, 1), (96, 192, 60, 80, 0)],
              beats=8), ["--track", "2"],
         ["track 2: channel 1, 1 note in 4 beats, destination 11 (MIDI channel 1, the device's m01)",
          "track 3: channel 2, 1 note in 4 beats, destination 12 (MIDI channel 2, the device's m02)",
          "track 4: channel 10, 2 notes in 8 beats, destination 20 (MIDI channel 10, the device's m10)"],
         [(2, "4 beats", 1, 11), (3, "4 beats", 1, 12), (4, "8 beats", 2, 20)]),
        # One channel: its own notes say how long it is, not the file's end.
        (dict(tpb=96, notes=[(0, 96, 36, 100, 9), (700, 710, 38, 100, 9), (0, 48, 40, 90, 1)], beats=8),
         ["--channel", "2", "--track", "1"],
         ["track 1: channel 2, 1 note in 4 beats, destination 12 (MIDI channel 2, the device's m02)"], [(1, "4 beats", 1, 12)]),
        # Channels merged on one track all play on its destination, and it says so.
        (dict(tpb=96, notes=[(0, 96, 36, 100, 9), (0, 48, 40, 90, 1)], beats=4), ["--split", "none"],
         ["track 0: channels 2, 10 merged, all on channel 2, 2 notes in 4 beats, destination 12 (MIDI channel 2, the device's m02)"],
         [(0, "4 beats", 2, 12)]),
    ]
    for clip_args, args, said, loops in cases:
        with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
            clip, out = os.path.join(work, "clip.mid"), os.path.join(work, "out.tdl")
            write_clip(clip, clip_args.pop("tpb"), clip_args.pop("notes"), clip_args.pop("beats"), **clip_args)
            done = tool("import", clip, out, *args)
            assert done.returncode == 0 and done.stderr == "", done
            assert done.stdout.splitlines() == said, done.stdout
            info = tool("info", out).stdout
            assert ": 12 tracks of 1536 steps" in info.splitlines()[0]
            assert loops_of(info) == loops, info
            # The tracks without a part sound where the parts do, on a MIDI channel.
            idle = [l for l in info.splitlines()[1:] if "Idle" in l]
            assert len(idle) == 12 - len(loops) and all(l.endswith("destination 11 (MIDI channel 1, the device's m01)") for l in idle), info


def test_a_song_imported_part_by_part_comes_back_as_one_timeline():
    # Drums over two bars and a bass line of one bar played twice, on one
    # track: imported to a track each and exported, the parts line up as in the song.
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        drums = [(b * 96, b * 96 + 12, 36 if b % 2 == 0 else 38, 100, 9) for b in range(8)]
        bass = [(bar * 384 + b * 96, bar * 384 + b * 96 + 88, 40 + b, 80, 1) for bar in range(2) for b in range(4)]
        clip, loops, back = (os.path.join(work, n) for n in ("song.mid", "song.tdl", "back.mid"))
        write_clip(clip, 96, drums + bass, 8)
        done = tool("import", clip, loops)
        assert done.returncode == 0 and done.stdout.splitlines() == [
            "track 0: channel 2, 8 notes in 8 beats, destination 12 (MIDI channel 2, the device's m02)",
            "track 1: channel 10, 8 notes in 8 beats, destination 20 (MIDI channel 10, the device's m10)"], done.stdout
        assert tool("export", loops, back).returncode == 0
        song = mido.MidiFile(back)
        got = sorted(n for t in song.tracks[1:] for n in notes_of(t))
        want = sorted((s // 4, (e - s) // 4, c, k, v) for s, e, k, v, c in drums + bass)
        assert got == want, (got, want)


# Loops of 3, 4 and 6 beats on tracks 1, 5 and 7 of eight, to their own destinations.
LOOPS_OF_THEIR_OWN = """
@object tandrel 8
> dest 1 12
> dest 5 4
> dest 7 20
""" + "".join(f"""> track {track}
> loop {beats}
> note 1 {key} 100
> ticks 6
> note 1 {key} 0
> ticks {beats * 24 - 16}
> note 1 {key + 7} 90
> ticks 4
> note 1 {key + 7} 0
> ticks 6
> capture {track}
""" for track, beats, key in ((1, 3, 48), (5, 4, 60), (7, 6, 36))) + """> ticks 7
> save loops.tdl
> export loops.mid
"""


def test_an_export_imports_as_the_loops_it_was_made_of():
    """export, import, load: the same loops on the same tracks, each of its own
    length, with its destination; other readers see a sequencer-specific
    event they skip, and the notes as before."""
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        run_pd(work, LOOPS_OF_THEIR_OWN)
        exported, back, again = (os.path.join(work, n) for n in ("loops.mid", "back.tdl", "again.mid"))
        song = mido.MidiFile(exported)
        assert [sum(m.time for m in t) for t in song.tracks[1:]] == [288, 288, 288]
        marks = [[bytes(m.data) for m in t if m.type == "sequencer_specific"] for t in song.tracks[1:]]
        assert marks == [[b"\x7dtandrel loop track 1 beats 3 destination 12"],
                         [b"\x7dtandrel loop track 5 beats 4 destination 4"],
                         [b"\x7dtandrel loop track 7 beats 6 destination 20"]], marks
        csv = subprocess.run(["midicsv", exported], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert csv.returncode == 0 and csv.stderr == "" and csv.stdout.count("Sequencer_specific") == 3, csv

        done = tool("import", exported, back)
        assert done.returncode == 0 and done.stderr == "", done
        assert done.stdout.splitlines() == [
            "track 1: the file's track 1 (track 1), channel 2, 2 notes in 3 beats, destination 12 (MIDI channel 2, the device's m02)",
            "track 5: the file's track 2 (track 5), channel 1, 2 notes in 4 beats, destination 4 (no MIDI channel: the left outlet, the device's output b1)",
            "track 7: the file's track 3 (track 7), channel 10, 2 notes in 6 beats, destination 20 (MIDI channel 10, the device's m10)"], done.stdout
        original = loops_of(tool("info", os.path.join(work, "loops.tdl")).stdout)
        assert loops_of(tool("info", back).stdout) == original == [
            (1, "3 beats", 2, 12), (5, "4 beats", 2, 4), (7, "6 beats", 2, 20)], original
        assert tool("export", back, again).returncode == 0
        assert [notes_of(t) for t in mido.MidiFile(again).tracks[1:]] == [notes_of(t) for t in song.tracks[1:]]
        # Asked for, the file's own parts as before: its channels, from track 0.
        done = tool("import", exported, back, "--split", "channels")
        assert done.returncode == 0 and [l.split(",")[0] for l in done.stdout.splitlines()] == \
            ["track 0: channel 1", "track 1: channel 2", "track 2: channel 10"], done.stdout


def test_import_by_track_and_what_cannot_be_held():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        song = mido.MidiFile(type=1, ticks_per_beat=96)
        song.tracks.append(mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=600000)]))
        for name, channel, key in (("bass", 1, 40), ("keys", 1, 64)):
            song.tracks.append(mido.MidiTrack([
                mido.MetaMessage("track_name", name=name),
                mido.Message("note_on", channel=channel, note=key, velocity=100),
                mido.Message("note_off", channel=channel, note=key, velocity=0, time=96)]))
        clip, out = os.path.join(work, "clip.mid"), os.path.join(work, "out.tdl")
        song.save(clip)
        done = tool("import", clip, out, "--split", "tracks", "--tracks", "3")
        assert done.returncode == 0 and done.stderr == "", done
        assert done.stdout.splitlines() == [
            "track 0: the file's track 1 (bass), channel 2, 1 note in 4 beats, destination 12 (MIDI channel 2, the device's m02)",
            "track 1: the file's track 2 (keys), channel 2, 1 note in 4 beats, destination 12 (MIDI channel 2, the device's m02)"], done.stdout
        os.remove(out)
        one_line_failure(tool("import", clip, out, "--split", "tracks", "--track", "2", "--tracks", "3"),
                         f"tandrel-file: couldn't import {clip}: 2 parts need tracks 2 to 3 (tracks are 0 to 2)")
        assert not os.path.exists(out)

        # A chord of 300 keys: a step holds 256. The file is written with
        # them, and the exit status and the console say that 44 were left out.
        write_clip(clip, 96, [(0, 96, k % 128, 100) for k in range(300)], 4)
        done = tool("import", clip, out)
        assert done.returncode == 3, done
        assert done.stdout.splitlines() == [
            "track 0: channel 1, 256 notes in 4 beats, destination 11 (MIDI channel 1, the device's m01)",
            "track 0: 44 notes left out: a step holds 256 notes and a track 65536"], done.stdout
        assert done.stderr == f"tandrel-file: 44 notes of {clip} left out\n", done.stderr
        assert loops_of(tool("info", out).stdout) == [(0, "4 beats", 256, 11)]


def test_a_song_longer_than_a_track_is_named_and_taken_in_bars():
    """80 beats: the refusal names the file's length and the way to take
    part of it; --bars takes a range, a note held across its edge cut there;
    render says the length import takes, and counts tracks as import does."""
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        clip, out, back, svg = (os.path.join(work, n) for n in ("song.mid", "part.tdl", "part.mid", "roll.svg"))
        # A note a bar, the one of bar 9 held into bar 10.
        notes = [(b * 384, b * 384 + (480 if b == 8 else 96), 40 + b, 100) for b in range(20)]
        write_clip(clip, 96, notes, 80)
        one_line_failure(tool("import", clip, out),
                         f"tandrel-file: couldn't import {clip}: its notes span 80 beats (20 bars of 4/4), more "
                         "than the 64 beats of a track: take part of it with --bars FROM-TO")
        done = tool("import", clip, out, "--bars", "2-9")
        assert done.returncode == 0 and done.stdout == "track 0: channel 1, 8 notes in 32 beats, destination 11 (MIDI channel 1, the device's m01)\n", done
        assert tool("export", out, back).returncode == 0
        got = notes_of(mido.MidiFile(back).tracks[1])
        # Bar 9's note, held a beat into bar 10, ends on the range's end.
        assert sorted(got) == [((b - 1) * 96, 24 if b < 8 else 96, 0, 40 + b, 100) for b in range(1, 9)], got
        one_line_failure(tool("import", clip, out, "--bars", "1-17"),
                         f"tandrel-file: couldn't import {clip}: its notes span 68 beats (17 bars of 4/4), more "
                         "than the 64 beats of a track: take fewer bars")
        one_line_failure(tool("import", clip, out, "--bars", "9-two"),
                         f"tandrel-file: couldn't import {clip}: --bars 9-two is not FROM-TO, such as 9-24, or one bar")
        assert tool("import", clip, out, "--bars", "20").returncode == 0
        # The length import takes, 16 beats, and the track counted from 0.
        short = os.path.join(work, "short.mid")
        write_clip(short, 96, notes[:4], 16, end_ticks=20)
        assert tool("import", short, out).stdout == "track 0: channel 1, 4 notes in 16 beats, destination 11 (MIDI channel 1, the device's m01)\n"
        assert tool("render", short, svg, "--track", "0").returncode == 0
        with open(svg) as f:
            text = f.read()
        assert "1 track with notes, 16 beats" in text and "the file's track 0" in text, text[:600]


def test_a_new_file_has_up_to_as_many_tracks_as_an_object():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        clip = os.path.join(work, "clip.mid")
        write_clip(clip, 96, [(0, 48, 60, 100)], 1)
        out = os.path.join(work, "out.tdl")
        assert tool("import", clip, out, "--track", "255", "--tracks", "256").returncode == 0
        info = tool("info", out).stdout.splitlines()
        assert ": 256 tracks of 1536 steps" in info[0] and info[256].startswith("track 255: Playing"), info[0]
        os.remove(out)
        one_line_failure(tool("import", clip, out, "--track", "0", "--tracks", "257"),
                         "tandrel-file: --tracks: Value 257 not in range 1 to 256")
        assert not os.path.exists(out)


def png_size(svg, work):
    png = os.path.join(work, "picture.png")
    done = subprocess.run(["rsvg-convert", "-o", png, svg], stderr=subprocess.PIPE, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    with open(png, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def test_render_draws_a_lane_per_track_with_its_keys_as_it_plays():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        svg = os.path.join(work, "loops.svg")
        assert tool("render", session(work), svg).returncode == 0
        with open(svg) as f:
            text = f.read()
        assert text.count('<g class="lane"') == 3
        # Track 0 (channel 4) holds 60 and 67: the octave C4 to B4, named at
        # C4, its notes in blue; the idle track none; the muted one in grey.
        assert "track 0" in text and "channel 4, destination 14" in text and ">C4</text>" in text
        assert "idle, no loop" in text and "muted, loop of 2 beats" in text and "#8a8a8a" in text
        # Two bars at least: four passes of the loops of 2 beats.
        assert text.count('class="note"') == 4 * (2 + 1), text.count('class="note"')
        width, height = png_size(svg, work)
        assert 700 <= width <= 1500 and height < 400, (width, height)

        # The object's export of a transposed, quantised session: the file's
        # tracks with their channels and what the export says of them.
        run_pd(work, TIMELINE_FOR_RENDER)
        assert tool("render", os.path.join(work, "loops.tdl"), svg).returncode == 0
        with open(svg) as f:
            text = f.read()
        assert "quantised to 1/2 beat" in text and "12 beats as they play" in text, text
        assert tool("render", os.path.join(work, "loops.mid"), svg).returncode == 0
        with open(svg) as f:
            text = f.read()
        assert "transposed by +5" in text and "channel 3" in text and "3 tracks with notes, 6 beats" in text
        png_size(svg, work)


def test_render_names_drums_and_programs_and_draws_velocities():
    """As a DAW: a lane on channel 10 has a row a drum, named by the General
    MIDI map; a track's program is named; a velocity lane under each."""
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        song = mido.MidiFile(type=1, ticks_per_beat=96)
        # A kick and a snare or hi-hat on each beat, each held half a beat.
        drums = mido.MidiTrack([mido.MetaMessage("track_name", name="drums")])
        for b in range(4):
            keys = ((36, 110), (42 if b % 2 else 38, 60))
            for i, (key, velocity) in enumerate(keys):
                drums.append(mido.Message("note_on", channel=9, note=key, velocity=velocity, time=48 if b and not i else 0))
            for i, (key, _) in enumerate(keys):
                drums.append(mido.Message("note_off", channel=9, note=key, velocity=0, time=0 if i else 48))
        bass = mido.MidiTrack([mido.MetaMessage("track_name", name="bass"),
                               mido.Message("program_change", channel=1, program=33),
                               mido.Message("note_on", channel=1, note=40, velocity=30),
                               mido.Message("note_off", channel=1, note=40, velocity=0, time=384)])
        song.tracks += [drums, bass]
        clip, svg = os.path.join(work, "band.mid"), os.path.join(work, "band.svg")
        song.save(clip)
        assert tool("render", clip, svg).returncode == 0
        with open(svg) as f:
            text = f.read()
        drum_rows = re.findall(r'class="drum">([^<]*)<', text)
        assert drum_rows == ["Closed Hi-Hat", "Acoustic Snare", "Bass Drum 1"], drum_rows
        assert "program 34: Electric Bass (finger)" in text
        # A stem for each moment notes start, as high as the loudest: 4 beats
        # of drums (110 the loudest), one bass note of 30.
        stems = [re.findall(r"M[\d.]+ [\d.]+v-([\d.]+)", d) for d in re.findall(r'class="velocity"[^>]* d="([^"]*)"', text)]
        assert [len(s) for s in stems] == [4, 1], stems
        assert stems[0] == [stems[0][0]] * 4 and float(stems[1][0]) < float(stems[0][0]) / 3, stems
        png_size(svg, work)


TIMELINE_FOR_RENDER = common.TIMELINE.replace(
    "> export all.mid 97", "> save loops.tdl\n> transpose 2 5\n> export loops.mid 97")


def test_render_of_a_full_file_is_bounded():
    # 256 tracks of 64 beats, four notes on every step: 1.57 million notes.
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        song = mido.MidiFile(type=1, ticks_per_beat=24)
        track = mido.MidiTrack()
        song.tracks.append(track)
        events = []
        for channel in range(16):
            for step in range(1536):
                for k in range(4):
                    key = 24 + (step * 7 + k * 13 + channel * 5) % 96
                    events.append((step, 1, mido.Message("note_on", channel=channel, note=key, velocity=100)))
                    events.append((step + 1, 0, mido.Message("note_off", channel=channel, note=key, velocity=0)))
        events.sort(key=lambda e: (e[0], e[1]))
        now = 0
        for time, _, msg in events:
            track.append(msg.copy(time=time - now))
            now = time
        clip, full = os.path.join(work, "dense.mid"), os.path.join(work, "full.tdl")
        song.save(clip)
        assert tool("import", clip, full, "--tracks", "256").returncode == 0
        for first in range(16, 256, 16):
            assert tool("import", clip, full, "--track", str(first), "--into", full).returncode == 0
        svg = os.path.join(work, "full.svg")
        assert tool("render", full, svg).returncode == 0
        assert os.path.getsize(svg) < 12 << 20, os.path.getsize(svg)
        with open(svg) as f:
            text = f.read()
        assert re.search(r"\d+ more lanes \(track \d+ on\) not drawn", text)
        width, height = png_size(svg, work)
        assert width < 1500 and height <= 16000, (width, height)
        assert tool("render", full, svg, "--track", "255").returncode == 0
        with open(svg) as f:
            text = f.read()
        assert "track 255 of 256" in text and "not drawn" not in text and ">C1</text>" in text


def chunk(kind, body):
    return kind + len(body).to_bytes(4, "big") + body


def test_render_is_bounded_by_the_picture_whatever_the_file_spans():
    """A file of some bytes whose notes span 2.9 billion beats (beyond an
    int of ticks), and one of 65,535 tracks: a picture of its bounded size,
    the lanes that do not fit named at its foot."""
    far = b"".join(b"\xff\xff\xff\x7f\xff\x01\x00" for _ in range(11))  # texts 2^28 - 1 ticks apart
    span = chunk(b"MThd", bytes.fromhex("000100010001")) + \
        chunk(b"MTrk", b"\x00\x90\x3c\x40" + far + b"\x00\x80\x3c\x00\x00\x90\x40\x40\x00\x80\x40\x00\x00\xff\x2f\x00")
    one = b"\x00\x90\x3c\x40\x60\x80\x3c\x00\x00\xff\x2f\x00"
    tracks = chunk(b"MThd", (1).to_bytes(2, "big") + (65535).to_bytes(2, "big") + (96).to_bytes(2, "big")) + \
        chunk(b"MTrk", one) * 65535
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        # The lanes that fit are drawn, and the rest, from the first left out, named.
        for name, data, said in (("span.mid", span, r"2952790005 beats"),
                                 ("tracks.mid", tracks, r"(\d+) more lanes \(track (\d+) on\) not drawn")):
            clip, svg = os.path.join(work, name), os.path.join(work, "roll.svg")
            with open(clip, "wb") as f:
                f.write(data)
            done = tool("render", clip, svg)
            assert done.returncode == 0 and done.stderr == "", done
            assert os.path.getsize(svg) < 1 << 20, (name, os.path.getsize(svg))
            with open(svg) as f:
                text = f.read()
            found = re.search(said, text)
            assert found, name
            if found.groups():
                left, first = (int(g) for g in found.groups())
                assert left + first == 65535 and text.count('<g class="lane"') == first > 100, found.groups()
            width, height = png_size(svg, work)
            assert width <= 16500 and height <= 16000, (name, width, height)


def test_every_error_is_one_line_and_writes_nothing():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        saved = session(work)
        missing = os.path.join(work, "missing.tdl")
        out = os.path.join(work, "out")
        # A sound file of one escaped sysex event and nothing else to play.
        sysex = os.path.join(work, "sysex.mid")
        with open(sysex, "wb") as f:
            f.write(bytes.fromhex("4d546864000000060000000100604d54726b0000000900f702000000ff2f00"))
        cases = [
            (["import", sysex, out + ".tdl", "--track", "0"], f"tandrel-file: couldn't import {sysex}: no notes\n"),
            (["info", missing], f"tandrel-file: couldn't load {missing}: no such file"),
            (["render", missing, out + ".svg"], f"tandrel-file: couldn't load {missing}: no such file"),
            (["export", saved, os.path.join(saved, "x.mid")],
             f"tandrel-file: couldn't export {os.path.join(saved, 'x.mid')}: cannot create a temporary file in its folder (the new file is written there first, then renamed)"),
            (["render", saved, os.path.join(work, "no", "x.svg")], "tandrel-file: couldn't render"),
            (["export", saved, out + ".mid", "--track", "1"],
             f"tandrel-file: couldn't export {out}.mid: track 1 holds no loop"),
            (["export", saved, out + ".mid", "--repeat", "0"], f"tandrel-file: couldn't export {out}.mid: "),
            (["export", saved, out + ".mid", "--bpm", "fast"], "tandrel-file: Could not convert: --bpm = fast"),
            (["import", saved, out + ".tdl", "--track", "0"], f"tandrel-file: couldn't read {saved}: "),
            (["import", sysex, out + ".tdl", "--split", "bars"], "tandrel-file: --split: bars not in {channels,tracks,none}"),
            (["render", saved], "tandrel-file: OUT is required"),
            (["draw", saved], "tandrel-file: "),
            ([], "tandrel-file: A subcommand is required"),
        ]
        for args, start in cases:
            one_line_failure(tool(*args), start)
        assert sorted(os.listdir(work)) == ["case.pd", "object.mid", "scenario.case", "session.tdl", "sysex.mid"]


def test_a_midi_file_cut_anywhere_is_read_or_refused_in_one_line():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        # Both loops, the muted one too: a tempo track and two of notes.
        whole = os.path.join(work, "muted.mid")
        assert tool("export", session(work), whole, "--muted").returncode == 0
        with open(whole, "rb") as f:
            data = f.read()
        cut, out = os.path.join(work, "cut.mid"), os.path.join(work, "cut.tdl")
        # The ends of its chunks: cut there, the file holds fewer tracks than
        # its header counts, and is read with a note, as other readers read it.
        ends, at = [], 14
        while at < len(data):
            at += 8 + int.from_bytes(data[at + 4:at + 8], "big")
            ends.append(at)
        read = 0
        for size in range(len(data)):
            with open(cut, "wb") as f:
                f.write(data[:size])
            done = tool("import", cut, out, "--track", "0")
            if done.returncode == 0:
                assert size in ends and done.stderr == f"tandrel-file: note: {cut}: its header counts " \
                    f"{int.from_bytes(data[10:12], 'big')} tracks, " \
                    f"and it holds {ends.index(size) + 1}\n", (size, done)
                os.remove(out)
                read += 1
                continue
            assert done.returncode == 1 and done.stderr.count("\n") == 1, (size, done)
            assert not os.path.exists(out)
        assert read == 1, read
        # Padding or junk after the last chunk is passed over, with a note.
        for junk in (b"\0" * 5, b"MTrk\0\0\1\0junk"):
            with open(cut, "wb") as f:
                f.write(data + junk)
            done = tool("import", cut, out, "--track", "0")
            assert done.returncode == 0 and done.stderr == \
                f"tandrel-file: note: {cut}: {len(junk)} bytes after its last track passed over\n", done
        with open(cut, "wb") as f:
            f.write(data)
        assert tool("import", cut, out, "--track", "0").returncode == 0


def test_a_clip_imported_with_its_offsets_exports_on_its_own_ticks():
    """A DAW's clip of 480 or 960 ticks a beat, imported with --finetime,
    keeps where each note lies inside its step: the export with --finetime
    writes 960 ticks a beat, and each note on the tick it had."""
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        for tpb in (480, 960):
            played = [(37, 301, 60, 100), (tpb, tpb + tpb // 2, 67, 70), (tpb + 3, 2 * tpb - 7, 62, 90),
                      (2 * tpb + 459, 3 * tpb + 1, 64, 80), (3 * tpb - 11, 3 * tpb + 200, 60, 50)]
            clip, saved, out = (os.path.join(work, name) for name in ("clip.mid", "clip.tdl", "back.mid"))
            write_clip(clip, tpb, played, 4)
            done = tool("import", clip, saved, "--track", "0", "--finetime")
            assert done.returncode == 0, done
            assert "offsets inside steps" in tool("info", saved).stdout.splitlines()[0]
            assert tool("export", saved, out, "--finetime").returncode == 0
            song = mido.MidiFile(out)
            assert song.ticks_per_beat == 960
            scale = 960 // tpb
            expected = [(a * scale, (b - a) * scale, 0, key, velocity) for a, b, key, velocity in played]
            assert sorted(notes_of(song.tracks[1])) == sorted(expected), (tpb, notes_of(song.tracks[1]))
            # Without it, as the device plays: on the steps.
            assert tool("export", saved, out).returncode == 0
            assert mido.MidiFile(out).ticks_per_beat == 24
            # A file imported without it holds no offsets.
            assert tool("import", clip, saved, "--track", "0").returncode == 0
            assert "offsets inside steps" not in tool("info", saved).stdout


# A loop captured with the pedal and a bend.
EXPRESSION = """
@object tandrel 2
> ticks 24
> cc 1 64 127
> note 1 60 100
> ticks 6
> bend 1 12000
> ticks 6
> note 1 60 0
> cc 1 64 0
> ticks 36
> loop 1
> capture 0
> save expression.tdl
"""


def test_info_says_which_tracks_keep_controllers():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        run_pd(work, EXPRESSION)
        lines = tool("info", os.path.join(work, "expression.tdl")).stdout.splitlines()
        assert lines[0].endswith(", controllers"), lines[0]
        assert lines[1].endswith(", 3 controller events"), lines[1]
        assert "controller" not in lines[2], lines[2]
        done = tool("info", session(work))
        assert "controller" not in done.stdout, done.stdout
        # The piano roll draws the bend and the pedal under the notes, as
        # lines that step where they move; a lane without them has none.
        svg = os.path.join(work, "expression.svg")
        assert tool("render", os.path.join(work, "expression.tdl"), svg).returncode == 0
        with open(svg) as f:
            text = f.read()
        assert text.count('class="controller"') == 2 and ">bend</text>" in text and ">pedal</text>" in text, text
        pedal = re.search(r'<path class="controller" d="([^"]*)"', text).group(1)
        assert pedal.count(" V") >= 4, pedal  # down and up on each of two passes at least
        png_size(svg, work)
        assert tool("render", session(work), svg).returncode == 0
        with open(svg) as f:
            assert 'class="controller"' not in f.read()


# A pedal down before the loop, up and down again in it and held across the
# wrap; a key's pressure, channel pressure and a bend left high at its end;
# three passes, a mute, an unmute, and the export.
EXPRESSION_EXPORT = """
@object tandrel 1
> dest 0 13
> ticks 20
> cc 1 64 127
> ticks 4
> note 1 60 100
> polytouch 1 60 50
> ticks 3
> touch 1 40
> ticks 3
> cc 1 64 0
> ticks 6
> bend 1 12000
> note 1 60 0
> ticks 4
> cc 1 64 127
> ticks 32
> loop 1
> capture 0
> ticks 72
> mute 0
> ticks 24
> unmute 0
> ticks 24
> export expression.mid 120 2
"""


def test_an_export_writes_the_controllers_at_their_ticks_on_the_destinations_channel():
    with tempfile.TemporaryDirectory(prefix="tandrel-tool-") as work:
        run_pd(work, EXPRESSION_EXPORT)
        song = mido.MidiFile(os.path.join(work, "expression.mid"))
        assert song.ticks_per_beat == 24
        now, events = 0, []
        for msg in song.tracks[1]:
            now += msg.time
            if msg.type in ("control_change", "pitchwheel", "aftertouch", "polytouch"):
                value = {"control_change": lambda m: (m.control, m.value), "pitchwheel": lambda m: m.pitch,
                         "aftertouch": lambda m: m.value, "polytouch": lambda m: (m.note, m.value)}[msg.type](msg)
                events.append((now, msg.type, msg.channel, value))
        assert {e[2] for e in events} == {2}, events
        # Each pass the same: at its start the bend and the pressure back
        # where they were there, the pedal left down; then the pass's own.
        one_pass = [(0, "pitchwheel", 0), (0, "aftertouch", 0), (0, "polytouch", (60, 50)),
                    (3, "aftertouch", 40), (6, "control_change", (64, 0)), (12, "pitchwheel", 12000 - 8192),
                    (16, "control_change", (64, 127))]
        expected = [(0, "control_change", 2, (64, 127))]  # where the pedal stands at the start
        expected += [(24 * p + t, kind, 2, v) for p in range(8) for t, kind, v in one_pass]
        assert events == expected, events
        # Imported into a track of its own and exported again, the same: the
        # loop keeps its own length (the looper's mark says it), so the new
        # file holds its passes as far as it goes.
        saved = os.path.join(work, "imported.tdl")
        assert tool("import", os.path.join(work, "expression.mid"), saved, "--track", "0").returncode == 0
        again = os.path.join(work, "again.mid")
        assert tool("export", saved, again).returncode == 0
        now, events_again = 0, []
        for msg in mido.MidiFile(again).tracks[1]:
            now += msg.time
            if msg.type in ("control_change", "pitchwheel", "aftertouch", "polytouch"):
                events_again.append((now, msg.type, msg.channel, msg.dict().get("value", msg.dict().get("pitch"))))
        assert now >= 24, now
        assert [(t, k, v if not isinstance(v, tuple) else v[-1]) for t, k, _, v in events if t < now] == \
            [(t, k, v) for t, k, _, v in events_again], events_again


def test_every_command_has_help():
    for command in ([], ["info"], ["export"], ["import"], ["render"]):
        done = tool(*command, "--help")
        assert done.returncode == 0 and "Usage: tandrel-file" in done.stdout, done
    # What the numbers that info and import print mean, where they print them.
    for command in ([], ["info"], ["import"]):
        words = " ".join(tool(*command, "--help").stdout.split())
        assert "11 to 26 are MIDI channels 1 to 16" in words and "from their left outlet" in words, words


if __name__ == "__main__":
    common.ARGS = common.parse_args()
    sys.exit(common.run_tests(globals()))
