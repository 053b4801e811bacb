#include "cli/options.h"

#include <cerrno>
#include <cstdlib>

namespace sim::cli {

std::string usage() {
  return "usage: sieve-sim [IMAGE] [--passes N] [--show VAR[,VAR...]] [--secondary]\n"
         "                 [--gdb [HOST:]PORT] [--help]\n"
         "  IMAGE         board image to run (default build/sieve.elf)\n"
         "  --passes N    passes of main to run and summarise (1 to 100000, default 1000)\n"
         "  --show VARS   also print these variables (32-bit words) at the end\n"
         "  --secondary   start the second core at _start_secondary\n"
         "  --gdb [HOST:]PORT\n"
         "                serve a debugger (GDB remote protocol) instead, the board\n"
         "                halted at reset; default 127.0.0.1:3333, loopback unless told\n"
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
    } else if (a == "--gdb") {
      // The endpoint is optional: what follows is taken for it only when it
      // looks like one (digits, perhaps after `host:`), not like an image.
      o.gdb = "127.0.0.1:3333";
      if (i + 1 < args.size()) {
        const std::string& next = args[i + 1];
        const std::string port = next.substr(next.rfind(':') + 1);
        if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
            next.find('/') == std::string::npos) {
          o.gdb = next;
          ++i;
        }
      }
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
