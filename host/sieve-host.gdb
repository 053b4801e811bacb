# gdb settings for build/host/sieve-host (gdb -x host/sieve-host.gdb ...).
# A `period` of 0 (or -1 at an mcount of INT_MIN) makes the x86 divide
# instruction trap; the program's own handler gives the board's results and
# goes on, so gdb need not stop there.
handle SIGFPE nostop noprint pass
