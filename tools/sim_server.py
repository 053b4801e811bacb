"""Starting the board simulator's debugger server for the scripts in tools/."""
import re
import subprocess
import tempfile
import time


def start(sim, image, prefix="sieve-sim-", options=()):
    """Starts `sim --gdb` (and `options`) on a free loopback port; returns (process, port, log path)."""
    log = tempfile.NamedTemporaryFile(prefix=prefix, suffix=".log", delete=False)
    proc = subprocess.Popen([sim, "--gdb", "127.0.0.1:0", *options, image], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT)
    for _ in range(200):
        with open(log.name, "rb") as f:
            m = re.search(rb"listening on [0-9.]+:(\d+)", f.read())
        if m:
            return proc, int(m.group(1)), log.name
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    with open(log.name) as f:
        raise RuntimeError("the simulator did not start its debugger server:\n" + f.read())
