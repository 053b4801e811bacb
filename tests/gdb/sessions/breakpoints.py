"""Breakpoints in routines, finish, next, and where locals live."""
import gdb
from harness import attach, check, check_eq, frame_name, main, run, run_to, value

BFIELD_AFTER = {"a": -1, "b": -1, "c": -1, "d": -1, "e": -1, "f": -1, "g": -1, "h": -1,
                "i": -1, "j": -1, "k": 1, "l": 3, "m": 65535, "n": -1, "o": 255, "p": -1,
                "q": 63, "r": 1}


def in_register(frame, name):
    return frame.read_var(name).address is None


def body():
    attach()
    run_to("main")

    run("break func8")
    run("continue")
    check_eq(frame_name(), "func8", "breakpoint in func8")
    run("finish")
    check_eq(frame_name(), "main", "finish returns to main")
    for member, want in BFIELD_AFTER.items():
        check_eq(value("vbfield." + member), want, "vbfield.%s after func8" % member)
    run("delete")

    run("break func6")
    run("continue")
    check_eq(frame_name(), "func6", "breakpoint in func6")
    seen = [float(gdb.parse_and_eval("vfloat"))]
    for _ in range(12):
        run("next")
        if frame_name() != "func6":
            break
        v = float(gdb.parse_and_eval("vfloat"))
        if v != seen[-1]:
            seen.append(v)
    check_eq(seen, [2.0, 1.0, -1.0, 10.0, float(gdb.parse_and_eval("(float)1.6"))],
             "vfloat through func6 by next")
    run("delete")

    run("break func2")
    run("continue")
    run("next")
    run("next")
    frame = gdb.selected_frame()
    check_eq(frame.name(), "func2", "stopped in func2")
    check(in_register(frame, "regvar"), "func2's regvar lives in a register")
    check(not in_register(frame, "autovar"), "func2's autovar lives in memory")
    names = [s.name for s in frame.block() if s.is_variable]
    check("regvar" in names and "autovar" in names, "func2's locals: %s" % names)
    run("delete")

    run("break sieve")
    run("continue")
    for _ in range(6):
        run("next")
    frame = gdb.selected_frame()
    check_eq(frame.name(), "sieve", "stopped in sieve")
    for name in ("i", "prime", "k"):
        check(in_register(frame, name), "sieve's %s lives in a register" % name)
    check(not in_register(frame, "count"), "sieve's count lives in memory")
    run("finish")
    check_eq(int(gdb.history(0)), 11, "sieve's count")
    flags = [value("flags[%d]" % i) for i in range(19)]
    primes = [2 * i + 3 for i, f in enumerate(flags) if f]
    check_eq(primes, [3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37], "primes left TRUE in flags")


main(body)
