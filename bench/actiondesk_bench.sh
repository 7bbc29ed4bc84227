#!/usr/bin/env bash
# The per-query tool handlers against the bare repository calls they wrap (build/bench/actiondesk_bench),
# and the context packs of a narrow and a broad task (build/bench/packwright_bench),
# on the index `halvet-mordane rebuild` makes of a git repository holding a copy of a source tree
# (default /usr/lib/python3.11). The repository has two branches, so that the branch diff has files to
# show: "main" with the snapshot, and the checked-out "feature" with 50 Python files changed (the size of
# a large pull request, for the change-aware context pack).
# Usage: bench/actiondesk_bench.sh [source-tree] [build-dir] [Google Benchmark flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
shift $(( $# < 2 ? $# : 2 ))
hm="$build/halvet-mordane"
bench="$build/bench/actiondesk_bench"
packs="$build/bench/packwright_bench"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$bench" "$packs"
make_source_repo "$source_tree"
bench_git checkout -q -b feature
for file in $(cd "$repo" && git ls-files '*.py' | head -50); do echo "# changed" >>"$repo/$file"; done
bench_git commit -q -am "feature change"

"$hm" rebuild --repo "$repo" >/dev/null
"$bench" "$repo" --benchmark_repetitions=${REPETITIONS:-7} --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 "$@" | grep -v '_mean\|_stddev\|_cv'
"$packs" "$repo" 15
