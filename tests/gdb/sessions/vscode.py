"""The checkout's VS Code set-ups (.vscode/tasks.json, .vscode/launch.json),
read as VS Code reads them, for the sessions that drive them: ${workspaceFolder}
is the checkout, and the server's address 127.0.0.1:3333 that they name
becomes the address of the server a session started.

The server is started from the shipped task's arguments, with the simulator
and image the test names (the checked build) and a free port.
"""
import json
import os
import re
import subprocess
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
ADDRESS = "127.0.0.1:3333"
SERVER_TASK = "sieve-sim --gdb"


def _load(name):
    with open(os.path.join(ROOT, ".vscode", name)) as f:
        return json.load(f)


def substitute(value, address):
    """${workspaceFolder} and the server's address, in strings, lists and objects."""
    if isinstance(value, str):
        return value.replace("${workspaceFolder}", ROOT).replace(ADDRESS, address)
    if isinstance(value, list):
        return [substitute(v, address) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, address) for k, v in value.items()}
    return value


def configuration(kind):
    """The launch configuration of that debug type ("lldb-vscode", "cppdbg")."""
    found = [c for c in _load("launch.json")["configurations"] if c.get("type") == kind]
    if len(found) != 1:
        raise RuntimeError("launch.json has %d configurations of type %s" % (len(found), kind))
    return found[0]


def server_task():
    found = [t for t in _load("tasks.json")["tasks"] if t.get("label") == SERVER_TASK]
    if len(found) != 1:
        raise RuntimeError("tasks.json has %d tasks labelled %r" % (len(found), SERVER_TASK))
    return found[0]


def start_server(sim, image, prefix="sieve-sim-vscode-"):
    """Starts the server as the shipped task does, on a free port: returns
    (process, address, log path). The task's own simulator and image must be
    the build's (build/host/sim/sieve-sim, build/sieve.elf)."""
    task = server_task()
    args = substitute(task["args"], "127.0.0.1:0")
    command = substitute(task["command"], "")
    if not os.path.isfile(command):
        raise RuntimeError("the task runs %s, which the build did not make" % command)
    built_image = os.path.join(ROOT, "build", "sieve.elf")
    if built_image not in args:
        raise RuntimeError("the task does not serve %s: %r" % (built_image, args))
    args = [image if a == built_image else a for a in args]
    log = tempfile.NamedTemporaryFile(prefix=prefix, suffix=".log", delete=False)
    proc = subprocess.Popen([sim] + args, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, cwd=ROOT)
    # What the task's problem matcher waits for before the debugger attaches.
    ready = re.compile(task["problemMatcher"]["background"]["endsPattern"].encode() +
                       rb"([0-9.]+:\d+)", re.M)
    for _ in range(200):
        with open(log.name, "rb") as f:
            m = ready.search(f.read())
        if m:
            return proc, m.group(1).decode(), log.name
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    with open(log.name) as f:
        raise RuntimeError("the server did not say it listens:\n" + f.read())
