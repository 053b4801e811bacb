"""A debugger's side of the remote protocol, just enough to drive the
simulator's server from a test: start it, send packets, read replies."""
import os
import re
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import sim_server  # noqa: E402


def checksum(payload):
    return "%02x" % (sum(payload) & 0xFF)


def frame(payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return b"$" + payload + b"#" + checksum(payload).encode()


class Server:
    """sieve-sim --gdb on a free loopback port, with its log."""

    def __init__(self, sim, image, trace_dir=None, extra_args=()):
        options = [*extra_args] + (["--trace-dir", trace_dir] if trace_dir else [])
        self.proc, self.port, self.log = sim_server.start(sim, image, options=options)
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        self.pending = b""
        self.no_ack = False  # set once QStartNoAckMode is answered

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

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
        sim_server.stop(self.proc, 10)
        os.unlink(self.log)
