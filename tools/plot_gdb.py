"""gdb commands that draw with tools/plot_trace.py (Debian's matplotlib).

    source tools/plot_gdb.py       (in gdb-multiarch, attached to sieve-sim --gdb)
    plot VAR [PICTURE.png|.svg]    an array as it is now, read through gdb (plot sinewave)
    plot trace [PICTURE.png|.svg]  the live trace the server recorded (monitor trace ...)

The picture goes to plot-VAR.png (plot-trace.png) in the current directory
unless named.
"""
import csv
import os
import re
import subprocess
import sys
import tempfile

import gdb

# gdb runs a sourced file in its __main__, whose __file__ may name another
# script; the code's own file name is this one.
HERE = os.path.dirname(os.path.abspath(sys._getframe().f_code.co_filename))
SCRIPT = os.path.join(HERE, "plot_trace.py")
# matplotlib is Debian's, so the script runs under Debian's python3.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"


def draw(csv_path, picture):
    r = subprocess.run([PYTHON, SCRIPT, csv_path, "-o", picture], capture_output=True, text=True)
    if r.returncode != 0:
        raise gdb.GdbError("plot: " + (r.stderr.strip() or "plot_trace.py failed"))
    print("plot: picture in " + picture)


class Plot(gdb.Command):
    """Draws an array variable (plot VAR [FILE]) or the server's trace (plot trace [FILE])."""

    def __init__(self):
        super().__init__("plot", gdb.COMMAND_DATA, gdb.COMPLETE_EXPRESSION)

    def invoke(self, arg, from_tty):
        args = gdb.string_to_argv(arg)
        if not args or len(args) > 2:
            raise gdb.GdbError("usage: plot VAR [PICTURE.png|.svg] or plot trace [PICTURE.png|.svg]")
        name = args[0]
        picture = args[1] if len(args) > 1 else "plot-%s.png" % re.sub(r"[^A-Za-z0-9_]+", "_", name)
        with tempfile.TemporaryDirectory(prefix="sieve-plot-") as d:
            path = os.path.join(d, "plot.csv")
            if name == "trace":
                # The server writes only into its trace directory, under a
                # plain name; the reply says where.
                out = gdb.execute("monitor trace save plot-trace-%d.csv" % os.getpid(), to_string=True)
                m = re.search(r"rows written to (\S+)", out)
                if not m:
                    raise gdb.GdbError("plot trace: " + out.strip())
                os.replace(m.group(1), path)
            else:
                self.snapshot(name, path)
            draw(path, picture)

    @staticmethod
    def snapshot(name, path):
        try:
            v = gdb.parse_and_eval(name)
        except gdb.error as e:
            raise gdb.GdbError("plot: %s: %s" % (name, e))
        t = v.type.strip_typedefs()
        if t.code != gdb.TYPE_CODE_ARRAY:
            raise gdb.GdbError("plot: '%s' is a %s, not an array (over time: monitor trace %s, then plot trace)"
                               % (name, v.type, name))
        low, high = t.range()
        element = t.target()
        is_float = element.strip_typedefs().code == gdb.TYPE_CODE_FLT
        if element.strip_typedefs().code not in (gdb.TYPE_CODE_INT, gdb.TYPE_CODE_FLT, gdb.TYPE_CODE_ENUM,
                                                 gdb.TYPE_CODE_CHAR, gdb.TYPE_CODE_BOOL):
            raise gdb.GdbError("plot: the elements of '%s' are %s, which cannot be drawn" % (name, element))
        values = [float(v[i]) if is_float else int(v[i]) for i in range(low, high + 1)]
        thread = gdb.selected_thread()
        try:
            mcount = int(gdb.parse_and_eval("mcount"))
        except gdb.error:
            mcount = -1
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["core (int)", "instructions (unsigned long long)", "mcount (int)"]
                       + ["%s[%d] (%s)" % (name, i, element) for i in range(low, high + 1)])
            w.writerow([(thread.num - 1) if thread else 0, 0, mcount] + values)


Plot()
