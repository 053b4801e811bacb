"""A debugger's side of the remote protocol, just enough to drive the
simulator's server from a test: start it, send packets, read replies."""
import os
import re
import socket
import subprocess
import tempfile
import time


def checksum(payload):
    return "%02x" % (sum(payload) & 0xFF)


def frame(payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return b"$" + payload + b"#" + checksum(payload).encode()


class Server:
    """sieve-sim --gdb on a free loopback port, with its log."""

    def __init__(self, sim, image, trace_dir=None, extra_args=()):
        self.log = tempfile.NamedTemporaryFile(prefix="sieve-sim-", suffix=".log", delete=False)
        args = [sim, "--gdb", "127.0.0.1:0", *extra_args] + (["--trace-dir", trace_dir] if trace_dir else []) + [image]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        pattern = re.compile(rb"listening on [0-9.]+:(\d+)")
        for _ in range(400):
            m = pattern.search(open(self.log.name, "rb").read())
            if m:
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                raise RuntimeError("the server did not start: " + self.text())
            time.sleep(0.05)
        else:
            raise RuntimeError("the server did not start: " + self.text())
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        self.pending = b""
        self.no_ack = False  # set once QStartNoAckMode is answered

    def text(self):
        return open(self.log.name, "rb").read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_byte(self):
        while not self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.pending += chunk
        b, self.pending = self.pending[:1], self.pending[1:]
        return b

    def ack(self):
        """The next acknowledgement byte: b"+" or b"-"."""
        while True:
            b = self.read_byte()
            if b in (b"+", b"-"):
                return b

    def reply(self):
        """The next packet's payload (acknowledged), runs expanded."""
        while self.read_byte() != b"$":
            pass
        raw = bytearray()
        while True:
            b = self.read_byte()
            if b == b"#":
                break
            raw += b
        self.read_byte()
        self.read_byte()
        if not self.no_ack:
            self.sock.sendall(b"+")
        out = bytearray()
        i = 0
        while i < len(raw):
            c = raw[i]
            if c == ord("}"):
                out.append(raw[i + 1] ^ 0x20)
                i += 2
            elif c == ord("*"):
                out += bytes([out[-1]]) * (raw[i + 1] - 29)
                i += 2
            else:
                out.append(c)
                i += 1
        return bytes(out).decode(errors="replace")

    def request(self, payload):
        self.send_raw(frame(payload))
        if not self.no_ack and self.ack() != b"+":
            raise RuntimeError("request NAKed: %r" % payload)
        return self.reply()

    def monitor(self, command):
        out = self.request("qRcmd," + command.encode().hex())
        if out == "OK":
            return ""
        if re.fullmatch(r"E[0-9a-fA-F]{2}.*", out) or out.startswith("E."):
            return out
        return bytes.fromhex(out).decode(errors="replace")

    def stop(self):
        try:
            self.sock.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.unlink(self.log.name)
