"""make plot says what it wrote and nothing else.

usage: plot_output.py <checkout>

Runs make plot in the checkout (built already: its build is quiet and
quick) with the pictures going to a temporary directory, and checks that it
prints one line for each picture, that the picture and its figures are
there, and that none of the build's or sieve-sim's own lines come through.
"""
import os
import subprocess
import sys
import tempfile

checkout = sys.argv[1]
env = {k: v for k, v in os.environ.items()
       if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "SIEVE_MAKE_GOAL")}
failures = []
with tempfile.TemporaryDirectory(prefix="sieve-plot-") as plots:
    done = subprocess.run(["make", "--no-print-directory", "plot", "PLOTS=" + plots], cwd=checkout,
                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=240)
    out = done.stdout.decode(errors="replace")
    lines = out.splitlines()
    if done.returncode != 0:
        failures.append("make plot: status %d" % done.returncode)
    for name in ("waves", "sinewave", "counters"):
        said = [l for l in lines if l.startswith("make plot: %s/%s.png (" % (plots, name))]
        if len(said) != 1:
            failures.append("not one line for %s.png" % name)
        for ext in ("png", "csv"):
            path = os.path.join(plots, "%s.%s" % (name, ext))
            if not os.path.exists(path) or os.path.getsize(path) == 0:
                failures.append("%s was not written" % path)
    others = [l for l in lines if not l.startswith("make plot: %s/" % plots)]
    if others:
        failures.append("lines other than the pictures': %r" % others[:5])

if failures:
    print(out)
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("make plot: three lines, three pictures")
