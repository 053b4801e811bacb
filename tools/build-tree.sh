#!/usr/bin/env bash
# make's build of one CMake tree (build/fw or build/host):
#   tools/build-tree.sh <tree> <jobs> [options for the first configuration...]
# Configures the tree when it has not been, builds it, and fails when any
# step fails or CMake reports an error: some of CMake's errors (a cache
# written in another directory, for one) print "CMake Error" and let the
# build go on with what the tree had before.
#
# A tree that was configured for another checkout (this one is a copy made
# with cp -a, or was moved) is refused before anything runs: its generated
# files name the other checkout's sources and image directory, so building it
# would compile the other checkout's files and write into its build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
tree=$1 jobs=$2
shift 2
cache=$tree/CMakeCache.txt
goal=${SIEVE_MAKE_GOAL:-build}

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$cache"
}

if [[ -f $cache ]]; then
  configured_tree=$(cache_value CMAKE_CACHEFILE_DIR)
  configured_source=$(cache_value CMAKE_HOME_DIRECTORY)
  if [[ $configured_tree != "$tree" || $configured_source != "$root" ]]; then
    rel=${tree#"$root"/}
    cat >&2 <<EOF
make $goal: $rel was configured for the checkout in $configured_source
(its build tree $configured_tree), not for this one in $root:
this checkout was copied or moved. Building with it would compile that
checkout's sources and write into its build directory, so nothing was built.
Remove this checkout's build trees and build afresh here:
    rm -rf build/fw build/host && make $goal
EOF
    exit 1
  fi
fi

if [[ ! -f $cache || ! -f $tree/Makefile ]]; then
  cmake -S "$root" -B "$tree" "$@"
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
cmake --build "$tree" -j "$jobs" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
if [[ $status -ne 0 ]]; then
  exit "$status"
fi
if grep -q '^CMake Error' "$log"; then
  echo "make $goal: CMake reported an error while building ${tree#"$root"/} (above)" >&2
  exit 1
fi
