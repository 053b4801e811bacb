"""Hostile images. Debug information: every crafted image of
craft_images.py is refused by the command line with its message and exit
status 2, and by the server with the same message as the reply of `monitor
trace`, after which the server still answers. Symbols: too many or too long
names refuse the image with a message; many symbols of one long name, and
deeply nested mangled names, load and are found by their demangled names.

  crafted_test.py SIEVE_SIM IMAGE
"""
import os
import shutil
import subprocess
import sys
import tempfile

import craft_images
from checks import check, summary
from rsp import Server



def main():
    sim, image = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="sieve-crafted-")
    try:
        run_cases(sim, image, work)
    finally:
        shutil.rmtree(work)
    return summary()


def run_cases(sim, image, work):
    images = craft_images.craft_debug_info(image)
    for name, (variable, message) in craft_images.CASES.items():
        path = os.path.join(work, name + ".elf")
        with open(path, "wb") as f:
            f.write(images[name])
        csv = os.path.join(work, name + ".csv")
        r = subprocess.run([sim, path, "--trace", variable, "--passes", "2", "--csv", csv],
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 2 and message in r.stderr and not os.path.exists(csv),
              "%s: --trace %s: status %d, %r" % (name, variable, r.returncode, r.stderr.strip()))
        server = Server(sim, path, trace_dir=work)
        try:
            out = server.monitor("trace " + variable)
            check(message in out, "%s: monitor trace %s: %r" % (name, variable, out.strip()))
            status = server.monitor("trace status")
            check(server.alive() and "trace" in status and server.request("?").startswith("T"),
                  "%s: the server answers after the refusal: %r" % (name, status.strip()))
        finally:
            server.stop()
    for name, data in craft_images.craft_symbols(image).items():
        args, message = craft_images.SYMBOL_CASES[name]
        path = os.path.join(work, name + ".elf")
        with open(path, "wb") as f:
            f.write(data)
        csv = os.path.join(work, name + ".csv")
        r = subprocess.run([sim, path] + args + (["--csv", csv] if args else []),
                           capture_output=True, text=True, timeout=300)
        refused = not args
        check((r.returncode == 1) == refused and (r.returncode == 0) != refused and message in r.stdout + r.stderr,
              "%s: status %d, %r" % (name, r.returncode, (r.stdout + r.stderr).strip()[-300:]))


if __name__ == "__main__":
    sys.exit(main())
