"""What every driver does with a plan: reach each stop, steer, write, look,
and report what its debugger showed. A driver subclasses Driver and fills in
the debugger's side; this module imports no debugger, so it runs inside gdb's
and LLDB's Python as well as in a plain python3.

A plan (JSON, written by the runner) names the target and the scenario's
stops; the report (JSON) maps each check's id to what was shown, in the
kit's neutral form, or to {"$error": text} when the debugger could not show
it.
"""
import json
import os
import sys
import time
import traceback


class NotShown(Exception):
    """The debugger refused or failed: the text says what it said."""


class Driver:
    name = "?"

    def __init__(self, plan):
        self.plan = plan
        self.target = plan["target"]
        self.shown = {}
        self.log = []
        self.started = False

    # The debugger's side ------------------------------------------------------

    def connect(self):
        raise NotImplementedError

    def go_to(self, at):
        """Runs to the stop `at` ({"function"} / {"line"} / {"symbol"}, with
        "ignore": the hits to pass first); raises NotShown when the program
        stopped anywhere else."""
        raise NotImplementedError

    def value(self, expr):
        raise NotImplementedError

    def storage(self, name):
        raise NotImplementedError

    def backtrace(self):
        raise NotImplementedError

    def call(self, expr):
        raise NotImplementedError

    def finish(self):
        raise NotImplementedError

    def step(self):
        """One step over; returns {"function", "line"} where it stopped."""
        raise NotImplementedError

    def watch(self, expr):
        raise NotImplementedError

    def steer(self, expr, value):
        raise NotImplementedError

    def write(self, expr, value):
        self.steer(expr, value)

    def threads(self):
        raise NotImplementedError

    def location(self):
        raise NotImplementedError

    def gdb_location(self, at):
        """A stop's place as gdb's break command takes it."""
        if "symbol" in at:
            return "*%d" % self.address(at["symbol"])
        return at["line"] if "line" in at else at["function"]

    def address(self, symbol):
        raise NotImplementedError

    def poke(self, address, data):
        """Writes bytes to the target's memory (the kit's fault injection)."""
        raise NotImplementedError

    def close(self):
        pass

    # The plan -----------------------------------------------------------------

    def note(self, text):
        self.log.append(text)

    def attempt(self, cid, fn, *args):
        try:
            self.shown[cid] = fn(*args)
        except Exception as e:  # noqa: BLE001 - what the debugger said becomes the shown value
            self.shown[cid] = {"$error": str(e).strip().splitlines()[0][:300] if str(e).strip()
                               else type(e).__name__}
            if not isinstance(e, NotShown):
                self.note("%s: %s" % (cid, traceback.format_exc()))

    def run_stop(self, stop):
        self.go_to(stop["at"])
        for expr, value in stop.get("set", []):
            self.steer(expr, value)
        for expr, value in stop.get("write", []):
            self.attempt("%s/%s/write:%s" % (self.plan["scenario"], stop["name"], expr),
                         lambda e=expr, v=value: self.write(e, v) or "done")
        inject = self.plan.get("inject")
        if inject and inject["stop"] == stop["name"]:
            self.poke(self.address(inject["symbol"]) + inject.get("offset", 0),
                      bytes.fromhex(inject["bytes"]))
        for check in stop["checks"]:
            kind, expr, cid = check["kind"], check["expr"], check["id"]
            if kind == "value":
                self.attempt(cid, self.value, expr)
            elif kind == "storage":
                self.attempt(cid, self.storage, expr)
            elif kind == "backtrace":
                self.attempt(cid, self.backtrace)
            elif kind == "call":
                self.attempt(cid, self.call, expr)
            elif kind == "threads":
                self.attempt(cid, self.threads)
            elif kind == "location":
                self.attempt(cid, self.location)
        for expr, value in stop.get("set_after", []):
            self.steer(expr, value)
        for check in stop["checks"]:
            kind, expr, cid = check["kind"], check["expr"], check["id"]
            if kind == "finish":
                self.attempt(cid, self.finish)
            elif kind == "steps":
                self.attempt(cid, lambda n=stop["steps"]: [self.step() for _ in range(n)])
            elif kind == "watch":
                self.attempt(cid, self.watch, expr)

    def run(self):
        started = time.monotonic()
        try:
            self.connect()
            stops = self.plan["stops"]
            for n, stop in enumerate(stops):
                if stop.get("skip"):
                    continue
                try:
                    self.run_stop(stop)
                except Exception as e:  # noqa: BLE001 - the stop was not reached; later ones cannot be
                    self.note("stop %s: %s" % (stop["name"], traceback.format_exc()))
                    why = (str(e).strip().splitlines() or [type(e).__name__])[0]
                    for later in stops[n:]:
                        for check in later["checks"]:
                            self.shown.setdefault(check["id"], {"$error": "stop %s not reached: %s"
                                                                % (stop["name"], why)})
                    break
            addresses = {}
            for symbol in self.plan.get("symbols", []):
                try:
                    addresses[symbol] = self.address(symbol)
                except Exception as e:  # noqa: BLE001
                    self.note("address of %s: %s" % (symbol, e))
        except Exception:  # noqa: BLE001 - a failed connection ends the report, which says so
            self.note(traceback.format_exc())
            addresses = {}
        finally:
            try:
                self.close()
            except Exception:  # noqa: BLE001
                self.note(traceback.format_exc())
        return {"driver": self.name, "shown": self.shown, "addresses": addresses,
                "log": self.log, "seconds": round(time.monotonic() - started, 2)}


def load_plan():
    with open(os.environ["CONFORMANCE_PLAN"]) as f:
        return json.load(f)


def save_report(report):
    with open(os.environ["CONFORMANCE_REPORT"], "w") as f:
        json.dump(report, f, indent=1)
    sys.stdout.flush()


def parse_number(text):
    """An integer, a float or None, from the start of a debugger's text."""
    text = text.strip()
    try:
        return int(text, 0)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return None


def routine_name(name):
    """The kit's name of a routine from LLDB's: LLDB names a C routine of a
    C++ unit "::func2b()", the kit names it func2b."""
    if name is None:
        return None
    if name.startswith("::"):
        name = name[2:]
    return name.split("(", 1)[0]
