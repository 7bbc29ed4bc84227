#!/usr/bin/env bash
# Whether two programs build the same index: on a temporary git repository holding a copy of a source
# tree (default /usr/lib/python3.11), or COPIES copies of it side by side, `PROGRAM_A rebuild` and then
# `PROGRAM_B rebuild` index the same checkout, each build is dumped by build/bench/index_dump (files,
# symbols, edges, pending references, components and index errors in a canonical order, with ids
# replaced by paths and qualified names), and the two dumps are compared byte for byte. Exits 0 when
# they are identical, 1 with the first lines of the difference otherwise.
#   - an optimisation: bench/index_compare.sh /path/to/old/build/halvet-mordane build/halvet-mordane
#   - determinism of one program: bench/index_compare.sh build/halvet-mordane build/halvet-mordane
# With DUMPS=dir the two dumps are kept there as a.dump and b.dump (e.g. for `diff -u` by hand).
# To compare two indexes that already exist, dump each and compare the files:
#   build/bench/index_dump one/index.db >a.dump; build/bench/index_dump two/index.db >b.dump; cmp a.dump b.dump
# Usage: [COPIES=n] [DUMPS=dir] bench/index_compare.sh <program-A> <program-B> [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
program_a=$(realpath "$1")
program_b=$(realpath "$2")
source_tree=${3:-/usr/lib/python3.11}
build=${4:-${HM_BUILD_DIR:-$root/build}}
dump="$build/bench/index_dump"
source "$root/bench/source_repo.sh"
require_programs "$program_a" "$program_b" "$dump"
make_source_repo "$source_tree" "${COPIES:-1}"
dumps=${DUMPS:-$work}
mkdir -p "$dumps"

for side in a b; do
  program=$program_a
  [ "$side" = b ] && program=$program_b
  echo "$side: $("$program" rebuild --repo "$repo")"
  "$dump" "$repo" >"$dumps/$side.dump"
done
echo "dumps: $(grep '^#' "$dumps/a.dump" | tr '\n' ' ')"
if cmp -s "$dumps/a.dump" "$dumps/b.dump"; then
  echo "identical ($(wc -c <"$dumps/a.dump") bytes)"
  exit 0
fi
echo "the builds differ:"
diff "$dumps/a.dump" "$dumps/b.dump" | head -40
exit 1
