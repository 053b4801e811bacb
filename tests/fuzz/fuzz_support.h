// What the fuzz targets share: a check that ends the run with a message
// (the fuzzer keeps the input that caused it), a connection fed like the
// server feeds it, and the image the board targets load.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framing.h"

namespace fuzz {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

inline void expect(bool condition, const std::string& what) {
  if (!condition) fail(what);
}

// Everything written to the connection, kept.
struct Recorder : gdb::ByteSink {
  std::string wire;
  bool write(std::string_view bytes) override {
    wire.append(bytes);
    return true;
  }
};

// The board image for the targets that load one: $SIEVE_FUZZ_IMAGE, or the
// path the build gave.
inline std::string image_path() {
  if (const char* p = std::getenv("SIEVE_FUZZ_IMAGE")) return p;
#ifdef SIEVE_FUZZ_IMAGE
  return SIEVE_FUZZ_IMAGE;
#else
  return "build/sieve.elf";
#endif
}

}  // namespace fuzz
