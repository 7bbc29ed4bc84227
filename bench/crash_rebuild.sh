#!/usr/bin/env bash
# Crash safety of `halvet-mordane rebuild`: on a temporary git repository holding a copy of a source
# tree (default /usr/lib/python3.11), or COPIES copies of it side by side, one rebuild runs to its end
# and is timed; then ROUNDS rebuilds (default 20) are each killed with SIGKILL after a random delay
# between zero and 1.2 times that time, so that the kills land in every phase and a few after the end.
# Before each round one file is committed that defines a symbol named after the round, so that the
# round's build differs from the last one. After each kill the index must:
#   - open and pass SQLite's integrity and foreign-key checks (build/bench/index_dump --check);
#   - hold the last finished build exactly (its canonical dump, build/bench/index_dump, unchanged), or,
#     when the killed rebuild had already put its build in place, that build: the last one plus the
#     files and symbols of every round so far, and nothing else changed.
# Each round prints pass or fail, the delay, which build the index holds and the staging files the kill
# left behind (the next rebuild removes them); the exit status is 1 when any round failed.
# SEED (default 1) makes the delays repeatable. FROM and TO (defaults 0 and 1.2) bound the delays as
# multiples of that time: FROM=0.8 TO=1.6 puts the kills around the end of a build, where the new index
# takes the live one's place (a killed build runs a little longer than the first, which had nothing to
# carry over).
# Usage: [COPIES=n] [ROUNDS=n] [SEED=n] [FROM=x] [TO=x] bench/crash_rebuild.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
dump="$build/bench/index_dump"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$dump"
rounds=${ROUNDS:-20}
RANDOM=${SEED:-1}
from=${FROM:-0}
to=${TO:-1.2}

copies=${COPIES:-1}
make_source_repo "$source_tree" "$copies"
index="$repo/memory/codebase-index"
echo "source: $copies cop$( ((copies == 1)) && echo y || echo ies) of $source_tree ($(cd "$repo" && git ls-files | wc -l) files); $(machine_load)"

start=$(date +%s.%N)
echo "first rebuild: $("$hm" rebuild --repo "$repo")"
full=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", e - s}')
"$dump" "$repo" >"$work/last.dump"
grep -v '^#' "$work/last.dump" >"$work/last.rows"
echo "a whole rebuild takes ${full}s; kills land between $(awk -v f="$full" -v a="$from" 'BEGIN {printf "%.2f", f * a}') and $(awk -v f="$full" -v b="$to" 'BEGIN {printf "%.2f", f * b}')s"

# The rows of a dump that no round's file made.
without_markers() { grep -v 'crash_round_marker_' "$1" || true; }
# Whether the index holds the file and the symbol of every round up to $1.
holds_every_marker() {
  local k
  for ((k = 1; k <= $1; k++)); do
    [ "$(grep -c "crash_round_marker_$k\b" "$work/now.rows")" -ge 2 ] || return 1
  done
}

failed=0
for ((round = 1; round <= rounds; round++)); do
  marker="crash_round_marker_$round"
  mkdir -p "$repo/crash"
  printf 'def %s():\n    return %d\n' "$marker" "$round" >"$repo/crash/$marker.py"
  bench_git add -A crash
  bench_git commit -q -m "round $round"

  delay=$(awk -v f="$full" -v r="$RANDOM" -v a="$from" -v b="$to" 'BEGIN {printf "%.3f", f * (a + (b - a) * r / 32767)}')
  "$hm" rebuild --repo "$repo" >/dev/null 2>"$work/rebuild.err" &
  pid=$!
  sleep "$delay"
  outcome="killed"
  kill -KILL "$pid" 2>/dev/null || outcome="finished first"
  wait "$pid" 2>/dev/null || true
  staging=$(find "$index" -maxdepth 1 -name 'index.db.staging*' -printf '%s\n' | awk '{n++; b += $1} END {printf "%d (%.1f MB)", n, b / 1e6}')

  verdict=pass
  if ! checked=$("$dump" --check "$repo" 2>&1); then
    verdict=fail
    holds="an index that does not pass: $checked"
  else
    "$dump" "$repo" >"$work/now.dump"
    grep -v '^#' "$work/now.dump" >"$work/now.rows"
    if cmp -s "$work/now.rows" "$work/last.rows"; then
      holds="the last finished build"
    elif holds_every_marker "$round" && cmp -s <(without_markers "$work/now.rows") <(without_markers "$work/last.rows"); then
      holds="the new build"
      mv "$work/now.rows" "$work/last.rows"
    else
      verdict=fail
      holds="neither build: $(diff "$work/last.rows" "$work/now.rows" | head -3 | tr '\n' ' ')"
    fi
  fi
  [ "$verdict" = pass ] || failed=1
  printf 'round %2d: %s, %s after %ss; holds %s; %s; staging files left %s\n' "$round" "$verdict" "$outcome" \
    "$delay" "$holds" "${checked:-}" "$staging"
done
echo "$(machine_load) at the end"
if ((failed)); then
  echo "FAILED: some rounds left an index that is damaged or holds neither build"
  exit 1
fi
echo "all $rounds rounds passed"
