"""The board's SVD file as the build wrote it: well-formed, within the rules
an IDE needs (svd_structure.py), the same as the copy the checkout ships,
and named by the VS Code set-up whose peripheral views can read the board.

usage: check_svd.py <the build's file> <the checkout's copy> <.vscode/launch.json>
"""
import difflib
import json
import os
import sys

import svd_structure
from checks import check, run

# Where the peripheral views find an SVD file in a launch configuration: the
# C/C++ extension's (with Embedded Tools) and the peripheral-viewer
# extension's svdPath, the Peripheral Inspector's definitionPath. They read
# memory through the adapter's readMemory request, which lldb-vscode 16 does
# not offer, so only the gdb/MI configuration (cppdbg) names it.
SVD_KEYS = ("svdPath", "definitionPath")


def body(generated_path, committed_path, launch_path):
    with open(generated_path, encoding="utf-8") as f:
        generated = f.read()
    found = svd_structure.problems(generated)
    check(not found, "%s breaks the rules:\n  %s" % (generated_path, "\n  ".join(found)))

    with open(committed_path, encoding="utf-8") as f:
        committed = f.read()
    diff = "".join(difflib.unified_diff(committed.splitlines(True), generated.splitlines(True),
                                        committed_path, generated_path))
    check(committed == generated,
          "%s is not what the build writes now; copy %s over it:\n%s" % (committed_path, generated_path, diff))

    # The set-ups name the checkout's copy, which VS Code finds before any
    # build; ${workspaceFolder} is the checkout.
    checkout = os.path.dirname(os.path.dirname(os.path.abspath(launch_path)))
    with open(launch_path, encoding="utf-8") as f:
        configurations = json.load(f)["configurations"]
    for c in configurations:
        for key in SVD_KEYS:
            if c.get("type") == "cppdbg":
                check(key in c, "%s: no %s" % (c["name"], key))
            if key in c:
                resolved = os.path.abspath(c[key].replace("${workspaceFolder}", checkout))
                check(resolved == os.path.abspath(committed_path),
                      "%s: %s %s is not the checkout's copy %s" % (c["name"], key, c[key], committed_path))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[-1])
    sys.exit(run(lambda: body(*sys.argv[1:]), lambda: []))
