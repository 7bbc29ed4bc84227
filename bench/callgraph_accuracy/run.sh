#!/usr/bin/env bash
# Call-graph accuracy of halvet-mordane against each language's own tooling.
#
#   bench/callgraph_accuracy/run.sh                      # every code base
#   LANGS="python go-web" bench/callgraph_accuracy/run.sh  # some of them
#   HM_BIN=/path/to/halvet-mordane bench/callgraph_accuracy/run.sh   (default: build/halvet-mordane)
#   EXAMPLES=100 ...                                    # examples of each kind per code base (default 8)
#   JOBS=4 ...                                          # jedi processes for python-orm (default: one per core)
#
# For each code base: a temporary git repository holding a copy of it, the ground truth written by the
# language's own tooling (gt_python.py: Python's ast, and jedi for method calls where asked; gt_ts.js: the
# TypeScript compiler's type checker; gt_go/main.go: go/types; gt_rust.py: a use-aware scanner of the
# crate's modules), `halvet-mordane rebuild` of the repository, then compare.py: caller recall and
# wrong-caller rate of `symbol callers` for the 10 APIs with most callers in the truth, the share of stored
# call edges resolved "ambiguous", and the precision of a fixed-seed sample of `quality dead_code`. Where
# the truth lists member calls (`recv.m()`: every code base but python and rust), also the same caller
# figures for the 10 most-called methods, how often the call edges from member-call sites are right per
# resolution label, and how many go from calls on builtin or standard-library values into the tree. One
# table per code base, then a summary and the time each phase took.
#
# Code bases (LANGS names) and what this script installs when they are missing (as root, with apt-get -y,
# after one apt-get update; or npm into bench/callgraph_accuracy/.cache/, which git ignores):
#   python          Flask, Werkzeug, Jinja2, Click   apt: python3-flask (pulls in the others)
#                                                    (/usr/lib/python3/dist-packages; .pyi stubs left out)
#   typescript      RxJS 7 (its shipped src/*.ts)    npm: rxjs@7.8.2, typescript@5.9.3 (the checker)
#   rust            regex-syntax (Debian's crate)    apt: librust-regex-syntax-dev (/usr/share/cargo/registry)
#   go              goldmark                         apt: golang-go, golang-github-yuin-goldmark-dev
#                                                    (/usr/share/gocode/src; checked with GO111MODULE=off)
#   python-orm      SQLAlchemy (an ORM: typed method apt: python3-sqlalchemy (its .so speedups left out, the
#                   calls on sessions, queries,      pure-Python code they stand for stays); method calls
#                   compilers, dialects)             resolved by jedi (apt: python3-jedi, unless the python3
#                                                    on PATH has it), whose answers are cached per file in
#                                                    .cache/jedi (about 3 minutes on 8 cores, seconds
#                                                    once cached)
#   typescript-orm  LoopBack 4's model and           npm into .cache/npm-loopback: @loopback/metadata@8.0.15,
#                   repository layer and the DI      context@8.0.15, core@7.0.15, filter@6.0.15,
#                   core it is built on, as the      repository@8.0.15 (each ships its src/*.ts), their
#                   monorepo lays them out           dependencies, @types/node@26.6.12, @types/lodash@4.17.28,
#                   (packages/NAME/{package.json,    typescript@5.9.3; `@loopback/x` imports resolve to
#                   src})                            packages/x/src as the monorepo's references do
#   go-web          gin (a web framework)            apt: golang-github-gin-gonic-gin-dev (pulls in what it
#                                                    imports, under /usr/share/gocode); files that build
#                                                    constraints leave out of this build are not copied, so
#                                                    that both sides see the one build the checker sees
# Needs python3 (3.8 or later), git, and node 20 for TypeScript. No network is used once these are there.
# halvet-mordane runs with a private HOME and XDG directories, removed at exit with the repositories.
# Takes a few seconds per code base once its inputs are installed, python-orm's first run about 3
# minutes. Not part of CTest.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
main_tree=$(cd "$here/../.." && pwd)
HM_BIN=${HM_BIN:-$main_tree/build/halvet-mordane}
LANGS=${LANGS:-"python typescript rust go python-orm typescript-orm go-web"}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 4)}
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
timings="$work/timings.txt"
: >"$summary"
: >"$timings"

now() { date +%s.%N; }
# since T: seconds from T to now, with one decimal.
since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.1f", e - s }'; }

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

# The phases of one code base, timed: setup (installing and copying) from when run_* starts, then the truth.
phase_start() { t_setup=$(now); }
truth_start() { t_setup=$(since "$t_setup"); t_truth=$(now); }

# measure LABEL TRUTH [COMPARE-OPTION...]: index $repo and compare it with the truth file.
measure() {
  local label=$1 truth=$2 start rebuild compare
  shift 2
  t_truth=$(since "$t_truth")
  start=$(now)
  "$HM_BIN" rebuild --repo "$repo" >"$work/rebuild.log" 2>&1 || { cat "$work/rebuild.log" >&2; die "rebuild of $label failed"; }
  rebuild=$(since "$start")
  start=$(now)
  python3 "$here/compare.py" --label "$label" --repo "$repo" --truth "$truth" --hm "$HM_BIN" --summary "$summary" "$@"
  compare=$(since "$start")
  echo "  (rebuild $rebuild s: $(tail -n 1 "$work/rebuild.log"))"
  echo "  (setup $t_setup s, truth $t_truth s, rebuild $rebuild s, compare $compare s)"
  echo
  printf '%-32.32s %8s %8s %8s %8s\n' "$label" "$t_setup" "$t_truth" "$rebuild" "$compare" >>"$timings"
}

# npm_inputs DIR PACKAGE@VERSION...: the packages installed into DIR/node_modules.
npm_inputs() {
  local dir=$1
  shift
  need npm "install npm"
  mkdir -p "$dir"
  [ -f "$dir/package.json" ] || echo '{"name": "callgraph-accuracy-inputs", "private": true}' >"$dir/package.json"
  echo "npm install $* (into $dir)" >&2
  (cd "$dir" && npm install --no-audit --no-fund --silent "$@" >&2) || die "npm install failed"
}

run_python() {
  local dist=/usr/lib/python3/dist-packages
  phase_start
  [ -d "$dist/flask" ] && [ -d "$dist/werkzeug" ] && [ -d "$dist/jinja2" ] && [ -d "$dist/click" ] || apt_install python3-flask
  new_repo python
  mkdir -p "$repo/src"
  for pkg in flask werkzeug jinja2 click; do cp -r "$dist/$pkg" "$repo/src/"; done
  find "$repo/src" -name '*.pyi' -delete
  commit_repo
  truth_start
  python3 "$here/gt_python.py" "$repo" src >"$work/python/truth.json" || die "gt_python.py failed"
  measure "Flask+Werkzeug+Jinja2+Click" "$work/python/truth.json"
}

run_typescript() {
  phase_start
  need node "install Node.js 20 (Debian: nodejs npm)"
  if [ ! -f "$npm_dir/node_modules/typescript/package.json" ] || [ ! -d "$npm_dir/node_modules/rxjs/src" ]; then
    npm_inputs "$npm_dir" typescript@5.9.3 rxjs@7.8.2
  fi
  new_repo typescript
  mkdir -p "$repo/src"
  cp -r "$npm_dir/node_modules/rxjs/src/." "$repo/src/"
  commit_repo
  truth_start
  NODE_PATH="$npm_dir/node_modules" node "$here/gt_ts.js" "$repo" src >"$work/typescript/truth.json" || die "gt_ts.js failed"
  measure "RxJS" "$work/typescript/truth.json"
}

run_rust() {
  local crate
  phase_start
  crate=$(ls -d /usr/share/cargo/registry/regex-syntax-0.6.* 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -z "$crate" ]; then
    apt_install librust-regex-syntax-dev
    crate=$(ls -d /usr/share/cargo/registry/regex-syntax-0.6.* | sort -V | tail -n 1)
  fi
  new_repo rust
  mkdir -p "$repo/src"
  cp -r "$crate" "$repo/src/regex-syntax"
  commit_repo
  truth_start
  python3 "$here/gt_rust.py" "$repo" src/regex-syntax/src/lib.rs >"$work/rust/truth.json" || die "gt_rust.py failed"
  measure "regex-syntax $(basename "$crate" | sed 's/regex-syntax-//')" "$work/rust/truth.json"
}

run_go() {
  local goldmark=/usr/share/gocode/src/github.com/yuin/goldmark
  phase_start
  command -v go >/dev/null 2>&1 || apt_install golang-go
  [ -d "$goldmark" ] || apt_install golang-github-yuin-goldmark-dev
  new_repo go
  mkdir -p "$repo/src/github.com/yuin"
  cp -r "$goldmark" "$repo/src/github.com/yuin/"
  commit_repo
  truth_start
  (cd "$here/gt_go" && GOPATH="$repo" GO111MODULE=off GOFLAGS= GOCACHE="$work/gocache" go run main.go "$repo" github.com/yuin/goldmark) \
    >"$work/go/truth.json" || die "gt_go failed"
  measure "goldmark" "$work/go/truth.json"
}

tokio_crates="tokio tokio-macros tokio-test tokio-stream tokio-util"

# newest_crate NAME: Debian's newest source of crate NAME under /usr/share/cargo/registry, or nothing.
newest_crate() {
  ls -d /usr/share/cargo/registry/"$1"-[0-9]* 2>/dev/null | sort -V | tail -n 1 || true
}

run_rust-workspace() {
  local crate dir part members="" missing=""
  phase_start
  for crate in $tokio_crates; do
    [ -n "$(newest_crate "$crate")" ] || missing="$missing librust-$crate-dev"
  done
  # shellcheck disable=SC2086
  [ -z "$missing" ] || apt_install $missing
  new_repo rust-workspace
  # tokio's repository: one directory per crate, a root Cargo.toml listing them as workspace members,
  # and each crate's dependencies on the others by path.
  for crate in $tokio_crates; do
    dir=$(newest_crate "$crate")
    mkdir -p "$repo/$crate"
    for part in Cargo.toml build.rs src tests examples benches README.md CHANGELOG.md LICENSE; do
      [ -e "$dir/$part" ] && cp -r "$dir/$part" "$repo/$crate/"
    done
    members="$members${members:+, }\"$crate\""
  done
  printf '[workspace]\nmembers = [%s]\n' "$members" >"$repo/Cargo.toml"
  python3 - "$repo" $tokio_crates <<'PY' || die "could not link the crates' manifests"
import re, sys
repo, crates = sys.argv[1], sys.argv[2:]
for crate in crates:
    path = f"{repo}/{crate}/Cargo.toml"
    text = open(path).read()
    def link(m):
        return m.group(0) + f'path = "../{m.group(2)}"\n'
    pattern = r'^\[(?:target\.[^\n]*?\.)?(dependencies|dev-dependencies|build-dependencies)\.(' + "|".join(map(re.escape, crates)) + r')\]\n'
    open(path, "w").write(re.sub(pattern, link, text, flags=re.M))
PY
  commit_repo
  truth_start
  python3 "$here/gt_rust.py" --workspace "$repo" >"$work/rust-workspace/truth.json" || die "gt_rust.py failed"
  measure "tokio workspace $(basename "$(newest_crate tokio)" | sed 's/tokio-//')" "$work/rust-workspace/truth.json" --edge-checks
}

# A python3 that can import jedi: the one on PATH, else Debian's with python3-jedi.
jedi_python() {
  local py
  for py in python3 /usr/bin/python3; do
    if command -v "$py" >/dev/null 2>&1 && "$py" -c 'import jedi, sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
      echo "$py"
      return
    fi
  done
  apt_install python3-jedi
  /usr/bin/python3 -c 'import jedi' || die "python3-jedi is installed but /usr/bin/python3 cannot import jedi"
  echo /usr/bin/python3
}

run_python-orm() {
  local dist=/usr/lib/python3/dist-packages py
  phase_start
  [ -f "$dist/sqlalchemy/__init__.py" ] || apt_install python3-sqlalchemy
  py=$(jedi_python)
  new_repo python-orm
  mkdir -p "$repo/src"
  cp -r "$dist/sqlalchemy" "$repo/src/"
  # The compiled speedups are not source; their pure-Python counterparts stay.
  find "$repo/src" \( -name '*.pyi' -o -name '*.so' \) -delete
  commit_repo
  truth_start
  echo "jedi $("$py" -c 'import jedi; print(jedi.__version__)') on $("$py" -c 'import sys; print(sys.executable, sys.version.split()[0])'), $JOBS processes" >&2
  "$py" "$here/gt_python.py" "$repo" src --jedi "$cache/jedi" --jobs "$JOBS" >"$work/python-orm/truth.json" || die "gt_python.py failed"
  measure "SQLAlchemy $(sed -n 's/^__version__ = "\(.*\)"/\1/p' "$repo/src/sqlalchemy/__init__.py")" "$work/python-orm/truth.json"
}

loopback_dir=$cache/npm-loopback
loopback_packages="metadata@8.0.15 context@8.0.15 core@7.0.15 filter@6.0.15 repository@8.0.15"

run_typescript-orm() {
  local pkg name missing=0
  phase_start
  need node "install Node.js 20 (Debian: nodejs npm)"
  for pkg in $loopback_packages; do
    [ -d "$loopback_dir/node_modules/@loopback/${pkg%@*}/src" ] || missing=1
  done
  for name in typescript @types/node @types/lodash; do
    [ -f "$loopback_dir/node_modules/$name/package.json" ] || missing=1
  done
  if ((missing)); then
    # shellcheck disable=SC2046
    npm_inputs "$loopback_dir" typescript@5.9.3 @types/node@26.6.12 @types/lodash@4.17.28 $(for pkg in $loopback_packages; do echo "@loopback/$pkg"; done)
  fi
  new_repo typescript-orm
  for pkg in $loopback_packages; do
    name=${pkg%@*}
    mkdir -p "$repo/packages/$name"
    cp -r "$loopback_dir/node_modules/@loopback/$name/src" "$loopback_dir/node_modules/@loopback/$name/package.json" "$repo/packages/$name/"
  done
  commit_repo
  truth_start
  NODE_PATH="$loopback_dir/node_modules" node "$here/gt_ts.js" "$repo" packages --packages --node-modules "$loopback_dir/node_modules" \
    >"$work/typescript-orm/truth.json" || die "gt_ts.js failed"
  measure "LoopBack 4 (repository $(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$repo/packages/repository/package.json"))" "$work/typescript-orm/truth.json"
}

run_go-web() {
  local gin=/usr/share/gocode/src/github.com/gin-gonic/gin gopath
  phase_start
  command -v go >/dev/null 2>&1 || apt_install golang-go
  [ -d "$gin" ] || apt_install golang-github-gin-gonic-gin-dev
  new_repo go-web
  gopath="$repo:/usr/share/gocode"
  mkdir -p "$repo/src/github.com/gin-gonic"
  cp -r "$gin" "$repo/src/github.com/gin-gonic/"
  (cd "$repo/src/github.com/gin-gonic/gin" && GOPATH="$gopath" GO111MODULE=off GOFLAGS="" GOCACHE="$work/gocache" \
    go list -e -f '{{$d := .Dir}}{{range .IgnoredGoFiles}}{{$d}}/{{.}}{{"\n"}}{{end}}' ./...) >"$work/go-web/ignored" || die "go list failed"
  xargs -r rm -f <"$work/go-web/ignored"
  commit_repo
  truth_start
  (cd "$here/gt_go" && GOPATH="$gopath" GO111MODULE=off GOFLAGS="" GOCACHE="$work/gocache" go run main.go "$repo" github.com/gin-gonic/gin) \
    >"$work/go-web/truth.json" || die "gt_go failed"
  measure "gin $(sed -n 's/^const Version = "\(.*\)"/\1/p' "$repo/src/github.com/gin-gonic/gin/version.go")" "$work/go-web/truth.json"
}

for lang in $LANGS; do
  case $lang in
    python | typescript | rust | go | python-orm | typescript-orm | go-web | rust-workspace | go-multimodule) ;;
    *) die "unknown code base $lang (python, typescript, rust, go, python-orm, typescript-orm, go-web, rust-workspace, go-multimodule)" ;;
  esac
done
echo "halvet-mordane: $HM_BIN ($("$HM_BIN" --version 2>/dev/null || echo unknown version)); $(awk '{printf "load %s %s %s", $1, $2, $3}' /proc/loadavg); $(date -u +%FT%TZ)"
echo
for lang in $LANGS; do "run_$lang"; done
python3 "$here/compare.py" --print-summary "$summary"
echo
echo "== time per code base (seconds) =="
printf '%-32s %8s %8s %8s %8s\n' "code base" setup truth rebuild compare
cat "$timings"
