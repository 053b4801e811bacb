"""stepi where a step faults or reaches the end of memory, as QEMU 7.2 does
it: a branch to no memory stops there and the next stepi takes the prefetch
abort; a stepi onto the end of RAM or of the code region is followed by one
that takes the abort (no stepi repeats a stop in place); LDRD off a word and
LDREXD off a doubleword are alignment faults at their address."""
import gdb
from harness import SPARE, attach, check, check_eq, main, pc, run, run_to, u32, value

NOWHERE = 0x40000000    # no memory behind it
RAM_END = 0x4000
CODE_END = 0x00B00000
NOP = 0xE320F000
BX_R1 = 0xE12FFF11
LDRD_R2_R1 = 0xE1C120D0    # ldrd r2, r3, [r1]
LDREXD_R2_R1 = 0xE1B12F9F  # ldrexd r2, r3, [r1]
SUPERVISOR = 0x1D3


def place(address, insn, r1=0):
    """insn at address, the core there in Supervisor mode with r1 set."""
    run("set var *(unsigned int *)0x%x = 0x%x" % (address, insn))
    run("set var $cpsr = 0x%x" % SUPERVISOR)
    run("set var $r1 = 0x%x" % r1)
    run("set var $pc = 0x%x" % address)


def body():
    attach()
    run_to("main")
    base = value("(unsigned int)&__isr_base")

    place(SPARE, BX_R1, NOWHERE)
    run("stepi")
    check_eq(pc(), NOWHERE, "stepi of bx r1 stops at its target")
    check_eq(u32("$cpsr") & 0x1F, 0x13, "still in Supervisor mode")
    run("stepi")
    check_eq(pc(), base + 0x0C, "the next stepi takes the prefetch abort")
    check_eq(u32("$lr_abt"), NOWHERE + 4, "lr_abt")
    check_eq(u32("$IFAR"), NOWHERE, "IFAR")

    for what, nop_at in (("RAM", RAM_END - 4), ("the code region", CODE_END - 4)):
        place(nop_at, NOP)
        run("stepi")
        check_eq(pc(), nop_at + 4, "stepi to the end of %s" % what)
        run("stepi")
        check_eq(pc(), base + 0x0C, "the stepi from the end of %s takes the abort" % what)
        check_eq(u32("$IFAR"), nop_at + 4, "IFAR at the end of %s" % what)
        run("stepi")
        check(pc() != base + 0x0C, "the handler's first instruction ran")

    for what, insn, r1 in (("ldrd off a word", LDRD_R2_R1, SPARE + 0x102),
                           ("ldrexd off a doubleword", LDREXD_R2_R1, SPARE + 0x104)):
        place(SPARE, insn, r1)
        run("stepi")
        check_eq(pc(), base + 0x10, "%s: the data abort" % what)
        check_eq(u32("$DFSR"), 0x001, "%s: an alignment fault" % what)
        check_eq(u32("$DFAR"), r1, "%s: DFAR the address" % what)


main(body)
