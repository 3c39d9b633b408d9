#!/usr/bin/env python3
"""How close MIDI clock out keeps to its grid in a real-time pd, by sleep grain.

For each sleep grain (Pd's default, then -sleepgrain 1 and 0.1), a real-time
`pd -nogui -nosound` runs [tandrel-clock 120] into [tandrel-clockout] for
SECONDS and stamps every clock (248) it sends with [realtime], the time of the
machine's clock as the message leaves [tandrel-clockout] for [midiout]. A
clock's error is its time against the grid of 120 BPM (24 a beat), the grid
placed on the median of the clocks; the figures are the mean and the 99th
percentile of the errors' size, the largest, and the share within +-1 ms,
the tolerance of common gear. Only -nosound is measured here: these machines
have no sound card, so a sound card's timing is not.

--jack runs the same with JACK instead: a jackd of its own with the dummy
driver (Debian's jackd2; 48 kHz, 64-frame periods, or --frames), which times its periods
with the machine's clock as a sound card's interrupts would, and pd -jack
with DSP on, so that JACK's periods wake Pd's scheduler.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BPM = 120

PATCH = """#N canvas 0 0 600 400 12;
#X obj 10 10 loadbang;
#X obj 10 40 t b b b;
#X msg 10 70 start;
#X obj 10 100 tandrel-clock {bpm};
#X obj 10 130 tandrel-clockout;
#X obj 10 160 route 248;
#X obj 10 190 realtime;
#X obj 10 220 print clock;
#X msg 200 70 on 1;
#X obj 300 70 delay {ms};
#X msg 300 100 \\; pd quit;
#X obj 100 160 t b;
#X obj 100 70 t a a;
#X connect 0 0 1 0;
#X connect 1 0 2 0;
#X connect 1 1 8 0;
#X connect 1 2 6 0;
#X connect 1 0 9 0;
#X connect 2 0 12 0;
#X connect 12 1 4 0;
#X connect 12 0 3 0;
#X connect 3 0 4 0;
#X connect 8 0 4 0;
#X connect 4 0 5 0;
#X connect 5 0 11 0;
#X connect 11 0 6 1;
#X connect 6 0 7 0;
#X connect 9 0 10 0;
"""


DSP_ON = """#X obj 400 10 loadbang;
#X msg 400 40 \\; pd dsp 1;
#X connect 13 0 14 0;
"""


def run(pd, path, grain, seconds, jack=None, callback=False, audiobuf=None):
    with tempfile.TemporaryDirectory(prefix="tandrel-timing-") as work:
        with open(os.path.join(work, "timing.pd"), "w") as f:
            f.write(PATCH.format(bpm=BPM, ms=seconds * 1000) + (DSP_ON if jack else ""))
        flags = ["-sleepgrain", str(grain)] if grain is not None else []
        audio = (["-jack"] + (["-callback"] if callback else [])
                 + (["-audiobuf", str(audiobuf)] if audiobuf else [])) if jack else ["-nosound"]
        env = dict(os.environ, JACK_DEFAULT_SERVER=jack) if jack else None
        done = subprocess.run(
            ["timeout", str(seconds + 20), pd, "-nogui", *audio, "-nomidi", "-noprefs", *flags,
             "-path", os.path.join(ROOT, "abstractions"), "-path", path, "-open", "timing.pd"],
            cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    times = [float(l.split()[1]) for l in done.stdout.splitlines() if l.startswith("clock: ")]
    if len(times) < 100:
        sys.exit(f"pd sent only {len(times)} clocks:\n{done.stdout[-500:]}")
    period = 60000.0 / BPM / 24
    # Pd's logical time runs on JACK's periods there, at the rate of the
    # driver's clock: the grid is then the least-squares line, at that rate
    fitted = statistics.linear_regression(range(len(times)), times).slope
    if jack:
        period = fitted
    origin = statistics.median(t - k * period for k, t in enumerate(times))
    errors = sorted(abs(t - origin - k * period) for k, t in enumerate(times))
    return {
        "rate": 60000.0 / BPM / 24 / fitted,
        "clocks": len(errors),
        "mean": statistics.fmean(errors),
        "p99": errors[int(0.99 * (len(errors) - 1))],
        "max": errors[-1],
        "within": 100.0 * sum(e <= 1.0 for e in errors) / len(errors),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True, help="the folder that holds tandrel.pd_linux")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--jack", action="store_true", help="JACK's dummy driver instead of -nosound")
    parser.add_argument("--frames", type=int, default=64, help="JACK's period in frames (at 48 kHz)")
    parser.add_argument("--callback", action="store_true", help="pd -callback: JACK's thread runs Pd")
    parser.add_argument("--audiobuf", type=int, help="pd -audiobuf MS with JACK")
    args = parser.parse_args()
    jack, server = None, None
    if args.jack:
        jack = f"tandrel-timing-{os.getpid()}"
        try:
            server = subprocess.Popen(["jackd", "-n", jack, "-R", "-d", "dummy", "-r", "48000", "-p", str(args.frames)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except FileNotFoundError:
            sys.exit("no jackd here (Debian's jackd2)")
        time.sleep(2)
        if server.poll() is not None:
            sys.exit("jackd -d dummy did not start")
    where = (f"pd -nogui -jack, JACK's dummy driver at 48 kHz, {args.frames} frames"
             + (", -callback" if args.callback else "")
             + (f", -audiobuf {args.audiobuf}" if args.audiobuf else "") if jack
             else "pd -nogui -nosound")
    print(f"MIDI clock out at {BPM} BPM, {args.seconds} s each, {where} (no sound card here)")
    if jack:
        print("the grid at the rate Pd's logical time ran at, against the machine's clock (rate)")
    print("%-16s %7s %9s %9s %9s %10s %9s" % ("sleep grain", "clocks", "mean ms", "p99 ms", "max ms", "+-1 ms",
                                            "rate"))
    for grain in (None, 1, 0.1):
        r = run(args.pd, os.path.abspath(args.path), grain, args.seconds, jack, args.callback, args.audiobuf)
        print("%-16s %7d %9.3f %9.3f %9.3f %9.1f%% %9.5f" % (
            "default" if grain is None else f"-sleepgrain {grain}", r["clocks"], r["mean"], r["p99"],
            r["max"], r["within"], r["rate"]))
    if server:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
