#!/usr/bin/env bash
# The daemon killed with SIGKILL during its worker's passes, as a crash or a power cut ends them: on a
# temporary git repository holding a copy of a source tree (default /usr/lib/python3.11), or COPIES
# copies side by side, a private daemon's worker builds the first index and then follows commits that
# change EDITED files each (default 150: a body edit and a new function, every tenth file removed and
# one added). Each of ROUNDS rounds (default 10, alternately the first pass of an emptied index and a
# delta pass after a commit) kills the daemon after a random delay, starts it again through
# `halvet-mordane query`, waits until the new worker says "ready" and compares its index
# (build/bench/index_dump) with a rebuild of the same tree in a copy of it. The index must be equal,
# every round. The delays close in on the time each kind of pass writes: drawn between the latest one
# that came before the pass had written anything and the earliest one that came after it had ended
# (at first zero and twice what an uninterrupted pass took, seen from outside). Each round prints the
# delay, what the kill left (nothing yet, an unfinished pass with its mark, or a finished one), the
# edges the killed index held against the rebuild's, how long the next worker took to be ready, and
# pass or fail; the exit status is 1 when any round differed. SEED (default 1) makes the delays
# repeatable.
# Usage: [COPIES=n] [ROUNDS=n] [EDITED=n] [SEED=n] bench/crash_daemon.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
dump="$build/bench/index_dump"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$dump"
rounds=${ROUNDS:-10}
edited=${EDITED:-150}
RANDOM=${SEED:-1}
use_private_daemon crash-daemon
# Saves reach the worker soon after a commit, as the default debounce would only delay every round.
export HALVET_DEBOUNCE_MS=200

make_source_repo "$source_tree" "${COPIES:-1}"
index="$repo/memory/codebase-index/index.db"
reference="$work/reference"
echo "source: $(cd "$repo" && git ls-files | wc -l) files of $source_tree; $(machine_load)"

now() { date +%s.%N; }
seconds_since() { awk -v s="$1" -v e="$(now)" 'BEGIN {printf "%.2f", e - s}'; }
status_of() { "$hm" query --repo "$repo" status 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin).get("status", ""))' 2>/dev/null || true; }
# Until the worker says "ready" twice in a row, at most 600 s.
wait_ready() {
  local ready=0 i
  for ((i = 0; i < 3000 && ready < 2; i++)); do
    if [ "$(status_of)" = ready ]; then ready=$((ready + 1)); else ready=0; fi
    sleep 0.2
  done
  ((ready == 2))
}
# The daemon's pid; asked again for up to a minute, since a worker applying many events on the loop the
# daemon shares with it can keep the control socket from answering for a while.
daemon_pid() {
  local pid="" i
  for ((i = 0; i < 30 && ${#pid} == 0; i++)); do
    pid=$("$hm" daemon status 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin).get("pid", ""))' 2>/dev/null || true)
    [ -n "$pid" ] || sleep 2
  done
  echo "$pid"
}
# Kills the daemon; says so and shows its logs' last lines when there was none to kill.
kill_daemon() {
  local pid
  pid=$(daemon_pid)
  if [ -z "$pid" ]; then
    echo "no daemon was running to kill; its logs end:" >&2
    tail -n 5 "$XDG_STATE_HOME"/halvet-mordane/logs/daemon*.log >&2 || true
    return 1
  fi
  kill -KILL "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
}
edges_of() { grep -c . <(sed -n '/^# edges/,/^# pending_references/p' "$1") || true; }
# A rebuild of the tree as it stands, in a copy of its files, so that the served index is not touched.
rebuild_dump() {
  rm -rf "$reference"
  mkdir -p "$reference"
  # Every change is committed, and links stay links.
  git -C "$repo" archive HEAD | tar -x -C "$reference"
  git -C "$reference" init -q -b main
  git -C "$reference" add -A
  git -C "$reference" -c user.name=bench -c user.email=bench@example.invalid commit -q -m copy
  "$hm" rebuild --repo "$reference" >/dev/null
  "$dump" "$reference" | sed "s|$reference|REPO|g" >"$1"
}
live_dump() { "$dump" "$index" | sed "s|$repo|REPO|g" >"$1"; }
unfinished_mark() {
  python3 - "$index" <<'EOF'
import sqlite3, sys
try:
    db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
    row = db.execute("SELECT value FROM schema_info WHERE key = 'index_pass_unfinished'").fetchone()
    print("unfinished" if row else "none")
except Exception:
    print("none")
EOF
}
revision=0
commit_edits() {
  revision=$((revision + 1))
  mapfile -t files < <(cd "$repo" && git ls-files -- '*.py' | awk -v r="$revision" 'NR % 7 == r % 7' | head -n "$edited")
  local i=0 path
  for path in "${files[@]}"; do
    if ((i % 10 == 9)); then
      bench_git rm -q -- "$path"
      mkdir -p "$repo/src/added"
      printf 'def added_%d_%d(value):\n    return value\n' "$revision" "$i" >"$repo/src/added/module_${revision}_$i.py"
    else
      sed -i '0,/^\( *\)return \(.*\)$/s//\1return (\2)/' "$repo/$path"
      printf '\n\ndef crash_round_%d_%d(*args):\n    return len(args)\n' "$revision" "$i" >>"$repo/$path"
    fi
    i=$((i + 1))
  done
  bench_git add -A
  bench_git commit -q -m "revision $revision"
}

# What an uninterrupted pass of each kind takes here.
start=$(now)
status_of >/dev/null
wait_ready
first_pass=$(seconds_since "$start")
start=$(now)
commit_edits
sleep 0.3
wait_ready
delta_pass=$(seconds_since "$start")
echo "uninterrupted: first pass ${first_pass}s, delta pass ${delta_pass}s (each as the worker was seen ready, polled every 0.2 s)"

failed=0
unfinished=0
earliest_first=0 latest_first=$(awk -v f="$first_pass" 'BEGIN {print 2 * f}')
earliest_delta=0 latest_delta=$(awk -v f="$delta_pass" 'BEGIN {print 2 * f}')
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2 == 1)); then
    kind="first pass"
    earliest=$earliest_first latest=$latest_first
    "$hm" daemon stop >/dev/null 2>&1 || true
    rm -rf "$repo/memory"
    status_of >/dev/null
  else
    kind="delta pass"
    earliest=$earliest_delta latest=$latest_delta
    commit_edits
  fi
  delay=$(awk -v a="$earliest" -v b="$latest" -v r="$RANDOM" 'BEGIN {printf "%.3f", a + (b - a) * r / 32767}')
  sleep "$delay"
  if ! kill_daemon; then
    failed=1
    continue
  fi
  rebuild_dump "$work/rebuild.dump"
  killed_edges=0 left="nothing yet"
  if [ -f "$index" ]; then
    live_dump "$work/killed.dump"
    killed_edges=$(edges_of "$work/killed.dump")
    if [ "$(unfinished_mark)" = unfinished ]; then
      left="an unfinished pass"
      unfinished=$((unfinished + 1))
    elif cmp -s "$work/killed.dump" "$work/rebuild.dump"; then
      left="a finished pass"
    fi
  fi
  if [ "$left" = "nothing yet" ]; then
    if ((round % 2 == 1)); then earliest_first=$delay; else earliest_delta=$delay; fi
  elif [ "$left" = "a finished pass" ]; then
    if ((round % 2 == 1)); then latest_first=$delay; else latest_delta=$delay; fi
  fi
  start=$(now)
  status_of >/dev/null
  verdict=pass
  if ! wait_ready; then verdict="fail (never ready)"; fi
  settled=$(seconds_since "$start")
  live_dump "$work/live.dump"
  if ! cmp -s "$work/live.dump" "$work/rebuild.dump"; then
    diff "$work/live.dump" "$work/rebuild.dump" | grep '^[<>]' >"$work/differing" || true
    verdict="FAIL: $(wc -l <"$work/differing") rows differ: $(head -2 "$work/differing" | tr '\n' ' ')"
  fi
  [ "$verdict" = pass ] || failed=1
  printf 'round %2d (%s): killed after %ss, leaving %s; the killed index held %s of %s edges; ready %ss later; %s (%s)\n' \
    "$round" "$kind" "$delay" "$left" "$killed_edges" "$(edges_of "$work/rebuild.dump")" "$settled" "$verdict" \
    "$(machine_load)"
done
echo "$unfinished of $rounds kills left a pass unfinished"
if ((failed)); then
  echo "FAILED: after some kill the ready index was not what a rebuild holds"
  exit 1
fi
echo "all $rounds rounds: the index equals a rebuild once the next worker is ready"
