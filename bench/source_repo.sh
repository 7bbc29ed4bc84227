# Sourced by the whole-process benchmarks: `require_programs` checks that the programs were built, and
# `make_source_repo SOURCE_TREE` makes a temporary git repository (removed at exit) whose one commit on
# "main" holds a copy of SOURCE_TREE under src/ without caches and installed packages; it sets `work`
# (the temporary directory) and `repo`, and `bench_git` runs git there with a fixed identity.
require_programs() {
  for program in "$@"; do
    [ -x "$program" ] || { echo "missing $program: build first (ninja -C $build)" >&2; exit 1; }
  done
}

bench_git() { git -C "$repo" -c user.name=bench -c user.email=bench@example.invalid "$@"; }

make_source_repo() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  repo="$work/repo"
  mkdir -p "$repo"
  cp -r "$1" "$repo/src"
  find "$repo/src" \( -name __pycache__ -o -name site-packages -o -name dist-packages \) -prune -exec rm -rf {} +
  bench_git init -q -b main
  bench_git add -A
  bench_git commit -q -m snapshot
}

# Gives the benchmark a daemon of its own (a private USER, HOME, XDG_STATE_HOME and XDG_CONFIG_HOME
# named after $1), stopped at exit, when its directory and the source repository are removed too.
# Needs `hm`, the program, and `work` from make_source_repo.
use_private_daemon() {
  private=$(mktemp -d "/tmp/hm-$1.XXXXXX")
  export USER="$1$$" HOME="$private" XDG_STATE_HOME="$private/state" XDG_CONFIG_HOME="$private/config"
  trap '"$hm" daemon stop >/dev/null 2>&1 || true; rm -rf "$private" "$work"' EXIT
}
