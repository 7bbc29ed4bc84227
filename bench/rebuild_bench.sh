#!/usr/bin/env bash
# Whole-process benchmark of `halvet-mordane rebuild` and of the delta pass.
#
# On a temporary git repository holding a copy of a source tree (default /usr/lib/python3.11, about
# 300,000 lines of Python) it measures, in one run:
#   - parse-only: discovery, reading, parsing and extraction on the parser pool's thread count, no
#     writes (build/bench/rebuild_bench);
#   - rebuild: `halvet-mordane rebuild` wall time and peak memory (/usr/bin/time -v), and the ratio of
#     the two; both run ROUNDS times (default 3), alternately, and their medians are compared;
#   - delta: the median time of a delta pass after one file changed, and after one was only touched
#     (build/bench/delta_bench, on the index the rebuild wrote).
# Usage: [ROUNDS=n] bench/rebuild_bench.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
baseline="$build/bench/rebuild_bench"
delta="$build/bench/delta_bench"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$baseline" "$delta"
make_source_repo "$source_tree"

threads=${MORDANE_PARSE_WORKERS:-$(( $(nproc) * 2 ))}
export MORDANE_PARSE_WORKERS=$threads
lines=$(cd "$repo" && git ls-files -z -- '*.py' | xargs -0 cat | wc -l)

# Warm the page cache so that neither measurement pays for the first read.
(cd "$repo" && git ls-files -z | xargs -0 cat >/dev/null 2>&1) || true

# Parse-only and rebuild alternate, ROUNDS times each (default 3), and the medians are compared: on a
# shared machine one measurement of either can be off by a fifth. The first rebuild makes the index,
# the later ones replace it, as a user's rebuild does.
rounds=${ROUNDS:-3}
parse_times=()
rebuild_times=()
peak_kb=0
for ((round = 1; round <= rounds; round++)); do
  parse_line=$("$baseline" "$repo" "$threads")
  parse_times+=("$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$parse_line")")
  files=$(sed -n 's/.*files=\([0-9]*\).*/\1/p' <<<"$parse_line")
  bytes=$(sed -n 's/.*bytes=\([0-9]*\).*/\1/p' <<<"$parse_line")

  /usr/bin/time -v -o "$work/time.txt" "$hm" rebuild --repo "$repo" >"$work/rebuild.txt"
  rebuild_times+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$work/time.txt")")
  kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  if ((kb > peak_kb)); then peak_kb=$kb; fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
parse_s=$(median "${parse_times[@]}")
rebuild_s=$(median "${rebuild_times[@]}")

delta_line=$("$delta" "$repo" 15)

echo "source:   $source_tree ($files files, $lines lines of Python, $(awk -v b="$bytes" 'BEGIN {printf "%.1f", b / 1e6}') MB), $threads parser threads"
echo "rebuild:  $(cat "$work/rebuild.txt")"
echo "runs:     parse-only ${parse_times[*]} s; rebuild ${rebuild_times[*]} s"
awk -v p="$parse_s" -v r="$rebuild_s" -v f="$files" -v b="$bytes" 'BEGIN {
  printf "parse-only: %.2fs median (%.0f files/s, %.2f MB/s)\n", p, f / p, b / 1e6 / p
  printf "rebuild:    %.2fs median (%.0f files/s, %.2f MB/s)\n", r, f / r, b / 1e6 / r
  printf "ratio of the medians, rebuild / parse-only: %.2f (limit 2.5)\n", r / p
}'
echo "rebuild peak memory (highest of the runs): $(awk -v k="$peak_kb" 'BEGIN {printf "%.1f MB", k / 1024}')"
echo "delta after touching one file: $delta_line"
