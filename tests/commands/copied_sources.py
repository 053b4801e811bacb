"""gdb finds the sources of a copied checkout, not the original's.

usage: copied_sources.py <checkout> <sieve-sim> <image>

Copies the sources, the gdb set-ups and the image into a temporary
checkout, marks the copy's line of `main` so that its text is the copy's
own, starts the simulator with the copy's image and attaches gdb-multiarch
with the copy's tools/board.gdb and tools/debug.gdb (as make debug does),
from a working directory that holds no sources. Then `list main`, `info
source`, a breakpoint's file and line, and the line shown where it stops
must all come from the copy.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

checkout, sim, image = (os.path.realpath(p) for p in sys.argv[1:4])
sys.path.insert(0, os.path.join(checkout, "tools"))
import sim_server  # noqa: E402

MARK = "// the copy's own main"
failures = []


def check(condition, what, output):
    if not condition:
        failures.append(what)
        print("FAIL: " + what + "\n---- gdb ----\n" + output + "---- end ----")


def line_of(path, pattern):
    with open(path) as f:
        for number, text in enumerate(f, 1):
            if re.match(pattern, text):
                return number, text.rstrip("\n")
    raise SystemExit("%s: no line matches %r" % (path, pattern))


with tempfile.TemporaryDirectory(prefix="sieve-copied-sources-") as where:
    copy = os.path.join(where, "checkout")
    for part in ("demo", "startup", "tools"):
        shutil.copytree(os.path.join(checkout, part), os.path.join(copy, part))
    os.makedirs(os.path.join(copy, "build"))
    copied_image = os.path.join(copy, "build", "sieve.elf")
    shutil.copy2(image, copied_image)

    source = os.path.join(copy, "demo", "sieve.cpp")
    main_line, _ = line_of(source, r"int main\(")
    with open(source) as f:
        lines = f.read().split("\n")
    lines[main_line - 1] += "  " + MARK
    with open(source, "w") as f:
        f.write("\n".join(lines))
    func8_line, _ = line_of(source, r"void func8\(")

    elsewhere = os.path.join(where, "elsewhere")
    os.mkdir(elsewhere)
    proc, port, log = sim_server.start(sim, copied_image, "sieve-sim-sources-")
    try:
        done = subprocess.run(
            ["gdb-multiarch", "-nx", "-batch", "-ex", "set pagination off",
             "-ex", "target remote 127.0.0.1:%d" % port,
             "-x", os.path.join(copy, "tools", "board.gdb"),
             "-x", os.path.join(copy, "tools", "debug.gdb"),
             "-ex", "list main", "-ex", "info source", "-ex", "break func8",
             "-ex", "continue", "-ex", "frame", "-ex", "kill", copied_image],
            cwd=elsewhere, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, timeout=120)
    finally:
        proc.terminate()
        proc.wait(5)
        os.unlink(log)
    out = done.stdout.decode(errors="replace")

    check(re.search(r"^%d\s.*%s" % (main_line, re.escape(MARK)), out, re.M),
          "list main does not show the copy's line %d" % main_line, out)
    check("Located in %s" % source in out, "gdb does not read %s" % source, out)
    check(re.search(r"Breakpoint \d+ at 0x[0-9a-f]+: file demo/sieve\.cpp, line \d+\.", out),
          "break func8 names no file and line of demo/sieve.cpp", out)
    # With both cores listed gdb names the thread of the stop first.
    stop = re.search(r"^(?:Thread \d+ \"[^\"]*\" hit )?Breakpoint \d+, func8 \(\) at demo/sieve\.cpp:(\d+)\n(\d+)\t(.*)$",
                     out, re.M)
    check(stop is not None, "no stop in func8 with its source line", out)
    if stop:
        number = int(stop.group(1))
        with open(source) as f:
            want = f.read().split("\n")[number - 1]
        check(int(stop.group(2)) == number and stop.group(3) == want,
              "the stop shows %r, want line %d of the copy: %r" % (stop.group(3), number, want), out)
        check(number > func8_line, "func8 stops at line %d, before its definition at %d"
              % (number, func8_line), out)

if failures:
    print("%d failed: %s" % (len(failures), "; ".join(failures)))
    sys.exit(1)
print("gdb in a copied checkout: main at demo/sieve.cpp:%d, func8's breakpoint line, both from the copy"
      % main_line)
