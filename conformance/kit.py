"""The kit's core, shared by the runner and its tests: the stops of
stops.yaml resolved against the program's source, the model run to each
stop, what a debugger must show there (expectations), the plan a driver
follows, and the comparison of what a driver reported with what it must show.

No debugger is imported here; the drivers (drivers/*.py) run inside or beside
their debuggers and report what they were shown in the neutral form that
model.py describes (JSON: {"$float": v}, {"$addr": n, "$str": text},
{"$enum": name}, records as objects, arrays as lists).
"""
import json
import os
import re

import model
from drivers.driver_base import parse_number

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCE = os.path.join(ROOT, "demo", "sieve.cpp")
SOURCE_NAME = "sieve.cpp"


class KitError(Exception):
    """A stop that cannot be resolved: the stops file or the source is wrong."""


def load_stops(path=os.path.join(HERE, "stops.yaml")):
    import yaml  # only the runner needs it; drivers read JSON plans
    with open(path) as f:
        return yaml.safe_load(f)["scenarios"]


# ---------------------------------------------------------------------------
# The source: routines' bodies and the lines that hold a statement
# ---------------------------------------------------------------------------

DEFINITION = re.compile(r"^[A-Za-z_][\w \*]*?\b(\w+)\s*\([^;]*\)\s*$")
DECLARATION = re.compile(r"^\s*(static |register |const |struct )*[\w]+[\w \*]*\s[\w, \*\[\]]+;\s*(//.*)?$")


class Source:
    def __init__(self, path=SOURCE):
        with open(path) as f:
            self.lines = f.read().split("\n")
        self.bodies = {}
        for i, text in enumerate(self.lines):
            m = DEFINITION.match(text)
            if m and i + 1 < len(self.lines) and self.lines[i + 1] == "{":
                end = next(j for j in range(i + 2, len(self.lines)) if self.lines[j] == "}")
                self.bodies[m.group(1)] = (i + 2, end + 1)   # 1-based: "{" line, "}" line

    def body(self, function):
        if function not in self.bodies:
            raise KitError("no routine %s in %s" % (function, SOURCE_NAME))
        return self.bodies[function]

    def line(self, function, marker):
        """The line of `function` that holds `marker` ("<end>": the closing
        brace, "<entry>": the first statement)."""
        first, last = self.body(function)
        if marker == "<end>":
            return last
        if marker == "<entry>":
            for n in range(first + 1, last):
                text = self.lines[n - 1].strip()
                if not text or text.startswith("//") or text in ("{", "}"):
                    continue
                if DECLARATION.match(text) and "=" not in text and "(" not in text:
                    continue
                return n
            return last
        found = [n for n in range(first, last + 1) if marker in self.lines[n - 1]]
        if len(found) != 1:
            raise KitError("%r is on %d lines of %s" % (marker, len(found), function))
        return found[0]


# ---------------------------------------------------------------------------
# Neutral values
# ---------------------------------------------------------------------------

def to_json(value):
    if isinstance(value, model.Float):
        return {"$float": float(value), "bits": value.bits}
    if isinstance(value, model.Ptr):
        return {"$ptr": value.symbol, "off": value.offset}
    if isinstance(value, model.Str):
        return {"$str": value.text}
    if isinstance(value, str):
        return {"$enum": value}
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    return value


def parse_value(text):
    """A value as stops.yaml writes it: a number, an enumerator, &symbol."""
    if isinstance(text, (int, float)):
        return text
    text = str(text).strip()
    if text.startswith("&"):
        return model.Ptr(text[1:])
    number = parse_number(text)
    return text if number is None else number


def value_text(value):
    """The same value as a person types it into any of the debuggers."""
    if isinstance(value, model.Ptr):
        return "&" + value.symbol
    if isinstance(value, int) and value > 0xFFFF:
        return "0x%x" % value
    return str(value)


def symbols_in(value, out):
    if isinstance(value, dict):
        if "$ptr" in value:
            out.add(value["$ptr"])
        for v in value.values():
            symbols_in(v, out)
    elif isinstance(value, list):
        for v in value:
            symbols_in(v, out)
    return out


def show(value):
    """A neutral value as a short text for reports."""
    if isinstance(value, dict):
        if "$float" in value:
            return repr(value["$float"])
        if "$enum" in value:
            return value["$enum"]
        if "$str" in value:
            return json.dumps(value["$str"])
        if "$ptr" in value:
            return "&" + value["$ptr"] + ("+%d" % value["off"] if value.get("off") else "")
        if "$addr" in value:
            return "0x%x" % value["$addr"]
        if "$error" in value:
            return "<%s>" % value["$error"]
        return "{" + ", ".join("%s=%s" % (k, show(v)) for k, v in value.items()) + "}"
    if isinstance(value, list):
        if len(value) > 12:
            return "[" + ", ".join(show(v) for v in value[:12]) + ", ... (%d)]" % len(value)
        return "[" + ", ".join(show(v) for v in value) + "]"
    return json.dumps(value)


def compare(want, shown, addresses, path=""):
    """None when `shown` is what `want` says; otherwise where they part."""
    here = path or "value"
    if isinstance(shown, dict) and "$error" in shown:
        return "%s not shown: %s" % (here, shown["$error"])
    if isinstance(want, dict) and "$float" in want:
        got = shown.get("$float") if isinstance(shown, dict) else shown
        if not isinstance(got, (int, float)) or isinstance(got, bool):
            return "%s: want %s, shown %s" % (here, show(want), show(shown))
        tolerance = 1e-6 if want.get("bits") == 32 else 1e-12
        if abs(got - want["$float"]) > tolerance * max(1.0, abs(want["$float"])):
            return "%s: want %s, shown %r" % (here, show(want), got)
        return None
    if isinstance(want, dict) and "$enum" in want:
        if isinstance(shown, dict) and shown.get("$enum") == want["$enum"]:
            return None
        return "%s: want %s, shown %s" % (here, want["$enum"], show(shown))
    if isinstance(want, dict) and "$str" in want:
        if isinstance(shown, dict) and shown.get("$str") == want["$str"]:
            return None
        return "%s: want a pointer to %s, shown %s" % (here, show(want), show(shown))
    if isinstance(want, dict) and "$ptr" in want:
        target = addresses.get(want["$ptr"])
        if target is None:
            return "%s: the address of %s was not found" % (here, want["$ptr"])
        got = shown.get("$addr") if isinstance(shown, dict) else shown
        if got != target + want.get("off", 0):
            return "%s: want %s (0x%x), shown %s" % (here, show(want), target + want.get("off", 0),
                                                     show(shown))
        return None
    if isinstance(want, dict):
        if not isinstance(shown, dict) or any(k.startswith("$") for k in shown):
            return "%s: want a record %s, shown %s" % (here, show(want), show(shown))
        if list(shown) != list(want):
            return "%s: want members %s, shown %s" % (here, list(want), list(shown))
        for k in want:
            d = compare(want[k], shown[k], addresses, "%s.%s" % (path, k) if path else k)
            if d:
                return d
        return None
    if isinstance(want, list):
        if not isinstance(shown, list):
            return "%s: want %d elements, shown %s" % (here, len(want), show(shown))
        if len(shown) != len(want):
            return "%s: want %d elements, shown %d" % (here, len(want), len(shown))
        for i, (w, s) in enumerate(zip(want, shown)):
            d = compare(w, s, addresses, "%s[%d]" % (path, i))
            if d:
                return d
        return None
    if isinstance(shown, dict) and "$addr" in shown:
        shown = shown["$addr"]
    if isinstance(shown, dict) and "$float" in shown:
        shown = shown["$float"]
    if shown != want or isinstance(shown, bool):
        return "%s: want %s, shown %s" % (here, show(want), show(shown))
    return None


# ---------------------------------------------------------------------------
# Scenarios: the model run to each stop; plan and expectations
# ---------------------------------------------------------------------------

GLOBALS = list(model.initial_globals(True))
# The second core's counters belong to its scenario: on the first core they
# are whatever the board's RAM clear and a started second core left.
MAIN_GLOBALS = [g for g in GLOBALS if not g.startswith("background::")]


def stop_key(stop):
    if "break" in stop:
        return "enter:" + stop["break"]
    if "line" in stop:
        function, marker = stop["line"]
        return "%s:%s" % (function, marker)
    return None


def location_of(stop, source):
    if "break" in stop:
        return {"function": stop["break"]}
    if "line" in stop:
        function, marker = stop["line"]
        return {"line": "%s:%d" % (SOURCE_NAME, source.line(function, marker)),
                "function": function}
    return {"symbol": stop["at"]}


def run_model(scenario, watchdog):
    """Runs the model through one scenario; returns the finished Program."""
    wanted, steer, watches = {}, {}, {}
    for stop in scenario["stops"]:
        key = stop_key(stop)
        if key is None:
            continue
        n = stop.get("hit", 1)
        wanted.setdefault(key, set()).add(n)
        before, after = steer.setdefault((key, n), ([], []))
        for field, hooks in (("set", before), ("write", before), ("set_after", after)):
            for expr, text in (stop.get(field) or {}).items():
                hooks.append(lambda p, e=expr, v=parse_value(text): model.assign(p, e, v))
        if "watch" in stop:
            after.append(lambda p, e=stop["watch"]: p.watch(e))
            watches[(key, n)] = stop["watch"]
    if scenario.get("core") == 1:
        program = model.Background(wanted=wanted, steer=steer).run()
    else:
        program = model.Program(board=watchdog, wanted=wanted, steer=steer).run()
    return program


def occurrence(trace, key, n):
    seen = 0
    for index, entry in enumerate(trace):
        if entry[0] == key:
            seen += 1
            if seen == n:
                return index
    raise KitError("the model never reaches %s %d times" % (key, n))


def build(scenario, source, caps, watchdog):
    """The plan of one scenario for a driver, and the expectations of its
    checks: {check id: neutral value}. `caps` is the set of what the target
    has (board, second-core); checks of stops that need more are listed in
    `not_applicable`."""
    program = run_model(scenario, watchdog)
    trace = program.trace
    plan = {"scenario": scenario["name"], "core": scenario.get("core", 0), "stops": []}
    expect, not_applicable = {}, []
    position = -1
    needs_scenario = scenario.get("needs")
    for stop in scenario["stops"]:
        sid = "%s/%s" % (scenario["name"], stop["name"])
        need = stop.get("needs") or needs_scenario
        key = stop_key(stop)
        checks = []
        entry = {"name": stop["name"], "at": location_of(stop, source), "checks": checks}
        for field in ("set", "write", "set_after"):
            if stop.get(field):
                entry[field] = [[e, value_text(parse_value(v))] for e, v in stop[field].items()]
        snap, index = None, None
        if key is not None:
            index = occurrence(trace, key, stop.get("hit", 1))
            if index <= position:
                raise KitError("%s: the program is past it already" % sid)
            entry["at"]["ignore"] = sum(1 for e in trace[position + 1:index] if e[0] == key)
            snap = program.snapshots[(key, stop.get("hit", 1))]
            position = index

        def add(kind, what, value):
            cid = "%s/%s%s" % (sid, kind, (":" + what) if what else "")
            checks.append({"id": cid, "kind": kind, "expr": what})
            if kind in ("value", "finish", "call"):
                value = to_json(value)
            elif kind == "watch":
                value = dict(value, old=to_json(value["old"]), new=to_json(value["new"]))
            expect[cid] = value

        for expr in (stop.get("write") or {}):
            add("write", expr, "done")
        for expr in stop.get("show") or []:
            names = (MAIN_GLOBALS if scenario.get("core", 0) == 0 else GLOBALS) \
                if expr == "globals" else [expr]
            for name in names:
                value = model.lookup(snap, name)
                if value is None:
                    raise KitError("%s: %s has no value yet" % (sid, name))
                add("value", name, value)
        for name, storage in (stop.get("storage") or {}).items():
            add("storage", name, storage)
        if stop.get("backtrace"):
            frames = []
            for f in snap["frames"]:
                frames.append({"function": f["function"], "line": source.line(f["function"], f["at"])})
                if f["function"] == "main":
                    break
            add("backtrace", None, frames)
        for call in stop.get("calls") or []:
            name, args = call.split("(", 1)
            values = [int(a, 0) for a in args.rstrip(")").split(",") if a.strip()]
            add("call", call, model.CALLS[name](*values))
        if stop.get("threads"):
            add("threads", None, 2)
        if stop.get("location"):
            add("location", None, stop["at"])
        if stop.get("finish"):
            depth = trace[index][1]
            function = stop["break"]
            end = next(i for i in range(index + 1, len(trace))
                       if trace[i][0] == "exit:" + function and trace[i][1] == depth)
            add("finish", None, trace[end][2])
            entry["finish"] = True
            position = end
        if stop.get("steps"):
            depth = trace[index][1]
            lines = []
            here = (stop["break"], source.line(stop["break"], "<entry>")) if "break" in stop \
                else tuple(location_of(stop, source)["line"].split(":"))
            for i in range(index + 1, len(trace)):
                k, d = trace[i][0], trace[i][1]
                if d <= depth and not k.startswith(("enter:", "exit:")):
                    function, marker = k.split(":", 1)
                    line = source.line(function, marker)
                    if not lines and (function, line) == here:
                        continue  # the statement the stop is at
                    lines.append({"function": function, "line": line})
                    position = i
                    if len(lines) == stop["steps"]:
                        break
            add("steps", None, lines)
            entry["steps"] = stop["steps"]
        if "watch" in stop:
            first = program.watches[stop["watch"]][1]
            if first is None:
                raise KitError("%s: the model never changes %s" % (sid, stop["watch"]))
            add("watch", stop["watch"], {"function": first["function"],
                                         "line": source.line(first["function"], first["at"]),
                                         "old": first["old"], "new": first["new"]})
            entry["watch"] = stop["watch"]
            position = first["index"]
        if need and need not in caps:
            not_applicable.extend(c["id"] for c in checks)
            entry["skip"] = True
        plan["stops"].append(entry)
    plan["symbols"] = sorted(symbols_in(expect, set()))
    return plan, expect, not_applicable


def scenarios_for(caps, watchdog, names=None):
    """(plan, expectations, not applicable) of every scenario (or those named)."""
    source = Source()
    out = []
    for scenario in load_stops():
        if names and scenario["name"] not in names:
            continue
        out.append(build(scenario, source, caps, watchdog))
    return out


def judge(expect, shown, addresses, not_applicable):
    """One result per check: (id, status, detail)."""
    results = []
    na = set(not_applicable)
    for cid, want in expect.items():
        if cid in na:
            results.append((cid, "n/a", ""))
            continue
        if cid not in shown:
            results.append((cid, "fail", "not reached"))
            continue
        d = compare(want, shown[cid], addresses)
        results.append((cid, "fail" if d else "pass", d or ""))
    return results
