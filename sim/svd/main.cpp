// sieve-svd FILE: writes the board's peripheral description (svd/board_svd.h)
// to FILE. The build runs it; a file left half written by a failure would
// look current to the build, so it writes beside FILE and renames.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "svd/board_svd.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sieve-svd FILE  (writes the board's SVD description to FILE)\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string partial = path + ".partial";
  const std::string text = sim::board_svd();
  std::FILE* f = std::fopen(partial.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "sieve-svd: cannot write %s: %s\n", partial.c_str(), std::strerror(errno));
    return 1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written) {
    std::fprintf(stderr, "sieve-svd: writing %s failed: %s\n", partial.c_str(), std::strerror(errno));
    std::remove(partial.c_str());
    return 1;
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "sieve-svd: cannot put %s in place of %s: %s\n", partial.c_str(), path.c_str(),
                 std::strerror(errno));
    std::remove(partial.c_str());
    return 1;
  }
  return 0;
}
