#!/usr/bin/env bash
# Whole-process benchmark of `halvet-mordane shim`: the same calls as bench/mcp_stdio_bench.sh, through
# the shim, the per-user daemon and the repository's worker. First run: no daemon, so its "start to
# initialize reply" is the shim's start with a daemon and worker to start; second run: daemon and worker
# warm, so that line is the shim's start alone, and the call figures are the warm worker's. The daemon,
# its sockets and logs are this benchmark's own (a private USER, HOME and XDG_STATE_HOME); it is stopped
# at the end. COPIES (default 1) puts that many copies of the source tree side by side, as in
# bench/mcp_stdio_bench.sh.
# Usage: [COPIES=n] [CALLS=n] [WARM_UP=n] bench/shim_stdio_bench.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
bench="$build/bench/mcp_stdio_bench"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$bench"
make_source_repo "$source_tree" "${COPIES:-1}"

use_private_daemon shimbench

"$hm" rebuild --repo "$repo" >/dev/null
echo "source: ${COPIES:-1} cop$( ((${COPIES:-1} == 1)) && echo y || echo ies) of $source_tree ($(cd "$repo" && git ls-files | wc -l) files); $(machine_load)"
echo "--- no daemon running: the shim starts it and the worker"
HM_BENCH_ROLE=shim "$bench" "$hm" "$repo" 50 10 2>/dev/null | grep -E "start to initialize|overall"
echo "--- daemon and worker warm"
HM_BENCH_ROLE=shim "$bench" "$hm" "$repo" "${CALLS:-1000}" "${WARM_UP:-200}" 2>/dev/null
