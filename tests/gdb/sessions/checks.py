"""Checks for every debugger session, inside gdb (through harness.py),
inside LLDB, or in a plain python3 (the gdb/MI and DAP clients): each check
counts, a failed one is printed at once. For a plain python3, run() and
session() give the exit status."""
import os
import traceback

failures = []
passes = 0


def check(condition, what):
    global passes
    if condition:
        passes += 1
    else:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def check_eq(actual, expected, what):
    return check(actual == expected, "%s: got %r, want %r" % (what, actual, expected))


def run(body, logs):
    """Runs a session body; an exception is a failure. `logs()` gives the
    texts to show when anything failed (the simulator's log, the debugger's
    transcript). Returns the exit status."""
    try:
        body()
    except Exception as e:  # noqa: BLE001 - any error ends the session as a failure
        traceback.print_exc()
        failures.append("exception: %s" % e)
    if failures:
        for title, text in logs():
            print("--- %s ---\n%s" % (title, text))
    print("%d passed, %d failed" % (passes, len(failures)), flush=True)
    return 1 if failures else 0


def session(body, state, client_log):
    """Runs a session whose body keeps its server in state["server"] (its log
    in state["log"]) and its debugger client in state["client"]: on a failure
    shows `client_log()` and the simulator's log; then closes the client,
    stops the server. Returns the exit status."""
    def logs():
        out = [client_log()] if "client" in state or "output" in state else []
        if "log" in state:
            with open(state["log"]) as f:
                out.append(("simulator log", f.read()))
        return out

    status = run(body, logs)
    if "client" in state:
        state["client"].close()
    if "server" in state:
        state["server"].terminate()
        state["server"].wait(10)
        os.unlink(state["log"])
    return status
