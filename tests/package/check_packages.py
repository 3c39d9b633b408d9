#!/usr/bin/env python3
"""Installs every deken package as a user would and opens it in the real pd.

    check_packages.py DIST --pd ARCH=PD [--pd ARCH=PD ...]

For each DIST/*.dek and each (ARCH) in its name, with each pd that runs ARCH
binaries (Linux-arm64-32=build-aarch64/pd, a qemu wrapper; --pd again for the
same ARCH adds another Pd version, Linux-amd64-64 is pd64): the package is
unpacked into ~/.local/lib/pd/extra of an empty home folder (HOME points at a
temporary folder), and that pd, started with no -path, opens a patch of the
user's own with [tandrel 4], which exports a MIDI file and saves its loops, and every abstraction,
every help patch and example of the package, and a patch that quits. It fails
when pd prints anything but its own start-up lines and the banner
(PD_OWN_LINES: "connection failed" fails it as an error does), writes no MIDI
file, loads the binary from elsewhere than the one named for its processor,
or posts the version banner other than once; when the
binary needs a library beyond the C and C++ runtimes; when the package lacks
the tool of that system (bin/SYSTEM/tandrel-file, SYSTEM the ARCH without its
float size), or the tool needs more, or cannot tell what the saved loops hold
(run with --emulator SYSTEM=COMMAND, such as qemu, where given, and under wine
for Windows); when the help patch does
not show the version; or when the package's folder, its name, its objects
file or its checksum file lack something that deken and Pd expect.
"""

import argparse
import glob
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pd"))
from run_cases import pd_wording  # noqa: E402  Pd's own lines, in one form for every version

TIMEOUT = 120  # pd under qemu, opening every patch
# What a binary may need: the C and C++ runtimes that every Linux with Pd has.
# Anything else would load here, where it is installed, and not for a user.
RUNTIME = re.compile(r"(libc|libm|libdl|libpthread|libstdc\+\+)\.so\.\d+|libgcc_s\.so\.1|ld-linux.*")
# The ending Pd 0.53's loader looks for on each processor alone.
SUFFIX = {"Linux-amd64-32": "l_amd64", "Linux-arm64-32": "l_arm64", "Linux-armv7-32": "l_arm",
          "Linux-amd64-64": "linux-amd64-64.so", "Linux-arm64-64": "linux-arm64-64.so",
          "Windows-amd64-32": "m_amd64"}
# On Windows: the system's own DLLs and Pd's, which every Windows with Pd has.
WINDOWS_RUNTIME = re.compile(r"(kernel32|msvcrt|user32|advapi32|ws2_32|pd)\.dll", re.I)
# A Windows Pd (pd.com) runs under wine, in a wine prefix of the check's own:
# a user who has installed nothing, whose Pd folder is %AppData%/Pd.
WINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "wine.sh")

# All that pd may print besides the library's banner (which must come once)
# and what the package's own [print] boxes print (the demo plays as it opens):
# its own lines under -verbose, as each version words them, and its loader's
# search. Any other line, "connection failed" and "couldn't create" among
# them, is a complaint that fails the package.
PD_OWN_LINES = [
    r"Pd-\d+\.\d+\S* \(.*\) compiled (for )?.*",
    r"input channels = \d+, output channels = \d+",
    r"float precision = (32|64) bits",
    r"tried .* and (succeeded|failed)",
]

# As Pd saves a patch with a [declare]: the declaration first, then the boxes.
# The object exports its (empty) loops as it loads: the MIDI writer is inside
# it; and saves them, for the package's tool to read.
USER_PATCH = """#N canvas 0 0 400 200 12;
#X declare -stdpath tandrel;
#X obj 10 10 declare -stdpath tandrel;
#X obj 10 40 tandrel 4;
#X obj 200 10 loadbang;
#X msg 200 40 export loops.mid 120;
#X msg 200 70 save loops.tdl;
#X connect 2 0 3 0;
#X connect 3 0 1 0;
#X connect 2 0 4 0;
#X connect 4 0 1 0;
"""
QUIT_PATCH = """#N canvas 0 0 200 100 12;
#X obj 10 10 loadbang;
#X msg 10 40 \\; pd quit;
#X connect 0 0 1 0;
"""


def abstractions_of(files):
    """The abstractions a user makes: those with a help patch beside them (the
    others are parts of these)."""
    return sorted(f[:-8] for f in files if f.endswith("-help.pd") and "/" not in f and
                  f[:-8] + ".pd" in files)


def examples_of(folder):
    """The patches a user opens: neither help patch, meta file nor abstraction,
    nor a part that another patch of the library names (in a box, or in a
    message that makes one)."""
    names = [f for f in os.listdir(folder) if f.endswith(".pd")]
    others = [f for f in names if not f.endswith(("-help.pd", "-meta.pd"))]
    texts = {}
    for f in others:
        with open(os.path.join(folder, f)) as p:
            texts[f] = p.read()
    return sorted(f[:-3] for f in others if f[:-3] not in abstractions_of(names) and
                  not any(re.search(rf"(?<![\w-]){re.escape(f[:-3])}(?![\w-])", t)
                          for g, t in texts.items() if g != f))


def tool_of(arch):
    """Where the package holds the tool for the system of ARCH."""
    return f"bin/{arch.rsplit('-', 1)[0]}/tandrel-file" + (".exe" if arch.startswith("Windows-") else "")


def foreign_libraries(binary, windows):
    """The libraries that BINARY needs beyond what every system with Pd has, or
    a text that says it cannot be read."""
    if windows:
        dynamic = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", binary], stdout=subprocess.PIPE,
                                 text=True)
        needed = re.findall(r"DLL Name: (\S+)", dynamic.stdout)
        extras = [n for n in needed if not WINDOWS_RUNTIME.fullmatch(n)]
    else:
        dynamic = subprocess.run(["readelf", "-d", binary], stdout=subprocess.PIPE, text=True)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*?)\]", dynamic.stdout)
        extras = [n for n in needed if not RUNTIME.fullmatch(n)]
    if dynamic.returncode != 0 or not needed:
        return f"cannot read {os.path.basename(binary)}"
    return extras


def check_folder(names, lib, arch, objects):
    """What the zip must hold for deken and for Pd; returns the problems."""
    problems = []
    tops = {n.split("/")[0] for n in names}
    if tops != {lib}:
        problems.append(f"the zip's top holds {sorted(tops)}, not the one folder {lib}/")
    files = {n[len(lib) + 1:] for n in names if not n.endswith("/")}
    for needed in [f"{lib}.{SUFFIX[arch]}", f"{lib}-meta.pd", f"{lib}-help.pd", "LICENSE",
                   "README.md", "docs/tool.md", tool_of(arch)]:
        if needed not in files:
            problems.append(f"{lib}/{needed} is missing")
    for p in abstractions_of(files):
        if p not in objects:
            problems.append(f"the objects file does not list {p}")
    for p in objects:
        if p != lib and p not in abstractions_of(files):
            problems.append(f"the objects file lists {p}, which the package does not hold")
    if lib not in objects:
        problems.append(f"the objects file does not list {lib}")
    return problems


def box_of(folder, name):
    """The abstraction NAME as its help patch makes it, with its arguments."""
    with open(os.path.join(folder, f"{name}-help.pd")) as f:
        m = re.search(rf"#X obj \d+ \d+ ({re.escape(name)}(?: [^;]*)?)[;,]", f.read())
    return m.group(1) if m else name


def printers_of(folder):
    """The names of the package's own [print]s, which may print as it opens."""
    printers = set()
    for f in os.listdir(folder):
        if f.endswith(".pd"):
            with open(os.path.join(folder, f)) as p:
                printers |= set(re.findall(r"#X obj \d+ \d+ print ([^\s;,]+)", p.read()))
    return printers


def user_patch(folder, abstractions):
    """The user's patch: [tandrel 4], and each abstraction made as its help patch makes it."""
    lines = [USER_PATCH]
    for n, name in enumerate(abstractions):
        lines.append(f"#X obj 10 {70 + 30 * n} {box_of(folder, name)};\n")
    return "".join(lines)


def read_objects(path):
    objects = {}
    with open(path) as f:
        for n, line in enumerate(f.read().splitlines(), 1):
            name, tab, text = line.partition("\t")
            if not tab or not name or not text.strip():
                raise SystemExit(f"{path}:{n}: not NAME<TAB>description: {line!r}")
            objects[name] = text
    return objects


def native_path(path, prefix):
    """The path here of a path that a Pd under wine names: C: is the prefix's
    drive_c, Z: the root."""
    path = path.replace("\\", "/")
    if re.match(r"[cC]:/", path):
        return os.path.join(prefix, "drive_c", path[3:])
    if re.match(r"[zZ]:/", path):
        return path[2:]
    return path


def wine_path(path, prefix):
    """The path that a Pd under wine knows a file here by: the one its search
    path gives for the files of the prefix (through Z:, a second name of each
    would make Pd load an abstraction twice)."""
    drive = os.path.join(prefix, "drive_c") + os.sep
    return "C:/" + path[len(drive):] if path.startswith(drive) else path


def check(dek, arch, pd, emulator):
    base = os.path.basename(dek)
    m = re.fullmatch(r"([\w-]+)\[v([^][()]+)\]((?:\([\w-]+\))+)\.dek", base)
    if not m:
        return [f"{base} is not named NAME[vVERSION](ARCH)....dek"]
    lib, version = m.group(1), m.group(2)
    if not os.path.exists(dek + ".txt"):
        return [f"{base}.txt, the objects file, is missing"]
    objects = read_objects(dek + ".txt")
    # Pd's package manager compares the whole checksum file, trimmed, with the digest
    with open(dek, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    if not os.path.exists(dek + ".sha256"):
        return [f"{base}.sha256, the checksum file, is missing"]
    with open(dek + ".sha256") as f:
        if f.read().strip().lower() != digest:
            return [f"{base}.sha256 does not hold the package's SHA-256 digest alone, as deken reads it"]
    windows = arch.startswith("Windows-")
    with tempfile.TemporaryDirectory(prefix="tandrel-home-") as home:
        prefix = os.path.join(home, "wine")
        if windows:
            # Made by a first start of pd, whose user folder it then holds.
            subprocess.run(["timeout", str(TIMEOUT), WINE, prefix, pd, "-version"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            users = [u for u in glob.glob(os.path.join(prefix, "drive_c", "users", "*"))
                     if os.path.basename(u) != "Public"]
            if len(users) != 1:
                return [f"wine made no single user folder in {prefix}"]
            extra = os.path.join(users[0], "AppData", "Roaming", "Pd")
        else:
            extra = os.path.join(home, ".local", "lib", "pd", "extra")
        os.makedirs(extra, exist_ok=True)
        with zipfile.ZipFile(dek) as z:
            names = z.namelist()
            problems = check_folder(names, lib, arch, objects)
            for n in names:
                if n.endswith(".pd") and re.search(rb"@[A-Z_]+@", z.read(n)):
                    problems.append(f"{n} holds a placeholder the build did not replace")
            helptext = z.read(f"{lib}/{lib}-help.pd").decode() if not problems else ""
            if not problems and not re.search(rf"#X text [^;]*\b{re.escape(version)}\b", helptext):
                problems.append(f"{lib}-help.pd does not show the version {version}")
            if problems:
                return problems
            z.extractall(extra)
            for info in z.infolist():  # extractall keeps no file modes
                os.chmod(os.path.join(extra, info.filename), (info.external_attr >> 16) & 0o777)
        folder = os.path.join(extra, lib)
        binary = os.path.join(folder, f"{lib}.{SUFFIX[arch]}")
        tool = os.path.join(folder, tool_of(arch))
        for b in binary, tool:
            extras = foreign_libraries(b, windows)
            if extras:
                return [extras if isinstance(extras, str) else
                        f"{os.path.relpath(b, folder)} needs libraries a user may not have: {extras}"]
        if not windows and not os.access(tool, os.X_OK):
            return [f"{tool_of(arch)} is not executable once unpacked"]
        printers = printers_of(folder)
        patches = [os.path.join(folder, f) for f in sorted(os.listdir(folder))
                   if f.endswith("-help.pd")]
        patches += [os.path.join(folder, f"{e}.pd") for e in examples_of(folder)]
        abstractions = abstractions_of(os.listdir(folder))
        for name, text in [("mine.pd", user_patch(folder, abstractions)), ("quit.pd", QUIT_PATCH)]:
            with open(os.path.join(home, name), "w") as f:
                f.write(text)
        # -verbose names the file each object was loaded from.
        command = ["timeout", str(TIMEOUT)] + ([WINE, prefix] if windows else []) + [pd, "-batch", "-verbose", "-noprefs", "-nrt",
                   "-nosound", "-nomidi", "-open", "mine.pd"]
        for p in patches:
            command += ["-open", wine_path(p, prefix) if windows else p]
        command += ["-open", "quit.pd"]
        env = dict(os.environ, HOME=home)
        done = subprocess.run(command, cwd=home, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        # the package's tool reads what the object saved
        runner = [WINE, prefix] if windows else emulator
        info = subprocess.run(["timeout", str(TIMEOUT)] + runner + [tool, "info", "loops.tdl"], cwd=home,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        info_text = info.stdout.decode("utf-8", "replace")
        if windows:
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix))
        exported = os.path.join(home, "loops.mid")
        midi = False
        if os.path.exists(exported):
            with open(exported, "rb") as f:
                midi = f.read(4) == b"MThd"
    lines, loaded = [], False
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        line = pd_wording(line)
        tried = re.fullmatch(r"tried (.*) and succeeded", line)
        if tried and os.path.normpath(native_path(tried.group(1), prefix)) == binary:
            loaded = True
        if line.strip():
            lines.append(line)
    problems = [] if loaded else [f"pd did not load {lib}/{lib}.{SUFFIX[arch]}"]
    if not midi:
        problems.append("the user's patch exported no MIDI file (loops.mid)")
    if info.returncode != 0 or not re.search(r"\b4 tracks\b", info_text):
        problems.append(f"{tool_of(arch)} info loops.tdl ended with status {info.returncode}, "
                        f"not telling of 4 tracks:\n{info_text.strip()}")
    if done.returncode != 0:
        problems.append(f"pd ended with status {done.returncode}")
    banner = [l for l in lines if re.match(rf"{lib} \S+: ", l)]
    if len(banner) != 1 or not banner[0].startswith(f"{lib} {version}: "):
        problems.append(f"the banner is {banner}, not once \"{lib} {version}: ...\"")
    allowed = [re.compile(p) for p in PD_OWN_LINES + [rf"{re.escape(lib)} \S+: .*"] +
               [rf"{re.escape(name)}:( .*)?" for name in sorted(printers)]]
    complaints = [l for l in lines if not any(p.fullmatch(l) for p in allowed)]
    if complaints:
        problems.append("pd posted:\n" + "\n".join(complaints))
    if problems:
        problems.append("pd printed:\n" + "\n".join(l for l in lines if not l.startswith("tried ")))
    else:
        made = " ".join([f"{lib} 4 (export, save, {tool_of(arch)} info)"] + abstractions)
        version = next((l.split()[0] for l in lines if l.startswith("Pd-")), "pd")
        print(f"ok   {base} on {arch} in {version}: {lib}.{SUFFIX[arch]}, mine.pd ({made}), " +
              ", ".join(os.path.relpath(p, folder) for p in patches))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("dist")
    parser.add_argument("--pd", action="append", default=[], metavar="ARCH=PD")
    parser.add_argument("--emulator", action="append", default=[], metavar="SYSTEM=COMMAND",
                        help="what runs the tool of SYSTEM (Linux-arm64): qemu-aarch64 -L ROOT")
    args = parser.parse_args()
    emulators = {system: command.split() for system, _, command in
                 (e.partition("=") for e in args.emulator)}
    pds = {}  # each processor's Pds: one arch may run in several versions
    for p in args.pd:
        arch, _, pd = p.partition("=")
        pds.setdefault(arch, []).append(pd if "/" not in pd else os.path.abspath(pd))
    deks = sorted(os.path.join(args.dist, f) for f in os.listdir(args.dist) if f.endswith(".dek"))
    if not deks:
        print(f"no package in {args.dist}")
        return 1
    failed = 0
    for dek in deks:
        archs = re.findall(r"\(([\w-]+)\)", os.path.basename(dek))
        for arch in archs:
            if arch not in pds or arch not in SUFFIX:
                runs = [(None, [f"no pd to load the {arch} binary: an untested binary is not shipped"])]
            else:
                emulator = emulators.get(arch.rsplit("-", 1)[0], [])
                runs = [(pd, check(dek, arch, pd, emulator)) for pd in pds[arch]]
            for pd, problems in runs:
                if problems:
                    failed += 1
                    print(f"FAIL {os.path.basename(dek)} on {arch}" + (f" in {pd}" if pd else ""))
                    for p in problems:
                        print("  " + p.replace("\n", "\n  "))
    print(f"{len(deks)} packages, {failed} runs failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
