#!/usr/bin/env bash
# Edit → answer through the daemon: how long after a save an agent's next question gets an answer that
# holds the save. On a temporary git repository holding a copy of a source tree (default
# /usr/lib/python3.11), or for each COPIES value that many copies side by side (default "1 10"), indexed
# by `rebuild`, an agent session runs through `halvet-mordane shim` (the shim, a private daemon of the
# benchmark's own and the repository's worker, with the configured debounce, 5 s by default). Each of
# ROUNDS rounds (default 3) starts the daemon afresh, waits for the worker's catch-up pass and SETTLE
# seconds more (default 1), then saves a file that defines a new name and at once calls `search` for the
# name, again every 50 ms until an answer holds it; the time is from before the write to that answer.
# Two kinds of save are timed apart, each on a fresh start:
#   new file           a new file in the tree defining the name: the first save after the start, then
#                      SAVES more (default 3)
#   widely used file   the name appended to the file whose symbols the most other files use (in the first
#                      copy): the first save after the start, whose delta plan re-plans the referring
#                      files, then SAVES more
# Per kind and program: median, minimum and maximum in ms, how many first answers already held the save
# and how many said they may miss it ("index_note"), beside the target (1.5 s at one copy, 3 s at ten).
# The worker's "Planned N referring files" log lines are shown for the widely used file.
# BEFORE=<another halvet-mordane program> runs every round with it too, alternately with this build's, on
# the same repository (a libhalvet_mordane.so beside a program is the one it runs with).
# KEEP=dir keeps the daemon's and the workers' logs of each COPIES value there.
# Usage: [COPIES="1 10"] [ROUNDS=n] [SAVES=n] [SETTLE=s] [BEFORE=program] [KEEP=dir] bench/edit_answer_bench.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
source "$root/bench/source_repo.sh"
require_programs "$hm" ${BEFORE:+"$BEFORE"}
use_private_daemon editanswer

for copies in ${COPIES:-1 10}; do
  make_source_repo "$source_tree" "$copies"
  "$hm" rebuild --repo "$repo" >/dev/null
  echo "=== $copies cop$( ((copies == 1)) && echo y || echo ies) of $source_tree ($(cd "$repo" && git ls-files | wc -l) files); $(machine_load)"
  python3 - "$root/bench/support" "$repo" "$copies" "${ROUNDS:-3}" "${SAVES:-3}" "${SETTLE:-1}" \
    "$XDG_STATE_HOME/halvet-mordane/logs" "$hm" ${BEFORE:+"$BEFORE"} <<'PY'
import glob, json, os, sqlite3, statistics, subprocess, sys, time

sys.path.insert(0, sys.argv[1])
from mcp_session import McpSession

repo, copies, rounds, saves, settle, logs = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), \
    float(sys.argv[6]), sys.argv[7]
programs = sys.argv[8:]
labels = ["after"] + (["before"] if len(programs) > 1 else [])
by_label = dict(zip(labels, programs))
order = ["before", "after"] if len(programs) > 1 else ["after"]
target_ms = 1500 if copies == 1 else 3000
base = "src" if copies == 1 else "src/copy0"
GIVE_UP_S = 180


def load():
    with open("/proc/loadavg") as f:
        return "load " + " ".join(f.read().split()[:3])


def env_for(program):
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(program))
    if os.path.exists(os.path.join(here, "libhalvet_mordane.so")):
        env["LD_LIBRARY_PATH"] = here + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    return env


def widely_used():
    db = sqlite3.connect(f"file:{repo}/memory/codebase-index/index.db?mode=ro", uri=True)
    row = db.execute(
        "SELECT tf.path, COUNT(DISTINCT ss.file_id) AS n FROM edges e "
        "JOIN symbols ts ON ts.id = e.target_id JOIN files tf ON tf.id = ts.file_id "
        "JOIN symbols ss ON ss.id = e.source_id "
        "WHERE ss.file_id != ts.file_id AND tf.path LIKE ? AND tf.language = 'python' "
        "GROUP BY ts.file_id ORDER BY n DESC LIMIT 1", (base + "/%",)).fetchone()
    db.close()
    return row


def worker_log_lines(text):
    found = []
    for path in sorted(glob.glob(os.path.join(logs, "*", "worker.log*"))):
        with open(path, errors="replace") as f:
            found += [line.rstrip("\n") for line in f if text in line]
    return found


def wait_for(session, request, give_up):
    while request not in session.replies:
        if time.monotonic() > give_up:
            sys.exit("no answer from the worker in time")
        session.collect(0.05)
    return session.replies[request]


def call(session, tool, arguments, give_up):
    request = session.call(tool, arguments)
    ms, reply = wait_for(session, request, give_up)
    return session.sent[request][0] + ms / 1000.0, json.loads(reply["result"]["content"][0]["text"])


def start(program):
    subprocess.run([program, "daemon", "stop"], env=env_for(program), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    passes = len(worker_log_lines("Delta pass of"))
    session = McpSession(program, repo, role="shim", env=env_for(program))
    give_up = time.monotonic() + 600
    session.initialize()
    # The worker's catch-up pass after its start, then the status settled at "ready".
    while True:
        _, status = call(session, "status", {}, give_up)
        if len(worker_log_lines("Delta pass of")) > passes and status.get("status") == "ready":
            break
        time.sleep(0.2)
    time.sleep(settle)
    return session


counter = [0]


def save_and_ask(session, path, append):
    counter[0] += 1
    name = f"bench_fresh_name_{os.getpid()}_{counter[0]}"
    definition = f"\n\ndef {name}():\n    return {counter[0]}\n"
    saved = time.monotonic()
    with open(os.path.join(repo, path), "a" if append else "w") as f:
        f.write(definition)
    give_up = saved + GIVE_UP_S
    first_held, noted = None, False
    while True:
        answered, result = call(session, "search", {"query": name}, give_up)
        held = name in json.dumps(result)
        if first_held is None:
            first_held, noted = held, "index_note" in result
        if held:
            return (answered - saved) * 1000, first_held, noted
        time.sleep(0.05)


rows = {}  # (label, kind, first or later) -> [(ms, first held, noted)]
wide = widely_used()
planned = {label: [] for label in order}
print(f"widely used file: {wide[0]} (its symbols used by {wide[1]} other files)")
for round_number in range(rounds):
    for label in order:
        program = by_label[label]
        # A new file: the first save after a start, then more.
        session = start(program)
        for k in range(1 + saves):
            path = f"{base}/bench_edit_{os.getpid()}_{round_number}_{label}_{k}.py"
            rows.setdefault((label, "new file", k == 0), []).append(save_and_ask(session, path, False))
        session.close()
        # The widely used file, on a fresh start.
        session = start(program)
        seen = len(worker_log_lines("referring files again"))
        for k in range(1 + saves):
            rows.setdefault((label, "widely used file", k == 0), []).append(save_and_ask(session, wide[0], True))
            if k == 0:
                time.sleep(0.5)  # the pass may log its plan just after the answer
                planned[label] += [line.split(" - ")[-1] for line in worker_log_lines("referring files again")[seen:]]
        session.close()
    print(f"round {round_number + 1} done; {load()}", flush=True)

print(f"{'program':<7} {'save':<17} {'which':<18} {'median ms':>9} {'min':>7} {'max':>7} {'target':>6} "
      f"{'ratio':>5}  first answer held it / noted")
for kind in ("new file", "widely used file"):
    for first in (True, False):
        for label in order:
            values = rows.get((label, kind, first), [])
            if not values:
                continue
            times = [v[0] for v in values]
            median = statistics.median(times)
            which = "first after start" if first else "later saves"
            print(f"{label:<7} {kind:<17} {which:<18} {median:>9.0f} {min(times):>7.0f} {max(times):>7.0f} "
                  f"{target_ms:>6} {median / target_ms:>5.2f}  {sum(v[1] for v in values)}/{len(values)}"
                  f" / {sum(v[2] for v in values)}")
for label in order:
    if planned[label]:
        print(f"{label}: the first saves of the widely used file logged: " + "; ".join(sorted(set(planned[label]))))
print(load())
PY
  for program in "$hm" ${BEFORE:+"$BEFORE"}; do "$program" daemon stop >/dev/null 2>&1 || true; done
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && rm -rf "$KEEP/logs-$copies" && cp -r "$XDG_STATE_HOME/halvet-mordane/logs" "$KEEP/logs-$copies"; fi
  remove_source_repo
done
