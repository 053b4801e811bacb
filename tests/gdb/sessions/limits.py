"""What gdb sees when the board cannot go on or cannot take it: a jump to
an undefined vector with vector catch off ends in a stop that says the core
locked up (not a hang), and a second gdb is told that another debugger
holds the board and from where."""
import subprocess

from harness import SPARE, StopLog, address, attach, check, check_eq, main, pc, run, run_to

UDF = 0xE7F000F0   # permanently undefined


def body():
    srv = attach()
    run_to("main")
    stops = StopLog()
    run("monitor vector-catch off")
    vector = address("__isr_base") + 4
    # The undefined-instruction vector itself undefined, then a jump to an
    # undefined instruction: on a real core an endless exception loop.
    run("set var *(unsigned int *)0x%x = 0x%x" % (vector, UDF))
    run("set var *(unsigned int *)0x%x = 0x%x" % (SPARE, UDF))
    run("set var $pc = 0x%x" % SPARE)
    said = run("continue")
    check("core 0 locked up: undefined instruction at 0x%08X" % vector in said,
          "the console says why the core stopped: %r" % said)
    check("undefined-instruction vector itself" in said, "and which vector: %r" % said)
    check_eq(stops.last().get("signal"), "SIGILL", "the stop is the fault that repeats")
    check_eq(pc(), vector, "the core stays at the faulting vector")
    check("locked up" in srv.text(), "the server's log says so too")
    # gdb still reads the board after it.
    check_eq(int(run("p/x *(unsigned int *)0x%x" % SPARE).split("=")[1], 16), UDF, "memory reads after a lockup")

    # A second gdb while this one is attached: refused with the reason,
    # which gdb prints.
    other = subprocess.run(
        ["gdb-multiarch", "-nx", "-batch", "-ex", "set remotetimeout 5",
         "-ex", "target remote 127.0.0.1:%d" % srv.port],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    text = (other.stdout + other.stderr).decode(errors="replace")
    check("a debugger is already attached (from 127.0.0.1:" in text,
          "the second gdb prints why it was refused: %r" % text)
    check_eq(pc(), vector, "the first gdb is still served")


main(body)
