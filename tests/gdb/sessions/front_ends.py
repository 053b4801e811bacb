"""What a front end sees of the board: thread 2 is core 1 in every session
(held in reset or running, after resets and detaches), the memory map (info
mem, reads that cross a region's end answered in part, writes refused), and
the Cortex-R5's hardware breakpoint and watchpoint comparators."""
import re

import gdb
import harness
from harness import attach, attach_to, check, check_eq, main, pc, refused, run, run_to


def names():
    return {t.num: t.name for t in gdb.selected_inferior().threads()}


def body():
    srv = attach()
    check_eq(names(), {1: "core 0", 2: "core 1 (held in reset)"}, "both cores, core 1 held")
    run("thread 2")
    held_pc = pc()
    run("stepi")
    check_eq(pc(), held_pc, "a step of the held core does not run it")
    check_eq(gdb.selected_thread().num, 2, "still thread 2")
    run("thread 1")
    run_to("main")
    run("monitor start-secondary")
    run("info threads")
    check_eq(names(), {1: "core 0", 2: "core 1"}, "core 1 started: the same thread 2")
    run("thread 2")
    check_eq(pc() & ~1, harness.address("_start_secondary"), "thread 2 waits at _start_secondary")
    run("thread 1")

    # A detach leaves the cores running; the next session finds thread 2 as
    # core 1 again, and after a reset held again, with the same number.
    run("detach")
    attach_to(srv, load=False)
    check_eq(sorted(names()), [1, 2], "two threads in the next session")
    check_eq(names()[2], "core 1", "thread 2 is core 1 in the next session")
    run("monitor reset halt")
    run("maintenance flush register-cache")
    run("info threads")
    check_eq(names(), {1: "core 0", 2: "core 1 (held in reset)"}, "after a reset: thread 2 held")

    # The memory map, as the board has it.
    mem = run("info mem")
    for line in (r"0x00000000\s+0x00004000\s+rw", r"0x00a00000\s+0x00b00000\s+rw", r"0xb060c000\s+0xb060c400\s+ro"):
        check(re.search(line, mem), "info mem shows %s: %r" % (line, mem))
    # A read across the end of RAM: the part in RAM, nothing invented.
    reply = run('interpreter-exec mi "-data-read-memory-bytes 0x3ff0 32"')
    contents = re.findall(r'contents="([0-9a-f]*)"', reply)
    check_eq([len(c) for c in contents], [32], "MI reads the 16 bytes there are: %r" % reply)
    check(refused("x/2wx 0x4000") is not None, "a read beyond RAM fails")
    check(refused("set var *(unsigned int *)0xb060c010 = 1") is not None, "the debugger does not store to the device")

    # The comparators: 8 hardware breakpoints, 8 watchpoint words.
    run("delete")
    for n in range(9):
        run("hbreak func%d" % n)
    at = pc()
    # gdb prints "Could not insert hardware breakpoint 9" and runs nothing.
    said = refused("continue")
    check(said is not None and "aborted" in said, "a ninth hardware breakpoint is refused: %r" % said)
    check_eq(pc(), at, "nothing ran")
    run("delete")
    run("hbreak func8")
    run("continue")
    check_eq(gdb.selected_frame().name(), "func8", "eight and one less: they work")
    run("delete")
    for n in range(3):
        run("watch varray[%d]" % n)
        run("watch vdblarray[0][%d]" % n)
        run("watch vtriplearray[0][0][%d]" % n)
    said = refused("continue")
    check(said is not None and "aborted" in said, "a ninth hardware watchpoint is refused: %r" % said)
    check_eq(gdb.selected_frame().name(), "func8", "nothing ran")
    run("delete")

    # --no-comparator-limit lifts both limits.
    run("detach")
    srv.stop()  # the next server takes the harness's place: this one would be left running
    attach(["--no-comparator-limit"])
    run_to("main")
    for n in range(9):
        run("hbreak func%d" % n)
    check(refused("continue") is None, "nine hardware breakpoints without the limit")


main(body)
