#!/usr/bin/env python3
"""Installs the package as a Pd user does, through Pd's own package manager:
Debian's deken plugin, in Pd's GUI under Xvfb, installs the .dek from a local
file (what its "Install DEK file..." does, ::deken::install_package, given the
user's folder and told to keep the file) into an empty home; then a new Pd,
with no -path, creates [tandrel 4] and [tandrel-midi 4 120] in a patch of the
user's and opens every help patch of the folder, posting nothing but the
library's line once.

usage: deken_installs_the_package.py --pd PD --build BUILD --deken DEKEN_PLUGIN_DIR
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))

PLUGIN = """# installs the package once the deken plugin has loaded, then quits
after 1500 {{
    if {{[catch {{::deken::install_package {{{dek}}} "" {{{extra}}} 1}} err]}} {{
        puts stderr "deken-test: $err"
    }}
    puts stderr "deken-test: done"
    pdsend "pd quit"
}}
"""

USER_PATCH = """#N canvas 0 0 500 300 12;
#X declare -stdpath tandrel;
#X obj 20 20 declare -stdpath tandrel;
#X obj 20 60 tandrel 4;
#X obj 20 100 tandrel-midi 4 120;
#X obj 250 20 loadbang;
#X msg 250 50 \\; pd quit;
#X connect 3 0 4 0;
"""


def make_package(build, work):
    stage = os.path.join(work, "stage")
    subprocess.run(["cmake", "--install", build, "--prefix", stage], check=True, stdout=subprocess.DEVNULL)
    folder = os.path.join(stage, "lib", "pd-externals", "tandrel")
    dist = os.path.join(work, "dist")
    subprocess.run([sys.executable, os.path.join(TOP, "scripts", "make_dek.py"), "--out", dist,
                    f"{folder}=Linux-amd64-32=l_amd64"], check=True, stdout=subprocess.DEVNULL)
    return glob.glob(os.path.join(dist, "*.dek"))[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pd", default="pd")
    parser.add_argument("--build", required=True)
    parser.add_argument("--deken", required=True, help="the folder of deken-plugin.tcl")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.deken, "deken-plugin.tcl")):
        print(f"skip: no deken-plugin.tcl in {args.deken}")
        return 77
    problems = []
    with tempfile.TemporaryDirectory(prefix="tandrel-deken-") as work:
        dek = make_package(os.path.abspath(args.build), work)
        home = os.path.join(work, "home")
        extra = os.path.join(home, ".local", "lib", "pd", "extra")
        os.makedirs(extra)
        plugins = os.path.join(work, "plugins")
        os.makedirs(plugins)
        with open(os.path.join(plugins, "tandrel-deken-test-plugin.tcl"), "w") as f:
            f.write(PLUGIN.format(dek=dek, extra=extra))
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1366x768x24"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        display = ":" + xvfb.stdout.readline().decode().strip()
        env = dict(os.environ, HOME=home, DISPLAY=display)
        try:
            gui = subprocess.run(["timeout", "60", args.pd, "-noprefs", "-nosound", "-nomidi", "-stderr",
                                  "-path", os.path.abspath(args.deken), "-path", plugins],
                                 cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        finally:
            xvfb.kill()
            xvfb.wait()
        said = gui.stdout.decode("utf-8", "replace")
        if [l for l in said.splitlines() if l.startswith("deken-test:")] != ["deken-test: done"]:
            problems.append("the deken plugin did not install the package:\n" + said)
        folder = os.path.join(extra, "tandrel")
        for needed in ["tandrel.l_amd64", "tandrel-help.pd", "tandrel-midi.pd", "bin/linux-amd64/tandrel-file"]:
            if not os.path.exists(os.path.join(folder, needed)):
                problems.append(f"the install holds no tandrel/{needed}")
        if not os.path.exists(dek):
            problems.append("the plugin removed the package file it was told to keep")
        if not problems:
            with open(os.path.join(home, "mine.pd"), "w") as f:
                f.write(USER_PATCH)
            helps = sorted(glob.glob(os.path.join(folder, "*-help.pd")))
            command = ["timeout", "60", args.pd, "-batch", "-noprefs", "-nrt", "-nosound", "-nomidi",
                       "-stderr"]
            for h in helps:
                command += ["-open", h]
            command += ["-open", "mine.pd"]
            run = subprocess.run(command, cwd=home, env=dict(os.environ, HOME=home),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            lines = [l for l in run.stdout.decode("utf-8", "replace").splitlines() if l.strip()]
            banner = [l for l in lines if re.fullmatch(r"tandrel \S+: a multi-track MIDI looper", l)]
            others = [l for l in lines if l not in banner]
            if len(banner) != 1:
                problems.append(f"the library's line came {len(banner)} times")
            if others:
                problems.append("a new pd posted:\n" + "\n".join(others))
            if not problems:
                print(f"ok   deken installed {os.path.basename(dek)} into {extra}; a new pd made "
                      f"[tandrel 4] and [tandrel-midi 4 120] and opened {len(helps)} helps")
    for p in problems:
        print("FAIL " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
