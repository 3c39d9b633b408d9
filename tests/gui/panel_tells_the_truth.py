#!/usr/bin/env python3
"""Reads what the panel of [tandrel-midi] shows in Pd's real GUI under Xvfb,
as a person would read it: a GUI plugin of the test's own writes the text of
every item of every canvas window to a file, and the patch runs a session of
clock sources on Pd's real time, naming each moment to read with a mark.

What the panel must tell: the BPM box shows the tenths it was given (119.4,
not "119."), and the internal tempo again after MIDI clock led; "running -
MIDI clock" only while clocks come, "waiting for MIDI clock" while they do not
(chosen and never sent, or lost); Link chosen where it cannot run leaves the
internal clock named (the console says why); the pedal toggle beside the
panel names the controller that captures.

usage: panel_tells_the_truth.py --pd PD --path BUILD [--patch-dir DIR]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from gui_report import report

CHECKS = 8

# Every canvas text of every window, one per line (a multi-line text on one),
# rewritten whole a few times a second: a reader never sees half a dump.
PLUGIN = r"""
proc ::tandrel_check_dump {} {
    set out {}
    foreach w [lsort [winfo children .]] {
        if {![winfo exists $w.c] || [winfo class $w.c] ne "Canvas"} continue
        foreach item [$w.c find all] {
            if {[$w.c type $item] eq "text"} {
                lappend out [string map {"\n" " "} [$w.c itemcget $item -text]]
            }
        }
    }
    set f [open $::env(TANDREL_GUI_DUMP).new w]
    puts $f [join $out "\n"]
    close $f
    file rename -force $::env(TANDREL_GUI_DUMP).new $::env(TANDREL_GUI_DUMP)
    after 100 ::tandrel_check_dump
}
after 100 ::tandrel_check_dump
"""

# The session, step by step: what is sent to [tandrel-midi], then how long
# Pd's real time runs on before the mark that names the moment to read.
# "clocks 1" starts MIDI clocks of 100 BPM (a 248 every 25 ms), "clocks 0"
# stops them without a stop message, as a pulled cable does.
STEPS = [
    ("bpm 119.4", 800, "tenths"),
    ("midiclock 1", 800, "chosen"),
    ("clocks 1", 1500, "clocks"),
    ("clocks 0", 4000, "lost"),
    ("midiclock 0", 800, "back"),
    ("linkclock 1", 800, "link"),
    ("pedal sustain 66", 500, "pedal"),
]

PATCH_HEAD = """#N canvas 0 0 700 500 12;
#X obj 20 20 tandrel-midi 4 120;
#X obj 400 20 r check-in;
#X obj 600 20 cnv 1 100 20 empty check-mark check-start 0 10 0 10 #ffffff #000000 0;
#X obj 400 300 r check-clocks;
#X obj 400 330 sel 1;
#X msg 400 360 realtime 250;
#X obj 460 360 metro 25;
#X msg 460 390 realtime 248;
#X connect 1 0 0 0;
#X connect 3 0 4 0;
#X connect 4 0 5 0;
#X connect 3 0 6 0;
#X connect 5 0 0 0;
#X connect 6 0 7 0;
#X connect 7 0 0 0;
"""


def patch_text():
    objects, connects = [], []

    def add(text):
        objects.append(text)
        return 8 + len(objects) - 1  # after the head's eight boxes

    # a chain of delays from a loadbang (and a second for the GUI to open):
    # each step's message, its wait, its mark, then a quiet half second for
    # the GUI to be read before the next step changes anything
    source = add("#X obj 20 400 loadbang;")
    for message, ms, mark in STEPS:
        quiet = add("#X obj 20 430 delay 1000;" if not connects else "#X obj 20 430 delay 500;")
        connects.append((source, quiet))
        word, _, rest = message.partition(" ")
        target = "check-clocks " + rest if word == "clocks" else "check-in " + message
        send = add(f"#X msg 20 460 \\; {target};")
        delay = add(f"#X obj 20 490 delay {ms};")
        show = add(f"#X msg 20 520 \\; check-mark label check-{mark};")
        connects += [(quiet, send), (quiet, delay), (delay, show)]
        source = delay
    return PATCH_HEAD + "".join(o + "\n" for o in objects) + "".join(
        f"#X connect {a} 0 {b} 0;\n" for a, b in connects)


def read_marks(dump, timeout):
    """What the windows showed at each mark, in the order of the steps."""
    seen = {}
    deadline = time.time() + timeout
    while time.time() < deadline and len(seen) < len(STEPS):
        try:
            with open(dump) as f:
                texts = f.read().splitlines()
        except FileNotFoundError:
            texts = []
        for _, _, mark in STEPS:
            if "check-" + mark in texts and mark not in seen:
                seen[mark] = texts
        time.sleep(0.05)
    return seen


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True, help="the folder with the object and the abstractions")
    parser.add_argument("--show", action="store_true", help="print every text read at each mark")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tandrel-gui-") as work:
        plugins = os.path.join(work, "plugins")
        os.makedirs(plugins)
        with open(os.path.join(plugins, "tandrel-check-plugin.tcl"), "w") as f:
            f.write(PLUGIN)
        with open(os.path.join(work, "session.pd"), "w") as f:
            f.write(patch_text())
        dump = os.path.join(work, "texts")
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        display = ":" + xvfb.stdout.readline().decode().strip()
        env = dict(os.environ, DISPLAY=display, TANDREL_GUI_DUMP=dump)
        log = open(os.path.join(work, "pd.log"), "w+")
        # without Pd's standard folders: no [abl_link~], so Link cannot run here
        pd = subprocess.Popen([args.pd, "-noprefs", "-nosound", "-nomidi", "-nostdpath", "-stderr",
                               "-path", os.path.abspath(args.path), "-path", plugins, "-open", "session.pd"],
                              cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            total = sum(w + 500 for _, w, _ in STEPS) / 1000 + 1
            marks = read_marks(dump, total + 20)
        finally:
            pd.kill()
            pd.wait()
            xvfb.kill()
            xvfb.wait()
            log.seek(0)
            console = log.read()
    failures = []

    def expect(mark, what, ok):
        texts = marks.get(mark)
        if texts is None:
            failures.append(f"{mark}: the mark never showed")
        elif not ok(texts):
            failures.append(f"{mark}: {what}")

    def shows(text):
        return lambda texts: text in texts

    def lacks(text):
        return lambda texts: text not in texts

    def both(*tests):
        return lambda texts: all(t(texts) for t in tests)

    expect("tenths", 'the BPM box shows "119.4"', shows("119.4"))
    expect("tenths", 'the transport says "stopped - internal clock"', shows("stopped - internal clock"))
    expect("chosen", 'MIDI clock chosen, no clocks: "waiting for MIDI clock", not running',
           both(shows("waiting for MIDI clock"), lacks("running - MIDI clock")))
    expect("clocks", 'clocks of 100 BPM: "running - MIDI clock" and the BPM box "100"',
           both(shows("running - MIDI clock"), shows("100")))
    expect("lost", 'clocks lost for 4 s: "waiting for MIDI clock", no longer running',
           both(shows("waiting for MIDI clock"), lacks("running - MIDI clock")))
    expect("back", 'the internal clock again: its tempo "119.4" in the BPM box, not the followed 100',
           both(shows("119.4"), lacks("100")))
    expect("link", "Link chosen where [abl_link~] is missing: the transport names the clock that runs, not Link",
           both(shows("running - internal clock"), lambda texts: not any(" - Link" in t for t in texts)))
    expect("pedal", "the face names the pedal that captures", shows("sustain pedal loops, pedal 66 captures"))
    if args.show:
        for mark, texts in marks.items():
            print(f"== {mark}")
            print("\n".join(t for t in texts if t))
    return report(failures, CHECKS, console)


if __name__ == "__main__":
    sys.exit(main())
