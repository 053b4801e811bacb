"""Board commands for LLDB and sieve-sim --gdb:

    board-connect HOST:PORT   the image's sections at the addresses it is
                              linked for (the board runs it there), then
                              gdb-remote, returning once LLDB has taken in
                              the stop the server reports on connecting
    monitor TEXT              the server's monitor command, its reply as text
                              (LLDB's `process plugin packet monitor` prints
                              the hex it came in)

    command script import tools/board_lldb.py     (make debug-lldb does this)
"""
import time

import lldb

# The triple to create the target with, so that LLDB's expressions may run
# code on the board: for a triple without an operating system (the image's
# own, arm-none-eabi) LLDB takes its static dynamic-loader plugin, which
# turns running code in the target off; with this one it takes the POSIX
# plugin, which finds no dynamic linker and leaves the image alone. The
# expression's code goes into memory the server gives out (_M, the board's
# debugger region) and runs on the core.
TRIPLE = "armv7-unknown-linux-eabi"

# How long `monitor` waits for the process to settle after a connect: the
# server stops the cores at once, but LLDB takes in that first stop on a
# thread of its own, and a packet sent before it has would cross it.
SETTLE_S = 20


def reply_text(output):
    """The reply's text from what `process plugin packet monitor` printed."""
    if "response:" not in output:
        return output
    reply = output.split("response:", 1)[1].strip()
    if reply == "OK":
        return ""
    if reply.startswith("E"):
        return "error: the server answered %s\n" % reply
    try:
        return bytes.fromhex(reply).decode("utf-8", errors="replace")
    except ValueError:
        return reply + "\n"


def board_connect(debugger, command, result, _internal_dict):
    # In asynchronous mode (lldb-vscode's) `gdb-remote` returns while LLDB
    # still handles the first stop on another thread; a command sent in that
    # window (a monitor packet, the adapter's own requests) can leave LLDB
    # waiting for ever. Connected synchronously, the stop is handled here.
    target = debugger.GetSelectedTarget()
    if target.IsValid() and target.GetNumModules() > 0:
        # The dynamic-loader plugin of a target created for an operating
        # system (see TRIPLE) does not place a bare-metal image itself.
        target.SetModuleLoadAddress(target.GetModuleAtIndex(0), 0)
    was_async = debugger.GetAsync()
    debugger.SetAsync(False)
    out = lldb.SBCommandReturnObject()
    try:
        debugger.GetCommandInterpreter().HandleCommand("gdb-remote " + command, out)
    finally:
        debugger.SetAsync(was_async)
    if not out.Succeeded():
        result.SetError(out.GetError())
        return
    settle(debugger)
    result.PutCString(out.GetOutput().rstrip("\n"))


def settle(debugger):
    process = debugger.GetSelectedTarget().GetProcess()
    deadline = time.monotonic() + SETTLE_S
    while process.IsValid() and process.GetState() in (lldb.eStateConnected, lldb.eStateAttaching,
                                                        lldb.eStateLaunching, lldb.eStateInvalid) \
            and time.monotonic() < deadline:
        time.sleep(0.02)


def monitor(debugger, command, result, _internal_dict):
    settle(debugger)
    out = lldb.SBCommandReturnObject()
    debugger.GetCommandInterpreter().HandleCommand("process plugin packet monitor " + command, out)
    if not out.Succeeded():
        result.SetError(out.GetError() or "monitor: no process connected (gdb-remote HOST:PORT first)")
        return
    result.PutCString(reply_text(out.GetOutput()).rstrip("\n"))


def __lldb_init_module(debugger, _internal_dict):
    debugger.HandleCommand("command script add -o -f %s.monitor monitor" % __name__)
    debugger.HandleCommand("command script add -o -f %s.board_connect board-connect" % __name__)
