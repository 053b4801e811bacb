"""Starting and stopping the board simulator's debugger server, for the
scripts in tools/, the tests and the conformance kit."""
import re
import subprocess
import tempfile
import time


def start(sim, image, prefix="sieve-sim-", options=()):
    """Starts `sim --gdb` (and `options`) on a free loopback port, with
    `image` (none when it is empty); returns (process, port, log path)."""
    log = tempfile.NamedTemporaryFile(prefix=prefix, suffix=".log", delete=False)
    proc = subprocess.Popen([sim, "--gdb", "127.0.0.1:0", *options] + ([image] if image else []),
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    # A checked build on a busy machine can take a few seconds to listen.
    for _ in range(400):
        with open(log.name, "rb") as f:
            m = re.search(rb"listening on [0-9.]+:(\d+)", f.read())
        if m:
            return proc, int(m.group(1)), log.name
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    stop(proc)
    with open(log.name) as f:
        raise RuntimeError("the simulator did not start its debugger server:\n" + f.read())


def stop(proc, seconds=5):
    """Ends a process that may still run: SIGTERM, then SIGKILL when it has
    not ended after `seconds`."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
