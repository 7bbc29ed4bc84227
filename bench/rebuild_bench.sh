#!/usr/bin/env bash
# Whole-process benchmark of `halvet-mordane rebuild` and of the delta pass.
#
# On a temporary git repository holding a copy of a source tree (default /usr/lib/python3.11, about
# 300,000 lines of Python), or COPIES copies of it side by side (src/copy0 ... ), it measures in one run:
#   - pure parse: discovery, reading and tree-sitter parsing on the parser pool's thread count, each
#     tree dropped at once, nothing extracted and nothing written (build/bench/rebuild_bench --pure-parse);
#   - parse+extract: the same with hashing, symbol and reference extraction as a pass's parser jobs do
#     them, nothing written (build/bench/rebuild_bench);
#   - rebuild: `halvet-mordane rebuild` wall time and peak memory (/usr/bin/time -v);
#   - the ratios: rebuild / pure parse, and the extraction share (parse+extract - pure parse) / pure
#     parse;
#   - delta: the median time of a delta pass after one file changed, and after one was only touched
#     (build/bench/delta_bench, on the index the rebuild wrote).
# The three whole-tree measurements alternate, ROUNDS times each (default 3), and their medians are
# compared: on a shared machine one measurement of either can be off by a fifth. Each figure is printed
# with the machine's load averages at the time.
# COPIES is a list (default "1"); each value gets a repository of its own, measured and removed before
# the next is made, and with more than one value the peak memory of each is compared with the first's:
#   COPIES="1 10" bench/rebuild_bench.sh
# BEFORE=<program> (another build's halvet-mordane, or a script that runs it) rebuilds the same
# repository in the same rounds, each right before this build's rebuild, and its median time, ratio to
# the pure parse and peak memory are printed beside this build's: a before/after pair on a machine
# whose load changes from one minute to the next.
# Usage: [COPIES="n ..."] [ROUNDS=n] [BEFORE=program] bench/rebuild_bench.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
baseline="$build/bench/rebuild_bench"
delta="$build/bench/delta_bench"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$baseline" "$delta"
before=${BEFORE:-}
if [ -n "$before" ]; then require_programs "$before"; fi

threads=${MORDANE_PARSE_WORKERS:-$(( $(nproc) * 2 ))}
export MORDANE_PARSE_WORKERS=$threads
rounds=${ROUNDS:-3}
read -r -a copies_list <<<"${COPIES:-1}"

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
elapsed_seconds() { awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$1"; }

declare -A peak_of
for copies in "${copies_list[@]}"; do
  echo "=== $copies cop$( ((copies == 1)) && echo y || echo ies) of $source_tree ($(machine_load) before the copy)"
  make_source_repo "$source_tree" "$copies"
  lines=$(cd "$repo" && git ls-files -z -- '*.py' | xargs -0 cat | wc -l)
  # Warm the page cache so that no measurement pays for the first read.
  (cd "$repo" && git ls-files -z | xargs -0 cat >/dev/null 2>&1) || true

  pure_times=()
  extract_times=()
  rebuild_times=()
  before_times=()
  loads=()
  peak_kb=0
  before_peak_kb=0
  for ((round = 1; round <= rounds; round++)); do
    pure_line=$("$baseline" --pure-parse "$repo" "$threads")
    pure_times+=("$(field seconds "$pure_line")")
    extract_line=$("$baseline" "$repo" "$threads")
    extract_times+=("$(field seconds "$extract_line")")
    files=$(field files "$extract_line")
    bytes=$(field bytes "$extract_line")
    # The first rebuild makes the index, the later ones replace it, as a user's rebuild does.
    if [ -n "$before" ]; then
      /usr/bin/time -v -o "$work/time.txt" "$before" rebuild --repo "$repo" >/dev/null
      before_times+=("$(elapsed_seconds "$work/time.txt")")
      kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
      if ((kb > before_peak_kb)); then before_peak_kb=$kb; fi
    fi
    /usr/bin/time -v -o "$work/time.txt" "$hm" rebuild --repo "$repo" >"$work/rebuild.txt"
    rebuild_times+=("$(elapsed_seconds "$work/time.txt")")
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if ((kb > peak_kb)); then peak_kb=$kb; fi
    loads+=("$(machine_load | cut -d' ' -f2)")
  done
  pure_s=$(median "${pure_times[@]}")
  extract_s=$(median "${extract_times[@]}")
  rebuild_s=$(median "${rebuild_times[@]}")
  peak_of[$copies]=$peak_kb

  echo "source:   $files files, $lines lines of Python, $(awk -v b="$bytes" 'BEGIN {printf "%.1f", b / 1e6}') MB; $threads parser threads"
  echo "rebuild:  $(cat "$work/rebuild.txt")"
  echo "runs (s): pure parse ${pure_times[*]}; parse+extract ${extract_times[*]}; rebuild ${rebuild_times[*]}"
  if [ -n "$before" ]; then echo "runs (s): rebuild by $before ${before_times[*]}"; fi
  echo "1-minute load after each round: ${loads[*]}"
  awk -v p="$pure_s" -v e="$extract_s" -v r="$rebuild_s" -v f="$files" -v b="$bytes" 'BEGIN {
    printf "pure parse:    %.2fs median (%.0f files/s, %.2f MB/s)\n", p, f / p, b / 1e6 / p
    printf "parse+extract: %.2fs median (%.0f files/s, %.2f MB/s)\n", e, f / e, b / 1e6 / e
    printf "rebuild:       %.2fs median (%.0f files/s, %.2f MB/s)\n", r, f / r, b / 1e6 / r
    printf "rebuild / pure parse: %.2f (target 3.0, then 2.0)\n", r / p
    printf "extraction share, (parse+extract - pure parse) / pure parse: %.2f (target 0.3)\n", (e - p) / p
  }'
  echo "rebuild peak memory (highest of the runs): $(awk -v k="$peak_kb" 'BEGIN {printf "%.1f MiB", k / 1024}') (target 300 MiB)"
  if [ -n "$before" ]; then
    awk -v p="$pure_s" -v r="$rebuild_s" -v o="$(median "${before_times[@]}")" -v k="$before_peak_kb" 'BEGIN {
      printf "before: rebuild %.2fs median, rebuild / pure parse %.2f, peak %.1f MiB; after / before %.2f\n", o, o / p, k / 1024, r / o
    }'
  fi
  echo "delta ($(machine_load)): $("$delta" "$repo" 15) (targets 30 ms and 15 ms)"
  remove_source_repo
done

if ((${#copies_list[@]} > 1)); then
  first=${copies_list[0]}
  for copies in "${copies_list[@]:1}"; do
    awk -v a="${peak_of[$first]}" -v b="${peak_of[$copies]}" -v m="$first" -v n="$copies" 'BEGIN {
      printf "peak memory, %s copies / %s: %.1f MiB / %.1f MiB = %.2f (target 1.5)\n", n, m, b / 1024, a / 1024, b / a
    }'
  done
fi
