"""Steering from the debugger: routine calls, period, monHook and vint."""
import gdb
from harness import (StopLog, address, attach, check, check_eq, frame_name, main, pc, run,
                     run_to, value)


def wrap16(v):
    return (v + 0x8000) % 0x10000 - 0x8000


def body():
    attach()
    run_to("sieve")
    check_eq(value("func13(1, 2, 3)"), 13583, "call func13(1, 2, 3)")
    check_eq(value("func11(4)"), 100, "call func11(4)")
    check_eq(frame_name(), "sieve", "the calls leave the core where it was")

    # period: changed at a halt, used by the next pass's waves.
    run("break sieve")
    for period in (2, 3, 1000):
        run("set var period = %d" % period)
        before = value("plot1")
        run("continue")
        m = value("mcount")
        inc = wrap16(60000 // period)
        sign = 1 if m % period < period // 2 else -1
        check_eq(value("plot1"), wrap16(before + sign * inc), "plot1 with period %d" % period)
        check_eq(value("plot2"), sign * 25000, "plot2 with period %d" % period)

    # monHook: func0 once per pass, before the watchdog hook.
    run("delete")
    run("set var monHook = func0")
    run("break func0")
    run("break WatchdogTrigger")
    order = []
    for _ in range(4):
        run("continue")
        order.append((frame_name(), value("mcount")))
    m = order[0][1]
    check_eq(order, [("func0", m), ("WatchdogTrigger", m), ("func0", m + 1),
                     ("WatchdogTrigger", m + 1)], "monHook then watchdog hook, once a pass")
    run("delete")
    run("set var monHook = 0")

    # vint = 0: the pass finishes, main returns 0, the core idles at _exit.crt0.
    run("set var vint = 0")
    run("break *0x%x" % address("_exit.crt0"))
    run("continue")
    check_eq(pc(), address("_exit.crt0"), "main returned to _exit.crt0")
    check_eq(value("$r0"), 0, "main's result")
    check_eq(value("datas.l[0]"), 0x11223344, "the last pass ran to its end")
    run("delete")
    run("stepi")
    check_eq(pc(), address("_exit.crt0"), "the core stays at _exit.crt0")


main(body)
