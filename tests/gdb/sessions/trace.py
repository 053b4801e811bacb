"""Live trace through the debugger: gdb's breakpoints stop as they did while
a trace records every pass (no stop comes from it), steering at a halt shows
in the rows, an interrupt leaves the rows up to it, the rows save as CSV."""
import csv
import os
import signal
import tempfile
import threading

import gdb

from harness import StopLog, attach, check, check_eq, frame_name, main, run, run_to, value


def wrap16(v):
    return (v + 0x8000) % 0x10000 - 0x8000


def monitor(command):
    return run("monitor " + command)


TRACE_DIR = tempfile.mkdtemp(prefix="sieve-trace-")


def saved_rows():
    path = os.path.join(TRACE_DIR, "trace.csv")
    out = monitor("trace save trace.csv")
    check("rows written to " + path in out, "save: " + out)
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    os.unlink(path)
    return rows[0], [[int(x) for x in r] for r in rows[1:]]


def body():
    attach(["--trace-dir", TRACE_DIR])
    run_to("main")
    out = monitor("trace plot1 plot2 period")
    check("trace on: plot1, plot2, period; sampling at" in out and "(main+" in out, "trace started: " + out)
    # A debugger names a file in the server's trace directory, never a path,
    # and never writes through a link placed there.
    for name in ("/tmp/evil.csv", "../evil.csv", ".hidden.csv", "a/b.csv"):
        out = monitor("trace save " + name)
        check("not a plain file name" in out, "save %s refused: %s" % (name, out))
    outside = os.path.join(tempfile.mkdtemp(prefix="sieve-outside-"), "target.csv")
    link = os.path.join(TRACE_DIR, "link.csv")
    os.symlink(outside, link)
    out = monitor("trace save link.csv")
    check(not os.path.exists(outside) and not os.path.islink(link),
          "a save onto a link replaces the link, never writes through it: " + out)
    os.unlink(link)

    stops = StopLog()
    run("break func8")
    first = value("mcount")
    for k in range(1, 7):
        if k == 4:
            run("set var period = 4")  # at func8 of pass 3: pass 4 on uses it
        run("continue")
        check_eq(frame_name(), "func8", "continue %d stops at the breakpoint" % k)
        check_eq(value("mcount"), first + k, "continue %d: one stop per pass" % k)
    check_eq([e["kind"] for e in stops.events], ["BreakpointEvent"] * 6, "every stop is gdb's breakpoint")
    check("6 rows kept" in monitor("trace status"), "a row per pass")

    header, rows = saved_rows()
    check_eq(header[:3], ["core (int)", "instructions (unsigned long long)", "mcount (int)"], "CSV header")
    check_eq(header[3:], ["plot1 (short int)", "plot2 (short int)", "period (int)"], "CSV columns")
    check_eq([r[2] for r in rows], list(range(first, first + 6)), "rows of passes 0 to 5")
    plot1 = -15000
    for r in rows:
        m = r[2]
        if m > 0:
            period = 1000 if m <= 3 else 4
            sign = 1 if m % period < period // 2 else -1
            plot1 = wrap16(plot1 + sign * (60000 // period))
            # The row is taken as the next pass begins: set during pass 3,
            # period shows in the row of pass 3 and steers pass 4.
            check_eq(r[5], 1000 if m < 3 else 4, "period after pass %d" % m)
            check_eq((r[3], r[4]), (plot1, sign * 25000), "waves after pass %d" % m)

    # Running free and interrupted: the rows go on up to the interrupt.
    run("delete")
    threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    run("continue")
    check_eq(stops.events[-1]["kind"], "SignalEvent", "the interrupt is the only other stop")
    now = value("mcount")
    _, rows = saved_rows()
    check(now > first + 20, "the board ran on: mcount %d" % now)
    check(rows[-1][2] in (now, now - 1), "the last row is of the last pass: %d at mcount %d" % (rows[-1][2], now))
    check_eq([r[2] for r in rows], list(range(first, rows[-1][2] + 1)), "no pass missed")

    check("trace off" in monitor("trace off"), "trace off")
    run("break func8")
    run("continue")
    check("trace off" in monitor("trace status") and "%d rows kept" % len(rows) in monitor("trace status"),
          "no rows after trace off")
    check("no variable 'nosuch'" in monitor("trace nosuch"), "unknown variable refused by name")

    # The gdb commands of tools/plot_gdb.py draw the same pictures.
    import harness
    run("source " + os.path.join(os.path.dirname(harness.__file__), "..", "..", "..", "tools", "plot_gdb.py"))
    with tempfile.TemporaryDirectory(prefix="sieve-plot-") as d:
        for what in ("sinewave", "trace"):
            picture = os.path.join(d, what + ".png")
            run("plot %s %s" % (what, picture))
            with open(picture, "rb") as f:
                check_eq(f.read(8), b"\x89PNG\r\n\x1a\n", "plot %s writes a PNG" % what)
    try:
        run("plot plot1")
        check(False, "plot of a scalar refused")
    except gdb.error as e:
        check("not an array" in str(e), "plot of a scalar: " + str(e))


main(body)
