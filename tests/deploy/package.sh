#!/usr/bin/env bash
# The Debian package as an operator meets it: made by CPack from this build tree into a folder of
# the test's own, its contents listed, checked by lintian (pedantic tags included), then its life
# on a machine: a first installation of an older build (same tree, lower version), the program run
# as the service's user, an upgrade to this build while the service runs, a reinstallation while
# it is stopped, removal and purge. Needs root, dpkg and a mount namespace, and a machine without
# another alert-client installation; otherwise skipped (status 77).
#
# The maintainer scripts talk to systemd only where it runs (/run/systemd/system). This machine
# need not run it: dpkg runs in a mount namespace of its own in which /run/systemd/system exists
# and `systemctl` is a stand-in that logs each call and keeps the service's state in a file, so
# that what the scripts ask of systemd, and when, is what is checked.
set -euo pipefail
build=$1
cpack=$2
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "installing a package needs root"
command -v dpkg-deb >/dev/null && command -v dpkg-statoverride >/dev/null || skip "no dpkg"
unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace"
# One at a time on this machine, whichever build tree runs it.
exec 9>/tmp/alert-client-package-test.lock
flock -w 600 9 || fail "another package test holds the lock"
if dpkg-query -W -f='${Status}' alert-client 2>/dev/null | grep -q ' installed$' ||
  getent passwd alert-client >/dev/null || [ -e /opt/alert-client ] || [ -e /etc/alert-client ]; then
  skip "this machine has an alert-client installation of its own"
fi

dir=$(mktemp -d)
cleanup() {
  if dpkg-query -W alert-client >/dev/null 2>&1; then dpkg --purge alert-client >/dev/null 2>&1 || true; fi
  rm -f /run/alert-client.restart-after-upgrade
  rm -rf "$dir"
}
trap cleanup EXIT
run() { # log command...: runs the command, its output in the log, shown when it fails
  local log=$1
  shift
  "$@" >"$dir/$log" 2>&1 || { cat "$dir/$log" >&2; fail "$*"; }
}

# The stand-in of systemctl.
mkdir "$dir/bin"
cat >"$dir/bin/systemctl" <<'SYSTEMCTL'
#!/bin/sh
# The action and the unit, without the options (--quiet, --system, --).
action= unit=
for arg; do
  case "$arg" in
    -*) ;;
    *) if [ -z "$action" ]; then action=$arg; else unit=$arg; fi ;;
  esac
done
echo "$action${unit:+ $unit}" >>"$ALERT_TEST_SYSTEMD/calls"
state=$(cat "$ALERT_TEST_SYSTEMD/state" 2>/dev/null || echo inactive)
case "$action" in
  is-active) [ "$state" = active ] ;;
  is-enabled) if [ -e "$ALERT_TEST_SYSTEMD/enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  enable) touch "$ALERT_TEST_SYSTEMD/enabled" ;;
  start | restart) echo active >"$ALERT_TEST_SYSTEMD/state" ;;
  stop) echo inactive >"$ALERT_TEST_SYSTEMD/state" ;;
esac
SYSTEMCTL
printf '#!/bin/sh\nexit 0\n' >"$dir/bin/policy-rc.d"
chmod 755 "$dir/bin/systemctl" "$dir/bin/policy-rc.d"
mkdir "$dir/systemd"
export ALERT_TEST_SYSTEMD=$dir/systemd
# A machine's own policy-rc.d (a container's that allows nothing) gives way to one that allows all.
with_systemd() { # command...: run as on a machine that runs systemd (the stand-in)
  PATH="$dir/bin:$PATH" unshare --mount --propagation private sh -c '
    mount -t tmpfs tmpfs /run/systemd 2>/dev/null || mount -t tmpfs tmpfs /run
    mkdir -p /run/systemd/system
    if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$0/policy-rc.d" /usr/sbin/policy-rc.d; fi
    exec "$@"' "$dir/bin" "$@"
}
service_is() { [ "$(cat "$dir/systemd/state" 2>/dev/null || echo inactive)" = "$1" ]; }
calls() { cat "$dir/systemd/calls" 2>/dev/null | grep -v '^daemon-reload$' | tr '\n' ';' || true; }
forget_calls() { : >"$dir/systemd/calls"; }

run cpack.log "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$dir/new"
deb=$(echo "$dir"/new/alert-client_*.deb)
[ -f "$deb" ] || fail "no package in $dir/new"
version=$(dpkg-deb -f "$deb" Version)
# The older build: the same tree under a version dpkg orders before this one.
run cpack-old.log "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$dir/old" \
  -D "CPACK_PACKAGE_VERSION=$version~older"
old=$(echo "$dir"/old/alert-client_*.deb)
[ -f "$old" ] || fail "no older package in $dir/old"
dpkg --compare-versions "$(dpkg-deb -f "$old" Version)" lt "$version" || fail "the older build is not older"

# The files and folders it holds, with their modes and owners; nothing else (no tool of the tests).
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | grep -v '/$' | sort >"$dir/files"
sort >"$dir/want" <<'FILES'
-rw-r--r-- root/root ./etc/alert-client/alert-client.env
-rw-r--r-- root/root ./lib/systemd/system/alert-client.service
-rw-r--r-- root/root ./usr/share/doc/alert-client/README.md
-rw-r--r-- root/root ./usr/share/doc/alert-client/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/alert-client/copyright
-rw-r--r-- root/root ./usr/share/doc/alert-client/examples/alert-client.rules.yml
-rw-r--r-- root/root ./usr/share/doc/alert-client/ha.md
-rw-r--r-- root/root ./usr/share/doc/alert-client/security.md
-rw-r--r-- root/root ./usr/share/lintian/overrides/alert-client
-rwxr-xr-x root/root ./opt/alert-client/alert-client
FILES
diff -u "$dir/want" "$dir/files" || fail "the package's files"
for folder in ./opt/alert-client/keys/ ./opt/alert-client/log/; do
  dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -qx "$folder" || fail "no folder $folder"
done
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/alert-client/alert-client.env ] || fail "conffiles"
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || fail "no $script"
done
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in adduser libc6 libpq5 libsystemd0; do
  grep -Eq "(^|, )$dependency( |,|$)" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done
# The environment file names every setting the program reads.
for setting in AUTH_URL CA_FILE SMS_URL PORTAL_ADDR METRICS_ADDR MQTT_SESSION PAGE_INTERVAL SMS_CONCURRENCY; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/alert-client/alert-client.env |
    grep -q "^#ALERT_CLIENT_$setting=" || fail "the environment file lacks ALERT_CLIENT_$setting"
done
# Debian's checks, pedantic and informational ones too: no tag but the overridden ones.
run lintian.log lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb"

# A first installation: the user, the modes, and the service neither enabled nor started; the
# closing message says what is missing.
run install.log with_systemd dpkg -i "$old"
grep -q 'neither enabled nor started: it needs its key first' "$dir/install.log" ||
  fail "no word of the key at the end of the installation: $(cat "$dir/install.log")"
case "$(calls)" in *start* | *enable* | *stop*) fail "the first installation asked systemd: $(calls)" ;; esac
service_is inactive || fail "the first installation started the service"
getent passwd alert-client | awk -F: '$3 < 1000 && $7 == "/usr/sbin/nologin" { ok = 1 } END { exit !ok }' ||
  fail "alert-client is no system user without a shell: $(getent passwd alert-client)"
getent group alert-client >/dev/null || fail "no group alert-client"
check_mode() { # path owner:group mode
  local got
  got=$(stat -c '%U:%G %a' "$1")
  [ "$got" = "$2 $3" ] || fail "$1 is $got, not $2 $3"
}
check_modes() {
  check_mode /opt/alert-client root:alert-client 750
  check_mode /opt/alert-client/alert-client root:root 755
  check_mode /opt/alert-client/keys root:alert-client 750
  check_mode /opt/alert-client/log alert-client:alert-client 750
  check_mode /etc/alert-client/alert-client.env root:alert-client 640
  check_mode /lib/systemd/system/alert-client.service root:root 644
}
check_modes
if compgen -G '/etc/systemd/system/*/alert-client.service' >/dev/null; then fail "the service was enabled"; fi
# The installed unit as it stands, its program in place.
out=$(systemd-analyze verify --man=no /lib/systemd/system/alert-client.service 2>&1) || true
[ -z "$out" ] || fail "systemd-analyze verify: $out"
# The program runs as its user from its folder: without a key it writes one record to its log and
# ends with status 0.
run program.log runuser -u alert-client -- env ALERT_CLIENT_AUTH_URL=https://127.0.0.1:9/server \
  ALERT_CLIENT_METRICS_ADDR= /opt/alert-client/alert-client
grep -q 'level=ERROR msg=main "Auth Init"' /opt/alert-client/log/alertClient.log ||
  fail "no start-up record in the log"

# The key in place, the service running, this build installed over the older one: the service is
# stopped before the program is replaced and started again after.
echo 'not a key' >/opt/alert-client/keys/client
echo '# an edit of the operator' >>/etc/alert-client/alert-client.env
with_systemd systemctl enable alert-client.service
with_systemd systemctl start alert-client.service
forget_calls
run upgrade.log with_systemd dpkg --force-confold -i "$deb"
[ "$(dpkg-query -W -f='${Version}' alert-client)" = "$version" ] || fail "not upgraded"
[ "$(calls)" = "is-active alert-client.service;stop alert-client.service;is-enabled alert-client.service;is-active alert-client.service;restart alert-client.service;" ] ||
  fail "the upgrade asked systemd: $(calls)"
service_is active || fail "the service is not running after the upgrade"
! grep -q 'needs its key first' "$dir/upgrade.log" || fail "the upgrade told of the key again"
check_modes
[ -s /opt/alert-client/log/alertClient.log ] || fail "the log went with the upgrade"
grep -q 'an edit of the operator' /etc/alert-client/alert-client.env || fail "the upgrade replaced the edited environment file"
# Installed again over itself with the service stopped: it stays stopped.
with_systemd systemctl stop alert-client.service
forget_calls
run reinstall.log with_systemd dpkg -i "$deb"
service_is inactive || fail "the reinstallation started a stopped service: $(calls)"
case "$(calls)" in *restart* | *start\ * | *enable*) fail "the reinstallation asked systemd: $(calls)" ;; esac
check_modes

# Removed while running: stopped first; the key, the log, the environment file and the user stay.
with_systemd systemctl start alert-client.service
forget_calls
run remove.log with_systemd dpkg -r alert-client
case "$(calls)" in *"stop alert-client.service"*) ;; *) fail "the removal did not stop the service: $(calls)" ;; esac
service_is inactive || fail "the service runs after the removal"
[ ! -e /opt/alert-client/alert-client ] || fail "the program is left after the removal"
[ -f /opt/alert-client/keys/client ] || fail "the removal took the key"
[ -f /etc/alert-client/alert-client.env ] || fail "the removal took the environment file"
getent passwd alert-client >/dev/null || fail "the removal took the user"

run purge.log with_systemd dpkg --purge alert-client
for path in /opt/alert-client /etc/alert-client /lib/systemd/system/alert-client.service; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
! getent passwd alert-client >/dev/null || fail "the user is left after the purge"
! getent group alert-client >/dev/null || fail "the group is left after the purge"
! dpkg-statoverride --list | grep -q alert-client || fail "status overrides are left after the purge"
echo "package $(basename "$deb"): contents, lintian, first install, upgrade with the service running, reinstall, remove and purge as expected"
