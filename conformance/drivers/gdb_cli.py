"""The gdb driver: gdb's command line, read through its Python API.

    CONFORMANCE_PLAN=plan.json CONFORMANCE_REPORT=out.json \
        gdb-multiarch -nx -batch -x conformance/drivers/gdb_cli.py

Commands go in as a person types them (break, continue, finish, next, watch,
set var); values come back as gdb.Value objects, turned into the kit's
neutral form by their types.
"""
import os
import re
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver_base  # noqa: E402
from driver_base import NotShown  # noqa: E402


def run(command):
    try:
        return gdb.execute(command, to_string=True)
    except gdb.error as e:
        raise NotShown("%s: %s" % (command, e))


CHAR_NAMES = ("char", "unsigned char", "signed char")


def neutral(v):
    t = v.type.strip_typedefs()
    code = t.code
    if code in (gdb.TYPE_CODE_STRUCT, gdb.TYPE_CODE_UNION):
        out = {}
        for f in t.fields():
            if f.name is None:
                out.update(neutral(v[f]))
            else:
                out[f.name] = neutral(v[f.name])
        return out
    if code == gdb.TYPE_CODE_ARRAY:
        lo, hi = t.range()
        return [neutral(v[i]) for i in range(lo, hi + 1)]
    if code == gdb.TYPE_CODE_PTR:
        address = int(v.cast(gdb.lookup_type("unsigned long"))) & 0xFFFFFFFF
        out = {"$addr": address}
        target = t.target().strip_typedefs()
        if address and target.code == gdb.TYPE_CODE_INT and target.sizeof == 1:
            try:
                out["$str"] = v.string(length=-1)
            except (gdb.error, gdb.MemoryError, UnicodeDecodeError):
                pass
        return out
    if code == gdb.TYPE_CODE_ENUM:
        text = str(v)
        names = {f.name for f in t.fields()}
        return {"$enum": text} if text in names else int(v)
    if code == gdb.TYPE_CODE_FLT:
        return {"$float": float(v)}
    if code == gdb.TYPE_CODE_BOOL:
        return int(v)
    return int(v)


class GdbCli(driver_base.Driver):
    name = "gdb"

    def connect(self):
        for setting in ("pagination off", "confirm off", "height 0", "width 0", "print pretty off",
                        "remotetimeout 20", "breakpoint pending off"):
            run("set " + setting)
        t = self.target
        if t["kind"] == "native":
            run("file " + t["program"])
            for command in t.get("gdb_setup", []):
                run(command)
            return
        run("file " + t["image"])
        run("target remote %s" % t["address"])
        if t.get("load", True):
            run("load")
        if t["reset"] == "monitor":
            run("monitor reset halt")
            run("maintenance flush register-cache")
        elif t["reset"] == "entry":
            run("set var $pc = %d" % t["entry"])
        for command in t.get("monitor", []):
            run("monitor " + command)

    def resume(self):
        if self.target["kind"] == "native" and not self.started:
            self.started = True
            return run("run")
        return run("continue")

    def go_to(self, at):
        where = self.gdb_location(at)
        bp = gdb.Breakpoint(where, internal=False)
        bp.ignore_count = at.get("ignore", 0)
        try:
            text = self.resume()
            if bp.hit_count != at.get("ignore", 0) + 1:
                raise NotShown("stopped elsewhere, not at %s: %s" % (where, text.strip()[-300:]))
        finally:
            bp.delete()

    def value(self, expr):
        try:
            return neutral(gdb.parse_and_eval(expr))
        except gdb.error as e:
            raise NotShown(str(e))

    def storage(self, name):
        try:
            v = gdb.selected_frame().read_var(name)
        except ValueError as e:
            raise NotShown(str(e))
        return "register" if v.address is None else "memory"

    def backtrace(self):
        frames, f = [], gdb.newest_frame()
        while f is not None:
            frames.append({"function": f.name(), "line": f.find_sal().line})
            if f.name() == "main":
                break
            f = f.older()
        return frames

    def call(self, expr):
        return self.value(expr)

    def finish(self):
        # gdb's own finish, through the API: the command's printed value does
        # not reach a captured output in batch mode.
        fb = gdb.FinishBreakpoint(gdb.newest_frame(), internal=True)
        text = self.resume()
        value = fb.return_value
        if fb.is_valid():
            fb.delete()
        if value is None:
            raise NotShown("finish showed no value: %s" % text.strip()[-200:])
        return neutral(value)

    def step(self):
        run("next")
        f = gdb.selected_frame()
        return {"function": f.name(), "line": f.find_sal().line}

    def watch(self, expr):
        """The first trigger that changes the value; gdb's `watch` reports
        only those."""
        old = gdb.parse_and_eval(expr)
        old = neutral(old)
        wp = gdb.Breakpoint(expr, gdb.BP_WATCHPOINT, gdb.WP_WRITE)
        try:
            text = self.resume()
            hit = wp.hit_count
        finally:
            wp.delete()
        if hit != 1:
            raise NotShown("no trigger shown: %s" % text.strip()[-200:])
        f = gdb.selected_frame()
        return {"function": f.name(), "line": f.find_sal().line, "old": old,
                "new": self.value(expr)}

    def steer(self, expr, value):
        run("set var %s = %s" % (expr, value))

    def threads(self):
        return len(gdb.selected_inferior().threads())

    def location(self):
        f = gdb.selected_frame()
        if f.name():
            return f.name()
        return gdb.execute("info symbol $pc", to_string=True).split()[0]

    def address(self, symbol):
        try:
            return int(gdb.parse_and_eval("(unsigned long)&%s" % symbol)) & 0xFFFFFFFF
        except gdb.error:
            # a start-up label: no debug information, gdb knows it by its
            # minimal symbol (names with a dot need quotes)
            return int(gdb.parse_and_eval("(unsigned long)&'%s'" % symbol)) & 0xFFFFFFFF

    def poke(self, address, data):
        gdb.selected_inferior().write_memory(address, data)

    def close(self):
        try:
            if self.target["kind"] == "native":
                run("kill")
            else:
                run("detach")
        except NotShown:
            pass


def main():
    driver = GdbCli(driver_base.load_plan())
    driver_base.save_report(driver.run())
    os._exit(0)


main()
