# The CPU engine: Unicorn 2.1.1 from the project's own prefix, which
# scripts/install-deps.sh (make deps) fills. Only that copy is used: Debian
# 12's own 2.0.1 has the same soname, is several times slower on stores and
# behaves differently, so the library is linked by its full path and found
# at run time through RUNPATH, never through the system's search path.
#
# Defines the imported target unicorn::unicorn. SIEVE_UNICORN_ROOT is the
# checkout whose .deps holds the default prefix.
if(NOT DEFINED SIEVE_UNICORN_ROOT)
  set(SIEVE_UNICORN_ROOT "${CMAKE_SOURCE_DIR}")
endif()
set(SIEVE_UNICORN_PREFIX "${SIEVE_UNICORN_ROOT}/.deps/unicorn-2.1.1" CACHE PATH
    "Prefix holding Unicorn 2.1.1 (usr/include/unicorn, usr/lib/<arch>/libunicorn.so.2)")
file(GLOB SIEVE_UNICORN_LIBRARY "${SIEVE_UNICORN_PREFIX}/usr/lib/*/libunicorn.so.2")
if(NOT SIEVE_UNICORN_LIBRARY OR NOT EXISTS "${SIEVE_UNICORN_PREFIX}/usr/include/unicorn/unicorn.h")
  message(FATAL_ERROR
    "Unicorn 2.1.1 is not in ${SIEVE_UNICORN_PREFIX}.\n"
    "Run `make deps` (or bash scripts/install-deps.sh), which unpacks Debian 13's packages "
    "there, or point SIEVE_UNICORN_PREFIX at a prefix that holds them.")
endif()
list(GET SIEVE_UNICORN_LIBRARY 0 SIEVE_UNICORN_LIBRARY)
get_filename_component(SIEVE_UNICORN_LIBDIR "${SIEVE_UNICORN_LIBRARY}" DIRECTORY)
if(NOT TARGET unicorn::unicorn)
  add_library(unicorn::unicorn SHARED IMPORTED)
  set_target_properties(unicorn::unicorn PROPERTIES
    IMPORTED_LOCATION "${SIEVE_UNICORN_LIBRARY}"
    IMPORTED_SONAME "libunicorn.so.2"
    INTERFACE_INCLUDE_DIRECTORIES "${SIEVE_UNICORN_PREFIX}/usr/include"
    INTERFACE_LINK_OPTIONS "LINKER:--enable-new-dtags,-rpath,${SIEVE_UNICORN_LIBDIR}")
endif()
