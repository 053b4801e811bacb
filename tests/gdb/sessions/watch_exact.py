"""Watchpoints stop the core on the accessing instruction, the access not yet done.

First at the server itself, through gdb's packet channel (gdb would otherwise
step over the instruction before showing the stop): the stop reply names the
core, the pc is on a load or store, memory still holds the old value, and one
step of that core does the access. Then as a person sees it: gdb shows the
old and new values and the instruction after the access, as it does on
QEMU. Last, a long watched run on both cores ends where it should.
"""
import re

import gdb
from harness import StopLog, attach, check, check_eq, frame_name, main, packet, run, run_to, value
from harness import raw_memory as mem
from harness import raw_register as reg

WRITE, READ, ACCESS = 2, 3, 4  # Z packet types


def mnemonic(pc):
    insn = gdb.selected_inferior().architecture().disassemble(pc)[0]["asm"]
    return insn.split()[0]


def raw_stop(kind, address, length, want_thread, want_mnemonics, what, changes=True, sp_step=0):
    """Sets a watchpoint at the server, runs to it and checks the stop;
    then steps the core over the instruction: a store changes the range
    (`changes`), a push moves the stack pointer by `sp_step`. Returns the pc
    of the access."""
    check_eq(packet("Z%d,%x,%x" % (kind, address, length)), "OK", what + ": watchpoint set")
    reply = packet("vCont;c")
    m = re.match(r"T05thread:([0-9a-f]+);(watch|rwatch|awatch):([0-9a-f]+);", reply)
    check(m is not None, "%s: stop reply %r is a watchpoint's" % (what, reply))
    if not m:
        return None
    thread, data = int(m.group(1), 16), int(m.group(3), 16)
    check_eq(thread, want_thread, what + ": thread that stopped")
    check(address <= data < address + length, "%s: data address 0x%x in the range" % (what, data))
    check_eq(m.group(2), {WRITE: "watch", READ: "rwatch", ACCESS: "awatch"}[kind], what + ": kind")
    pc = reg(thread, 15)
    sp = reg(thread, 13)
    old = mem(address, length)
    name = mnemonic(pc)
    check(name in want_mnemonics, "%s: stopped on %s at 0x%x, want one of %s" % (what, name, pc, want_mnemonics))
    # The access is done by the next step of that core, not before.
    check_eq(packet("z%d,%x,%x" % (kind, address, length)), "OK", what + ": watchpoint removed")
    step = packet("vCont;s:%x" % thread)
    check(step.startswith("T05"), "%s: step reply %r" % (what, step))
    check(reg(thread, 15) != pc, "%s: the step left 0x%x" % (what, pc))
    if changes:
        check(mem(address, length) != old,
              "%s: the step wrote the range (old %s, now %s)" % (what, old.hex(), mem(address, length).hex()))
    check_eq(reg(thread, 13) - sp, sp_step, what + ": stack pointer moved by the step")
    run("maintenance flush register-cache")
    return pc


def body():
    attach()
    run("set remotetimeout 30")
    run_to("main")
    mcount = int(gdb.parse_and_eval("(unsigned int)&mcount"))
    period = int(gdb.parse_and_eval("(unsigned int)&period"))

    store = raw_stop(WRITE, mcount, 4, 1, ("str",), "write of mcount")
    raw_stop(READ, period, 4, 1, ("ldr",), "read of period", changes=False)
    raw_stop(ACCESS, mcount, 4, 1, ("ldr",), "access of mcount (its load comes first)", changes=False)
    before = mem(mcount, 4)
    raw_stop(WRITE, mcount + 2, 2, 1, ("str",), "a store half inside the range", changes=False)
    check(mem(mcount, 4) != before, "the store half inside the range was stepped")

    run_to("*func4")
    sp = reg(1, 13)
    raw_stop(WRITE, sp - 20, 4, 1, ("push", "stmdb"), "push with write-back", changes=False, sp_step=-8)
    run_to("*__aeabi_dmul")
    sp = reg(1, 13)
    raw_stop(WRITE, sp - 4, 4, 1, ("push",), "push of a Thumb-2 runtime routine", changes=False, sp_step=-16)
    run("maintenance flush register-cache")

    # As a person sees it: gdb steps over the store itself, then shows the
    # old and new values with the core on the instruction after it.
    stops = StopLog()
    run("watch mcount")
    watch = gdb.breakpoints()[-1]
    for n in range(3):
        before = value("mcount")
        run("continue")
        check_eq(stops.last().get("kind"), "BreakpointEvent", "watch mcount stop")
        check_eq(watch.hit_count, n + 1, "watch mcount hits")
        check_eq(value("mcount"), before + 1, "new value after the store")
        check_eq(int(gdb.parse_and_eval("$pc")), store + 4, "pc after the store")
        check_eq(frame_name(), "main", "routine after the store")
    run("delete")
    run("rwatch period")
    read = gdb.breakpoints()[-1]
    run("continue")
    check_eq(read.hit_count, 1, "rwatch period hits")
    check_eq(mnemonic(int(gdb.parse_and_eval("$pc")) - 4), "ldr", "rwatch: the load is just done")
    run("delete")

    # The second core: its stop names thread 2.
    run("monitor start-secondary")
    run("info threads")
    bcnt2 = int(gdb.parse_and_eval("(unsigned int)&'background::bcnt2'"))
    raw_stop(WRITE, bcnt2, 4, 2, ("str",), "store of the second core (0 over 0)", changes=False)

    # A long watched run on both cores: 300 passes with a watchpoint that
    # never triggers end at the breakpoint, and both cores ran all along.
    run("thread 1")
    bcnt1 = value("'background::bcnt1'")
    passes = value("mcount")
    run("watch vint")
    run("break sieve")
    run("ignore %d 300" % gdb.breakpoints()[-1].number)
    run("continue")
    check_eq(frame_name(), "sieve", "long watched run ends at the breakpoint")
    check(value("mcount") >= passes + 300, "passes under watch: %d" % (value("mcount") - passes))
    check(value("'background::bcnt1'") != bcnt1, "the second core ran under watch")


main(body)
