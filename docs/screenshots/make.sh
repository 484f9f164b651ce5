#!/usr/bin/env bash
# Makes the screenshots of this folder on a private X server: in every shipped
# language the main window and the four settings tabs, the menu in Spanish and
# English, the smarthost test's answer for a port where nothing listens, its
# refusal of port 465 with STARTTLS, and the queue window over a small demo queue.
#   unshare --net -- bash -c 'ip link set lo up; docs/screenshots/make.sh build/quickPost'
# (the private network namespace keeps the relay's port away from other programs).
# The queue window needs the test build's demo (build/tests/queue_window_demo,
# configured with -DQP_TESTS=ON); without it that screenshot is left as it is.
set -euo pipefail
binary=$(realpath "${1:-build/quickPost}")
demo=$(dirname "$binary")/tests/queue_window_demo
here=$(cd "$(dirname "$0")" && pwd)
shot=/work/shared/tools/screenshot.sh
[[ -x $shot ]] || shot="$here/screenshot.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_in() {  # language, output name, window regex, keys, more settings lines (optional)
    local dir="$work/$1"
    rm -rf "$dir" && mkdir -p "$dir/lang"
    cp "$binary" "$dir/quickPost"
    cp "$here/../../lang/"*.ini "$dir/lang/"
    printf '[Configuration]\r\nLanguage=%s\r\nPort=2525\r\nLeft=40\r\nTop=40\r\nWidth=560\r\nHeight=300\r\n%b' "$1" "${5:-}" \
        | iconv -f UTF-8 -t CP1252 >"$dir/Configuracion"  # the settings file is Windows-1252
    # A busy machine may show the window late: a second and a third try wait longer.
    local wait
    for wait in 3 6 10; do
        XDG_RUNTIME_DIR="$dir" "$shot" "$here/$2.png" --wait $wait --window "$3" --keys "$4" -- "$dir/quickPost" && break
        [[ $wait == 10 ]] && return 1
    done
    mogrify -trim +repage "$here/$2.png"  # the screen around the windows is black
}

declare -A suffix=([Español]=es [English]=en [Français]=fr [Deutsch]=de [Português]=pt [Italiano]=it)
for lang in Español English Français Deutsch Português Italiano; do
    s=${suffix[$lang]}
    run_in "$lang" "main-$s" "Corvid Mail" ""
    [[ $s == es || $s == en ]] && run_in "$lang" "menu-$s" "Corvid Mail" "Tab Tab space"
    run_in "$lang" "settings-general-$s" "Corvid Mail" "Tab space"
    run_in "$lang" "settings-advanced-$s" "Corvid Mail" "Tab space ctrl+Tab"
    run_in "$lang" "settings-headers-$s" "Corvid Mail" "Tab space ctrl+Tab ctrl+Tab"
    run_in "$lang" "settings-delivery-$s" "Corvid Mail" "Tab space ctrl+Tab ctrl+Tab ctrl+Tab"
done
run_in Español settings-delivery-test-es "Corvid Mail" "Tab space ctrl+Tab ctrl+Tab ctrl+Tab alt+p" \
    'SmartHost=127.0.0.1\r\nSmartHostPort=9\r\nSmartHostSecurity=none\r\n'
run_in Español settings-delivery-mismatch-es "Corvid Mail" "Tab space ctrl+Tab ctrl+Tab ctrl+Tab alt+p" \
    'SmartHost=smtp.example.net\r\nSmartHostPort=465\r\nSmartHostSecurity=starttls\r\n'

if [[ -x $demo ]]; then
    XDG_RUNTIME_DIR="$work" "$shot" "$here/queue-window.png" --wait 3 --window "quickPost" -- "$demo" Español
    mogrify -trim +repage "$here/queue-window.png"
fi
