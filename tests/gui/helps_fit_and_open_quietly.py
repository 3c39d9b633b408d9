#!/usr/bin/env python3
"""Checks the help patches and examples as a laptop's user meets them: every
window (subpatches too) within 1280 x 720, every box beginning inside its
window and every comment ending there, no [declare] of a folder that is not
beside the patch, and nothing printed when the patch opens in the real pd but
the library's version line.

usage: helps_fit_and_open_quietly.py --pd PD --path BUILD PATCH...
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

MAX_W, MAX_H = 1280, 720
CHAR_W = 7  # a character of Pd's font at size 12


def canvases(text):
    """Yields (name, width, height, boxes) for every canvas of a patch; a box
    is (x, y, kind, text)."""
    stack = []
    for chunk in re.split(r"(?<!\\);\s*\n", text):
        words = chunk.split()
        if not words:
            continue
        if words[0] == "#N" and words[1] == "canvas":
            stack.append((" ".join(words[6:-1]) or "main", int(words[4]), int(words[5]), []))
        elif words[0] == "#X" and words[1] == "restore":
            done = stack.pop()
            yield done
            stack[-1][3].append((int(words[2]), int(words[3]), "restore", " ".join(words[4:])))
        elif words[0] == "#X" and words[1] in ("obj", "msg", "text", "floatatom", "symbolatom", "listbox"):
            stack[-1][3].append((int(words[2]), int(words[3]), words[1], " ".join(words[4:])))
    yield from stack


def layout_problems(path):
    problems = []
    text = open(path).read()
    for name, w, h, boxes in canvases(text):
        if w > MAX_W or h > MAX_H:
            problems.append(f"window {name} is {w} x {h}")
        for x, y, kind, words in boxes:
            if x > w - 40 or y > h - 20:
                problems.append(f"{name}: {kind} at {x} {y} begins outside the window of {w} x {h}: {words[:40]}")
            m = re.search(r", f (\d+)$", words)
            if kind == "text" and m and x + CHAR_W * int(m.group(1)) > w:
                problems.append(f"{name}: the comment at {x} {y} ends outside the window: {words[:40]}")
    for folder in re.findall(r"^#X declare (.*);", text, re.M):
        words = folder.split()
        for flag, value in zip(words, words[1:]):
            if flag == "-path" and not os.path.isdir(os.path.join(os.path.dirname(path), value)):
                problems.append(f"declares -path {value}, which is not beside it")
    return problems


def printed(pd, path, patch):
    quit_patch = "#N canvas 0 0 200 100 12;\n#X obj 10 10 loadbang;\n#X msg 10 40 \\; pd quit;\n#X connect 0 0 1 0;\n"
    with tempfile.TemporaryDirectory(prefix="tandrel-help-") as work:
        with open(os.path.join(work, "quit.pd"), "w") as f:
            f.write(quit_patch)
        out = subprocess.run(["timeout", "30", pd, "-batch", "-noprefs", "-nrt", "-nosound", "-nomidi",
                              "-stderr", "-path", path, "-open", os.path.abspath(patch), "-open", "quit.pd"],
                             cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
    lines = out.decode("utf-8", "replace").splitlines()
    return [l for l in lines if l.strip() and not re.match(r"^tandrel \S+: a multi-track MIDI looper$", l)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True)
    parser.add_argument("patches", nargs="+")
    args = parser.parse_args()
    failed = 0
    for patch in args.patches:
        problems = layout_problems(patch) + [f"prints: {l}" for l in printed(args.pd, args.path, patch)]
        name = os.path.basename(patch)
        if problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print("  " + p)
        else:
            print(f"ok   {name}")
    print(f"{len(args.patches) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
