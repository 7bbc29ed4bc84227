#!/usr/bin/env bash
# What a branch switch costs the served index, before and after the worker kept an index per branch.
#
# On a temporary git repository holding a copy of a source tree (default /usr/lib/python3.11, about 670
# Python files) on "main", a branch "feature" changes CHANGED of its Python files (default 250: a function
# appended to each). `halvet-mordane rebuild` indexes "main", then build/bench/branch_switch_bench
# times, ROUNDS times each (default 3):
#   - before: the delta pass over the live index that followed every switch (and still follows the
#     first visit of a branch): it re-indexes every file that differs between the branches and
#     refreshes the report;
#   - after: the worker switching back to a branch it has seen, from the checkout to the end of the
#     pass after it (the poller looks every 50 ms here), and from the poller's notice to that end.
# Beside them, a rebuild per file: `halvet-mordane rebuild` of "main" ROUNDS times (which builds the whole
# index in a staging file and swaps it in, the other way to bring an index up to a switch), its median
# over the files it indexed; and the ratios of the switch's delta pass (before, and the first visit)
# per changed file to it. A switch is to cost at most 1.5 times a rebuild per changed file; a staging
# rebuild costs the whole rebuild whatever changed, which per changed file is printed too.
# Usage: [CHANGED=n] [ROUNDS=n] bench/branch_switch_bench.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
program="$build/bench/branch_switch_bench"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$program"
use_private_daemon branchbench
changed=${CHANGED:-250}
rounds=${ROUNDS:-3}

make_source_repo "$source_tree"
bench_git checkout -q -b feature
count=0
while IFS= read -r -d '' file; do
  ((count < changed)) || break
  printf '\n\ndef _feature_branch_%d():\n    return %d\n' "$count" "$count" >>"$repo/$file"
  count=$((count + 1))
done < <(cd "$repo" && git ls-files -z -- '*.py' | sort -z)
bench_git commit -q -am "feature: $count files changed"
bench_git checkout -q main
files=$(cd "$repo" && git ls-files -- '*.py' | wc -l)
differing=$(bench_git diff --name-only main feature | wc -l)
echo "=== $files Python files, $differing differing between main and feature ($(machine_load))"
now_ms() { date +%s%3N; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
rebuilds=()
for ((round = 0; round < rounds; round++)); do
  start=$(now_ms)
  out=$("$hm" rebuild --repo "$repo" 2>&1 | tail -1)
  rebuilds+=($(($(now_ms) - start)))
done
indexed=$(sed -n 's/.*: \([0-9]*\) files, .*/\1/p' <<<"$out")
rebuild_ms=$(median "${rebuilds[@]}")
per_file=$(awk -v t="$rebuild_ms" -v n="$indexed" 'BEGIN {printf "%.3f", t / n}')
echo "rebuild: ${rebuild_ms} ms median over $indexed files, $per_file ms per file ($(machine_load))"
out=$("$program" "$repo" main feature "$rounds")
echo "$out"
# Seconds of the delta pass before and of the first visit, from the program's lines.
before_s=$(sed -n 's/^before, .*: \([0-9.]*\)s median.*/\1/p' <<<"$out")
first_s=$(sed -n 's/^after, first visit of [^:]*: \([0-9.]*\)s from the checkout.*/\1/p' <<<"$out")
for figure in "delta pass:$before_s" "first visit:$first_s"; do
  awk -v what="${figure%%:*}" -v s="${figure#*:}" -v n="$differing" -v r="$per_file" 'BEGIN {
    per = s * 1000 / n; ratio = per / r
    printf "%s per changed file: %.3f ms, %.2f times a rebuild per file (target <= 1.5) %s\n", what, per, ratio,
      ratio <= 1.5 ? "ok" : "ABOVE" }'
done
awk -v t="$rebuild_ms" -v n="$differing" -v r="$per_file" \
  'BEGIN {printf "staging rebuild per changed file: %.3f ms, %.2f times a rebuild per file\n", t / n, t / n / r}'
