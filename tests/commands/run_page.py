"""The page of make run, and the README's excerpts of it.

usage: run_page.py <checkout> <sieve-sim> <image>

Runs make run's session (tools/run-demo.sh) and checks that it ends with
"all as expected" and status 0, and that every excerpt of the page in the
README (an indented block whose first line is a "== " heading) is on the
page line for line, so that what the README promises is what a newcomer sees.
"""
import os
import subprocess
import sys

checkout, sim, image = sys.argv[1:4]
env = dict(os.environ, SIEVE_SIM=sim, SIEVE_IMAGE=image)
done = subprocess.run(["bash", os.path.join(checkout, "tools", "run-demo.sh")], env=env,
                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                      timeout=240)
page = done.stdout.decode(errors="replace")
page_lines = [line.rstrip() for line in page.splitlines()]
failures = []
if done.returncode != 0 or not page.rstrip().endswith("make run: all as expected"):
    failures.append("make run's session: status %d, not all as expected" % done.returncode)

excerpts, block = [], None
with open(os.path.join(checkout, "README.md")) as f:
    for line in f.read().splitlines():
        if line.startswith("    "):
            if block is None:
                block = []
                excerpts.append(block)
            block.append(line[4:].rstrip())
        elif line.strip():
            block = None
excerpts = [b for b in excerpts if b[0].startswith("== ")]
if not excerpts:
    failures.append("the README shows no excerpt of the page")
for b in excerpts:
    at = [i for i, line in enumerate(page_lines) if line == b[0]]
    if not any(page_lines[i:i + len(b)] == b for i in at):
        failures.append("the README's excerpt is not on the page:\n    " + "\n    ".join(b))

if failures:
    print(page)
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("make run: all as expected; the README's %d excerpt(s) are on the page" % len(excerpts))
