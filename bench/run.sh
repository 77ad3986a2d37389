#!/usr/bin/env bash
# Runs every benchmark of the project; each prints its figures as "name: value unit" lines.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  "$b"
done
