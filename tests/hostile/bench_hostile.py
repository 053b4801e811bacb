"""Figures for the bounds on what a file or a debugger can make the
simulator do (a benchmark: it prints, it does not judge).

  bench_hostile.py SIEVE_SIM SIEVE_SIM_CHECKED IMAGE

- memory and time to load images with big symbol tables (made from the
  real image by tests/trace/craft_images.py), against the image itself;
- a save of 12,698 rows x 632 values through the server: how long the
  reply took, how long the writing took, and the slowest answer to `?`
  while it was written;
- 20,000 watchpoints set and removed through the server, both builds.
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "trace"))
from rsp import Server, frame  # noqa: E402

SYMBOL_IMAGES = ["symbols_one_long_name", "symbols_many", "symbols_at_limit", "symbols_nested"]


def peak(args):
    """Peak resident memory (MB) and wall time (s) of one run. This process
    stays small (the images are made by another), as a child's peak starts
    from its parent's size at the fork."""
    started = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    return usage.ru_maxrss / 1024, time.monotonic() - started


def symbol_images(sim, image, work):
    print("symbol tables (plain build; the image loaded and one pass run):")
    base_mb, base_s = peak([sim, image, "--passes", "1"])
    print("  %-24s %9s %8s %8s" % ("image", "file KB", "peak MB", "time s"))
    print("  %-24s %9d %8.1f %8.2f" % ("sieve.elf", os.path.getsize(image) / 1024, base_mb, base_s))
    subprocess.run([sys.executable, os.path.join(HERE, "..", "trace", "craft_images.py"), image, work], check=True)
    for name in SYMBOL_IMAGES:
        path = os.path.join(work, name + ".elf")
        mb, s = peak([sim, path, "--passes", "1"])
        print("  %-24s %9d %8.1f %8.2f   (%.1f MB over sieve.elf)" % (name, os.path.getsize(path) / 1024, mb, s,
                                                                       mb - base_mb))


def big_save(sim, image, work):
    trace_dir = os.path.join(work, "traces")
    os.mkdir(trace_dir)
    server = Server(sim, image, trace_dir=trace_dir)
    try:
        server.monitor("trace sinewave")
        server.monitor("trace every 100")
        server.send_raw(frame("c"))
        server.ack()
        time.sleep(6)
        server.send_raw(b"\x03")
        server.reply()
        status = server.monitor("trace status").strip().splitlines()[0]
        started = time.monotonic()
        reply = server.monitor("trace save big.csv")
        replied = time.monotonic() - started
        slowest = 0.0
        answers = 0
        while "written" not in server.monitor("trace status"):
            t = time.monotonic()
            server.request("?")
            slowest = max(slowest, time.monotonic() - t)
            answers += 1
        done = time.monotonic() - started
        size = os.path.getsize(os.path.join(trace_dir, "big.csv"))
        print("save through the server (%s):" % os.path.basename(sim))
        print("  %s" % status)
        print("  reply after %.3f s: %s" % (replied, reply.strip()))
        print("  written in %.2f s (%.1f MB); %d answers to `?` meanwhile, the slowest %.3f s"
              % (done, size / 1e6, answers, slowest))
    finally:
        server.stop()


def watchpoints(sim, image, count=20_000):
    server = Server(sim, image)
    try:
        server.request("QStartNoAckMode")
        server.no_ack = True
        packets = ["Z2,%x,1" % (0x01000000 + i) for i in range(count)]
        times = []
        for batch in (packets, ["z" + p[1:] for p in packets]):
            started = time.monotonic()
            for i in range(0, len(batch), 2000):
                chunk = batch[i:i + 2000]
                server.send_raw(b"".join(frame(p) for p in chunk))
                for _ in chunk:
                    server.reply()
            times.append(time.monotonic() - started)
        started = time.monotonic()
        server.send_raw(frame("D"))
        server.reply()
        detach = time.monotonic() - started
        print("  %-18s %d set in %.2f s, removed in %.2f s, detach %.3f s"
              % (os.path.basename(sim), count, times[0], times[1], detach))
    finally:
        server.stop()


def main():
    sim, checked, image = sys.argv[1], sys.argv[2], sys.argv[3]
    work = tempfile.mkdtemp(prefix="sieve-bench-hostile-")
    try:
        symbol_images(sim, image, work)
        big_save(sim, image, work)
        os.mkdir(os.path.join(work, "checked"))
        big_save(checked, image, os.path.join(work, "checked"))
        print("watchpoints through the server:")
        watchpoints(sim, image)
        watchpoints(checked, image)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
