#!/usr/bin/env bash
# make run: the demonstration through the debugger (tools/run_demo.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export SIEVE_SIM=${SIEVE_SIM:-$root/build/host/sim/sieve-sim}
export SIEVE_IMAGE=${SIEVE_IMAGE:-$root/build/sieve.elf}
for f in "$SIEVE_SIM" "$SIEVE_IMAGE"; do
  [[ -e $f ]] || { echo "make run: $f is missing; run make build" >&2; exit 1; }
done
exec gdb-multiarch -nx -batch -x "$root/tools/run_demo.py"
