"""Going back a line or a routine at a time, as a person does: reverse-step
through func10's lines and out of it into main, reverse-next over the call
of func10 (and onto a breakpoint inside it), reverse-step back out of sieve
and into encode, reverse-finish up func13's recursion to its call in the
exercise sequence. Each stop's routine and line are checked, and where the
core has been there before on the way forward, every core register as it
was then."""
import gdb
from harness import StopLog, attach, check, check_eq, frame_name, main, pc, registers, run, source_line


def line():
    return gdb.selected_frame().find_sal().line


def at_line_start():
    return gdb.find_pc_line(pc()).pc == pc()


def last_line_of(function):
    """The line of a routine's last instruction (its closing brace)."""
    block = gdb.block_for_pc(int(gdb.parse_and_eval("(unsigned int)&'%s'" % function)))
    return gdb.find_pc_line(block.end - 4).line


def mnemonic(address):
    return gdb.selected_inferior().architecture().disassemble(address)[0]["asm"].split()[0]


def through_func10(stops):
    run("break func10")
    run("continue")
    caller = gdb.selected_frame().older()
    call_line = caller.find_sal().line
    check_eq((frame_name(), caller.name(), call_line), ("func10", "main", source_line("func10();")),
             "func10 stops, called from main's exercise sequence")

    # Forward by instructions through the first twelve of its lines, every
    # register at every instruction.
    seen = [(pc(), line(), registers())]
    lines = [line()]
    while len(lines) < 13:
        run("stepi")
        seen.append((pc(), line(), registers()))
        if line() != lines[-1]:
            lines.append(line())
    check_eq(lines, list(range(lines[0], lines[0] + 13)), "func10's lines one after another going forward")

    # Back a line at a time: each line before, with the registers the core
    # had when it was last at that instruction.
    wrong = []
    for n in range(11, -1, -1):
        run("reverse-step")
        here = pc()
        before = [regs for address, _, regs in seen[:-1] if address == here]
        if (frame_name(), line()) != ("func10", lines[n]):
            wrong.append("reverse-step %d stopped in %s line %d, want func10 line %d" %
                         (12 - n, frame_name(), line(), lines[n]))
        elif not before or registers() != before[-1]:
            wrong.append("reverse-step to line %d at 0x%x: registers not as they were there" % (line(), here))
    check_eq(wrong, [], "reverse-step back through func10's lines")
    check_eq((pc(), registers()), (seen[0][0], seen[0][2]), "back at func10's breakpoint, registers as they were")
    check_eq(stops.last().get("kind"), "BreakpointEvent", "the last reverse-step ends on func10's breakpoint")

    # Out of func10: to the start of the line in main that called it.
    run("reverse-step")
    check_eq((frame_name(), line()), ("main", call_line), "reverse-step out of func10 to its call in main")
    check(at_line_start(), "at the start of the calling line (0x%x)" % pc())
    at_call = registers()
    run("delete")
    return call_line, at_call


def over_func10(call_line, at_call):
    next_line = source_line("func11(5);")
    run("tbreak %d" % next_line)
    run("continue")
    check_eq((frame_name(), line()), ("main", next_line), "forward past the call of func10")

    run("reverse-next")
    check_eq((frame_name(), line(), registers()), ("main", call_line, at_call),
             "reverse-next over func10: the calling line, registers as the first time there")
    run("reverse-next")
    check_eq((frame_name(), line()), ("main", source_line("func9();")), "reverse-next over func9")
    check(at_line_start(), "reverse-next stops at a line's start (0x%x)" % pc())

    run("next")
    run("next")
    check_eq((frame_name(), line()), ("main", next_line), "next, next: forward again past func10")
    run("reverse-step")
    older = gdb.selected_frame().older()
    check_eq((frame_name(), line(), older.name(), older.find_sal().line),
             ("func10", last_line_of("func10"), "main", call_line),
             "reverse-step from the line after the call goes into func10 at its end")

    # reverse-next stops at a breakpoint inside the routine it goes back over.
    run("next")
    check_eq((frame_name(), line()), ("main", next_line), "out of func10 again")
    inside = source_line("for (i = 0; i <= 2; i++)")
    run("break %d" % inside)
    run("reverse-next")
    check_eq((frame_name(), line()), ("func10", inside), "reverse-next stops at a breakpoint inside func10")
    run("delete")


def out_of_sieve(stops):
    run("break sieve")
    run("continue")
    first = registers()
    call_line = gdb.selected_frame().older().find_sal().line
    check_eq((frame_name(), call_line), ("sieve", source_line("sieve();")), "sieve stops, called from main")
    run("reverse-step")
    check_eq((frame_name(), line()), ("main", call_line), "reverse-step out of sieve to its call")
    check(at_line_start(), "at the start of sieve's calling line (0x%x)" % pc())
    run("reverse-step")
    older = gdb.selected_frame().older()
    check_eq((frame_name(), line(), older.name(), older.find_sal().line),
             ("encode", last_line_of("encode"), "main", source_line("encode(p);")),
             "reverse-step again: into encode at its end, the routine called before")
    run("continue")
    check_eq((stops.last().get("kind"), frame_name(), registers()), ("BreakpointEvent", "sieve", first),
             "continue forward: sieve's breakpoint again, registers as the first time")
    run("delete")


def up_func13():
    run("break func13 if e == 0")
    run("continue")
    check_eq(frame_name(), "func13", "stopped in the innermost func13")
    callers = []
    frame = gdb.selected_frame().older()
    while frame is not None:
        args = tuple(int(frame.read_var(v)) for v in ("a", "c", "e")) if frame.name() == "func13" else None
        callers.append((frame.name(), args, int(frame.pc()) - 4))
        frame = frame.older()
    check_eq([(name, args) for name, args, _ in callers],
             [("func13", (15, 21, 1)), ("func13", (6, 7, 2)), ("func13", (1, 2, 3)), ("main", None)],
             "func13's recursion as the backtrace shows it")
    run("delete")
    wrong = []
    for name, args, call in callers:
        run("reverse-finish")
        frame = gdb.selected_frame()
        got_args = tuple(int(frame.read_var(v)) for v in ("a", "c", "e")) if frame.name() == "func13" else None
        if (frame.name(), got_args, pc()) != (name, args, call) or mnemonic(pc()) != "bl":
            wrong.append("reverse-finish to %s%s: at %s%s 0x%x (%s), want the bl at 0x%x" %
                         (name, args or "", frame.name(), got_args or "", pc(), mnemonic(pc()), call))
    check_eq(wrong, [], "reverse-finish up func13's recursion, each time onto the call")
    check_eq((frame_name(), line()), ("main", source_line("func13(1, 2, 3);")),
             "reverse-finish from func13 ends on its call in the exercise sequence")
    run("stepi")
    check_eq((frame_name(), [int(gdb.parse_and_eval("$r%d" % n)) for n in range(3)]), ("func13", [1, 2, 3]),
             "a step forward from the call enters func13 with its arguments 1, 2, 3")


def body():
    attach()
    stops = StopLog()
    call_line, at_call = through_func10(stops)
    over_func10(call_line, at_call)
    out_of_sieve(stops)
    up_func13()


main(body)
