"""Helpers for debugger sessions run inside gdb-multiarch.

Each session starts its own simulator with the debugger server on a free
loopback port, connects gdb to it and checks what gdb sees through its Python
API. gdb.execute drives; values, frames and symbols are read as objects, not
as printed text. A session ends with finish(), which exits gdb with status 1
when any check failed.
"""
import os
import re
import sys
import tempfile
import threading

import gdb

import checks
from checks import check, check_eq  # noqa: F401 - the sessions take them from here

SIM = os.environ.get("SIEVE_SIM", "build/host/sim/sieve-sim")
IMAGE = os.environ.get("SIEVE_IMAGE", "build/sieve.elf")  # empty: no image
# A session that hangs is ended by killing its simulator: gdb then sees the
# connection close and the script fails instead of waiting for ever.
DEADLINE_S = float(os.environ.get("SIEVE_GDB_DEADLINE", "100"))
# RAM between the primary stack and the second core's, where a session puts
# code and data of its own.
SPARE = 0x2000
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import sim_server  # noqa: E402


class Server:
    """The simulator with its debugger server, started for one session."""

    def __init__(self, extra_args=()):
        self.proc, self.port, self.log = sim_server.start(SIM, IMAGE, options=extra_args)
        self._timer = threading.Timer(DEADLINE_S, self._deadline)
        self._timer.daemon = True
        self._timer.start()

    def _deadline(self):
        print("FAIL: session took longer than %.0f s; stopping the simulator" % DEADLINE_S,
              flush=True)
        checks.failures.append("deadline")
        self.proc.kill()

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        self._timer.cancel()
        sim_server.stop(self.proc)
        os.unlink(self.log)


server = None


def run(command):
    return gdb.execute(command, to_string=True)


def attach(extra_args=(), load=True):
    """Starts a server, attaches gdb and (by default) loads the image and
    resets the board, halted at its reset vector."""
    return attach_to(Server(extra_args), load)


def attach_to(started, load=True):
    global server
    server = started
    for setting in ("pagination off", "confirm off", "height 0", "width 0",
                    "print pretty off", "remotetimeout 10"):
        run("set " + setting)
    if IMAGE:
        run("file " + IMAGE)
    else:
        run("set architecture arm")
    run("target remote 127.0.0.1:%d" % server.port)
    if load:
        run("load")
        reset_halt()
    return server


def said(command):
    """Runs a command and gives all that gdb printed for it, the report of
    the stop it ended with included (gdb writes that straight to its
    standard output, where to_string does not reach); echoes it too."""
    gdb.flush()
    sys.stdout.flush()
    with tempfile.TemporaryFile() as out:
        saved = os.dup(1)
        os.dup2(out.fileno(), 1)
        try:
            gdb.execute(command)
            gdb.flush()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        text = out.read().decode(errors="replace")
    sys.stdout.write(text)
    return text


def reset_halt():
    run("monitor reset halt")
    # The monitor changed the registers behind gdb's back.
    run("maintenance flush register-cache")


def value(expression):
    return int(gdb.parse_and_eval(expression))


def address(symbol):
    """Address of a symbol, with or without debug information."""
    return int(gdb.parse_and_eval("(unsigned int)&'%s'" % symbol))


def pc():
    return int(gdb.parse_and_eval("$pc")) & 0xFFFFFFFF


def check_spare():
    """SPARE lies outside the loaded image's data and stacks."""
    check(address("__stack_end") < SPARE < address("__stack_end_mp") - 0x600,
          "spare RAM lies outside the program's data and stacks")


def u32(expression):
    return value(expression) & 0xFFFFFFFF


def refused(command):
    """The error gdb reports for a command, or None when it went through."""
    try:
        run(command)
    except gdb.error as e:
        return str(e)
    return None


def frame_name():
    return gdb.selected_frame().name()


CORE_REGISTERS = ["r%d" % n for n in range(13)] + ["sp", "lr", "pc", "cpsr"]


def registers():
    """The selected thread's core registers, as gdb reads them."""
    frame = gdb.selected_frame()
    return [int(frame.read_register(r)) & 0xFFFFFFFF for r in CORE_REGISTERS]


SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def source_line(text, source="demo/sieve.cpp"):
    """The line of one of the image's source files (the name as its debug
    information gives it, from the top of the checkout) that holds `text`,
    which must be there exactly once."""
    with open(os.path.join(SOURCE_ROOT, source)) as f:
        found = [n + 1 for n, line in enumerate(f) if text in line]
    if len(found) != 1:
        raise RuntimeError("%r is on lines %s of %s" % (text, found, source))
    return found[0]


def run_to(location):
    """Stops at `location` (a temporary breakpoint and continue)."""
    run("tbreak " + location)
    run("continue")


def packet(text):
    """Sends `text` to the server as it stands (gdb adds only the framing)
    and gives the reply; gdb's own view of the target is not updated."""
    out = run("maint packet " + text)
    m = re.search(r'received: "(.*)"', out, re.S)
    return m.group(1) if m else ""


def le_word(hex_text):
    return int.from_bytes(bytes.fromhex(hex_text), "little")


def raw_register(thread, n):
    packet("Hg%x" % thread)
    return le_word(packet("p%x" % n))


def raw_memory(address, length):
    return bytes.fromhex(packet("m%x,%x" % (address, length)))


def finish():
    """Ends the session: detaches, stops the server and exits gdb."""
    try:
        if gdb.selected_inferior().pid != 0:
            run("detach")
    except gdb.error:
        pass
    if server:
        if checks.failures:
            print("--- simulator log ---\n" + server.text())
        server.stop()
    print("%d passed, %d failed" % (checks.passes, len(checks.failures)), flush=True)
    sys.stdout.flush()
    os._exit(1 if checks.failures else 0)


def main(body):
    """Runs a session body; an exception counts as a failure."""
    try:
        body()
    except Exception as e:  # noqa: BLE001 - any error ends the session as a failure
        import traceback
        traceback.print_exc()
        checks.failures.append("exception: %s" % e)
    finish()


class StopLog:
    """What gdb said about each stop: the event's kind and its signal."""

    def __init__(self):
        self.events = []
        gdb.events.stop.connect(self._on_stop)

    def _on_stop(self, event):
        entry = {"kind": type(event).__name__, "signal": getattr(event, "stop_signal", None),
                 "breakpoints": [b.number for b in getattr(event, "breakpoints", [])],
                 "thread": gdb.selected_thread().num if gdb.selected_thread() else None}
        self.events.append(entry)

    def last(self):
        return self.events[-1] if self.events else {}
