"""The board's SVD file against the board itself, through gdb-multiarch as an
IDE's peripheral view reaches it. Every region of the memory map that the
server tells gdb is a peripheral's address block, and nothing else is; each
block ends where the board's memory ends; a core's loads and stores in it do
what the peripheral's access says; every register is where the device
answers (a core's store there is logged as that register's, a store beside
the registers as to none), reads as its reset value, takes a core's store
and reads back as its access says, and refuses the debugger's writes as the
board does.

Run inside gdb-multiarch (tests/svd/CMakeLists.txt): SIEVE_SVD is the file.
"""
import os
import re

import gdb
from harness import SPARE, address, attach, check, check_eq, check_spare, main, pc, run, run_to, u32

import svd_structure

STR_R1_R0 = 0xE5801000   # str r1, [r0]
LDR_R2_R0 = 0xE5902000   # ldr r2, [r0]
# str r1, [r0], #4 / cmp r0, r2 / bcc back: a store to every word of [r0, r2)
STORE_EACH_WORD = [0xE4801004, 0xE1500002, 0x3AFFFFFC]
PATTERN = 0xA5C30000
DFSR_WNR = 1 << 11
NOT_A_REGISTER = " [not a watchdog register]"


def told_regions():
    """(start, end) of each region gdb has from the server's memory map."""
    text = run("info mem")
    check("provided by the target" in text, "gdb's regions come from the server: %r" % text)
    return sorted(span(int(m.group(1), 16), int(m.group(2), 16))
                  for m in re.finditer(r"^\d+\s+y\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s", text, re.M))


def span(start, end):
    return "0x%08X-0x%08X" % (start, end)


class Core:
    """Core 0 running one instruction at a time from SPARE, in main's state;
    an abort is caught at its vector and the state put back."""

    def __init__(self):
        run("monitor vector-catch on")
        self.cpsr = u32("$cpsr")
        self.data_abort = address("__isr_base") + 0x10

    def run_at(self, words, r0=0, r1=0, r2=0):
        """Puts `words` at SPARE and runs them to their end (one step for a
        single instruction). Gives the data abort's DFSR, or None when none
        was taken."""
        for i, w in enumerate(words):
            run("set var *(unsigned int *)0x%x = 0x%x" % (SPARE + 4 * i, w))
        for reg, v in (("r0", r0), ("r1", r1), ("r2", r2), ("pc", SPARE), ("cpsr", self.cpsr)):
            run("set var $%s = 0x%x" % (reg, v))
        if len(words) == 1:
            run("stepi")
        else:
            run("tbreak *0x%x" % (SPARE + 4 * len(words)))
            run("continue")
        if pc() != self.data_abort:
            return None
        dfsr = u32("$DFSR")
        run("set var $cpsr = 0x%x" % self.cpsr)
        return dfsr

    def store(self, at, v):
        return self.run_at([STR_R1_R0], r0=at, r1=v)

    def load(self, at):
        """(the word a core loads, DFSR if it aborted)."""
        dfsr = self.run_at([LDR_R2_R0], r0=at, r2=0xDEADBEEF)
        return u32("$r2"), dfsr


def debugger_word(at):
    return int(run("x/wx 0x%x" % at).split(":")[1].split()[0], 16)


def debugger_write_refused(at):
    try:
        run("set var *(unsigned int *)0x%x = 0x1" % at)
    except gdb.error:
        return True
    return False


def inside(at, blocks):
    return any(start <= at < start + size for start, size, _ in blocks)


def check_bounds(core, p, start, size, blocks):
    """The words just outside a block are no memory (unless another block
    is there)."""
    for outside in (start - 4, start + size):
        if 0 <= outside < 1 << 32 and not inside(outside, blocks):
            _, dfsr = core.load(outside)
            check_eq(dfsr, 0x008, "%s: a core's load at 0x%08X, just outside, finds no memory" % (p["name"], outside))


def check_memory(core, p, start, size):
    """A memory block: its last word takes what its access says."""
    name = p["name"]
    last = start + size - 4
    before = debugger_word(last)
    loaded, dfsr = core.load(last)
    check_eq(dfsr, None, "%s: a core loads its last word 0x%08X" % (name, last))
    check_eq(loaded, before, "%s: the core's load reads what the debugger reads" % name)
    dfsr = core.store(last, PATTERN | 0x1234)
    if p["access"] == "read-write":
        check_eq(dfsr, None, "%s (read-write): a core's store at 0x%08X" % (name, last))
        check_eq(debugger_word(last), PATTERN | 0x1234, "%s (read-write): the store is kept" % name)
        run("set var *(unsigned int *)0x%x = 0x%x" % (last, before))
    elif p["access"] == "read-only":
        check(dfsr is not None and dfsr & DFSR_WNR, "%s (read-only): a core's store aborts: DFSR %r" % (name, dfsr))
        check_eq(debugger_word(last), before, "%s (read-only): the word is unchanged" % name)
    else:
        check(False, "%s: memory that is %s: the board has none, and this session cannot check it"
              % (name, p["access"]))


def watchdog_lines():
    return run("monitor watchdog").splitlines()


def totals():
    """Per address: (stores since reset, marked as to no register)."""
    found = {}
    for line in watchdog_lines():
        m = re.match(r"  0x([0-9a-f]{8}): (\d+) stores(.*)$", line)
        if m:
            found[int(m.group(1), 16)] = (int(m.group(2)), m.group(3) == NOT_A_REGISTER)
    return found


def check_registers(core, p, start, size):
    name = p["name"]
    for reg in p["registers"]:
        where = "%s.%s at 0x%08X" % (name, reg["name"], reg["address"])
        check_eq(reg["size"], 32, where + ": a word, as the device takes it")
        check_eq(debugger_word(reg["address"]), reg["reset"], where + ": the debugger reads the reset value")
        check(debugger_write_refused(reg["address"]), where + ": the debugger's write is refused")
        if reg["access"] not in ("write-only", "read-write"):
            check(False, where + ": a %s register: the device has none, and this session cannot check it"
                  % reg["access"])
            continue
        stored = PATTERN | (reg["address"] & 0xFFFF)
        dfsr = core.store(reg["address"], stored)
        check_eq(dfsr, None, where + ": a core's store")
        last = [line for line in watchdog_lines() if line.startswith("  #")][-1]
        check(("0x%08x <- 0x%08x (4 bytes)" % (reg["address"], stored)) in last and NOT_A_REGISTER not in last,
              where + ": the device logs the store as its register's: %r" % last)
        loaded, dfsr = core.load(reg["address"])
        check_eq(dfsr, None, where + ": a core's load")
        want = stored if reg["access"] == "read-write" else reg["reset"]
        check_eq(loaded, want, where + " (%s): what a core's load reads after the store" % reg["access"])

    # Every word of the block stored to once: the device takes as a register
    # exactly the words the file lists.
    before = totals()
    dfsr = core.run_at(STORE_EACH_WORD, r0=start, r1=PATTERN, r2=start + size)
    check_eq(dfsr, None, "%s: a core stores to every word of its block" % name)
    check_eq(pc(), SPARE + 12, "%s: the loop ran to its end" % name)
    after = totals()
    stored = sorted(a for a in after if after[a][0] > before.get(a, (0, False))[0])
    check(stored == list(range(start, start + size, 4)),
          "%s: each word's store is logged: %s" % (name, ["0x%08X" % a for a in stored]))
    check_eq(["0x%08X" % a for a in stored if not after[a][1]], sorted("0x%08X" % r["address"] for r in p["registers"]),
             "%s: the words the device takes as registers are the file's registers" % name)


def body():
    with open(os.environ["SIEVE_SVD"], encoding="utf-8") as f:
        text = f.read()
    found = svd_structure.problems(text)
    check(not found, "the file keeps the rules: %s" % found)
    peripherals = svd_structure.peripherals(text)
    blocks = [b for p in peripherals for b in p["blocks"]]

    attach()
    check_eq(sorted(span(start, start + size) for start, size, _ in blocks), told_regions(),
             "the file's address blocks are the server's memory map, region for region")

    run_to("main")
    check_spare()
    core = Core()
    for p in peripherals:
        for start, size, usage in p["blocks"]:
            if inside(SPARE, [(start, size, usage)]):
                check(SPARE + 4 * len(STORE_EACH_WORD) < start + size - 4, "%s: the spare words are not its last"
                      % p["name"])
            if usage == "registers":
                check_registers(core, p, start, size)
            else:
                check_memory(core, p, start, size)
            check_bounds(core, p, start, size, blocks)
            check_eq(usage, "registers" if p["registers"] else "buffer",
                     "%s: a block of registers exactly where the peripheral has registers" % p["name"])


main(body)
