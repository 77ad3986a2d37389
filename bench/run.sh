#!/usr/bin/env bash
# Runs every benchmark of the project; each prints its figures as "name: value unit" lines.
set -euo pipefail
build=${1:-build}
for b in $(find "$build/bench" -type f -name "bench_*" -perm -u+x 2>/dev/null | sort); do
  [ -x "$b" ] || continue
  "$b"
done
