"""tools/board.gdb: the board's monitor operations with gdb's view brought up
to date in the same command (no stale pc, no stale thread list), and server
messages that do not name threads by numbers gdb would not use."""
import os
import re

import gdb
import harness
from harness import attach, check, check_eq, frame_name, main, pc, run, run_to

BOARD_GDB = os.path.join(os.path.dirname(os.path.abspath(harness.__file__)),
                         "..", "..", "..", "tools", "board.gdb")


def thread_numbers():
    return sorted(t.num for t in gdb.selected_inferior().threads())


def body():
    attach()
    run("source " + BOARD_GDB)
    run_to("main")

    said = run("board-start-secondary")
    check("started at _start_secondary" in said, "the monitor's message is shown: %r" % said)
    message = [line for line in said.splitlines() if "_start_secondary" in line][:1]
    check(message and not re.search(r"thread \d", message[0], re.I),
          "no thread number in the server's message: %r" % message)
    check_eq(thread_numbers(), [1, 2], "the new core is in gdb's thread list at once")

    # With gdb's cached registers of main, a bare monitor reset would leave
    # gdb showing main; the command refreshes them.
    run("board-reset-halt")
    check_eq(pc(), 0x00A00000, "pc at the reset vector without a manual flush")
    check_eq(frame_name(), "isr_vector_base", "frame at the vector table")
    check_eq(thread_numbers(), [1, 2], "the held second core stays in gdb's thread list")
    check_eq({t.num: t.name for t in gdb.selected_inferior().threads()}.get(2), "core 1 (held in reset)",
             "and is named held")

    # Started again, the core is thread 2 again.
    run_to("main")
    run("board-start-secondary")
    check_eq(thread_numbers(), [1, 2], "two threads again, the same numbers")
    run("thread 2")
    check_eq(pc() & ~1, harness.address("_start_secondary"), "the new thread waits at _start_secondary")
    run("thread 1")

    # Reset with the core running, then halt: the view is fresh again.
    run("board-reset")
    run("monitor halt")
    run("maintenance flush register-cache")
    check(pc() != 0, "the primary core ran after board-reset (pc 0x%x)" % pc())
    run("board-reset-halt")
    check_eq(pc(), 0x00A00000, "reset vector after board-reset-halt")


main(body)
