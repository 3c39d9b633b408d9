#!/usr/bin/env python3
"""Three real-time pd processes in one Ableton Link session, each with
[tandrel-link], inside a network namespace this test makes for itself
(only its own loopback, up and with multicast on): never the machine's own
network.

  B  joins the session and starts it a few ms before a bar line, told when
     by a bare [abl_link~] of its own beside the wrapper's.
  A  turns DSP on first, then is a [tandrel-clock] that follows Link ("link 1")
     and does not start by itself: the session's start starts it. A second
     [tandrel-link] in the same pd joins too. A [tandrel 1] on its ticks records
     four notes on its beats and captures them as a one-beat loop, which plays
     on for the rest of the run. At 35 s its "bpm 140" changes the session's
     tempo; at 50 s the test suspends it for 3 s.
  C  starts alone at 100 BPM (Link not joined), on a beat grid of its own,
     and joins the session at 8 s, so that its tempo and beat time jump.

This script reads what each pd prints as it prints it and stamps every line
with the time of arrival, one clock for all three. It checks:
  - every process sends every phase once, in order, from its start to its
    stop, across the tempo change, the join and the suspension (no tick lost
    or doubled), and both wrappers of A start on the bar B started;
  - after A's suspension no 5 ms hold more than half a beat of its ticks, and
    its loop sends no note twice;
  - B and C hear A's change of tempo, and B's beats follow it;
  - A's and C's beats fall on B's: within 1 ms as a median and 5 ms at most
    (A's but for the suspension and the beats that follow it);
  - the loop captured in A plays on B's beats, within the same bounds, for a
    minute of real time;
  - B's stop stops A;
  - every beat is told its place in the bar first ("bar BEAT 4" on the status
    outlet just before the tick of phase 0), each peer's first beat is beat 0,
    and A's and C's beats carry the bar beat of B's beat they fall on.
A session that misses goes again, up to three in all: a real-time pd on a
shared machine stalls for some ms now and then, while a fault misses every time.

Where no namespace can be made, or [abl_link~] is not installed, the test
says so and is skipped (exit status 77).
"""

import argparse
import os
import selectors
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SKIP = 77
INSIDE = "TANDREL_LINK_NAMESPACE"
RUN_SECONDS = 72


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def link_installed(pd):
    """What [tandrel-link] finds at load: 'available 1' or 'available 0'."""
    with tempfile.TemporaryDirectory(prefix="tandrel-link-") as work:
        patch = os.path.join(work, "probe.pd")
        with open(patch, "w") as f:
            f.write("#N canvas 0 0 400 300 12;\n#X obj 10 10 tandrel-link;\n"
                    "#X obj 10 60 print link;\n#X connect 0 2 1 0;\n")
        done = subprocess.run(
            ["timeout", "20", pd, "-batch", "-noprefs", "-nrt", "-nosound", "-nomidi", "-path",
             os.path.join(ROOT, "abstractions"), "-open", patch, "-send", "pd quit"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if "link: available" not in done.stdout:
        sys.exit(f"pd did not run [tandrel-link]: {done.stdout.strip()[-300:]}")
    return "link: available 1" in done.stdout


def enter_namespace(args):
    """Runs this script again in a network namespace of its own."""
    if os.environ.get(INSIDE):
        return
    own = os.stat("/proc/self/ns/net").st_ino
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-n"]
    env = dict(os.environ, **{INSIDE: str(own)})
    try:
        done = subprocess.run(unshare + ["true"], stderr=subprocess.PIPE, text=True)
    except FileNotFoundError:
        skip("no unshare here to make a network namespace")
    if done.returncode != 0:
        skip(f"a network namespace cannot be made here ({done.stderr.strip()})")
    sys.exit(subprocess.run(unshare + [sys.executable] + sys.argv, env=env).returncode)


def set_up_loopback():
    outside = int(os.environ[INSIDE])
    if os.stat("/proc/self/ns/net").st_ino == outside:
        sys.exit("refusing to run: this is the machine's own network namespace")
    # /proc/self/net, not /sys/class/net, which shows the namespace sysfs was mounted in
    with open("/proc/self/net/dev") as f:
        interfaces = sorted(l.split(":")[0].strip() for l in f.read().splitlines()[2:])
    if interfaces != ["lo"]:
        sys.exit(f"refusing to run: the namespace has other interfaces: {interfaces}")
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"]):
        try:
            done = subprocess.run(command, stderr=subprocess.PIPE, text=True)
        except FileNotFoundError:
            skip("no ip command to bring the namespace's loopback up")
        if done.returncode != 0:
            skip(f"{' '.join(command)} failed: {done.stderr.strip()}")


class Patch:
    def __init__(self):
        self.lines, self.connects = [], []

    def add(self, text):
        self.lines.append(f"#X {text};")
        return len(self.lines) - 1

    def connect(self, a, outlet, b, inlet):
        self.connects.append(f"#X connect {a} {outlet} {b} {inlet};")

    def chain(self, first, outlet, *texts):
        """Boxes each fed by the one before, from first's outlet on."""
        for text in texts:
            box = self.add(text)
            self.connect(first, outlet, box, 0)
            first, outlet = box, 0
        return first

    def script(self, steps):
        """Messages to [tandrel-link] at times (seconds after load); one that
        starts with a receiver's name and a colon goes to that receiver."""
        load = self.add("obj 600 10 loadbang")
        for k, (at, message) in enumerate(steps):
            delay = self.add(f"obj 600 {40 + 60 * k} delay {at * 1000:g}")
            to, message = message.split(": ") if ": " in message else ("in", message)
            box = self.add(f"msg 600 {70 + 60 * k} \\; {self.name}-{to} {message}")
            self.connect(load, 0, delay, 0)
            self.connect(delay, 0, box, 0)
        quit_ = self.add(f"obj 600 {40 + 60 * len(steps)} delay {(RUN_SECONDS - 1) * 1000}")
        self.connect(load, 0, quit_, 0)
        self.connect(quit_, 0, self.add(f"msg 600 {70 + 60 * len(steps)} \\; pd quit"), 0)

    def text(self):
        return "\n".join(["#N canvas 0 0 900 700 12;"] + self.lines + self.connects) + "\n"


def link_patch(name, steps, looper=False, box="tandrel-link 120 4"):
    """The clock box with its ticks, stops and status printed; for A, a
    [tandrel 1] on the ticks that records four beats of notes and loops them."""
    p = Patch()
    p.name = name
    inlet = p.add(f"obj 10 10 r {name}-in")
    link = p.add(f"obj 10 40 {box}")
    p.connect(inlet, 0, link, 0)
    for outlet, what in enumerate(["tick", "stop", "status"]):
        p.connect(link, outlet, p.add(f"obj {10 + 100 * outlet} 80 print {what}"), 0)
    p.connect(inlet, 0, p.add("obj 10 120 print sent"), 0)
    if name == "A":
        # DSP runs before Link is chosen, as on a desktop with audio on; a
        # second wrapper in the same pd joins the session too.
        load = p.add("obj 700 10 loadbang")
        p.connect(load, 0, p.add("msg 700 40 \\; pd dsp 1"), 0)
        second = p.add("obj 700 80 tandrel-link 120 4")
        p.connect(p.add(f"obj 700 120 r {name}-second"), 0, second, 0)
        p.connect(second, 0, p.add("obj 700 160 print tick2"), 0)
    if name == "B":
        # The user's own [abl_link~] beside the wrapper's; the start waits
        # for 6 ms before a bar (0.012 beats at 120 BPM) of its phase.
        load = p.add("obj 700 10 loadbang")
        p.connect(load, 0, p.add("msg 700 40 \\; pd dsp 1"), 0)
        bare = p.add("obj 700 80 abl_link~ 1 0 4 120")
        p.connect(bare, 0, p.add("obj 900 120 print bare"), 0)
        gate = p.chain(bare, 1, "obj 700 120 expr \\$f1 > 3.988", "obj 700 150 change",
                       "obj 700 180 sel 1", "obj 700 210 spigot")
        p.connect(p.add(f"obj 800 180 r {name}-arm"), 0, gate, 1)
        go = p.chain(gate, 0, f"msg 700 240 start \\, \\; {name}-arm 0")
        p.connect(go, 0, link, 0)
        p.connect(go, 0, p.add("obj 700 270 print sent"), 0)
    if looper:
        # Beats counted on the ticks: a note on each of beats 4 to 7 (on at
        # phase 0, off at phase 12), then at beat 8 a capture of the last
        # beat as a loop, which plays that note on every beat from then on.
        t = p.add("obj 200 160 t f f")
        p.connect(link, 0, t, 0)
        tick = p.add("msg 200 400 tick \\$1")
        p.connect(t, 0, tick, 0)
        sel = p.add("obj 300 190 sel 0 12")
        p.connect(t, 1, sel, 0)
        count = p.add("obj 300 220 f")
        plus = p.add("obj 340 220 + 1")
        p.connect(sel, 0, count, 0)
        p.connect(count, 0, plus, 0)
        p.connect(plus, 0, count, 1)
        ons = p.add("obj 300 250 sel 4 5 6 7 8")
        p.connect(count, 0, ons, 0)
        on = p.add("msg 300 280 note 11 60 100")
        for k in range(4):
            p.connect(ons, k, on, 0)
        cap = p.add("msg 420 280 loop 1 \\, capture")
        p.connect(ons, 4, cap, 0)
        p.connect(ons, 4, p.add("obj 520 280 print captured"), 0)
        counted = p.add("obj 420 220 f")
        p.connect(sel, 1, counted, 0)
        p.connect(plus, 0, counted, 1)
        offs = p.add("obj 420 250 sel 5 6 7 8")
        p.connect(counted, 0, offs, 0)
        off = p.add("msg 420 310 note 11 60 0")
        for k in range(4):
            p.connect(offs, k, off, 0)
        looper_box = p.add("obj 200 440 tandrel 1")
        for box in (tick, on, cap, off):
            p.connect(box, 0, looper_box, 0)
        p.connect(looper_box, 0, p.add("obj 200 480 print loop"), 0)
    p.script(steps)
    return p.text()


def run_session(args, work):
    plans = {
        "B": ([(0.3, "on 1"), (1, "arm: 1"), (RUN_SECONDS - 2, "stop")], False,
              "tandrel-link 120 4"),
        "A": ([(0.5, "link 1"), (0.7, "second: on 1"), (35, "bpm 140")], True, "tandrel-clock 120"),
        "C": ([(0, "bpm 100"), (0, "start"), (8, "on 1")], False, "tandrel-link 120 4"),
    }
    procs, sel = {}, selectors.DefaultSelector()
    lines = {name: [] for name in plans}
    for name, (steps, looper, box) in plans.items():
        path = os.path.join(work, f"{name}.pd")
        with open(path, "w") as f:
            f.write(link_patch(name, steps, looper, box))
        # Real-time priority where it may be had (as root, as CI runs): a busy
        # machine then delays neither the pds nor this reader by milliseconds.
        command = ["timeout", str(RUN_SECONDS + 10), args.pd, "-nogui", "-nosound", "-nomidi",
                   "-noprefs", "-sleepgrain", "0.1", *(["-rt"] if os.geteuid() == 0 else []), "-path", os.path.join(ROOT, "abstractions"),
                   "-path", args.path, "-open", path]
        proc = subprocess.Popen(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        os.set_blocking(proc.stdout.fileno(), False)
        procs[name] = proc
        sel.register(proc.stdout, selectors.EVENT_READ, name)
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except (AttributeError, PermissionError, OSError):
        pass
    start = time.monotonic()
    pending = {name: b"" for name in plans}
    open_pipes = len(procs)
    # A is suspended and resumed, as a starved or stopped process is
    stall = [(SUSPEND[0], signal.SIGSTOP), (SUSPEND[1], signal.SIGCONT)]
    while open_pipes and time.monotonic() - start < RUN_SECONDS + 5:
        if stall and time.monotonic() - start >= stall[0][0]:
            for pid in pd_of(procs["A"]):
                os.kill(pid, stall[0][1])
            stall.pop(0)
        for key, _ in sel.select(timeout=0.05):
            now = (time.monotonic() - start) * 1000.0
            data = os.read(key.fileobj.fileno(), 65536)
            if not data:
                sel.unregister(key.fileobj)
                open_pipes -= 1
                continue
            pending[key.data] += data
            *whole, pending[key.data] = pending[key.data].split(b"\n")
            lines[key.data] += [(now, l.decode("utf-8", "replace")) for l in whole if l.strip()]
    for proc in procs.values():
        proc.terminate()
        proc.wait()
    return lines


SUSPEND = (50.0, 53.0)


def pd_of(proc):
    """The pd that timeout started."""
    with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
        return [int(pid) for pid in f.read().split()]


def most_in_5ms(times):
    most, j = 0, 0
    for i, t in enumerate(times):
        while times[j] < t - 5.0:
            j += 1
        most = max(most, i - j + 1)
    return most


def beats(lines):
    return [t for t, l in lines if l == "tick: 0"]


def nearest_offsets(mine, reference):
    """For each of my beats, its offset (ms) from the nearest reference beat."""
    offsets, j = [], 0
    for t in mine:
        while j + 1 < len(reference) and abs(reference[j + 1] - t) <= abs(reference[j] - t):
            j += 1
        if reference:
            offsets.append(t - reference[j])
    return offsets


def check_ticks(name, lines, problems, what="tick"):
    """Every phase once, in order, between the first tick and the stop."""
    ticks = [int(l.split()[1]) for _, l in lines if l.startswith(what + ": ")]
    if len(ticks) < 24 * 20:
        problems.append(f"{name} sent only {len(ticks)} ticks")
        return
    bad = [(k, a, b) for k, (a, b) in enumerate(zip(ticks, ticks[1:])) if b != (a + 1) % 24]
    if bad:
        problems.append(f"{name}: phases out of order at ticks {bad[:5]} (of {len(ticks)})")
    if ticks[0] != 0:
        problems.append(f"{name} started on phase {ticks[0]}, not on a beat")


def check_on_beats(what, mine, reference, problems, report):
    offsets = nearest_offsets(mine, reference)
    if len(offsets) < 20:
        problems.append(f"{what}: only {len(offsets)} beats to compare")
        return
    median = statistics.median(abs(o) for o in offsets)
    worst = max(abs(o) for o in offsets)
    late = sorted(offsets, key=abs)[-3:]
    report.append(f"{what}: {len(offsets)} beats, median {median:.2f} ms, worst {worst:.2f} ms"
                  f" (the three worst: {', '.join(f'{o:+.2f}' for o in late)})")
    if median > 1.0 or worst > 5.0:
        problems.append(f"{what}: off B's beats by {median:.2f} ms median, {worst:.2f} ms worst")


def bar_beats(name, lines, problems):
    """The beats with the bar beat told just before each: [(time, beat)]."""
    told, result = None, []
    for t, l in lines:
        if l.startswith("status: bar "):
            told = l.split()[2:]
        elif l == "tick: 0":
            if told is None or told[1] != "4":
                problems.append(f"{name}'s beat at {t:.0f} ms came without its bar line ({told})")
                return result
            result.append((t, int(told[0])))
            told = None
    if result and result[0][1] != 0:
        problems.append(f"{name}'s first beat was told beat {result[0][1]} of its bar, not 0")
    return result


def check_bars(lines, problems):
    """Every peer counts the same bar: the beats of A and C (after it joined)
    carry the bar beat of B's beat they fall on, and B's step one at a time."""
    b = bar_beats("B", lines["B"], problems)
    wrong = [(t1, n1, n2) for (t1, n1), (t2, n2) in zip(b, b[1:]) if n2 != (n1 + 1) % 4]
    if wrong:
        problems.append(f"B's bar beats do not step one at a time: {wrong[:5]}")
    # A just after its suspension plays the beats [abl_link~] gives while pd
    # catches up, off the session's (as its beats are, left out above too)
    stalled = (SUSPEND[0] * 1000 - 500, SUSPEND[1] * 1000 + 4000)
    for name, after in (("A", 0), ("C", 8000 + 2000)):
        mine = [(t, n) for t, n in bar_beats(name, lines[name], problems)
                if t > after and not stalled[0] < t < stalled[1]]
        unlike = [(round(t), n, m) for t, n in mine for u, m in b if abs(t - u) < 50 and n != m]
        if unlike:
            problems.append(f"{name}'s bar beats differ from B's (time, {name}'s, B's): {unlike[:5]}")
        if b and len(mine) < 20:
            problems.append(f"{name} told only {len(mine)} bar beats")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True, help="the folder that holds tandrel.pd_linux")
    args = parser.parse_args()
    args.path = os.path.abspath(args.path)
    if not os.environ.get(INSIDE) and not link_installed(args.pd):
        skip("[abl_link~] is not installed (Debian's pd-ableton-link)")
    enter_namespace(args)
    set_up_loopback()
    # Real-time pds on a shared machine stall now and then for some ms, which
    # no code of ours can help: a session that misses goes again, up to three
    # times in all, and a fault of ours misses every time.
    for attempt in range(1, ATTEMPTS + 1):
        problems = one_session(args)
        if not problems:
            print("ok")
            return 0
        print(f"session {attempt} of {ATTEMPTS}: {len(problems)} problems")
    return 1


ATTEMPTS = 3


def one_session(args):
    with tempfile.TemporaryDirectory(prefix="tandrel-link-") as work:
        lines = run_session(args, work)
    if os.environ.get("TANDREL_LINK_SHOW"):
        for name, got in lines.items():
            for t, l in got:
                print(f"{name} {t:10.2f} {l}")
    problems, report = [], []
    for name, got in lines.items():
        if any("error" in l or "couldn't" in l for _, l in got):
            problems.append(f"{name} posted: " + "; ".join(l for _, l in got if "error" in l or "couldn't" in l))
        check_ticks(name, got, problems)
    check_ticks("A's second wrapper", lines["A"], problems, "tick2")
    b = beats(lines["B"])
    # B started a few ms before a bar line: every peer starts on that bar
    firsts = {what: next((t for t, l in lines["A" if what != "B" else "B"] if l == what + ": 0"), None)
              for what in ("tick", "tick2", "B")}
    firsts["B"] = b[0] if b else None
    started = [l for t, l in lines["B"] if l == "sent: start"]
    if not started or None in firsts.values():
        problems.append(f"the session did not start everywhere: {firsts}, B {started}")
    elif max(firsts.values()) - min(firsts.values()) > 50:
        problems.append(f"the peers started on different bars: first beats at {firsts}")
    # after A's suspension: no burst of ticks, no loop note twice
    resumed = SUSPEND[1] * 1000
    for what in ("tick", "tick2"):
        after = [t for t, l in lines["A"] if t > resumed - 100 and l.startswith(what + ": ")]
        if most_in_5ms(after) > 12:
            problems.append(f"A's {what}s after its suspension: {most_in_5ms(after)} in 5 ms")
    # the loop plays one note a beat: after the suspension, no more notes
    # than the session's beats (a loop played over again has more)
    notes = [t for t, l in lines["A"] if l.startswith("loop:") and l.endswith(" 100") and t > resumed - 100]
    session = [t for t in b if t > resumed - 600]
    if len(notes) > len(session) + 1:
        problems.append(f"A's loop played {len(notes)} notes after its suspension, "
                        f"in {len(session)} beats of the session")
    # A's first beat comes when the session's start reaches it, a few ms
    # after B's (the check above)
    def clear_of_stall(times):
        return [t for t in times[1:] if not SUSPEND[0] * 1000 - 500 < t < resumed + 4000]
    check_on_beats("A's beats", clear_of_stall(beats(lines["A"])), b, problems, report)
    # B's beats against what its own bare [abl_link~] says is the beat
    bare = [t for t, l in lines["B"] if l.startswith("bare: ")]
    offsets = nearest_offsets(b[1:], bare)
    if offsets:
        report.append(f"B's beats against its bare [abl_link~]'s: median {statistics.median(offsets):+.2f} ms,"
                      f" range {min(offsets):+.2f} to {max(offsets):+.2f} ms")
    joined = 8000 + 2000
    check_on_beats("C's beats after it joined", [t for t in beats(lines["C"]) if t > joined], b,
                   problems, report)
    for name in ("B", "C"):
        tempos = [l for _, l in lines[name] if l.startswith("status: tempo")]
        if not tempos or tempos[-1] != "status: tempo 140":
            problems.append(f"{name} did not follow A's tempo change: {tempos}")
    # B's beats before and after its change, as a check of the tempo itself
    spans = [b2 - b1 for b1, b2 in zip(b, b[1:])]
    after = [s for (t, s) in zip(b[1:], spans) if t > 37000]
    if after and abs(statistics.median(after) - 60000 / 140) > 1.0:
        problems.append(f"B's beats after the change are {statistics.median(after):.2f} ms apart")
    capture = [t for t, l in lines["A"] if l == "captured: bang"]
    loop = [t for t, l in lines["A"] if capture and t >= capture[0] and l.startswith("loop:")
            and l.endswith(" 100")]
    if loop and loop[-1] - loop[0] < 60000:
        problems.append(f"A's loop played for {(loop[-1] - loop[0]) / 1000:.1f} s only")
    check_on_beats("A's loop", clear_of_stall(loop), b, problems, report)
    check_bars(lines, problems)
    stop_b = [t for t, l in lines["B"] if l == "stop: bang"]
    stop_a = [t for t, l in lines["A"] if l == "stop: bang"]
    if not stop_b or not stop_a or abs(stop_a[-1] - stop_b[-1]) > 200:
        problems.append(f"B's stop did not stop A (B {stop_b}, A {stop_a})")
    for line in report:
        print(line)
    for p in problems:
        print("FAIL " + p)
    return problems


if __name__ == "__main__":
    sys.exit(main())
