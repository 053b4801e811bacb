#!/usr/bin/python3
"""gdb/MI as an IDE drives it: the shipped VS Code configuration for
gdb-multiarch through the C/C++ extension (.vscode/launch.json, type cppdbg)
run the way the extension runs it, against the server started as the shipped
task starts it.

The extension starts miDebuggerPath with miDebuggerArgs in cwd, sends the
setupCommands (MI commands as they are, others through the console),
-file-exec-and-symbols, -target-select remote, the postRemoteConnectCommands,
its breakpoints and -exec-continue. Then, as a person's clicks would: stop in
func8, start core 1 from the debug console, stop in func8 again, expand
vbfield and stra1 in the variables view (-var-create, -var-list-children),
evaluate func13(1, 2, 3), list the threads (-thread-info), detach.

    SIEVE_SIM=... SIEVE_IMAGE=... python3 mi_session.py
"""
import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, check_eq, session  # noqa: E402
import vscode  # noqa: E402

# The conformance kit's client, the one that ships.
sys.path.append(os.path.join(vscode.ROOT, "conformance", "drivers"))
from mi_client import Mi, MiError, quote  # noqa: E402

SIM = os.environ.get("SIEVE_SIM", os.path.join(vscode.ROOT, "build/host/sim/sieve-sim"))
IMAGE = os.environ.get("SIEVE_IMAGE", os.path.join(vscode.ROOT, "build/sieve.elf"))

# vbfield after func8 has run once (all ones in each member), as gdb shows it.
VBFIELD = {"a": "-1", "b": "-1", "c": "-1", "d": "-1", "e": "-1", "f": "-1", "g": "-1", "h": "-1",
           "i": "-1", "j": "-1", "k": "1", "l": "3", "m": "65535", "n": "-1", "o": "255 '\\377'",
           "p": "-1", "q": "63 '?'", "r": "1 '\\001'"}

state = {}


def start_like_the_extension(config, address):
    gdb = Mi([config["miDebuggerPath"]] + shlex.split(config.get("miDebuggerArgs", "")),
             cwd=config["cwd"])
    state["client"] = gdb
    for setup in config.get("setupCommands", []):
        text = setup["text"]
        try:
            if text.startswith("-"):
                gdb.command(text)
            else:
                gdb.command("-interpreter-exec console " + quote(text))
        except MiError as e:
            check(setup.get("ignoreFailures", False), "setup command %r: %s" % (text, e))
    gdb.command("-file-exec-and-symbols " + quote(config["program"]))
    cls, _ = gdb.command("-target-select remote " + config["miDebuggerServerAddress"])
    check_eq(cls, "connected", "-target-select remote " + address)
    gdb.wait_stopped()  # where the connection found the core
    for command in config.get("postRemoteConnectCommands", []):
        gdb.console_command(command["text"])
    return gdb


def children(gdb, var):
    """The children of a variable object by expression, looking through the
    public/private groups that gdb makes for a C++ class."""
    _, r = gdb.command("-var-list-children --all-values " + var)
    out = {}
    for item in r.get("children", []):
        child = item["child"]
        if child["exp"] in ("public", "private", "protected"):
            out.update(children(gdb, child["name"]))
        else:
            out[child["exp"]] = child
    return out


def body():
    proc, address, log = vscode.start_server(SIM, IMAGE, prefix="sieve-sim-mi-")
    state["server"], state["log"] = proc, log
    config = vscode.substitute(vscode.configuration("cppdbg"), address)
    check_eq(config["miDebuggerServerAddress"], address, "the configuration attaches to the task's server")
    gdb = start_like_the_extension(config, address)

    # After `load` and the reset the configuration asks for: at the reset vector.
    _, r = gdb.command("-data-evaluate-expression $pc")
    check(r["value"].split()[-2:] == ["0xa00000", "<isr_vector_base>"], "halted at the reset vector: %r" % r["value"])

    _, r = gdb.command("-break-insert -f func8")
    check_eq(r["bkpt"]["func"], "func8()", "breakpoint in func8")
    check_eq(r["bkpt"]["file"], "demo/sieve.cpp", "the source as the image names it")
    check(os.path.samefile(r["bkpt"]["fullname"], os.path.join(vscode.ROOT, "demo/sieve.cpp")),
          "gdb finds the source in the checkout: %r" % r["bkpt"]["fullname"])
    gdb.command("-exec-continue")
    stop = gdb.wait_stopped()
    check_eq((stop.get("reason"), stop["frame"]["func"]), ("breakpoint-hit", "func8"), "stopped in func8")

    # Core 1, started from the debug console.
    text = gdb.console_command("board-start-secondary")
    check("second core (core 1) started" in text, "board-start-secondary: %r" % text)
    gdb.command("-exec-continue")
    stop = gdb.wait_stopped()
    check_eq((stop.get("reason"), stop["frame"]["func"], stop.get("thread-id")),
             ("breakpoint-hit", "func8", "1"), "stopped in func8 again, on core 0")

    # The variables view: vbfield as func8 left it on the first pass.
    _, r = gdb.command("-var-create - * vbfield")
    check_eq(r["type"], "bfield", "vbfield's type")
    members = children(gdb, r["name"])
    check_eq(sorted(members), sorted(VBFIELD), "vbfield's members")
    check_eq({k: v.get("value") for k, v in members.items()}, VBFIELD, "vbfield's members' values")
    check_eq(members.get("e", {}).get("type"), "int", "vbfield.e is an int bit field")

    _, r = gdb.command("-var-create - * stra1")
    check_eq((r["type"], r["numchild"]), ("structarray", "10"), "stra1: ten records")
    elements = children(gdb, r["name"])
    check_eq(sorted(elements, key=int), [str(i) for i in range(10)], "stra1's elements")
    last = children(gdb, elements["9"]["name"])
    check_eq(sorted(last), ["count", "field1", "field2", "left", "right", "word"], "struct1's members")
    # A null pointer shows the symbol at 0x0, RAM's first word: watchdogTrigger.
    check_eq((last["count"]["value"], last["left"]["value"]), ("0", "0x0 <watchdogTrigger>"),
             "stra1[9] is zero and null")

    # The watch and debug console's expressions, a call on the board among them.
    for expression, want in (("func13(1, 2, 3)", "13583"), ("vbfield.e", "-1"), ("stra1[3].count", "0")):
        _, r = gdb.command("-data-evaluate-expression " + quote(expression))
        check_eq(r["value"], want, expression)
    try:
        gdb.command("-data-evaluate-expression nosuchvariable")
        check(False, "an unknown name is an error")
    except MiError as e:
        check("No symbol \"nosuchvariable\"" in str(e), "the error says what: %s" % e)

    # Both cores as threads: core 0 in func8, core 1 in its counting loop.
    _, r = gdb.command("-thread-info")
    threads = {t["id"]: t for t in r["threads"]}
    check_eq(sorted(threads), ["1", "2"], "two threads")
    check_eq(r.get("current-thread-id"), "1", "the stopped core is the current thread")
    if "1" in threads and "2" in threads:
        check_eq(threads["1"]["frame"]["func"], "func8", "thread 1 is core 0 in func8")
        check(threads["2"]["frame"]["func"] in ("background", "_start_secondary"),
              "thread 2 is core 1 in background: %r" % threads["2"]["frame"])
    _, r = gdb.command("-thread-select 2")
    check(r["frame"]["func"] in ("background", "_start_secondary"), "-thread-select 2: %r" % r["frame"])
    gdb.command("-thread-select 1")

    gdb.command("-target-detach")
    check(proc.poll() is None, "the server is still there after the detach")


def main():
    return session(body, state, lambda: ('gdb/MI transcript', "\n".join(state["client"].transcript[-200:])))


if __name__ == "__main__":
    sys.exit(main())
