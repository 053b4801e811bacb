"""The simulator's debugger server with a client that stops reading: a
second client is refused at once, SIGTERM ends the server promptly with
status 0, and the log says what happened.

usage: stalled_client.py SIEVE_SIM IMAGE
"""
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

SIM, IMAGE = sys.argv[1], sys.argv[2]
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def frame(payload):
    return b"$%s#%02x" % (payload, sum(payload) & 0xFF)


with tempfile.NamedTemporaryFile(prefix="sieve-sim-", suffix=".log") as log:
    proc = subprocess.Popen([SIM, "--gdb", "127.0.0.1:0", IMAGE], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT)

    def text():
        with open(log.name, "rb") as f:
            return f.read().decode(errors="replace")

    port = None
    for _ in range(200):
        m = re.search(r"listening on [0-9.]+:(\d+)", text())
        if m:
            port = int(m.group(1))
            break
        time.sleep(0.05)
    if port is None:
        print("FAIL: the server did not start: " + text())
        proc.kill()
        sys.exit(1)

    # The stalled client: 8 KiB reads requested over and over, no reply read,
    # and the board set running so that the server has work of its own.
    stalled = socket.create_connection(("127.0.0.1", port))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.setblocking(False)
    sent = 0
    try:
        stalled.send(b"+" + frame(b"c"))
        for _ in range(5000):
            stalled.send(frame(b"m0,2000"))
            sent += 1
    except BlockingIOError:
        pass
    check(sent > 0, "the stalled client got %d requests in before its socket filled" % sent)

    second = socket.create_connection(("127.0.0.1", port), timeout=5)
    start = time.monotonic()
    got = b""
    took = None
    try:
        while True:
            chunk = second.recv(4096)
            if not chunk:
                break
            if took is None:
                took = time.monotonic() - start
            got += chunk
    except socket.timeout:
        pass
    check(b"already attached (from 127.0.0.1:" in got,
          "a second client is refused with the reason while the first stalls (after %s s): %r"
          % ("%.2f" % took if took is not None else "-", got[:120]))

    start = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        status = proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = None
    took = time.monotonic() - start
    check(status == 0, "SIGTERM ends the server with status 0 (status %s after %.2f s)" % (status, took))
    check("debugger server stopped" in text(), "the log says the server stopped")
    stalled.close()
    second.close()
    if failures:
        print("--- server log ---\n" + text())

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
