#include "cli/options.h"

#include "web/access.h"

#include <cerrno>
#include <cstdlib>

namespace sim::cli {

std::string usage() {
  return "usage: sieve-sim [IMAGE] [--passes N] [--show VAR[,VAR...]] [--secondary] [--threads N]\n"
         "                 [--gdb [HOST:]PORT [--trace-dir DIR] [--no-comparator-limit]]\n"
         "                 [--web [HOST:]PORT] [--help]\n"
         "  IMAGE         board image to run (default build/sieve.elf)\n"
         "  --passes N    passes of main to run and summarise (1 to 100000, default 1000)\n"
         "  --show VARS   also print these variables (32-bit words) at the end\n"
         "  --secondary   start the second core at _start_secondary\n"
         "  --threads N   host threads the two cores run on: 2 (default) or 1, in\n"
         "                turns; the results are the same\n"
         "  --gdb [HOST:]PORT\n"
         "                serve a debugger (GDB remote protocol) instead, the board\n"
         "                halted at reset; default 127.0.0.1:3333, loopback unless told\n"
         "  --trace-dir DIR\n"
         "                where `monitor trace save NAME` writes (default: the current\n"
         "                directory); a debugger names only a file in it\n"
         "  --no-comparator-limit\n"
         "                hardware breakpoints and watchpoints beyond the Cortex-R5's\n"
         "                8 breakpoint and 8 watchpoint comparators\n"
         "  --web [HOST:]PORT\n"
         "                the live view in a browser, with --gdb or --trace (default\n"
         "                127.0.0.1:8333, loopback unless told; the address to open,\n"
         "                with its token, is printed at start)\n"
         "  --web-read-only   the page shows but never writes a variable\n"
         "  --web-rate N  rows a second to the page, at most (1 to 100000, default 1000)\n"
         "  --help        this text\n"
         "live trace (instead of the page; see docs/trace.md):\n"
         "  sieve-sim IMAGE --trace VAR[,VAR...] [--trace-at WHERE | --trace-every N [--trace-core C]]\n"
         "            [--passes N] [--set VAR=VALUE ...] [--set-at-pass N VAR=VALUE ...]\n"
         "            [--set-at WHERE VAR=VALUE ...] [--trace-rows N] --csv FILE [--plot FILE.png|.svg]\n"
         "  VAR           plot1, sinewave[3], sinewave (the whole array), background::bcnt1,\n"
         "                str2.count, vbfield.e\n"
         "  --trace-at WHERE  sample when a core reaches a routine, an address or FILE:LINE\n"
         "                (default: once per pass of main, where it tests watchdogTrigger)\n"
         "  --trace-every N   sample every N instructions of core C (default 0)\n"
         "  --passes N    run until mcount reaches N (default 1000)\n"
         "  --set VAR=VALUE   write VAR when main is entered, before its first pass\n"
         "  --set-at-pass N VAR=VALUE  write VAR once, after pass N\n"
         "  --set-at WHERE VAR=VALUE   write VAR each time a core reaches WHERE\n"
         "  --trace-rows N    rows the trace keeps (default 100000; the oldest go)\n"
         "  --csv FILE    write the rows there; --plot FILE draws them (tools/plot_trace.py)\n"
         "                (with --web the CSV is optional, and without --passes the run goes\n"
         "                on until Ctrl-C)\n";
}

namespace {

Result<unsigned long long> number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0) {
    return Error{option + ": '" + text + "' is not a number"};
  }
  return n;
}

}  // namespace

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
    } else if (a == "--threads") {
      Result<std::string> v = value("--threads");
      if (!v) return Error{v.error()};
      if (*v != "1" && *v != "2") return Error{"--threads: '" + *v + "' is not 1 or 2"};
      o.threads = *v == "1" ? 1 : 2;
    } else if (a == "--gdb" || a == "--web") {
      // The endpoint is optional: what follows is taken for it only when it
      // looks like one (digits, perhaps after `host:`), not like an image.
      std::string endpoint = a == "--gdb" ? "127.0.0.1:3333" : "127.0.0.1:8333";
      if (i + 1 < args.size()) {
        const std::string& next = args[i + 1];
        const std::string port = next.substr(next.rfind(':') + 1);
        if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
            next.find('/') == std::string::npos) {
          endpoint = next;
          ++i;
        }
      }
      (a == "--gdb" ? o.gdb : o.web) = endpoint;
    } else if (a == "--web-read-only") {
      o.web_read_only = true;
    } else if (a == "--web-rate") {
      Result<std::string> v = value("--web-rate");
      if (!v) return Error{v.error()};
      Result<unsigned long long> n = number(a, *v);
      if (!n) return Error{n.error()};
      if (*n == 0 || *n > 100000) return Error{"--web-rate: '" + *v + "' is not a number from 1 to 100000"};
      o.web_rate = static_cast<unsigned>(*n);
    } else if (a == "--no-comparator-limit") {
      o.comparator_limit = false;
    } else if (a == "--trace-dir") {
      Result<std::string> v = value("--trace-dir");
      if (!v) return Error{v.error()};
      if (v->empty()) return Error{"--trace-dir: an empty directory name"};
      o.trace_dir = *v;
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
      o.passes_given = true;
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
    } else if (a == "--trace") {
      Result<std::string> v = value("--trace");
      if (!v) return Error{v.error()};
      std::string item;
      for (char c : *v + ",") {
        if (c == ',') {
          if (!item.empty()) o.trace.push_back(item);
          item.clear();
        } else {
          item += c;
        }
      }
      if (o.trace.empty()) return Error{"--trace: no variable named"};
    } else if (a == "--trace-at" || a == "--csv" || a == "--plot") {
      Result<std::string> v = value(a.c_str());
      if (!v) return Error{v.error()};
      if (v->empty()) return Error{a + ": empty value"};
      (a == "--trace-at" ? o.trace_at : a == "--csv" ? o.csv : o.plot) = *v;
    } else if (a == "--trace-every" || a == "--trace-core" || a == "--trace-rows") {
      Result<std::string> v = value(a.c_str());
      if (!v) return Error{v.error()};
      Result<unsigned long long> n = number(a, *v);
      if (!n) return Error{n.error()};
      if (a == "--trace-every") {
        if (*n == 0) return Error{"--trace-every: 0 instructions is no interval"};
        o.trace_every = *n;
      } else if (a == "--trace-core") {
        if (*n > 1) return Error{"--trace-core: the board has cores 0 and 1, not " + *v};
        o.trace_core = static_cast<int>(*n);
      } else {
        if (*n == 0 || *n > 100'000'000) return Error{"--trace-rows: '" + *v + "' is not a number from 1 to 100000000"};
        o.trace_rows = static_cast<std::size_t>(*n);
      }
    } else if (a == "--set") {
      Result<std::string> v = value("--set");
      if (!v) return Error{v.error()};
      if (v->find('=') == std::string::npos) return Error{"--set: '" + *v + "' is not VAR=VALUE"};
      o.set.push_back(*v);
    } else if (a == "--set-at-pass" || a == "--set-at") {
      Result<std::string> where = value(a.c_str());
      if (!where) return Error{where.error()};
      Result<std::string> what = value(a.c_str());
      if (!what) return Error{a + " needs a place and VAR=VALUE"};
      if (what->find('=') == std::string::npos) return Error{a + ": '" + *what + "' is not VAR=VALUE"};
      if (a == "--set-at") {
        o.set_at.emplace_back(*where, *what);
      } else {
        Result<unsigned long long> n = number(a, *where);
        if (!n) return Error{n.error()};
        if (*n > 100'000) return Error{a + ": pass '" + *where + "' is past the most a run makes (100000)"};
        o.set_at_pass.emplace_back(static_cast<long>(*n), *what);
      }
    } else if (!a.empty() && a[0] == '-') {
      return Error{"unknown option '" + a + "'"};
    } else if (have_image) {
      return Error{"more than one image given ('" + o.image + "' and '" + a + "')"};
    } else {
      o.image = a;
      have_image = true;
    }
  }
  const bool trace_options = o.trace_at || o.trace_every || !o.set.empty() || !o.set_at.empty() ||
                             !o.set_at_pass.empty() || o.csv || o.plot || o.trace_rows;
  if (o.trace.empty() && trace_options) return Error{"--trace-at, --trace-every, --set, --csv and --plot go with --trace VAR"};
  if (!o.trace.empty()) {
    if (o.gdb) return Error{"--trace and --gdb: trace through the debugger with `monitor trace`"};
    if (!o.csv && !o.web) return Error{"--trace needs --csv FILE for the rows"};
    if (o.trace_at && o.trace_every) return Error{"--trace-at and --trace-every: choose one sampling point"};
  }
  if ((o.web_read_only || o.web_rate != 1000) && !o.web) return Error{"--web-read-only and --web-rate go with --web"};
  if (o.web) {
    if (Result<web::Endpoint> e = web::parse_endpoint(*o.web); !e) return Error{e.error()};
  }
  if (o.web && !o.gdb && o.trace.empty()) return Error{"--web goes with --gdb PORT or --trace VAR (the live view of a debugged or a traced run)"};
  return o;
}

}  // namespace sim::cli
