// The ELF loader: any file is parsed, loaded and run to main within an
// instruction limit, or refused with a message naming the file; nothing
// crashes, hangs or trips a sanitizer, whatever the bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "board/board.h"
#include "board/elf_image.h"
#include "fuzz_support.h"

namespace {

sim::Board& board() {
  static std::unique_ptr<sim::Board> b = [] {
    auto created = sim::Board::create();
    if (!created) fuzz::fail("board: " + created.error());
    return std::move(created).value();
  }();
  return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  sim::Result<sim::ElfImage> parsed = sim::parse_elf("input", bytes);
  if (!parsed) {
    fuzz::expect(parsed.error().rfind("input: ", 0) == 0, "a refusal that does not name the file: " + parsed.error());
    return 0;
  }
  for (const sim::Segment& s : parsed->segments)
    fuzz::expect(s.bytes.size() <= s.memsz, "a segment with more file bytes than memory");
  // Through the file path as the command line loads it: a memory file, so
  // that nothing is written to disk.
  const int fd = ::memfd_create("fuzz-elf", MFD_CLOEXEC);
  if (fd < 0) fuzz::fail("memfd_create");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fuzz::fail("write to the memory file");
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  sim::Board& b = board();
  sim::Status loaded = b.load(path);
  ::close(fd);
  if (!loaded) {
    fuzz::expect(loaded.error().rfind(path, 0) == 0, "a refusal that does not name the file: " + loaded.error());
    return 0;
  }
  if (sim::Status s = b.reset(); !s) fuzz::fail("reset: " + s.error());
  sim::RunLimits limits;
  limits.max_instructions = 50'000;  // the image reaches main in about 20,000
  if (auto main_at = b.address_of("main")) limits.until = *main_at;
  auto r = b.run(limits);
  (void)r;  // any stop or error is an answer; a crash or a hang is not
  return 0;
}
