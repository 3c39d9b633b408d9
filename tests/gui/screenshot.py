#!/usr/bin/env python3
"""Opens patches in Pd's real GUI under Xvfb, on a screen of a laptop's size,
and saves what a person sees as a PNG (Pillow's grab of the X display).

usage: screenshot.py --pd PD --path BUILD --out SHOT.png [--wait S] [--send MSG]... PATCH...
"""

import argparse
import os
import subprocess
import sys
import time

from PIL import ImageGrab


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--wait", type=float, default=3.0)
    parser.add_argument("--screen", default="1366x768")
    parser.add_argument("--send", action="append", default=[], help="a message sent once the patches are open")
    parser.add_argument("patches", nargs="+")
    args = parser.parse_args()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", args.screen + "x24"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    env = dict(os.environ, DISPLAY=display)
    opens = []
    for p in args.patches:
        opens += ["-open", os.path.abspath(p)]
    sends = []
    for m in args.send:
        sends += ["-send", m]
    pd = subprocess.Popen([args.pd, "-noprefs", "-nosound", "-nomidi", "-stderr",
                           "-path", os.path.abspath(args.path), *opens, *sends],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        time.sleep(args.wait)
        ImageGrab.grab(xdisplay=display).save(args.out)
    finally:
        pd.kill()
        out = pd.communicate()[0].decode(errors="replace")
        xvfb.kill()
        xvfb.wait()
    sys.stdout.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
