#!/usr/bin/env bash
# Whole-process benchmark of a deep queue of unanswered requests: build/bench/request_queue_bench writes
# N pings before reading any answer, once to `halvet-mordane mcp` on its standard input and once to the
# repository worker's socket (through a daemon of the benchmark's own, stopped at the end), and prints
# the cost per message for each N (COUNTS, default "1000 10000 100000") and the ratio of the largest
# N's to the smallest N's: near 1 when adding and finishing a request costs the same however many wait.
# The repository is a copy of a small source tree (default bench/support); what is asked needs no index.
# Usage: [COUNTS="n ..."] bench/request_queue_bench.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-$root/bench/support}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
bench="$build/bench/request_queue_bench"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$bench"
read -r -a counts <<<"${COUNTS:-1000 10000 100000}"
make_source_repo "$source_tree"
use_private_daemon queuebench
"$hm" rebuild --repo "$repo" >/dev/null

echo "=== standard input of halvet-mordane mcp; $(machine_load)"
"$bench" "$hm" "$repo" stdio "${counts[@]}" 2>/dev/null
"$hm" daemon start >/dev/null
echo "=== the repository worker's socket; $(machine_load)"
"$bench" "$hm" "$repo" worker "${counts[@]}"
echo "after: $(machine_load)"
