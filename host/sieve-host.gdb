# gdb settings for build/host/sieve-host (gdb -x host/sieve-host.gdb ...).
# A `period` of 0 (or -1 at an mcount of INT_MIN) makes the x86 divide
# instruction trap; the program's own handler gives the board's results and
# goes on, so gdb need not stop there.
handle SIGFPE nostop noprint pass

# The program names its sources relative to the checkout (demo/sieve.cpp),
# so gdb is told where the checkout is: the one whose build/ holds the program.
# For one from elsewhere: `directory /path/to/the/checkout`.
python
import os
_dir = os.path.dirname(os.path.abspath(gdb.current_progspace().filename or "."))
while _dir != "/" and not os.path.exists(os.path.join(_dir, "demo", "sieve.cpp")):
    _dir = os.path.dirname(_dir)
if _dir != "/":
    gdb.execute("directory " + _dir)
end
