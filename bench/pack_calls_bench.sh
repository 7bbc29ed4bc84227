#!/usr/bin/env bash
# The calls that read a large share of the index, through `halvet-mordane mcp` on a ten-copy tree: the
# first tool call after the server starts (`status`, which needs none of the tables the server reads
# ahead; and, on a server of its own, a symbol search sent right after `initialize`, which needs the
# symbols before the read ahead can have read them), then, SETTLE seconds later (default 3: the read ahead runs while the agent begins its session),
# `context task` for short tasks, `architecture dependencies` (first and later calls) and `architecture
# components`. Each of ROUNDS server starts (default 5) times one call of each kind in that order; the
# medians over the rounds are printed with their ratio to the target (at most 1.0 meets it).
# ranked_tables_bench gives what a call waits for when it comes before the read ahead has ended.
#
# With BEFORE=<another halvet-mordane program> the same calls run against it first, on the same index,
# and the table shows both columns; every reply but the status (which tells times) is compared, and the
# script says whether the two programs answered alike (it exits non-zero when they did not).
#
# REPO=<an indexed repository> measures that one (copied first, so that nothing is written into it);
# otherwise COPIES copies (default 10) of the source tree (default /usr/lib/python3.11) are indexed by
# `rebuild`.
# Usage: [BEFORE=program] [REPO=dir] [COPIES=n] [ROUNDS=n] [SETTLE=s] bench/pack_calls_bench.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
source "$root/bench/source_repo.sh"
require_programs "$hm" ${BEFORE:+"$BEFORE"}

if [ -n "${REPO:-}" ]; then
  work=$(mktemp -d)
  bench_temporary_dirs+=("$work")
  trap remove_bench_temporaries EXIT
  repo="$work/repo"
  cp -a "$REPO" "$repo"
else
  make_source_repo "$source_tree" "${COPIES:-10}"
  "$hm" rebuild --repo "$repo" >/dev/null
fi
echo "=== $repo ($(cd "$repo" && git ls-files | wc -l) files); $(machine_load)"

python3 - "$repo" "${ROUNDS:-5}" "${SETTLE:-3}" "$hm" ${BEFORE:+"$BEFORE"} <<'PY'
import json, statistics, subprocess, sys, time

repo, rounds, settle, after = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
before = sys.argv[5] if len(sys.argv) > 5 else None

# (label, tool, arguments, target in ms); the first entry is the first call after the start.
CALLS = [
    ("first call: status check", "status", {"action": "check"}, 50),
    ("context task (decimal rounding)", "context", {"action": "task", "task": "fix the decimal rounding bug"}, 100),
    ("context task (email headers)", "context", {"action": "task", "task": "parse email headers"}, 100),
    ("architecture dependencies, first", "architecture", {"action": "dependencies"}, 100),
    ("architecture dependencies, again", "architecture", {"action": "dependencies"}, 100),
    ("architecture components", "architecture", {"action": "components"}, 100),
]

# Sent to a server of its own right after `initialize`.
FIRST_SEARCH = ("first call: symbol search", "search", {"action": "symbols", "query": "parse"}, 300)

def start(program):
    server = subprocess.Popen([program, "mcp", "--repo", repo], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, bufsize=1)
    def call(number, method, params):
        server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": number, "method": method, "params": params}) + "\n")
        server.stdin.flush()
        while True:
            message = json.loads(server.stdout.readline())
            if message.get("id") == number:
                return message
    call(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                           "clientInfo": {"name": "pack_calls_bench", "version": "1"}})
    server.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
    return server, call

def stop(server):
    server.stdin.close()
    server.wait()

def one_round(program):
    server, call = start(program)
    times, replies = [], []
    for number, (_, tool, arguments, _) in enumerate(CALLS, 1):
        began = time.perf_counter()
        reply = call(number, "tools/call", {"name": tool, "arguments": arguments})
        times.append((time.perf_counter() - began) * 1000)
        replies.append(reply.get("result"))
        if number == 1:
            time.sleep(settle)
    stop(server)
    server, call = start(program)
    began = time.perf_counter()
    reply = call(1, "tools/call", {"name": FIRST_SEARCH[1], "arguments": FIRST_SEARCH[2]})
    times.append((time.perf_counter() - began) * 1000)
    replies.append(reply.get("result"))
    stop(server)
    return times, replies

def measure(program):
    runs = [one_round(program) for _ in range(rounds)]
    medians = [statistics.median(run[0][i] for run in runs) for i in range(len(CALLS) + 1)]
    return medians, runs[0][1]

results = {}
if before:
    results["before"] = measure(before)
results["after"] = measure(after)

columns = list(results)
print(f"{'call':36}" + "".join(f"{name + ' ms':>12}" for name in columns) + f"{'target ms':>11}{'ratio':>8}")
for i, (label, _, _, target) in enumerate(CALLS + [FIRST_SEARCH]):
    row = f"{label:36}" + "".join(f"{results[name][0][i]:12.1f}" for name in columns)
    print(row + f"{target:11d}{results['after'][0][i] / target:8.2f}")
status = 0
if before:
    # The status reply tells when the index was written and how long calls took: it is not compared.
    same = results["before"][1][1:] == results["after"][1][1:]
    print("answers identical (all but status):", "yes" if same else "NO")
    status = 0 if same else 1
sys.exit(status)
PY
echo "after the calls: $(machine_load)"
