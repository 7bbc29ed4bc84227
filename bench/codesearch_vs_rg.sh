#!/usr/bin/env bash
# `search code` against ripgrep on the same files: on the index that `halvet-mordane rebuild` makes of a
# git repository holding COPIES copies (default 10) of a source tree (default /usr/lib/python3.11) side
# by side, or on an indexed repository given as REPO (its index is copied first, never written), each
# query's call time through the in-process function Repository::search_code (build/bench/codesearch_probe,
# default page of 50 matches, total_count exact) beside ripgrep's whole-process time over the same
# indexed files (`rg -n --no-heading`, the file list taken from the index, `-F` for literals; its output
# goes to a file, as a reader's would), and the ratio. Medians of ROUNDS rounds (default 9) after one
# uncounted run of each; the machine's load averages are printed beside the figures. The target is a
# ratio of at most 1.0. Without rg the ripgrep column says "skipped: rg not installed".
# Usage: [COPIES=n] [ROUNDS=n] [REPO=dir] bench/codesearch_vs_rg.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
probe="$build/bench/codesearch_probe"
rounds=${ROUNDS:-9}
source "$root/bench/source_repo.sh"
require_programs "$hm" "$probe"
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (the file list is read from the index)" >&2; exit 1; }

literals=("def __init__" "self.assert" "session.commit()")
regexes=('def \w+_impl\(' 'import\s+os' '\w+_impl\(' '\d{4,}' '(get|set)_\w+\(')

if [ -n "${REPO:-}" ]; then
  repo=$(cd "$REPO" && pwd)
  scratch=$(mktemp -d)
  bench_temporary_dirs+=("$scratch")
  trap remove_bench_temporaries EXIT
else
  make_source_repo "$source_tree" "${COPIES:-10}"
  "$hm" rebuild --repo "$repo" >/dev/null
  scratch="$work"
fi
index="$scratch/index.db"
# A copy, with its write-ahead log if there is one: the probe opens what it is given for writing.
cp "$repo/memory/codebase-index/index.db" "$index"
[ -f "$repo/memory/codebase-index/index.db-wal" ] && cp "$repo/memory/codebase-index/index.db-wal" "$index-wal"
mapfile -t files < <(sqlite3 "$index" "SELECT path FROM files ORDER BY path")
echo "=== ${#files[@]} indexed files, $(cd "$repo" && cat -- "${files[@]}" 2>/dev/null | wc -c) bytes, in $repo; $(machine_load)"

# Median wall milliseconds of `rg` over the indexed files, after one uncounted run, and the lines it
# printed.
rg_median() {
  local out="$scratch/rg.out" times=() start end
  (cd "$repo" && rg "$@" -- "${files[@]}" >"$out" || true)
  for ((round = 0; round < rounds; round++)); do
    start=$(date +%s%N)
    (cd "$repo" && rg "$@" -- "${files[@]}" >"$out" || true)
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v n="$rounds" 'NR == int((n + 1) / 2) {printf "%.1f", $1 / 1000}'
  echo " $(wc -l <"$out")"
}

printf '%-8s %-20s %12s %8s %12s %8s %7s\n' kind query "search ms" total "rg ms" "rg lines" ratio
run_query() {
  local kind=$1 query=$2 line median total rg rg_ms rg_lines ratio
  line=$("$probe" time "$index" "$repo" "$rounds" "$kind:$query")
  read -r _ median _ _ total _ <<<"$line"
  if command -v rg >/dev/null; then
    if [ "$kind" = literal ]; then rg=$(rg_median -n --no-heading -F -e "$query"); else rg=$(rg_median -n --no-heading -e "$query"); fi
    read -r rg_ms rg_lines <<<"$rg"
    ratio=$(awk -v a="$median" -v b="$rg_ms" 'BEGIN {printf "%.2f", a / b}')
    printf '%-8s %-20s %12s %8s %12s %8s %7s\n' "$kind" "$query" "$median" "$total" "$rg_ms" "$rg_lines" "$ratio"
  else
    printf '%-8s %-20s %12s %8s %s\n' "$kind" "$query" "$median" "$total" "skipped: rg not installed"
  fi
}
for query in "${literals[@]}"; do run_query literal "$query"; done
for query in "${regexes[@]}"; do run_query regex "$query"; done
echo "after the queries: $(machine_load); search: in-process call, median of $rounds; rg: whole process, median of $rounds; target ratio <= 1.0"
