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
"$hm" rebuild --repo "$repo" >/dev/null
"$program" "$repo" main feature "$rounds"
