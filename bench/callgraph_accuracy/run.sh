#!/usr/bin/env bash
# Call-graph accuracy of halvet-mordane against each language's own tooling.
#
#   bench/callgraph_accuracy/run.sh                      # every language
#   LANGS="python rust" bench/callgraph_accuracy/run.sh  # some of them
#   HM_BIN=/path/to/halvet-mordane bench/callgraph_accuracy/run.sh   (default: build/halvet-mordane)
#   EXAMPLES=100 ...                                    # examples of each kind per code base (default 8)
#
# For each code base: a temporary git repository holding a copy of it, the ground truth written by the
# language's own tooling (gt_python.py: Python's ast; gt_ts.js: the TypeScript compiler's type checker;
# gt_go/main.go: go/types; gt_rust.py: a use-aware scanner of the crate's modules), `halvet-mordane
# rebuild` of the repository, then compare.py: caller recall and wrong-caller rate of `symbol callers` for
# the 10 APIs with most callers in the truth, the share of stored call edges resolved "ambiguous", and the
# precision of a fixed-seed sample of `quality dead_code`. One table per code base, then a summary.
#
# Code bases and what this script installs when they are missing (as root, with apt-get -y, after one
# apt-get update; or npm into bench/callgraph_accuracy/.cache/npm, which git ignores):
#   python      Flask, Werkzeug, Jinja2, Click   apt: python3-flask (pulls in the others)
#                                                (/usr/lib/python3/dist-packages; .pyi stubs left out)
#   typescript  RxJS 7 (its shipped src/*.ts)    npm: rxjs@7.8.2, typescript@5.9.3 (the checker)
#   rust        regex-syntax (Debian's crate)    apt: librust-regex-syntax-dev (/usr/share/cargo/registry)
#   go          goldmark                         apt: golang-go, golang-github-yuin-goldmark-dev
#                                                (/usr/share/gocode/src; checked with GO111MODULE=off)
# Needs python3 (3.8 or later), git, and node 20 for TypeScript. No network is used once these are there.
# halvet-mordane runs with a private HOME and XDG directories, removed at exit with the repositories.
# Takes about a minute per code base. Not part of CTest.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
main_tree=$(cd "$here/../.." && pwd)
HM_BIN=${HM_BIN:-$main_tree/build/halvet-mordane}
LANGS=${LANGS:-"python typescript rust go"}
cache=$here/.cache
npm_dir=$cache/npm

die() { echo "callgraph_accuracy: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || die "$1 is missing: $2"; }

[ -x "$HM_BIN" ] || die "no halvet-mordane at $HM_BIN: build it (scripts/build) or set HM_BIN"
need python3 "install Python 3"
need git "install git"
python3 -c 'import sys; sys.exit(sys.version_info < (3, 8))' || die "python3 is older than 3.8"

apt_updated=0
apt_install() {
  command -v apt-get >/dev/null 2>&1 || die "apt-get is missing; install these Debian packages by hand: $*"
  [ "$(id -u)" = 0 ] || die "not root: install these Debian packages first: $*"
  if ((apt_updated == 0)); then
    echo "apt-get update" >&2
    apt-get update -qq >&2 || die "apt-get update failed"
    apt_updated=1
  fi
  echo "apt-get install -y $*" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >&2 || die "apt-get install $* failed"
}

work=$(mktemp -d /tmp/callgraph-accuracy.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_STATE_HOME="$work/home/state" XDG_CONFIG_HOME="$work/home/config" USER="callgraph$$"
mkdir -p "$HOME"
summary="$work/summary.jsonl"
: >"$summary"

# new_repo NAME: an empty repository at $work/NAME/repo, in $repo.
new_repo() {
  repo="$work/$1/repo"
  mkdir -p "$repo"
}
commit_repo() {
  find "$repo" \( -name __pycache__ -o -name node_modules \) -prune -exec rm -rf {} +
  git -C "$repo" init -q -b main
  git -C "$repo" add -A
  git -C "$repo" -c user.name=bench -c user.email=bench@example.invalid commit -q -m snapshot
}

# measure LABEL TRUTH: index $repo and compare it with the truth file.
measure() {
  local label=$1 truth=$2 start end
  start=$(date +%s.%N)
  "$HM_BIN" rebuild --repo "$repo" >"$work/rebuild.log" 2>&1 || { cat "$work/rebuild.log" >&2; die "rebuild of $label failed"; }
  end=$(date +%s.%N)
  python3 "$here/compare.py" --label "$label" --repo "$repo" --truth "$truth" --hm "$HM_BIN" --summary "$summary"
  awk -v s="$start" -v e="$end" -v l="$(tail -n 1 "$work/rebuild.log")" 'BEGIN { printf "  (rebuild %.1f s: %s)\n\n", e - s, l }'
}

run_python() {
  local dist=/usr/lib/python3/dist-packages
  [ -d "$dist/flask" ] && [ -d "$dist/werkzeug" ] && [ -d "$dist/jinja2" ] && [ -d "$dist/click" ] || apt_install python3-flask
  new_repo python
  mkdir -p "$repo/src"
  for pkg in flask werkzeug jinja2 click; do cp -r "$dist/$pkg" "$repo/src/"; done
  find "$repo/src" -name '*.pyi' -delete
  commit_repo
  python3 "$here/gt_python.py" "$repo" src >"$work/python/truth.json" || die "gt_python.py failed"
  measure "Flask+Werkzeug+Jinja2+Click" "$work/python/truth.json"
}

run_typescript() {
  need node "install Node.js 20 (Debian: nodejs npm)"
  if [ ! -f "$npm_dir/node_modules/typescript/package.json" ] || [ ! -d "$npm_dir/node_modules/rxjs/src" ]; then
    need npm "install npm"
    mkdir -p "$npm_dir"
    [ -f "$npm_dir/package.json" ] || echo '{"name": "callgraph-accuracy-inputs", "private": true}' >"$npm_dir/package.json"
    echo "npm install typescript@5.9.3 rxjs@7.8.2 (into $npm_dir)" >&2
    (cd "$npm_dir" && npm install --no-audit --no-fund --silent typescript@5.9.3 rxjs@7.8.2 >&2) || die "npm install failed"
  fi
  new_repo typescript
  mkdir -p "$repo/src"
  cp -r "$npm_dir/node_modules/rxjs/src/." "$repo/src/"
  commit_repo
  NODE_PATH="$npm_dir/node_modules" node "$here/gt_ts.js" "$repo" src >"$work/typescript/truth.json" || die "gt_ts.js failed"
  measure "RxJS" "$work/typescript/truth.json"
}

run_rust() {
  local crate
  crate=$(ls -d /usr/share/cargo/registry/regex-syntax-0.6.* 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -z "$crate" ]; then
    apt_install librust-regex-syntax-dev
    crate=$(ls -d /usr/share/cargo/registry/regex-syntax-0.6.* | sort -V | tail -n 1)
  fi
  new_repo rust
  mkdir -p "$repo/src"
  cp -r "$crate" "$repo/src/regex-syntax"
  commit_repo
  python3 "$here/gt_rust.py" "$repo" src/regex-syntax/src/lib.rs >"$work/rust/truth.json" || die "gt_rust.py failed"
  measure "regex-syntax $(basename "$crate" | sed 's/regex-syntax-//')" "$work/rust/truth.json"
}

run_go() {
  local goldmark=/usr/share/gocode/src/github.com/yuin/goldmark
  command -v go >/dev/null 2>&1 || apt_install golang-go
  [ -d "$goldmark" ] || apt_install golang-github-yuin-goldmark-dev
  new_repo go
  mkdir -p "$repo/src/github.com/yuin"
  cp -r "$goldmark" "$repo/src/github.com/yuin/"
  commit_repo
  (cd "$here/gt_go" && GOPATH="$repo" GO111MODULE=off GOFLAGS= GOCACHE="$work/gocache" go run main.go "$repo" github.com/yuin/goldmark) \
    >"$work/go/truth.json" || die "gt_go failed"
  measure "goldmark" "$work/go/truth.json"
}

for lang in $LANGS; do
  case $lang in
    python | typescript | rust | go) ;;
    *) die "unknown language $lang (python, typescript, rust, go)" ;;
  esac
done
echo "halvet-mordane: $HM_BIN ($("$HM_BIN" --version 2>/dev/null || echo unknown version)); $(awk '{printf "load %s %s %s", $1, $2, $3}' /proc/loadavg); $(date -u +%FT%TZ)"
echo
for lang in $LANGS; do "run_$lang"; done
python3 "$here/compare.py" --print-summary "$summary"
