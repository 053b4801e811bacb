"""Bad input from a raw client gets answers, not a crash or a wedge; a second
connection is refused; then gdb attaches normally."""
import socket
import time

import harness
from harness import Server, attach, check, check_eq, frame_name, main, run, run_to

MAX_PAYLOAD = 0x4000


def frame(payload):
    return b"$%s#%02x" % (payload, sum(payload) & 0xFF)


class Raw:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)

    def send(self, data):
        self.sock.sendall(data)

    def read(self, count):
        data = b""
        self.sock.settimeout(5)
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def read_all(self):
        data = b""
        self.sock.settimeout(5)
        while True:
            chunk = self.sock.recv(4096)
            if not chunk:
                return data
            data += chunk

    def ask(self, payload):
        """Sends a packet and returns the reply's payload (acks checked)."""
        self.send(frame(payload))
        ack = self.read(1)
        reply = b""
        while not reply.endswith(b"#") :
            c = self.read(1)
            if not c:
                break
            reply += c
        reply += self.read(2)
        self.send(b"+")
        check_eq(ack, b"+", "ack of %r" % payload[:20])
        check(reply.startswith(b"$") and reply[-3:-2] == b"#", "framed reply to %r" % payload[:20])
        return reply[1:-3]


def body():
    server = Server()
    harness.server = server
    raw = Raw(server.port)
    raw.send(b"$g#00")
    check_eq(raw.read(1), b"-", "bad checksum gets a NAK")
    raw.send(b"\x00\xffgarbage}}}##\r\n")
    check_eq(raw.ask(b"?")[:3], b"T05", "served after garbage")
    check_eq(raw.ask(b"m" + b"0" * MAX_PAYLOAD), b"E03", "oversized packet")
    check_eq(raw.ask(b"mfffffff0,20"), b"E04", "memory range that wraps")
    check_eq(raw.ask(b"mb0000000,4"), b"E0e", "memory range with no memory")
    check_eq(len(raw.ask(b"m3ffe,4")), 4, "memory range that leaves RAM: the two bytes in RAM")
    check_eq(raw.ask(b"m4000,4"), b"E0e", "memory range that starts past RAM")
    check_eq(raw.ask(b"M100,2:abc"), b"E02", "odd hex")
    check_eq(raw.ask(b"mxyz,4"), b"E02", "address that is not hex")
    check_eq(raw.ask(b"vFrobnicate"), b"", "unknown packet gets the empty reply")
    check_eq(raw.ask(b"p99"), b"E16", "register beyond the description")

    second = Raw(server.port)
    refusal = second.read_all()
    check(b"already attached" in refusal, "second connection refused with a message: %r" % refusal)
    check_eq(raw.ask(b"qC"), b"QC1", "first connection still served")
    raw.sock.close()
    time.sleep(0.2)

    # gdb attaches to the same server as if nothing had happened.
    harness.server = None
    harness.attach_to(server)
    run_to("main")
    check_eq(frame_name(), "main", "gdb attaches normally afterwards")


main(body)
