#!/usr/bin/env bash
# Soak of `halvet-mordane shim`: ten shims (SHIMS) on one repository call tools for a minute (SECONDS_)
# while files change, the worker is restarted every five seconds (RESTART_EVERY) and, past half time,
# the daemon is killed with SIGKILL; see bench/shim_soak_bench.cpp for what is checked. The daemon,
# its sockets and logs are the soak's own (a private USER, HOME and XDG_STATE_HOME); it is stopped at
# the end.
# Usage: [SHIMS=n] [SECONDS_=n] [RESTART_EVERY=s] bench/shim_soak.sh [source-tree] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${1:-/usr/lib/python3.11/email}
build=${2:-${HM_BUILD_DIR:-$root/build}}
hm="$build/halvet-mordane"
soak="$build/bench/shim_soak_bench"
source "$root/bench/source_repo.sh"
require_programs "$hm" "$soak"
make_source_repo "$source_tree"

use_private_daemon soak

"$hm" rebuild --repo "$repo" >/dev/null
echo "source: $source_tree ($(cd "$repo" && git ls-files | wc -l) files)"
"$soak" "$hm" "$repo" "${SHIMS:-10}" "${SECONDS_:-60}" "${RESTART_EVERY:-5}"
