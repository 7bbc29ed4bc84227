#!/usr/bin/env bash
# Whether the live index that a daemon's worker keeps from file events and branch checkouts is the index
# a rebuild makes of the same tree.
#
# For each language a temporary git repository holds a real code base (the ones
# bench/callgraph_accuracy/run.sh uses, installed the same way when missing: Flask, Werkzeug, Jinja2 and
# Click from Debian's python3-flask; RxJS 7's shipped src/*.ts from npm into
# bench/callgraph_accuracy/.cache/npm; the regex-syntax crate from librust-regex-syntax-dev; goldmark from
# golang-github-yuin-goldmark-dev). A daemon of the benchmark's own starts the repository's worker
# (`query status`), and then each step changes the work tree and commits it:
#   initial               nothing: the worker's first index
#   body-edit             a line added inside a function body of the most imported file
#   comment-edit          a comment line prepended and one appended to a file defining common names
#   define-new-file       a function named as the name with most definitions, in a new file
#   define-existing-file  the same function appended to an existing file
#   delete, recreate      the most imported file removed, then brought back
#   rename                the second most imported file moved (git mv)
#   history               COMMITS small commits (edits like the above, chosen by SEED)
#   checkout-old          `git checkout` of the commit COMMITS back (detached)
#   checkout-head         `git checkout main` again
# After each step a copy of the work tree (its own `git init`, so discovery lists the same files) is
# rebuilt, and the worker is left to catch up by itself, with no forced pass: it has caught up when
# `query status` says "ready" and the files of its live index (build/bench/index_dump) are the
# rebuild's, seen twice in a row half a second apart, within SETTLE_TIMEOUT seconds (default 300). Then
# the two canonical dumps are compared row by row. A live dump that differs is dumped again 10 s later:
# one that is equal by then was compared too early and is reported as "equal (late)".
# One line per step: "equal", "DIFFERS (+N -M rows; ...)" with the first differing rows (+ only in the
# live index, - only in the rebuild's), or "did not settle" with the worker's last log lines; each with
# the seconds from the change to the state the worker settled in (the rebuild runs meanwhile, so they
# include the watcher's debounce and share the machine with that rebuild), the passes the worker logged
# meanwhile (applied file events, whole delta passes) and the load. A worker found "ready" with files
# other than the rebuild's and unchanged for STALL_S seconds (default 20, well past its 5 s debounce)
# has stopped short of the tree, and only its periodic fallback pass (delta_check_interval_s, 300 s)
# can bring it there: such a step says "equal after a stall" or adds a "stalled:" line, with the rows
# that stuck state differed in. The exit status is 1 when any step differed, stalled or did not settle.
# The programs are copied at the start and run from the copy: the live worker runs for the whole
# benchmark while rebuilds start all along, and a build finishing in the build directory meanwhile
# would compare two programs.
# LANGS (default "python typescript rust go"), SEED (default 1), COMMITS (default 300); KEEP=dir keeps
# every step's dumps (live, stalled, rebuild) and their differences from the rebuild's, each
# repository's history (a git bundle; the steps' commits are listed in steps.txt) and the daemon's logs.
# Usage: [LANGS=...] [SEED=n] [COMMITS=n] [SETTLE_TIMEOUT=s] [STALL_S=s] [KEEP=dir] bench/live_parity.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${HM_BUILD_DIR:-$root/build}}
source "$root/bench/source_repo.sh"
require_programs "$build/halvet-mordane" "$build/bench/index_dump"
command -v python3 >/dev/null || { echo "python3 is needed to pick the files and names to edit" >&2; exit 1; }
langs=${LANGS:-"python typescript rust go"}
seed=${SEED:-1}
commits=${COMMITS:-300}
settle_timeout=${SETTLE_TIMEOUT:-300}
stall_s=${STALL_S:-20}
keep=${KEEP:-}
npm_dir=$root/bench/callgraph_accuracy/.cache/npm
for lang in $langs; do
  case $lang in
    python | typescript | rust | go) ;;
    *) echo "unknown language $lang (python, typescript, rust, go)" >&2; exit 1 ;;
  esac
done

work=$(mktemp -d /tmp/live-parity.XXXXXX)
bench_temporary_dirs+=("$work")
trap remove_bench_temporaries EXIT
programs="$work/programs"
mkdir -p "$programs"
cp "$build/halvet-mordane" "$build/bench/index_dump" "$programs/"
# A build that links the program statically has no library to copy.
if [ -f "$build/libhalvet_mordane.so" ]; then cp "$build/libhalvet_mordane.so" "$programs/"; fi
export LD_LIBRARY_PATH="$programs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
hm="$programs/halvet-mordane"
dump="$programs/index_dump"
"$hm" --version >/dev/null || { echo "the copied program does not run (was $build being built?)" >&2; exit 1; }
use_private_daemon live-parity
logs="$XDG_STATE_HOME/halvet-mordane/logs"
finish() {
  "$hm" daemon stop >/dev/null 2>&1 || true
  if [ -n "$keep" ] && [ -d "$logs" ]; then rm -rf "$keep/logs"; cp -r "$logs" "$keep/logs"; fi
  remove_bench_temporaries
}
trap finish EXIT
if [ -n "$keep" ]; then mkdir -p "$keep"; : >"$keep/steps.txt"; fi

# --- installing the code bases, as bench/callgraph_accuracy/run.sh does -------------------------------
apt_updated=0
apt_install() {
  command -v apt-get >/dev/null 2>&1 || { echo "apt-get is missing; install these Debian packages by hand: $*" >&2; exit 1; }
  [ "$(id -u)" = 0 ] || { echo "not root: install these Debian packages first: $*" >&2; exit 1; }
  if ((apt_updated == 0)); then
    echo "apt-get update" >&2
    apt-get update -qq >&2 || { echo "apt-get update failed" >&2; exit 1; }
    apt_updated=1
  fi
  echo "apt-get install -y $*" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >&2 || { echo "apt-get install $* failed" >&2; exit 1; }
}

# copy_code_base LANG DIR: the language's code base under DIR/src.
copy_code_base() {
  local dist=/usr/lib/python3/dist-packages crate goldmark=/usr/share/gocode/src/github.com/yuin/goldmark pkg
  mkdir -p "$2/src"
  case $1 in
    python)
      [ -d "$dist/flask" ] && [ -d "$dist/werkzeug" ] && [ -d "$dist/jinja2" ] && [ -d "$dist/click" ] || apt_install python3-flask
      for pkg in flask werkzeug jinja2 click; do cp -r "$dist/$pkg" "$2/src/"; done
      find "$2/src" -name '*.pyi' -delete
      ;;
    typescript)
      # The same two packages as the call-graph benchmark, so that either one's install serves both.
      if [ ! -f "$npm_dir/node_modules/typescript/package.json" ] || [ ! -d "$npm_dir/node_modules/rxjs/src" ]; then
        command -v npm >/dev/null 2>&1 || { echo "npm is missing: install Node.js 20 (Debian: nodejs npm)" >&2; exit 1; }
        mkdir -p "$npm_dir"
        [ -f "$npm_dir/package.json" ] || echo '{"name": "callgraph-accuracy-inputs", "private": true}' >"$npm_dir/package.json"
        echo "npm install typescript@5.9.3 rxjs@7.8.2 (into $npm_dir)" >&2
        (cd "$npm_dir" && npm install --no-audit --no-fund --silent typescript@5.9.3 rxjs@7.8.2 >&2) ||
          { echo "npm install failed" >&2; exit 1; }
      fi
      cp -r "$npm_dir/node_modules/rxjs/src/." "$2/src/"
      ;;
    rust)
      crate=$(ls -d /usr/share/cargo/registry/regex-syntax-0.6.* 2>/dev/null | sort -V | tail -n 1 || true)
      if [ -z "$crate" ]; then
        apt_install librust-regex-syntax-dev
        crate=$(ls -d /usr/share/cargo/registry/regex-syntax-0.6.* | sort -V | tail -n 1)
      fi
      cp -r "$crate" "$2/src/regex-syntax"
      ;;
    go)
      [ -d "$goldmark" ] || apt_install golang-github-yuin-goldmark-dev
      mkdir -p "$2/src/github.com/yuin"
      cp -r "$goldmark" "$2/src/github.com/yuin/"
      ;;
  esac
  find "$2" \( -name __pycache__ -o -name node_modules \) -prune -exec rm -rf {} +
}

# --- the edits ----------------------------------------------------------------------------------------
# Set per language by `use_language`: the source files' extension and the comment leader.
ext='' comment=''
use_language() {
  case $1 in
    python) ext=py comment='#' ;;
    typescript) ext=ts comment='//' ;;
    rust) ext=rs comment='//' ;;
    go) ext=go comment='//' ;;
  esac
}

# A function called NAME, made unique in its body by K, as a whole top-level definition.
definition() {
  case $lang in
    python) printf 'def %s(*args):\n    return len(args) + %d\n' "$1" "$2" ;;
    typescript) printf 'export function %s(...args: unknown[]): number {\n  return args.length + %d;\n}\n' "$1" "$2" ;;
    rust) printf 'pub fn %s(value: usize) -> usize {\n    value + %d\n}\n' "$1" "$2" ;;
    go) printf 'func %s(args ...int) int {\n\treturn len(args) + %d\n}\n' "$1" "$2" ;;
  esac
}

# A statement calling NAME, for a function body: the edit changes the body and the calls in it.
call_statement() {
  case $lang in
    python) printf 'live_parity_%d = %s(%d)' "$2" "$1" "$2" ;;
    typescript) printf 'void %s(%d);' "$1" "$2" ;;
    rust) printf 'let _live_parity_%d = %s(%d);' "$2" "$1" "$2" ;;
    go) printf '_ = %s(%d)' "$1" "$2" ;;
  esac
}

return_pattern='^[[:space:]]+return([[:space:];]|$)'
returns_in() { grep -cE "$return_pattern" "$repo/$1" || true; }

# Rewrites a file in place, as an editor's save does, rather than replacing it with a new file.
rewrite() { cat "$work/edit.tmp" >"$repo/$1"; }
ends_in_newline() { [ ! -s "$repo/$1" ] || [ -z "$(tail -c 1 "$repo/$1")" ]; }

# body_edit PATH NAME K: a line calling NAME put before one of PATH's `return` lines (the K-th,
# counted round), indented as that line is, so that it lands inside a function body.
body_edit() {
  local count
  count=$(returns_in "$1")
  ((count > 0)) || return 1
  awk -v stmt="$(call_statement "$2" "$3")" -v pick=$(($3 % count + 1)) '
    $0 ~ /^[ \t]+return([ \t;]|$)/ { if (++seen == pick) { match($0, /^[ \t]+/); print substr($0, 1, RLENGTH) stmt } }
    { print }' "$repo/$1" >"$work/edit.tmp"
  rewrite "$1"
}

# comment_edit PATH K [prepend|append|both]
comment_edit() {
  local line="$comment live parity note $2" where=${3:-both}
  if [ "$where" != append ]; then
    { printf '%s\n' "$line"; cat "$repo/$1"; } >"$work/edit.tmp"
    rewrite "$1"
  fi
  if [ "$where" != prepend ]; then
    ends_in_newline "$1" || echo >>"$repo/$1"
    printf '%s\n' "$line" >>"$repo/$1"
  fi
}

# append_definition PATH NAME K
append_definition() {
  ends_in_newline "$1" || echo >>"$repo/$1"
  { printf '\n\n'; definition "$2" "$3"; } >>"$repo/$1"
}

# new_definition_file NEW-PATH BESIDE NAME K: a file beside BESIDE defining NAME; Go's names the
# package its directory's files name.
new_definition_file() {
  local package
  mkdir -p "$(dirname "$repo/$1")"
  {
    if [ "$lang" = go ]; then
      package=$(sed -n 's/^package \([A-Za-z0-9_]*\).*/\1/p; T; q' "$repo/$2")
      printf 'package %s\n\n' "${package:-main}"
    fi
    definition "$3" "$4"
  } >"$repo/$1"
}

# Empty when a history edit found nothing to do: the count of commits stays COMMITS all the same.
commit_all() { bench_git add -A src; bench_git commit -q --allow-empty -m "$1"; }

# The language's source files in the work tree.
source_files() { (cd "$repo" && git ls-files -- "src/*.$ext"); }
random_file() {
  local files
  mapfile -t files < <(source_files)
  printf '%s\n' "${files[RANDOM % ${#files[@]}]}"
}

# history_edit K: one small commit, chosen with RANDOM.
deleted_files=()
history_edit() {
  local k=$1 roll=$((RANDOM % 100)) path name target tries
  name=${common_names[RANDOM % ${#common_names[@]}]}
  path=$(random_file)
  if ((roll < 40)); then
    for ((tries = 0; tries < 10 && $(returns_in "$path") == 0; tries++)); do path=$(random_file); done
    body_edit "$path" "$name" "$k" || comment_edit "$path" "$k" append
  elif ((roll < 60)); then
    comment_edit "$path" "$k" "$( ((RANDOM % 2)) && echo prepend || echo append)"
  elif ((roll < 75)); then
    append_definition "$path" "$name" "$k"
  elif ((roll < 85)); then
    new_definition_file "$(dirname "$path")/live_parity_$k.$ext" "$path" "$name" "$k"
  elif ((roll < 92)); then
    bench_git rm -q -- "$path"
    deleted_files+=("$(bench_git rev-parse HEAD):$path")
  elif ((roll < 97)) || ((${#deleted_files[@]} == 0)); then
    target="${path%.*}_r$k.$ext"
    bench_git mv -- "$path" "$target"
  else
    target=${deleted_files[RANDOM % ${#deleted_files[@]}]}
    # A path deleted twice or since moved into again is left as it is.
    [ -e "$repo/${target#*:}" ] || bench_git checkout -q "${target%%:*}" -- "${target#*:}"
  fi
  commit_all "edit $k"
}

# --- comparing ----------------------------------------------------------------------------------------
now() { echo "$EPOCHREALTIME"; }
seconds_since() { awk -v s="$1" -v e="${2:-$EPOCHREALTIME}" 'BEGIN {printf "%.1f", e - s}'; }
live_status() {
  "$hm" query --repo "$repo" status 2>/dev/null | grep -o '"status": *"[a-z_]*"' | head -n 1 | sed 's/.*"\([a-z_]*\)"$/\1/' ||
    true
}
files_section() { awk '/^# /{inside = ($2 == "files"); next} inside' "$1"; }
# Each row with its table in front, sorted as `comm` wants them.
dump_rows() { awk '/^# /{table = $2; next} {print table "\t" $0}' "$1" | LC_ALL=C sort; }
worker_log() { grep -l -F " of $repo" "$logs"/*/worker.log 2>/dev/null | head -n 1 || true; }

# The rebuild's index of the work tree as it is now, made in the background from a copy.
start_reference() {
  ref="$work/$lang/reference"
  rm -rf "$ref"
  mkdir -p "$ref"
  tar -C "$repo" --exclude=./.git --exclude=./memory -cf - . | tar -C "$ref" -xf -
  git -C "$ref" init -q -b main
  git -C "$ref" add -A
  git -C "$ref" -c user.name=bench -c user.email=bench@example.invalid commit -q -m reference
  "$hm" rebuild --repo "$ref" >"$work/rebuild.log" 2>&1 &
  rebuild_pid=$!
}

# "+N -M": the rows only in the first sorted file and only in the second.
row_difference() { echo "+$(LC_ALL=C comm -23 "$1" "$2" | wc -l) -$(LC_ALL=C comm -13 "$1" "$2" | wc -l)"; }
# Up to $3 rows of each side, marked as row_difference counts them.
first_rows() {
  { LC_ALL=C comm -23 "$1" "$2" | head -n "$3" | sed 's/^/+ /' || true
    LC_ALL=C comm -13 "$1" "$2" | head -n "$3" | sed 's/^/- /' || true; } | cut -c 1-300
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a + 0 >= b + 0)}'; }

results=()
failures=()
# check STEP CHANGED-AT: waits for the rebuild and for the worker, then compares.
check() {
  local step=$1 changed_at=$2 out="$work/$lang" seen=0 rebuilt=0 state last_state='' since='' status line
  local settled='' stalled='' stall_start='' stall_end='' log log_before=0 passes name late='' verdict
  log=$(worker_log)
  [ -z "$log" ] || log_before=$(wc -l <"$log")
  rm -f "$out/stalled.dump"
  start_reference
  while :; do
    status=$(live_status)
    "$dump" "$repo" >"$out/live.dump" 2>/dev/null || { status="${status:-none} (no readable index)"; : >"$out/live.dump"; }
    state="$status $(files_section "$out/live.dump" | md5sum)"
    if [ "$state" != "$last_state" ]; then
      if [ -n "$stalled" ] && [ -z "$stall_end" ]; then stall_end=$(seconds_since "$changed_at"); fi
      # The settle time is when the worker reached the state it was found settled in.
      since=$(now) last_state=$state
    fi
    if ((rebuilt == 0)) && ! kill -0 "$rebuild_pid" 2>/dev/null; then
      wait "$rebuild_pid" || { cat "$work/rebuild.log" >&2; echo "rebuild of the $lang tree failed" >&2; exit 1; }
      "$dump" "$ref" >"$out/rebuild.dump"
      files_section "$out/rebuild.dump" >"$out/rebuild.files"
      rebuilt=1
    fi
    if ((rebuilt)) && [ "$status" = ready ] && cmp -s <(files_section "$out/live.dump") "$out/rebuild.files"; then
      seen=$((seen + 1))
      ((seen < 2)) || { settled=$(seconds_since "$changed_at" "$since"); break; }
    else
      seen=0
      # Ready and unchanged well past the watcher's debounce, yet not the tree: the worker stopped
      # short, and only a later pass (the periodic fallback one) can bring it up to the tree. Kept,
      # since that pass hides it by the time the step settles.
      if ((rebuilt)) && [ -z "$stalled" ] && [ "$status" = ready ] && at_least "$(seconds_since "$since")" "$stall_s"; then
        stalled=1 stall_start=$(seconds_since "$changed_at" "$since")
        cp "$out/live.dump" "$out/stalled.dump"
      fi
    fi
    at_least "$(seconds_since "$changed_at")" "$settle_timeout" && break
    sleep 0.5
  done
  ((rebuilt)) || { wait "$rebuild_pid" || true; "$dump" "$ref" >"$out/rebuild.dump"; }
  step_number=$((step_number + 1))
  name=$(printf '%s.%02d-%s' "$lang" "$step_number" "$step")
  [ -z "$keep" ] || printf '%s %s\n' "$name" "$(bench_git rev-parse HEAD)" >>"$keep/steps.txt"
  dump_rows "$out/rebuild.dump" >"$out/rebuild.rows"
  dump_rows "$out/live.dump" >"$out/live.rows"

  if [ -z "$settled" ]; then
    verdict="did not settle in $settle_timeout s (status ${status:-none}; files $(row_difference \
      <(grep '^files' "$out/live.rows") <(grep '^files' "$out/rebuild.rows")) against the rebuild's)"
  else
    if ! cmp -s "$out/live.rows" "$out/rebuild.rows"; then
      # A pass the settle check did not see may still have been running.
      late="first dump $(row_difference "$out/live.rows" "$out/rebuild.rows") rows, equal 10 s later"
      sleep 10
      "$dump" "$repo" >"$out/live.dump"
      dump_rows "$out/live.dump" >"$out/live.rows"
    fi
    if cmp -s "$out/live.rows" "$out/rebuild.rows"; then
      verdict="equal${stalled:+ after a stall}${late:+ (late: $late)}"
    else
      verdict="DIFFERS ($(row_difference "$out/live.rows" "$out/rebuild.rows") rows; first: $(first_rows \
        "$out/live.rows" "$out/rebuild.rows" 1 | awk 'NR == 1 {print substr($0, 1, 160)}'))"
    fi
  fi
  log=$(worker_log)
  passes=$({ tail -n +$((log_before + 1)) "$log" 2>/dev/null || true; } |
    awk '/Applied [0-9]+ file events/ {e++} /Delta pass of/ {d++} END {printf "%d event, %d whole passes", e, d}')
  line="$lang $step: $verdict (${settled:+settled in $settled s; }$passes; $(machine_load))"
  echo "$line"
  results+=("$line")
  [[ $verdict == equal* && -z $stalled ]] || failures+=("$line")
  case $verdict in
    DIFFERS*) first_rows "$out/live.rows" "$out/rebuild.rows" 4 | sed 's/^/    /' ;;
    did*)
      first_rows <(grep '^files' "$out/live.rows") <(grep '^files' "$out/rebuild.rows") 3 | sed 's/^/    /'
      echo "    worker log $log, last lines:"
      tail -n 5 "$log" 2>/dev/null | cut -c 1-300 | sed 's/^/      /' || true
      ;;
  esac
  if [ -n "$stalled" ]; then
    dump_rows "$out/stalled.dump" >"$out/stalled.rows"
    echo "    stalled: ready from $stall_start s to ${stall_end:-the end} s with $(row_difference "$out/stalled.rows" \
      "$out/rebuild.rows") rows against the rebuild's; first:"
    first_rows "$out/stalled.rows" "$out/rebuild.rows" 4 | sed 's/^/      /'
  fi
  keep_step "$name"
}

keep_step() {
  [ -n "$keep" ] || return 0
  local out="$work/$lang" kind
  for kind in live stalled; do
    rm -f "$keep/$1.$kind.dump" "$keep/$1.$kind.diff"
    [ -f "$out/$kind.dump" ] || continue
    cp "$out/$kind.dump" "$keep/$1.$kind.dump"
    cmp -s "$out/$kind.dump" "$out/rebuild.dump" || diff "$out/rebuild.dump" "$out/$kind.dump" >"$keep/$1.$kind.diff" || true
  done
  cp "$out/rebuild.dump" "$keep/$1.rebuild.dump"
}

# Prints the most imported file, the second, a file defining many of the common names, and the common
# names (functions and methods defined in most files, most first), from a dump of the index.
pick_targets() {
  python3 - "$1" "$repo" ".$ext" "$lang" <<'EOF'
import collections, json, os, re, sys
dump, repo, ext, language = sys.argv[1:5]
section, symbols, edges = None, [], []
with open(dump, encoding="utf-8") as lines:
    for line in lines:
        if line.startswith("# "):
            section = line.split()[1]
        elif section == "symbols":
            symbols.append(json.loads(line))
        elif section == "edges":
            edges.append(json.loads(line))
where = {}
for fqn, path, *_ in symbols:
    where.setdefault(fqn, path)
returns = re.compile(r"^[ \t]+return([ \t;]|$)", re.M)
def has_return(path):
    with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
        return bool(returns.search(f.read()))
# Imported: referred to by symbols of other files, counted in files.
importers = collections.defaultdict(set)
for source, target, *_ in edges:
    s, t = where.get(source), where.get(target)
    if s and t and s != t and s.endswith(ext) and t.endswith(ext):
        importers[t].add(s)
imported = [p for p, _ in sorted(importers.items(), key=lambda kv: (-len(kv[1]), kv[0])) if has_return(p)]
# A TypeScript method may be named as a reserved word, which no top-level function may; a constructor
# is not called by its name.
special = {"constructor", "delete", "new", "default", "return", "function", "class", "import", "export",
           "in", "void", "typeof", "catch", "finally", "throw", "switch", "case", "this", "super"}
if language != "typescript":
    special = set()
identifier = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")
defined_in = collections.defaultdict(set)
for s in symbols:
    if s[3] in ("function", "method") and identifier.match(s[2]) and s[2] not in special and s[1].endswith(ext):
        defined_in[s[2]].add(s[1])
names = [n for n, _ in sorted(defined_in.items(), key=lambda kv: (-len(kv[1]), kv[0]))][:10]
chosen = set(names)
holding = collections.Counter(s[1] for s in symbols if s[2] in chosen and s[1].endswith(ext))
common = [p for p, _ in sorted(holding.items(), key=lambda kv: (-kv[1], kv[0])) if p not in imported[:2]]
print(imported[0], imported[1], common[0], " ".join(names))
EOF
}

# --- the steps ----------------------------------------------------------------------------------------
echo "live index against rebuild: $langs; SEED=$seed COMMITS=$commits; $("$hm" --version 2>/dev/null || echo unknown version); $(machine_load)"
started=$(now)
for lang in $langs; do
  use_language "$lang"
  repo="$work/$lang/repo"
  mkdir -p "$repo"
  copy_code_base "$lang" "$repo"
  bench_git init -q -b main
  commit_all snapshot
  step_number=0
  echo "=== $lang: $(source_files | wc -l) .$ext files of $(cd "$repo" && git ls-files | wc -l) ($(machine_load))"

  changed_at=$(now)
  live_status >/dev/null
  check initial "$changed_at"
  read -r imported_file second_file common_file names < <(pick_targets "$work/$lang/rebuild.dump")
  read -r -a common_names <<<"$names"
  name=${common_names[0]}
  echo "    most imported: $imported_file, then $second_file; common names: $names (in $common_file)"

  body_edit "$imported_file" "$name" 1
  commit_all body-edit
  check body-edit "$(now)"

  comment_edit "$common_file" 2
  commit_all comment-edit
  check comment-edit "$(now)"

  new_definition_file "$(dirname "$imported_file")/live_parity_defs.$ext" "$imported_file" "$name" 3
  commit_all define-new-file
  check define-new-file "$(now)"

  append_definition "$common_file" "$name" 4
  commit_all define-existing-file
  check define-existing-file "$(now)"

  bench_git rm -q -- "$imported_file"
  commit_all delete
  check delete "$(now)"

  bench_git checkout -q HEAD~1 -- "$imported_file"
  commit_all recreate
  check recreate "$(now)"

  bench_git mv -- "$second_file" "${second_file%.*}_moved.$ext"
  commit_all rename
  check rename "$(now)"

  RANDOM=$seed
  deleted_files=()
  history_started=$(now)
  for ((k = 1; k <= commits; k++)); do history_edit $((100 + k)); done
  echo "    $commits commits in $(seconds_since "$history_started") s"
  check history "$(now)"

  old=$(bench_git rev-parse "HEAD~$commits")
  echo "    $(cd "$repo" && git diff --name-only "$old" HEAD | wc -l) files differ between HEAD~$commits and HEAD"
  bench_git checkout -q "$old"
  check checkout-old "$(now)"

  bench_git checkout -q main
  check checkout-head "$(now)"

  [ -z "$keep" ] || bench_git bundle create -q "$keep/$lang.bundle" --all
done

echo "=== summary ($(seconds_since "$started") s; $(machine_load))"
for lang in $langs; do
  mapfile -t ours < <(printf '%s\n' "${results[@]}" | grep "^$lang " || true)
  printf '%s: %d steps: %d equal, %d equal after a stall, %d differ, %d did not settle\n' "$lang" "${#ours[@]}" \
    "$(printf '%s\n' "${ours[@]}" | grep -c '^[^:]*: equal [(]' || true)" \
    "$(printf '%s\n' "${ours[@]}" | grep -c '^[^:]*: equal after a stall' || true)" \
    "$(printf '%s\n' "${ours[@]}" | grep -c '^[^:]*: DIFFERS' || true)" \
    "$(printf '%s\n' "${ours[@]}" | grep -c '^[^:]*: did not settle' || true)"
done
[ -z "$keep" ] || echo "dumps, differences, histories and logs kept in $keep"
if ((${#failures[@]} > 0)); then
  echo "${#failures[@]} steps differed from the rebuild, stalled short of it or did not settle:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "the live index was the rebuild's after every step"
