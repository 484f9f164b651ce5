#!/usr/bin/env bash
# Makes the screenshots of this folder on a private X server: the main window in
# Spanish and English, its menu open, and the three settings tabs in both languages.
#   unshare --net -- bash -c 'ip link set lo up; docs/screenshots/make.sh build/quickPost'
# (the private network namespace keeps the relay's port away from other programs).
set -euo pipefail
binary=$(realpath "${1:-build/quickPost}")
here=$(cd "$(dirname "$0")" && pwd)
shot=/work/shared/tools/screenshot.sh
[[ -x $shot ]] || shot="$here/screenshot.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_in() {  # language, output name, window regex, keys
    local dir="$work/$1"
    rm -rf "$dir" && mkdir -p "$dir/lang"
    cp "$binary" "$dir/quickPost"
    cp "$here/../../lang/"*.ini "$dir/lang/"
    printf '[Configuration]\r\nLanguage=%s\r\nPort=2525\r\nLeft=40\r\nTop=40\r\nWidth=560\r\nHeight=300\r\n' "$1" >"$dir/Configuracion"
    XDG_RUNTIME_DIR="$dir" "$shot" "$here/$2.png" --wait 3 --window "$3" --keys "$4" -- "$dir/quickPost"
    mogrify -trim +repage "$here/$2.png"  # the screen around the windows is black
}

for lang in Español English; do
    case $lang in Español) s=es ;; *) s=en ;; esac
    run_in "$lang" "main-$s" "Corvid Mail" ""
    run_in "$lang" "menu-$s" "Corvid Mail" "Tab Tab space"
    run_in "$lang" "settings-general-$s" "Corvid Mail" "Tab space"
    run_in "$lang" "settings-advanced-$s" "Corvid Mail" "Tab space ctrl+Tab"
    run_in "$lang" "settings-headers-$s" "Corvid Mail" "Tab space ctrl+Tab ctrl+Tab"
done
