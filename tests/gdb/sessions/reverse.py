"""Going back through gdb: reverse-stepi over 1,000 instructions with every
core register and the RAM as they were, reverse-continue to breakpoint hits
of earlier passes and forward again to the same stops, a write that makes
the old future unreachable, and monitor history."""
import gdb
from harness import StopLog, attach, check, check_eq, main, registers, run, run_to, value


def ram():
    return bytes(gdb.selected_inferior().read_memory(0, 0x4000))


def body():
    attach()
    run_to("main")
    seen = [(registers(), ram())]
    for n in range(1000):
        run("stepi")
        seen.append((registers(), ram() if n % 100 == 99 else None))
    wrong = []
    for n in range(999, -1, -1):
        run("reverse-stepi")
        regs, mem = seen[n]
        if registers() != regs:
            wrong.append("registers after going back to step %d" % n)
        if mem is not None and ram() != mem:
            wrong.append("RAM after going back to step %d" % n)
    check_eq(wrong[:5], [], "every register (and the RAM every 100 steps) as it was, over 1,000 reverse-stepi")
    # With no breakpoint on the way, back to where the history began: the
    # reset vector (the load and the reset before were writes).
    stops = StopLog()
    run("reverse-continue")
    start = registers()
    check_eq(start[15], 0x00A00000, "reverse-continue with no breakpoint goes back to the reset vector")
    check(stops.last().get("kind") != "BreakpointEvent", "the start of the history is no breakpoint")
    run("reverse-stepi")
    check_eq(registers(), start, "reverse-stepi at the start of the history stays there")

    run("break sieve")
    hits = []
    for _ in range(3):
        run("continue")
        hits.append((value("mcount"), registers()))
    for n in (1, 0):
        run("reverse-continue")
        check_eq(stops.last().get("kind"), "BreakpointEvent", "reverse-continue stops at the breakpoint")
        check_eq((value("mcount"), registers()), hits[n], "reverse-continue to the hit of pass %d" % n)
    for n in (1, 2):
        run("continue")
        check_eq((value("mcount"), registers()), hits[n], "continue forward again to the hit of pass %d" % n)

    history = run("monitor history")
    check("history on" in history and "snapshot" in history, "monitor history says what is kept: %r" % history)

    # A write after going back: the old future is gone, the new one follows it.
    run("reverse-continue")
    run("reverse-continue")
    check_eq(value("mcount"), hits[0][0], "back at the first hit")
    run("set var mcount = 5000")
    run("continue")
    check_eq(value("mcount"), 5001, "the pass after the write counts on from the written value")
    run("reverse-continue")
    check_eq(value("mcount"), 5000, "going back reaches the write, not the old history")
    before = registers()
    run("reverse-continue")
    check_eq((value("mcount"), registers()), (5000, before), "nothing before the write: still there")

    check("history off" in run("monitor history off"), "monitor history off")
    before = registers()
    run("reverse-stepi")
    check_eq(registers(), before, "reverse-stepi with the history off stays where it is")
    check("history on" in run("monitor history on"), "monitor history on")

    # Who wrote this? The store in main that last counted mcount.
    run("continue")
    run("continue")
    now = value("mcount")
    run("delete")
    run("watch mcount")
    run("reverse-continue")
    check_eq(stops.last().get("kind"), "BreakpointEvent", "reverse-continue stops at the watchpoint")
    check_eq(gdb.selected_frame().name(), "main", "the store that last wrote mcount is main's")
    check_eq(value("mcount"), now - 1, "before that store, mcount as it was")


main(body)
