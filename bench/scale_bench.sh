#!/usr/bin/env bash
# Every measurement of the index at scale, one after the other, on one copy of a source tree (default
# /usr/lib/python3.11) and on a tree of ten copies of it:
#   1. bench/rebuild_bench.sh   pure parse, parse+extract and rebuild, their ratios, peak memory of
#                               each tree and their ratio, delta passes (COPIES="1 10")
#   2. bench/mcp_stdio_bench.sh p50/p99 of the agent-protocol tools on each tree (COPIES="1 10")
#   3. bench/crash_rebuild.sh   rebuilds of the ten-copy tree killed at random points (COPIES=10)
#   4. bench/index_compare.sh   two builds of the ten-copy tree by this program, compared byte for byte
# Each step prints the machine's load averages beside its figures. The steps' own settings (ROUNDS,
# CALLS, WARM_UP, SEED, ...) pass through from the environment, except that COPIES is set per step.
# Usage: [LARGE=n] bench/scale_bench.sh [source-tree] [build-dir]   (LARGE: the larger tree's copies, 10)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
large=${LARGE:-10}
status=0
step() {
  echo "##### $* ($(awk '{printf "load %s %s %s", $1, $2, $3}' /proc/loadavg), $(date '+%H:%M:%S'))"
  "$@" || status=1
}
step env COPIES="1 $large" "$here/rebuild_bench.sh" "$@"
step env COPIES="1 $large" "$here/mcp_stdio_bench.sh" "$@"
step env COPIES="$large" "$here/crash_rebuild.sh" "$@"
build=${2:-${HM_BUILD_DIR:-$here/../build}}
step env COPIES="$large" "$here/index_compare.sh" "$build/halvet-mordane" "$build/halvet-mordane" "$@"
echo "##### done ($(awk '{printf "load %s %s %s", $1, $2, $3}' /proc/loadavg), $(date '+%H:%M:%S')); status $status"
exit $status
