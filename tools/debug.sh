#!/usr/bin/env bash
# make debug / make debug-lldb: starts the board simulator with its debugger
# server and attaches a debugger to it interactively:
#   tools/debug.sh        gdb-multiarch with tools/board.gdb and tools/debug.gdb
#   tools/debug.sh lldb   lldb-16 with tools/debug.lldb
# GDB_PORT chooses the port (default 3333, the port of board debug servers).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
debugger=${1:-gdb}
sim=${SIEVE_SIM:-$root/build/host/sim/sieve-sim}
image=${SIEVE_IMAGE:-$root/build/sieve.elf}
port=${GDB_PORT:-3333}
log=$root/build/sieve-sim-debug.log
case $debugger in
  gdb) goal="make debug"; program=gdb-multiarch ;;
  lldb) goal="make debug-lldb"; program=lldb-16 ;;
  *) echo "tools/debug.sh: no debugger '$debugger' (gdb or lldb)" >&2; exit 2 ;;
esac

for f in "$sim" "$image"; do
  [[ -e $f ]] || { echo "$goal: $f is missing; run make build" >&2; exit 1; }
done
command -v "$program" >/dev/null || { echo "$goal: $program is not installed (make deps)" >&2; exit 1; }

"$sim" --gdb "127.0.0.1:$port" --trace-dir "$root/build" "$image" >"$log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  grep -q 'listening on' "$log" 2>/dev/null && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "$goal: the simulator did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.05
done
echo "$goal: simulator on 127.0.0.1:$port (log: $log)"
if [[ $debugger == gdb ]]; then
  gdb-multiarch -q -nx -ex "target remote 127.0.0.1:$port" -x "$root/tools/board.gdb" \
    -x "$root/tools/debug.gdb" "$image"
else
  # Started in the checkout: the image names its sources relative to it.
  cd "$root"
  lldb-16 --no-lldbinit -o "target create --arch armv7-unknown-linux-eabi $image" \
    -o "command script import $root/tools/board_lldb.py" -o "board-connect 127.0.0.1:$port" \
    -s "$root/tools/debug.lldb"
fi
