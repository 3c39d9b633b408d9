#!/usr/bin/env python3
"""Draws the folders of src/ with their includes as arrows, lowest layer first,
and fails when an arrow runs back up: when two folders use each other, through
any number of others. A folder's layer is one above the highest it uses.

    draw_layers.py SRC           the drawing as text, exit 1 on a cycle
    draw_layers.py SRC --dot     the same as a graph for Graphviz's dot
    draw_layers.py --self-test   a small tree with a cycle must be refused
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def arrows(src):
    """{folder: {folder it includes: the first file that does, and what}}."""
    uses = {}
    for folder in sorted(os.listdir(src)):
        top = os.path.join(src, folder)
        if not os.path.isdir(top):
            continue
        uses.setdefault(folder, {})
        for root, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    continue
                path = os.path.join(root, name)
                with open(path, errors="replace") as f:
                    for m in INCLUDE.finditer(f.read()):
                        other = m.group(1)
                        if other != folder and os.path.isdir(os.path.join(src, other)):
                            uses[folder].setdefault(other, "%s includes %s" % (
                                os.path.relpath(path, src), m.group(0).split('"')[1]))
    return uses


def cycle(uses):
    """One cycle of folders as a list that starts and ends with the same one, or None."""
    state, stack = {}, []

    def visit(a):
        state[a] = "open"
        stack.append(a)
        for b in sorted(uses[a]):
            if state.get(b) == "open":
                return stack[stack.index(b):] + [b]
            if b not in state:
                found = visit(b)
                if found:
                    return found
        stack.pop()
        state[a] = "done"
        return None

    for a in sorted(uses):
        if a not in state:
            found = visit(a)
            if found:
                return found
    return None


def layers(uses):
    level = {}

    def of(a):
        if a not in level:
            level[a] = 0
            level[a] = 1 + max((of(b) for b in uses[a]), default=-1)
        return level[a]

    for a in uses:
        of(a)
    return level


def draw(uses, dot=False):
    if dot:
        lines = ["digraph src {", "  rankdir=BT;"]
        for a in sorted(uses):
            lines.append('  "%s";' % a)
            lines += ['  "%s" -> "%s";' % (a, b) for b in sorted(uses[a])]
        return "\n".join(lines + ["}"])
    level = layers(uses)
    width = max(len(a) for a in uses)
    lines = ["src/ by layer, lowest first (an arrow: includes)"]
    for a in sorted(uses, key=lambda a: (level[a], a)):
        used = " ".join(sorted(uses[a], key=lambda b: (level[b], b)))
        lines.append(("  %d  %-*s%s" % (level[a], width, a, "  -> " + used if used else "")).rstrip())
    return "\n".join(lines)


def check(src, dot=False):
    uses = arrows(src)
    found = cycle(uses)
    if found:
        print("an arrow runs back up, %s:" % " -> ".join(found))
        for a, b in zip(found, found[1:]):
            print("  %s" % uses[a][b])
        return 1
    print(draw(uses, dot))
    return 0


def self_test():
    with tempfile.TemporaryDirectory() as d:
        for folder, text in (("core", ""), ("io", ""), ("loopfile", '#include "core/A.h"\n#include "io/B.h"\n'),
                             ("storage", '#include "loopfile/C.h"\n')):
            os.makedirs(os.path.join(d, folder))
            with open(os.path.join(d, folder, "X.cpp"), "w") as f:
                f.write(text)
        if check(d) != 0:
            print("self-test: a tree without a cycle was refused")
            return 1
        # io now uses storage, which uses it through loopfile.
        with open(os.path.join(d, "io", "X.cpp"), "w") as f:
            f.write('#include "storage/FileQueue.h"\n')
        if check(d) != 1 or cycle(arrows(d)) != ["io", "storage", "loopfile", "io"]:
            print("self-test: the cycle io -> storage -> loopfile -> io went unseen")
            return 1
    print("self-test: the cycle is found")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(check(sys.argv[1], "--dot" in sys.argv[2:]))
