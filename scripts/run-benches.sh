#!/usr/bin/env bash
# Runs every benchmark program of the given build folder; the numbers are the report.
set -euo pipefail
build=${1:-build/bench}
shopt -s nullglob
for b in "$build"/bench/*_bench; do
    echo "== $(basename "$b")"
    "$b" --benchmark_time_unit=ms
done
