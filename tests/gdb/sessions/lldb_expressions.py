#!/usr/bin/python3
"""LLDB's expressions through its command line (lldb-16), as make debug-lldb
sets it up (the target's triple and board-connect of tools/board_lldb.py):
the evaluator compiles code that runs on the core, in memory the server
gives out (_M/_m), for a bit-field member, a call and an assignment; an
error is the first thing LLDB prints about an expression.

    SIEVE_SIM=... SIEVE_IMAGE=... [LLDB=lldb-16] python3 lldb_expressions.py
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, check_eq, session  # noqa: E402
import vscode  # noqa: E402

sys.path.insert(0, os.path.join(vscode.ROOT, "tools"))
import board_lldb  # noqa: E402  (TRIPLE only: the module's commands need LLDB)
import sim_server  # noqa: E402

SIM = os.environ.get("SIEVE_SIM", os.path.join(vscode.ROOT, "build/host/sim/sieve-sim"))
IMAGE = os.environ.get("SIEVE_IMAGE", os.path.join(vscode.ROOT, "build/sieve.elf"))
LLDB = os.environ.get("LLDB", "lldb-16")

state = {}

COMMANDS = [
    "breakpoint set --name func8",
    "process continue",
    "process continue",                # the second pass: func8 ran once
    "p vbfield.e",
    "p func13(1, 2, 3)",
    "expr period = 100",
    "p period",
    "memory region 0x70000000",
    "p nosuchvariable",                # --batch stops here; the server sees the session end
]


def answers(output):
    """What LLDB printed after each command, by command."""
    out, current = {}, None
    for line in output.splitlines():
        m = re.match(r"^\(lldb\) (.*)$", line)
        if m:
            current = m.group(1)
            out[current] = []
        elif current is not None and "no plugin for the language \"assembler\"" not in line:
            # (that warning, about crt0.S's frames, comes when LLDB first looks at them)
            out[current].append(line)
    return out


def body():
    proc, port, log = sim_server.start(SIM, IMAGE, prefix="sieve-sim-lldbx-")
    state["server"], state["log"] = proc, log
    argv = [LLDB, "--no-lldbinit", "--batch",
            "-o", "target create --arch %s %s" % (board_lldb.TRIPLE, IMAGE),
            "-o", "command script import " + os.path.join(vscode.ROOT, "tools", "board_lldb.py"),
            "-o", "board-connect 127.0.0.1:%d" % port]
    for c in COMMANDS:
        argv += ["-o", c]
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=120, cwd=vscode.ROOT)
    state["output"] = result.stdout
    said = answers(state["output"])
    first = lambda command: next((l for l in said.get(command, []) if l.strip()), "")  # noqa: E731
    check_eq(first("p vbfield.e"), "(int) $0 = -1", "p vbfield.e")
    check_eq(first("p func13(1, 2, 3)"), "(int) $1 = 13583", "p func13(1, 2, 3)")
    check_eq(first("expr period = 100"), "(int) $2 = 100", "expr period = 100")
    check_eq(first("p period"), "(int) $3 = 100", "period afterwards")
    region = " ".join(said.get("memory region 0x70000000", []))
    check("[0x0000000070000000-0x0000000070200000) rwx debugger" in region,
          "the server's map names the debugger's region: %r" % region)
    check_eq(first("p nosuchvariable"), "error: expression failed to parse:",
             "the error is the first thing printed")
    errors = said.get("p nosuchvariable", [])
    check(len(errors) > 1 and "use of undeclared identifier 'nosuchvariable'" in errors[1],
          "then what was wrong: %r" % errors[:3])
    check("macro redefined" not in state["output"], "no macro warnings")
    check(proc.poll() is None, "the server is still there")


def main():
    return session(body, state, lambda: ('LLDB', state.get("output", "")))


if __name__ == "__main__":
    sys.exit(main())
