#!/usr/bin/env bash
# Whole-process benchmark of quick calls answered while a slow one runs, through `halvet-mordane mcp`:
# a temporary git repository of FILES Python files (default 400) gets a generated history of COMMITS
# commits (default 60000, three files changed in each, spread over ten years) through `git
# fast-import`, is indexed by `rebuild`, and the server is asked for `git hotspots` over the ten years,
# whose time is that of `git log --numstat`. Meanwhile a `status` (and a `search`) is sent every
# PAUSE_MS milliseconds (default 100) until the hotspots arrive. It prints the hotspots' time, the
# quick calls' p50/max while it ran, the same calls on an idle server, and the machine's load averages.
# Usage: [FILES=n] [COMMITS=n] [PAUSE_MS=n] bench/slow_call_bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
source "$root/bench/source_repo.sh"
require_programs "$hm"

work=$(mktemp -d)
bench_temporary_dirs+=("$work")
trap remove_bench_temporaries EXIT
repo="$work/repo"
mkdir -p "$repo"
bench_git init -q -b main

# One commit per line of history, three files each, a generated line appended to every file it changes.
python3 - "${FILES:-400}" "${COMMITS:-60000}" <<'EOF' | bench_git fast-import --quiet
import sys
files, commits = int(sys.argv[1]), int(sys.argv[2])
start, span = 1_480_000_000, 10 * 365 * 86400
bodies = [f"def function_{i}():\n    return {i}\n" for i in range(files)]
out = sys.stdout.buffer
for n in range(commits):
    when = start + span * n // commits
    message = f"change {n}\n".encode()
    out.write(b"commit refs/heads/main\n")
    out.write(f"committer bench <bench@example.invalid> {when} +0000\n".encode())
    out.write(b"data %d\n%s" % (len(message), message))
    for k in range(3):
        i = (n * 7 + k * 131) % files
        bodies[i] += f"value_{n} = {n}\n"
        data = bodies[i].encode()
        out.write(f"M 644 inline pkg/mod_{i}.py\ndata {len(data)}\n".encode() + data + b"\n")
EOF
bench_git checkout -q main
"$hm" rebuild --repo "$repo" >/dev/null

echo "=== $(bench_git rev-list --count HEAD) commits over $(bench_git ls-files | wc -l) files; $(machine_load)"
python3 - "$root/bench/support" "$hm" "$repo" "${PAUSE_MS:-100}" <<'EOF'
import statistics, sys
sys.path.insert(0, sys.argv[1])
from mcp_session import McpSession
hm, repo, pause = sys.argv[2], sys.argv[3], int(sys.argv[4]) / 1000
mcp = McpSession(hm, repo)

def quick_calls(count):
    calls = []
    for _ in range(count):
        calls.append(("status", mcp.call("status", {})))
        calls.append(("search", mcp.call("search", {"query": "function_1"})))
        for _, request in calls[-2:]:
            mcp.wait_for(request)
    return calls

def summary(calls):
    lines = []
    for name in ("status", "search"):
        times = sorted(mcp.replies[request][0] for tool, request in calls if tool == name)
        lines.append(f"{name}: n={len(times)} p50={statistics.median(times):.1f} ms max={times[-1]:.1f} ms")
    return "; ".join(lines)

mcp.initialize()
print("idle server:", summary(quick_calls(20)))
hotspots = mcp.call("git", {"action": "hotspots", "since": "3650d"})
during = []
while hotspots not in mcp.replies:
    during.append(("status", mcp.call("status", {})))
    during.append(("search", mcp.call("search", {"query": "function_1"})))
    mcp.collect(pause)
for _, request in during:
    mcp.wait_for(request)
took = mcp.replies[hotspots][0]
result = mcp.result(hotspots)
print(f"git hotspots (10 years): {took:.0f} ms, {result.get('total_count')} files ranked")
print("during the hotspots:", summary(during))
mcp.close()
EOF
echo "after the calls: $(machine_load)"
