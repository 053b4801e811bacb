"""make test's run of CTest, read from its end.

usage: run_tests.py <host build tree> <jobs>

CTest's line for each test goes by as it finishes. CTest's own ending
(the summary, the lists of skipped and failed tests) is held back and given
last, after the output of each failing test, so that the output ends with
the summary line, with whatever explains a failure just above it. The exit
status is CTest's.
"""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

# A failing test's output beyond this many lines is cut from the front: its
# end is where it failed. The whole of it is in CTest's log.
TAIL_LINES = 200

tree, jobs = os.path.abspath(sys.argv[1]), sys.argv[2]
junit = os.path.join(tree, "Testing", "make-test.xml")
log = os.path.join(tree, "Testing", "Temporary", "LastTest.log")
summary_line = re.compile(r"^\d+% tests passed, \d+ tests? failed out of \d+")

# A previous run's results must not stand in for this one's.
if os.path.exists(junit):
    os.remove(junit)
try:
    ctest = subprocess.Popen(["ctest", "--test-dir", tree, "-j", jobs, "--output-junit", junit],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             errors="replace")
except OSError as e:
    sys.exit("make test: cannot run ctest (%s); it comes with cmake (make deps)" % e)
ending = None
for line in ctest.stdout:
    if ending is None and summary_line.match(line):
        ending = []
    if ending is None:
        sys.stdout.write(line)
        sys.stdout.flush()
    else:
        ending.append(line.rstrip("\n"))
status = ctest.wait()

failed = []
try:
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        if case.get("status") == "fail":
            out = case.findtext("system-out") or ""
            failed.append((case.get("name"), out.rstrip("\n").split("\n")))
except (OSError, ElementTree.ParseError) as e:
    if status != 0:
        print("make test: CTest left no results to show the failures from (%s)" % e)

for name, lines in failed:
    print("\n---- %s failed; its output%s:" % (
        name, "" if len(lines) <= TAIL_LINES else
        ", the last %d of %d lines (all of it in %s)" % (TAIL_LINES, len(lines), log)))
    for line in lines[-TAIL_LINES:]:
        print("  " + line)

if ending:
    # CTest's ending as it gave it, but its summary line last.
    summary = ending[0]
    rest = "\n".join(line for line in ending[1:]
                     if not line.startswith("Errors while running CTest")).strip("\n")
    print("\n" + rest + "\n" if rest else "")
    print(summary)
elif status != 0:
    print("make test: CTest stopped without a summary (status %d)" % status)
sys.exit(status)
