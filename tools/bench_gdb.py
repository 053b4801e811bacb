"""What a person at gdb waits for, timed from inside gdb-multiarch against the
simulator's server and against QEMU 7.2's own server on the same image:
single steps, continues to a breakpoint hit once per pass, bulk reads of
16 KiB (`dump binary memory`), `watch mcount` triggers, and one background
count-down of 10,000,000 decrements under `watch bcnt2`.

Run by the bench-gdb target:
  gdb-multiarch -nx -batch -x tools/bench_gdb.py
with SIEVE_SIM, SIEVE_IMAGE (the image without the watchdog device, which QEMU
lacks) and optionally BENCH_SCALE (1 = default counts) and BENCH_FIGURES_DIR.
Prints one line per figure; asserts nothing. Every wait is bounded: a server
that does not stop in time is ended and its figure reads "did not finish".
"""
import os
import statistics
import sys
import tempfile
import threading
import time

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_figures  # noqa: E402
import bench_targets  # noqa: E402

SIM = os.environ["SIEVE_SIM"]
IMAGE = os.environ["SIEVE_IMAGE"]
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
STEPS = int(2000 * SCALE)
CONTINUES = int(200 * SCALE)
READS = int(200 * SCALE)
READ_SIZE = 0x4000
RAM_BASE = 0x00000000   # 16 KiB of RAM
CODE_BASE = 0x00A00000  # the image's code (11 KiB of it, then zeros)
WATCH_TRIGGERS = int(200 * SCALE)
WATCH_TRIGGERS_LIMIT_S = 15      # over the rounds; the triggers counted so far give the rate
ROUNDS = 3                       # the machine is shared: medians, with the spread shown
CONTINUE_LIMIT_S = 30
WATCHED_COUNTDOWN_LIMIT_S = 60


class Deadline:
    """Ends the server when a gdb command has not come back in time: gdb then
    sees the connection close instead of waiting for ever."""

    def __init__(self, server, seconds):
        self.expired = False
        self.seconds = seconds
        self.timer = threading.Timer(seconds, self._expire, args=(server,))
        self.timer.daemon = True

    def _expire(self, server):
        self.expired = True
        server.proc.kill()

    def __enter__(self):
        self.timer.start()
        return self

    def __exit__(self, *exc):
        self.timer.cancel()
        return False


def run(command):
    return gdb.execute(command, to_string=True)


def value(expr):
    return int(gdb.parse_and_eval(expr))


def connect(server, ours, entry):
    run("target remote 127.0.0.1:%d" % server.port)
    if ours:
        run("load")
        run("monitor reset halt")
        run("maintenance flush register-cache")
    elif entry:
        # QEMU's one core is put where the figure needs it.
        run("set var $pc = %s" % entry)


def disconnect(server):
    try:
        run("delete")
        run("disconnect")
    except gdb.error:
        pass
    server.stop()


class Side:
    """One server, kept between its rounds: gdb disconnects from it (both
    servers leave the cores halted then) and comes back for the next round,
    so that the two sides' rounds alternate and a change in the machine's
    load falls on both alike."""

    def __init__(self, name, server, ours):
        self.name, self.server, self.ours = name, server, ours
        self.rates = {"stepi": [], "read": [], "read_code": [], "continue": [], "watch": []}
        self.notes = {}
        connect(server, ours, "_start")
        run("tbreak main")
        run("continue")
        run("disconnect")

    def round(self, share):
        if self.notes.get("failed"):
            return
        run("target remote 127.0.0.1:%d" % self.server.port)
        try:
            self._measure(share)
        except gdb.error as e:
            self.notes["failed"] = str(e)
        try:
            run("delete")
            run("disconnect")
        except gdb.error:
            pass

    def _measure(self, share):
        steps, reads = max(1, STEPS // share), max(1, READS // share)
        continues, triggers = max(1, CONTINUES // share), max(1, WATCH_TRIGGERS // share)
        t = time.perf_counter()
        for _ in range(steps):
            gdb.execute("stepi", to_string=True)
        self.rates["stepi"].append(steps / (time.perf_counter() - t))

        # The whole RAM, and as much of the code: RAM is mostly zeros, which
        # a server may send as runs; code is not.
        dump = tempfile.NamedTemporaryFile(prefix="bench-gdb-", suffix=".bin", delete=False).name
        for key, address in (("read", RAM_BASE), ("read_code", CODE_BASE)):
            t = time.perf_counter()
            for _ in range(reads):
                run("dump binary memory %s %d %d" % (dump, address, address + READ_SIZE))
            self.rates[key].append(reads * READ_SIZE / 1024.0 / (time.perf_counter() - t))
        os.unlink(dump)

        with Deadline(self.server, CONTINUE_LIMIT_S) as d:
            try:
                run("break sieve")
                run("continue")
                t = time.perf_counter()
                for _ in range(continues):
                    gdb.execute("continue", to_string=True)
                rate = continues / (time.perf_counter() - t)
                stopped_at = gdb.selected_frame().name()
                if stopped_at == "sieve":
                    self.rates["continue"].append(rate)
                else:
                    self.notes["continue"] = "continue stopped in %s, not in sieve" % stopped_at
                run("delete")
            except gdb.error as e:
                self.notes["continue"] = ("did not finish in %d s" % d.seconds) if d.expired else str(e)
                raise

        # A write watchpoint on mcount stops once per pass, where main counts it.
        limit = WATCH_TRIGGERS_LIMIT_S / share
        with Deadline(self.server, limit + CONTINUE_LIMIT_S) as d:
            try:
                run("watch mcount")
                start = value("mcount")
                done = 0
                t = time.perf_counter()
                while done < triggers and time.perf_counter() - t < limit:
                    gdb.execute("continue", to_string=True)
                    done += 1
                elapsed = time.perf_counter() - t
                passes = value("mcount") - start
                self.rates["watch"].append(done / elapsed)
                if done < triggers:
                    self.notes["watch"] = "%d of %d in %.0f s" % (done, triggers, limit)
                if passes != done:
                    self.notes["watch"] = "%d stops, mcount went up by %d" % (done, passes)
                run("delete")
            except gdb.error as e:
                self.notes["watch"] = ("did not finish in %.0f s" % d.seconds) if d.expired else str(e)
                raise

    def figures(self):
        out = {}
        for key, values in self.rates.items():
            if values:
                out[key] = statistics.median(values)
                if len(values) > 1:
                    out[key + "_spread"] = "%s to %s" % (bench_figures.number(min(values)),
                                                         bench_figures.number(max(values)))
        for key, note in self.notes.items():
            out[key + "_note"] = note
        return out


def watched_countdown(server, ours, out):
    """From the start of background on core 1: `watch bcnt2`, continue. The
    store of 0 over 0 changes nothing (gdb resumes by itself); the stop comes
    when the first count-down of 10,000,000 ends and bcnt2 becomes 1. Ours
    with both cores running, as a plain `continue` runs them."""
    if ours:
        connect(server, ours, None)
        run("tbreak main")
        run("continue")
        run("monitor start-secondary")
    else:
        connect(server, ours, "_start_secondary")
    run("tbreak background")
    run("continue")
    run("watch -location bcnt2")
    with Deadline(server, WATCHED_COUNTDOWN_LIMIT_S) as d:
        try:
            t = time.perf_counter()
            run("continue")
            elapsed = time.perf_counter() - t
            if value("bcnt2") == 1 and value("bcnt1") == 0:
                out["watched_countdown"] = elapsed
            else:
                out["watched_countdown_note"] = "stopped with bcnt2 %d, bcnt1 %d" % (
                    value("bcnt2"), value("bcnt1"))
        except gdb.error as e:
            out["watched_countdown_note"] = (("did not finish in %d s" % d.seconds) if d.expired
                                             else str(e))


def round_trips():
    """Each side's rounds in turn; medians of the rounds."""
    sides = []
    try:
        sides.append(Side("sieve-sim", bench_targets.start_sim(SIM, IMAGE), True))
        qemu = bench_targets.start_qemu(IMAGE)
        if qemu is not None:
            sides.append(Side("qemu", qemu, False))
        for _ in range(ROUNDS):
            for side in sides:
                side.round(ROUNDS)
    finally:
        for side in sides:
            side.server.stop()
    return [side.figures() for side in sides] + [{}] * (2 - len(sides))


def countdowns():
    out = []
    for start, ours in ((lambda: bench_targets.start_sim(SIM, IMAGE), True),
                        (lambda: bench_targets.start_qemu(IMAGE), False)):
        server = start()
        figures = {}
        if server is not None:
            try:
                watched_countdown(server, ours, figures)
            except gdb.error as e:
                figures["watched_countdown_note"] = str(e)
            finally:
                disconnect(server)
        out.append(figures)
    return out


def main():
    for setting in ("pagination off", "confirm off", "height 0", "suppress-cli-notifications on"):
        run("set " + setting)
    # Every read goes to the server, not to gdb's caches.
    run("set remotecache off")
    run("set stack-cache off")
    run("set code-cache off")
    run("file " + IMAGE)
    ours, theirs = round_trips()
    ours_countdown, theirs_countdown = countdowns()
    ours.update(ours_countdown)
    theirs.update(theirs_countdown)
    print("bench-gdb: %d stepi, %d continues, %d dumps of %d bytes, up to %d watch triggers, "
          "in %d rounds per side" % (STEPS, CONTINUES, READS, READ_SIZE, WATCH_TRIGGERS, ROUNDS))

    figures = bench_figures.Figures("gdb")
    rows = [("stepi", "gdb stepi", "/s", "rate", (">=", 2.0)),
            ("continue", "gdb continue to a breakpoint hit once per pass", "/s", "rate", (">=", 2.0)),
            ("read", "gdb dump binary memory of 16 KiB, the RAM", "KiB/s", "rate", (">=", 2.0)),
            ("read_code", "gdb dump binary memory of 16 KiB, the code region's first", "KiB/s", "rate",
             None),
            ("watch", "gdb watch mcount, triggers", "/s", "rate", (">=", 1.0)),
            ("watched_countdown", "gdb watch bcnt2 across one count-down", "s", "time",
             ("<=", 10.0))]
    for key, label, unit, kind, target in rows:
        notes = [ours.get(key + "_note", ""), ours.get(key + "_spread", ""),
                 ("qemu " + theirs[key + "_spread"]) if theirs.get(key + "_spread") else "",
                 ("qemu: " + theirs[key + "_note"]) if theirs.get(key + "_note") else ""]
        if ours.get(key) is None and ours.get("failed_note"):
            notes.append("failed: " + ours["failed_note"])
        note = "; ".join(n for n in notes if n)
        figures.add(key, label, unit, ours.get(key), theirs.get(key), kind=kind, target=target,
                    note=note)


try:
    main()
except Exception as e:  # noqa: BLE001 - report and fail the target
    print("bench-gdb failed: %s" % e)
    os._exit(1)
os._exit(0)
