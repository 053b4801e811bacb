# Compile options of the demonstration program, for both build trees.
#
# The demonstration is what a person steps through at the debugger, so it is
# built without optimisation (every access reaches memory in the order
# written, every loop makes all its passes, `register` locals live in
# registers and the others in the stack frame) and with full debug
# information. C++14 because C++17 removed `register`, which GCC still
# honours at -O0. Integer arithmetic wraps on purpose (-fwrapv).
#
# sieve_demo_options(<target> [PRIVATE|PUBLIC|INTERFACE]): the options for
# the tree being configured (board or host).

set(SIEVE_DEMO_COMMON_FLAGS
  -std=c++14
  -O0
  -fwrapv
  -fno-exceptions
  -fno-rtti
  -fno-asynchronous-unwind-tables
  -fno-unwind-tables
  -fno-threadsafe-statics
  -ffreestanding
  -fno-common
  -Wall
  -Wextra)

# The board: full debug information including macros. The CPU flags come
# from the toolchain file. No per-function or per-data sections, so that
# nothing unreferenced can be dropped from the image.
set(SIEVE_DEMO_CROSS_FLAGS -g3)

# This machine, with the board's widths: 32-bit pointers and long, plain
# char unsigned. The enumerations carry fixed one-byte underlying types in
# the source, so -fshort-enums is not needed (and would change the layout of
# enumerations in any C++ library header that the tests include). SSE
# arithmetic gives IEEE single and double results like the board's runtime,
# where the x87 unit would compute in extended precision.
set(SIEVE_DEMO_HOST_FLAGS -g -m32 -funsigned-char -msse2 -mfpmath=sse)
set(SIEVE_DEMO_HOST_LINK_FLAGS -m32)

function(sieve_demo_options target)
  set(scope PRIVATE)
  if(ARGC GREATER 1)
    set(scope ${ARGV1})
  endif()
  target_compile_options(${target} ${scope} ${SIEVE_DEMO_COMMON_FLAGS})
  if(CMAKE_CROSSCOMPILING)
    target_compile_options(${target} ${scope} ${SIEVE_DEMO_CROSS_FLAGS})
  else()
    target_compile_options(${target} ${scope} ${SIEVE_DEMO_HOST_FLAGS})
    target_link_options(${target} ${scope} ${SIEVE_DEMO_HOST_LINK_FLAGS})
  endif()
endfunction()
