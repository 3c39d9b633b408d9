#!/usr/bin/env python3
"""Makes a deken package from installed library folders, with no download.

    make_dek.py --out DIR FOLDER=ARCH=SUFFIX [FOLDER=ARCH=SUFFIX ...]

Each FOLDER is the library folder that `cmake --install` made for one
processor (`<prefix>/lib/pd-externals/tandrel`), ARCH its deken name
(`Linux-arm64-32`, `Windows-amd64-32`) and SUFFIX the file ending that Pd's
loader looks for on that processor alone (`l_arm64`, `m_amd64`). The binary is
the folder's `NAME.pd_linux` (`NAME.dll` on Windows) for a Pd of 32-bit floats, and for double precision (`Linux-amd64-64`) the one
already named for pd64 (`NAME.linux-amd64-64.so`). One folder may serve
several ARCHs; the folders must hold the same files but for the binaries. The
`tandrel-file` tool that the same install put into `<prefix>/bin/` goes into
the package too, as `bin/SYSTEM-MARCH/tandrel-file` (`.exe` on Windows). The
package is one zip with the folder `tandrel/` at its top, every binary in it
under its own ending, and is written to

    DIR/NAME[vVERSION](ARCH)(ARCH)....dek      the package
    DIR/NAME[vVERSION](ARCH)(ARCH)....dek.txt  its objects, NAME<TAB>description
    DIR/NAME[vVERSION](ARCH)(ARCH)....dek.sha256

with NAME, VERSION and the library's description read from the meta file. The
objects are the library and every abstraction with a help patch beside it,
described by the first comment of that help patch that says more than its name.
"""

import argparse
import hashlib
import os
import re
import sys
import zipfile

# A fixed date for every entry, so that the same files make the same package.
STAMP = (2020, 1, 1, 0, 0, 0)


def meta_fields(path):
    fields = {}
    with open(path) as f:
        for m in re.finditer(r"#X text \d+ \d+ (\w+) (.*?);\n", f.read(), re.S):
            fields[m.group(1)] = unescape(m.group(2))
    return fields


def unescape(text):
    text = re.sub(r"\s*\\([,;])", r"\1", text).replace("\\$", "$")
    return " ".join(text.split())


def files_of(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(root, n)
            found[os.path.relpath(path, folder)] = path
    return found


def description_of(help_patch, name):
    """The first comment of a help patch that says more than the object's name."""
    with open(help_patch) as f:
        for m in re.finditer(r"#X text \d+ \d+ (.*?)(?:, f \d+)?;\n", f.read(), re.S):
            text = unescape(m.group(1)).lstrip("- ")
            if text and text != name and len(text.split()) > 2:
                return text
    return f"abstraction of the {name.split('-')[0]} library"


def tool_of(arch):
    """Where a package keeps the tandrel-file of a deken ARCH: bin/linux-amd64/tandrel-file."""
    system, march, _ = arch.split("-")
    return f"bin/{system.lower()}-{march}/tandrel-file" + (".exe" if system == "Windows" else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("builds", nargs="+", metavar="FOLDER=ARCH=SUFFIX")
    args = parser.parse_args()
    builds = [b.split("=") for b in args.builds]
    if any(len(b) != 3 for b in builds):
        raise SystemExit("each build is FOLDER=ARCH=SUFFIX")

    first = builds[0][0]
    meta = [n for n in os.listdir(first) if n.endswith("-meta.pd")]
    if len(meta) != 1:
        raise SystemExit(f"{first}: no single *-meta.pd")
    fields = meta_fields(os.path.join(first, meta[0]))
    name, version = fields["NAME"], fields["VERSION"]
    if re.search(r"[][()]", version):
        raise SystemExit(f"version {version!r}: deken allows no brackets in it")
    binaries = re.compile(rf"{re.escape(name)}\.(pd_linux|linux-\w+-64\.so|dll)")

    def binary(arch, suffix):
        if arch.startswith("Windows-"):
            return f"{name}.dll"
        return f"{name}.{suffix}" if arch.endswith("-64") else f"{name}.pd_linux"

    shared = {rel: path for rel, path in files_of(first).items() if not binaries.fullmatch(rel)}
    for folder, arch, suffix in builds:
        files = files_of(folder)
        if binary(arch, suffix) not in files:
            raise SystemExit(f"{folder}: no {binary(arch, suffix)}")
        others = {rel: path for rel, path in files.items() if not binaries.fullmatch(rel)}
        if set(others) != set(shared):
            raise SystemExit(f"{folder} and {first} hold different files")
        for rel, path in others.items():
            if open(path, "rb").read() != open(shared[rel], "rb").read():
                raise SystemExit(f"{path} differs from {shared[rel]}")

    entries = dict(shared)
    for folder, arch, suffix in builds:
        entries[f"{name}.{suffix}"] = os.path.join(folder, binary(arch, suffix))
        # The tool beside the library, one for each system, from the same
        # install (<prefix>/bin beside <prefix>/lib/pd-externals/NAME).
        tool = tool_of(arch)
        built = os.path.join(folder, "..", "..", "..", "bin", os.path.basename(tool))
        if not os.path.exists(built):
            raise SystemExit(f"{folder}: no {os.path.normpath(built)} beside it")
        entries[tool] = os.path.normpath(built)

    objects = [(name, fields.get("DESCRIPTION", name))]
    for rel in sorted(entries):
        stem = rel[:-3]
        if rel.endswith(".pd") and "/" not in rel and not stem.endswith(("-help", "-meta")):
            # One without a help patch is a part of another, not an object to look up.
            helpfile = os.path.join(first, f"{stem}-help.pd")
            if os.path.exists(helpfile):
                objects.append((stem, description_of(helpfile, stem)))

    base = f"{name}[v{version}]" + "".join(f"({arch})" for _, arch, _ in builds) + ".dek"
    os.makedirs(args.out, exist_ok=True)
    dek = os.path.join(args.out, base)
    with zipfile.ZipFile(dek, "w", zipfile.ZIP_DEFLATED) as z:
        dirs = sorted({os.path.dirname(rel) for rel in entries} | {""})
        for d in dirs:
            info = zipfile.ZipInfo(f"{name}/{d}/".replace("//", "/"), STAMP)
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, b"")
        for rel in sorted(entries):
            path = entries[rel]
            info = zipfile.ZipInfo(f"{name}/{rel}", STAMP)
            info.external_attr = (0o100755 if os.access(path, os.X_OK) else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(info, f.read())

    with open(dek + ".txt", "w") as f:
        f.writelines(f"{obj}\t{text}\n" for obj, text in objects)

    with open(dek, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(dek + ".sha256", "w") as f:
        f.write(f"{digest}  {base}\n")
    print(f"{dek} ({os.path.getsize(dek)} bytes, {len(entries)} files, {len(objects)} objects)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
