#!/usr/bin/env bash
# Whole-process benchmark of `halvet-mordane mcp` on standard input and output: on the index that
# `halvet-mordane rebuild` makes of a git repository holding a copy of a source tree (default
# /usr/lib/python3.11), build/bench/mcp_stdio_bench runs the server as its child, times tools/list and
# CALLS tool calls (default 1000: symbol searches, symbol details and callers, file symbols) one at a
# time after WARM_UP uncounted ones (default 200), and prints p50/p90/p99/max per tool and action.
# It exits non-zero when any reply is an error; the server's log lines go to standard error.
# With REPLIES=file, every request and its reply go to that file, for comparing two builds' answers.
# Usage: [CALLS=n] [WARM_UP=n] [REPLIES=file] bench/mcp_stdio_bench.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
bench="$build/bench/mcp_stdio_bench"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$bench"
make_source_repo "$source_tree"

"$hm" rebuild --repo "$repo" >/dev/null
echo "source: $source_tree ($(cd "$repo" && git ls-files | wc -l) files)"
"$bench" "$hm" "$repo" "${CALLS:-1000}" "${WARM_UP:-200}" ${REPLIES:+"$REPLIES"}
