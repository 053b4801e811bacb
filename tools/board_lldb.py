"""Board commands for LLDB attached to sieve-sim --gdb: `monitor TEXT` sends
the server's monitor command and prints its reply as text (LLDB's own
`process plugin packet monitor` prints the reply as the hex it came in).

    command script import tools/board_lldb.py     (make debug-lldb does this)
    monitor help
"""
import lldb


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


def monitor(debugger, command, result, _internal_dict):
    out = lldb.SBCommandReturnObject()
    debugger.GetCommandInterpreter().HandleCommand("process plugin packet monitor " + command, out)
    if not out.Succeeded():
        result.SetError(out.GetError() or "monitor: no process connected (gdb-remote HOST:PORT first)")
        return
    result.PutCString(reply_text(out.GetOutput()).rstrip("\n"))


def __lldb_init_module(debugger, _internal_dict):
    debugger.HandleCommand("command script add -o -f %s.monitor monitor" % __name__)
