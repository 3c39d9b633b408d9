#!/usr/bin/env python3
"""Where tandrel's Link beats fall against a bare [abl_link~] in another process.

Two real-time `pd -nogui -nosound -sleepgrain 1` (the recommended setting) in
one Link session, inside a network namespace this script makes for itself
(only its own loopback): T is a [tandrel-clock 120] that follows Link and
starts the session; R is a bare [abl_link~ 1 0 4 120], the session's beat as
the library reports it in a process of its own. This script reads both pds'
prints as they come and stamps them with one clock; each of T's beats (tick
0) is set against R's nearest beat. Printed: the median, the spread and the
largest offset (negative: T's beat came first).

--control makes T a second bare [abl_link~] as well: the spread of two bare
ones is what the machine and the measurement add by themselves, to set
tandrel's against. --cpus runs both pds and this reader on those CPUs only
(taskset), and --fifo gives this reader SCHED_FIFO (the pds have it from
-rt when run as root), to see how much of the spread is the machine's load.
"""

import argparse
import os
import selectors
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "pd"))
from link_session import enter_namespace, link_installed, nearest_offsets, set_up_loopback  # noqa: E402

T = """#N canvas 0 0 600 400 12;
#X obj 10 10 r T-in;
#X obj 10 40 tandrel-clock 120;
#X obj 10 80 print tick;
#X obj 300 10 loadbang;
#X obj 300 40 delay 500;
#X msg 300 70 \\; T-in link 1;
#X obj 300 100 delay 3000;
#X msg 300 130 \\; T-in start;
#X obj 300 160 delay {ms};
#X msg 300 190 \\; pd quit;
#X obj 150 80 print status;
#X connect 1 2 10 0;
#X connect 0 0 1 0;
#X connect 1 0 2 0;
#X connect 3 0 4 0;
#X connect 4 0 5 0;
#X connect 3 0 6 0;
#X connect 6 0 7 0;
#X connect 3 0 8 0;
#X connect 8 0 9 0;
"""

# The control: a second bare [abl_link~], its beats printed as T's would be.
CONTROL = """#N canvas 0 0 600 400 12;
#X obj 10 10 loadbang;
#X msg 10 40 \\; pd dsp 1;
#X obj 10 80 abl_link~ 1 0 4 120;
#X msg 10 120 0;
#X obj 10 150 print tick;
#X obj 300 40 delay {ms};
#X msg 300 70 \\; pd quit;
#X msg 150 40 connect 1;
#X obj 150 150 print status;
#X msg 150 120 peers \\$1;
#X obj 400 80 r #abl_link_num_peers;
#X connect 0 0 1 0;
#X connect 0 0 7 0;
#X connect 7 0 2 0;
#X connect 2 0 3 0;
#X connect 3 0 4 0;
#X connect 0 0 5 0;
#X connect 5 0 6 0;
#X connect 10 0 9 0;
#X connect 9 0 8 0;
"""

R = """#N canvas 0 0 600 400 12;
#X obj 10 10 loadbang;
#X msg 10 40 \\; pd dsp 1;
#X obj 10 80 abl_link~ 1 0 4 120;
#X obj 10 120 print bare;
#X obj 300 40 delay {ms};
#X msg 300 70 \\; pd quit;
#X msg 150 40 connect 1;
#X connect 0 0 1 0;
#X connect 0 0 6 0;
#X connect 6 0 2 0;
#X connect 2 0 3 0;
#X connect 0 0 4 0;
#X connect 4 0 5 0;
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True, help="the folder that holds tandrel.pd_linux")
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--sleepgrain", default="1")
    parser.add_argument("--control", action="store_true", help="T is a bare [abl_link~] too")
    parser.add_argument("--cpus", help="run the pds and the reader on these CPUs only (taskset -c)")
    parser.add_argument("--fifo", action="store_true", help="the reader at SCHED_FIFO")
    args = parser.parse_args()
    args.path = os.path.abspath(args.path)
    if not os.environ.get("TANDREL_LINK_NAMESPACE") and not link_installed(args.pd):
        sys.exit("[abl_link~] is not installed (Debian's pd-ableton-link)")
    enter_namespace(args)
    set_up_loopback()
    ms = args.seconds * 1000
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for part in args.cpus.split(",")
                                 for c in (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))})
    if args.fifo:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    lines = {"T": [], "R": []}
    with tempfile.TemporaryDirectory(prefix="tandrel-lead-") as work:
        sel, procs = selectors.DefaultSelector(), []
        for name, text in (("R", R), ("T", CONTROL if args.control else T)):
            path = os.path.join(work, f"{name}.pd")
            with open(path, "w") as f:
                f.write(text.format(ms=ms + (1000 if name == "R" else 0)))
            command = [args.pd, "-nogui", "-nosound", "-nomidi", "-noprefs", "-sleepgrain",
                       args.sleepgrain, *(["-rt"] if os.geteuid() == 0 else []),
                       "-path", os.path.join(ROOT, "abstractions"), "-path", args.path, "-open", path]
            proc = subprocess.Popen(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            os.set_blocking(proc.stdout.fileno(), False)
            sel.register(proc.stdout, selectors.EVENT_READ, name)
            procs.append(proc)
        start, pending, open_pipes = time.monotonic(), {"T": b"", "R": b""}, 2
        while open_pipes and time.monotonic() - start < args.seconds + 10:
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
        for proc in procs:
            proc.terminate()
            proc.wait()
    peers = [l for _, l in lines["T"] if l.startswith("status: peers")]
    if "status: peers 1" not in peers:
        sys.exit(f"the two pds did not meet in one session: {peers}")
    # from 4 s on: T starts the session at 3.5 s, and the control's second
    # bare [abl_link~] needs as long to join the other's timeline
    mine = [t for t, l in lines["T"] if l == "tick: 0" and t > 4000]
    bare = [t for t, l in lines["R"] if l.startswith("bare: ")]
    offsets = nearest_offsets(mine, bare)
    if len(offsets) < 10:
        sys.exit(f"too few beats: T {len(mine)}, R {len(bare)}")
    if os.environ.get("TANDREL_LEAD_SHOW"):  # every offset, in order
        print(" ".join(f"{o:+.1f}" for o in offsets))
    q = statistics.quantiles(offsets, n=100)
    what = "a second bare [abl_link~]" if args.control else "tandrel"
    where = (f", on CPUs {args.cpus}" if args.cpus else "") + (", reader SCHED_FIFO" if args.fifo else "")
    print(f"-sleepgrain {args.sleepgrain}{where}: {len(offsets)} beats of {what} against a bare [abl_link~] "
          f"in another pd: median {statistics.median(offsets):+.2f} ms, p1 {q[0]:+.2f}, p99 {q[-1]:+.2f}, "
          f"largest {max(offsets, key=abs):+.2f} ms")


if __name__ == "__main__":
    sys.exit(main())
