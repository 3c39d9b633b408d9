#!/usr/bin/env bash
# Where `cmake --install BUILD` puts the library folder and the tool when a
# normal user runs it: into the user's own Pd folder (and ~/.local/bin)
# without a prefix, under the prefix with one. The user configures, builds (the light build) and installs a copy of
# the sources in a folder of the user's own, as the README says; as root that
# user is nobody, who may not read the clone itself (root's home, a folder of
# mode 0700), so the copy is made first, readable by all.
#   check_install.sh SOURCE
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
chmod 755 "$work"
mkdir -p "$work/home" "$work/src"
# The tracked files and the new ones, not the build folders that .gitignore names.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 cp --parents -t "$work/src")
else
    tar -C "$src" --exclude='./build*' --exclude=./dist --exclude=./fuzz-out -cf - . |
        tar -C "$work/src" -xf -
fi
chmod -R a+rX "$work/src"
chmod a+rwx "$work/home"
user() {
    "${as_user[@]}" env HOME="$work/home" "$@"
}
user cmake -S "$work/src" -B "$work/home/build" >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)} \
    user cmake --build "$work/home/build" >/dev/null
# and beside it the binary for double-precision Pd, where the build makes one
double=
[ "$(uname -m)" = x86_64 ] && double=tandrel.linux-amd64-64.so
failed=0
expect() {  # expect FOLDER TOOL HOW: the library folder and the tool the last install made
    local f
    for f in tandrel.pd_linux $double tandrel-help.pd tandrel-meta.pd LICENSE README.md docs/tool.md; do
        if [ ! -f "$1/$f" ]; then
            echo "FAIL cmake --install $3: no $1/$f"
            failed=1
            return
        fi
    done
    if ! user "$2" --help >/dev/null; then
        echo "FAIL cmake --install $3: no tool $2 that runs"
        failed=1
        return
    fi
    echo "ok   cmake --install $3 puts the library into $1 and the tool into $(dirname "$2")"
}
user cmake --install "$work/home/build" >/dev/null
expect "$work/home/.local/lib/pd/extra/tandrel" "$work/home/.local/bin/tandrel-file" "as a normal user"
user cmake --install "$work/home/build" --prefix "$work/home/prefix" >/dev/null
expect "$work/home/prefix/lib/pd-externals/tandrel" "$work/home/prefix/bin/tandrel-file" "--prefix DIR"
if [ -e "$work/home/.local/lib/pd-externals" ] || [ -e "$work/home/prefix/lib/pd/extra" ]; then
    echo "FAIL an install went to both places"
    failed=1
fi
exit $failed
