#!/usr/bin/env python3
"""Runs tandrel in the real pd, headless, and compares what it does with the
transcript of each case.

A case is a text file, cases/<behaviour>.case:

    # what the case shows (comment lines are ignored)
    @object tandrel 3           the object box (default: tandrel 12); a second
                                @object line adds a second box beside it
    @states                     print what the right outlet sends
    @receivers screenLine5 ...  the receivers that exist (default: all five)
    @answer 1 60 -> note 1 72 $1
                                a downstream object: a list that begins with
                                1 60 is answered with this message to the
                                object ($1 is what follows the matched words)
    @file name 00 06 ff         a file put in pd's working folder beforehand
    @folder name                a folder made there beforehand
    @readonly name              that file's write permission taken away
    @fifo name / @socket name   a FIFO / a bound Unix socket made there beforehand
    @link name target           a symbolic link made there beforehand
    @preload lib.so             pd runs with LD_PRELOAD of that file of --path
    @env NAME=value             pd runs with that environment variable
    @open-files N               pd may hold at most N files open at once
    @not-on windows reason      the case cannot run in a Pd of that system (one
                                line per system): the runner says so and why,
                                and counts it as skipped, not passed
    @afterwards name what       once pd has ended, name is a fifo, socket,
                                link or missing, or a file of that many bytes
    @temporaries N              once pd has ended, at most N temporary files
                                of a save (names with ".tmp") are left
    @realtime                   pd runs on real time, not -batch: each "> wait"
                                lets the file thread work that long
    @signal INT                 pd is not told to quit: once every message is
                                sent, it gets that signal (and may end with
                                the status its handler gives)
    > note 1 60 100             a message to the object
    > 2: capture                a message to the second object
    out: 1 60 100               what is expected next, in order
    [64] out: 16777217 60 100   expected only in a Pd of 64-bit floats (pd64);
                                [32], only in one of 32-bit floats

The transcript holds every line pd prints, in order: each "> message" as it
is sent, "out: ..." for a list from the left outlet, "state: ..." for one from the
right outlet with @states ("out2:", "state2:" for the second object),
"<receiver>: ..." for
what a receiver gets (screen lines quoted, so that blanks show), and every
console line. In a message the words nan, inf and -inf stand for those
floats, and "> ticks N" sends N ticks whose phases run on from the last
tick sent (0, 1, ... 23, 0, ...), "> ticks N every MS" sends them MS ms of
Pd's logical time apart, "> wait MS" lets that much time pass before the
next message, and "> repeat N message" sends the message N times, each # in
it replaced by the count from 0. "> open storage" makes
the folder "gate" beside the patch, which storage held by the shim
(TANDREL_FSYNC_GATE=gate) waits for: whatever waits on storage before then
waits for good, and the case fails.

With an answer the outlet feeds the answering object first and prints the
list afterwards, so a list sent from inside an answer prints before the one
that caused it.

A case fails when the transcript differs, on a timeout, a crash or a non-zero
exit; "couldn't create" and errors fail it unless the case expects them.
"--opens PATCH..." checks that patches open with no error at all.
"""

import argparse
import difflib
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile

RECEIVERS = ["screenLine3", "screenLine4", "screenLine5", "oscOutGate", "rackMsgs"]
SCREEN = {"screenLine3", "screenLine4", "screenLine5"}
SPECIAL = {"nan": "$1", "inf": "$2", "-inf": "$3"}
# A pd under qemu on two busy cores runs some twenty times slower than at home;
# a case that hangs is still caught, a minute later.
TIMEOUT = 60
BANNER = re.compile(r"tandrel \d+\.\d+\.\d+: ")


FLOAT_SIZE = re.compile(r"\[(32|64)\] ")


def float_size(pd):
    """The size of the floats that pd computes with: 16777217 is a float of
    its own only in 64 bits."""
    with tempfile.TemporaryDirectory(prefix="tandrel-pd-") as work:
        with open(os.path.join(work, "size.pd"), "w") as f:
            f.write("#N canvas 0 0 200 100 12;\n#X obj 10 10 loadbang;\n"
                    "#X msg 10 40 16777217;\n#X obj 10 70 - 16777216;\n"
                    "#X obj 10 100 print size;\n#X msg 100 10 \\; pd quit;\n"
                    "#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n#X connect 2 0 3 0;\n"
                    "#X connect 0 0 4 0;\n")
        done = subprocess.run(["timeout", str(TIMEOUT), pd, "-batch", "-noprefs", "-nrt", "-nosound",
                               "-nomidi", "size.pd"], cwd=work, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    return 64 if "size: 1" in done.stdout else 32


class Case:
    def __init__(self, path, floats=32):
        self.name = os.path.splitext(os.path.basename(path))[0]
        self.object = None
        self.more_objects = []
        self.states = False
        self.receivers = list(RECEIVERS)
        self.answer = None
        self.files = []
        self.made = []  # (kind, name, target)
        self.preload = None
        self.env = {}
        self.open_files = None
        self.afterwards = []
        self.signal = None
        self.realtime = False
        self.temporaries = None
        self.readonly = []
        self.messages = []  # (text as written, [messages to send])
        self.expected = []
        self.not_on = {}  # system: why the case cannot run there
        phase = 0
        with open(path) as f:
            for line in f.read().splitlines():
                if not line.strip() or line.startswith("#"):
                    continue
                if line.startswith("@"):
                    word, _, rest = line[1:].partition(" ")
                    if word == "object" and self.object:
                        self.more_objects.append(rest.strip())
                    elif word == "object":
                        self.object = rest.strip()
                    elif word == "states":
                        self.states = True
                    elif word == "receivers":
                        self.receivers = rest.split()
                    elif word == "answer":
                        match, _, msg = rest.partition("->")
                        self.answer = (match.split(), msg.strip())
                    elif word == "file":
                        name, *data = rest.split()
                        self.files.append((name, bytes.fromhex("".join(data))))
                    elif word in ("folder", "fifo", "socket", "link"):
                        name, *target = rest.split()
                        self.made.append((word, name, target[0] if target else None))
                    elif word == "preload":
                        self.preload = rest.strip()
                    elif word == "env":
                        name, _, value = rest.strip().partition("=")
                        self.env[name] = value
                    elif word == "open-files":
                        self.open_files = int(rest)
                    elif word == "readonly":
                        self.readonly.append(rest.strip())
                    elif word == "temporaries":
                        self.temporaries = int(rest)
                    elif word == "realtime":
                        self.realtime = True
                    elif word == "signal":
                        self.signal = rest.strip()
                    elif word == "not-on":
                        system, _, why = rest.strip().partition(" ")
                        self.not_on[system] = why.strip()
                    elif word == "afterwards":
                        name, what = rest.split()
                        self.afterwards.append((name, what))
                    else:
                        raise SystemExit(f"{path}: unknown directive @{word}")
                elif line.startswith("> "):
                    text = line[2:].strip()
                    words = text.split()
                    to = ""
                    if words[0] == "2:":
                        to, words = "2: ", words[1:]
                    if words[0] == "repeat":
                        sends = [to + " ".join(words[2:]).replace("#", str(i))
                                 for i in range(int(words[1]))]
                    elif words[0] == "ticks":
                        sends = []
                        every = words[3] if len(words) == 4 and words[2] == "every" else None
                        for k in range(int(words[1])):
                            if every and k:
                                sends.append(f"wait {every}")
                            sends.append(f"{to}tick {phase}")
                            phase = (phase + 1) % 24
                    else:
                        sends = [to + " ".join(words)]
                        if words[0] == "tick" and len(words) > 1 and words[1].isdigit():
                            phase = (int(words[1]) + 1) % 24
                    self.messages.append((text, sends))
                    self.expected.append("> " + text)
                else:
                    size = FLOAT_SIZE.match(line)
                    if not size:
                        self.expected.append(line)
                    elif int(size.group(1)) == floats:
                        self.expected.append(line[size.end():])
        self.object = self.object or "tandrel 12"


def escape(text):
    return text.replace("$", "\\$").replace(",", " \\, ").replace(";", " \\; ")


class Patch:
    """A patch built box by box: add() returns the box's number for connect()."""

    def __init__(self):
        self.objects, self.connects = [], []

    def add(self, line):
        self.objects.append(line)
        return len(self.objects) - 1

    def connect(self, a, outlet, b, inlet):
        self.connects.append(f"#X connect {a} {outlet} {b} {inlet};")

    def print_receivers(self, names, x):
        """A [print] for each receiver, under its own name."""
        for i, name in enumerate(names):
            r = self.add(f"#X obj {x + 120 * i} 10 r {name};")
            self.connect(r, 0, self.add(f"#X obj {x + 120 * i} 40 print {name};"), 0)

    def text(self):
        return "\n".join(["#N canvas 0 0 800 600 12;"] + self.objects + self.connects) + "\n"


def patch_for(case):
    patch = Patch()
    add, connect = patch.add, patch.connect

    inlet = add("#X obj 10 10 r tandrel-in;")
    box = add(f"#X obj 10 40 {case.object};")
    connect(inlet, 0, box, 0)
    out = add("#X obj 10 100 print out;")
    if getattr(case, "states", False):
        connect(box, 1, add("#X obj 100 70 print state;"), 0)
    for extra in getattr(case, "more_objects", []):
        box2 = add(f"#X obj 10 430 {extra};")
        connect(add("#X obj 10 400 r tandrel-in-2;"), 0, box2, 0)
        connect(box2, 0, add("#X obj 10 460 print out2;"), 0)
        if case.states:
            connect(box2, 1, add("#X obj 100 460 print state2;"), 0)
    if case.answer:
        words, msg = case.answer
        fan = add("#X obj 10 70 t a a;")
        connect(box, 0, fan, 0)
        connect(fan, 0, out, 0)
        source, outlet = fan, 1
        for w in words:
            match = add(f"#X obj 100 100 route {w};")
            connect(source, outlet, match, 0)
            source, outlet = match, 0
        reply = add(f"#X msg 100 130 \\; tandrel-in {escape(msg)};")
        connect(source, outlet, reply, 0)
    else:
        connect(box, 0, out, 0)
    patch.print_receivers(case.receivers + ["tandrel-mark"], 200)

    if any(text == "open storage" for _, sends in case.messages for text in sends):
        gate = add("#X obj 10 680 r tandrel-gate;")
        path = add("#X msg 10 710 symbol gate;")
        mkdir = add("#X obj 10 740 file mkdir;")
        connect(gate, 0, path, 0)
        connect(path, 0, mkdir, 0)

    # The script runs as message boxes, one for each stretch between waits;
    # the first at loadbang, each next one a [delay] after the one before.
    script, stretches = [], []
    for k, (_, sends) in enumerate(case.messages):
        script.append(f"; tandrel-mark {k}")
        for text in sends:
            inlet = "tandrel-in"
            if text.startswith("2: "):
                inlet, text = "tandrel-in-2", text[3:]
            if text.startswith("wait "):
                n = len(stretches)
                script.append(f"; tandrel-wait-{n} bang")
                stretches.append((script, text.split()[1]))
                script = []
            elif text == "open storage":
                script.append("; tandrel-gate bang")
            elif any(w in SPECIAL for w in text.split()):
                # Pd reads no NaN or infinity from text: compute them, from a
                # number beyond the double that pd64 holds as well.
                words = " ".join(SPECIAL.get(w, w) for w in text.split())
                trigger = add(f"#X obj 10 {300 + 30 * k} r tandrel-special-{k};")
                big = add(f"#X obj 10 {300 + 30 * k} f 1e+999;")
                fan = add("#X obj 10 300 t f f f;")
                neg = add("#X obj 10 300 * -1;")
                twice = add("#X obj 10 300 t f f;")
                minus = add("#X obj 10 300 -;")
                pack = add("#X obj 10 300 pack f f f;")
                send = add(f"#X msg 10 300 \\; {inlet} {escape(words)};")
                connect(trigger, 0, big, 0)
                connect(big, 0, fan, 0)
                connect(fan, 2, neg, 0)
                connect(neg, 0, pack, 2)
                connect(fan, 1, pack, 1)
                connect(fan, 0, twice, 0)
                connect(twice, 1, minus, 1)
                connect(twice, 0, minus, 0)
                connect(minus, 0, pack, 0)
                connect(pack, 0, send, 0)
                script.append(f"; tandrel-special-{k} bang")
            else:
                script.append(f"; {inlet} {text}")
    script.append("; tandrel-mark end" if getattr(case, "signal", None) else "; pd quit")
    start = add("#X obj 10 200 loadbang;")
    for n, (stretch, ms) in enumerate(stretches):
        run = add(f"#X msg 10 230 {escape(' '.join(stretch))};")
        connect(start, 0, run, 0)
        start = add(f"#X obj 10 200 r tandrel-wait-{n};")
        later = add(f"#X obj 10 200 delay {ms};")
        connect(start, 0, later, 0)
        start = later
    run = add(f"#X msg 10 230 {escape(' '.join(script))};")
    connect(start, 0, run, 0)
    return patch.text()


# Where Pd versions word their own console lines differently, the one form the
# transcripts use: the level a message had (0.53's "verbose(1): ") and the
# error that 0.55 makes of a box that could not be created. tandrel's own
# lines are never rewritten.
PD_WORDING = [
    (re.compile(r"^verbose\(\d+\): "), ""),
    (re.compile(r"^error: (\.\.\. couldn't create)$"), r"\1"),
]


def pd_wording(line):
    for pattern, form in PD_WORDING:
        line = pattern.sub(form, line)
    return line


def run_pd(pd, path, patches, cwd, env=None, extra=(), signal_name=None, open_files=None, realtime=False):
    command = ["timeout", str(TIMEOUT), pd, *(["-nogui"] if realtime else ["-batch"]), "-noprefs", "-nrt", "-nosound",
               "-nomidi", "-path", path, *extra]

    def limit():
        if open_files is not None:
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, hard))
    for p in patches:
        command += ["-open", p]
    if signal_name:
        # pd runs on until the signal, which goes to pd itself, not to timeout.
        command = command[2:]
        proc = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=env, preexec_fn=limit)
        output = b""
        for raw in proc.stdout:
            output += raw
            if raw.decode("utf-8", "replace").strip() == "tandrel-mark: end":
                proc.send_signal(getattr(signal, "SIG" + signal_name))
                break
        try:
            output += proc.communicate(timeout=TIMEOUT)[0]
        except subprocess.TimeoutExpired:
            proc.kill()
            output += proc.communicate()[0]
            proc.returncode = 124

        class Done:
            stdout, returncode = output, proc.returncode
        done = Done
    else:
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=env, preexec_fn=limit)
    lines = []
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        line = pd_wording(line)
        # The banner of the library's version, posted once as it loads; the
        # package test checks it.
        if BANNER.match(line):
            continue
        if line.strip():
            lines.append(line)
    if done.returncode == 124:
        problem = f"timed out after {TIMEOUT} s"
    elif done.returncode != 0 and not (signal_name and done.returncode in (1, -getattr(signal, "SIG" + signal_name))):
        problem = f"pd ended with status {done.returncode}"
    else:
        problem = None
    return lines, problem


def transcript(case, lines):
    result = []
    for line in lines:
        name, sep, rest = line.partition(": ")
        if line == "tandrel-mark: end":
            continue
        if line.startswith("tandrel-mark: "):
            result.append("> " + case.messages[int(line.split()[1])][0])
        elif line.rstrip(" ").endswith(":") and any(line.rstrip(" :").endswith(n) for n in SCREEN):
            result.append(line.rstrip(" ") + ' ""')
        elif sep and any(name.endswith(n) for n in SCREEN):
            result.append(f'{name}: "{rest}"')
        else:
            result.append(line)
    return result


def is_afterwards(path, what):
    if what == "missing":
        return not os.path.lexists(path)
    if what == "link":
        return os.path.islink(path)
    if not os.path.lexists(path):
        return False
    mode = os.lstat(path).st_mode
    if what == "fifo":
        return stat.S_ISFIFO(mode)
    if what == "socket":
        return stat.S_ISSOCK(mode)
    return stat.S_ISREG(mode) and os.path.getsize(path) == int(what)


# What a Pd on Windows (under wine here) cannot be given: POSIX's special
# files, LD_PRELOAD for the storage shim, and signals; a case that asks for one must
# say why it cannot run there.
NOT_ON = {"windows": {"fifo", "socket", "link", "preload", "signal"}}


def unsupported(case, system):
    """Why the case cannot run in a Pd of system, or None; an error if it
    needs what that system lacks without saying so."""
    if system in case.not_on:
        return case.not_on[system]
    needs = ({kind for kind, _, _ in case.made} | ({"preload"} if case.preload else set())
             | ({"signal"} if case.signal else set()))
    lacking = needs & NOT_ON.get(system, set())
    if lacking:
        raise SystemExit(f"{case.name}: needs {', '.join(sorted(lacking))}, which {system} lacks: "
                         f"add \"@not-on {system} <reason>\" to the case")
    return None


def run_case(args, path):
    case = Case(path, 32)
    why = unsupported(case, args.system)
    if why:
        return case.name, None, why
    case = Case(path, float_size(args.pd))
    with tempfile.TemporaryDirectory(prefix="tandrel-pd-") as work:
        for kind, name, target in case.made:
            where = os.path.join(work, name)
            if kind == "folder":
                os.mkdir(where)
            elif kind == "fifo":
                os.mkfifo(where)
            elif kind == "socket":
                with socket.socket(socket.AF_UNIX) as listener:
                    listener.bind(where)
            else:
                os.symlink(target, where)
        for name, data in case.files:
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        for name in case.readonly:
            os.chmod(os.path.join(work, name), 0o444)
        with open(os.path.join(work, "case.pd"), "w") as f:
            f.write(patch_for(case))
        env = dict(os.environ, **case.env)
        if case.preload:
            lib = os.path.join(args.path, case.preload)
            # A pd started by a wrapper script is the aarch64 one under
            # qemu-user, which hands QEMU_SET_ENV to it and to nothing else.
            with open(shutil.which(args.pd) or args.pd, "rb") as f:
                wrapped = f.read(2) == b"#!"
            if wrapped:
                env["QEMU_SET_ENV"] = "LD_PRELOAD=" + lib
            else:
                env["LD_PRELOAD"] = lib
        lines, problem = run_pd(args.pd, args.path, ["case.pd"], work, env,
                                signal_name=case.signal, open_files=case.open_files, realtime=case.realtime)
        left = [f"{name} is not {what} afterwards" for name, what in case.afterwards
                if not is_afterwards(os.path.join(work, name), what)]
        temporaries = [n for n in os.listdir(work) if ".tmp" in n]
        if case.temporaries is not None and len(temporaries) > case.temporaries:
            left.append(f"{len(temporaries)} temporary files are left: {' '.join(sorted(temporaries)[:5])}")
    got = transcript(case, lines)
    if args.show:
        print("\n".join(got))
    expects = "\n".join(case.expected)
    problems = ([problem] if problem else []) + left
    if "couldn't create" in "\n".join(got) and "couldn't create" not in expects:
        problems.append("an object couldn't be created")
    if got != case.expected:
        problems.append("the transcript differs (- expected, + got):\n" + "\n".join(
            difflib.unified_diff(case.expected, got, "expected", "got", lineterm="", n=3)))
    if any(l.startswith("error:") for l in got) and "error:" not in expects:
        problems.append("an error was posted")
    return case.name, problems, None


def check_opens(args, patch):
    quit_patch = "#N canvas 0 0 200 100 12;\n#X obj 10 10 loadbang;\n" \
                 "#X msg 10 40 \\; pd quit;\n#X connect 0 0 1 0;\n"
    with tempfile.TemporaryDirectory(prefix="tandrel-pd-") as work:
        with open(os.path.join(work, "quit.pd"), "w") as f:
            f.write(quit_patch)
        lines, problem = run_pd(args.pd, args.path, [os.path.abspath(patch), "quit.pd"], work)
    problems = [problem] if problem else []
    bad = [l for l in lines if "couldn't create" in l or "error" in l]
    if bad:
        problems.append("posted:\n" + "\n".join(lines))
    return os.path.basename(patch), problems, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--path", required=True, help="the folder that holds tandrel.pd_linux")
    parser.add_argument("--opens", action="store_true", help="only check that the patches open")
    parser.add_argument("--show", action="store_true", help="print each case's transcript")
    parser.add_argument("--system", default="linux", help="the system of the pd (linux, windows)")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    args.path = os.path.abspath(args.path)
    files = args.files or sorted(
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases", f)
        for f in os.listdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases"))
        if f.endswith(".case"))
    passed = failed = skipped = 0
    for f in files:
        name, problems, why = check_opens(args, f) if args.opens else run_case(args, f)
        if why:
            skipped += 1
            print(f"skip {name}: not on {args.system}: {why}")
        elif problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print("  " + p.replace("\n", "\n  "))
        else:
            passed += 1
            print(f"ok   {name}")
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    # 77: ctest's mark of a test that was skipped (SKIP_RETURN_CODE)
    return 1 if failed else 77 if skipped and not passed else 0


if __name__ == "__main__":
    sys.exit(main())
