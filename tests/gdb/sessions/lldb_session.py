"""LLDB (Debian's lldb-16) as a second client of the debugger server, through
its Python API: attach, registers (the core and the system and banked sets of
the target description), a breakpoint in func2 with its locals, a step out of
sieve with its result, an expression that writes period, a refused register
write whose reason LLDB receives, detach.

Runs inside LLDB's own interpreter, whose Python has the lldb module:
    lldb-16 -b -o "command script import tests/gdb/sessions/lldb_session.py"
(The module of Debian's python3-lldb-16 does not load in a plain python3
without liblldb-16-dev.) Exits with 1 when a check failed."""
import os
import sys
import threading
import time

import lldb

SIM = os.environ.get("SIEVE_SIM", "build/host/sim/sieve-sim")
IMAGE = os.environ.get("SIEVE_IMAGE", "build/sieve.elf")
TOOLS = os.environ.get("SIEVE_TOOLS", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  "..", "..", "..", "tools"))
DEADLINE_S = float(os.environ.get("SIEVE_GDB_DEADLINE", "100"))
sys.path.insert(0, TOOLS)
import sim_server  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
from checks import check, check_eq  # noqa: E402

class Lldb:
    def __init__(self, debugger):
        self.debugger = debugger
        self.debugger.SetAsync(False)
        self.interpreter = self.debugger.GetCommandInterpreter()

    def command(self, text):
        result = lldb.SBCommandReturnObject()
        self.interpreter.HandleCommand(text, result)
        return result.Succeeded(), result.GetOutput() + result.GetError()


def register(frame, name):
    reg = frame.FindRegister(name)
    return reg.GetValueAsUnsigned() if reg.IsValid() and reg.GetValue() is not None else None


def body(debugger, port):
    db = Lldb(debugger)
    target = db.debugger.CreateTarget(IMAGE)
    check(target.IsValid(), "LLDB loads the image's symbols")
    error = lldb.SBError()
    process = target.ConnectRemote(db.debugger.GetListener(), "connect://127.0.0.1:%d" % port,
                                   "gdb-remote", error)
    check(error.Success() and process.IsValid(), "attach: %s" % error.GetCString())
    if not process.IsValid():
        return
    # ConnectRemote can come back before LLDB has taken in the first stop
    # (its own thread handles the reply): under load, commands sent at once
    # fail with "requires a process which is currently stopped".
    deadline = time.monotonic() + 20
    while process.GetState() != lldb.eStateStopped and time.monotonic() < deadline:
        time.sleep(0.02)
    check_eq(process.GetState(), lldb.eStateStopped, "stopped after attaching")
    frame = process.GetSelectedThread().GetFrameAtIndex(0)
    check_eq(frame.GetPC(), 0x00A00000, "halted at the reset vector")

    # Registers: the core set that `register read` shows, and the system and
    # banked sets named by the description's groups.
    ok, text = db.command("register read")
    check(ok and "pc = 0x00a00000" in text and "cpsr = 0x000001d3" in text,
          "register read shows the core registers: %r" % text[:200])
    ok, text = db.command("register read SCTLR MPIDR sp_irq")
    check(ok and "SCTLR = 0x00c50078" in text and "MPIDR = 0x80000000" in text,
          "register read of system registers: %r" % text)
    sets = {frame.GetRegisters().GetValueAtIndex(i).GetName(): frame.GetRegisters().GetValueAtIndex(i)
            for i in range(frame.GetRegisters().GetSize())}
    check("system" in sets and sets["system"].GetChildMemberWithName("SCTLR").IsValid(),
          "a system register set with SCTLR: %s" % sorted(sets))
    check("banked" in sets and sets["banked"].GetChildMemberWithName("spsr_und").IsValid(),
          "a banked register set with spsr_und")
    check_eq(register(frame, "sp_svc"), register(frame, "sp"), "sp_svc is the current sp")

    # A write the core refuses: LLDB gets the error, with its reason as text.
    cpsr = register(frame, "cpsr")
    ok, text = db.command("register write cpsr 0x1d5")
    check(not ok, "an invalid CPSR mode is refused")
    check_eq(register(process.GetSelectedThread().GetFrameAtIndex(0), "cpsr"), cpsr, "CPSR unchanged")
    ok, text = db.command('process plugin packet send "P10=d5010000"')
    reason = ""
    if "E01;" in text:
        hexed = text.split("E01;", 1)[1].split()[0].strip('"')
        reason = bytes.fromhex(hexed).decode(errors="replace")
    check("is not a mode of this core" in reason, "the refusal's text: %r" % reason)

    # No SPSR in System mode: LLDB says so rather than showing a value.
    ok, _ = db.command("register write cpsr 0x%x" % ((cpsr & ~0x1F) | 0x1F))
    check(ok, "to System mode")
    ok, text = db.command("register read spsr")
    check("unavailable" in text, "spsr in System mode: %r" % text)
    ok, _ = db.command("register write cpsr 0x%x" % cpsr)
    check(ok, "back to Supervisor mode")

    # A breakpoint in func2, its locals, on the first pass.
    line = 251  # func1(&fstatic): regvar = fstatic = 44, autovar = 44 + 1 + 1
    bp = target.BreakpointCreateByLocation("sieve.cpp", line)
    check(bp.GetNumLocations() == 1, "one location for sieve.cpp:%d" % line)
    process.Continue()
    thread = process.GetSelectedThread()
    frame = thread.GetFrameAtIndex(0)
    check_eq(thread.GetStopReason(), lldb.eStopReasonBreakpoint, "stopped at the breakpoint")
    check("func2" in (frame.GetFunctionName() or ""), "in func2: %r" % frame.GetFunctionName())
    check_eq(frame.FindVariable("regvar").GetValueAsSigned(), 44, "frame variable regvar")
    check_eq(frame.FindVariable("autovar").GetValueAsSigned(), 46, "frame variable autovar")
    ok, text = db.command("frame variable regvar autovar")
    check(ok and "regvar = 44" in text and "autovar = 46" in text, "frame variable: %r" % text)
    check("main" in (thread.GetFrameAtIndex(1).GetFunctionName() or ""), "bt: func2 called from main")
    target.BreakpointDelete(bp.GetID())

    # Out of sieve: its result is the number of odd primes up to 37.
    bp = target.BreakpointCreateByName("sieve")
    process.Continue()
    thread = process.GetSelectedThread()
    check("sieve" in (thread.GetFrameAtIndex(0).GetFunctionName() or ""), "stopped in sieve")
    target.BreakpointDelete(bp.GetID())
    thread.StepOut()
    check("main" in (thread.GetFrameAtIndex(0).GetFunctionName() or ""), "step out returns to main")
    check_eq(thread.GetStopReturnValue().GetValueAsSigned(), 11, "sieve returned 11")

    # An expression writes period; the board's memory holds it.
    ok, text = db.command("expression -- period = 16")
    check(ok, "expression write: %r" % text)
    period = target.FindGlobalVariables("period", 1).GetValueAtIndex(0)
    address = period.GetLoadAddress()
    error = lldb.SBError()
    check_eq(process.ReadUnsignedFromMemory(address, 4, error), 16, "period on the board")

    # The board's memory map, with names and permissions, and the gaps.
    for address, want in ((0x10, "rwx RAM"), (0xA00020, "r-x code"), (0xB060C010, "rw- watchdog")):
        ok, text = db.command("memory region 0x%x" % address)
        check(ok and want in text, "memory region 0x%x: %r" % (address, text))
    ok, text = db.command("memory region 0x4000")
    check(ok and "---" in text, "memory region 0x4000 is a gap: %r" % text)
    # Both cores are threads; the second one is held in reset.
    check_eq(process.GetNumThreads(), 2, "two threads")

    error = process.Detach()
    check(error.Success(), "detach: %s" % error.GetCString())


def session(debugger):
    proc, port, log = sim_server.start(SIM, IMAGE, prefix="sieve-sim-lldb-")

    def deadline():
        print("FAIL: session took longer than %.0f s; stopping the simulator" % DEADLINE_S, flush=True)
        checks.failures.append("deadline")
        proc.kill()

    timer = threading.Timer(DEADLINE_S, deadline)
    timer.daemon = True
    timer.start()
    try:
        body(debugger, port)
    except Exception as e:  # noqa: BLE001 - any error ends the session as a failure
        import traceback
        traceback.print_exc(file=sys.stdout)
        checks.failures.append("exception: %s" % e)
    timer.cancel()
    alive = proc.poll() is None
    check(alive, "the server is still there after LLDB detached")
    if alive:
        proc.terminate()
        proc.wait(10)
    with open(log) as f:
        text = f.read()
    if checks.failures:
        print("--- simulator log ---\n" + text)
    os.unlink(log)
    print("%d passed, %d failed" % (checks.passes, len(checks.failures)), flush=True)
    sys.stdout.flush()
    # LLDB's batch mode exits 0 whatever a script does: leave with the result.
    os._exit(1 if checks.failures else 0)


def __lldb_init_module(debugger, _internal_dict):
    session(debugger)
