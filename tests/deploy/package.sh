#!/usr/bin/env bash
# The Debian package as an operator meets it: made by CPack from this build tree into a folder of
# the test's own, its contents listed, checked by lintian, installed (twice, as an upgrade in place
# would), the program run as the service's user, the installed unit verified by systemd, then
# purged. Needs root and dpkg, and a machine without another alert-client installation; otherwise
# skipped (status 77).
set -euo pipefail
build=$1
cpack=$2
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "installing a package needs root"
command -v dpkg-deb >/dev/null && command -v dpkg-statoverride >/dev/null || skip "no dpkg"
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
  rm -rf "$dir"
}
trap cleanup EXIT
run() { # log command...: runs the command, its output in the log, shown when it fails
  local log=$1
  shift
  "$@" >"$dir/$log" 2>&1 || { cat "$dir/$log" >&2; fail "$*"; }
}

run cpack.log "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$dir"
deb=$(echo "$dir"/alert-client_*.deb)
[ -f "$deb" ] || fail "no package in $dir"

# The files and folders it holds, with their modes and owners; nothing else (no tool of the tests).
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | grep -v '/$' | sort >"$dir/files"
sort >"$dir/want" <<'FILES'
-rw-r--r-- root/root ./etc/alert-client/alert-client.env
-rw-r--r-- root/root ./lib/systemd/system/alert-client.service
-rw-r--r-- root/root ./usr/share/doc/alert-client/README.md
-rw-r--r-- root/root ./usr/share/doc/alert-client/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/alert-client/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/alert-client
-rwxr-xr-x root/root ./opt/alert-client/alert-client
FILES
diff -u "$dir/want" "$dir/files" || fail "the package's files"
for folder in ./opt/alert-client/keys/ ./opt/alert-client/log/; do
  dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -qx "$folder" || fail "no folder $folder"
done
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/alert-client/alert-client.env ] || fail "conffiles"
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in adduser libc6 libpq5 libsystemd0; do
  grep -Eq "(^|, )$dependency( |,|$)" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done
# Debian's checks: no tag but the overridden ones.
run lintian.log lintian --fail-on error,warning "$deb"

run install.log dpkg -i "$deb"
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
# Installed, not enabled: the key has to be put in place first.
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

# Installed again over itself: the user, the modes and the log stay.
run reinstall.log dpkg -i "$deb"
check_modes
[ -s /opt/alert-client/log/alertClient.log ] || fail "the log went with the reinstallation"

echo 'not a key' >/opt/alert-client/keys/client
run purge.log dpkg --purge alert-client
for path in /opt/alert-client /etc/alert-client /lib/systemd/system/alert-client.service; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
! getent passwd alert-client >/dev/null || fail "the user is left after the purge"
! getent group alert-client >/dev/null || fail "the group is left after the purge"
! dpkg-statoverride --list | grep -q alert-client || fail "status overrides are left after the purge"
echo "package $(basename "$deb"): contents, install, reinstall and purge as expected"
