#!/usr/bin/env python3
"""A random session of every message in the real pd: at the end, once the
musician has let go of everything, every loop is cancelled and the clock has
run on, every note-on that left the outlet must have had its note-off at the
same destination, and every pedal, mod wheel and bend it moved must be back
at its rest there.

    session_random.py --pd PD --path DIR [--seeds N] [--first SEED] [--length N]

A failure prints the seed and a shortened message list that still fails.
"""

import argparse
import os
import random
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_cases  # noqa: E402  the patch and the pd call of the case runner

KEYS_TRACKS = 12


def loop_file(tracks, ring, capture_beats):
    """The bytes of a loop file of another object: its own track count and
    ring length, tracks idle, armed and playing a note of their own."""
    out = struct.pack("<iiiQ", ring, tracks, capture_beats, tracks)
    for i in range(tracks):
        state, beats = (i % 3, 1 + i % 2) if ring >= 48 else (0, 0)
        state = (0, 3, 1)[state]
        end = (beats * 24) % ring if state == 1 else 0
        notes = [(i % ring, 40 + i, 90, 6)]
        out += struct.pack("<iq", ring, len(notes))
        for step, note, velocity, length in notes:
            out += struct.pack("<iBBh", step, note, velocity, length)
        out += struct.pack("<ihqiiiiiB", state, 0, 1000 + i, ring, 0, end, 0, 0, 0)
    out += struct.pack("<Q", tracks) + b"".join(struct.pack("<i", 2 + i) for i in range(tracks))
    return out + struct.pack("<ii", tracks - 1, 0)


# Loaded now and then: other track counts, other ring lengths.
OTHER_FILES = {f"o{t}x{r}.loop": loop_file(t, r, 3) for t, r in ((1, 1536), (5, 48), (2, 100), (13, 24), (3, 23), (2, 1))}
# One idle track and no notes, for the end of a session.
EMPTY_FILE = struct.pack("<iiiQiqihqiiiiiBQiii", 1536, 1, 1, 1, 1536, 0, 0, 0, 0, 1536, 0, 0, 0, 0, 0, 1, 1, 0, 0)


class Session:
    """What run_cases.patch_for needs of a case."""

    def __init__(self, tracks, messages):
        self.object = f"tandrel {tracks}"
        self.receivers = list(run_cases.RECEIVERS)
        self.answer = None
        self.messages = [(m, [m]) for m in messages]


def generate(seed, tracks, length):
    rng = random.Random(seed)
    held, keys, msgs = [], [], []
    phase = 0

    def number(lo, hi):
        # Now and then a fraction, which the object truncates toward zero.
        v = rng.randint(lo, hi)
        return f"{v + rng.choice((0.5, 0.9)) * (1 if v >= 0 else -1):g}" if rng.random() < 0.05 else str(v)

    while len(msgs) < length:
        if rng.random() < 0.08:
            src = rng.choice((1, 2, 3, -1, 0))
            if rng.random() < 0.4:
                msgs.append(f"bend {src} {number(0, 16383)}")
            else:
                msgs.append(f"cc {src} {rng.choice((64, 64, 66, 1, 7))} {number(0, 127)}")
            continue
        roll = rng.randrange(1000)
        if roll < 450:
            msgs.append(f"tick {phase}")
            phase = (phase + 1) % 24
        elif roll < 480:
            for _ in range(rng.randint(2, 60)):
                msgs.append(f"tick {phase}")
                phase = (phase + 1) % 24
        elif roll < 500:
            p = rng.choice((rng.randint(0, 23), rng.randint(24, 30), rng.randint(-5, -1)))
            msgs.append(f"tick {p}")
            if p == phase:
                phase = (phase + 1) % 24
        elif roll < 630:
            src = rng.choice((1, 2, 3, -1, 0))
            note = rng.randint(36, 96) if rng.random() < 0.9 else rng.randint(-20, 300)
            velocity = rng.randint(1, 127) if rng.random() < 0.9 else rng.randint(128, 255) + 256 * rng.randint(-1, 1)
            if velocity % 256 == 0:
                continue
            msgs.append(f"note {src} {note} {velocity}")
            held.append((src, note))
        elif roll < 740:
            if not held or rng.random() < 0.05:
                msgs.append(f"note {rng.choice((1, 2, 3, -1, 0))} {rng.randint(36, 96)} 0")
            else:
                src, note = held.pop(rng.randrange(len(held)))
                msgs.append(f"note {src} {note} 0")
        elif roll < 780:
            key = rng.randint(60, 83) if rng.random() < 0.9 else rng.randint(56, 88)
            msgs.append(f"key {key} {rng.randint(1, 127)}")
            keys.append(key)
        elif roll < 820:
            if not keys or rng.random() < 0.05:
                msgs.append(f"key {rng.randint(58, 85)} 0")
            else:
                msgs.append(f"key {keys.pop(rng.randrange(len(keys)))} 0")
        elif roll < 835:
            msgs.append(f"aux {rng.randint(0, 1) if rng.random() < 0.9 else rng.randint(-1, 2)}")
        elif roll < 860:
            msgs.append(f"fs {1 if rng.random() < 0.85 else number(0, 2)}")
        elif roll < 870:
            msgs.append(f"src {number(-1, 16)}")
        elif roll < 885:
            msgs.append(f"dest {number(-1, tracks)} {number(-2, 30)}")
        elif roll < 900:
            msgs.append(f"transpose {number(-1, tracks)} {number(-24, 24)}")
        elif roll < 910:
            msgs.append(f"quantize {number(-1, 6)}")
        elif roll < 920:
            msgs.append(f"quantize_loop {number(-1, tracks)} {number(-2, 6)}")
        elif roll < 930:
            msgs.append(f"overdub {number(0, 1)}")
        elif roll < 940:
            msgs.append(f"arm_mode {number(0, 1)}")
        elif roll < 955:
            if rng.random() < 0.3:
                # A capture that finds its length, on bars the clock may tell.
                msgs.append("loop auto")
                if rng.random() < 0.3:
                    msgs.append(f"bar {rng.randrange(8)} {rng.randint(2, 7)}")
            else:
                msgs.append(f"loop {number(1, 8) if rng.random() < 0.8 else number(-2, 100)}")
        elif roll < 970:
            track = number(-1, tracks)
            for _ in range(rng.randint(1, 3)):
                msgs.append(f"{rng.choice(('undo', 'undo', 'redo', 'double', 'halve'))} {track}")
        elif roll < 985:
            msgs.append(rng.choice(("bang", "activepage pg_main", "activepage pg_other", "moduleid tandrel-1",
                                    "activemodule tandrel-1", f"knobraw {rng.randint(0, 4)} {rng.random():.3f}")))
        elif roll < 990:
            msgs.append(f"load {rng.choice(sorted(OTHER_FILES))}")
        else:
            slot = rng.randrange(3)
            msgs.append(f"save s{slot}.loop")
            if rng.random() < 0.7:
                msgs.append(f"load s{rng.choice((slot, slot, rng.randrange(3)))}.loop")
    return msgs


def ending(messages, tracks):
    """The musician lets go of everything, long presses cancel every loop, the clock runs on."""
    held, keys, ticks = [], [], 0
    phase = 0
    for m in messages:
        words = m.split()
        if words[0] == "note":
            if int(float(words[3])) % 256:
                held.append((words[1], words[2]))
            elif (words[1], words[2]) in held:
                held.remove((words[1], words[2]))
        elif words[0] == "key":
            if int(float(words[2])) % 256:
                keys.append(words[1])
            elif words[1] in keys:
                keys.remove(words[1])
        elif words[0] == "tick":
            ticks += 1
            if words[1] == str(phase):
                phase = (phase + 1) % 24

    def run(n):
        nonlocal phase
        for _ in range(n):
            out.append(f"tick {phase}")
            phase = (phase + 1) % 24

    # A load may have brought more tracks than the object began with.
    out = [f"note {s} {n} 0" for s, n in held] + [f"key {k} 0" for k in keys]
    out += ["aux 1"] + [f"key {60 + i} 1" for i in range(KEYS_TRACKS)]
    run(50)
    out += [f"key {60 + i} 0" for i in range(KEYS_TRACKS)] + ["aux 0"]
    # No note lasts longer than the session has run.
    run(ticks + 48)
    # The keys reach twelve tracks; a load ends whatever the others play.
    out.append("load empty.loop")
    return out


def check(args, tracks, messages):
    """What is left sounding, or what else went wrong; None when all is well."""
    session = Session(tracks, messages + ending(messages, tracks))
    with tempfile.TemporaryDirectory(prefix="tandrel-session-") as work:
        for name, data in list(OTHER_FILES.items()) + [("empty.loop", EMPTY_FILE)]:
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        with open(os.path.join(work, "session.pd"), "w") as f:
            f.write(run_cases.patch_for(session))
        lines, problem = run_cases.run_pd(args.pd, args.path, ["session.pd"], work)
    if problem:
        return problem
    if f"tandrel-mark: {len(session.messages) - 1}" not in lines:
        return "the session did not run to its end:\n" + "\n".join(lines[-5:])
    # Track numbers out of range are sent on purpose, and the object says so,
    # as it says why a track's history cannot do what is asked; every file
    # here is one the object must take.
    refused = ("no track", "couldn't undo", "couldn't redo", "couldn't double", "couldn't halve")
    bad = [line for line in lines
           if (line.startswith("error:") and not any(r in line for r in refused)) or "couldn't create" in line]
    if bad:
        return "posted: " + bad[0]
    sounding, controllers = {}, {}
    for line in lines:
        if line.startswith("out: cc ") or line.startswith("out: bend "):
            words = line.split()
            controllers[(words[2], words[1] + " " + " ".join(words[3:-1]))] = float(words[-1])
        elif line.startswith("out: "):
            dest, note, velocity = line.split()[1:4]
            key = (dest, note)
            if float(velocity) != 0:
                sounding[key] = sounding.get(key, 0) + 1
            elif sounding.get(key, 0) > 0:
                sounding[key] -= 1
    hanging = [f"(dest {d}, note {n}) x{c}" for (d, n), c in sorted(sounding.items()) if c > 0]
    rests = {"cc 1": 0, "cc 64": 0, "cc 66": 0, "bend ": 8192}
    hanging += [f"(dest {d}, {what.strip()} at {v:g})" for (d, what), v in sorted(controllers.items())
                if what in rests and v != rests[what]]
    return "left sounding: " + " ".join(hanging) if hanging else None


def shrink(args, tracks, messages, budget=60):
    chunk = len(messages) // 2
    while chunk >= 1 and budget > 0:
        i = 0
        while i < len(messages) and budget > 0:
            candidate = messages[:i] + messages[i + chunk:]
            budget -= 1
            if check(args, tracks, candidate):
                messages = candidate
            else:
                i += chunk
        chunk //= 2
    return messages


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True, help="the folder that holds tandrel.pd_linux")
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--length", type=int, default=1500)
    args = parser.parse_args()
    args.path = os.path.abspath(args.path)
    passed = failed = 0
    for seed in range(args.first, args.first + args.seeds):
        tracks = (1, 3, 12)[seed % 3]
        messages = generate(seed, tracks, args.length)
        fault = check(args, tracks, messages)
        if not fault:
            passed += 1
            print(f"ok   seed {seed}, {tracks} tracks, {len(messages)} messages")
            continue
        failed += 1
        small = shrink(args, tracks, messages)
        print(f"FAIL seed {seed}, {tracks} tracks: {fault}")
        print(f"  shrunk to {len(small)} of {len(messages)} messages: {check(args, tracks, small)}")
        for m in small:
            print(f"  {m};")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
