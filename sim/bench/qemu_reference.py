#!/usr/bin/env python3
"""The same two figures as bench-sim, from QEMU running the image without the
watchdog unit: passes of main per second (mcount read through the monitor's
xp command) and the time of one background count-down (bcnt1, with the core
started at _start_secondary by a second loader device). Prints figures."""
import re
import subprocess
import sys
import time


def symbol(nm, name):
    out = subprocess.run([nm, "-C", sys.argv[1]], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3 and (parts[2] == name or parts[2].endswith("::" + name)):
            return int(parts[0], 16)
    raise SystemExit(f"qemu_reference: no symbol {name} in {sys.argv[1]}")


def read_word(proc, address):
    proc.stdin.write(f"xp /1wx {address:#x}\n")
    proc.stdin.flush()
    while True:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("qemu_reference: QEMU monitor closed")
        m = re.search(r"^[0-9a-f]+:\s+0x([0-9a-f]+)", line.strip())
        if m:
            return int(m.group(1), 16)


def qemu(extra):
    cmd = ["qemu-system-arm", "-M", "none", "-cpu", "cortex-r5", "-m", "16M", "-nographic",
           "-monitor", "stdio", "-serial", "none", "-device", f"loader,file={sys.argv[1]}"] + extra
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def main():
    image, nm = sys.argv[1], "arm-none-eabi-nm"
    sim = {}
    if len(sys.argv) > 2:  # the simulator's own benchmark, for the ratios
        out = subprocess.run([sys.argv[2], image], capture_output=True, text=True, check=True).stdout
        print(out, end="")
        for line in out.splitlines():
            name, value = line.split()[1:3]
            sim[name] = float(value)
    mcount = symbol(nm, "mcount")
    proc = qemu([])
    time.sleep(0.5)
    start, t0 = read_word(proc, mcount), time.monotonic()
    time.sleep(3.0)
    end, t1 = read_word(proc, mcount), time.monotonic()
    proc.kill()
    passes = (end - start) / (t1 - t0)
    print(f"qemu passes_per_second {passes:.0f}")

    bcnt1, entry = symbol(nm, "bcnt1"), symbol(nm, "_start_secondary")
    proc = qemu(["-device", f"loader,addr={entry:#x},cpu-num=0"])
    time.sleep(0.3)
    a, t0 = read_word(proc, bcnt1), time.monotonic()
    time.sleep(2.0)
    b, t1 = read_word(proc, bcnt1), time.monotonic()
    proc.kill()
    rate = ((a - b) % 10_000_000) / (t1 - t0)
    print(f"qemu countdown_seconds {10_000_000 / rate:.2f}" if rate > 0 else "qemu countdown_seconds n/a")
    if sim:
        print(f"ratio passes_per_second sim/qemu {sim['passes_per_second'] / passes:.3f}")
        if rate > 0:
            print(f"ratio countdown_seconds qemu/sim {10_000_000 / rate / sim['countdown_seconds']:.3f}")
    print(f"reproduce: qemu-system-arm -M none -cpu cortex-r5 -m 16M -nographic -device loader,file={image}")


if __name__ == "__main__":
    main()
