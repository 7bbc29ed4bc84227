#!/bin/sh
# The program installed by `cmake --install` into a prefix of the user's own runs from there, with
# the build directory out of its way, and indexes a repository: the agents' entries start it by name
# from PATH, not from the build. Usage: installed_program_test.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
program="$work/prefix/bin/halvet-mordane"
[ -x "$program" ] || { echo "FAIL: no program at $program"; exit 1; }

# The library must come from the prefix, never from the build directory it was linked in.
resolved=$(env -u LD_LIBRARY_PATH ldd "$program" | awk '/libhalvet_mordane/ { print $3 }')
case "$resolved" in
  "$work/prefix/"*) ;;
  *) echo "FAIL: the installed program loads its library from '$resolved'"; exit 1 ;;
esac

mkdir "$work/repo"
git -C "$work/repo" init -q
printf 'def helper():\n    return 1\n' >"$work/repo/core.py"
git -C "$work/repo" add -A
git -C "$work/repo" -c user.name=t -c user.email=t@example.invalid commit -qm one
PATH="$work/prefix/bin:/usr/bin:/bin"
export PATH
out=$(cd "$work/repo" && env -u LD_LIBRARY_PATH halvet-mordane rebuild)
case "$out" in
  *"1 files, 1 symbols"*) ;;
  *) echo "FAIL: the installed program's rebuild said: $out"; exit 1 ;;
esac
echo "installed program runs from $work/prefix"
