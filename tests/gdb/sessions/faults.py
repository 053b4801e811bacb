"""Why the core trapped, from gdb after a vector-catch stop: the mode, the
banked LR and SPSR of the exception mode, and for aborts the fault status
and address registers; and SCTLR.V written from gdb moves the vectors."""
import gdb
from harness import (SPARE, StopLog, address, attach, check, check_eq, check_spare, main, pc, run,
                     run_to, u32)

UDF = 0xE7F000F0      # permanently undefined
LDR_R0_R1 = 0xE5910000  # ldr r0, [r1]
STR_R0_R1 = 0xE5810000  # str r0, [r1]
NOWHERE = 0x50000000  # no memory behind it
SCTLR_V = 1 << 13
SCTLR_M = 1 << 0


def trap(stops, insn, r1=0, pc_at=SPARE):
    """Runs `insn` at SPARE (or jumps to pc_at) from Supervisor mode in
    main's state; gives the CPSR it ran with."""
    run("set var *(unsigned int *)0x%x = 0x%x" % (SPARE, insn))
    run("set var $r1 = 0x%x" % r1)
    run("set var $pc = 0x%x" % pc_at)
    cpsr = u32("$cpsr")
    run("continue")
    return cpsr


def body():
    attach()
    run_to("main")
    check_spare()
    stops = StopLog()
    run("monitor vector-catch on")
    saved = {r: u32("$" + r) for r in ("pc", "cpsr", "sp", "lr")}
    base = address("__isr_base")

    # Undefined instruction: Undefined mode, lr_und after the instruction,
    # spsr_und the CPSR it ran with; the Supervisor bank is as it was.
    cpsr = trap(stops, UDF)
    check_eq(stops.last().get("signal"), "SIGILL", "undefined instruction caught")
    check_eq(pc(), base + 4, "at the undefined-instruction vector")
    check_eq(u32("$cpsr") & 0x1F, 0x1B, "Undefined mode")
    check_eq(u32("$spsr"), cpsr, "spsr holds the CPSR before the exception")
    check_eq(u32("$spsr_und"), cpsr, "spsr_und is that spsr")
    check_eq(u32("$lr_und"), SPARE + 4, "lr_und")
    check_eq(u32("$sp_svc"), saved["sp"], "Supervisor's sp kept in its bank")
    check_eq(u32("$lr_svc"), saved["lr"], "Supervisor's lr kept in its bank")
    run("set var $cpsr = 0x%x" % saved["cpsr"])

    # Aborts: status and address as the core reports them. With the MPU off
    # an address with nothing behind it is an external abort (decode error);
    # the code region refuses stores (slave error). WnR says a store.
    cases = [
        ("load from no memory", LDR_R0_R1, NOWHERE, 0x008),
        ("store to no memory", STR_R0_R1, NOWHERE, 0x808),
        ("store to the code region", STR_R0_R1, address("_start"), 0x1808),
    ]
    for what, insn, target, dfsr in cases:
        cpsr = trap(stops, insn, r1=target)
        check_eq(stops.last().get("signal"), "SIGSEGV", what + ": caught")
        check_eq(pc(), base + 0x10, what + ": at the data-abort vector")
        check_eq(u32("$cpsr") & 0x1F, 0x17, what + ": Abort mode")
        check_eq(u32("$lr_abt"), SPARE + 8, what + ": lr_abt")
        check_eq(u32("$spsr_abt"), cpsr, what + ": spsr_abt")
        check_eq(u32("$DFSR"), dfsr, what + ": DFSR")
        check_eq(u32("$DFAR"), target, what + ": DFAR names the address")
        run("set var $cpsr = 0x%x" % saved["cpsr"])

    # Prefetch abort: a jump to no memory; IFSR and IFAR, DFAR untouched.
    dfar = u32("$DFAR")
    trap(stops, UDF, pc_at=NOWHERE)
    check_eq(stops.last().get("signal"), "SIGSEGV", "prefetch abort caught")
    check_eq(pc(), base + 0x0C, "at the prefetch-abort vector")
    check_eq(u32("$cpsr") & 0x1F, 0x17, "Abort mode")
    check_eq(u32("$lr_abt"), NOWHERE + 4, "lr_abt")
    check_eq(u32("$IFSR"), 0x008, "IFSR: external abort on the fetch")
    check_eq(u32("$IFAR"), NOWHERE, "IFAR names the address")
    check_eq(u32("$DFAR"), dfar, "DFAR as the last data abort left it")
    run("set var $cpsr = 0x%x" % saved["cpsr"])

    # The MPU, set up from gdb: region 0 all memory, read and write; region
    # 1 the 256 bytes at SPARE + 0x100, as each case says. A refusal is the
    # MPU's fault: permission (0x00D, WnR for a store) where a region says
    # no, background (0x000) where no region holds the address. DRSR holds
    # the size as log2(bytes) - 1 in bits 5-1 and the enable bit.
    guarded = SPARE + 0x100
    run("set var $DRBAR0 = 0")
    run("set var $DRSR0 = 0x%x" % ((31 << 1) | 1))
    run("set var $DRACR0 = 0x300")
    run("set var $DRBAR1 = 0x%x" % guarded)
    run("set var $DRSR1 = 0x%x" % ((7 << 1) | 1))
    run("set var $SCTLR = $SCTLR | %d" % SCTLR_M)
    cases = [
        ("store to a read-only region", STR_R0_R1, 0x600, guarded + 0x10, 0x80D),
        ("load from a region with no access", LDR_R0_R1, 0x000, guarded + 0x20, 0x00D),
    ]
    for what, insn, access, target, dfsr in cases:
        run("set var $DRACR1 = 0x%x" % access)
        cpsr = trap(stops, insn, r1=target)
        check_eq(stops.last().get("signal"), "SIGSEGV", what + ": caught")
        check_eq(pc(), base + 0x10, what + ": at the data-abort vector")
        check_eq(u32("$lr_abt"), SPARE + 8, what + ": lr_abt")
        check_eq(u32("$spsr_abt"), cpsr, what + ": spsr_abt")
        check_eq(u32("$DFSR"), dfsr, what + ": DFSR")
        check_eq(u32("$DFAR"), target, what + ": DFAR names the address")
        run("set var $cpsr = 0x%x" % saved["cpsr"])
    # Region 0 off and no background region: nothing outside region 1 is
    # allowed; then region 1 holds the instruction, execute-never.
    run("set var $DRACR1 = 0x300")
    run("set var $DRSR0 = 0")
    run("set var *(unsigned int *)0x%x = 0x%x" % (guarded, LDR_R0_R1))
    trap(stops, LDR_R0_R1, r1=NOWHERE, pc_at=guarded)
    check_eq(pc(), base + 0x10, "load outside every region: at the data-abort vector")
    check_eq(u32("$DFSR"), 0x000, "load outside every region: DFSR background fault")
    check_eq(u32("$DFAR"), NOWHERE, "load outside every region: DFAR")
    run("set var $cpsr = 0x%x" % saved["cpsr"])
    run("set var $DRACR1 = 0x1300")
    trap(stops, UDF, pc_at=guarded)
    check_eq(stops.last().get("signal"), "SIGSEGV", "fetch from an execute-never region: caught")
    check_eq(pc(), base + 0x0C, "fetch from an execute-never region: at the prefetch-abort vector")
    check_eq(u32("$lr_abt"), guarded + 4, "fetch from an execute-never region: lr_abt")
    check_eq(u32("$IFSR"), 0x00D, "fetch from an execute-never region: IFSR permission fault")
    check_eq(u32("$IFAR"), guarded, "fetch from an execute-never region: IFAR")
    run("set var $cpsr = 0x%x" % saved["cpsr"])
    run("set var $SCTLR = $SCTLR & ~%d" % SCTLR_M)
    run("set var $DRSR1 = 0")

    # SCTLR.V from gdb: the next exception goes to the high vectors.
    run("set var $SCTLR = $SCTLR | 0x%x" % SCTLR_V)
    trap(stops, UDF)
    check_eq(pc(), 0xFFFF0004, "with V set the exception goes to 0xFFFF0004")
    check_eq(u32("$cpsr") & 0x1F, 0x1B, "Undefined mode at the high vector")
    run("set var $cpsr = 0x%x" % saved["cpsr"])
    run("set var $SCTLR = $SCTLR & ~0x%x" % SCTLR_V)
    trap(stops, UDF)
    check_eq(pc(), base + 4, "with V clear, the image's table again")

    # A reset clears the fault registers.
    run("monitor reset halt")
    run("maintenance flush register-cache")
    check_eq([u32("$DFSR"), u32("$DFAR"), u32("$IFSR"), u32("$IFAR")], [0, 0, 0, 0],
             "fault registers after reset")


main(body)
