#!/usr/bin/env bash
# Runs every benchmark of the project; each prints its figures as "name: value unit" lines on
# standard output. What a benchmark writes on standard error (the traces of the components it
# drives) goes to <build>/bench/<name>.log, named when the benchmark fails.
set -uo pipefail
build=${1:-build}
status=0
for b in $(find "$build/bench" -type f -name "bench_*" -perm -u+x 2>/dev/null | sort); do
  [ -x "$b" ] || continue
  log="$build/bench/$(basename "$b").log"
  # Figures only on standard output; any other line a component prints goes to the log too.
  if ! "$b" 2>"$log" | tee -a "$log" | grep -E '^[A-Za-z0-9_]+: [-+0-9.]+( |$)'; then
    echo "$(basename "$b") failed; see $log" >&2
    status=1
  fi
done
exit $status
