# Board commands for gdb-multiarch attached to sieve-sim --gdb (or any board
# server with the same monitor commands). Each does the monitor operation and
# brings gdb's view up to date in one go: a monitor command changes registers
# and cores behind gdb's back, so gdb would go on showing the old pc (its
# register cache) and the old thread list until told otherwise.
#
#   source tools/board.gdb        (make debug does this)

define board-reset-halt
  monitor reset halt
  maintenance flush register-cache
  info threads
  frame
end
document board-reset-halt
Reset the board with both cores halted; the primary core waits at the reset
vector. gdb's registers and thread list are read afresh.
end

define board-reset
  monitor reset
  maintenance flush register-cache
end
document board-reset
Reset the board and let the primary core run (nobody waits for it: `monitor
halt`, or board-reset-halt, stops it). gdb's register cache is dropped.
end

define board-start-secondary
  monitor start-secondary
  maintenance flush register-cache
  info threads
end
document board-start-secondary
Start the second core at _start_secondary and show the thread list: it is
thread 2, which the list showed as "core 1 (held in reset)" until now.
end
