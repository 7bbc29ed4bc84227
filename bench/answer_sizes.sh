#!/usr/bin/env bash
# How large the answer of every action of every tool is, through the real `halvet-mordane mcp`, at the
# tools' default arguments, on a large TypeScript and a large Python repository. bench/answer_sizes.py
# fills what each action cannot do without with the repository's most-called symbol and largest file,
# and prints one row per call: tool, action, answer characters, truncated, isError. An answer longer
# than the budget (40,000 characters, what the server fits every answer to) is a fault: the script
# exits non-zero.
#
# Code bases (SOURCES names them, default "typescript python"):
#   typescript  Effect (effect@3.22.6 and @effect/platform, cli, sql, rpc, experimental) and RxJS 7, their
#               shipped src/*.ts side by side: about 850 files, Effect.ts alone about 900 KB; installed
#               with npm into .cache/answer-sizes/npm (git ignores it) when missing
#   python      Python's standard library (/usr/lib/python3.11, about 740 files)
#
# Usage: [SOURCES="typescript python"] [BUDGET=40000] bench/answer_sizes.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
source "$root/bench/source_repo.sh"
require_programs "$hm"
use_private_daemon answer-sizes
read -r -a sources <<<"${SOURCES:-typescript python}"

typescript_tree() {
  local cache="$root/.cache/answer-sizes/npm"
  if [ ! -d "$cache/node_modules/effect/src" ] || [ ! -d "$cache/node_modules/rxjs/src" ]; then
    mkdir -p "$cache"
    echo "npm install into $cache" >&2
    # The packages' peer ranges disagree on minor versions; only their sources are read.
    (cd "$cache" && npm install --no-audit --no-fund --silent --legacy-peer-deps effect@3.22.6 \
      @effect/platform@0.90.10 @effect/cli@0.77.2 @effect/sql@0.52.1 @effect/rpc@0.76.2 \
      @effect/experimental@0.61.1 rxjs@7.8.2 >&2)
  fi
  local tree="$work_tree/typescript"
  mkdir -p "$tree"
  for package in effect @effect/platform @effect/cli @effect/sql @effect/rpc @effect/experimental rxjs; do
    mkdir -p "$tree/$package"
    cp -r "$cache/node_modules/$package/src" "$tree/$package/src"
    cp "$cache/node_modules/$package/package.json" "$tree/$package/"
  done
  echo "$tree"
}

work_tree=$(mktemp -d)
bench_temporary_dirs+=("$work_tree")
status=0
for source in "${sources[@]}"; do
  case "$source" in
    typescript) tree=$(typescript_tree) ;;
    python) tree=/usr/lib/python3.11 ;;
    *) echo "unknown source $source" >&2; exit 2 ;;
  esac
  make_source_repo "$tree"
  "$hm" rebuild --repo "$repo" >/dev/null
  echo "=== $source: $tree ($(cd "$repo" && git ls-files | wc -l) files); $(machine_load)"
  python3 "$root/bench/answer_sizes.py" "$hm" "$repo" "${BUDGET:-40000}" || status=1
  remove_source_repo
done
exit $status
