#!/usr/bin/env bash
# Installs the Debian 12 packages the relay needs ("run") or its tests need too ("test").
# As root it runs apt-get itself, as an ordinary user through sudo; without sudo
# it prints the exact command for root and ends with exit code 1.
set -euo pipefail
packages=(cmake g++ make qt6-base-dev libxcb1-dev libssl-dev ca-certificates qtkeychain-qt6-dev qt6-translations-l10n)
if [[ "${1:-run}" == test ]]; then
    packages+=(python3 python3-aiosmtpd dnsmasq-base swaks clang libclang-rt-14-dev util-linux openssl faketime
               xvfb x11-utils openbox postfix sasl2-bin libsasl2-modules python3-dkim python3-nacl)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
install_line="apt-get install -y --no-install-recommends ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        {
            echo "install-deps.sh: these Debian packages are missing: ${missing[*]}"
            echo "There is no sudo to install them with. As root, run:"
            echo "    apt-get update && $install_line"
            echo "then run this command again."
        } >&2
        exit 1
    fi
    SUDO=sudo
fi
echo "install-deps.sh: installing ${missing[*]}"
$SUDO apt-get update
# Postfix serves only as private instances that the tests start with their own
# configuration: installed as "No configuration", it has no main.cf and its
# packaged service (port 25 of every address) does not run.
if [[ " ${missing[*]} " == *" postfix "* ]]; then
    # A here-string, not a pipe: a reader that ends without reading would fail the pipe's writer.
    $SUDO debconf-set-selections <<<"postfix postfix/main_mailer_type select No configuration"
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
