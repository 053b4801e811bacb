#!/usr/bin/python3
"""The gdb/MI driver: gdb driven the way Eclipse CDT and VS Code's C/C++
extension drive it, through the machine interface.

    CONFORMANCE_PLAN=plan.json CONFORMANCE_REPORT=out.json \
        python3 conformance/drivers/gdb_mi.py /usr/bin/gdb-multiarch

Breakpoints with -break-insert (-i for the hits to pass), -exec-continue,
-exec-finish, -exec-next and -break-watch; values as a variables view shows
them: -stack-list-variables for the frame's names, -var-create and
-var-list-children down to each member and element, text values read by
their types; calls and steering with -data-evaluate-expression, writes with
-var-assign. The commands go through the kit's MI client (mi_client.py).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver_base  # noqa: E402
from driver_base import NotShown  # noqa: E402
import mi_client  # noqa: E402
from mi_client import parse_cstring, quote  # noqa: E402


class Mi(mi_client.Mi):
    """The client with the kit's failures: NotShown, naming the command
    without its arguments."""
    Error = NotShown

    def what(self, text):
        return text.split()[0]


# ---------------------------------------------------------------------------
# Values as a variables view reads them
# ---------------------------------------------------------------------------

CHAR_TYPES = ("char", "unsigned char", "signed char", "const char")
FLOAT_TYPES = ("float", "double", "long double")
ACCESS = ("public", "private", "protected")


def leaf(value, type_name):
    """A scalar from its text and its type's name."""
    t = type_name.strip()
    if "*" in t:
        m = re.match(r"^(0x[0-9a-fA-F]+)(?: <[^>]*>)?(?: (\".*\"))?", value)
        if not m:
            raise NotShown("pointer shown as %r" % value)
        out = {"$addr": int(m.group(1), 16)}
        if m.group(2):
            out["$str"] = parse_cstring(m.group(2), 0)[0]
        return out
    if any(t == f or t.endswith(" " + f) for f in FLOAT_TYPES):
        number = driver_base.parse_number(value)
        if number is None:
            raise NotShown("%s shown as %r" % (t, value))
        return {"$float": float(number)}
    m = re.match(r"^(-?\d+)(?: '.*')?$", value)
    if m:
        return int(m.group(1))
    if re.match(r"^[A-Za-z_]\w*$", value):
        return {"$enum": value}
    number = driver_base.parse_number(value)
    if number is None:
        raise NotShown("%s shown as %r" % (t, value))
    return number


class GdbMi(driver_base.Driver):
    name = "mi"

    def __init__(self, plan, gdb):
        super().__init__(plan)
        self.mi = Mi([gdb, "-nx", "-q"])

    def console(self, text):
        return self.mi.command("-interpreter-exec console " + quote(text))

    def connect(self):
        for setting in ("pagination off", "confirm off", "breakpoint pending off", "remotetimeout 20"):
            self.mi.command("-gdb-set " + setting)
        t = self.target
        if t["kind"] == "native":
            self.mi.command("-file-exec-and-symbols " + quote(t["program"]))
            for command in t.get("gdb_setup", []):
                self.console(command)
            return
        self.mi.command("-file-exec-and-symbols " + quote(t["image"]))
        self.mi.command("-target-select remote " + t["address"])
        self.mi.command("-target-download")
        if t["reset"] == "monitor":
            self.console("monitor reset halt")
            self.console("maintenance flush register-cache")
        elif t["reset"] == "entry":
            self.mi.command("-data-evaluate-expression " + quote("$pc = %d" % t["entry"]))
        for command in t.get("monitor", []):
            self.console("monitor " + command)

    def resume(self):
        if self.target["kind"] == "native" and not self.started:
            self.started = True
            return self.mi.resume("-exec-run")
        return self.mi.resume("-exec-continue")

    def go_to(self, at):
        where = self.gdb_location(at)
        ignore = at.get("ignore", 0)
        _, r = self.mi.command("-break-insert %s%s" % ("-i %d " % ignore if ignore else "", where))
        number = r["bkpt"]["number"]
        try:
            stopped = self.resume()
            if stopped.get("reason") != "breakpoint-hit" or stopped.get("bkptno") != number:
                raise NotShown("stopped elsewhere, not at %s: %s" % (where, stopped))
            self.frame_info = stopped.get("frame", {})
        finally:
            self.mi.command("-break-delete " + number)

    def children(self, name):
        _, r = self.mi.command("-var-list-children --all-values " + quote(name))
        out = []
        for child in r.get("children", []):
            c = child if "name" in child else child.get("child", child)
            if c.get("exp") in ACCESS and not c.get("type"):
                out.extend(self.children(c["name"]))  # C++ access pseudo-child
            else:
                out.append(c)
        return out

    def var_value(self, var):
        numchild = int(var.get("numchild", "0"))
        type_name = var.get("type", "")
        value = var.get("value", "")
        is_array = type_name.endswith("]")
        is_pointer = not is_array and "*" in type_name
        if is_pointer or (numchild == 0 and not is_array and not value.startswith("{")):
            return leaf(value, type_name)
        kids = self.children(var["name"])
        if is_array or (kids and all(k.get("exp", "").isdigit() for k in kids)):
            return [self.var_value(k) for k in kids]
        out = {}
        for k in kids:
            if k.get("exp", "").startswith("<anonymous"):
                out.update(self.var_value(k))
            else:
                out[k["exp"]] = self.var_value(k)
        return out

    def locals_names(self):
        _, r = self.mi.command("-stack-list-variables --no-values")
        return {v["name"] for v in r.get("variables", [])}

    def value(self, expr):
        head = re.split(r"[.\[]", expr, 1)[0]
        if "::" not in head and head in self.locals_names():
            frame = "*"
        else:
            frame = "@"  # a floating variable object, as a watch of a global
        _, var = self.mi.command("-var-create - %s %s" % (frame, quote(expr)))
        try:
            return self.var_value(var)
        finally:
            self.mi.command("-var-delete " + quote(var["name"]))

    def storage(self, name):
        if name not in self.locals_names():
            raise NotShown("%s is not among the frame's variables" % name)
        try:
            self.mi.command("-data-evaluate-expression " + quote("&" + name))
        except NotShown as e:
            # gdb's words for a local in one register and in a pair of them
            if "in register" in str(e) or "isn't an lvalue" in str(e):
                return "register"
            raise
        return "memory"

    def backtrace(self):
        _, r = self.mi.command("-stack-list-frames")
        frames = []
        for f in r.get("stack", []):
            f = f if "level" in f else f.get("frame", f)
            frames.append({"function": f.get("func"), "line": int(f.get("line", 0)) or None})
            if f.get("func") == "main":
                break
        return frames

    def call(self, expr):
        _, var = self.mi.command("-var-create - * %s" % quote(expr))
        try:
            return self.var_value(var)
        finally:
            self.mi.command("-var-delete " + quote(var["name"]))

    def finish(self):
        stopped = self.mi.resume("-exec-finish")
        if stopped.get("reason") != "function-finished" or "gdb-result-var" not in stopped:
            raise NotShown("finish showed no value: %s" % stopped)
        return self.call(stopped["gdb-result-var"])

    def step(self):
        stopped = self.mi.resume("-exec-next")
        frame = stopped.get("frame", {})
        return {"function": frame.get("func"), "line": int(frame.get("line", 0)) or None}

    def watch(self, expr):
        _, r = self.mi.command("-break-watch " + quote(expr))
        number = r["wpt"]["number"]
        try:
            stopped = self.mi.resume("-exec-continue")
        finally:
            self.mi.command("-break-delete " + number)
        if stopped.get("reason") != "watchpoint-trigger":
            raise NotShown("no trigger shown: %s" % stopped)
        frame, value = stopped.get("frame", {}), stopped.get("value", {})
        return {"function": frame.get("func"), "line": int(frame.get("line", 0)) or None,
                "old": driver_base.parse_number(value.get("old", "")),
                "new": driver_base.parse_number(value.get("new", ""))}

    def steer(self, expr, value):
        self.mi.command("-data-evaluate-expression " + quote("%s = %s" % (expr, value)))

    def write(self, expr, value):
        _, var = self.mi.command("-var-create - * %s" % quote(expr))
        try:
            self.mi.command("-var-assign %s %s" % (quote(var["name"]), quote(value)))
        finally:
            self.mi.command("-var-delete " + quote(var["name"]))

    def threads(self):
        _, r = self.mi.command("-thread-info")
        return len(r.get("threads", []))

    def location(self):
        _, r = self.mi.command("-stack-info-frame")
        frame = r.get("frame", {})
        if frame.get("func"):
            return frame["func"]
        _, r = self.console("info symbol $pc")
        raise NotShown("no routine at the stop: %s" % frame)

    def address(self, symbol):
        for form in ("(unsigned long)&%s", "(unsigned long)&'%s'"):
            try:
                _, r = self.mi.command("-data-evaluate-expression " + quote(form % symbol))
                return int(r["value"].split()[0], 0) & 0xFFFFFFFF
            except NotShown:
                continue
        raise NotShown("no address for %s" % symbol)

    def poke(self, address, data):
        self.mi.command("-data-write-memory-bytes 0x%x %s" % (address, data.hex()))

    def close(self):
        try:
            if self.target["kind"] == "native":
                self.console("kill")
            else:
                self.mi.command("-target-detach")
        except NotShown:
            pass
        self.mi.close()


def main():
    driver = GdbMi(driver_base.load_plan(), sys.argv[1])
    driver_base.save_report(driver.run())


if __name__ == "__main__":
    main()
