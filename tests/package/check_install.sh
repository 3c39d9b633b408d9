#!/usr/bin/env bash
# Where `cmake --install BUILD` puts the library folder when a normal user runs
# it: into the user's own Pd folder without a prefix, under the prefix with
# one. As root the check runs as the user nobody, who may write the build's
# install manifest and nothing else of it.
#   check_install.sh BUILD
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    touch "$build/install_manifest.txt"
    chmod a+rw "$build/install_manifest.txt"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
mkdir -p "$work/home"
chmod a+x "$work"
chmod a+rwx "$work/home"
failed=0
expect() {  # expect FOLDER: the library folder the last install made
    local f
    for f in tandrel.pd_linux tandrel-help.pd tandrel-meta.pd LICENSE README.md; do
        if [ ! -f "$1/$f" ]; then
            echo "FAIL cmake --install $2: no $1/$f"
            failed=1
            return
        fi
    done
    echo "ok   cmake --install $2 puts the library into $1"
}
"${as_user[@]}" env HOME="$work/home" cmake --install "$build" >/dev/null
expect "$work/home/.local/lib/pd/extra/tandrel" "as a normal user"
"${as_user[@]}" env HOME="$work/home" cmake --install "$build" --prefix "$work/home/prefix" >/dev/null
expect "$work/home/prefix/lib/pd-externals/tandrel" "--prefix DIR"
if [ -e "$work/home/.local/lib/pd-externals" ] || [ -e "$work/home/prefix/lib/pd/extra" ]; then
    echo "FAIL an install went to both places"
    failed=1
fi
exit $failed
