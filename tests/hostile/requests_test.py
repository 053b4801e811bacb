"""A hostile debugger's requests. Tables are bounded: the server keeps
65,536 breakpoint places and 65,536 watchpoints, refuses one more of either
with an error reply that says why, and goes on serving; removing them works
as ever (how long the inserts and removes took is printed, a figure, not a
check). Numbers are read whole: a thread, line or count out of range is
refused as what was typed, never wrapped into another.

  requests_test.py SIEVE_SIM IMAGE
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "trace"))
from checks import check, summary  # noqa: E402
from rsp import Server  # noqa: E402

LIMIT = 65_536


def pipelined(server, packets, batch=2000):
    """Replies to `packets`, sent a batch at a time (no-ack mode)."""
    replies = []
    for i in range(0, len(packets), batch):
        chunk = packets[i:i + batch]
        server.send_raw(b"".join(frame_of(p) for p in chunk))
        replies += [server.reply() for _ in chunk]
    return replies


def frame_of(payload):
    data = payload.encode()
    return b"$" + data + b"#" + ("%02x" % (sum(data) & 0xFF)).encode()


def table(server, kind, name, addresses, length):
    inserts = ["Z%d,%x,%d" % (kind, a, length) for a in addresses]
    started = time.monotonic()
    replies = pipelined(server, inserts)
    inserted = time.monotonic() - started
    check(all(r == "OK" for r in replies), "%d %s set" % (len(addresses), name))
    over = server.request("Z%d,%x,%d" % (kind, addresses[-1] + 0x10000, length))
    check(over.startswith("E") and ("at most %d %s" % (LIMIT, name)) in over,
          "one more %s refused with a reason: %r" % (name[:-1], over))
    if kind == 0:
        check(server.request("Z0,%x,4" % addresses[0]) == "OK", "the same place again is still one breakpoint")
    started = time.monotonic()
    replies = pipelined(server, ["z" + p[1:] for p in inserts])
    removed = time.monotonic() - started
    check(all(r == "OK" for r in replies), "every %s removed" % name[:-1])
    check(server.request("z%d,%x,%d" % (kind, addresses[0], length)).startswith("E"), "a removed one is gone")
    print("figure: %d %s set in %.2f s, removed in %.2f s" % (len(addresses), name, inserted, removed), flush=True)


def numbers(server):
    cases = [
        ("trace every 1 thread 99999999999999999", "no thread 99999999999999999"),
        ("trace every 1 thread 4294967297", "no thread 4294967297"),
        ("trace every 99999999999999999999", "'99999999999999999999' is not a number of instructions"),
        ("trace at sieve.cpp:99999999999", "there is no line 99999999999"),
        ("trace at sieve.cpp:4294967297", "there is no line 4294967297"),
    ]
    for command, message in cases:
        out = server.monitor(command)
        check(message in out, "monitor %s: %r" % (command, out.strip()))


def main():
    sim, image = sys.argv[1], sys.argv[2]
    # The table's own bounds, not the Cortex-R5's comparators, are under test.
    server = Server(sim, image, extra_args=["--no-comparator-limit"])
    try:
        numbers(server)
        check(server.request("QStartNoAckMode") == "OK", "no-ack mode")
        server.no_ack = True
        table(server, 0, "breakpoints", [0x00A00000 + 4 * i for i in range(LIMIT)], 4)
        # Watched ranges anywhere in the address space, of one byte each.
        table(server, 2, "watchpoints", [0x01000000 + i for i in range(LIMIT)], 1)
        check(server.alive() and server.request("?").startswith("T"), "the server serves on")
    finally:
        server.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
