"""Checks for the test scripts: each printed as it is made, the failures
counted for the exit status."""

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def summary():
    """The exit status: 0 when every check held."""
    print("%d failures" % len(failures))
    return 1 if failures else 0
