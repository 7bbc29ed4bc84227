#!/usr/bin/env bash
# Answer quality and speed of symbol search by meaning, on two public Python projects: Flask (with the
# Werkzeug, Jinja2 and Click it ships with, from python3-flask) and SQLAlchemy (python3-sqlalchemy).
# Each goes into a git repository of its own (bench/source_repo.sh), is indexed with `rebuild`, and
# bench/semantic_search/measure.py asks the questions of bench/semantic_search/questions.tsv through
# `halvet-mordane mcp`, printing hit@5 of semantic search, keyword symbol search and ripgrep. Then it
# times semantic queries on a tree of LATENCY_COPIES copies of SQLAlchemy (default 4, about 40,000
# symbol vectors; 0 skips it), printing p50/p90/max. Every run has its own HOME and XDG directories.
# MODE=daemon asks through `halvet-mordane query` and the daemon instead, waiting for the daemon's
# embedding pass first (the way to measure a build whose standalone server embeds nothing).
# Usage: [MODE=mcp|daemon] [LATENCY_COPIES=n] [ROUNDS=n] bench/semantic_search.sh [build-dir | binary]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-${HM_BUILD_DIR:-$root/build}}
if [ -d "$target" ]; then hm="$target/halvet-mordane"; else hm="$target"; fi
dist=/usr/lib/python3/dist-packages
source "$root/bench/source_repo.sh"
require_programs "$hm"
command -v rg >/dev/null || { echo "ripgrep (rg) is needed" >&2; exit 1; }

home=$(mktemp -d)
bench_temporary_dirs+=("$home")
export HOME="$home/home" USER="semantic-bench" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
  XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
stop_daemon() { "$hm" daemon stop >/dev/null 2>&1 || true; remove_bench_temporaries; }
trap stop_daemon EXIT

# One repository per project, kept until the end; make_source_repo takes one tree, so each project's
# packages are gathered in a directory of their own first.
project_repo() {
  local name=$1 tree="$home/trees/$1"
  shift
  mkdir -p "$tree"
  for pkg in "$@"; do cp -r "$dist/$pkg" "$tree/"; done
  find "$tree" -name '*.so' -delete
  make_source_repo "$tree" 1
  trap stop_daemon EXIT
  "$hm" rebuild --repo "$repo" >/dev/null
  eval "repo_$name=\$repo"
}

wait_for_vectors() {
  # The daemon embeds after indexing; a question answered with results means the pass has reached it.
  for _ in $(seq 1 600); do
    if "$hm" query --repo "$1" search --action semantic --query "$2" --limit 1 2>/dev/null | grep -q '"fqn"'; then
      sleep 5
      return 0
    fi
    sleep 1
  done
}

project_repo flask flask werkzeug jinja2 click
project_repo sqlalchemy sqlalchemy
if [ "${MODE:-mcp}" = daemon ]; then
  wait_for_vectors "$repo_flask" "render a template"
  wait_for_vectors "$repo_sqlalchemy" "create an engine"
fi
echo "=== $(basename "$hm") at $hm; $(machine_load)"
latency_repo=
if [ "${LATENCY_COPIES:-4}" -gt 0 ]; then
  make_source_repo "$home/trees/sqlalchemy" "${LATENCY_COPIES:-4}"
  trap stop_daemon EXIT
  "$hm" rebuild --repo "$repo" >/dev/null
  latency_repo=$repo
  [ "${MODE:-mcp}" = daemon ] && wait_for_vectors "$latency_repo" "create an engine"
  index=$(find "$repo/memory" -name '*.db' -size +1M 2>/dev/null | head -1)
  echo "latency tree: ${LATENCY_COPIES:-4} copies of SQLAlchemy, $(sqlite3 "$index" "SELECT COUNT(*) FROM symbols WHERE kind IN ('function','method','class','interface')" 2>/dev/null || echo '?') symbols that get a vector"
fi
LATENCY_REPO=$latency_repo python3 "$root/bench/semantic_search/measure.py" "$hm" \
  "$root/bench/semantic_search/questions.tsv" flask="$repo_flask" sqlalchemy="$repo_sqlalchemy"
echo "=== done; $(machine_load)"
