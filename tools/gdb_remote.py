"""A small GDB remote-protocol client over TCP, for the benchmarks.

gdb itself spends most of a round trip on its own packets (registers, code
around the pc, thread lists); a benchmark that wants the server's cost alone,
or a hundred thousand round trips in a minute, talks to the server directly.
Only what the benchmarks need: memory reads, register writes, breakpoints,
continue, interrupt, monitor commands, detach. Every wait is bounded.
"""
import socket
import time


class RemoteError(Exception):
    pass


def _checksum(payload):
    return "%02x" % (sum(payload) & 0xFF)


class Remote:
    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.timeout = timeout
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.no_ack = False
        features = self.request("qSupported:swbreak+;hwbreak+;vContSupported+")
        self.packet_size = 4096
        for item in features.split(";"):
            if item.startswith("PacketSize="):
                self.packet_size = int(item.split("=", 1)[1], 16)
        if "QStartNoAckMode+" in features and self.request("QStartNoAckMode") == "OK":
            self.no_ack = True
        # As gdb does: read the target description first. QEMU refuses
        # single-register writes until a debugger has read it.
        if "qXfer:features:read+" in features:
            self.read_features()
        self.last_stop = self.request("?")

    def read_features(self, annex="target.xml"):
        text, offset = "", 0
        while True:
            reply = self.request("qXfer:features:read:%s:%x,%x" % (annex, offset, 0x800))
            if reply[:1] not in ("m", "l"):
                raise RemoteError("reading %s: server answered %r" % (annex, reply))
            text += reply[1:]
            offset += len(reply) - 1
            if reply[0] == "l":
                return text

    # -- framing --------------------------------------------------------
    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise RemoteError("no answer from the server in %.0f s" % self.timeout)
        self.sock.settimeout(remaining)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise RemoteError("no answer from the server in %.0f s" % self.timeout) from None
        if not data:
            raise RemoteError("the server closed the connection")
        self.buf += data

    def send(self, payload):
        body = payload.encode("latin-1")
        self.sock.sendall(b"$" + body + b"#" + _checksum(body).encode())
        if not self.no_ack:
            deadline = time.monotonic() + self.timeout
            while True:
                while not self.buf:
                    self._fill(deadline)
                c, self.buf = self.buf[:1], self.buf[1:]
                if c == b"+":
                    return
                if c == b"-":
                    self.sock.sendall(b"$" + body + b"#" + _checksum(body).encode())
                # anything else before the ack is noise from an earlier reply

    def receive(self, timeout=None):
        deadline = time.monotonic() + (timeout if timeout is not None else self.timeout)
        while True:
            start = self.buf.find(b"$")
            if start >= 0:
                end = self.buf.find(b"#", start)
                if end >= 0 and len(self.buf) >= end + 3:
                    body = self.buf[start + 1:end]
                    self.buf = self.buf[end + 3:]
                    if not self.no_ack:
                        self.sock.sendall(b"+")
                    return self._unescape(body).decode("latin-1")
            self._fill(deadline)

    @staticmethod
    def _unescape(body):
        if b"}" not in body and b"*" not in body:
            return body
        out = bytearray()
        i = 0
        while i < len(body):
            c = body[i]
            if c == 0x7D:  # '}' escapes the next byte
                out.append(body[i + 1] ^ 0x20)
                i += 2
            elif c == 0x2A and out:  # '*' run-length: repeat the last byte
                out.extend(out[-1:] * (body[i + 1] - 29))
                i += 2
            else:
                out.append(c)
                i += 1
        return bytes(out)

    def request(self, payload, timeout=None):
        self.send(payload)
        return self.receive(timeout)

    # -- commands --------------------------------------------------------
    def read_memory(self, address, length):
        out = bytearray()
        # A reply carries two hex digits per byte plus framing.
        chunk = max(16, (self.packet_size - 16) // 2)
        while len(out) < length:
            n = min(chunk, length - len(out))
            reply = self.request("m%x,%x" % (address + len(out), n))
            if reply.startswith("E") and len(reply) == 3:
                raise RemoteError("reading %d bytes at %#x: %s" % (n, address + len(out), reply))
            out += bytes.fromhex(reply)
        return bytes(out)

    def read_u32(self, address):
        return int.from_bytes(self.read_memory(address, 4), "little")

    def write_register(self, regno, value, thread=None):
        if thread is not None:
            self.expect_ok("Hg%x" % thread)
        self.expect_ok("P%x=%s" % (regno, value.to_bytes(4, "little").hex()))

    def expect_ok(self, payload):
        reply = self.request(payload)
        if reply != "OK":
            raise RemoteError("%s: server answered %r" % (payload, reply))

    def insert_breakpoint(self, address):
        self.expect_ok("Z0,%x,4" % address)

    def remove_breakpoint(self, address):
        self.expect_ok("z0,%x,4" % address)

    def resume(self, action="c"):
        """Sends a continue (or vCont action) and leaves the stop reply unread."""
        self.send(action)

    def wait_stop(self, timeout=None):
        while True:
            reply = self.receive(timeout)
            if reply[:1] in ("T", "S", "W", "X"):
                self.last_stop = reply
                return reply
            # console output ('O...') while running is not a stop

    def cont(self, action="c", timeout=None):
        self.resume(action)
        return self.wait_stop(timeout)

    def interrupt(self, timeout=None):
        self.sock.sendall(b"\x03")
        return self.wait_stop(timeout)

    def monitor(self, text):
        self.send("qRcmd," + text.encode().hex())
        out = ""
        while True:
            reply = self.receive()
            if reply.startswith("O") and reply != "OK":
                out += bytes.fromhex(reply[1:]).decode("latin-1")
                continue
            if reply != "OK" and reply and all(c in "0123456789abcdef" for c in reply):
                out += bytes.fromhex(reply).decode("latin-1")
            return out

    def detach(self):
        try:
            self.request("D")
        finally:
            self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
