"""The second core: started by a monitor command, thread 2 in background."""
import gdb
from harness import address, attach, check, check_eq, frame_name, main, run, run_to, value


def body():
    attach()
    run_to("main")
    check_eq(sorted((t.num, t.name) for t in gdb.selected_inferior().threads()),
             [(1, "core 0"), (2, "core 1 (held in reset)")], "core 1 listed, held, before it starts")
    run("monitor start-secondary")
    run("break background")
    run("continue")
    threads = gdb.selected_inferior().threads()
    check_eq(len(threads), 2, "two threads once the second core runs")
    check_eq(frame_name(), "background", "stopped in background")
    check_eq(gdb.selected_thread().num, 2, "the stop names thread 2")
    sp = value("$sp")
    check(address("__stack_end_mp") - 0x600 <= sp <= address("__stack_end_mp"),
          "second core's stack 0x%x in .stack_mp" % sp)
    run("delete")

    # Both cores run; a stop in main stops the second core too (all-stop).
    run("break sieve")
    run("continue")
    check_eq(gdb.selected_thread().num, 1, "sieve stops thread 1")
    b1, b2 = value("background::bcnt1"), value("background::bcnt2")
    check(0 < b1 < 10000000, "bcnt1 %d counting down" % b1)
    check_eq(b2, 0, "bcnt2 before the first count-down ends")

    # A changed bcnt1 is honoured: the count-down ends at the next test.
    run("set var background::bcnt1 = 5")
    run("continue")
    b1, b2 = value("background::bcnt1"), value("background::bcnt2")
    check_eq(b2, 1, "bcnt2 after the shortened count-down")
    check(0 < b1 <= 10000000, "bcnt1 %d restarted" % b1)

    # Thread 2 steps by itself.
    run("thread 2")
    before = value("$pc")
    run("stepi")
    check_eq(gdb.selected_thread().num, 2, "stepi stays in thread 2")
    check(value("$pc") != before or value("background::bcnt1") != b1, "thread 2 advanced")


main(body)
