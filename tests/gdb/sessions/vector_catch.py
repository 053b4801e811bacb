"""An undefined instruction reached through monHook: caught with vector
catch on, and left to the vector table (ending at _hang) with it off."""
import gdb
from harness import (SPARE, StopLog, address, attach, check, check_eq, check_spare, main, pc, run,
                     run_to, value)

UDF = 0xE7F000F0      # permanently undefined in the ARM instruction set


def body():
    attach()
    run_to("main")
    check_spare()
    stops = StopLog()
    run("set var *(unsigned int *)0x%x = 0x%x" % (SPARE, UDF))
    run("set var monHook = (void (*)(void))0x%x" % SPARE)
    run("monitor vector-catch on")
    run("continue")
    check_eq(stops.last().get("signal"), "SIGILL", "vector catch reports the undefined instruction")
    # Caught as the core takes the exception: in Undefined mode at the
    # vector, its instruction not yet run, the return address in lr.
    check_eq(pc(), address("__isr_base") + 4, "stopped at the undefined-instruction vector")
    check_eq(value("$cpsr") & 0x1F, 0x1B, "Undefined mode at the catch")
    check_eq(value("$lr"), SPARE + 4, "lr at the catch")

    # Again with the catch off: nothing stops the core before _hang.
    run("monitor vector-catch off")
    run("set var $pc = 0x%x" % SPARE)
    run("break *0x%x" % address("_hang"))
    run("continue")
    check_eq(pc(), address("_hang"), "the exception ends at _hang")
    check_eq(value("$cpsr") & 0x1F, 0x1B, "Undefined mode")
    check_eq(value("$lr"), SPARE + 4, "lr holds the return address")
    run("delete")
    run("stepi")
    check_eq(pc(), address("_hang"), "the core stays at _hang")


main(body)
