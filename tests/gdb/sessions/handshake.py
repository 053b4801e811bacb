"""gdb against the server over the fake target (no board): gdb accepts the
target description, and registers, memory and monitor commands go through."""
import gdb
from harness import attach, check, check_eq, main, run, value


def body():
    attach(load=False)
    check_eq(value("$r0"), 0x1000, "r0 from g")
    check_eq(value("$pc"), 0x100F, "pc from g")
    check_eq(value("$cpsr"), 0x1010, "cpsr, the 17th register of the description")
    inferior = gdb.selected_inferior()
    check_eq(bytes(inferior.read_memory(0, 4)), b"\x78\x56\x34\x12", "memory read")
    run("set var $r5 = 0xdeadbeef")
    run("maintenance flush register-cache")
    check_eq(value("(unsigned int)$r5"), 0xDEADBEEF, "register written and read back")
    data = bytes(range(256)) * 8  # every byte value, through X and its escapes
    inferior.write_memory(0x200, data)
    check_eq(bytes(inferior.read_memory(0x200, len(data))), data, "binary write read back")
    try:
        inferior.read_memory(0xB0000000, 4)
        check(False, "a read of no memory fails")
    except gdb.MemoryError:
        check(True, "a read of no memory fails")
    check_eq(len(inferior.threads()), 1, "one thread")
    check("monitor commands of the fake target" in run("monitor help"), "monitor help reaches the target")
    check("unknown monitor command 'frobnicate'" in run("monitor frobnicate"),
          "a refused monitor command shows why")


main(body)
