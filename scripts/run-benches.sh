#!/usr/bin/env bash
# Runs every benchmark program of the given build folder, then prints the goals of
# bench/goals.tsv as one table: the program's figure, its floor's from the same run, the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
shopt -s nullglob
for b in "$build"/bench/*_bench; do
    name=$(basename "$b")
    echo "== $name"
    "$b" --benchmark_time_unit=ms --benchmark_out="$reports/$name.json" \
        --benchmark_out_format=json || echo "$name failed" >&2
done
echo
scripts/bench-table.py bench/goals.tsv "$reports"/*.json
