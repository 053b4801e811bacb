#include "cli/options.h"

#include <cerrno>
#include <cstdlib>

namespace sim::cli {

std::string usage() {
  return "usage: sieve-sim [IMAGE] [--passes N] [--show VAR[,VAR...]] [--secondary] [--help]\n"
         "  IMAGE         board image to run (default build/sieve.elf)\n"
         "  --passes N    passes of main to run and summarise (1 to 100000, default 1000)\n"
         "  --show VARS   also print these variables (32-bit words) at the end\n"
         "  --secondary   start the second core at _start_secondary\n"
         "  --help        this text\n";
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  bool have_image = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> Result<std::string> {
      if (i + 1 >= args.size()) return Error{std::string(name) + " needs a value"};
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--secondary") {
      o.secondary = true;
    } else if (a == "--passes") {
      Result<std::string> v = value("--passes");
      if (!v) return Error{v.error()};
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || errno != 0 || n < 1 || n > 100000) {
        return Error{"--passes: '" + *v + "' is not a number from 1 to 100000"};
      }
      o.passes = static_cast<int>(n);
    } else if (a == "--show") {
      Result<std::string> v = value("--show");
      if (!v) return Error{v.error()};
      std::string item;
      for (char c : *v + ",") {
        if (c == ',') {
          if (!item.empty()) o.show.push_back(item);
          item.clear();
        } else {
          item += c;
        }
      }
      if (o.show.empty()) return Error{"--show: no variable named"};
    } else if (!a.empty() && a[0] == '-') {
      return Error{"unknown option '" + a + "'"};
    } else if (have_image) {
      return Error{"more than one image given ('" + o.image + "' and '" + a + "')"};
    } else {
      o.image = a;
      have_image = true;
    }
  }
  return o;
}

}  // namespace sim::cli
