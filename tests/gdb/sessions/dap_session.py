#!/usr/bin/python3
"""The Debug Adapter Protocol as VS Code speaks it: the shipped attach
configuration for lldb-vscode-16 (.vscode/launch.json, type lldb-vscode)
sent as VS Code sends it, against the server started as the shipped task
starts it.

initialize, attach (the configuration's attributes), a function breakpoint
in func8, configurationDone (the adapter continues the board); stopped in
func8, core 1 started from the debug console, func8 again; the variables
view's vbfield and stra1; evaluate in the debug console and the watch view;
func13(1, 2, 3) and an assignment run on the core; both cores in the
threads list; disconnect, the server still there.

    SIEVE_SIM=... SIEVE_IMAGE=... [LLDB_VSCODE=lldb-vscode-16] python3 dap_session.py
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, check_eq, session  # noqa: E402
import vscode  # noqa: E402

# The conformance kit's client, the one that ships.
sys.path.append(os.path.join(vscode.ROOT, "conformance", "drivers"))
from dap_client import Adapter, DapError  # noqa: E402

SIM = os.environ.get("SIEVE_SIM", os.path.join(vscode.ROOT, "build/host/sim/sieve-sim"))
IMAGE = os.environ.get("SIEVE_IMAGE", os.path.join(vscode.ROOT, "build/sieve.elf"))
ADAPTER = os.environ.get("LLDB_VSCODE", "lldb-vscode-16")

# vbfield after func8 has run once, as LLDB shows it: all ones in each member.
VBFIELD = {"a": "-1", "b": "-1", "c": "-1", "d": "-1", "e": "-1", "f": "-1", "g": "-1", "h": "-1",
           "i": "-1", "j": "-1", "k": "1", "l": "3", "m": "65535", "n": "-1", "o": "'\\xff'",
           "p": "-1", "q": "'?'", "r": "'\\x01'"}

state = {}


def variables(dap, reference):
    """A variables reference's children by name (unnamed bit-field padding,
    <null>, left out;
    LLDB names globals as ::vbfield)."""
    body = dap.request("variables", variablesReference=reference)
    return {v["name"].lstrip(":"): v for v in body["variables"]
            if v.get("name") and v["name"] != "<null>"}


def monitor(dap, command):
    """A monitor command from the debug console (the configuration's
    tools/board_lldb.py gives LLDB `monitor`); what it printed."""
    return dap.request("evaluate", expression="`monitor " + command, context="repl").get("result", "")


def stopped_in(dap, function):
    stop = dap.event("stopped")
    thread = stop["body"]["threadId"]
    frames = dap.request("stackTrace", threadId=thread, levels=5)["stackFrames"]
    top = frames[0] if frames else {}
    check(stop["body"].get("reason") == "breakpoint" and function in top.get("name", ""),
          "stopped at the breakpoint in %s: %r %r" % (function, stop["body"], top.get("name")))
    return thread, top


def body():
    proc, address, log = vscode.start_server(SIM, IMAGE, prefix="sieve-sim-dap-")
    state["server"], state["log"] = proc, log
    config = vscode.substitute(vscode.configuration("lldb-vscode"), address)
    check("board-connect " + address in config["attachCommands"],
          "the configuration attaches to the task's server: %r" % config["attachCommands"])
    dap = Adapter([shutil.which(ADAPTER) or ADAPTER])
    state["client"] = dap

    dap.request("initialize", clientID="vscode", adapterID=config["type"], pathFormat="path",
                linesStartAt1=True, columnsStartAt1=True, supportsVariableType=True)
    attach = dap.send("attach", **config)
    dap.event("initialized", request=attach)
    body = dap.request("setFunctionBreakpoints", breakpoints=[{"name": "func8"}])
    bp = body["breakpoints"][0] if body.get("breakpoints") else {}
    check(bp.get("verified") and bp.get("source", {}).get("path") == "demo/sieve.cpp",
          "the breakpoint in func8 is resolved in demo/sieve.cpp: %r" % bp)
    dap.request("configurationDone")
    dap.response(attach)
    thread, top = stopped_in(dap, "func8")
    check_eq((top.get("source", {}).get("path"), top.get("line")), ("demo/sieve.cpp", 392),
             "func8's first line, by the source the image names")
    check(os.path.isfile(os.path.join(config["debuggerRoot"], top.get("source", {}).get("path", "?"))),
          "the source is found from debuggerRoot")

    # Core 1, started from the debug console (an LLDB command after a backtick).
    text = monitor(dap, "start-secondary")
    check("second core (core 1) started" in text, "start-secondary: %r" % text)
    dap.request("continue", threadId=thread)
    thread, top = stopped_in(dap, "func8")
    frame = top.get("id")

    # The variables view: the globals scope, vbfield and stra1 opened.
    scopes = {s["name"]: s for s in dap.request("scopes", frameId=frame)["scopes"]}
    check("Globals" in scopes, "a globals scope: %r" % sorted(scopes))
    globals_ = variables(dap, scopes["Globals"]["variablesReference"])
    check("vbfield" in globals_ and "stra1" in globals_, "vbfield and stra1 among the globals: %r" % sorted(globals_))
    members = variables(dap, globals_["vbfield"]["variablesReference"])
    check_eq({k: v["value"] for k, v in members.items()}, VBFIELD, "vbfield's members")
    stra1 = variables(dap, globals_["stra1"]["variablesReference"])
    check_eq(sorted(stra1), ["[%d]" % i for i in range(10)], "stra1's ten records")
    last = variables(dap, stra1["[9]"]["variablesReference"])
    check_eq(sorted(last), ["count", "field1", "field2", "left", "right", "word"], "struct1's members")
    check_eq((last.get("count", {}).get("value"), last.get("left", {}).get("value")),
             ("0", "0x00000000"), "stra1[9] is zero and null")

    # The watch view: a member by its path.
    r = dap.request("evaluate", expression="vbfield.e", frameId=frame, context="watch")
    check_eq(r.get("result"), "-1", "watch vbfield.e")
    try:
        dap.request("evaluate", expression="nosuchvariable", frameId=frame, context="watch")
        check(False, "an unknown name is an error")
    except DapError as e:
        check("nosuchvariable" in str(e) and "macro redefined" not in str(e),
              "the error names the unknown name, and comes first: %s" % str(e)[:300])

    # The debug console: expressions that LLDB compiles and runs on the core,
    # from memory the server gives out (a call, a bit-field member read by
    # code, an assignment).
    for expression, want in (("func13(1, 2, 3)", "13583"), ("(int)vbfield.e", "-1"), ("period = 100", "100")):
        try:
            r = dap.request("evaluate", expression=expression, frameId=frame, context="repl")
            check_eq(r.get("result"), want, "evaluate " + expression)
        except DapError as e:
            check(False, "evaluate %s: %s" % (expression, str(e)[:300]))
    r = dap.request("evaluate", expression="period", frameId=frame, context="watch")
    check_eq(r.get("result"), "100", "period after the assignment")

    # Both cores in the threads list.
    threads = dap.request("threads")["threads"]
    check_eq(len(threads), 2, "two threads: %r" % threads)
    for t in threads:
        frames = dap.request("stackTrace", threadId=t["id"], levels=1)["stackFrames"]
        name = frames[0]["name"] if frames else None
        want = ("func8",) if t["id"] == thread else ("background", "_start_secondary")
        check(name is not None and any(w in name for w in want), "thread %r at %r" % (t, name))

    dap.request("disconnect", terminateDebuggee=False)
    check(proc.poll() is None, "the server is still there after the disconnect")


def main():
    return session(body, state, lambda: ("adapter's console", "".join(state["client"].output)[-6000:]))


if __name__ == "__main__":
    sys.exit(main())
