"""Who wrote this? Watchpoints and going back, as a person uses them.

A forward run with `watch vbfield.e` and a breakpoint in sieve writes down
every stop: the store, its line, the old and new values, the pass. Going
back with reverse-continue must meet the same stores in the opposite order
(gdb shows the line of the store and the values swapped) and the same
breakpoint hits with the same registers, then the start of the history;
going forward again must repeat the first run's stops exactly. A register
written after going back changes what the store writes, and the old
future is gone. On the second core: a watch stop found going back leaves
both cores exactly where the forward run had them at that store, and a
memory write after going back is what core 1 counts on from.
"""
import re

import gdb
from harness import (CORE_REGISTERS, StopLog, address, attach, check, check_eq, frame_name, main, packet, pc,
                     raw_memory, raw_register, registers, run, said, source_line, value)

RESET_VECTOR = 0x00A00000
WRITE = 2  # Z packet type of a write watchpoint


def line_of(address):
    return gdb.find_pc_line(address).line


def instruction(address):
    return gdb.selected_inferior().architecture().disassemble(address)[0]["asm"]


def stop_of(output, stops):
    """What gdb said about the stop that `output` ends with."""
    m = re.search(r"Old value = (-?\d+)\s+New value = (-?\d+)", output)
    return {"watch": (int(m.group(1)), int(m.group(2))) if m else None,
            "kind": stops.last().get("kind"), "thread": gdb.selected_thread().num,
            "end": "No more reverse-execution history" in output}


def who_wrote_vbfield(stops):
    """Forward, back to the start of the history, forward again; then a
    register written after going back."""
    # From the reset: the RAM holds whatever it held; a known value in e
    # makes the start-up's clearing of the RAM a store that changes it.
    run("set var vbfield.e = 7")
    run("watch vbfield.e")
    run("break sieve")
    set_one, set_all = source_line("vbfield.e = 1;"), source_line("vbfield.e = -1;")
    clear = source_line("str\tr4, [r2], #4", "startup/crt0.S")

    forward = []
    for _ in range(7):
        stop = stop_of(said("continue"), stops)
        if stop["watch"]:
            store = pc() - 4  # gdb stepped over the store: the core is on the next instruction
            stop.update(store=store, line=line_of(store), insn=instruction(store).split()[0])
        stop.update(pc=pc(), function=frame_name(), mcount=value("mcount"), registers=registers())
        forward.append(stop)
    check_eq([(s["watch"], s.get("line"), s.get("insn"), s["mcount"]) for s in forward],
             [((7, 0), clear, "str", 0),
              ((0, 1), set_one, "str", 1), ((1, -1), set_all, "str", 1), (None, None, None, 1),
              ((-1, 1), set_one, "str", 2), ((1, -1), set_all, "str", 2), (None, None, None, 2)],
             "forward: the two stores of each pass (values, line, instruction) and sieve's breakpoint")

    # Back: the same stops, latest first.
    for n in range(len(forward) - 2, -1, -1):
        want = forward[n]
        stop = stop_of(said("reverse-continue"), stops)
        what = "reverse-continue to stop %d (pass %d)" % (n, want["mcount"])
        check_eq((stop["kind"], stop["thread"], value("mcount")), ("BreakpointEvent", 1, want["mcount"]), what)
        if want["watch"]:
            old, new = want["watch"]
            # gdb steps back over the store too: the core is on the
            # instruction it ran before the store (in a loop, the branch back),
            # and the values are those after and before it.
            check_eq((stop["watch"], value("vbfield.e"), frame_name()), ((new, old), old, want["function"]),
                     what + ": the values and the routine")
            here = pc()
            if here + 4 == want["store"]:
                check_eq(gdb.selected_frame().find_sal().line, want["line"], what + ": the line of the store")
            else:
                check(re.search(r"\bb[a-z]*\s+0x0*%x\b" % want["store"], instruction(here)) is not None,
                      "%s: at 0x%x, a branch to the store at 0x%x: %r" % (what, here, want["store"], instruction(here)))
        else:
            check_eq((frame_name(), registers()), ("sieve", want["registers"]), what + ": registers as they were")
    stop = stop_of(said("reverse-continue"), stops)
    check(stop["end"], "before the first store: gdb says the history ends there")
    check_eq((pc(), value("vbfield.e")), (RESET_VECTOR, 7),
             "the start of the history is the write at the reset, before any store")

    # Forward again: the first run's stops, every register the same.
    for n, want in enumerate(forward):
        stop = stop_of(said("continue"), stops)
        check_eq((stop["watch"], pc(), value("mcount"), registers()),
                 (want["watch"], want["pc"], want["mcount"], want["registers"]),
                 "forward again to stop %d" % n)

    # A register written after going back: back to the store of -1 in pass
    # 2, where the core is on the instruction that puts the value into the
    # word; a new value in its source register is what gets stored.
    stop = stop_of(said("reverse-continue"), stops)
    check_eq((stop["watch"], frame_name(), value("mcount")), ((-1, 1), "func8", 2), "back at the store of -1")
    insn = instruction(pc())
    m = re.match(r"bfi\s+r\d+, (r\d+), #13, #8", insn)
    check(m is not None, "the core is on the insert into e's bits: %r" % insn)
    if not m:
        return
    source = m.group(1)
    run("set var $%s = 0x55" % source)
    written = pc()
    stop = stop_of(said("continue"), stops)
    check_eq((stop["watch"], value("vbfield.e")), ((1, 0x55), 0x55), "the store writes the new value")
    stop = stop_of(said("continue"), stops)
    check_eq((stop["kind"], frame_name(), value("mcount")), ("BreakpointEvent", "sieve", 2),
             "on to sieve's breakpoint of the same pass")
    stop = stop_of(said("continue"), stops)
    check_eq((stop["watch"], value("mcount")), ((0x55, 1), 3), "the next pass counts on from the new value")
    # Going back reaches the write, not the old future nor what was before it.
    back = [stop_of(said("reverse-continue"), stops) for _ in range(4)]
    check_eq([(s["watch"], s["end"]) for s in back],
             [((1, 0x55), False), (None, False), ((0x55, 1), False), (None, True)],
             "back over the new pass, sieve's hit, the store of the new value, to the write")
    check_eq((pc(), int(gdb.parse_and_eval("$" + source)), value("vbfield.e")), (written, 0x55, 1),
             "back at the write: the register as written, e as the first store of the pass left it")
    run("delete")


def raw_state():
    """Both cores' core registers and the RAM, read at the server."""
    regs = [[raw_register(t, n) for n in range(len(CORE_REGISTERS))] for t in (1, 2)]
    ram = b"".join(raw_memory(a, 0x1000) for a in range(0, 0x4000, 0x1000))
    return regs, ram


def second_core(stops):
    run("monitor start-secondary")
    run("break sieve")
    said("continue")
    # Core 1 is in its count-down; a short one ends before core 0 comes back.
    run("set var background::bcnt1 = 30")
    run("delete")
    bcnt2 = address("background::bcnt2")
    store_line = source_line("bcnt2 = bcnt2 + 1;")

    # At the server: the store found going forward, then again going back.
    check_eq(packet("Z%d,%x,4" % (WRITE, bcnt2)), "OK", "watchpoint on bcnt2")
    reply = packet("vCont;c")
    check(reply.startswith("T05thread:2;watch:%x;" % bcnt2), "forward to core 1's store: %r" % reply[:40])
    at_store = raw_state()
    check_eq(packet("z%d,%x,4" % (WRITE, bcnt2)), "OK", "watchpoint removed")
    check(packet("vCont;s:2").startswith("T05thread:2;"), "core 1 makes the store")
    sieve = address("sieve")
    check_eq(packet("Z0,%x,4" % sieve), "OK", "breakpoint at sieve")
    check(packet("vCont;c").startswith("T05thread:1;"), "core 0 on to sieve")
    check_eq(packet("z0,%x,4" % sieve), "OK", "breakpoint removed")
    # Core 0 stopped first in its round (core 1's stop was the last
    # reported), so core 1 ran on to the round's end: a step of core 0 and
    # a step back must return both to that stop, not to before core 1's turn.
    at_sieve = raw_state()
    check(packet("vCont;s:1").startswith("T05thread:1;"), "a step of core 0")
    packet("Hc1")
    check(packet("bs").startswith("T05thread:1;"), "and back")
    regs, ram = raw_state()
    check_eq(regs, at_sieve[0], "a step back after a stop: both cores' registers as at the stop")
    check(ram == at_sieve[1], "a step back after a stop: the RAM as at the stop")
    check_eq(packet("Z%d,%x,4" % (WRITE, bcnt2)), "OK", "watchpoint on bcnt2 again")
    reply = packet("bc")
    check(reply.startswith("T05thread:2;watch:%x;" % bcnt2), "back to core 1's store: %r" % reply[:40])
    regs, ram = raw_state()
    check_eq(regs, at_store[0], "going back: both cores' registers as they were at the store")
    check(ram == at_store[1], "going back: the RAM as it was at the store")
    check_eq(packet("z%d,%x,4" % (WRITE, bcnt2)), "OK", "watchpoint removed")
    packet("Hc2")
    check(packet("bs").startswith("T05thread:2;"), "one instruction back on core 1")
    before_store = raw_state()
    run("maintenance flush register-cache")

    # As a person: forward to core 0's next sieve, then back with the watch.
    run("break sieve")
    run("watch background::bcnt2")
    stop = stop_of(said("continue"), stops)
    check_eq((stop["thread"], stop["watch"], frame_name()), (2, (0, 1), "background"),
             "forward from one instruction before the store: the store again")
    stop = stop_of(said("continue"), stops)
    check_eq((stop["thread"], frame_name()), (1, "sieve"), "on to sieve")
    stop = stop_of(said("reverse-continue"), stops)
    check_eq((stop["thread"], stop["watch"], frame_name(), gdb.selected_frame().find_sal().line),
             (2, (1, 0), "background", store_line), "reverse-continue: core 1's store of bcnt2, its line and values")
    regs, ram = raw_state()
    check_eq(regs, before_store[0], "both cores where the server's own step back put them")
    check(ram == before_store[1], "the RAM as the server's own step back left it")

    # A memory write after going back: core 1 counts on from it.
    stop = stop_of(said("reverse-continue"), stops)
    check_eq((stop["end"], value("background::bcnt1"), value("background::bcnt2")), (True, 30, 0),
             "before the store: the start of the history, the write of bcnt1")
    run("set var background::bcnt2 = 40")
    stop = stop_of(said("continue"), stops)
    check_eq((stop["thread"], stop["watch"], frame_name()), (2, (40, 41), "background"),
             "the store after the write counts on from the written value")
    stop = stop_of(said("reverse-continue"), stops)
    stop = stop_of(said("reverse-continue"), stops)
    check_eq((stop["end"], value("background::bcnt2")), (True, 40),
             "going back reaches the write of bcnt2, not the history before it")
    # The start of the history is no one core's stop: gdb stays on the
    # thread it went back on.
    for thread, command in ((1, "reverse-stepi"), (2, "reverse-stepi"), (1, "reverse-continue")):
        run("thread %d" % thread)
        stop = stop_of(said(command), stops)
        check_eq((stop["end"], gdb.selected_thread().num), (True, thread),
                 "%s on thread %d at the start of the history" % (command, thread))


def body():
    attach()
    stops = StopLog()
    who_wrote_vbfield(stops)
    second_core(stops)


main(body)
