"""tools/plot_trace.py on small CSVs of each kind: a PNG of the size asked
for (read from its header), an SVG, and a clear refusal of a broken file."""
import os
import struct
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


series = ["core (int),instructions (unsigned long long),mcount (int),plot1 (short int),period (int)"]
series += ["0,%d,%d,%d,%d" % (1000 * m, m, (m % 4) * 100, 4 if m < 6 else 2) for m in range(12)]
snapshot = ["core (int),instructions (unsigned long long),mcount (int)," +
            ",".join("sinewave[%d] (short int)" % i for i in range(8))]
snapshot += ["0,5000,0," + ",".join(str(i * i - 20) for i in range(8))]
counters = ["core (int),instructions (unsigned long long),mcount (int),bcnt1 (long int),bcnt2 (long int)"]
counters += ["1,%d,0,%d,%d" % (5000 * (k + 1), 9 - k % 5, k // 5) for k in range(15)]

with tempfile.TemporaryDirectory() as d:
    for name, lines, size in (("series", series, (640, 480)), ("snapshot", snapshot, (800, 300)),
                              ("counters", counters, (300, 700))):
        csv = os.path.join(d, name + ".csv")
        with open(csv, "w") as f:
            f.write("\n".join(lines) + "\n")
        png = os.path.join(d, name + ".png")
        r = subprocess.run([sys.executable, SCRIPT, csv, "-o", png, "--size", "%dx%d" % size],
                           capture_output=True, text=True)
        check(r.returncode == 0, "%s: exit %d: %s" % (name, r.returncode, r.stderr))
        check(png_size(png) == size, "%s: PNG size %r, want %r" % (name, png_size(png), size))
        svg = os.path.join(d, name + ".svg")
        r = subprocess.run([sys.executable, SCRIPT, csv, "-o", svg], capture_output=True, text=True)
        check(r.returncode == 0 and "<svg" in open(svg).read(), "%s: SVG written" % name)

    broken = os.path.join(d, "broken.csv")
    with open(broken, "w") as f:
        f.write(series[0] + "\n0,1,2\n")
    r = subprocess.run([sys.executable, SCRIPT, broken, "-o", os.path.join(d, "b.png")],
                       capture_output=True, text=True)
    check(r.returncode == 1 and "broken.csv:2: 3 values for 5 columns" in r.stderr,
          "broken CSV refused with its line: exit %d, %r" % (r.returncode, r.stderr))

print("plot_trace.py: %d failures" % len(failures))
sys.exit(1 if failures else 0)
