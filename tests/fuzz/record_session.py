"""Records the bytes that gdb-multiarch sends to the simulator's debugger
server in a typical session, as seeds for the fuzz targets that read a
connection (framing, session, board_session).

  python3 tests/fuzz/record_session.py SIEVE_SIM IMAGE OUT_DIR

gdb talks to a relay that passes everything to `SIEVE_SIM --gdb` and keeps
what gdb sent: OUT_DIR/gdb-session.bin (the whole stream) and one file per
kind of packet (the first of each), so that the fuzzer starts from the
protocol as gdb speaks it.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

SIM, IMAGE, OUT = sys.argv[1], sys.argv[2], sys.argv[3]

COMMANDS = [
    "set pagination off", "set confirm off",
    "target remote 127.0.0.1:%(port)d",
    "load", "monitor reset halt", "maintenance flush register-cache",
    "info registers", "stepi", "stepi", "x/4i $pc",
    "break main", "continue", "break func8", "continue", "bt", "info frame",
    "finish", "p flags", "p/x ast", "set var period = 16", "watch mcount", "continue",
    "delete", "tbreak sieve", "continue", "info threads", "monitor start-secondary",
    "maintenance flush register-cache", "info threads", "thread 2", "stepi", "thread 1",
    "x/16xw 0", "p $cpsr", "monitor watchdog", "monitor vector-catch on", "monitor help",
    "call func13(1, 2, 3)", "detach",
]


def relay(listener, server_port, record):
    client, _ = listener.accept()
    upstream = socket.create_connection(("127.0.0.1", server_port))

    def pump(src, dst, keep):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                break
            if not data:
                break
            if keep:
                record.append(data)
            try:
                dst.sendall(data)
            except OSError:
                break
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    t = threading.Thread(target=pump, args=(upstream, client, False), daemon=True)
    t.start()
    pump(client, upstream, True)
    t.join(5)


def main():
    os.makedirs(OUT, exist_ok=True)
    log = tempfile.NamedTemporaryFile(prefix="sieve-sim-", suffix=".log")
    proc = subprocess.Popen([SIM, "--gdb", "127.0.0.1:0", IMAGE], stdout=log, stderr=subprocess.STDOUT)
    port = None
    for _ in range(200):
        m = re.search(rb"listening on [0-9.]+:(\d+)", open(log.name, "rb").read())
        if m:
            port = int(m.group(1))
            break
        time.sleep(0.05)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    record = []
    t = threading.Thread(target=relay, args=(listener, port, record), daemon=True)
    t.start()
    args = ["gdb-multiarch", "-nx", "-batch", IMAGE]
    for c in COMMANDS:
        args += ["-ex", c % {"port": listener.getsockname()[1]}]
    subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    t.join(10)
    proc.terminate()
    proc.wait(5)
    stream = b"".join(record)
    with open(os.path.join(OUT, "gdb-session.bin"), "wb") as f:
        f.write(stream)
    seen = set()
    for packet in re.findall(rb"\$[^#$]*#[0-9a-fA-F]{2}", stream):
        kind = re.match(rb"\$([a-zA-Z?]+)", packet)
        key = kind.group(1)[:12].decode() if kind else "other"
        if key in seen:
            continue
        seen.add(key)
        name = "packet-" + re.sub(r"[^A-Za-z0-9]", "_", key)
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(b"+" + packet)
    print("recorded %d bytes, %d kinds of packet into %s" % (len(stream), len(seen), OUT))


main()
