"""The core beyond r0-cpsr: CP15 registers written through to the board, the
current spsr, other modes' banked registers, writes the core refuses (with
the reason printed), MPIDR per core, and the same registers through gdb/MI."""
import re

import gdb
from harness import address, attach, check, check_eq, main, pc, refused, run, run_to, u32, value

RESET_SCTLR = 0x00C50078
SCTLR_V = 1 << 13


def mi(command):
    return run('interpreter-exec mi "%s"' % command)


def body():
    attach()
    check_eq(pc(), 0x00A00000, "halted at the reset vector")

    # Identification and the reset value of SCTLR, before _start runs.
    check_eq(u32("$MIDR"), 0x411FC153, "MIDR of a Cortex-R5 r1p3")
    check_eq(u32("$MPUIR"), 0x1000, "MPUIR: 16 unified regions")
    check_eq(value("$SCTLR"), RESET_SCTLR, "SCTLR at reset")
    why = refused("set var $MIDR = 0")
    check(why is not None and "MIDR is read-only" in why, "a MIDR write is refused: %r" % why)

    # Step 1 of _start writes SCTLR: a value set before it is overwritten.
    run("set var $SCTLR = 0x%x" % (RESET_SCTLR | SCTLR_V))
    check_eq(value("$SCTLR"), RESET_SCTLR | SCTLR_V, "SCTLR reads back what gdb wrote")
    run_to("*0x%x" % (address("_start") + 12))  # after ldr, mcr, isb
    check_eq(value("$SCTLR"), RESET_SCTLR, "SCTLR after _start step 1")

    run_to("main")
    cpsr = u32("$cpsr")
    check_eq(cpsr & 0x1F, 0x13, "main runs in Supervisor mode")

    # Banked registers of another mode, written and read from Supervisor mode;
    # the core finds them there when it enters the mode.
    sp_svc = value("$sp")
    check_eq(value("$sp_svc"), sp_svc, "sp_svc is the current sp")
    run("set var $sp_irq = 0x1230")
    run("set var $r8_fiq = 0x88")
    check_eq(value("$sp_irq"), 0x1230, "sp_irq reads back in Supervisor mode")
    check_eq(value("$r8_fiq"), 0x88, "r8_fiq reads back")
    check_eq(value("$sp"), sp_svc, "the current sp is untouched")
    check_eq(u32("$cpsr"), cpsr, "the mode is untouched")
    run("set var $cpsr = 0x%x" % ((cpsr & ~0x1F) | 0x12))
    check_eq(value("$sp"), 0x1230, "IRQ mode's sp is what gdb wrote to sp_irq")
    run("set var $cpsr = 0x%x" % ((cpsr & ~0x1F) | 0x11))
    check_eq(value("$r8"), 0x88, "FIQ mode's r8 is what gdb wrote to r8_fiq")
    run("set var $cpsr = 0x%x" % cpsr)
    check_eq(value("$sp"), sp_svc, "back in Supervisor mode, its own sp")

    # No SPSR in System mode: unavailable, not a stale value.
    run("set var $cpsr = 0x%x" % ((cpsr & ~0x1F) | 0x1F))
    check("unavailable" in run("info registers spsr"), "spsr unavailable in System mode")
    why = refused("set var $spsr = 0")
    check(why is not None and "no SPSR" in why, "an spsr write in System mode is refused: %r" % why)
    run("set var $cpsr = 0x%x" % cpsr)
    check_eq(u32("$spsr_svc"), u32("$spsr"), "spsr is the Supervisor mode's again")

    # Writes the core cannot carry out: the reason reaches the person.
    for mode in (0x00, 0x15, 0x16, 0x1A):
        why = refused("set var $cpsr = 0x%x" % ((cpsr & ~0x1F) | mode))
        check(why is not None and "is not a mode of this core" in why,
              "CPSR mode 0x%02x refused: %r" % (mode, why))
        check_eq(u32("$cpsr"), cpsr, "CPSR unchanged after mode 0x%02x" % mode)
    why = refused("set var $RGNR = 16")
    check(why is not None and "regions 0 to 15" in why, "RGNR beyond the MPU refused: %r" % why)
    why = refused("set var $ACTLR = 1")
    check(why is not None and "ACTLR" in why, "ACTLR that the model holds at 0: %r" % why)

    # A pc with bit 0 in ARM state is a Thumb address: the core follows it.
    here = pc()
    run("set var $pc = 0x%x" % (address("__aeabi_idiv") | 1))
    check_eq(pc(), address("__aeabi_idiv") & ~1, "pc without bit 0")
    check(u32("$cpsr") & 0x20, "Thumb state")
    run("set var $cpsr = 0x%x" % cpsr)
    run("set var $pc = 0x%x" % here)

    # MPU regions behind RGNR, each by its own name; RGNR stays as it was.
    run("set var $RGNR = 5")
    run("set var $DRBAR3 = 0x4000")
    run("set var $DRSR3 = 0x1b")
    run("set var $DRACR3 = 0x300")
    check_eq([value("$DRBAR3"), value("$DRSR3"), value("$DRACR3")], [0x4000, 0x1B, 0x300],
             "region 3 reads back")
    check_eq(value("$DRBAR5"), 0, "region 5 untouched")
    check_eq(value("$RGNR"), 5, "RGNR as the program left it")
    run("set var $RGNR = 0")
    run("set var $DRSR3 = 0")

    # Thread registers.
    run("set var $TPIDRPRW = 0xc0ffee")
    check_eq(value("$TPIDRPRW"), 0xC0FFEE, "TPIDRPRW reads back")

    # Groups: info registers system / banked name what they hold.
    system = run("info registers system")
    for name in ("spsr", "SCTLR", "MPIDR", "DFSR", "DFAR", "IFSR", "IFAR", "DRACR15", "TPIDRURO"):
        check(re.search(r"^%s\s" % name, system, re.M), "%s in info registers system" % name)
    check(not re.search(r"^r0\s", system, re.M), "no core register in the system group")
    banked = run("info registers banked")
    for name in ("sp_usr", "lr_usr", "r12_fiq", "spsr_fiq", "sp_irq", "lr_svc", "spsr_abt",
                 "spsr_und"):
        check(re.search(r"^%s\s" % name, banked, re.M), "%s in info registers banked" % name)

    # MPIDR tells the cores apart.
    run("monitor start-secondary")
    run("info threads")  # gdb learns of the new thread
    threads = sorted(t.num for t in gdb.selected_inferior().threads())
    check_eq(threads, [1, 2], "two threads")
    run("thread 2")
    check_eq(u32("$MPIDR"), 0x80000001, "MPIDR of core 1 (thread 2)")
    run("thread 1")
    check_eq(u32("$MPIDR"), 0x80000000, "MPIDR of core 0 (thread 1)")

    # gdb/MI sees the same registers by its own numbers.
    names = re.search(r"register-names=\[(.*)\]", mi("-data-list-register-names"))
    check(names is not None, "MI lists register names")
    names = [n.strip('"') for n in names.group(1).split(",")] if names else []
    wanted = ["SCTLR", "MPIDR", "spsr", "sp_irq", "DFAR"]
    check(all(n in names for n in wanted), "MI names include %s" % wanted)
    if all(n in names for n in wanted):
        numbers = [names.index(n) for n in wanted]
        reply = mi("-data-list-register-values x " + " ".join(map(str, numbers)))
        got = dict(re.findall(r'\{number="(\d+)",value="(0x[0-9a-f]+)"\}', reply))
        want = [RESET_SCTLR, 0x80000000, u32("$spsr"), 0x1230, value("$DFAR")]
        check_eq([int(got.get(str(n), "-1"), 16) for n in numbers], want,
                 "MI values of %s" % wanted)


main(body)
