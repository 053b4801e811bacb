#!/usr/bin/python3
"""The conformance kit: runs every scenario of stops.yaml through each
debugger on each target and says what each showed wrong.

usage: conformance/run.py [--debuggers gdb,mi,lldb,dap] [--targets board,board-nowdg,qemu,host]
                          [--remote HOST:PORT [--image ELF]] [--scenarios a,b]
                          [--junit FILE] [--json FILE] [--jobs N] [--quiet]

Prints one table (debuggers x targets: checks passed, failed, not
applicable), then every failure with what was expected, what was shown and
whose fault it is, judged side by side: a check that fails with one debugger
and passes with the others on the same target is that debugger's; one that
fails on one target with every debugger is that target's. Exit status 1 when
a check failed.
"""
import argparse
import concurrent.futures
import fnmatch
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.sax.saxutils

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kit  # noqa: E402
import targets  # noqa: E402

DRIVERS = os.path.join(HERE, "drivers")
ENGINE = {"gdb": "gdb", "mi": "gdb", "lldb": "LLDB", "dap": "LLDB"}
JOB_TIMEOUT_S = float(os.environ.get("CONFORMANCE_JOB_TIMEOUT", "180"))


def gdb_program():
    return shutil.which("gdb-multiarch") or shutil.which("gdb")


def lldb_program():
    return shutil.which("lldb-16")


def adapter_program():
    return shutil.which("lldb-vscode-16")


def driver_command(debugger):
    """The command line of a driver, or (None, why it cannot run here)."""
    if debugger == "gdb":
        gdb = gdb_program()
        return ([gdb, "-nx", "-batch", "-x", os.path.join(DRIVERS, "gdb_cli.py")], None) if gdb \
            else (None, "gdb-multiarch is not installed")
    if debugger == "mi":
        gdb = gdb_program()
        return ([sys.executable, os.path.join(DRIVERS, "gdb_mi.py"), gdb], None) if gdb \
            else (None, "gdb-multiarch is not installed")
    if debugger == "lldb":
        lldb = lldb_program()
        return ([lldb, "-b", "-o", "command script import " + os.path.join(DRIVERS, "lldb_api.py")],
                None) if lldb else (None, "lldb-16 is not installed")
    if debugger == "dap":
        adapter = adapter_program()
        return ([sys.executable, os.path.join(DRIVERS, "dap.py"), adapter], None) if adapter \
            else (None, "lldb-vscode-16 is not installed")
    raise ValueError("no driver %r (gdb, mi, lldb, dap)" % debugger)


def run_job(debugger, target, plan, workdir, inject=None):
    """One scenario through one driver on a fresh target: the driver's report."""
    command, why = driver_command(debugger)
    if command is None:
        return {"shown": {}, "addresses": {}, "log": [why], "unavailable": why}
    started = target.start(plan.get("core", 0))
    tag = "%s-%s-%s" % (debugger, target.name, plan["scenario"])
    plan_path = os.path.join(workdir, tag + ".plan.json")
    report_path = os.path.join(workdir, tag + ".report.json")
    full = dict(plan, target=started.plan, source_dir=os.path.dirname(kit.SOURCE))
    if inject:
        full["inject"] = inject
    with open(plan_path, "w") as f:
        json.dump(full, f, indent=1)
    env = dict(os.environ, CONFORMANCE_PLAN=plan_path, CONFORMANCE_REPORT=report_path)
    output = ""
    try:
        proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True, cwd=workdir)
        try:
            output = proc.communicate(timeout=JOB_TIMEOUT_S)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            output = proc.communicate()[0].decode(errors="replace") + \
                "\n(the driver took longer than %.0f s and was stopped)" % JOB_TIMEOUT_S
    finally:
        server_log = started.text()
        started.stop()
    try:
        with open(report_path) as f:
            report = json.load(f)
    except (OSError, ValueError):
        report = {"shown": {}, "addresses": {}, "log": ["the driver wrote no report"]}
    report["output"] = output[-4000:]
    report["server_log"] = server_log[-2000:]
    return report


class Run:
    def __init__(self, debuggers, target_list, scenario_names=None, jobs=4, inject=None):
        self.debuggers, self.targets = debuggers, target_list
        self.scenario_names, self.jobs, self.inject = scenario_names, jobs, inject
        self.results = {}      # (debugger, target) -> [(check id, status, detail, expected, shown)]
        self.unavailable = {}  # (debugger, target) -> why
        self.seconds = 0.0
        self.retries = []

    def execute(self):
        started = time.monotonic()
        workdir = tempfile.mkdtemp(prefix="conformance-")
        work = []
        for t in self.targets:
            why = t.available()
            built = kit.scenarios_for(t.caps, t.watchdog if why is None else False,
                                      self.scenario_names)
            for d in self.debuggers:
                self.results[(d, t.name)] = []
                reason = why or driver_command(d)[1]
                if reason:
                    self.unavailable[(d, t.name)] = reason
                    continue
                for plan, expect, na in built:
                    work.append((d, t, plan, expect, na))
        serial = [w for w in work if isinstance(w[1], targets.Remote)]
        parallel = [w for w in work if not isinstance(w[1], targets.Remote)]

        def one(item):
            d, t, plan, expect, na = item
            inject = self.inject if self.inject and self.inject.get("scenario") == plan["scenario"] \
                else None
            report = run_job(d, t, plan, workdir, inject)
            failed_attach = next((line for line in report.get("log", []) if "attach: " in line
                                  and "NotShown" in line), None)
            if failed_attach:
                # lldb-vscode now and then gives up its attach ("process
                # unloaded during launch or attach") while LLDB takes in the
                # server's first stop; a person would attach again
                self.retries.append("%s on %s, %s: attached again after: %s" % (
                    d, t.name, plan["scenario"], failed_attach.strip().splitlines()[-1][:160]))
                report = run_job(d, t, plan, workdir, inject)
            if any(cid not in report["shown"] for cid in expect):
                # the driver ended early: say how, at each check it left
                why = (report.get("log") or [""])[-1].strip().splitlines()[-1:] or \
                    report.get("output", "").strip().splitlines()[-1:] or ["no report"]
                for cid in expect:
                    if cid not in na:
                        report["shown"].setdefault(cid, {"$error": "the driver ended first: %s"
                                                         % why[0][:200]})
            rows = []
            for cid, status, detail in kit.judge(expect, report["shown"], report["addresses"], na):
                rows.append((cid, status, detail, expect[cid], report["shown"].get(cid)))
            return d, t.name, rows, report

        self.reports = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.jobs) as pool:
            for d, tname, rows, report in pool.map(one, parallel):
                self.results[(d, tname)].extend(rows)
                self.reports.setdefault((d, tname), []).append(report)
        for item in serial:
            d, tname, rows, report = one(item)
            self.results[(d, tname)].extend(rows)
            self.reports.setdefault((d, tname), []).append(report)
        shutil.rmtree(workdir, ignore_errors=True)
        self.seconds = time.monotonic() - started
        return self

    # Judgement ----------------------------------------------------------------

    def status(self, debugger, target, cid):
        for row in self.results.get((debugger, target), []):
            if row[0] == cid:
                return row[1]
        return None

    def fault(self, debugger, target, cid):
        """Whose fault a failure is, from the same check with the other
        debuggers on this target and on the other targets. gdb/MI and the
        adapter are front ends of gdb and LLDB: a failure of both front ends
        of one engine, where the other engine shows the value right, is that
        engine's."""
        ran = [d for d in self.debuggers if (d, target) not in self.unavailable]
        status = {d: self.status(d, target, cid) for d in ran}
        failing = sorted(d for d, st in status.items() if st == "fail")
        passing = sorted(d for d, st in status.items() if st == "pass")
        if passing:
            engines = {ENGINE[d] for d in failing}
            if len(engines) == 1:
                engine = engines.pop()
                family = [d for d in ran if ENGINE[d] == engine]
                if set(family) <= set(failing) and len(family) > 1:
                    return "%s's (every front end of it fails: %s; %s show it right on %s)" % (
                        engine, ", ".join(failing), ", ".join(passing), target)
                return "the debugger's (%s; %s show it right on %s)" % (
                    ", ".join(failing), ", ".join(passing), target)
            return "the debuggers' (%s fail, %s show it right on %s)" % (
                ", ".join(failing), ", ".join(passing), target)
        if len(ran) < 2:
            return "undecided (no other debugger ran this check on %s)" % target
        elsewhere = [self.status(d, t.name, cid) for d in ran for t in self.targets
                     if t.name != target and (d, t.name) not in self.unavailable]
        if any(st == "pass" for st in elsewhere) and not any(st == "fail" for st in elsewhere):
            return "the target's (%s): every debugger fails there and shows it right elsewhere" % target
        return "every debugger fails, on every target that has it (each in its own way, or the " \
            "image's debug information)"

    def counts(self, debugger, target):
        rows = self.results.get((debugger, target), [])
        return tuple(sum(1 for r in rows if r[1] == s) for s in ("pass", "fail", "n/a"))

    def failed(self):
        return any(r[1] == "fail" for rows in self.results.values() for r in rows)

    # Reports ------------------------------------------------------------------

    def table(self):
        names = [t.name for t in self.targets]
        width = max(12, max(len(n) for n in names) + 2)
        lines = ["%-8s" % "" + "".join("%-*s" % (width + 10, n) for n in names)]
        for d in self.debuggers:
            cells = []
            for n in names:
                if (d, n) in self.unavailable:
                    cells.append("not run")
                else:
                    p, f, na = self.counts(d, n)
                    cells.append("%d/%d/%d" % (p, f, na))
            lines.append("%-8s" % d + "".join("%-*s" % (width + 10, c) for c in cells))
        lines.append("(passed/failed/not applicable)")
        return "\n".join(lines)

    def failures(self):
        out = []
        for (d, tname), rows in self.results.items():
            for cid, status, detail, want, shown in rows:
                if status == "fail":
                    out.append({"debugger": d, "target": tname, "check": cid, "detail": detail,
                                "expected": kit.show(want), "shown": kit.show(shown) if shown is not None
                                else "(nothing)", "fault": self.fault(d, tname, cid)})
        return out

    def text(self):
        lines = ["Conformance: %d debugger(s) x %d target(s), %.0f s" %
                 (len(self.debuggers), len(self.targets), self.seconds), "", self.table()]
        for (d, t), why in sorted(self.unavailable.items()):
            lines.append("not run: %s on %s: %s" % (d, t, why))
        for r in self.retries:
            lines.append("retried: " + r)
        fails = self.failures()
        if fails:
            lines += ["", "Failures (%d):" % len(fails)]
            for f in fails:
                lines.append("- [%s on %s] %s" % (f["debugger"], f["target"], f["check"]))
                lines.append("    expected %s" % f["expected"][:300])
                lines.append("    shown    %s" % f["shown"][:300])
                lines.append("    %s" % f["detail"][:300])
                lines.append("    fault: %s" % f["fault"])
        return "\n".join(lines)

    def junit(self):
        out = ['<?xml version="1.0" encoding="UTF-8"?>', "<testsuites>"]
        esc = xml.sax.saxutils.quoteattr
        for (d, tname), rows in self.results.items():
            fails = sum(1 for r in rows if r[1] == "fail")
            skips = sum(1 for r in rows if r[1] == "n/a")
            out.append("  <testsuite name=%s tests=\"%d\" failures=\"%d\" skipped=\"%d\">" %
                       (esc("%s.%s" % (d, tname)), len(rows), fails, skips))
            for cid, status, detail, want, shown in rows:
                out.append("    <testcase classname=%s name=%s>" % (esc("%s.%s" % (d, tname)), esc(cid)))
                if status == "fail":
                    message = "%s (expected %s, shown %s; fault: %s)" % (
                        detail, kit.show(want)[:200], kit.show(shown)[:200] if shown is not None
                        else "nothing", self.fault(d, tname, cid))
                    out.append("      <failure message=%s/>" % esc(message))
                elif status == "n/a":
                    out.append("      <skipped message=\"not applicable to this target\"/>")
                out.append("    </testcase>")
            out.append("  </testsuite>")
        out.append("</testsuites>")
        return "\n".join(out) + "\n"


def load_known(path):
    import yaml
    with open(path) as f:
        return yaml.safe_load(f) or []


def against_known(run, known):
    """Failures that no known fault explains, and known faults (for the
    debuggers and targets run) that no longer show: both lists empty means
    the kit found what it found before and nothing else."""
    def matches(entry, debugger, target, cid):
        return debugger in entry["debugger"] and \
            (not entry.get("targets") or target in entry["targets"]) and \
            any(fnmatch.fnmatchcase(cid, pattern) for pattern in entry["checks"])

    unexplained = [f for f in run.failures()
                   if not any(matches(e, f["debugger"], f["target"], f["check"]) for e in known)]
    gone = []
    for entry in known:
        for d in entry["debugger"]:
            for t in run.targets:
                if d not in run.debuggers or (d, t.name) in run.unavailable:
                    continue
                if entry.get("targets") and t.name not in entry["targets"]:
                    continue
                pattern_rows = [r for r in run.results[(d, t.name)]
                                if any(fnmatch.fnmatchcase(r[0], p) for p in entry["checks"])]
                if pattern_rows and not any(r[1] == "fail" for r in pattern_rows):
                    gone.append("%s on %s: %s" % (d, t.name, ", ".join(entry["checks"])))
    return unexplained, gone


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--debuggers", default="gdb,mi,lldb,dap")
    ap.add_argument("--targets", default="board,board-nowdg,qemu,host")
    ap.add_argument("--remote", metavar="HOST:PORT", help="also (or only, with --targets '') "
                    "this gdb server, on --image")
    ap.add_argument("--image", help="the image for --remote (default build/sieve.elf)")
    ap.add_argument("--scenarios", help="only these scenarios (comma-separated)")
    ap.add_argument("--junit", help="write JUnit XML here")
    ap.add_argument("--json", help="write every result here")
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 2))
    ap.add_argument("--verbose", action="store_true", help="the drivers' logs of failed jobs")
    ap.add_argument("--known", help="a file of known debugger faults: succeed only when the "
                    "failures are exactly these")
    return ap.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    known = targets.standard()
    chosen = []
    for name in filter(None, args.targets.split(",")):
        if name not in known:
            print("no target %r (%s)" % (name, ", ".join(known)), file=sys.stderr)
            return 2
        chosen.append(known[name])
    if args.remote:
        if args.remote.count(":") != 1 or not args.remote.rsplit(":", 1)[1].isdigit():
            print("--remote wants HOST:PORT, not %r" % args.remote, file=sys.stderr)
            return 2
        chosen.append(targets.Remote(args.remote, args.image or os.path.join(targets.BUILD, "sieve.elf")))
    debuggers = [d for d in args.debuggers.split(",") if d]
    for d in debuggers:
        try:
            driver_command(d)
        except ValueError as e:
            print(e, file=sys.stderr)
            return 2
    names = set(args.scenarios.split(",")) if args.scenarios else None
    run = Run(debuggers, chosen, names, args.jobs).execute()
    print(run.text())
    if args.verbose:
        for key, reports in run.reports.items():
            for r in reports:
                if r.get("log"):
                    print("--- log of %s on %s ---\n%s\n%s" % (key[0], key[1], "\n".join(r["log"])[-3000:],
                                                              r.get("output", "")[-1500:]))
    if args.junit:
        with open(args.junit, "w") as f:
            f.write(run.junit())
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"seconds": run.seconds, "table": run.table(), "failures": run.failures(),
                       "results": {"%s/%s" % k: v for k, v in run.results.items()}}, f, indent=1)
    if args.known:
        unexplained, gone = against_known(run, load_known(args.known))
        for f in unexplained:
            print("NEW FAILURE: %s on %s: %s" % (f["debugger"], f["target"], f["check"]))
        for g in gone:
            print("KNOWN FAULT NO LONGER SEEN: %s" % g)
        if not unexplained and not gone:
            print("every failure is a known debugger fault (%s)" % args.known)
        return 1 if unexplained or gone else 0
    return 1 if run.failed() else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
