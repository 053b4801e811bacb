#!/usr/bin/env bash
# make debug: starts the board simulator with its debugger server and attaches
# gdb-multiarch to it interactively, with the board commands of
# tools/board.gdb and tools/debug.gdb as the command file.
# GDB_PORT chooses the port (default 3333, the port of board debug servers).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sim=${SIEVE_SIM:-$root/build/host/sim/sieve-sim}
image=${SIEVE_IMAGE:-$root/build/sieve.elf}
port=${GDB_PORT:-3333}
log=$root/build/sieve-sim-debug.log

for f in "$sim" "$image"; do
  [[ -e $f ]] || { echo "make debug: $f is missing; run make build" >&2; exit 1; }
done
command -v gdb-multiarch >/dev/null || { echo "make debug: gdb-multiarch is not installed (make deps)" >&2; exit 1; }

"$sim" --gdb "127.0.0.1:$port" --trace-dir "$root/build" "$image" >"$log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  grep -q 'listening on' "$log" 2>/dev/null && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "make debug: the simulator did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.05
done
echo "make debug: simulator on 127.0.0.1:$port (log: $log)"
gdb-multiarch -q -nx -ex "target remote 127.0.0.1:$port" -x "$root/tools/board.gdb" \
  -x "$root/tools/debug.gdb" "$image"
