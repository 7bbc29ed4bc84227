#!/usr/bin/env bash
# Whole-process benchmark of `halvet-mordane mcp` on standard input and output: on the index that
# `halvet-mordane rebuild` makes of a git repository holding a copy of a source tree (default
# /usr/lib/python3.11), or COPIES copies of it side by side (src/copy0 ... ), build/bench/mcp_stdio_bench
# runs the server as its child, times tools/list and CALLS tool calls (default 1000: symbol searches by
# exact names, prefixes, common words and the starts of names, symbol details, callers at depth 1 and
# 3, the references of the most-referenced symbol, pages of dead code, file symbols) one at a time
# after WARM_UP uncounted ones (default 200), and prints p50/p90/p99/max per tool and action, with the
# machine's load averages before and after.
# With BEFORE=<another halvet-mordane program>, the same calls are made of it too, on the same index:
# ROUNDS (default 1) rounds of the before program and then this one, each with a server of its own.
# It exits non-zero when any reply is an error; the server's log lines go to standard error.
# COPIES is a list (default "1"): each value gets a repository of its own, measured and removed before
# the next is made. With REPLIES=file, every request and its reply go to that file (with COPIES of more
# than one value, one file each, the value appended to the name), for comparing two builds' answers.
# Usage: [COPIES="n ..."] [CALLS=n] [WARM_UP=n] [REPLIES=file] [BEFORE=program] [ROUNDS=n]
#        bench/mcp_stdio_bench.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
bench="$build/bench/mcp_stdio_bench"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$bench" ${BEFORE:+"$BEFORE"}
read -r -a copies_list <<<"${COPIES:-1}"

status=0
for copies in "${copies_list[@]}"; do
  make_source_repo "$source_tree" "$copies"
  "$hm" rebuild --repo "$repo" >/dev/null
  replies=${REPLIES:-}
  if [ -n "$replies" ] && ((${#copies_list[@]} > 1)); then replies="$replies.$copies"; fi
  echo "=== source: $copies cop$( ((copies == 1)) && echo y || echo ies) of $source_tree ($(cd "$repo" && git ls-files | wc -l) files); $(machine_load)"
  for ((round = 1; round <= ${ROUNDS:-1}; round++)); do
    for program in ${BEFORE:+"$BEFORE"} "$hm"; do
      if [ -n "${BEFORE:-}" ]; then
        echo "--- round $round: $([ "$program" = "$hm" ] && echo after || echo before) ($program); $(machine_load)"
      fi
      out=$replies
      if [ -n "$out" ] && [ -n "${BEFORE:-}" ]; then out="$out.$([ "$program" = "$hm" ] && echo after || echo before)"; fi
      "$bench" "$program" "$repo" "${CALLS:-1000}" "${WARM_UP:-200}" ${out:+"$out"} || status=1
    done
  done
  echo "after the calls: $(machine_load)"
  remove_source_repo
done
exit $status
