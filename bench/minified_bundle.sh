#!/usr/bin/env bash
# Whole-process benchmark of a minified bundle in a repository: the same JavaScript once written as a
# bundler writes it (one line of SIZE_MB megabytes, default 4) and once over many lines.
#
# The code is real: the ES modules of RxJS as bench/callgraph_accuracy installs them (run that
# benchmark once, or `npm install --prefix bench/callgraph_accuracy/.cache/npm rxjs typescript`),
# printed without comments by the TypeScript printer and repeated up to the size. For each form it
# prints the `rebuild` wall time (median of ROUNDS, default 3), and for the one-line form it starts
# `halvet-mordane mcp` on the repository with no index, asks for a reindex, and sends `status`,
# `search` and `git log` calls every PAUSE_MS milliseconds (default 100) until the pass is done:
# the slowest of them is how long an agent waits while the bundle is indexed.
# Usage: [SIZE_MB=n] [ROUNDS=n] [PAUSE_MS=n] bench/minified_bundle.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
source "$root/bench/source_repo.sh"
require_programs "$hm"
modules=$root/bench/callgraph_accuracy/.cache/npm/node_modules
[ -d "$modules/rxjs/dist/esm" ] && [ -d "$modules/typescript" ] ||
  { echo "missing $modules/rxjs and typescript: see the header of this script" >&2; exit 1; }
size=$(( ${SIZE_MB:-4} * 1024 * 1024 ))
rounds=${ROUNDS:-3}

work=$(mktemp -d)
bench_temporary_dirs+=("$work")
trap remove_bench_temporaries EXIT

# Both forms of the code, repeated to the size.
node - "$modules" "$size" "$work" <<'EOF'
const [modules, size, work] = process.argv.slice(2);
const ts = require(`${modules}/typescript`);
const fs = require('fs');
const path = require('path');
const files = [];
const walk = (dir) => fs.readdirSync(dir, {withFileTypes: true}).forEach((entry) => {
  const full = path.join(dir, entry.name);
  if (entry.isDirectory()) walk(full); else if (entry.name.endsWith('.js')) files.push(full);
});
walk(`${modules}/rxjs/dist/esm`);
files.sort();
const source = files.map((file) => fs.readFileSync(file, 'utf8').split('\n')
  .filter((line) => !/^(import |export \*|export \{)/.test(line)).map((line) => line.replace(/^export /, ''))
  .join('\n')).join('\n');
const printed = ts.createPrinter({removeComments: true}).printFile(
  ts.createSourceFile('bundle.js', source, ts.ScriptTarget.Latest, false, ts.ScriptKind.JS));
const lines = printed.split('\n').map((line) => line.trim()).filter((line) => line.length > 0);
for (const [form, separator] of [['one', ''], ['many', '\n']]) {
  const unit = lines.join(separator) + ';' + separator;
  const copies = Math.max(1, Math.round(Number(size) / Buffer.byteLength(unit)));
  fs.mkdirSync(`${work}/${form}/public/js`, {recursive: true});
  fs.writeFileSync(`${work}/${form}/public/js/bundle.js`, unit.repeat(copies));
}
EOF
for form in one many; do
  repo="$work/$form"
  bench_git init -q -b main
  bench_git add -A
  bench_git commit -q -m bundle
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
declare -A took
for form in one many; do
  repo="$work/$form"
  times=()
  for ((round = 1; round <= rounds; round++)); do
    rm -rf "$repo/memory"
    start=$(date +%s.%N)
    "$hm" rebuild --repo "$repo" >/dev/null
    times+=("$(echo "$(date +%s.%N) - $start" | bc)")
  done
  took[$form]=$(median "${times[@]}")
  printf '%-26s %s bytes in %s lines: rebuild %.2f s (median of %d; %s)\n' "$form line$([ "$form" = many ] && echo s):" \
    "$(stat -c %s "$repo/public/js/bundle.js")" "$(wc -l <"$repo/public/js/bundle.js")" "${took[$form]}" "$rounds" "$(machine_load)"
done
echo "one line / many lines: $(echo "scale=2; ${took[one]} / ${took[many]}" | bc)"

rm -rf "$work/one/memory"
python3 - "$root/bench/support" "$hm" "$work/one" "${PAUSE_MS:-100}" <<'EOF'
import sys, time
sys.path.insert(0, sys.argv[1])
from mcp_session import McpSession
hm, repo, pause = sys.argv[2], sys.argv[3], int(sys.argv[4]) / 1000
mcp = McpSession(hm, repo)
mcp.initialize()
started = time.monotonic()
mcp.wait_for(mcp.call("status", {"action": "reindex"}))
calls = []
while True:
    calls.append(mcp.call("status", {}))
    calls.append(mcp.call("search", {"query": "Observable"}))
    calls.append(mcp.call("git", {"action": "log", "limit": 5}))
    mcp.collect(pause)
    answered = [request for request in calls if request in mcp.replies and mcp.sent[request][1] == "status"]
    if answered and mcp.result(answered[-1]).get("status") == "ready":
        break
    if time.monotonic() - started > 900:
        sys.exit("the first pass did not end within 15 minutes")
for request in calls:
    mcp.wait_for(request)
print(f"first pass through mcp: {time.monotonic() - started:.2f} s, {len(calls)} calls during it")
for name in ("status", "search", "git"):
    times = sorted(mcp.replies[request][0] for request in calls if mcp.sent[request][1] == name)
    print(f"  {name}: n={len(times)} p50={times[len(times) // 2]:.1f} ms max={times[-1]:.1f} ms")
mcp.close()
EOF
echo "after the calls: $(machine_load)"
