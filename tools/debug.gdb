# make debug: the board simulator's debugger server is listening and gdb is
# connected to it (tools/debug.sh gave `target remote` and sourced
# tools/board.gdb). Extend as you like.
set pagination off
set confirm off
set print pretty on

# The image names its sources relative to the checkout (demo/sieve.cpp),
# so gdb is told where the checkout is: the one whose build/ holds the image.
# For one from elsewhere: `directory /path/to/the/checkout`.
python
import os
_dir = os.path.dirname(os.path.abspath(gdb.current_progspace().filename or "."))
while _dir != "/" and not os.path.exists(os.path.join(_dir, "demo", "sieve.cpp")):
    _dir = os.path.dirname(_dir)
if _dir != "/":
    gdb.execute("directory " + _dir)
end

# Put the image on the board through the server, then reset the board with
# both cores halted; the primary core waits at the reset vector.
load
board-reset-halt

# Run the reset sequence and stop at the first line of main.
tbreak main
continue

# From here, for example:
#   break func8                     stop in a routine; `finish` returns from it
#   watch ast.count                 stop where a variable changes
#   print vbfield                   look at a variable
#   set var period = 100            steer the waves; `set var vint = 0` ends the loop
#   set var monHook = func0         a routine that every pass calls
#   call func13(1, 2, 3)            call a routine on the board
#   board-start-secondary           start the second core (it runs background)
#   board-reset-halt                reset, halted at the reset vector, gdb's view refreshed
#   monitor vector-catch on         stop when a core takes an exception
#   info registers system           spsr and the CP15 registers (SCTLR, DFSR, DFAR, MPU, ...)
#   info registers banked           every mode's sp, lr, spsr (and FIQ's r8-r12)
#   monitor help                    the board's other commands
