# Cross toolchain for the board: an ARMv7-R core (Cortex-R4 class), ARM
# instruction set, little-endian, soft-float calling convention. Only the
# CPU selection lives here; what each target needs on top is in its own
# CMakeLists.txt.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SIEVE_CROSS_PREFIX "arm-none-eabi-" CACHE STRING
    "Prefix of the cross tools (compiler, size, objdump)")

find_program(SIEVE_CROSS_GCC "${SIEVE_CROSS_PREFIX}gcc")
if(NOT SIEVE_CROSS_GCC)
  message(FATAL_ERROR
    "${SIEVE_CROSS_PREFIX}gcc not found on PATH. Install the Debian package "
    "gcc-arm-none-eabi (make deps does), or set SIEVE_CROSS_PREFIX to the "
    "prefix of another arm-none-eabi toolchain.")
endif()
get_filename_component(_sieve_cross_bin "${SIEVE_CROSS_GCC}" DIRECTORY)

set(CMAKE_C_COMPILER   "${_sieve_cross_bin}/${SIEVE_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${_sieve_cross_bin}/${SIEVE_CROSS_PREFIX}g++")
set(CMAKE_ASM_COMPILER "${_sieve_cross_bin}/${SIEVE_CROSS_PREFIX}gcc")
set(CMAKE_SIZE         "${_sieve_cross_bin}/${SIEVE_CROSS_PREFIX}size" CACHE FILEPATH "size tool")
set(CMAKE_OBJDUMP      "${_sieve_cross_bin}/${SIEVE_CROSS_PREFIX}objdump" CACHE FILEPATH "objdump tool")

# Nothing links without our linker script, so CMake's compiler probes build
# static libraries instead of executables.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(_sieve_cpu_flags "-marm -mcpu=cortex-r4 -mfloat-abi=soft -mlittle-endian")
set(CMAKE_C_FLAGS_INIT   "${_sieve_cpu_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_sieve_cpu_flags}")
set(CMAKE_ASM_FLAGS_INIT "${_sieve_cpu_flags}")

# Look for libraries and headers of the target only, programs on the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
