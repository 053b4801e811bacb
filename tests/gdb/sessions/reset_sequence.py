"""Load through the server, reset halted, step the reset sequence by
instruction through its stage labels and reach main."""
from harness import address, attach, check, check_eq, frame_name, main, pc, run, value

STAGES = ["wdg_init_early_done", "ecc_check", "ecc_clear", "data_copy", "data_done",
          "bss_check", "bss_clear", "bss_done", "wdg_init_done", "init_check", "gomain"]
# Loop bodies: seen twice, the rest of the loop is run to its exit label.
LOOP_EXITS = {"ecc_clear": "data_copy", "data_copy": "data_done", "bss_clear": "bss_done"}


def body():
    attach()
    start = address("_start")
    check(pc() in (address("__isr_base"), start), "reset halt stops at the reset vector or _start")
    for _ in range(4):
        if pc() == start:
            break
        run("stepi")
    check_eq(pc(), start, "stepping from the reset vector reaches _start")

    # A single step is one instruction: the straight-line opening of _start
    # advances one word a step.
    for _ in range(5):
        before = pc()
        run("stepi")
        check_eq(pc(), before + 4, "stepi from 0x%x" % before)

    by_address = {}
    for name in STAGES + ["init_done"]:
        by_address.setdefault(address(name), []).append(name)
    seen, visits = [], {}
    for _ in range(3000):
        here = pc()
        for name in by_address.get(here, []):
            visits[name] = visits.get(name, 0) + 1
            if name not in seen:
                seen.append(name)
            if name == "wdg_init_early_done":
                check_eq(value("$sp"), address("__stack_end") & ~7, "sp after the stack set-up")
                check_eq(value("$r11"), 0, "fp after the stack set-up")
                cpsr = value("$cpsr")
                check_eq(cpsr & 0x1F, 0x13, "Supervisor mode")
                check_eq(cpsr & 0xE0, 0xC0, "IRQ and FIQ masked, ARM state")
            if name in LOOP_EXITS and visits[name] == 2:
                run("tbreak *0x%x" % address(LOOP_EXITS[name]))
                run("continue")
                break
        else:
            if "gomain" in seen and frame_name() == "main":
                break
            run("stepi")
    check_eq([s for s in seen if s != "init_done"], STAGES, "stage labels in order")
    check_eq(frame_name(), "main", "the reset sequence reaches main")
    check_eq(value("$r0"), 0, "main's first argument")
    check_eq(value("$r1"), 0, "main's second argument")
    check_eq(value("(unsigned int)watchdogTrigger"), address("WatchdogTrigger"),
             "watchdogTrigger holds WatchdogTrigger when main starts")


main(body)
