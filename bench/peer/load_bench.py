#!/usr/bin/env python3
"""The host time of a load inside the real pd: what the musician's clock loses
while [tandrel 12] takes a full twelve-track file (every ring a 4-note chord
on every step, 73 728 notes, 590 kB), measured as the user meets it, with
[realtime] reset just before the "load" message and read just after it, in
the message's own logical moment.

Four figures, each the best of ROUNDS loads (one object each where it must be
new):
  new        into a [tandrel 12] that has loaded nothing (its rings empty)
  used       into one that loaded the file before (its rings full)
  preloaded  the same, after "preload" of the file (the reading done off the host)
  in flight  into one that loaded it before, of a save of the file still being
             written (its bytes read on the host; storage holds the flush
             through the shim, as a slow SD card would)
  bar ask    "load FILE bar" into one that loaded it before, from a preload
  bar tick   the tick that starts the bar and puts that load in place
  bar read   the same tick, for a "load FILE bar" the queue's thread read
The loads are 300 ms apart in real time, so that the queue's thread has freed
what each replaced before the next. pd runs headless with its scheduler in real
time (no -batch, under which logical time would not wait for the thread).
Usage: load_bench.py --pd PD --external DIR --loop-set PROGRAM [--shim slow_fsync.so]
                     [--rounds N] [--tracks N]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

FIGURES = ("new", "used", "preloaded", "in flight", "bar ask", "bar tick", "bar read")
MEASURED = ("new", "used", "preloaded", "inflight", "barask", "bartick", "barread")


def patch(path, rounds, tracks, file, staged):
    """Object k (0 to rounds - 1) behind [r tdr_k]; [r m_k_WHAT] loads into it
    between a reset and a reading of [realtime], printed as WHAT_k."""
    items, conns = [], []

    def add(kind, text):
        items.append("#X %s %d %d %s;" % (kind, 10 + 160 * (len(items) % 5), 10 + 30 * (len(items) // 5),
                                           text))
        return len(items) - 1

    for k in range(rounds):
        obj = add("obj", "tandrel %d" % tracks)
        r = add("obj", "r tdr_%d" % k)
        conns.append((r, 0, obj, 0))
        for what in MEASURED:
            go, t = add("obj", "r m_%d_%s" % (k, what)), add("obj", "t b b b")
            rt, pr = add("obj", "realtime"), add("obj", "print %s_%d" % (what, k))
            if what in ("bartick", "barread"):
                msg = add("msg", "tick 0")
            elif what == "barask":
                msg = add("msg", "load %s bar" % file)
            else:
                msg = add("msg", "load %s" % (staged if what == "inflight" else file))
            conns += [(go, 0, t, 0), (t, 2, rt, 0), (t, 1, msg, 0), (msg, 0, obj, 0), (t, 0, rt, 1),
                      (rt, 0, pr, 0)]
    with open(path, "w") as f:
        f.write("#N canvas 0 0 900 700 12;\n" + "\n".join(items) + "\n")
        f.write("".join("#X connect %d %d %d %d;\n" % c for c in conns))


def script(rounds, file, staged):
    """The qlist that drives the loads: each line waits 300 ms first."""
    lines = ["m_%d_new bang;" % k for k in range(rounds)]
    lines += ["m_%d_used bang;" % k for k in range(rounds)]
    for k in range(rounds):
        lines += ["tdr_%d preload %s;" % (k, file), "m_%d_preloaded bang;" % k]
    # Before the saves in flight, which hold the queue's thread.
    for k in range(rounds):
        # The object has had no tick: its first starts a bar. Then the next
        # tick of phase 0 is told to start one.
        lines += ["tdr_%d preload %s;" % (k, file), "m_%d_barask bang;" % k, "m_%d_bartick bang;" % k,
                  "tdr_%d load %s bar;" % (k, file), "tdr_%d bar 0 4;" % k, "m_%d_barread bang;" % k]
    for k in range(rounds):
        # A save of the file in flight (held by the shim), then the load of it.
        lines += ["tdr_%d save %s;" % (k, staged), "m_%d_inflight bang;" % k]
    return ["300 " + line for line in lines] + ["300 pd quit;"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pd", default="pd")
    ap.add_argument("--external", required=True)
    ap.add_argument("--loop-set", required=True)
    ap.add_argument("--shim", help="slow_fsync.so, for the load of a save in flight")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tracks", type=int, default=12)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="tandrel-load-") as d:
        full = os.path.join(d, "full.tdl")
        subprocess.run([os.path.abspath(args.loop_set), "full", str(args.tracks), full], check=True, stdout=subprocess.DEVNULL)
        staged = os.path.join(d, "staged.tdl")
        with open(full, "rb") as src, open(staged, "wb") as dst:
            dst.write(src.read())
        patch(os.path.join(d, "loads.pd"), args.rounds, args.tracks, full, staged)
        lines = script(args.rounds, full, staged)
        with open(os.path.join(d, "script.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(d, "main.pd"), "w") as f:
            f.write("#N canvas 0 0 400 300 12;\n#X obj 10 10 loadbang;\n"
                    "#X msg 10 40 read script.txt \\, rewind \\, bang;\n"
                    "#X obj 10 70 qlist;\n#X obj 10 100 loads;\n#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n")
        env = dict(os.environ)
        if args.shim:
            # Each flush (the file's, then its folder's) takes 2 s: every save
            # is still in flight when its load comes.
            env["LD_PRELOAD"] = os.path.abspath(args.shim)
            env["TANDREL_FSYNC_DELAY_MS"] = "2000"
        r = subprocess.run(["timeout", "120", args.pd, "-nogui", "-noprefs", "-nosound", "-nomidi", "-nrt",
                            "-stderr", "-path", os.path.abspath(args.external), "main.pd"],
                           cwd=d, env=env, capture_output=True, text=True)
        figures = {}
        for line in r.stderr.splitlines():
            m = re.match(r"(%s)_(\d+): ([-0-9.e+]+)$" % "|".join(MEASURED), line.strip())
            if m:
                figures.setdefault(m.group(1), []).append(float(m.group(3)))
        bad = [line for line in r.stderr.splitlines()
               if "couldn't" in line or "error" in line.lower()]
        if bad:
            sys.exit("pd said:\n" + "\n".join(bad))
    print("Host time of a load of a full %d-track file (73 728 notes, 590 kB) in %s, best of %d:"
          % (args.tracks, args.pd, args.rounds))
    for key, name in zip(MEASURED, FIGURES):
        got = figures.get(key, [])
        if key == "inflight" and not args.shim:
            continue
        if len(got) != args.rounds:
            sys.exit("%s: %d figures, not %d:\n%s" % (name, len(got), args.rounds, r.stderr[-3000:]))
        print("  %-10s %.3f ms  (all: %s)" % (name, min(got), " ".join("%.3f" % g for g in got)))


if __name__ == "__main__":
    main()
