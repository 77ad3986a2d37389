#!/usr/bin/env bash
# The systemd unit as installed, checked by systemd itself: the unit is copied with its program path
# pointing at the built program (verify requires the file to exist) and must load without a warning.
set -euo pipefail
unit=$1
program=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|/opt/alert-client/alert-client|$program|" "$unit" > "$dir/alert-client.service"
grep -q "ExecStart=$program\$" "$dir/alert-client.service"
# Memory is bounded, with the high mark below the maximum (both in M).
high=$(sed -n 's/^MemoryHigh=\([0-9]*\)M$/\1/p' "$unit")
max=$(sed -n 's/^MemoryMax=\([0-9]*\)M$/\1/p' "$unit")
if [ -z "$high" ] || [ -z "$max" ] || [ "$high" -ge "$max" ]; then
  echo "the unit sets no MemoryHigh= below its MemoryMax= (in M): '$high', '$max'" >&2
  exit 1
fi
out=$(systemd-analyze verify --man=no "$dir/alert-client.service" 2>&1)
if [ -n "$out" ]; then
  printf '%s\n' "$out" >&2
  exit 1
fi
