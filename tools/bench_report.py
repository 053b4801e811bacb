#!/usr/bin/env python3
"""The final table of one `make bench` run: every figure that the parts kept
in FIGURES_DIR (remote.json, gdb.json), with the reference, the ratio and the
target, printed as a Markdown table.

With --write PAGE the run's page is written too (docs/performance.md): how the
figures are measured, on what machine and commit, and the table. The page is
only ever this output, so no figure in it is kept by hand. It is written only
from a complete run: with a part's figures missing the old page stays and the
exit status is 1.

usage: bench_report.py FIGURES_DIR [--write PAGE]
"""
import datetime
import json
import os
import platform
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_figures  # noqa: E402

PARTS = ("remote", "gdb", "history")
REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# How the figures come about; the page's text above the table.
METHOD = """\
`make bench` (a few minutes, after `make build`) measures `sieve-sim` and QEMU 7.2
(`qemu-system-arm -M none -cpu cortex-r5 -m 16M -S -gdb tcp:...`, the image
`sieve-nowdg.elf` put in place by `-device loader,file=...`, since `-M none` refuses
`-kernel`) the same way, in one run, and prints one line per figure with QEMU's beside
it, the ratio and the target, then a table of the whole run. Benchmarks print figures;
they assert nothing and ctest never runs them. The parts, each runnable alone:

- `bench-sim` (`sim/bench/bench_remote.py`, with `bench-sim-run` counting the image's
  instructions per pass of `main` and per decrement of the count-down on the board):
  through each debugger server with a small raw GDB remote client (`tools/gdb_remote.py`,
  Python sockets), so that the figures are the servers', not gdb's. Free run: attach,
  read `mcount`, detach (the cores run on), wait 0.4 s, attach, read. Count-down: the
  same with `bcnt1` and `bcnt2` (10,000,000 decrements make one). QEMU's machine has one
  core, so its count-down is its one core put at `_start_secondary` (the pc written
  through its server after reset): that entry sets its own stack and calls `background`.
  Ours: both cores running (detached, the board's default quanta: 20,000 instructions of
  core 0 and 64,000 of core 1 a round), and on the same server each core alone (the
  other held: `vCont;c:1` or `vCont;c:2`, then an interrupt). Both cores: each core's
  speed beside the other over its speed alone, and the two summed (the plain sum of
  instructions per second is printed too; it flatters, since core 1's loop runs about
  three times as many instructions per second as a pass). Command line: `sieve-sim IMAGE
  --passes 30000`, the whole process timed, and past its start-up (less a run of one
  pass). One engine's speed swings by a fifth and more from one second to the next on
  this shared host, so every figure held against another is measured in the interval
  next to it: a round takes QEMU's free run, ours, core 0 alone, both cores, core 1
  alone, both cores again, QEMU's count-down and ours on one thread, in that order and
  the next round backwards, nine rounds. A figure is the median of its rounds and a
  ratio the median of the rounds' ratios, each with its spread (the lowest and highest
  round) in the printed line. `bench-sim-run` does the same on the board without a
  server (rows "on the board"): core 0 alone, both cores, core 1 alone, each about a
  tenth of a second, in turn on one board, eleven rounds. Soak: 100,000
  continues to a breakpoint hit once per pass, then 10,000 breakpoints each inserted, run
  to and removed, with `VmRSS` and `VmHWM` from `/proc` before and after (QEMU: a tenth
  of it, for its rates).
- `bench-gdb` (`tools/bench_gdb.py`, inside `gdb-multiarch`): `stepi`, continues to a
  breakpoint in `sieve`, `dump binary memory` of the 16 KiB of RAM (mostly zeros) and of
  the code region's first 16 KiB, `watch mcount` and continue (up
  to 200 triggers or 15 s), and `watch -location bcnt2` from the start of `background`
  across one count-down (ours with both cores running, as `continue` runs them; ended
  after 60 s with "did not finish in 60 s"). The two sides' rounds alternate (gdb
  disconnects, which leaves either server halted, and comes back), three rounds,
  medians.
- `bench-history` (`sim/bench/bench_history.py` over `bench-history-run`, on
  `sieve.elf` and `sieve-nowdg.elf`): what recording costs a free run of 200 million
  instructions of core 0 from reset, as 15 pairs of runs with the history off and on,
  the order swapped each pair so that the host's slow spells (its speed swings by
  20-40% from run to run) fall on both sides alike: the figure is the median of the
  pairs' ratios (speed on over off; their least and most in the row), against the 0.9
  that recording on by default may cost at most; how many seconds of such a run the
  64 MiB ring holds, from what 100 more snapshots take, with core 0 alone and with both
  cores from `main`; `VmRSS` once a 2 MiB ring is full and after 2,000 million more
  instructions; `continue_back` to the breakpoint hit one pass before, and over 10,000
  passes with nothing on the way (to the start of the history).
- `bench-trace` prints the cost of the live trace to the terminal only
  ([trace.md](trace.md)).
- `bench-live` prints the cost of the live view (a page attached) to the terminal only
  ([live.md](live.md)).
- `bench-report` (`tools/bench_report.py`): the table below, from the figures the parts
  kept in `build/host/bench`; it writes this page.
"""


def target_cell(row):
    if row["target"] is None:
        return ""
    op, value = row["target"]
    if op == "<":
        return "%s %s" % (op, bench_figures.number(value, row["unit"]))
    if row["kind"] == "time":
        return "time %s %gx" % (op, value)
    return "%s %g" % (op, value)


def table(rows):
    lines = ["| figure | sieve-sim | reference | ratio | target | met |",
             "|---|---|---|---|---|---|"]
    for row in rows:
        ours = bench_figures.number(row["ours"], row["unit"])
        if row["ours"] is None and row["note"]:
            ours = row["note"]
        reference = "%s %s" % (row["against"], bench_figures.number(row["reference"], row["unit"]))
        if row["reference"] is None and not row["against"]:
            reference = ""  # a figure of ours alone
        ratio = "%.2f" % row["ratio"] if row["ratio"] is not None else ""
        met = "" if row["met"] is None else ("yes" if row["met"] else "no")
        lines.append("| %s | %s | %s | %s | %s | %s |" % (row["label"], ours, reference, ratio,
                                                         target_cell(row), met))
    return lines


def field(path, name, separator):
    """The value of the first line `NAME SEPARATOR value` of a file, or None."""
    try:
        with open(path) as f:
            for line in f:
                key, sep, value = line.partition(separator)
                if sep and key.strip() == name:
                    return value.strip().strip('"')
    except OSError:
        pass
    return None


def machine():
    """One sentence on where the run was made, read from this machine."""
    cpu = field("/proc/cpuinfo", "model name", ":") or platform.machine()
    memory = field("/proc/meminfo", "MemTotal", ":")
    gib = "%.0f GB" % (int(memory.split()[0]) / 1024 / 1024) if memory else "unknown memory"
    system = field("/etc/os-release", "PRETTY_NAME", "=") or platform.system()
    load = "%.1f" % os.getloadavg()[0]
    return "%d cores (%s), %s, %s; load average %s as the report was made" % (
        os.cpu_count() or 0, cpu, gib, system, load)


def commit():
    try:
        head = subprocess.run(["git", "-C", REPOSITORY, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPOSITORY, "status", "--porcelain",
                                "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "an unknown commit (no git here)"
    return "commit %s%s" % (head, " with local changes" if dirty else "")


def page(rows):
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    intro = ("Written by `make bench` (`tools/bench_report.py`); every figure below is that "
             "run's, none is kept by hand. Why the board spends its time where it does is in "
             "[architecture.md](architecture.md#where-the-time-goes).")
    run = ("%s, %s, on %s. `sieve-sim` is the optimised build that `make run` and "
           "`make debug` use. On a shared machine the spread of one figure within a run "
           "is up to 40%%, and from run to run more." % (when, commit(), machine()))
    lines = ["# Performance", "", textwrap.fill(intro, 88), "",
             "## How it is measured", "", METHOD.rstrip(), "",
             "## The last run", "", textwrap.fill(run, 88), ""]
    lines += table(rows)
    return "\n".join(lines) + "\n"


def main():
    args = sys.argv[1:]
    out = None
    if len(args) == 3 and args[1] == "--write":
        out = args[2]
    elif len(args) != 1:
        sys.exit("usage: bench_report.py FIGURES_DIR [--write PAGE]")
    folder = args[0]
    rows = []
    missing = []
    for part in PARTS:
        path = os.path.join(folder, part + ".json")
        if not os.path.exists(path):
            missing.append(part)
            continue
        with open(path) as f:
            rows += json.load(f)
    print()
    print("\n".join(table(rows)))
    for part in missing:
        print("(no figures from the %s part in %s)" % (part, folder))
    if out is None:
        return
    if missing:
        sys.exit("bench_report.py: %s not written: the run is incomplete (make bench runs every part)"
                 % out)
    partial = out + ".tmp"
    with open(partial, "w") as f:
        f.write(page(rows))
    os.replace(partial, out)
    print("written: %s" % out)


if __name__ == "__main__":
    main()
