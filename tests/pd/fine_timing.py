#!/usr/bin/env python3
"""How close a loop plays its notes to where they were played, in the real pd.

For each steady tempo from 60 to 180 BPM, with "finetime 1" and then with
"finetime 0", pd -batch runs a [qlist] that sends [tandrel 1] a clock of 24
ticks a beat and notes at random moments between the ticks over four beats
(2,000 notes a tempo, 10,000 in all), captures them as a four-beat loop, and
lets it play three passes, then three more at another tempo. Every note-on
and note-off that leaves the object is set against the note message it
comes from, relative to the beat: the steps since the last tick, against
the steps since the tick where it was played, a loop later; the difference
in milliseconds at the tempo that plays it. The times are Pd's logical time,
read with a [timer] that each tick restarts. The first beat after the tempo
change is left out (and what the last tick of that beat delayed): the object
measures the period over a beat.

A last pair of rows, 120~, is a clock whose ticks jitter by up to 0.5 ms,
a figure only. It prints the error of every tempo and fails when, with finetime, a note
lies more than 0.1 ms from its place or the loop does not sound every note
and end every one (a whole pass holds each note-on and note-off once, and a
key's note-ons and note-offs take turns).
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile

LOOP_STEPS = 96
FIRST_STEP = 24        # the notes are played from the second beat on
LAST_STEP = 116        # and begin before this step
CAPTURE_TICK = 120
PASSES = 3
CHANGE_TICK = CAPTURE_TICK + PASSES * LOOP_STEPS
END_TICK = CHANGE_TICK + PASSES * LOOP_STEPS
GOAL_MS = 0.1

PATCH = """#N canvas 0 0 600 400 12;
#X obj 10 10 loadbang;
#X msg 10 40 read events.txt \\, bang;
#X obj 10 70 qlist;
#X obj 10 110 r tk;
#X obj 10 140 t f b b;
#X obj 200 140 timer;
#X obj 10 300 tandrel 1;
#X obj 10 330 t l b;
#X obj 100 360 list prepend;
#X obj 100 390 print out;
#X obj 300 110 r nt;
#X obj 300 140 t l l b;
#X obj 300 200 list prepend;
#X obj 300 230 print in;
#X obj 400 200 list prepend note;
#X obj 400 230 list trim;
#X obj 10 170 list prepend tick;
#X obj 10 200 list trim;
#X obj 150 110 r cm;
#X obj 120 170 print tick;
#X connect 0 0 1 0;
#X connect 1 0 2 0;
#X connect 3 0 4 0;
#X connect 4 0 16 0;
#X connect 4 1 19 0;
#X connect 4 2 5 0;
#X connect 16 0 17 0;
#X connect 17 0 6 0;
#X connect 6 0 7 0;
#X connect 7 0 8 0;
#X connect 7 1 5 1;
#X connect 5 0 8 1;
#X connect 5 0 12 1;
#X connect 8 0 9 0;
#X connect 10 0 11 0;
#X connect 11 0 14 0;
#X connect 11 1 12 0;
#X connect 11 2 5 1;
#X connect 12 0 13 0;
#X connect 14 0 15 0;
#X connect 15 0 6 0;
#X connect 18 0 6 0;
"""


RAMP_TICKS = 2 * LOOP_STEPS


def tick_times(bpm, ratio, jitter=0.0, rng=None, ramp=False):
    """At CHANGE_TICK the period jumps by ratio, or with ramp moves there
    evenly over RAMP_TICKS ticks."""
    period = 60000.0 / bpm / 24
    times = [10.0 + k * period for k in range(CHANGE_TICK + 1)]
    for k in range(CHANGE_TICK + 1, END_TICK + 2):
        share = min(1.0, (k - CHANGE_TICK) / RAMP_TICKS) if ramp else 1.0
        times.append(times[-1] + period * (1 + (ratio - 1) * share))
    # A MIDI clock's ticks, each up to jitter ms early or late.
    if jitter:
        times = [t + rng.uniform(-jitter, jitter) for t in times]
    return times


def played_notes(rng, count):
    """Notes as (on, off, key, velocity) in steps; two notes of one key lie
    three steps apart, also across the loop's end, so that a note that leaves
    the loop is told from its neighbours by more than a step's error."""
    free = {key: [] for key in range(128)}
    notes = []
    while len(notes) < count:
        on = rng.uniform(FIRST_STEP, LAST_STEP)
        off = on + rng.uniform(0.05, 2.0)
        key = rng.randrange(128)
        ok = True
        for a, b in free[key]:
            for shift in (-LOOP_STEPS, 0, LOOP_STEPS):
                if on < b + shift + 3 and a + shift < off + 3:
                    ok = False
        if ok:
            free[key].append((on, off))
            notes.append((on, off, key, rng.randrange(1, 128)))
    return notes


def at(times, steps):
    k = int(steps)
    return times[k] + (steps - k) * (times[k + 1] - times[k])


def events_file(bpm, ratio, finetime, notes, jitter=0.0, rng=None, ramp=False, told=False):
    times = tick_times(bpm, ratio, jitter, rng, ramp)
    events = [(0.0, 0, "cm loop 4"), (0.0, 1, "cm finetime %d" % finetime)]
    for k in range(END_TICK + 1):
        events.append((times[k], 2, "tk %d" % (k % 24)))
        if told:
            # a clock that knows its tempo tells it with each tick: the
            # tempo until the next
            events.append((times[k], 2.5, "cm tempo %.9g" % (60000.0 / 24 / (times[k + 1] - times[k]))))
        if k == CAPTURE_TICK:
            events.append((times[k], 3, "cm capture"))
    for on, off, key, velocity in notes:
        events.append((at(times, on), 4, "nt 1 %d %d" % (key, velocity)))
        events.append((at(times, off), 4, "nt 1 %d 0" % key))
    events.append((times[END_TICK + 1], 5, "pd quit"))
    events.sort(key=lambda e: (e[0], e[1]))
    lines, last = [], 0.0
    for when, _, message in events:
        lines.append("%.9g %s;" % (when - last, message))
        last = when
    return "\n".join(lines) + "\n", times


def run(pd, path, bpm, ratio, finetime, notes, jitter=0.0, rng=None, ramp=False, told=False):
    events, times = events_file(bpm, ratio, finetime, notes, jitter, rng, ramp, told)
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "events.txt"), "w") as f:
            f.write(events)
        with open(os.path.join(folder, "timing.pd"), "w") as f:
            f.write(PATCH)
        # -nrt: as root a pd asks for real-time priority and starts its
        # watchdog, which an ARM pd under qemu-user cannot exec; the run then
        # no longer keeps to logical time on a loaded host.
        done = subprocess.run(["timeout", "300", pd, "-batch", "-noprefs", "-nrt", "-nosound", "-nomidi",
                               "-path", os.path.abspath(path), "-open", "timing.pd"], cwd=folder,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = done.stdout.decode("utf-8", "replace").splitlines()
    if done.returncode != 0:
        sys.exit("pd ended with %d:\n%s" % (done.returncode, "\n".join(output[-20:])))
    tick = -1
    played, sent = {}, []
    for line in output:
        words = line.split()
        if not words:
            continue
        if words[0] == "tick:":
            tick += 1
            continue
        if words[0] not in ("in:", "out:") or len(words) != 5:
            continue
        since, key, on = float(words[1]), int(words[3]), int(words[4]) != 0
        period = times[tick + 1] - times[tick]
        steps = tick + since / period
        if words[0] == "in:":
            played.setdefault((key, on), []).append(steps)
        elif tick > CAPTURE_TICK:
            sent.append((tick, key, on, steps, period))
    errors, counts = [], {True: 0, False: 0}
    heard, sounding, stray = set(), {}, 0
    for tick, key, on, steps, period in sent:
        # Each key's notes come on, off, on, off: none hangs, none is cut.
        depth = sounding.get(key, 0) + (1 if on else -1)
        if depth not in (0, 1):
            stray += 1
        sounding[key] = depth
        # measured, the period is right once a beat of the new tempo has passed
        if not told and not ramp and CHANGE_TICK <= tick <= CHANGE_TICK + 24:
            continue
        counts[on] += 1
        best = None
        for source in played.get((key, on), []):
            d = (steps - source + LOOP_STEPS / 2) % LOOP_STEPS - LOOP_STEPS / 2
            if best is None or abs(d) < abs(best):
                best, matched = d, (key, on, source)
        errors.append(best * period)
        if CAPTURE_TICK + LOOP_STEPS < tick <= CAPTURE_TICK + 2 * LOOP_STEPS:
            heard.add(matched)
    return errors, counts, len(heard), stray


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True, help="the folder of the external")
    parser.add_argument("--notes", type=int, default=2000, help="notes a tempo")
    parser.add_argument("--seed", type=int, default=23)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    failed = False
    print("%5s %5s %9s %7s %7s %9s %9s %9s %9s" % ("BPM", "then", "finetime", "ons", "offs", "max ms",
                                                    "mean ms", "early ms", "late ms"))
    for bpm in (60, 90, 120, 150, 180):
        ratio = 0.8 if bpm <= 120 else 1.25
        notes = played_notes(rng, args.notes)
        for finetime in (1, 0):
            errors, counts, heard, stray = run(args.pd, args.path, bpm, ratio, finetime, notes)
            worst = max(abs(e) for e in errors)
            mean = sum(abs(e) for e in errors) / len(errors)
            print("%5d %5.0f %9d %7d %7d %9.4f %9.4f %9.4f %9.4f" % (
                bpm, bpm / ratio, finetime, counts[True], counts[False], worst, mean,
                max(0, -min(errors)), max(0, max(errors))))
            if finetime:
                if worst > GOAL_MS:
                    print("  a note lies %.4f ms from its place" % worst)
                    failed = True
                # A whole pass sounds every note and ends every one.
                if heard != 2 * len(notes) or stray:
                    print("  a pass sounds %d of the %d note-ons and note-offs; %d out of turn"
                          % (heard, 2 * len(notes), stray))
                    failed = True
    # A clock that tells the object its tempo: the notes lie in their places
    # from the first tick after a jump, and along a ramp; measured, a ramp
    # is a figure.
    for bpm, ratio in ((90, 0.8), (150, 1.25)):
        notes = played_notes(rng, args.notes)
        for what, ramp, told in (("told", False, True), ("ramp told", True, True), ("ramp", True, False)):
            errors, counts, heard, stray = run(args.pd, args.path, bpm, ratio, 1, notes, ramp=ramp, told=told)
            worst = max(abs(e) for e in errors)
            print("%5d %5.0f %9s %7d %7d %9.4f %9.4f %9.4f %9.4f" % (
                bpm, bpm / ratio, "1 " + what, counts[True], counts[False], worst,
                sum(abs(e) for e in errors) / len(errors), max(0, -min(errors)), max(0, max(errors))))
            if told and (worst > GOAL_MS or heard != 2 * len(notes) or stray):
                print("  told its tempo, a note lies %.4f ms from its place; a pass sounds %d of %d; %d out of turn"
                      % (worst, heard, 2 * len(notes), stray))
                failed = True
    # Not a goal, a figure: a clock whose ticks jitter by up to 0.5 ms. The
    # notes are measured against the jittering ticks, and the period over
    # a beat is the mean of its intervals.
    notes = played_notes(rng, args.notes)
    for finetime in (1, 0):
        errors, counts, _, _ = run(args.pd, args.path, 120, 1.0, finetime, notes, 0.5, random.Random(args.seed))
        print("%5s %5s %9d %7d %7d %9.4f %9.4f %9.4f %9.4f" % (
            "120~", "120~", finetime, counts[True], counts[False], max(abs(e) for e in errors),
            sum(abs(e) for e in errors) / len(errors), max(0, -min(errors)), max(0, max(errors))))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
