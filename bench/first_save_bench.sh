#!/usr/bin/env bash
# The first save of a much-imported file after a worker starts, against a later save of it.
#
# On a temporary git repository holding a copy of a source tree (default /usr/lib/python3.11), or
# COPIES copies side by side, `halvet-mordane rebuild` indexes the tree and the most imported file is
# picked (the file whose definitions the symbols of most other files have edges to). Then ROUNDS times
# (default 3), each in a process of its own, build/bench/first_save_bench starts a worker on it (file
# watcher on, quiet interval DEBOUNCE_MS, default 50), waits for its catch-up pass and saves the file
# three times: a line appended (the first save after the start), another appended (a later save) and
# the file restored. Printed per round: the seconds from each write to the end of the pass that
# applied it and the referring files it planned again; then the medians. With BEFORE=<build dir>
# the rounds alternate with that build's programs, for a comparison in one run.
# Usage: [COPIES="n ..."] [ROUNDS=n] [BEFORE=dir] bench/first_save_bench.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
source "$root/bench/source_repo.sh"
builds=("$build")
[ -n "${BEFORE:-}" ] && builds+=("$BEFORE")
for dir in "${builds[@]}"; do require_programs "$dir/halvet-mordane" "$dir/bench/first_save_bench" "$dir/bench/index_dump"; done
use_private_daemon firstsave
rounds=${ROUNDS:-3}
read -r -a copies_list <<<"${COPIES:-1}"

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
seconds_of() { sed -n "s/^$1: \([0-9.]*\)s.*/\1/p" <<<"$2"; }

# The file most other files' symbols have edges into, from a dump of the index.
most_imported() {
  python3 - "$1" <<'EOF'
import collections, json, sys
section, where, importers = None, {}, collections.defaultdict(set)
edges = []
with open(sys.argv[1], encoding="utf-8") as lines:
    for line in lines:
        if line.startswith("# "):
            section = line.split()[1]
        elif section == "symbols":
            row = json.loads(line)
            where.setdefault(row[0], row[1])
        elif section == "edges":
            edges.append(json.loads(line))
for source, target, *_ in edges:
    s, t = where.get(source), where.get(target)
    if s and t and s != t:
        importers[t].add(s)
print(min(importers.items(), key=lambda kv: (-len(kv[1]), kv[0]))[0])
EOF
}

for copies in "${copies_list[@]}"; do
  make_source_repo "$source_tree" "$copies"
  "$hm" rebuild --repo "$repo" >/dev/null
  "$build/bench/index_dump" "$repo" >"$work/index.dump"
  file=$(most_imported "$work/index.dump")
  echo "=== $copies cop$( ((copies == 1)) && echo y || echo ies) of $source_tree: $(cd "$repo" && git ls-files | wc -l) files; the most imported is $file ($(machine_load))"
  declare -A first=() later=()
  for ((round = 1; round <= rounds; round++)); do
    for dir in "${builds[@]}"; do
      # Each build starts from an index that build made.
      "$dir/halvet-mordane" rebuild --repo "$repo" >/dev/null
      out=$("$dir/bench/first_save_bench" "$repo" "$file")
      echo "round $round, $dir:"
      sed 's/^/    /' <<<"$out"
      first[$dir]+="$(seconds_of "first save after the start" "$out") "
      later[$dir]+="$(seconds_of "later save" "$out") "
    done
  done
  for dir in "${builds[@]}"; do
    # shellcheck disable=SC2086
    echo "$dir: first save after the start $(median ${first[$dir]})s median, later save $(median ${later[$dir]})s ($rounds rounds; $(machine_load))"
  done
  unset first later
  remove_source_repo
done
