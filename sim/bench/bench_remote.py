#!/usr/bin/env python3
"""Speed of the board measured from outside, through each debugger server,
the same way for sieve-sim and for QEMU 7.2 on the same image
(sieve-nowdg.elf): attach, read the image's counters, detach (the cores run
on), wait, attach, read again. Then the command line's passes per second, and
the resident memory of sieve-sim over a soak of continues and breakpoint
changes. A small raw GDB remote client (tools/gdb_remote.py) talks to the
servers, so that the figures are the servers', not gdb's.

usage: bench_remote.py SIEVE_SIM BENCH_SIM_RUN IMAGE
Prints one line per figure; asserts nothing. BENCH_SCALE scales the waits
and counts (1 = the default).
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import bench_figures  # noqa: E402
import bench_targets  # noqa: E402
import gdb_remote  # noqa: E402

SIM, SIM_RUN, IMAGE = sys.argv[1:4]
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
ROUNDS = 9                      # the machine is shared: medians, with the spread shown
WAIT_S = 0.4 * SCALE            # each interval: short beside the host's swings (see ROUND)
WARM_S = 0.5                    # past the start-up and the first, shorter passes
CLI_PASSES = 30000
SOAK_CONTINUES = int(100_000 * SCALE)
SOAK_BREAKPOINTS = int(10_000 * SCALE)
SOAK_LIMIT_S = 150              # each side; then the soak's figures say how far it came
QEMU_SOAK_SHARE = 0.1           # QEMU's soak gives only its rates: a tenth of the rounds

SYMS, KINDS = bench_targets.symbols(IMAGE)
MCOUNT, BCNT1, BCNT2 = SYMS["mcount"], SYMS["bcnt1"], SYMS["bcnt2"]
figures = bench_figures.Figures("remote")


def position(remote):
    """Decrements of the background count-down so far: bcnt2 whole count-downs
    of 10,000,000 and the one under way (bcnt1 counts down to 0). Before the
    first count-down starts both are 0."""
    b1, b2 = remote.read_u32(BCNT1), remote.read_u32(BCNT2)
    if b1 == 0 and b2 == 0:
        return 0
    return b2 * 10_000_000 + (10_000_000 - b1)


def counters(remote):
    return remote.read_u32(MCOUNT), position(remote)


class Held:
    """A server kept attached, and so halted, between its measured intervals:
    a side that is not being measured takes no time from the one that is."""

    def __init__(self, server):
        self.server = server
        self.remote = server.attach()
        self.counts = counters(self.remote)

    def detached(self):
        """Detach (the cores run on), wait, attach: (passes/s, decrements/s)."""
        self.remote.detach()
        t0 = time.monotonic()
        time.sleep(WAIT_S)
        t1 = time.monotonic()
        self.remote = self.server.attach()
        return self._rates(t1 - t0)

    def resumed(self, action):
        """Resume with a vCont action, wait, interrupt: (passes/s, decrements/s)."""
        self.remote.resume(action)
        t0 = time.monotonic()
        time.sleep(WAIT_S)
        t1 = time.monotonic()
        self.remote.interrupt()
        return self._rates(t1 - t0)

    def _rates(self, seconds):
        m0, c0 = self.counts
        self.counts = counters(self.remote)
        m1, c1 = self.counts
        return (m1 - m0) / seconds, (c1 - c0) / seconds

    def close(self):
        self.remote.detach()
        self.server.stop()


def started_from(server, pc=None, secondary=False):
    """Attach to a server halted at reset, put the core at `pc` (None: where
    the reset left it), start the second core if asked, let them run a
    moment, hold them."""
    r = server.attach()
    if pc is not None:
        r.write_register(15, pc)
    r.detach()
    time.sleep(WARM_S)
    if secondary:
        r = server.attach()
        r.monitor("start-secondary")
        r.detach()
        time.sleep(WARM_S)
    return Held(server)


def facts():
    out = subprocess.run([SIM_RUN, IMAGE], capture_output=True, text=True, timeout=120)
    print(out.stdout, end="")
    if out.returncode != 0:
        raise RuntimeError("bench-sim-run: " + out.stderr.strip())
    values = {}
    for line in out.stdout.splitlines():
        _, name, value = line.split()[:3]
        values[name] = float(value)
        values[name + "_note"] = line.partition("(")[2].rpartition(")")[0]
    return values["instructions_per_pass"], values["instructions_per_decrement"], values


def cli_seconds(passes):
    t = time.monotonic()
    done = subprocess.run([SIM, IMAGE, "--passes", str(passes)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=120)
    seconds = time.monotonic() - t
    if done.returncode != 0:
        print("bench: sieve-sim --passes %d failed (status %d): %s"
              % (passes, done.returncode, done.stderr.strip()))
        return None
    return seconds


def cli_rates():
    """(passes/s of the whole run, passes/s past the start-up), the start-up
    being a run of one pass: loading, reset, the engines' set-up."""
    whole, one = cli_seconds(CLI_PASSES), cli_seconds(1)
    if whole is None or one is None:
        return None, None
    return CLI_PASSES / whole, (CLI_PASSES - 1) / (whole - one) if whole > one else None


# The intervals of one round, in order (the next round takes them the
# other way round): each figure held against another is measured next to
# it, so that the two share the host's state of the moment. One engine's
# speed swings by a fifth and more from one second to the next on a shared
# host, far more than two intervals next to each other differ.
#   free:      core 0 alone (second core never started) beside QEMU's _start;
#   core0:     core 0 alone (core 1 held: vCont;c:1) beside both cores;
#   both:      both cores running (detached), next to core0 and core1;
#   core1:     core 1 alone (core 0 held: vCont;c:2);
#   both_cd:   both cores again, beside QEMU's count-down;
#   turns:     both cores in turns on one thread (--threads 1), beside it too.
ROUND = ("qemu", "free", "core0", "both", "core1", "both_cd", "qemu_cd", "turns")
# Each ratio from one round's two intervals, (name, (side, index), (side,
# index)): the first's rate over the second's, so for a time (a count-down)
# QEMU's rate comes first (our time over theirs). Index 0 is passes of main,
# 1 decrements of the count-down.
PAIRS = (("free_run", ("free", 0), ("qemu", 0)),
         ("share0", ("both", 0), ("core0", 0)),
         ("share1", ("both", 1), ("core1", 1)),
         ("countdown", ("qemu_cd", 1), ("both_cd", 1)),
         ("countdown_turns", ("qemu_cd", 1), ("turns", 1)),
         ("countdown_alone", ("qemu_cd", 1), ("core1", 1)))


def measure():
    """Every side's intervals in turn, round after round (ROUND, in order
    and backwards by turns); each figure the median of the rounds', each
    ratio the median of a ratio a round. sieve-sim: one server with the
    second core never started, one with both cores (core 0 alone, both,
    core 1 alone, both), one with --threads 1; the command line. QEMU: its
    one core from _start; the same core from _start_secondary, since QEMU's
    -M none machine has one core: that entry sets its own stack and calls
    background, whose counters are in .bss (zero in QEMU's RAM)."""
    sides = {}
    rounds = {k: [] for k in ROUND + ("cli",)}
    try:
        sides["free"] = started_from(bench_targets.start_sim(SIM, IMAGE))
        sides["both"] = started_from(bench_targets.start_sim(SIM, IMAGE), secondary=True)
        sides["turns"] = started_from(bench_targets.start_sim(SIM, IMAGE, ["--threads", "1"]),
                                      secondary=True)
        for name, entry in (("qemu", "_start"), ("qemu_cd", "_start_secondary")):
            server = bench_targets.start_qemu(IMAGE)
            if server is None:
                print("bench: qemu-system-arm is not installed: no reference figures")
                break
            sides[name] = started_from(server, SYMS[entry])
        held = sides["both"]
        interval = {"free": sides["free"].detached, "core0": lambda: held.resumed("vCont;c:1"),
                    "both": held.detached, "core1": lambda: held.resumed("vCont;c:2"),
                    "both_cd": held.detached, "turns": sides["turns"].detached}
        interval.update((name, sides[name].detached) for name in ("qemu", "qemu_cd") if name in sides)
        for n in range(ROUNDS):
            for name in (ROUND if n % 2 == 0 else ROUND[::-1]):
                rounds[name].append(interval[name]() if name in interval else None)
            rounds["cli"].append(cli_rates())
    finally:
        for side in sides.values():
            try:
                side.close()
            except (gdb_remote.RemoteError, OSError):
                side.server.stop()

    out = {}

    def keep(name, values):
        """The median of a round's values, and their spread as a note."""
        ok = values and None not in values
        out[name] = statistics.median(values) if ok else None
        out[name + "_spread"] = ("%d rounds: %s to %s" % (len(values), bench_figures.number(min(values)),
                                                          bench_figures.number(max(values)))
                                 if ok else "")

    def ratios(a, i, b, j):
        return [x[i] / y[j] if x and y and y[j] else None for x, y in zip(rounds[a], rounds[b])]

    for name, key, index in (("alone", "free", 0), ("both_passes", "both", 0),
                             ("both_decrements", "both_cd", 1), ("core0_alone", "core0", 0),
                             ("core1_alone", "core1", 1), ("turns_decrements", "turns", 1),
                             ("cli", "cli", 0), ("cli_running", "cli", 1), ("q_alone", "qemu", 0),
                             ("q_decrements", "qemu_cd", 1)):
        keep(name, [r[index] if r else None for r in rounds[key]])
    for name, (a, i), (b, j) in PAIRS:
        keep(name, ratios(a, i, b, j))
    share0, share1 = ratios("both", 0, "core0", 0), ratios("both", 1, "core1", 1)
    keep("share_sum", [x + y if x is not None and y is not None else None for x, y in zip(share0, share1)])
    return out


def soak_addresses():
    """Instructions that run in every pass: the first four of each ARM routine
    that main calls (straight-line prologues at -O0), some starting a block,
    some inside one."""
    names = ["func2", "func2a", "func2b", "func2c", "func2d", "func3", "init_linked_list", "func4",
             "func5", "func6", "func7", "func8", "func9", "func10", "func11", "sieve",
             "test_cond_instr", "encode", "func28"] + ["func%d" % n for n in range(13, 27)]
    out = []
    for name in names:
        a = SYMS.get(name)
        if a is not None and a % 2 == 0 and KINDS.get(name, "").lower() == "t":
            out += [a, a + 4, a + 8, a + 12]
    return out


def soak(server, label, share=1.0):
    """100,000 continues to a breakpoint hit once per pass, then 10,000
    breakpoints each inserted, run to and removed (`share` of those). Resident
    memory before and after. Returns (figures dict) or None when the server
    failed."""
    continues, breakpoints = int(SOAK_CONTINUES * share), int(SOAK_BREAKPOINTS * share)
    deadline = time.monotonic() + SOAK_LIMIT_S
    r = started_from(server, SYMS["_start"] if server.name == "qemu" else None).remote
    sieve = SYMS["sieve"]
    r.insert_breakpoint(sieve)
    for _ in range(1000):  # past the start-up's translations
        r.cont()
    rss0, _ = bench_targets.memory_kib(server.proc.pid)
    t = time.monotonic()
    done_c = 0
    while done_c < continues and time.monotonic() < deadline:
        n = min(1000, continues - done_c)
        for _ in range(n):
            r.cont()
        done_c += n
    continue_s = time.monotonic() - t
    rss1, _ = bench_targets.memory_kib(server.proc.pid)
    r.remove_breakpoint(sieve)
    addresses = soak_addresses()
    t = time.monotonic()
    done_b = 0
    while done_b < breakpoints and time.monotonic() < deadline:
        a = addresses[done_b % len(addresses)]
        r.insert_breakpoint(a)
        r.cont()
        r.remove_breakpoint(a)
        done_b += 1
    breakpoint_s = time.monotonic() - t
    rss2, hwm = bench_targets.memory_kib(server.proc.pid)
    r.detach()
    finished = done_c == continues and done_b == breakpoints
    if not finished:
        print("bench: %s soak did not finish in %d s: %d continues, %d breakpoints"
              % (label, SOAK_LIMIT_S, done_c, done_b))
    return dict(rss0=rss0, rss1=rss1, rss2=rss2, hwm=hwm, continues=done_c / continue_s,
                breakpoints=done_b / breakpoint_s if breakpoint_s else None, finished=finished,
                done_c=done_c, done_b=done_b)


def run_soak(start, share=1.0):
    server = start()
    if server is None:
        return None
    try:
        return soak(server, server.name, share)
    except (gdb_remote.RemoteError, RuntimeError, OSError) as e:
        print("bench: %s soak failed: %s" % (server.name, e))
        return None
    finally:
        server.stop()


def main():
    per_pass, per_decrement, board = facts()
    m = measure()
    q_alone, q_dec = m["q_alone"], m["q_decrements"]

    def paired(name):
        return "ratio: median of a ratio a round, %s" % m[name + "_spread"] if m[name] is not None else ""
    figures.add("free_run", "free run, core 0 alone, server detached", "passes/s", m["alone"],
                q_alone, target=(">=", 1.0), ratio=m["free_run"],
                note="%s; qemu %s; %s" % (m["alone_spread"], m["q_alone_spread"], paired("free_run")))
    # One count-down is 10,000,000 decrements; ours with both cores running
    # (detach leaves them both running), QEMU's one core running the
    # background loop alone.
    for key, label, rate, target in (
            ("countdown", "one count-down, both cores running, server detached", "both_decrements",
             ("<=", 2.5)),
            ("countdown_turns", "one count-down, both cores in turns on one thread (--threads 1)",
             "turns_decrements", None),
            ("countdown_alone", "one count-down, core 1 alone (core 0 held)", "core1_alone", None)):
        figures.add(key, label, "s", 1e7 / m[rate] if m[rate] else None, 1e7 / q_dec if q_dec else None,
                    kind="time", target=target, ratio=m[key],
                    note="decrements/s %s; qemu %s; %s" % (m[rate + "_spread"], m["q_decrements_spread"],
                                                           paired(key)))
    # The two cores' code differs: core 1's loop runs about three times as
    # many instructions per second as core 0's passes. The plain sum of
    # instructions/s against core 0 alone is printed as asked, but the target
    # is held against each core's share of its own speed alone, summed (1.0:
    # sharing costs nothing).
    alone_ips = m["alone"] * per_pass
    both_ips = m["both_passes"] * per_pass + m["both_decrements"] * per_decrement
    figures.add("both_cores_sum", "both cores running, sum of instructions/s", "M instr/s",
                both_ips / 1e6, alone_ips / 1e6, against="sieve-sim core 0 alone",
                note="core 0 %s passes/s, core 1 %s decrements/s; %.0f and %.0f instructions each"
                     % (bench_figures.number(m["both_passes"]),
                        bench_figures.number(m["both_decrements"]), per_pass, per_decrement))
    share0, share1, share = m["share0"], m["share1"], m["share_sum"]
    figures.add("both_cores", "both cores running, each core's speed over its speed alone, summed",
                "", share, 1.0, against="one core alone", ratio=share, target=(">=", 0.8),
                note="core 0 %.2f, core 1 %.2f; %s" % (share0, share1, paired("share_sum")) if share else "")
    # Each core beside the other, over its speed alone (the other held, on
    # the same server, the interval next to it): what running them side by
    # side on two host threads costs each.
    figures.add("both_core0", "both cores running, core 0's speed over core 0 alone", "", share0, 1.0,
                against="core 0 alone", ratio=share0, target=(">=", 0.9),
                note="%s passes/s beside core 1, %s alone; %s" % (
                    bench_figures.number(m["both_passes"]), bench_figures.number(m["core0_alone"]),
                    paired("share0")))
    figures.add("both_core1", "both cores running, core 1's speed over core 1 alone", "", share1, 1.0,
                against="core 1 alone", ratio=share1, target=(">=", 0.9),
                note="%s decrements/s beside core 0, %s alone; %s" % (
                    bench_figures.number(m["both_decrements"]), bench_figures.number(m["core1_alone"]),
                    paired("share1")))
    # The same on the board without a server (bench-sim-run): what the
    # server's slices and the detach and attach around an interval add.
    for core in (0, 1):
        figures.add("board_core%d" % core, "on the board, no server: core %d's speed beside the other over "
                    "alone" % core, "", board["core%d_share" % core], 1.0, against="core %d alone" % core,
                    ratio=board["core%d_share" % core], note=board["core%d_share_note" % core])
    if q_alone:
        figures.add("free_run_instructions", "free run, core 0 alone, instructions/s",
                    "M instr/s", alone_ips / 1e6, q_alone * per_pass / 1e6)
    figures.add("cli", "command line --passes %d, whole run timed" % CLI_PASSES, "passes/s",
                m["cli"], m["alone"], against="sieve-sim free run", target=(">=", 0.9),
                note=m["cli_spread"])
    figures.add("cli_running", "command line --passes %d, past the start-up (a run of 1 pass)"
                % CLI_PASSES, "passes/s", m["cli_running"], m["alone"], against="sieve-sim free run",
                note=m["cli_running_spread"])

    ours_soak = run_soak(lambda: bench_targets.start_sim(SIM, IMAGE))
    theirs_soak = run_soak(lambda: bench_targets.start_qemu(IMAGE), QEMU_SOAK_SHARE)
    if ours_soak:
        growth = (ours_soak["rss2"] - ours_soak["rss0"]) / 1024.0
        q_growth = (theirs_soak["rss2"] - theirs_soak["rss0"]) / 1024.0 if theirs_soak else None
        note = "VmRSS %s -> %s -> %s KiB, VmHWM %s KiB, after %d continues and %d breakpoints" % (
            bench_figures.number(ours_soak["rss0"]), bench_figures.number(ours_soak["rss1"]),
            bench_figures.number(ours_soak["rss2"]), bench_figures.number(ours_soak["hwm"]),
            ours_soak["done_c"], ours_soak["done_b"])
        if theirs_soak:
            note += "; qemu's after %d and %d" % (theirs_soak["done_c"], theirs_soak["done_b"])
        figures.add("soak_rss", "resident memory growth over the soak", "MB", growth, q_growth,
                    target=("<", 50.0), compare=False, note=note, complete=ours_soak["finished"])
        figures.add("soak_continue", "soak: continues to a breakpoint, raw client", "/s",
                    ours_soak["continues"], theirs_soak["continues"] if theirs_soak else None)
        figures.add("soak_breakpoint", "soak: insert, run to, remove a breakpoint, raw client", "/s",
                    ours_soak["breakpoints"], theirs_soak["breakpoints"] if theirs_soak else None)
    else:
        figures.add("soak_rss", "resident memory growth over the soak", "MB", None,
                    target=("<", 50.0), note="the soak failed")
    figures.save()


if __name__ == "__main__":
    main()
