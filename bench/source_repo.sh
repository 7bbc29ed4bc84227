# Sourced by the whole-process benchmarks: `require_programs` checks that the programs were built, and
# `make_source_repo SOURCE_TREE [COPIES]` makes a temporary git repository (removed at exit, or earlier
# by `remove_source_repo`) whose one commit on "main" holds a copy of SOURCE_TREE under src/ without
# caches and installed packages, or with COPIES above 1 that many copies of it side by side under
# src/copy0 ... src/copy<COPIES-1>, so that a benchmark can see how a cost grows with the size of a
# repository; it sets `work` (the temporary directory) and `repo`, and `bench_git` runs git there with a
# fixed identity. `machine_load` prints the load averages, to be noted beside every figure: the machine
# may be shared with other work.
require_programs() {
  for program in "$@"; do
    [ -x "$program" ] || { echo "missing $program: build first (ninja -C $build)" >&2; exit 1; }
  done
}

bench_git() { git -C "$repo" -c user.name=bench -c user.email=bench@example.invalid "$@"; }

machine_load() { awk '{printf "load %s %s %s", $1, $2, $3}' /proc/loadavg; }

# Every temporary directory the benchmark made, removed at exit however it ends.
bench_temporary_dirs=()
remove_bench_temporaries() {
  for dir in "${bench_temporary_dirs[@]}"; do rm -rf "$dir"; done
}

make_source_repo() {
  local copies=${2:-1}
  work=$(mktemp -d)
  bench_temporary_dirs+=("$work")
  trap remove_bench_temporaries EXIT
  repo="$work/repo"
  mkdir -p "$repo/src"
  if ((copies <= 1)); then
    cp -r "$1/." "$repo/src"
  else
    for ((copy = 0; copy < copies; copy++)); do cp -r "$1" "$repo/src/copy$copy"; done
  fi
  find "$repo/src" \( -name __pycache__ -o -name site-packages -o -name dist-packages \) -prune -exec rm -rf {} +
  bench_git init -q -b main
  bench_git add -A
  bench_git commit -q -m snapshot
}

# Removes the repository `make_source_repo` made last, before the exit: a ten-copy tree and its index
# take a few hundred megabytes of a disk other work shares.
remove_source_repo() { rm -rf "$work"; }

# Gives the benchmark a daemon of its own (a private USER, HOME, XDG_STATE_HOME and XDG_CONFIG_HOME
# named after $1), stopped at exit, when its directory and the source repository are removed too.
# Needs `hm`, the program.
use_private_daemon() {
  private=$(mktemp -d "/tmp/hm-$1.XXXXXX")
  export USER="$1$$" HOME="$private" XDG_STATE_HOME="$private/state" XDG_CONFIG_HOME="$private/config"
  bench_temporary_dirs+=("$private")
  trap '"$hm" daemon stop >/dev/null 2>&1 || true; remove_bench_temporaries' EXIT
}
