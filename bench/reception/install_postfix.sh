#!/bin/sh
# Installs Debian's postfix (for its smtp-source load generator and as the peer
# of the throughput benchmark) without letting the packaged service start:
# it would take port 25 of every address. Leaves no postfix server running.
set -eu
if ! command -v smtp-source >/dev/null 2>&1 || [ ! -x /usr/sbin/postfix ]; then
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    guard=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        guard=yes
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q postfix >/dev/null 2>&1 || {
        [ -n "$guard" ] && rm -f /usr/sbin/policy-rc.d
        apt-get update -q >/dev/null 2>&1
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q postfix >/dev/null
    }
    [ -n "$guard" ] && rm -f /usr/sbin/policy-rc.d
fi
# Whatever the packaging did, the default instance must not run.
if [ -f /etc/postfix/main.cf ]; then
    /usr/sbin/postfix stop >/dev/null 2>&1 || true
fi
command -v service >/dev/null 2>&1 && service postfix stop >/dev/null 2>&1 || true
exit 0
