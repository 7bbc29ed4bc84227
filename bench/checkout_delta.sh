#!/usr/bin/env bash
# Cost per file of a delta pass over many changed files against a rebuild's, as a branch checkout
# gives it.
#
# On a temporary git repository holding a copy of a source tree (default /usr/lib/python3.11), a branch
# "other" changes CHANGED files (default 300) the way ordinary work does: a function added to each, a
# line of a body edited, every tenth one deleted and as many new files added. With "main" checked out
# the repository is rebuilt (timed); then "other" is checked out and one delta pass brings the index up
# to it (build/bench/delta_bench --once, timed), and the index is rebuilt on "other" too for a reference.
# Printed: milliseconds per file of each rebuild and of the delta (over the files it added, updated and
# deleted), and their ratio: a delta must cost at most 1.2 times a rebuild per file. The pass also plans
# again the files that refer to what changed, which a checkout of many files makes most of the
# repository: the cost per file it wrote or planned again is printed beside the rebuild's too. Each
# delta's index is compared with the rebuild's on "other" (build/bench/index_dump): they must be the
# same. ROUNDS (default 3) repetitions alternate main -> other deltas with fresh rebuilds; medians are
# printed with the load.
# Usage: [CHANGED=n] [ROUNDS=n] bench/checkout_delta.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
delta="$build/bench/delta_bench"
dump="$build/bench/index_dump"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$delta" "$dump"
changed=${CHANGED:-300}
rounds=${ROUNDS:-3}
use_private_daemon checkout-delta

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
now_ms() { date +%s%3N; }
# Files, from the rebuild's closing line: "Rebuilt ...: N files, ...".
rebuilt_files() { sed -n 's/.*: \([0-9]*\) files, .*/\1/p' <<<"$1"; }

make_source_repo "$source_tree"
bench_git checkout -q -b other
mapfile -t python_files < <(cd "$repo" && git ls-files -- '*.py' | awk 'NR % 3 == 0' | head -n "$changed")
i=0
for path in "${python_files[@]}"; do
  file="$repo/$path"
  if ((i % 10 == 9)); then
    bench_git rm -q -- "$path"
    mkdir -p "$repo/src/added"
    printf 'def added_%d(value):\n    return helper_%d(value) + 1\n\n\ndef helper_%d(value):\n    return value\n' \
      "$i" "$i" "$i" >"$repo/src/added/module_$i.py"
  else
    # A body edit where a line says `return`, and a new function at the end.
    sed -i '0,/^\( *\)return \(.*\)$/s//\1return (\2)/' "$file"
    printf '\n\ndef checkout_delta_%d(*args):\n    return len(args)\n' "$i" >>"$file"
  fi
  i=$((i + 1))
done
bench_git add -A
bench_git commit -q -m other
bench_git checkout -q main
echo "=== $source_tree: $(cd "$repo" && git diff --name-only main other | wc -l) files differ between main and other ($(machine_load))"

rebuild_main=() rebuild_other=() delta_times=() delta_files=() touched_files=() differing=0
for ((round = 0; round < rounds; round++)); do
  bench_git checkout -q main
  start=$(now_ms); out=$(cd "$repo" && "$hm" rebuild 2>&1 | tail -1); end=$(now_ms)
  files_main=$(rebuilt_files "$out")
  rebuild_main+=("$(awk -v t=$((end - start)) -v n="$files_main" 'BEGIN {printf "%.3f", t / n}')")
  bench_git checkout -q other
  out=$("$delta" --once "$repo")
  ms=$(sed -n 's/^delta pass: \([0-9.]*\) ms.*/\1/p' <<<"$out")
  n=$(sed -n 's/.*added \([0-9]*\), updated \([0-9]*\), deleted \([0-9]*\).*/\1 \2 \3/p' <<<"$out" | awk '{print $1 + $2 + $3}')
  replanned=$(sed -n 's/.*planned again \([0-9]*\).*/\1/p' <<<"$out")
  delta_times+=("$ms") delta_files+=("$n") touched_files+=("$((n + replanned))")
  echo "round $((round + 1)): $out ($(machine_load))"
  "$dump" "$repo" >"$work/delta.dump"
  start=$(now_ms); out=$(cd "$repo" && "$hm" rebuild 2>&1 | tail -1); end=$(now_ms)
  files_other=$(rebuilt_files "$out")
  "$dump" "$repo" >"$work/rebuild.dump"
  if ! cmp -s "$work/delta.dump" "$work/rebuild.dump"; then
    differing=$((differing + 1))
    echo "round $((round + 1)): the delta's index differs from the rebuild's:"
    diff "$work/delta.dump" "$work/rebuild.dump" | head -20 || true
  fi
  rebuild_other+=("$(awk -v t=$((end - start)) -v n="$files_other" 'BEGIN {printf "%.3f", t / n}')")
done

delta_ms=$(median "${delta_times[@]}")
files=$(median "${delta_files[@]}")
per_file_delta=$(awk -v t="$delta_ms" -v n="$files" 'BEGIN {printf "%.3f", t / n}')
touched=$(median "${touched_files[@]}")
per_touched_file=$(awk -v t="$delta_ms" -v n="$touched" 'BEGIN {printf "%.3f", t / n}')
per_file_rebuild=$(median "${rebuild_main[@]}" "${rebuild_other[@]}")
echo "rebuild: $(median "${rebuild_main[@]}") ms per file on main ($files_main files), $(median "${rebuild_other[@]}") ms on other ($files_other files)"
echo "delta main -> other: median $delta_ms ms over $files files, $per_file_delta ms per file"
awk -v d="$per_file_delta" -v r="$per_file_rebuild" \
  'BEGIN {ratio = d / r; printf "delta / rebuild per file: %.2f (target <= 1.2) %s\n", ratio, ratio <= 1.2 ? "ok" : "ABOVE"}'
awk -v d="$per_touched_file" -v r="$per_file_rebuild" -v n="$touched" \
  'BEGIN {printf "delta / rebuild per file written or planned again (%d files): %.2f\n", n, d / r}'
if ((differing > 0)); then
  echo "the delta's index differed from the rebuild's in $differing of $rounds rounds"
  exit 1
fi
echo "the delta's index was the rebuild's in every round"
