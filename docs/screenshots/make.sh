#!/usr/bin/env bash
# Makes the screenshots of this folder on a private X server with a window
# manager (openbox), so that title bars show: in every shipped language the main
# window and the four settings tabs, the menu in Spanish and English, the font
# chooser in Spanish, the smarthost test's answer for a port where nothing
# listens, its refusal of port 465 with STARTTLS, and the queue window over a
# small demo queue (in English after a live switch from Spanish).
#   unshare --net -- bash -c 'ip link set lo up; docs/screenshots/make.sh build/quickPost'
# (the private network namespace keeps the relay's port away from other programs).
# Needs xvfb, openbox, xdotool and imagemagick. The queue window needs the test
# build's demo (tests/queue_window_demo beside the binary, built with
# -DQP_TESTS=ON); without it that screenshot is left as it is.
set -euo pipefail
binary=$(realpath "${1:-build/quickPost}")
demo=$(dirname "$binary")/tests/queue_window_demo
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
xpid="" wmpid="" apid=""
stop_all() {
    local p
    for p in $apid $wmpid $xpid; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    apid="" wmpid="" xpid=""
}
trap 'stop_all; rm -rf "$work"' EXIT

# shoot OUT WINDOW-REGEX KEYS SHOT-REGEX -- COMMAND...: starts COMMAND under Xvfb and openbox,
# focuses the window, types the keys (xdotool names, blank-separated), and saves the
# window named by SHOT-REGEX (the focused one when empty) with its frame, or the
# whole screen, trimmed, for "@screen".
shoot() {
    local out=$1 window=$2 keys=$3 target=$4
    shift 5
    : >"$work/display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
    xpid=$!
    local i
    for i in $(seq 1 50); do [[ -s $work/display ]] && break; sleep 0.1; done
    export DISPLAY=":$(head -n 1 "$work/display")"
    openbox >/dev/null 2>&1 &
    wmpid=$!
    sleep 1
    env -u QT_QPA_PLATFORM "$@" >/dev/null 2>&1 &
    apid=$!
    local id=""
    for i in $(seq 1 50); do
        id=$(xdotool search --onlyvisible --name "$window" 2>/dev/null | head -n 1 || true)
        [[ -n $id ]] && break
        sleep 0.2
    done
    [[ -n $id ]] || { echo "no window '$window' for $out" >&2; stop_all; return 1; }
    sleep 1
    xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
    local k
    for k in $keys; do xdotool key "$k"; sleep 0.4; done
    sleep 1.5
    if [[ $target == @screen ]]; then  # a popup menu is a window of its own: the screen, trimmed
        import -window root "$out"
        mogrify -trim +repage "$out"
    else
        [[ -n $target ]] && id=$(xdotool search --onlyvisible --name "$target" | tail -n 1)
        import -frame -window "$id" "$out"
    fi
    stop_all
    unset DISPLAY
}

run_in() {  # language, output name, keys, window to shoot (empty: the main window's focus), more settings (optional)
    local dir="$work/$1"
    rm -rf "$dir" && mkdir -p "$dir/lang" && chmod 700 "$dir"  # a runtime directory of its own
    cp "$binary" "$dir/quickPost"
    cp "$here/../../lang/"*.ini "$dir/lang/"
    printf '[Configuration]\r\nLanguage=%s\r\nPort=2525\r\nLeft=40\r\nTop=40\r\nWidth=560\r\nHeight=300\r\n%b' "$1" "${5:-}" \
        | iconv -f UTF-8 -t CP1252 >"$dir/Configuracion"  # the settings file is Windows-1252
    local target=${4:-}
    [[ -z $target && -n $3 ]] && target="quickPost Server:|Settings|Configura|Einstellungen|Impostazioni|Paramètres"
    [[ -z $3 ]] && target="Corvid Mail"
    XDG_RUNTIME_DIR="$dir" shoot "$here/$2.png" "Corvid Mail" "$3" "$target" -- "$dir/quickPost"
}

declare -A suffix=([Español]=es [English]=en [Français]=fr [Deutsch]=de [Português]=pt [Italiano]=it)
for lang in Español English Français Deutsch Português Italiano; do
    s=${suffix[$lang]}
    run_in "$lang" "main-$s" ""
    [[ $s == es || $s == en ]] && run_in "$lang" "menu-$s" "Tab Tab space" "@screen"
    run_in "$lang" "settings-general-$s" "Tab space"
    run_in "$lang" "settings-advanced-$s" "Tab space ctrl+Tab"
    run_in "$lang" "settings-headers-$s" "Tab space ctrl+Tab ctrl+Tab"
    run_in "$lang" "settings-delivery-$s" "Tab space ctrl+Tab ctrl+Tab ctrl+Tab"
done
run_in Español settings-delivery-test-es "Tab space ctrl+Tab ctrl+Tab ctrl+Tab alt+p" "Prueba" \
    'SmartHost=127.0.0.1\r\nSmartHostPort=9\r\nSmartHostSecurity=none\r\n'
run_in Español font-chooser-es "Tab space alt+f" "Seleccionar|Fuente|Tipo"
run_in Español settings-delivery-mismatch-es "Tab space ctrl+Tab ctrl+Tab ctrl+Tab alt+p" "Error" \
    'SmartHost=smtp.example.net\r\nSmartHostPort=465\r\nSmartHostSecurity=starttls\r\n'

if [[ -x $demo ]]; then
    XDG_RUNTIME_DIR="$work" shoot "$here/queue-window.png" "quickPost:" "" "quickPost:" -- "$demo" Español English
fi
