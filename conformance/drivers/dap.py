#!/usr/bin/python3
"""The Debug Adapter Protocol driver: lldb-vscode-16 (what VS Code speaks to
LLDB) driven by the kit's small DAP client (dap_client.py) over the
adapter's stdin and stdout.

    CONFORMANCE_PLAN=plan.json CONFORMANCE_REPORT=out.json \
        python3 conformance/drivers/dap.py /usr/bin/lldb-vscode-16

initialize, attach (the gdb server) or launch (the host build),
setFunctionBreakpoints / setBreakpoints with a hit condition,
configurationDone, continue, stackTrace, scopes, variables (expanded down to
each member and element), evaluate (watch expressions, calls, steering in the
debug console), setVariable (writes through the variables view), stepOut,
next, threads. Values are the adapter's texts, read by their types.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dap_client  # noqa: E402
import driver_base  # noqa: E402
from driver_base import NotShown, routine_name  # noqa: E402

FLOAT_TYPES = ("float", "double", "long double")
CHAR_TYPES = ("char", "unsigned char", "signed char")


class Adapter(dap_client.Adapter):
    """The client with the kit's failures: NotShown, saying the error that
    LLDB's message leads with."""
    Error = NotShown

    def reason(self, message):
        return first_error(message)


def first_error(message):
    """The line that says what was wrong: LLDB puts a warning for each macro
    of the image it could not parse before the expression's own error."""
    lines = [l.strip() for l in message.splitlines() if l.strip()]
    errors = [l for l in lines if l.startswith("error:")]
    return (errors or lines or [""])[0]


def unquote_c(text):
    """A C character or string literal's contents."""
    body = text[1:-1]
    return body.encode("latin-1", "backslashreplace").decode("unicode_escape")


def leaf(value, type_name):
    t = (type_name or "").strip()
    if "*" in t:
        m = re.match(r"^(0x[0-9a-fA-F]+)(?: (\".*\"))?", value)
        if not m:
            raise NotShown("pointer shown as %r" % value)
        out = {"$addr": int(m.group(1), 16)}
        if m.group(2):
            out["$str"] = unquote_c(m.group(2))
        return out
    if t in FLOAT_TYPES:
        number = driver_base.parse_number(value)
        if number is None:
            raise NotShown("%s shown as %r" % (t, value))
        return {"$float": float(number)}
    if re.match(r"^'.*'$", value):           # LLDB shows a char as its literal
        text = unquote_c(value)
        return ord(text) if len(text) == 1 else int(value[3:-1], 16) if value.startswith("'\\x") \
            else ord(text[0])
    number = driver_base.parse_number(value)
    if number is not None:
        return int(number) if isinstance(number, int) else number
    if re.match(r"^[A-Za-z_]\w*$", value):
        return {"$enum": value}
    m = re.match(r"^(-?\d+)", value)
    if m:
        return int(m.group(1))
    raise NotShown("%s shown as %r" % (t, value))


class Dap(driver_base.Driver):
    name = "dap"

    def __init__(self, plan, program):
        super().__init__(plan)
        self.adapter = Adapter([program])
        self.thread = None
        self.frame_id = None
        self.configured = False

    def connect(self):
        caps = self.adapter.request("initialize", adapterID="conformance", clientID="conformance",
                                    linesStartAt1=True, columnsStartAt1=True, pathFormat="path")
        self.caps = caps
        t = self.target
        if t["kind"] == "native":
            seq = self.adapter.send("launch", program=t["program"], stopOnEntry=False,
                                    disableASLR=True,
                                    preRunCommands=["process handle SIGFPE --stop false "
                                                    "--notify false --pass true"])
            self.adapter.event("initialized", seq)
            self.pending_launch = seq
            return
        # Connected synchronously: in the adapter's asynchronous mode
        # `gdb-remote` returns before LLDB has taken in the server's first
        # stop, and the adapter, looking at the process at once, may find it
        # not yet loaded and give the attach up ("process unloaded during
        # launch or attach"), which a busy host makes likely.
        commands = ["script lldb.debugger.SetAsync(False)", "gdb-remote " + t["address"],
                    "script lldb.debugger.SetAsync(True)"]
        if t["reset"] == "entry":
            commands.append("register write pc 0x%x" % t["entry"])
        for command in t.get("monitor", []):
            commands.append("process plugin packet monitor " + command)
        seq = self.adapter.send("attach", program=t["image"], attachCommands=commands)
        self.adapter.event("initialized", seq)
        self.pending_launch = seq

    def set_breakpoint(self, at):
        hit = at.get("ignore", 0) + 1
        condition = {"hitCondition": str(hit)} if hit > 1 else {}
        if "line" in at:
            file, line = at["line"].split(":")
            path = os.path.join(self.plan.get("source_dir", ""), file)
            body = self.adapter.request("setBreakpoints", source={"path": path},
                                        breakpoints=[dict(line=int(line), **condition)])
            self.clear = lambda: self.adapter.request("setBreakpoints", source={"path": path},
                                                      breakpoints=[])
        else:
            name = at.get("function") or at["symbol"]
            body = self.adapter.request("setFunctionBreakpoints",
                                        breakpoints=[dict(name=name, **condition)])
            self.clear = lambda: self.adapter.request("setFunctionBreakpoints", breakpoints=[])
        bps = body.get("breakpoints", [])
        if not bps or not bps[0].get("verified", True):
            raise NotShown("breakpoint not placed: %s" % bps)

    def go_to(self, at):
        self.set_breakpoint(at)
        try:
            if not self.configured:
                self.configured = True
                self.adapter.request("configurationDone")
                response = self.adapter.wait(self.pending_launch)
                if not response.get("success"):
                    raise NotShown("%s: %s" % (response.get("command"), response.get("message")))
                # the adapter resumes the program itself once configured
            else:
                self.adapter.request("continue", threadId=self.thread or self.any_thread())
            stopped = self.adapter.event("stopped")
            self.thread = stopped["body"].get("threadId") or self.any_thread()
            if stopped["body"].get("reason") != "breakpoint":
                raise NotShown("stopped for %s, not at %s" % (stopped["body"].get("reason"), at))
            top = self.frames()[0]
            if "line" in at and top.get("line") != int(at["line"].split(":")[1]):
                raise NotShown("stopped at line %s, not at %s" % (top.get("line"), at))
            if "function" in at and "line" not in at and \
                    routine_name(top.get("name")) != at["function"]:
                raise NotShown("stopped in %s, not at %s" % (top.get("name"), at))
        finally:
            self.clear()

    def any_thread(self):
        threads = self.adapter.request("threads").get("threads", [])
        if not threads:
            raise NotShown("no threads")
        return threads[0]["id"]

    def frames(self):
        body = self.adapter.request("stackTrace", threadId=self.thread, startFrame=0, levels=20)
        frames = body.get("stackFrames", [])
        if frames:
            self.frame_id = frames[0]["id"]
        return frames

    def scope(self, name):
        for s in self.adapter.request("scopes", frameId=self.frame_id).get("scopes", []):
            if s["name"].lower().startswith(name):
                return s["variablesReference"]
        raise NotShown("no %s scope" % name)

    def expand(self, value, type_name, reference):
        if not reference:
            return leaf(value, type_name)
        t = (type_name or "").strip()
        if "*" in t and not t.endswith("]"):
            return leaf(value, type_name)
        children = self.adapter.request("variables", variablesReference=reference).get("variables", [])
        if t.endswith("]") or (children and all(re.match(r"^\[\d+\]$", c["name"]) for c in children)):
            return [self.expand(c["value"], c.get("type"), c.get("variablesReference", 0))
                    for c in children]
        out = {}
        for c in children:
            shown = self.expand(c["value"], c.get("type"), c.get("variablesReference", 0))
            if c["name"] in ("", None, "<null>"):
                # LLDB lists the unused bits between bit fields as members
                # without a name; an unnamed record is an anonymous member
                if isinstance(shown, dict):
                    out.update(shown)
                continue
            out[c["name"]] = shown
        return out

    def local(self, name):
        for scope in ("locals",):
            for v in self.adapter.request("variables",
                                          variablesReference=self.scope(scope)).get("variables", []):
                if v["name"] == name:
                    return v
        return None

    def evaluate(self, expr, context="watch"):
        self.frames()
        body = self.adapter.request("evaluate", expression=expr, frameId=self.frame_id,
                                    context=context)
        return body

    def here(self, expr):
        """A routine's static by its plain name inside the routine, where
        LLDB's evaluator finds it (it does not take `func2::fstatic`)."""
        function, sep, name = expr.rpartition("::")
        if sep and routine_name(self.frames()[0].get("name")) == function:
            return name
        return expr

    def value(self, expr):
        expr = self.here(expr)
        self.frames()
        v = self.local(expr) if re.match(r"^\w+$", expr) else None
        if v is not None:
            return self.expand(v["value"], v.get("type"), v.get("variablesReference", 0))
        body = self.evaluate(expr)
        return self.expand(body.get("result", ""), body.get("type"), body.get("variablesReference", 0))

    def storage(self, name):
        self.frames()
        if self.local(name) is None:
            raise NotShown("%s is not in the Locals scope" % name)
        try:
            body = self.evaluate("&" + name)
        except NotShown as e:
            if "register" in str(e) or "lvalue" in str(e) or "address" in str(e):
                return "register"
            raise
        return "memory" if re.match(r"^0x[0-9a-fA-F]+", body.get("result", "")) else "register"

    def backtrace(self):
        out = []
        for f in self.frames():
            name = routine_name(f.get("name"))
            out.append({"function": name, "line": f.get("line")})
            if name == "main":
                break
        return out

    def call(self, expr):
        body = self.evaluate(expr, "repl")
        return self.expand(body.get("result", ""), body.get("type"), body.get("variablesReference", 0))

    def finish(self):
        self.adapter.request("stepOut", threadId=self.thread)
        self.adapter.event("stopped")
        self.frames()
        for v in self.adapter.request("variables",
                                      variablesReference=self.scope("locals")).get("variables", []):
            if "return" in v["name"].lower():
                return self.expand(v["value"], v.get("type"), v.get("variablesReference", 0))
        raise NotShown("after stepOut the adapter shows no return value")

    def step(self):
        self.adapter.request("next", threadId=self.thread)
        self.adapter.event("stopped")
        top = self.frames()[0]
        return {"function": routine_name(top.get("name")), "line": top.get("line")}

    def watch(self, expr):
        if not self.caps.get("supportsDataBreakpoints"):
            raise NotShown("the adapter offers no data breakpoints (watchpoints)")
        raise NotShown("data breakpoints are not driven by this kit yet")

    def steer(self, expr, value):
        expr = self.here(expr)
        body = self.evaluate("%s = %s" % (expr, value), "repl")
        if "error" in body.get("result", "").lower():
            raise NotShown(body["result"])

    def write(self, expr, value):
        """Through the variables view: the member in its parent's list, or
        the global in the Globals scope."""
        self.frames()
        parent, _, name = expr.rpartition(".")
        m = re.match(r"^(.*)\[(\d+)\]$", expr)
        if m:
            parent, name = m.group(1), "[%s]" % m.group(2)
        if parent:
            reference = self.evaluate(parent).get("variablesReference", 0)
        else:
            reference = self.scope("globals")
        if not reference:
            raise NotShown("no variables view of %s" % (parent or "the globals"))
        # the entry as the view lists it (LLDB lists a global of a C++ unit
        # as "::plot1")
        listed = [v["name"] for v in self.adapter.request(
            "variables", variablesReference=reference).get("variables", [])]
        match = [n for n in listed if n == name or n == "::" + name]
        if not match:
            raise NotShown("the view of %s lists no %s" % (parent or "the globals", name))
        self.adapter.request("setVariable", variablesReference=reference, name=match[0], value=value)

    def threads(self):
        return len(self.adapter.request("threads").get("threads", []))

    def location(self):
        return routine_name(self.frames()[0].get("name"))

    def address(self, symbol):
        body = self.evaluate("(unsigned long)&%s" % symbol)
        number = driver_base.parse_number(body.get("result", "").split()[0])
        if not isinstance(number, int):
            raise NotShown("no address for %s: %s" % (symbol, body.get("result")))
        return number & 0xFFFFFFFF

    def poke(self, address, data):
        self.evaluate("`memory write 0x%x %s" % (address, " ".join("0x%02x" % b for b in data)), "repl")

    def close(self):
        try:
            self.adapter.request("disconnect", terminateDebuggee=self.target["kind"] == "native")
        except NotShown:
            pass
        self.adapter.close()


def main():
    driver = Dap(driver_base.load_plan(), sys.argv[1])
    driver_base.save_report(driver.run())


if __name__ == "__main__":
    main()
