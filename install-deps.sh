#!/usr/bin/env bash
# Installs the Debian 12 packages the relay needs ("run") or its tests need too ("test").
set -euo pipefail
packages=(cmake g++ make qt6-base-dev libxcb1-dev libssl-dev qtkeychain-qt6-dev)
if [[ "${1:-run}" == test ]]; then
    packages+=(python3 python3-aiosmtpd dnsmasq-base swaks clang libclang-rt-14-dev util-linux openssl faketime
               python3-dkim python3-nacl)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO=sudo
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
