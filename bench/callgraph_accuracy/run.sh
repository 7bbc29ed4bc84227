#!/usr/bin/env bash
# Call-graph accuracy of halvet-mordane against each language's own tooling.
#
#   bench/callgraph_accuracy/run.sh                      # every code base
#   LANGS="python go-web" bench/callgraph_accuracy/run.sh  # some of them
#   HM_BIN=/path/to/halvet-mordane bench/callgraph_accuracy/run.sh   (default: build/halvet-mordane)
#   EXAMPLES=100 ...                                    # examples of each kind per code base (default 8)
#   JOBS=4 ...                                          # jedi processes for python-orm (default: one per core)
#   KEEP=1 ...                                          # keep the work directory (repositories, truths)
#
# For each code base: a temporary git repository holding a copy of it, the ground truth written by the
# language's own tooling (gt_python.py: Python's ast, and jedi for method calls where asked; gt_ts.js: the
# TypeScript compiler's type checker; gt_go/main.go: go/types; gt_rust.py: a use-aware scanner of the
# crate's modules, or of a whole Cargo workspace), `halvet-mordane rebuild` of the repository, then
# compare.py: caller recall and wrong-caller rate of `symbol callers` for the 10 APIs with most callers in
# the truth, the share of stored call edges resolved "ambiguous", and the precision of a fixed-seed sample
# of `quality dead_code`, and the type hierarchy: for 10 types with bases (fixed seed) whether the direct
# ancestors of `symbol hierarchy` are the inheritance clauses the tooling sees (Python: the bases ast
# resolves; TypeScript: the checker's heritage clauses; Go: embedding and the go/types implementations of
# the repository's interfaces in reach; Rust: `impl Trait for Type`), and how many "extends"/"implements"
# edges point at something that is no type (target 0). Where the truth lists member calls (`recv.m()`: every code base but python and
# rust), also the same caller figures for the 10 most-called methods, how often the call edges from
# member-call sites are right per resolution label, and how many go from calls on builtin or
# standard-library values into the tree. For rust-workspace and go-multimodule also every stored call edge
# (compare.py --edge-checks): how many go into a module, a variable (a field, a constant) or a type alias
# (target 0), and of those into functions and methods, per resolution label (local, import, unique,
# ambiguous), how many the truth has, how many it cannot judge and how many are wrong. One table per code
# base, then a summary and the time each phase took.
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
#   rust-workspace  tokio's Cargo workspace: tokio,  apt: librust-tokio-dev, librust-tokio-macros-dev,
#                   tokio-macros, tokio-test,        librust-tokio-test-dev, librust-tokio-stream-dev,
#                   tokio-stream, tokio-util, each   librust-tokio-util-dev (Debian's crate sources, which
#                   in <repo>/<crate>/ with its      ship src/ and tests/, no examples or benches); a root
#                   src/, tests/ (and examples/,     Cargo.toml lists the crates as [workspace] members, and
#                   benches/, build.rs if shipped)   each crate's dependencies on the others get
#                                                    `path = "../<crate>"`, as in tokio's repository
#   go-multimodule  OpenTelemetry-Go, a repository   apt: golang-opentelemetry-otel-dev,
#                   of several Go modules: the root  golang-github-benbjohnson-clock-dev (sdk/metric imports
#                   (go.opentelemetry.io/otel) and   it); Debian ships the root go.mod only, whose replace
#                   trace, metric, internal/metric,  directives name the modules' directories: each one
#                   sdk, sdk/metric, sdk/export/     present gets a go.mod of its own as upstream has (its
#                   metric, exporters/jaeger,        module line, the repository's modules it imports,
#                   exporters/stdout/stdoutmetric,   required and replaced by relative paths). The repository
#                   exporters/stdout/stdouttrace,    is the checkout itself (go.mod at its root) and lies in
#                   schema, each with its go.mod     a GOPATH of its own, so that go/types (GOPATH mode, which
#                                                    ignores go.mod files) sees the same files; files that
#                                                    build constraints leave out are removed, as for go-web
#
# The Rust truth (gt_rust.py) is a scanner, not a compiler: exact where it claims, "unresolved" (neither
# right nor wrong) where it cannot tell. With --workspace it reads the root Cargo.toml's members and each
# member's manifest; every target is a crate (the library, src/main.rs, src/bin, tests/*.rs, examples,
# benches, build.rs), whose extern crates are its package's dependencies (normal and dev, renames and
# target-specific ones included; tests and examples also the package's own library): a path that starts
# with a workspace member's crate name resolves into that member's modules. It follows `mod x;` files
# (#[path] too; a file several test crates include is listed once), inline `mod` blocks, `use` trees
# (self, super, crate, globs, renames, `as _`, `pub use` re-exports, across crates), the type and value
# namespaces apart (a module and a fn of one name), `impl Type` and `impl Trait for Type` blocks, blanket
# impls, supertraits, derives, types and impls declared inside fn bodies, and the macro_rules whose every
# arm passes items through (cfg_rt! { .. }: their items are the module's, as are pin_project! ones).
# cfg attributes are ignored: every item counts, and the definitions that cfg chooses between (two
# `mod imp;`, two fns of one name in one place) are one module, and a call of one is a call of each.
# Calls: f(), path::f(), Type::f(), Self::f(), <T as Trait>::f(), recv.f() where the receiver's type follows
# from self, a parameter, a field, a `let` (typed or from a call's declared return type; a name bound twice
# in a body is not followed), `?`/unwrap, .await of the tree's async fns, a generic bound (then the trait's
# method, dispatch "interface") or a trait in scope with a blanket impl. Macro invocations (vec!, panic!,
# tokio::pin!) are not calls; calls in their arguments are read like other code; what a macro's expansion
# calls beyond its arguments is not seen, and calls inside macro_rules bodies and other item-position macros
# are unresolved for their file. Calls on values of types from outside the workspace are "stdlib", the
# standard library's and other crates' alike. Known gaps (unresolved, or not seen): closure, match and
# for-loop bindings, method calls on values whose type needs inference the scanner lacks (iterator
# adapters, generic returns), methods generated by macros (pin_project!'s project()), calls in const and
# static initializers; files no `mod` reaches are no part of any crate (tokio ships four).
# Needs python3 (3.8 or later), git, and node 20 for TypeScript. No network is used once these are there.
# halvet-mordane runs with a private HOME and XDG directories, removed at exit with the repositories.
# Takes a few seconds per code base once its inputs are installed (rust-workspace and go-multimodule about
# 20 seconds each), python-orm's first run about 3 minutes. Not part of CTest.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
main_tree=$(cd "$here/../.." && pwd)
HM_BIN=${HM_BIN:-$main_tree/build/halvet-mordane}
LANGS=${LANGS:-"python typescript rust go python-orm typescript-orm go-web rust-workspace go-multimodule"}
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
# KEEP=1 leaves the repositories, their indexes and truths in place for a second look.
if [ -n "${KEEP:-}" ]; then
  echo "keeping $work" >&2
else
  trap 'rm -rf "$work"' EXIT
fi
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
  # shellcheck disable=SC2086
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
  # shellcheck disable=SC2086
  measure "tokio $(basename "$(newest_crate tokio)" | sed 's/tokio-//'), $(echo $tokio_crates | wc -w) crates" "$work/rust-workspace/truth.json" --edge-checks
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

# OpenTelemetry-Go's modules: the root go.mod's replace directives name each module's directory (./trace,
# ./sdk, ./sdk/metric, ...); Debian ships the tree with the root go.mod only, so each module present gets the
# go.mod it has upstream: its module line, and the modules of the repository it imports, required and
# replaced by relative paths.
otel_gomods() {
  python3 - "$1" <<'PY'
import os, re, sys
root = sys.argv[1]
text = open(os.path.join(root, "go.mod")).read()
base = re.search(r"^module\s+(\S+)", text, re.M).group(1)
versions = dict(re.findall(r"^\s*(\S+)\s+(v\S+)\s*$", text.split("require", 1)[1].split(")", 1)[0], re.M)) if "require" in text else {}
modules = {}
for path, target in re.findall(r"^replace\s+(\S+)\s+=>\s+(\S+)\s*$", text, re.M):
    d = os.path.normpath(target)
    if d != "." and os.path.isdir(os.path.join(root, d)):
        modules[path] = d
modules_all = dict(modules, **{base: "."})

def owner(import_path):
    best = None
    for path in modules_all:
        if import_path == path or import_path.startswith(path + "/"):
            if best is None or len(path) > len(best):
                best = path
    return best

def version(path):
    # Upstream's tags at this release: the stable modules v1.x, the metric ones v0.x.
    if path in versions:
        return versions[path]
    if "metric" in path:
        return "v0.24.0"
    if path.endswith("/schema"):
        return "v0.0.1"
    return versions.get(base + "/trace", "v1.1.0")

for path, d in sorted(modules.items(), key=lambda kv: kv[1]):
    imports = set()
    for dirpath, dirs, files in os.walk(os.path.join(root, d)):
        rel = os.path.relpath(dirpath, root)
        if rel != d and any(rel == m or rel.startswith(m + os.sep) for m in modules.values() if m != d and m.startswith(d + os.sep)):
            dirs[:] = []
            continue
        for f in files:
            if f.endswith(".go"):
                src = open(os.path.join(dirpath, f), errors="replace").read()
                for block in re.findall(r"^import\s*\((.*?)^\)", src, re.M | re.S) + re.findall(r'^import\s+((?:\w+\s+)?"[^"]+")', src, re.M):
                    imports.update(re.findall(r'"([^"]+)"', block))
    needed = sorted({owner(i) for i in imports if owner(i) and owner(i) != path})
    externals = sorted({v for i in imports for v in versions if (i == v or i.startswith(v + "/")) and owner(i) is None})
    lines = [f"module {path}", "", "go 1.15", ""]
    reqs = [f"\t{m} {version(m)}" for m in needed] + [f"\t{m} {versions[m]}" for m in externals]
    if reqs:
        lines += ["require ("] + reqs + [")", ""]
    for m in needed:
        rel = os.path.relpath(os.path.join(root, modules_all[m]), os.path.join(root, d))
        lines.append(f"replace {m} => {rel if rel.startswith('.') else './' + rel}")
    open(os.path.join(root, d, "go.mod"), "w").write("\n".join(lines).rstrip() + "\n")
    print(d)
PY
}

run_go-multimodule() {
  local otel=/usr/share/gocode/src/go.opentelemetry.io/otel gopath
  phase_start
  command -v go >/dev/null 2>&1 || apt_install golang-go
  [ -f "$otel/go.mod" ] || apt_install golang-opentelemetry-otel-dev
  # sdk/metric's controllers import it; the package does not pull it in.
  [ -d /usr/share/gocode/src/github.com/benbjohnson/clock ] || apt_install golang-github-benbjohnson-clock-dev
  # The repository is otel's checkout; it sits in a GOPATH of its own so that the checker (GOPATH mode)
  # sees exactly the same files, with the packages it imports from /usr/share/gocode.
  gopath="$work/go-multimodule/gopath"
  repo="$gopath/src/go.opentelemetry.io/otel"
  mkdir -p "$repo"
  cp -r "$otel/." "$repo/"
  otel_gomods "$repo" >"$work/go-multimodule/modules" || die "could not write the modules' go.mod files"
  (cd "$repo" && GOPATH="$gopath:/usr/share/gocode" GO111MODULE=off GOFLAGS="" GOCACHE="$work/gocache" \
    go list -e -f '{{$d := .Dir}}{{range .IgnoredGoFiles}}{{$d}}/{{.}}{{"\n"}}{{end}}' ./...) >"$work/go-multimodule/ignored" || die "go list failed"
  xargs -r rm -f <"$work/go-multimodule/ignored"
  commit_repo
  truth_start
  (cd "$here/gt_go" && GOPATH="$gopath:/usr/share/gocode" GO111MODULE=off GOFLAGS="" GOCACHE="$work/gocache" go run main.go "$gopath" go.opentelemetry.io/otel "$repo") \
    >"$work/go-multimodule/truth.json" || die "gt_go failed"
  echo "  modules: . $(tr '\n' ' ' <"$work/go-multimodule/modules")" >&2
  measure "otel-go $(sed -n 's/^\treturn "\(.*\)"$/\1/p' "$repo/version.go"), $(($(wc -l <"$work/go-multimodule/modules") + 1)) modules" \
    "$work/go-multimodule/truth.json" --edge-checks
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
