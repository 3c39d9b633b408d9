#!/usr/bin/env python3
"""Types into Pd's real GUI under Xvfb, as a user would (xdotool), and checks
that only the keys typed into the looper's own window, in run mode, with no box
taking them, play [tandrel-midi]; the states it prints tell what happened.

usage: typing_reaches_the_looper_window.py --pd PD --path BUILD
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from gui_report import report

# [tandrel-midi] at (20, 20) of the patch: its panel's beats box is at
# (200, 79) of the panel, 28 x 16 pixels
PATCH = """#N canvas 0 0 700 500 12;
#X obj 20 20 tandrel-midi 4 120;
#X obj 400 300 print states;
#X obj 400 200 loadbang;
#X msg 400 230 typing 1;
#X floatatom 400 100 5 0 0 0 - - - 0;
#X connect 0 2 1 0;
#X connect 2 0 3 0;
#X connect 3 0 0 0;
"""
# a patch of its own whose comments name the receivers of panels: typing into
# its window must reach no looper shown elsewhere
FORGER = "#N canvas 0 0 500 400 12;\n" + "".join(
    f"#X text {20 + 100 * (n % 4)} {20 + 20 * (n // 4)} tandrel-typing-{1000 + n};\n" for n in range(60))
BEATS_BOX = (20 + 200 + 12, 20 + 79 + 8)
ATOM_BOX = (400 + 15, 100 + 8)
MENU = 30


class Session:
    def __init__(self, args, work):
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        display = self.xvfb.stdout.readline().decode().strip()
        self.env = dict(os.environ, DISPLAY=":" + display)
        with open(os.path.join(work, "looper.pd"), "w") as f:
            f.write(PATCH)
        with open(os.path.join(work, "forger.pd"), "w") as f:
            f.write(FORGER)
        self.log = open(os.path.join(work, "pd.log"), "w+")
        self.pd = subprocess.Popen([args.pd, "-noprefs", "-nosound", "-nomidi", "-stderr", "-path",
                                    args.path, "-open", "looper.pd", "-open", "forger.pd"], cwd=work, env=self.env,
                                   stdout=self.log, stderr=subprocess.STDOUT)
        self.window = self.xdo("search", "--sync", "--name", "looper.pd").split()[0]
        self.xdo("windowmove", self.window, "0", "0")
        # opened last, it holds the keyboard; the looper's window was opened first
        self.forger = self.xdo("search", "--sync", "--name", "forger.pd").split()[0]
        self.xdo("windowmove", self.forger, "720", "0")
        time.sleep(1.5)

    def xdo(self, *words):
        return subprocess.run(["xdotool", *words], env=self.env, check=True, timeout=20,
                              stdout=subprocess.PIPE).stdout.decode()

    def click(self, window, x, y):
        # the canvas lies below the window's menu bar
        self.xdo("mousemove", "--window", window, str(x), str(y + MENU), "click", "1")
        time.sleep(0.2)

    def type(self, *keys):
        for k in keys:
            if k.startswith("key:"):
                self.xdo("key", "--delay", "60", k[4:])
            else:
                self.xdo("type", "--delay", "60", k)
        time.sleep(0.6)

    def states(self):
        self.log.flush()
        self.log.seek(0)
        return [l.strip() for l in self.log if l.startswith("states:")]

    def close(self):
        self.pd.kill()
        self.pd.wait()
        self.xvfb.kill()
        self.xvfb.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True)
    args = parser.parse_args()
    args.path = os.path.abspath(args.path)
    failures = []
    with tempfile.TemporaryDirectory(prefix="tandrel-gui-") as work:
        s = Session(args, work)
        try:

            def expect(what, want):
                got = s.states()[4:]
                if got != want:
                    failures.append(f"{what}: states {got}, expected {want}")

            # an empty spot of the looper's window, opened before another, in run
            # mode: the keys play
            s.click(s.window, 600, 450)
            s.type("2", " ")
            expect("2 and space in the looper's window, not opened last", ["states: 2 playing 4"])
            # the window whose comments look like panels: nothing
            s.click(s.forger, 450, 380)
            s.type("3", " ", "m", "key:shift+BackSpace")
            expect("typing into a window with no panel", ["states: 2 playing 4"])
            # another window, a box being edited: nothing
            s.xdo("key", "ctrl+n")
            other = s.xdo("search", "--sync", "--name", "Untitled").split()[0]
            s.xdo("windowmove", other, "700", "500")
            time.sleep(0.5)
            s.click(other, 100, 100)
            s.xdo("key", "ctrl+1")
            s.type("metro 50", "key:BackSpace", "0", "key:shift+BackSpace", "0", " ")
            s.click(other, 300, 250)
            expect("typing into another window's box", ["states: 2 playing 4"])
            # the looper's own beats box after a click: its digits are its own
            s.click(s.window, *BEATS_BOX)
            s.type("8", "key:BackSpace", "1", "key:Return")
            s.click(s.window, 600, 450)
            s.type("m")
            expect("typing 1 into the beats box, then m", ["states: 2 playing 4", "states: 2 muted 4"])
            # an atom box of the same window after a click: the same
            s.click(s.window, *ATOM_BOX)
            s.type("1", "key:Return")
            s.click(s.window, 600, 450)
            s.type("m")
            expect("typing 1 into an atom box, then m",
                   ["states: 2 playing 4", "states: 2 muted 4", "states: 2 playing 4"])
            # edit mode: nothing
            # (Pd's answer to ctrl+e sets the window's edit mode in the GUI: a key
            # typed before it comes back would still be in run mode)
            s.xdo("key", "ctrl+e")
            time.sleep(0.6)
            s.type("m", "key:shift+BackSpace")
            s.xdo("key", "ctrl+e")
            time.sleep(0.6)
            expect("edit mode", ["states: 2 playing 4", "states: 2 muted 4", "states: 2 playing 4"])
            # clearing takes Shift+Backspace; a plain Backspace, Delete or x is typing
            s.type("key:BackSpace", "key:Delete", "x")
            expect("Backspace, Delete, x", ["states: 2 playing 4", "states: 2 muted 4", "states: 2 playing 4"])
            s.type("key:shift+BackSpace")
            expect("Shift+Backspace", ["states: 2 playing 4", "states: 2 muted 4", "states: 2 playing 4", "states: 2 idle 0"])
        finally:
            s.close()
            s.log.seek(0)
            log = s.log.read()
    return report(failures, 8, log)


if __name__ == "__main__":
    sys.exit(main())
