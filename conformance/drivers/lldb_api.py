"""The LLDB driver: lldb-16 through its Python API, inside LLDB's own
interpreter (Debian's lldb module does not load in a plain python3):

    CONFORMANCE_PLAN=plan.json CONFORMANCE_REPORT=out.json \
        lldb-16 -b -o "command script import conformance/drivers/lldb_api.py"

Variables are read as `frame variable` reads them (variable paths), calls
and steering go through the expression evaluator, writes through
SBValue.SetValueFromCString (what `frame variable` editing and IDEs use),
finish is StepOut with its return value, stepping is StepOver.
"""
import os
import sys
import time

import lldb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver_base  # noqa: E402
from driver_base import NotShown  # noqa: E402

INVALID = 0xFFFFFFFFFFFFFFFF
CHAR_TYPES = (lldb.eBasicTypeChar, lldb.eBasicTypeSignedChar, lldb.eBasicTypeUnsignedChar)


def error_text(error):
    """The first line of an error that is not a warning (LLDB's expression
    errors come after a warning for each macro it could not parse)."""
    text = error.GetCString() or "failed"
    lines = [l for l in text.splitlines() if l.strip() and not l.lstrip().startswith("warning:")
             and "^" not in l]
    errors = [l for l in lines if "error" in l]
    return (errors or lines or [text.splitlines()[0]])[0].strip()


def neutral(v):
    if not v.IsValid():
        raise NotShown("no such variable")
    if v.GetError().Fail():
        raise NotShown(error_text(v.GetError()))
    t = v.GetType().GetCanonicalType()
    tc = t.GetTypeClass()
    if tc in (lldb.eTypeClassStruct, lldb.eTypeClassClass, lldb.eTypeClassUnion):
        out = {}
        for i in range(v.GetNumChildren()):
            child = v.GetChildAtIndex(i)
            if child.GetName() is None:
                # LLDB lists the unused bits between bit fields as members
                # without a name; an unnamed record is an anonymous member
                shown = neutral(child)
                if isinstance(shown, dict):
                    out.update(shown)
            else:
                out[child.GetName()] = neutral(child)
        return out
    if tc == lldb.eTypeClassArray:
        return [neutral(v.GetChildAtIndex(i)) for i in range(v.GetNumChildren())]
    if tc == lldb.eTypeClassPointer:
        out = {"$addr": v.GetValueAsUnsigned() & 0xFFFFFFFF}
        pointee = t.GetPointeeType().GetCanonicalType()
        if out["$addr"] and pointee.GetBasicType() in CHAR_TYPES:
            summary = v.GetSummary()
            if summary and summary.startswith('"') and summary.endswith('"'):
                out["$str"] = summary[1:-1]
        return out
    if tc == lldb.eTypeClassEnumeration:
        text = v.GetValue()
        names = {t.GetEnumMembers().GetTypeEnumMemberAtIndex(i).GetName()
                 for i in range(t.GetEnumMembers().GetSize())}
        if text in names:
            return {"$enum": text}
        return driver_base.parse_number(text or "") if text else v.GetValueAsSigned()
    basic = t.GetBasicType()
    if basic in (lldb.eBasicTypeFloat, lldb.eBasicTypeDouble, lldb.eBasicTypeLongDouble):
        number = driver_base.parse_number(v.GetValue() or "")
        if number is None:
            raise NotShown("not a number: %r" % v.GetValue())
        return {"$float": float(number)}
    if t.GetTypeFlags() & lldb.eTypeIsSigned:
        return v.GetValueAsSigned()
    return v.GetValueAsUnsigned()


def function_name(frame):
    return driver_base.routine_name(frame.GetFunctionName() or
                                    (frame.GetSymbol().GetName() if frame.GetSymbol() else None))


class Lldb(driver_base.Driver):
    name = "lldb"

    def __init__(self, plan, debugger):
        super().__init__(plan)
        self.debugger = debugger
        debugger.SetAsync(False)
        self.interpreter = debugger.GetCommandInterpreter()
        self.process = None

    def command(self, text):
        result = lldb.SBCommandReturnObject()
        self.interpreter.HandleCommand(text, result)
        if not result.Succeeded():
            raise NotShown("%s: %s" % (text, (result.GetError() or "failed").strip()))
        return result.GetOutput()

    def wait_stopped(self):
        """ConnectRemote can come back before LLDB has taken in the first
        stop (its own thread handles the reply); a continue sent then is
        followed by frames of the first stop. Wait until a thread has a stop
        reason, and a moment more."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.GetState() == lldb.eStateStopped and self.process.GetNumThreads() and \
                    self.process.GetThreadAtIndex(0).GetStopReason() != lldb.eStopReasonInvalid:
                break
            time.sleep(0.02)
        time.sleep(0.3)

    def connect(self):
        t = self.target
        program = t["program"] if t["kind"] == "native" else t["image"]
        self.tgt = self.debugger.CreateTarget(program)
        if not self.tgt.IsValid():
            raise NotShown("LLDB cannot read %s" % program)
        if t["kind"] == "native":
            return
        error = lldb.SBError()
        self.process = self.tgt.ConnectRemote(self.debugger.GetListener(), "connect://" + t["address"],
                                              "gdb-remote", error)
        if not error.Success():
            raise NotShown("attach: %s" % error.GetCString())
        self.wait_stopped()
        # A fresh simulator is halted at its reset vector with the image
        # loaded; QEMU's loader put the image in place; another server gets
        # the image written by LLDB.
        if t["reset"] == "entry":
            if t.get("load_image"):
                self.command("target modules load --load --slide 0")
            self.command("register write pc 0x%x" % t["entry"])
        for command in t.get("monitor", []):
            self.command("process plugin packet monitor " + command)

    def frame(self):
        return self.process.GetSelectedThread().GetSelectedFrame()

    def go_to(self, at):
        if "symbol" in at:
            bp = self.tgt.BreakpointCreateByAddress(self.address(at["symbol"]))
        elif "line" in at:
            file, line = at["line"].split(":")
            bp = self.tgt.BreakpointCreateByLocation(file, int(line))
        else:
            bp = self.tgt.BreakpointCreateByName(at["function"])
        if bp.GetNumLocations() == 0:
            self.tgt.BreakpointDelete(bp.GetID())
            raise NotShown("no location for the breakpoint %s" % at)
        bp.SetIgnoreCount(at.get("ignore", 0))
        try:
            if self.process is None:
                error = lldb.SBError()
                info = lldb.SBLaunchInfo([])
                self.process = self.tgt.Launch(info, error)
                if not error.Success():
                    raise NotShown("launch: %s" % error.GetCString())
                self.wait_stopped()
                # a period of 0 makes the x86 divide trap; the program's own
                # handler gives the board's result
                self.command("process handle SIGFPE --stop false --notify false --pass true")
            else:
                self.process.Continue()
            if bp.GetHitCount() != at.get("ignore", 0) + 1:
                raise NotShown("stopped elsewhere, not at %s (state %d)" % (at, self.process.GetState()))
            # Right after the first stop LLDB can still show the frames of the
            # stop before (the reset vector) for a moment: wait until the
            # stopped thread stands at the breakpoint.
            places = {bp.GetLocationAtIndex(i).GetLoadAddress() for i in range(bp.GetNumLocations())}
            deadline = time.monotonic() + 5
            while True:
                thread = next((t for t in self.process
                               if t.GetStopReason() == lldb.eStopReasonBreakpoint), None)
                if thread is not None and thread.GetFrameAtIndex(0).GetPC() in places:
                    self.process.SetSelectedThread(thread)
                    break
                if time.monotonic() > deadline:
                    raise NotShown("LLDB reports the breakpoint hit but no thread stands there")
                time.sleep(0.05)
        finally:
            self.tgt.BreakpointDelete(bp.GetID())

    def lookup(self, expr):
        if "::" in expr:
            function, name = expr.rsplit("::", 1)
            found = self.tgt.FindGlobalVariables(name, 8)
            if found.GetSize():
                return found.GetValueAtIndex(0)
            # A routine's static is found only from inside the routine.
            if function_name(self.frame()) == function:
                v = self.frame().GetValueForVariablePath(name)
                if v.IsValid() and not v.GetError().Fail():
                    return v
            raise NotShown("LLDB finds no variable %s from %s" % (expr, function_name(self.frame())))
        v = self.frame().GetValueForVariablePath(expr)
        if v.IsValid() and not v.GetError().Fail():
            return v
        v = self.frame().EvaluateExpression(expr)
        if v.GetError().Fail():
            raise NotShown(error_text(v.GetError()))
        return v

    def value(self, expr):
        return neutral(self.lookup(expr))

    def storage(self, name):
        v = self.frame().FindVariable(name)
        if not v.IsValid():
            raise NotShown("no local %s" % name)
        # LLDB gives a register local's location as the register's name
        # (its "load address" is then the register's value)
        location = v.GetLocation() or ""
        return "memory" if location.startswith("0x") else "register"

    def backtrace(self):
        frames = []
        for f in self.process.GetSelectedThread():
            name = function_name(f)
            frames.append({"function": name, "line": f.GetLineEntry().GetLine()})
            if name == "main":
                break
        return frames

    def call(self, expr):
        v = self.frame().EvaluateExpression(expr)
        if v.GetError().Fail():
            raise NotShown(error_text(v.GetError()))
        return neutral(v)

    def finish(self):
        thread = self.process.GetSelectedThread()
        thread.StepOut()
        v = thread.GetStopReturnValue()
        if not v.IsValid():
            raise NotShown("step out showed no return value")
        return neutral(v)

    def step(self):
        thread = self.process.GetSelectedThread()
        thread.StepOver()
        f = thread.GetFrameAtIndex(0)
        return {"function": function_name(f), "line": f.GetLineEntry().GetLine()}

    def watch(self, expr):
        """The first trigger that changes the value: LLDB stops at every
        write, so the driver goes on past writes of the same value."""
        v = self.lookup(expr)
        old = neutral(v)
        error = lldb.SBError()
        wp = v.Watch(True, False, True, error)
        if not error.Success():
            raise NotShown("watch: %s" % error.GetCString())
        try:
            for _ in range(50):
                self.process.Continue()
                thread = next((t for t in self.process
                               if t.GetStopReason() == lldb.eStopReasonWatchpoint), None)
                if thread is None:
                    raise NotShown("stopped, but not by the watchpoint (state %d)" %
                                   self.process.GetState())
                self.process.SetSelectedThread(thread)
                new = self.value(expr)
                if new != old:
                    f = thread.GetFrameAtIndex(0)
                    return {"function": function_name(f), "line": f.GetLineEntry().GetLine(),
                            "old": old, "new": new}
            raise NotShown("50 triggers without a change")
        finally:
            self.tgt.DeleteWatchpoint(wp.GetID())

    def steer(self, expr, value):
        if "::" in expr:
            return self.write(expr, value)
        v = self.frame().EvaluateExpression("%s = %s" % (expr, value))
        if v.GetError().Fail():
            raise NotShown(error_text(v.GetError()))

    def write(self, expr, value):
        v = self.lookup(expr)
        error = lldb.SBError()
        if not v.SetValueFromCString(value, error):
            raise NotShown("write %s = %s: %s" % (expr, value, error.GetCString()))

    def threads(self):
        return self.process.GetNumThreads()

    def location(self):
        return function_name(self.frame())

    def address(self, symbol):
        if "::" in symbol:
            # the symbol table names a routine's static "func9::stat1"
            for sc in self.tgt.FindSymbols(symbol):
                address = sc.GetSymbol().GetStartAddress().GetLoadAddress(self.tgt)
                if address != INVALID:
                    return address
            return self.lookup(symbol).GetLoadAddress()
        found = self.tgt.FindGlobalVariables(symbol, 1)
        if found.GetSize():
            return found.GetValueAtIndex(0).GetLoadAddress()
        for sc in self.tgt.FindSymbols(symbol):
            address = sc.GetSymbol().GetStartAddress().GetLoadAddress(self.tgt)
            if address != INVALID:
                return address
        raise NotShown("no symbol %s" % symbol)

    def poke(self, address, data):
        error = lldb.SBError()
        self.process.WriteMemory(address, data, error)
        if not error.Success():
            raise NotShown("memory write: %s" % error.GetCString())

    def close(self):
        if self.process is None:
            return
        if self.target["kind"] == "native":
            self.process.Kill()
        else:
            self.process.Detach()


def __lldb_init_module(debugger, _internal_dict):
    driver = Lldb(driver_base.load_plan(), debugger)
    driver_base.save_report(driver.run())
    # LLDB's batch mode would go on to its own prompt handling; the report is out.
    os._exit(0)
