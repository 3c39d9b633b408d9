#!/usr/bin/env python3
"""Runs the front-end abstractions (abstractions/) in the real pd, headless,
on Pd's logical time, and compares what they send with each case's transcript.

A case is a text file, front/<behaviour>.case:

    # what the case shows (comment lines are ignored)
    @object tandrel-clock 120   the box under test, found on the abstractions'
                                path, tests/pd/front (test probes) or beside
                                the external
    @outlets 2                  how many of its outlets are printed (default 1)
    @beside tandrel-panel-row 1 0   another box in the patch, made before the
                                one under test (again for more)
    @verbose                    pd runs with -verbose, as the package check
                                does (Pd 0.53 posts some warnings only then);
                                its start-up lines and its loader's search
                                are left out of the transcript
    @receivers name ...         receivers whose messages are printed
    > start                     a message to the box's left inlet (the word
                                nan stands for that float)
    @wait 500                   Pd's logical time runs on 500 ms
    @folder sub                 the patch lies in a folder below pd's working
                                folder, which the transcript calls $WORK
    @library                    the abstractions are copied beside the patch,
                                which then lies in a library folder of its own
    @home Documents             HOME is $WORK/home (made), with the folders
                                named after @home made in it
    @not-on windows reason      the case cannot run in a Pd of that system: it
                                is skipped, and the runner says why
    @prefixed                   the library lies in $WORK/lib/tandrel (the
                                abstractions and the object), $WORK/lib on
                                the path: [tandrel/tandrel-midi] finds it
    @flags -nostdpath           more options for pd
    @midifile songs/loops.mid   after pd quits, what this file (below $WORK)
                                holds, read with mido (tests/tools/
                                midi_summary.py), one "midi: ..." line each;
                                "midi: no file" when there is none. Put it
                                after the last step
    out0: 0                     what is expected next, in order

The transcript holds every line pd prints, in order: each "> message" and
"@wait N" as it happens, "outK: ..." for what outlet K sends, "<receiver>: ..."
for a receiver, and every console line. pd runs with -batch, so a wait of an
hour of logical time takes as long as the computer needs, not an hour.

A case fails when the transcript differs, on a timeout, a crash or a non-zero
exit; "couldn't create" and errors fail it unless the case expects them.
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_cases import Patch, escape, run_pd  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# What pd says under -verbose whatever the patch: how it started, where it looked.
VERBOSE_OWN = re.compile(r"Pd-\d+\.\d+\S* \(.*\) compiled (for )?.*|float precision = \d+ bits|"
                         r"input channels = \d+, output channels = \d+|tried .* and (succeeded|failed)")
ROOT = os.path.dirname(os.path.dirname(HERE))
MIDI_SUMMARY = os.path.join(ROOT, "tests", "tools", "midi_summary.py")


def fmt(ms):
    return str(int(ms)) if ms == int(ms) else str(ms)


class Case:
    def __init__(self, path):
        self.name = os.path.splitext(os.path.basename(path))[0]
        self.object = None
        self.outlets = 1
        self.receivers = []
        self.folder = None
        self.library = False
        self.prefixed = False
        self.home = None
        self.beside = []
        self.verbose = False
        self.not_on = {}
        self.flags = []
        self.midifiles = []
        self.steps = []  # ("send", text) or ("wait", ms)
        self.expected = []
        with open(path) as f:
            for line in f.read().splitlines():
                if not line.strip() or line.startswith("#"):
                    continue
                if line.startswith("@"):
                    word, _, rest = line[1:].partition(" ")
                    rest = rest.strip()
                    if word == "object":
                        self.object = rest
                    elif word == "outlets":
                        self.outlets = int(rest)
                    elif word == "receivers":
                        self.receivers = rest.split()
                    elif word == "folder":
                        self.folder = rest
                    elif word == "library":
                        self.library = True
                    elif word == "prefixed":
                        self.prefixed = True
                    elif word == "beside":
                        self.beside.append(rest)
                    elif word == "verbose":
                        self.verbose = True
                    elif word == "not-on":
                        system, _, why = rest.partition(" ")
                        self.not_on[system] = why.strip()
                    elif word == "home":
                        self.home = rest.split()
                    elif word == "flags":
                        self.flags += rest.split()
                    elif word == "midifile":
                        self.midifiles.append(rest)
                        self.expected.append(line.strip())
                    elif word == "wait":
                        self.steps.append(("wait", float(rest)))
                        self.expected.append(line.strip())
                    else:
                        raise SystemExit(f"{path}: unknown directive @{word}")
                elif line.startswith("> "):
                    self.steps.append(("send", line[2:].strip()))
                    self.expected.append(line.strip())
                else:
                    self.expected.append(line)
        if not self.object:
            raise SystemExit(f"{path}: no @object")


def patch_for(case):
    patch = Patch()
    add, connect = patch.add, patch.connect

    for k, text in enumerate(case.beside):
        add(f"#X obj {300 + 200 * k} 10 {text};")
    inlet = add("#X obj 10 10 r front-in;")
    box = add(f"#X obj 10 40 {case.object};")
    connect(inlet, 0, box, 0)
    for k in range(case.outlets):
        p = add(f"#X obj {10 + 100 * k} 100 print out{k};")
        connect(box, k, p, 0)
    patch.print_receivers(case.receivers + ["front-mark"], 400)

    # The script runs as a chain of message boxes, one per stretch between
    # waits, each wait a [delay] that starts the next stretch.
    source = add("#X obj 10 200 loadbang;")
    stretch = []
    for k, (kind, value) in enumerate(case.steps):
        stretch.append(f"; front-mark {k}")
        if kind == "send" and "nan" in value.split():
            # Pd reads no NaN from text: it is computed, as [expr] gives one.
            trigger = add(f"#X obj 300 {200 + 30 * k} r front-nan-{k};")
            nan = add("#X obj 300 200 expr sqrt(-1);")
            words = " ".join("$1" if w == "nan" else w for w in value.split())
            send = add(f"#X msg 300 200 {escape('; front-in ' + words)};")
            connect(trigger, 0, nan, 0)
            connect(nan, 0, send, 0)
            stretch.append(f"; front-nan-{k} bang")
        elif kind == "send":
            stretch.append(f"; front-in {value}")
        else:
            box_ = add(f"#X msg 10 230 {escape(' '.join(stretch))};")
            connect(source, 0, box_, 0)
            delay = add(f"#X obj 10 260 delay {fmt(value)};")
            connect(source, 0, delay, 0)
            source, stretch = delay, []
    stretch.append("; pd quit")
    last = add(f"#X msg 10 290 {escape(' '.join(stretch))};")
    connect(source, 0, last, 0)
    return patch.text()


def transcript(case, lines):
    result = []
    for line in lines:
        if line.startswith("front-mark: "):
            kind, value = case.steps[int(line.split()[1])]
            result.append("> " + value if kind == "send" else f"@wait {fmt(value)}")
        else:
            result.append(line)
    return result


# The name of the object's binary that Pd of each system loads.
BINARY = {"linux": "tandrel.pd_linux", "windows": "tandrel.dll"}


def run_case(args, path):
    case = Case(path)
    if args.system in case.not_on:
        return case.name, [], case.not_on[args.system]
    if case.home is not None and args.system == "windows":
        # wine gives a program the user folder of its prefix, whatever the environment says
        raise SystemExit(f"{case.name}: @home cannot be given to a Pd under wine: "
                         f"add \"@not-on windows <reason>\" to the case")
    with tempfile.TemporaryDirectory(prefix="tandrel-front-") as work:
        folder = os.path.join(work, case.folder) if case.folder else work
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "case.pd"), "w") as f:
            f.write(patch_for(case))
        if case.library:
            abstractions = os.path.join(ROOT, "abstractions")
            for name in os.listdir(abstractions):
                shutil.copy(os.path.join(abstractions, name), folder)
        path = args.path
        paths = ["-path", os.path.join(ROOT, "abstractions"), "-path", os.path.join(HERE, "front")]
        if case.prefixed:
            lib = os.path.join(work, "lib", "tandrel")
            os.makedirs(lib)
            abstractions = os.path.join(ROOT, "abstractions")
            for name in os.listdir(abstractions):
                shutil.copy(os.path.join(abstractions, name), lib)
            # the binary of either precision: each Pd loads its own
            for name in os.listdir(args.path):
                if name == BINARY[args.system] or re.fullmatch(r"tandrel\.linux-\w+-64\.so", name):
                    os.symlink(os.path.join(args.path, name), os.path.join(lib, name))
            # nothing else on the path: the library is found by its folder only
            path, paths = os.path.join(work, "lib"), []
        env = None
        if case.home is not None:
            env = dict(os.environ, HOME=os.path.join(work, "home"))
            for sub in ["."] + case.home:
                os.makedirs(os.path.join(work, "home", sub), exist_ok=True)
        if case.verbose:
            paths = ["-verbose"] + paths
        lines, problem = run_pd(args.pd, path, [os.path.join(folder, "case.pd")], work, env=env, extra=paths + case.flags)
        if case.verbose:
            lines = [l for l in lines if not VERBOSE_OWN.fullmatch(l)]
        lines = [l.replace(os.path.realpath(work), "$WORK").replace(work, "$WORK") for l in lines]
        got = transcript(case, lines)
        for name in case.midifiles:
            # mido is Debian's, seen by Debian's python only
            summary = subprocess.run([args.mido_python, MIDI_SUMMARY, os.path.join(work, name)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            got += [f"@midifile {name}"] + ["midi: " + l for l in summary.stdout.splitlines()]
    if args.show:
        print("\n".join(got))
    expects = "\n".join(case.expected)
    problems = [problem] if problem else []
    if "couldn't create" in "\n".join(got) and "couldn't create" not in expects:
        problems.append("an object couldn't be created")
    if got != case.expected:
        problems.append("the transcript differs (- expected, + got):\n" + "\n".join(
            difflib.unified_diff(case.expected, got, "expected", "got", lineterm="", n=3)))
    if any(l.startswith("error:") for l in got) and "error:" not in expects:
        problems.append("an error was posted")
    return case.name, problems, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True, help="the folder that holds tandrel.pd_linux")
    parser.add_argument("--mido-python", default="/usr/bin/python3",
                        help="a python that imports mido, for @midifile")
    parser.add_argument("--show", action="store_true", help="print each case's transcript")
    parser.add_argument("--system", default="linux", choices=sorted(BINARY), help="the system of the pd")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    args.path = os.path.abspath(args.path)
    folder = os.path.join(HERE, "front")
    files = args.files or sorted(
        os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".case"))
    failed = skipped = 0
    for f in files:
        name, problems, why = run_case(args, f)
        if why:
            print(f"skip {name}: not on {args.system}: {why}")
            skipped += 1
            continue
        print(("FAIL " if problems else "ok   ") + name)
        for p in problems:
            print("  " + p.replace("\n", "\n  "))
        failed += bool(problems)
    print(f"{len(files) - failed - skipped} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    # 77: ctest's mark of a skipped test (SKIP_RETURN_CODE)
    return 1 if failed else 77 if skipped == len(files) else 0


if __name__ == "__main__":
    sys.exit(main())
