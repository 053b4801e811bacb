"""A watchpoint on ast.count stops where the value changes."""
import gdb
from harness import StopLog, attach, check, check_eq, frame_name, main, run, run_to, value


def body():
    attach()
    run_to("main")
    stops = StopLog()
    run("watch ast.count")
    # First pass: init_linked_list stores 0 over 0 (no change, no stop), then
    # main stores 12345 and func4's record replaces ast with count 12346; the
    # next pass's init_linked_list brings it back to 0.
    expected = [(12345, "main"), (12346, "main"), (0, "init_linked_list"), (12345, "main")]
    for want, where in expected:
        run("continue")
        check_eq(value("ast.count"), want, "ast.count at the watchpoint stop")
        check_eq(frame_name(), where, "routine that changed ast.count to %d" % want)
        check_eq(stops.last().get("kind"), "BreakpointEvent", "stop reported as a watchpoint")
    # Nothing else has run off: the pass count is the first pass's or the second's.
    check(value("mcount") in (1, 2), "mcount %d while watching" % value("mcount"))


main(body)
