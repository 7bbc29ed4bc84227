#!/bin/sh
# scripts/check-layers on a copy of the source tree: the tree as it is passes; an include up the
# table, an allowed include that is gone, and a file in no layer each fail with file:line and why.
set -eu
source_root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/cmake"
cp "$source_root/scripts/check-layers" "$work/scripts/"
cp "$source_root/cmake/Layers.cmake" "$work/cmake/"
cp -R "$source_root/src" "$work/"
check() { "$work/scripts/check-layers" >"$work/out" 2>&1; }
fail() {
  echo "FAILED: $1"
  cat "$work/out"
  exit 1
}

check || fail "the tree as it is must pass"

# A helper at the bottom that includes the index: refused, with the file, the line and both layers.
probe=src/halvet_mordane/utils/timefmt.cpp
cp "$work/$probe" "$work/probe.orig"
echo '#include "halvet_mordane/storage/repository.h"' >>"$work/$probe"
line=$(wc -l <"$work/$probe" | tr -d ' ')
if check; then fail "an include from utils up to storage must be refused"; fi
grep -qx "$probe:$line: layer utils includes storage/repository.h of layer storage, which is above it" \
  "$work/out" || fail "the refusal must name file:line and both layers"
cp "$work/probe.orig" "$work/$probe"

# Within a layer and downwards is allowed, in a folder and in a module of its own file.
echo '#include "halvet_mordane/utils/text.h"' >>"$work/src/halvet_mordane/utils/vcskit.cpp"
echo '#include "halvet_mordane/replyforms.h"' >>"$work/src/halvet_mordane/actiondesk/history.cpp"
check || fail "includes within a layer and downwards must pass"

# The logs sit at the bottom with the helpers and git access: they may not reach the models above.
echo '#include "halvet_mordane/models/edge.h"' >>"$work/src/halvet_mordane/journalkit/logdir.cpp"
if check; then fail "journalkit must not include the models"; fi
grep -q "journalkit/logdir.cpp:[0-9]*: layer utils includes models/edge.h of layer base" "$work/out" ||
  fail "the refusal must place journalkit in the bottom layer"
sed -i '$d' "$work/src/halvet_mordane/journalkit/logdir.cpp"

# An allowed include that the code no longer has: the check asks for its line to be deleted.
allowed=$(sed -n 's/^  "\(src\/[^"]*\)"$/\1/p' "$work/scripts/check-layers" | head -n 1)
if [ -n "$allowed" ]; then
  file=${allowed%%:*}
  header=${allowed#*:}
  grep -v "\"halvet_mordane/$header\"" "$work/$file" >"$work/stripped"
  cp "$work/stripped" "$work/$file"
  if check; then fail "an allowed include that is gone must be reported"; fi
  grep -qx "scripts/check-layers: the allowed include $allowed is gone; delete its line" "$work/out" ||
    fail "the report must name the stale allowed include"
  cp -R "$source_root/src/." "$work/src/"
fi

# A module outside every layer is refused rather than passed.
mkdir -p "$work/src/halvet_mordane/newplace"
echo '#include "halvet_mordane/utils/text.h"' >"$work/src/halvet_mordane/newplace/thing.cpp"
if check; then fail "a file in no layer must be refused"; fi
grep -qx "src/halvet_mordane/newplace/thing.cpp:1: this file belongs to no layer of cmake/Layers.cmake" \
  "$work/out" || fail "the refusal must name the file outside the table"
echo "layer check: all cases passed"
