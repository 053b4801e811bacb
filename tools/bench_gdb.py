"""Debugger round trips, timed from inside gdb-multiarch: single steps, continues
to a breakpoint hit once per pass, and memory reads; against the simulator's
server and, for reference, QEMU's built-in one on the same image.

Run by the bench-gdb target:
  gdb-multiarch -nx -batch -x tools/bench_gdb.py
with SIEVE_SIM, SIEVE_IMAGE (the image without the watchdog device, which QEMU
lacks) and optionally BENCH_SCALE (1 = default counts).
"""
import os
import sys
import shutil
import socket
import subprocess
import threading
import time

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_server  # noqa: E402

SIM = os.environ["SIEVE_SIM"]
IMAGE = os.environ["SIEVE_IMAGE"]
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
STEPS = int(2000 * SCALE)
CONTINUES = int(200 * SCALE)
READS = int(200 * SCALE)
READ_SIZE = 0x4000
CONTINUE_LIMIT_S = 30


def run(command):
    return gdb.execute(command, to_string=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sim():
    proc, port, _ = sim_server.start(SIM, IMAGE, "bench-sim-")
    return proc, port, True


def start_qemu():
    qemu = shutil.which("qemu-system-arm")
    if not qemu:
        return None
    port = free_port()
    proc = subprocess.Popen([qemu, "-M", "none", "-cpu", "cortex-r5", "-m", "16M", "-nographic",
                             "-S", "-gdb", "tcp:127.0.0.1:%d" % port,
                             "-device", "loader,file=" + IMAGE],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            # That probe was the server's one connection; give it time to
            # take the next.
            time.sleep(0.2)
            return proc, port, False
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("QEMU did not open its debugger port")


def measure(name, started):
    proc, port, ours = started
    try:
        run("target remote 127.0.0.1:%d" % port)
        if ours:
            run("load")
            run("monitor reset halt")
            run("maintenance flush register-cache")
        run("tbreak main")
        run("continue")
        figures = {}

        t = time.perf_counter()
        for _ in range(STEPS):
            gdb.execute("stepi", to_string=True)
        figures["stepi"] = STEPS / (time.perf_counter() - t)

        inferior = gdb.selected_inferior()
        t = time.perf_counter()
        for _ in range(READS):
            inferior.read_memory(0, READ_SIZE)
        figures["read"] = READS * READ_SIZE / (time.perf_counter() - t)

        # A server that never reports the stop would hold gdb for ever: past
        # the time limit the server is ended and the figure is missing.
        timer = threading.Timer(CONTINUE_LIMIT_S, proc.kill)
        timer.start()
        try:
            run("break sieve")
            run("continue")
            t = time.perf_counter()
            for _ in range(CONTINUES):
                gdb.execute("continue", to_string=True)
            figures["continue"] = CONTINUES / (time.perf_counter() - t)
            stopped_at = gdb.selected_frame().name()
            if stopped_at != "sieve":
                print("bench-gdb: %s: continue stopped in %s, not at the breakpoint in sieve"
                      % (name, stopped_at))
                figures["continue"] = None
            run("delete")
            run("detach")
        except gdb.error as e:
            print("bench-gdb: %s: continues did not finish: %s" % (name, e))
            figures["continue"] = None
        finally:
            timer.cancel()
        return figures
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()


def main():
    for setting in ("pagination off", "confirm off", "height 0", "suppress-cli-notifications on"):
        run("set " + setting)
    # Every read goes to the server, not to gdb's caches.
    run("set remotecache off")
    run("set stack-cache off")
    run("set code-cache off")
    run("file " + IMAGE)
    ours = measure("sieve-sim", start_sim())
    started = start_qemu()
    theirs = measure("qemu", started) if started else None

    rows = [("stepi", "stepi per second", 1.0),
            ("continue", "continues to a once-per-pass breakpoint per second", 1.0),
            ("read", "memory read, KiB per second (16 KiB reads)", 1 / 1024.0)]
    print("bench-gdb: %d stepi, %d continues, %d reads of %d bytes" % (STEPS, CONTINUES, READS,
                                                                      READ_SIZE))
    print("%-52s %12s %12s %8s" % ("", "sieve-sim", "qemu", "ratio"))
    def cell(v):
        return "%12.1f" % v if v is not None else "%12s" % "n/a"
    for key, label, unit in rows:
        a = ours.get(key)
        b = theirs.get(key) if theirs else None
        a = a * unit if a is not None else None
        b = b * unit if b is not None else None
        ratio = "%8.2f" % (a / b) if a is not None and b else "%8s" % "n/a"
        print("%-52s %s %s %s" % (label, cell(a), cell(b), ratio))


try:
    main()
except Exception as e:  # noqa: BLE001 - report and fail the target
    print("bench-gdb failed: %s" % e)
    os._exit(1)
os._exit(0)
