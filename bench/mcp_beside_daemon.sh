#!/usr/bin/env bash
# A standalone `halvet-mordane mcp` beside a busy daemon on the same repository. The benchmark's own
# daemon (a private USER, HOME and XDG directories) serves the repository through its worker, which
# answers the call mix of build/bench/mcp_stdio_bench through the shim in a loop; meanwhile a
# standalone `halvet-mordane mcp` on the same repository answers CALLS calls (default 1000, after
# WARM_UP uncounted ones, default 100) of the same mix. Every call of the worker records the tool's
# health in the index file, so this is where a reader that takes another process's bookkeeping for a
# change of the index pays for it. Printed per build: the mcp's p50/p90/p99/max with the daemon idle
# and with it busy, the mcp's peak resident memory in each case, and the calls the worker answered
# meanwhile, with the machine's load averages.
# COPIES is a list (default "1 10"): each value gets a repository of its own (one copy of the source
# tree, or that many side by side), measured and removed before the next. BEFORE=<program> measures
# another build of halvet-mordane the same way on the same repository, just before this one (paired).
# Usage: [COPIES="n ..."] [CALLS=n] [WARM_UP=n] [BEFORE=program] bench/mcp_beside_daemon.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
bench="$build/bench/mcp_stdio_bench"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$bench" /usr/bin/time
read -r -a copies_list <<<"${COPIES:-1 10}"
calls=${CALLS:-1000}
warm_up=${WARM_UP:-100}

programs=()
labels=()
if [ -n "${BEFORE:-}" ]; then
  programs+=("$BEFORE")
  labels+=(before)
fi
programs+=("$hm")
labels+=(this)

# The daemons this run started, each with its own state directory, stopped at exit.
daemon_dirs=()
busy_pid=
stop_everything() {
  if [ -n "$busy_pid" ]; then kill "$busy_pid" 2>/dev/null || true; fi
  for entry in "${daemon_dirs[@]}"; do
    local program dir user
    IFS='|' read -r program dir user <<<"$entry"
    HOME="$dir" USER="$user" XDG_STATE_HOME="$dir/state" XDG_CONFIG_HOME="$dir/config" \
      "$program" daemon stop >/dev/null 2>&1 || true
    rm -rf "$dir"
  done
  remove_bench_temporaries
}
trap stop_everything EXIT

# "p50 p90 p99 max" of the overall row of an mcp_stdio_bench report.
overall_of() { awk '$1 == "overall" { print $3, $4, $5, $6 }' "$1"; }

# measure LABEL PROGRAM: the mcp's calls with the daemon idle, then busy.
measure() {
  local label=$1 program=$2
  local private
  private=$(mktemp -d "/tmp/hm-mcpbeside.XXXXXX")
  local user="mcpbeside$$$label"
  daemon_dirs+=("$program|$private|$user")
  local -a daemon_env=(HOME="$private" USER="$user" XDG_STATE_HOME="$private/state"
    XDG_CONFIG_HOME="$private/config")
  # The standalone server with its peak memory written beside its report.
  local wrapper="$private/mcp-with-rss"
  printf '#!/bin/sh\nexec /usr/bin/time -f %%M -o "%s/rss" "%s" "$@"\n' "$private" "$program" >"$wrapper"
  chmod +x "$wrapper"

  # Starts the daemon and the repository's worker, and lets the worker settle.
  env "${daemon_env[@]}" HM_BENCH_ROLE=shim "$bench" "$program" "$repo" 20 5 >/dev/null 2>&1 || {
    echo "$label: the shim's first calls failed" >&2
    return 1
  }
  sleep 2

  env "${daemon_env[@]}" "$bench" "$wrapper" "$repo" "$calls" "$warm_up" >"$private/idle" 2>/dev/null || true
  local idle_rss
  idle_rss=$(tail -1 "$private/rss")

  # The busy worker: batches of calls through the shim, one line per batch answered. Stopped with the
  # batch under way, whose shim would otherwise start the daemon again once it is stopped.
  (
    batch=
    trap 'if [ -n "$batch" ]; then kill "$batch" 2>/dev/null; wait "$batch" 2>/dev/null; fi; exit 0' TERM
    while :; do
      env "${daemon_env[@]}" HM_BENCH_ROLE=shim "$bench" "$program" "$repo" 200 0 >/dev/null 2>&1 &
      batch=$!
      wait "$batch" || exit 0
      batch=
      echo batch
    done
  ) >"$private/batches" &
  busy_pid=$!
  sleep 2
  local started ended
  started=$(date +%s.%N)
  env "${daemon_env[@]}" "$bench" "$wrapper" "$repo" "$calls" "$warm_up" >"$private/busy" 2>/dev/null || true
  ended=$(date +%s.%N)
  kill "$busy_pid" 2>/dev/null || true
  wait "$busy_pid" 2>/dev/null || true
  busy_pid=
  local busy_rss batches
  busy_rss=$(tail -1 "$private/rss")
  batches=$(wc -l <"$private/batches")

  read -r i50 i90 i99 imax <<<"$(overall_of "$private/idle")"
  read -r b50 b90 b99 bmax <<<"$(overall_of "$private/busy")"
  printf '%-7s idle: p50 %8s p90 %8s p99 %8s max %8s ms, peak %6d MiB\n' "$label" "${i50:--}" "${i90:--}" \
    "${i99:--}" "${imax:--}" $((${idle_rss:-0} / 1024))
  printf '%-7s busy: p50 %8s p90 %8s p99 %8s max %8s ms, peak %6d MiB; worker answered %d batches of 200 calls in %.0f s; %s\n' \
    "$label" "${b50:--}" "${b90:--}" "${b99:--}" "${bmax:--}" $((${busy_rss:-0} / 1024)) "$batches" \
    "$(echo "$ended - $started" | bc)" "$(machine_load)"
  env "${daemon_env[@]}" "$program" daemon stop >/dev/null 2>&1 || true
}

for copies in "${copies_list[@]}"; do
  make_source_repo "$source_tree" "$copies"
  trap stop_everything EXIT  # make_source_repo sets a trap of its own
  "$hm" rebuild --repo "$repo" >/dev/null
  echo "=== source: $copies cop$( ((copies == 1)) && echo y || echo ies) of $source_tree ($(cd "$repo" && git ls-files | wc -l) files); $calls calls after $warm_up; $(machine_load)"
  for index in "${!programs[@]}"; do
    measure "${labels[$index]}" "${programs[$index]}"
  done
  remove_source_repo
done
