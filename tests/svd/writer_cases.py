"""sieve-svd as the build and a person run it: what it writes, and what it
says and leaves behind when it cannot.

usage: writer_cases.py <sieve-svd> <the build's SVD file>
"""
import os
import subprocess
import sys
import tempfile

from checks import check, check_eq, run


def body(writer, built):
    with open(built, encoding="utf-8") as f:
        expected = f.read()
    with tempfile.TemporaryDirectory() as work:
        taken = os.path.join(work, "a-directory")
        os.mkdir(taken)
        # (what, arguments, exit status, what it says, the file it writes)
        cases = [
            ("no file named", [], 2, "usage: sieve-svd FILE", None),
            ("two files named", ["a.svd", "b.svd"], 2, "usage: sieve-svd FILE", None),
            ("a folder that is not there", [os.path.join(work, "none", "board.svd")], 1,
             "cannot write %s.partial: No such file or directory" % os.path.join(work, "none", "board.svd"), None),
            ("a folder where the file goes", [taken], 1, "cannot put %s.partial in place of %s" % (taken, taken),
             None),
            ("a new file", [os.path.join(work, "board.svd")], 0, "", os.path.join(work, "board.svd")),
        ]
        for what, args, status, says, written in cases:
            done = subprocess.run([writer] + args, capture_output=True, text=True, timeout=30)
            check_eq(done.returncode, status, what + ": exit status")
            check(says in done.stderr, "%s: says %r: %r" % (what, says, done.stderr))
            if written:
                with open(written, encoding="utf-8") as f:
                    check(f.read() == expected, what + ": the file is the build's")
            check_eq(sorted(n for n in os.listdir(work) if n.endswith(".partial")), [],
                     what + ": nothing half written is left")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    sys.exit(run(lambda: body(*sys.argv[1:]), lambda: []))
