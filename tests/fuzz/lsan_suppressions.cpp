// Unicorn 2.1.1 leaves two small allocations of each engine behind at
// uc_close; the engine wrapper says so to the gcc build's leak checker, and
// this says it to clang's (which does not define __SANITIZE_ADDRESS__).
// libdw keeps its per-file caches for the life of the process likewise.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so.2\nleak:libdw.so\n"; }
