#!/usr/bin/env python3
"""Installs the package through Pd's own package manager, as a Pd user does,
and opens it in a new Pd, both with Pd's GUI under Xvfb.

    deken_install.py --pd PD --build BUILD --deken DEKEN_PLUGIN_FOLDER [--tcllib TCLLIB_FOLDER]

The package is made from the build's install with the project's own script
(the native package, x86-64's two binaries and its tool). A fresh user (an
empty HOME) starts Pd with the deken plugin's folder on its path (Debian's
pd-deken, which scripts/run unpacks) and a plugin of the test's own
(deken/install_dek-plugin.tcl), which installs the package as "Install DEK
file..." does, into ~/.local/lib/pd/extra (made first: the plugin unpacks only
into a folder that is there), keeping the file: it unpacks with the unzip
program, and again for another fresh user with tcllib's zipfile::decode
(which pd-deken recommends) when --tcllib names its folder. It fails when
the plugin does not read the package's name, version and processors, finds it
not for this Pd, unzips it another way than asked or does not install it; when
the file is gone, or the folder lacks the object or the tool, or the tool does
not run. A new Pd with no -path then opens a patch of the user's with
[tandrel 4] and every abstraction, and asks for the help of each as a
right-click > Help does: it fails when Pd prints a complaint or a help window
does not open.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
sys.dont_write_bytecode = True  # the source tree stays as checked out
sys.path.insert(0, os.path.join(SOURCE, "tests", "package"))
from check_packages import PD_OWN_LINES, abstractions_of, box_of, printers_of, tool_of  # noqa: E402

TIMEOUT = 60
# The objects of the user's patch lie this far apart, each asked for its help
# at its top left corner (a panel is smaller than this).
STEP = 500


def user_patch(folder, abstractions):
    """[tandrel 4] and each abstraction as its help patch makes it, then, a
    second after loading, the help of each through the canvas, as the GUI's
    popup menu asks for it."""
    boxes = ["tandrel 4"] + [box_of(folder, name) for name in abstractions]
    lines = ["#N canvas 0 0 600 400 12;\n", "#X declare -stdpath tandrel;\n",
             "#X obj 300 10 declare -stdpath tandrel;\n"]
    lines += [f"#X obj 20 {20 + STEP * n} {box};\n" for n, box in enumerate(boxes)]
    helps = " ".join(f"\\; pd-mine.pd done-popup 2 22 {24 + STEP * n}" for n in range(len(boxes)))
    first = 1 + len(boxes)
    lines += ["#X obj 300 40 loadbang;\n", "#X obj 300 70 delay 1000;\n", f"#X msg 300 100 {helps};\n",
              f"#X connect {first} 0 {first + 1} 0;\n", f"#X connect {first + 1} 0 {first + 2} 0;\n"]
    return "".join(lines), boxes


class Display:
    def __init__(self):
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.name = ":" + self.xvfb.stdout.readline().decode().strip()

    def windows(self):
        found = subprocess.run(["xdotool", "search", "--name", "."], env=dict(os.environ, DISPLAY=self.name),
                               stdout=subprocess.PIPE, text=True).stdout.split()
        names = []
        for w in found:
            n = subprocess.run(["xdotool", "getwindowname", w], env=dict(os.environ, DISPLAY=self.name),
                               stdout=subprocess.PIPE, text=True).stdout.strip()
            if n:
                names.append(n)
        return names

    def close(self):
        self.xvfb.kill()
        self.xvfb.wait()


def make_package(build, work):
    stage = os.path.join(work, "stage")
    subprocess.run(["cmake", "--install", build, "--prefix", stage], check=True, stdout=subprocess.DEVNULL)
    folder = os.path.join(stage, "lib", "pd-externals", "tandrel")
    subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "make_dek.py"), "--out",
                    os.path.join(work, "dist"), f"--tool=Linux-amd64={stage}/bin/tandrel-file",
                    f"{folder}=Linux-amd64-32=l_amd64", f"{folder}=Linux-amd64-64=linux-amd64-64.so"],
                   check=True, stdout=subprocess.DEVNULL)
    return glob.glob(os.path.join(work, "dist", "*.dek"))[0]


def system_has_tcllib():
    """Whether the machine's own Tcl finds tcllib's zip decoder: then the
    plugin takes it wherever it runs, and the unzip program is not tried."""
    try:
        tcl = subprocess.run(["tclsh"], input="exit [catch {package require zipfile::decode}]\n", text=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return False
    return tcl.returncode == 0


def install(args, display, dek, home, work, tcllib=None):
    """Pd's deken plugin installs the package, unpacking it with the unzip
    program or, given its folder, tcllib's zipfile::decode; returns the
    problems."""
    into = os.path.join(home, ".local", "lib", "pd", "extra")
    # The plugin unpacks only into a folder that is there (it makes one only
    # when it asks for it in a dialog), and Pd makes none.
    os.makedirs(into)
    report = home + ".report"
    env = dict(os.environ, HOME=home, DISPLAY=display.name, TANDREL_DEKEN_DEK=dek,
               TANDREL_DEKEN_INTO=into, TANDREL_DEKEN_REPORT=report)
    env.pop("TCLLIBPATH", None)
    if tcllib:
        env["TCLLIBPATH"] = tcllib
    with open(home + ".log", "w+") as log:
        pd = subprocess.Popen([args.pd, "-noprefs", "-nosound", "-nomidi", "-stderr", "-path", args.deken,
                               "-path", os.path.join(HERE, "deken")], cwd=home, env=env, stdout=log,
                              stderr=subprocess.STDOUT)
        try:
            pd.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            # a failed install waits on a message box
            windows = display.windows()
            pd.kill()
            pd.wait()
            log.seek(0)
            return [f"the deken plugin did not finish within {TIMEOUT} s; windows: {windows}\n{log.read()}"]
        log.seek(0)
        printed = log.read()
    if not os.path.exists(report):
        return [f"the test's plugin wrote no report: did the deken plugin load?\n{printed}"]
    with open(report) as f:
        said = dict(line.split(" ", 1) for line in f.read().splitlines() if " " in line)
    print("\n".join(f"deken: {k} {v}" for k, v in said.items()))
    problems = []
    name = os.path.basename(dek)
    for key, want in [("name", "tandrel"), ("archs", "Linux-amd64-32 Linux-amd64-64"), ("installable", "1")]:
        if said.get(key) != want:
            problems.append(f"the deken plugin reads {key} {said.get(key)!r} of {name}, not {want!r}")
    unzipper = "tcllib" if tcllib or system_has_tcllib() else "unzip"
    if said.get("unzipper") != unzipper:
        problems.append(f"the deken plugin would unzip with {said.get('unzipper')!r}, not {unzipper!r}")
    if not re.fullmatch(r"\d+\.\d+\.\d+", said.get("version", "")):
        problems.append(f"the deken plugin reads no version in {name}: {said.get('version')!r}")
    if "Successfully installed 'tandrel'" not in said.get("said", ""):
        problems.append(f"the deken plugin did not install it: {said.get('said') or said.get('failed')}")
    if not os.path.exists(dek):
        problems.append("the package file is gone (keep was asked)")
    folder = os.path.join(into, "tandrel")
    for f in ["tandrel.l_amd64", "tandrel-help.pd", tool_of("Linux-amd64-32")]:
        if not os.path.isfile(os.path.join(folder, f)):
            problems.append(f"no {f} in {folder} after the install")
    tool = os.path.join(folder, tool_of("Linux-amd64-32"))
    if os.path.isfile(tool):
        try:
            run = subprocess.run([tool, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
            if run.returncode != 0:
                problems.append(f"{tool_of('Linux-amd64-32')} --help ended with status {run.returncode}")
        except OSError as e:
            problems.append(f"{tool_of('Linux-amd64-32')} does not run: {e}")
    return problems


def open_helps(args, display, home, work):
    """A new Pd makes [tandrel 4] and every abstraction and opens their helps."""
    folder = os.path.join(home, ".local", "lib", "pd", "extra", "tandrel")
    abstractions = abstractions_of(os.listdir(folder))
    text, boxes = user_patch(folder, abstractions)
    with open(os.path.join(home, "mine.pd"), "w") as f:
        f.write(text)
    printers = printers_of(folder)
    helps = [f"{b.split()[0]}-help.pd" for b in boxes]
    env = dict(os.environ, HOME=home, DISPLAY=display.name)
    with open(os.path.join(work, "helps.log"), "w+") as log:
        pd = subprocess.Popen([args.pd, "-noprefs", "-nosound", "-nomidi", "-stderr", "-open", "mine.pd"],
                              cwd=home, env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + TIMEOUT
        while True:
            windows = display.windows()
            missing = [h for h in helps if not any(w.startswith(h) for w in windows)]
            if not missing or time.time() > deadline or pd.poll() is not None:
                break
            time.sleep(0.5)
        time.sleep(1)
        pd.kill()
        pd.wait()
        log.seek(0)
        lines = [l for l in log.read().splitlines() if l.strip()]
    problems = [f"no window of {h} opened (windows: {windows})" for h in missing]
    allowed = [re.compile(p) for p in PD_OWN_LINES + [r"tandrel \S+: .*"] +
               [rf"{re.escape(p)}:( .*)?" for p in sorted(printers)]]
    complaints = [l for l in lines if not any(p.fullmatch(l) for p in allowed)]
    if complaints:
        problems.append("pd posted:\n" + "\n".join(complaints))
    if not any(re.match(r"tandrel \S+: ", l) for l in lines):
        problems.append("pd did not load tandrel (no banner)")
    if not problems:
        print(f"ok   a new Pd made {', '.join(boxes)} and opened {', '.join(helps)}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--build", required=True)
    parser.add_argument("--deken", required=True, help="the folder of deken-plugin.tcl")
    parser.add_argument("--tcllib", help="a folder of Tcl packages that holds tcllib")
    args = parser.parse_args()
    args.deken = os.path.abspath(args.deken)
    with tempfile.TemporaryDirectory(prefix="tandrel-deken-") as work:
        dek = make_package(os.path.abspath(args.build), work)
        display = Display()
        problems = []
        try:
            for n, tcllib in enumerate([None] + ([os.path.abspath(args.tcllib)] if args.tcllib else [])):
                home = os.path.join(work, f"home{n}")
                os.makedirs(home)
                found = install(args, display, dek, home, work, tcllib)
                problems += found
                if not found:
                    print(f"ok   the deken plugin installed {os.path.basename(dek)} into ~/.local/lib/pd/extra, "
                          f"unpacked with {'tcllib' if tcllib else 'unzip'}")
                    if n == 0:
                        problems += open_helps(args, display, home, work)
        finally:
            display.close()
    for p in problems:
        print("FAIL " + p.replace("\n", "\n  "))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
