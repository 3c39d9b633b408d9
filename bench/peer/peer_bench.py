#!/usr/bin/env python3
"""Instructions per clock tick of [tandrel N] inside the real pd, beside Pd's own
[text sequence] replaying what tandrel sends, list for list, and a message box
sending as many lists (the floor: what Pd's outlets cost with no sequencing).

For each number of tracks N:
  1. tandrel_loop_set writes the loop files: the live set (every track a 4-beat loop of
     4-note chords) and three quiet sets (idle tracks with empty rings, muted tracks,
     tracks playing a loop captured over silence);
  2. [tandrel N] loads the live set and is ticked 4 passes of the loops (96 ticks each)
     into [print OUT]; passes 1 to 3 must be equal, and pass 2 is the stream;
  3. the stream becomes a [text] for [text sequence seq -w tick]: each tick's lists, a
     "tick" wait between ticks; its end rewinds it, so that one bang a tick replays the
     pass for ever (checked list for list); the floor is one message box holding a
     beat's worth of the lists (a pass's total / 4), sent once a beat;
  4. every variant is driven by the same harness, "go N" -> [until] -> "tick phase" ->
     [s tdr], into the same empty [t a]; instructions per tick = (I(2M) - I(M)) / M,
     counted by valgrind (callgrind) over whole runs of pd, minus the harness alone:
     deterministic, so the figures do not move with the machine's load. M is a whole
     number of passes, so the busy figures average over whole passes of the loops.
The quiet sets must send nothing; their figure is given per track.
  5. the worst ticks beside the mean: the busy set (chords on three steps of
     four), the live set with finetime on, each against its floor; the tick of a
     quantised boundary (the live set quantised to the beat, its 25th tick, which
     sends a beat's note-ons at once), I(25) - I(24), against a message box sending
     that tick's lists at once; and the first tick after a load, I(1) - I(0),
     against the set's steady mean.
Usage: peer_bench.py --external DIR --loop-set PROGRAM [--tracks 1,12,64,256] [--passes P]
                     [--jobs J] [--keep DIR]
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

PASS = 96  # ticks of a 4-beat loop
QUIET = ("idle", "muted", "silent")


class Patch:
    """A Pd patch written object by object; connections by index."""

    def __init__(self):
        self.items, self.conns = [], []

    def obj(self, text):
        self.items.append(("obj", text))
        return len(self.items) - 1

    def msg(self, text):
        self.items.append(("msg", text))
        return len(self.items) - 1

    def c(self, a, outlet, b, inlet=0):
        self.conns.append((a, outlet, b, inlet))

    def write(self, path):
        lines = ["#N canvas 0 0 800 600 12;"]
        lines += ["#X %s %d %d %s;" % (kind, 10 + 200 * (i % 4), 10 + 30 * (i // 4), text)
                  for i, (kind, text) in enumerate(self.items)]
        lines += ["#X connect %d %d %d %d;" % c for c in self.conns]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")


def harness(p, capture):
    """[r go] N: N ticks "tick phase" into [s tdr], phases 0..23 round; with capture a
    GO line before the first and a TICK line before each."""
    go, t = p.obj("r go"), p.obj("t f b")
    until, f, plus, mod = p.obj("until"), p.obj("f"), p.obj("+ 1"), p.obj("mod 24")
    m, s = p.msg("tick \\$1"), p.obj("s tdr")
    p.c(go, 0, t)
    p.c(t, 0, until)
    p.c(until, 0, f)
    p.c(f, 0, plus)
    p.c(plus, 0, f, 1)
    p.c(f, 0, mod)
    p.c(mod, 0, m)
    if capture:
        tee, pt, pg = p.obj("t a a"), p.obj("print TICK"), p.obj("print GO")
        p.c(t, 1, pg)
        p.c(m, 0, tee)
        p.c(tee, 1, pt)
        p.c(tee, 0, s)
    else:
        p.c(m, 0, s)


def variant_patch(path, kind, cfg, capture=False):
    """kind: base (the harness alone), tandrel, peer or floor."""
    p = Patch()
    harness(p, capture)
    lb, r = p.obj("loadbang"), p.obj("r tdr")
    sink = p.obj("print OUT" if capture else "t a")
    if kind == "base":
        t = p.obj("t a")
        p.c(r, 0, t)
        p.c(t, 0, sink)
    elif kind == "tandrel":
        load = p.msg(("load %s" % cfg["file"]) + (" \\, finetime 1" if cfg.get("finetime") else ""))
        t = p.obj("tandrel %d" % cfg["tracks"])
        p.c(lb, 0, load)
        p.c(load, 0, t)
        p.c(r, 0, t)
        p.c(t, 0, sink)
    elif kind == "peer":
        start, rd, td, l0 = p.obj("t b b"), p.msg("read %s" % cfg["seq"]), p.obj("text define seq"), \
            p.msg("line 0")
        bang, seq, rewind = p.obj("t b"), p.obj("text sequence seq -w tick"), p.msg("line 0")
        p.c(lb, 0, start)
        p.c(start, 1, rd)
        p.c(rd, 0, td)
        p.c(start, 0, l0)
        p.c(l0, 0, seq)
        p.c(r, 0, bang)
        p.c(bang, 0, seq)
        p.c(seq, 0, sink)
        p.c(seq, 2, rewind)  # the end of the pass: from the top at the next bang
        p.c(rewind, 0, seq)
    elif kind == "floor":
        rt, sel = p.obj("route tick"), p.obj("sel 0")
        box = p.msg(" \\, ".join(cfg[cfg.get("lists", "floor_lists")]))
        p.c(r, 0, rt)
        p.c(rt, 0, sel)
        p.c(sel, 0, box)
        p.c(box, 0, sink)
    else:
        raise ValueError(kind)
    p.write(path)


def pd_command(args, patch, ticks):
    return [args.pd, "-batch", "-noprefs", "-nrt", "-nosound", "-nomidi", "-stderr", "-path", args.external,
            "-open", patch, "-send", "go %d; pd quit" % ticks]


def check_log(r, what):
    bad = [line for line in r.stderr.splitlines()
           if "couldn't" in line or "error" in line.lower() or "no such object" in line]
    if r.returncode != 0 or bad:
        sys.exit("pd failed (%d) on %s:\n%s" % (r.returncode, what, "\n".join(bad) or r.stderr[-3000:]))


def captured_ticks(args, patch, ticks):
    """The lists [print OUT] printed after GO, one list of them for each tick."""
    r = subprocess.run(["timeout", "600"] + pd_command(args, patch, ticks), capture_output=True, text=True)
    check_log(r, patch)
    out, started = [], False
    for line in r.stderr.splitlines():
        if line.startswith("GO:"):
            started = True
        elif started and line.startswith("TICK:"):
            out.append([])
        elif started and line.startswith("OUT:"):
            out[-1].append(line[4:].strip())
    if len(out) != ticks:
        sys.exit("%s: %d ticks captured, not %d" % (patch, len(out), ticks))
    return out


def instructions(args, patch, ticks, tmp):
    """What pd executes from start to quit, under callgrind."""
    fd, out = tempfile.mkstemp(dir=tmp, suffix=".callgrind")
    os.close(fd)
    r = subprocess.run(["timeout", "1800", "valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
                       + pd_command(args, patch, ticks), capture_output=True, text=True)
    check_log(r, "valgrind " + patch)
    with open(out) as f:
        totals = [line for line in f if line.startswith(("summary:", "totals:"))]
    os.remove(out)
    return int(totals[0].split()[1])


def prepare(args, tmp, tracks):
    """The loop files, the stream tandrel sends, the peer's text and the floor's lists,
    each checked in pd; then the patches that the counts run."""
    d = os.path.join(tmp, "t%d" % tracks)
    os.makedirs(d)
    cfg = {"tracks": tracks, "dir": d, "seq": os.path.join(d, "seq.txt")}
    for kind in ("live",) + QUIET:
        path = os.path.join(d, kind + ".tdl")
        subprocess.run([args.loop_set, kind, str(tracks), path], check=True, stdout=subprocess.DEVNULL)
        variant_patch(os.path.join(d, kind + ".pd"), "tandrel", dict(cfg, file=path))
        if kind != "live":
            cap = os.path.join(d, "cap_%s.pd" % kind)
            variant_patch(cap, "tandrel", dict(cfg, file=path), capture=True)
            sent = sum(len(t) for t in captured_ticks(args, cap, 2 * PASS))
            if sent:
                sys.exit("%d tracks, %s set: %d lists in two passes, not none" % (tracks, kind, sent))
    cap = os.path.join(d, "cap_live.pd")
    variant_patch(cap, "tandrel", dict(cfg, file=os.path.join(d, "live.tdl")), capture=True)
    ticks = captured_ticks(args, cap, 4 * PASS)
    passes = [ticks[i * PASS:(i + 1) * PASS] for i in range(4)]
    if not passes[1] == passes[2] == passes[3]:
        sys.exit("%d tracks: tandrel's output does not repeat every %d ticks" % (tracks, PASS))
    stream = passes[2]
    total = sum(len(t) for t in stream)
    if total == 0 or total % 4:
        sys.exit("%d tracks: %d lists a pass, not a positive multiple of 4 beats" % (tracks, total))
    with open(cfg["seq"], "w") as f:
        body = []
        for k, lists in enumerate(stream):
            if k:
                body.append("tick;")
            body += ["%s;" % line for line in lists]
        f.write("\n".join(body) + "\n")
    flat = [line for t in stream for line in t]
    cfg["floor_lists"] = flat[:total // 4]
    cap = os.path.join(d, "cap_peer.pd")
    variant_patch(cap, "peer", cfg, capture=True)
    if captured_ticks(args, cap, 3 * PASS) != stream * 3:
        sys.exit("%d tracks: [text sequence] does not replay tandrel's stream list for list" % tracks)
    cap = os.path.join(d, "cap_floor.pd")
    variant_patch(cap, "floor", cfg, capture=True)
    floor_total = sum(len(t) for t in captured_ticks(args, cap, 3 * PASS))
    if floor_total != 3 * total:
        sys.exit("%d tracks: the floor sends %d lists in 3 passes, not %d" % (tracks, floor_total, 3 * total))
    cfg.update(total=total, busiest=max(len(t) for t in stream))
    for kind in ("peer", "floor"):
        variant_patch(os.path.join(d, kind + ".pd"), kind, cfg)
    # The same set with finetime on plays the same (its notes lie on the ticks).
    fine = dict(cfg, file=os.path.join(d, "live.tdl"), finetime=True)
    variant_patch(os.path.join(d, "finetime.pd"), "tandrel", fine)
    variant_patch(os.path.join(d, "cap_finetime.pd"), "tandrel", fine, capture=True)
    if captured_ticks(args, os.path.join(d, "cap_finetime.pd"), 4 * PASS)[PASS:] != stream * 3:
        sys.exit("%d tracks: with finetime the live set plays otherwise" % tracks)
    # The busy set against its own floor, a beat's lists once a beat.
    for kind in ("busy", "quantised"):
        path = os.path.join(d, kind + ".tdl")
        subprocess.run([args.loop_set, kind, str(tracks), path], check=True, stdout=subprocess.DEVNULL)
        variant_patch(os.path.join(d, kind + ".pd"), "tandrel", dict(cfg, file=path))
        cap = os.path.join(d, "cap_%s.pd" % kind)
        variant_patch(cap, "tandrel", dict(cfg, file=path), capture=True)
        ticks = captured_ticks(args, cap, 4 * PASS)
        if not ticks[PASS:2 * PASS] == ticks[2 * PASS:3 * PASS] == ticks[3 * PASS:]:
            sys.exit("%d tracks: the %s set does not repeat every %d ticks" % (tracks, kind, PASS))
        cfg[kind] = ticks[2 * PASS:3 * PASS]
    busy = [line for t in cfg["busy"] for line in t]
    cfg["busy_lists"] = busy[:len(busy) // 4]
    cfg["busy_total"] = len(busy)
    # The quantised set's 25th tick (phase 0 of its second beat) sends a beat at once.
    cfg["boundary_lists"] = cfg["quantised"][24 % PASS]
    if len(cfg["boundary_lists"]) != max(len(t) for t in cfg["quantised"]):
        sys.exit("%d tracks: the quantised set does not send a beat's notes at once" % tracks)
    variant_patch(os.path.join(d, "floor_busy.pd"), "floor", dict(cfg, lists="busy_lists"))
    variant_patch(os.path.join(d, "floor_boundary.pd"), "floor", dict(cfg, lists="boundary_lists"))
    return cfg


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--external", required=True, help="the folder of tandrel.pd_linux")
    ap.add_argument("--loop-set", required=True, help="the tandrel_loop_set program")
    ap.add_argument("--pd", default="pd")
    ap.add_argument("--tracks", default="1,12,64,256")
    ap.add_argument("--passes", type=int, default=10, help="M in passes of the loops (runs of M and 2M)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--keep", help="write the files here and keep them")
    args = ap.parse_args()
    args.external = os.path.abspath(args.external)
    args.loop_set = os.path.abspath(args.loop_set)
    if not shutil.which("valgrind"):
        sys.exit("needs valgrind")
    tracks = [int(t) for t in args.tracks.split(",")]
    m = args.passes * PASS
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    tmp = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="peer-bench-")
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            cfgs = dict(zip(tracks, pool.map(lambda t: prepare(args, tmp, t), tracks)))
            base = os.path.join(tmp, "base.pd")
            variant_patch(base, "base", {})
            runs = {("base", 0): base}
            for t, cfg in cfgs.items():
                for kind in ("live", "peer", "floor", "busy", "floor_busy", "finetime") + QUIET:
                    runs[(kind, t)] = os.path.join(cfg["dir"], kind + ".pd")
            # The single ticks: (kind, tracks, patch, the run's ticks before it).
            single = [("base", 0, base, 0), ("base", 0, base, 24)]
            for t, cfg in cfgs.items():
                single += [("boundary", t, os.path.join(cfg["dir"], "quantised.pd"), 24),
                           ("floor_boundary", t, os.path.join(cfg["dir"], "floor_boundary.pd"), 24),
                           ("first_live", t, os.path.join(cfg["dir"], "live.pd"), 0),
                           ("first_busy", t, os.path.join(cfg["dir"], "busy.pd"), 0)]
            futures = {(key, n): pool.submit(instructions, args, patch, n, tmp)
                       for key, patch in runs.items() for n in (m, 2 * m)}
            for kind, t, patch, before in single:
                for n in (before, before + 1):
                    if ((kind, t, before), n) not in futures:
                        futures[((kind, t, before), n)] = pool.submit(instructions, args, patch, n, tmp)
            per_tick = {key: (futures[(key, 2 * m)].result() - futures[(key, m)].result()) / m for key in runs}
            one_tick = {(kind, t): futures[((kind, t, before), before + 1)].result()
                        - futures[((kind, t, before), before)].result() for kind, t, _, before in single}
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
    harness_cost = per_tick[("base", 0)]
    above = {key: v - harness_cost for key, v in per_tick.items() if key[0] != "base"}

    print("Instructions per tick in pd %s under callgrind, above the harness alone (%.0f), "
          "runs of %d and %d ticks (%d and %d passes of the loops):"
          % (pd_version(args), harness_cost, m, 2 * m, args.passes, 2 * args.passes))
    header = ("| tracks | lists a tick | tandrel | [text sequence] | floor | tandrel/floor | "
              "tandrel/[text sequence] | idle a track | muted a track | silent a track |")
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for t in tracks:
        live, peer, floor = above[("live", t)], above[("peer", t)], above[("floor", t)]
        print("| %d | %.2f | %.0f | %.0f | %.0f | %.2f | %.2f | %s |" % (
            t, cfgs[t]["total"] / PASS, live, peer, floor, live / floor, live / peer,
            " | ".join("%.1f" % (above[(q, t)] / t) for q in QUIET)))
    if len(tracks) > 1:
        lo, hi = min(tracks), max(tracks)
        slope = {k: (above[(k, hi)] - above[(k, lo)]) / (hi - lo) for k in ("live", "peer", "floor") + QUIET}
        print("Each track more, from %d to %d tracks: tandrel %.0f, [text sequence] %.0f, floor %.0f; "
              "idle %.1f, muted %.1f, silent %.1f (the object with no track, above a [t a]: %.0f)"
              % (lo, hi, slope["live"], slope["peer"], slope["floor"], slope["idle"], slope["muted"],
                 slope["silent"], above[("idle", lo)] - lo * slope["idle"]))
    print()
    print("The busy set, finetime, and the worst ticks (instructions above the harness's tick, %.0f):"
          % one_tick[("base", 0)])
    header = ("| tracks | busy lists a tick | busy | its floor | busy/floor | finetime on | finetime/floor | "
              "boundary: lists | boundary | its floor | boundary/floor | first tick after a load: live | "
              "live/steady | busy | busy/steady |")
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    base_one = one_tick[("base", 0)]
    for t in tracks:
        cfg = cfgs[t]
        busy, fb, fine, floor = above[("busy", t)], above[("floor_busy", t)], above[("finetime", t)], \
            above[("floor", t)]
        bound, fbound = one_tick[("boundary", t)] - base_one, one_tick[("floor_boundary", t)] - base_one
        first_live, first_busy = one_tick[("first_live", t)] - base_one, one_tick[("first_busy", t)] - base_one
        print("| %d | %.2f | %.0f | %.0f | %.2f | %.0f | %.2f | %d | %.0f | %.0f | %.2f | %.0f | %.2f | %.0f | %.2f |"
              % (t, cfg["busy_total"] / PASS, busy, fb, busy / fb, fine, fine / floor,
                 len(cfg["boundary_lists"]), bound, fbound, bound / fbound, first_live,
                 first_live / above[("live", t)], first_busy, first_busy / busy))
    print("tandrel: the live set, every track a 4-beat loop of 4-note chords (8 lists a chord); "
          "[text sequence] replays its stream list for list; floor: a message box of a beat's lists, "
          "sent once a beat. The quiet sets send nothing: idle tracks with empty rings, muted tracks, "
          "tracks playing a loop captured over silence; their instructions a tick divided by the tracks.")


def pd_version(args):
    r = subprocess.run([args.pd, "-version"], capture_output=True, text=True)
    words = (r.stdout + r.stderr).split()
    return words[0].replace("Pd-", "") if words else "?"


if __name__ == "__main__":
    main()
