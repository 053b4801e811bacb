#include "cli/options.h"

#include "web/access.h"

#include <cerrno>
#include <cstdlib>

namespace sim::cli {

std::string usage() {
  return "usage: sieve-sim [IMAGE] [--passes N] [--show VAR[,VAR...]] [--secondary] [--threads N]\n"
         "                 [--quanta Q0,Q1] [--exact-alignment] [--history on|off]\n"
         "                 [--gdb [HOST:]PORT [--trace-dir DIR] [--no-comparator-limit]]\n"
         "                 [--web [HOST:]PORT] [--help]\n"
         "  IMAGE         board image to run (default build/sieve.elf)\n"
         "  --passes N    passes of main to run and summarise (1 to 100000, default 1000)\n"
         "  --show VARS   also print these variables (32-bit words) at the end\n"
         "  --secondary   start the second core at _start_secondary\n"
         "  --threads N   host threads the two cores run on: 2 (default) or 1, in\n"
         "                turns; the results are the same\n"
         "  --quanta Q0,Q1  instructions core 0 and core 1 each run in a round while\n"
         "                both run (1 to 100000000 each, default 20000,64000); the\n"
         "                same quanta give the same results on 1 thread or 2\n"
         "  --exact-alignment\n"
         "                LDRD, STRD, LDM, STM, PUSH and POP off a word boundary are\n"
         "                alignment faults in free runs too (as in steps), at a cost\n"
         "                in speed\n"
         "  --history on|off\n"
         "                record the board's history for a debugger's reverse-stepi\n"
         "                and reverse-continue (default on; `monitor history` turns it\n"
         "                on or off later)\n"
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

// The arguments in order; an option's parser takes its values from here.
class Args {
 public:
  explicit Args(const std::vector<std::string>& args) : args_(args) {}
  bool more() const { return next_ < args_.size(); }
  const std::string* peek() const { return more() ? &args_[next_] : nullptr; }
  const std::string& take() { return args_[next_++]; }
  Result<std::string> value(const std::string& option) {
    if (!more()) return Error{option + " needs a value"};
    return take();
  }

 private:
  const std::vector<std::string>& args_;
  std::size_t next_ = 0;
};

// A numeric value and the text it was given as, which the messages quote.
struct Number {
  std::string text;
  unsigned long long value;
};

Result<Number> number_value(const std::string& option, Args& args) {
  Result<std::string> v = args.value(option);
  if (!v) return Error{v.error()};
  Result<unsigned long long> n = number(option, *v);
  if (!n) return Error{n.error()};
  return Number{*v, *n};
}

// VAR[,VAR...], empty items skipped; at least one name must be there.
Status names(const std::string& option, Args& args, std::vector<std::string>& into) {
  Result<std::string> v = args.value(option);
  if (!v) return Error{v.error()};
  std::string item;
  for (char c : *v + ",") {
    if (c == ',') {
      if (!item.empty()) into.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (into.empty()) return Error{option + ": no variable named"};
  return {};
}

// VAR=VALUE, as --set and --set-at write it.
Status assignment(const std::string& option, const std::string& text) {
  if (text.find('=') == std::string::npos) return Error{option + ": '" + text + "' is not VAR=VALUE"};
  return {};
}

// The endpoint after --gdb and --web is optional: what follows is taken for
// it only when it looks like one (digits, perhaps after `host:`), not like an
// image.
std::string endpoint(Args& args, const char* otherwise) {
  if (const std::string* next = args.peek()) {
    const std::string port = next->substr(next->rfind(':') + 1);
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
        next->find('/') == std::string::npos) {
      return args.take();
    }
  }
  return otherwise;
}

// An option without a value sets a field.
template <bool Options::*field, bool value>
Status flag(const std::string&, Args&, Options& o) {
  o.*field = value;
  return {};
}

// Run and page options.

Status threads(const std::string& option, Args& args, Options& o) {
  Result<std::string> v = args.value(option);
  if (!v) return Error{v.error()};
  if (*v != "1" && *v != "2") return Error{option + ": '" + *v + "' is not 1 or 2"};
  o.threads = *v == "1" ? 1 : 2;
  return {};
}

// Q0,Q1: both cores' quanta, each a number of instructions.
Status quanta(const std::string& option, Args& args, Options& o) {
  Result<std::string> v = args.value(option);
  if (!v) return Error{v.error()};
  const std::size_t comma = v->find(',');
  if (comma == std::string::npos || v->find(',', comma + 1) != std::string::npos) {
    return Error{option + ": '" + *v + "' is not Q0,Q1 (one quantum for each core)"};
  }
  const std::string texts[kCoreCount] = {v->substr(0, comma), v->substr(comma + 1)};
  for (int i = 0; i < kCoreCount; ++i) {
    Result<unsigned long long> n = number(option, texts[i]);
    if (!n) return Error{n.error()};
    if (*n == 0 || *n > kMaxQuantum) {
      return Error{option + ": core " + std::to_string(i) + "'s quantum '" + texts[i] + "' is not a number from 1 to " +
                   std::to_string(kMaxQuantum)};
    }
    o.quanta[static_cast<std::size_t>(i)] = *n;
  }
  return {};
}

Status history(const std::string& option, Args& args, Options& o) {
  Result<std::string> v = args.value(option);
  if (!v) return Error{v.error()};
  if (*v != "on" && *v != "off") return Error{option + ": '" + *v + "' is not on or off"};
  o.history = *v == "on";
  return {};
}

Status passes(const std::string& option, Args& args, Options& o) {
  Result<std::string> v = args.value(option);
  if (!v) return Error{v.error()};
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v->c_str(), &end, 10);
  if (v->empty() || *end != '\0' || errno != 0 || n < 1 || n > 100000) {
    return Error{option + ": '" + *v + "' is not a number from 1 to 100000"};
  }
  o.passes = static_cast<int>(n);
  o.passes_given = true;
  return {};
}

Status show(const std::string& option, Args& args, Options& o) { return names(option, args, o.show); }

// Debugger options.

Status gdb(const std::string&, Args& args, Options& o) {
  o.gdb = endpoint(args, "127.0.0.1:3333");
  return {};
}

Status trace_dir(const std::string& option, Args& args, Options& o) {
  Result<std::string> v = args.value(option);
  if (!v) return Error{v.error()};
  if (v->empty()) return Error{option + ": an empty directory name"};
  o.trace_dir = *v;
  return {};
}

// Live view options.

Status web(const std::string&, Args& args, Options& o) {
  o.web = endpoint(args, "127.0.0.1:8333");
  return {};
}

Status web_rate(const std::string& option, Args& args, Options& o) {
  Result<Number> n = number_value(option, args);
  if (!n) return Error{n.error()};
  if (n->value == 0 || n->value > 100000) {
    return Error{option + ": '" + n->text + "' is not a number from 1 to 100000"};
  }
  o.web_rate = static_cast<unsigned>(n->value);
  return {};
}

// Live trace options.

Status trace(const std::string& option, Args& args, Options& o) { return names(option, args, o.trace); }

// --trace-at, --csv and --plot: a text that must not be empty.
Status text(const std::string& option, Args& args, std::optional<std::string>& into) {
  Result<std::string> v = args.value(option);
  if (!v) return Error{v.error()};
  if (v->empty()) return Error{option + ": empty value"};
  into = *v;
  return {};
}

Status trace_at(const std::string& option, Args& args, Options& o) { return text(option, args, o.trace_at); }
Status csv(const std::string& option, Args& args, Options& o) { return text(option, args, o.csv); }
Status plot(const std::string& option, Args& args, Options& o) { return text(option, args, o.plot); }

Status trace_every(const std::string& option, Args& args, Options& o) {
  Result<Number> n = number_value(option, args);
  if (!n) return Error{n.error()};
  if (n->value == 0) return Error{option + ": 0 instructions is no interval"};
  o.trace_every = n->value;
  return {};
}

Status trace_core(const std::string& option, Args& args, Options& o) {
  Result<Number> n = number_value(option, args);
  if (!n) return Error{n.error()};
  if (n->value > 1) return Error{option + ": the board has cores 0 and 1, not " + n->text};
  o.trace_core = static_cast<int>(n->value);
  return {};
}

Status trace_rows(const std::string& option, Args& args, Options& o) {
  Result<Number> n = number_value(option, args);
  if (!n) return Error{n.error()};
  if (n->value == 0 || n->value > 100'000'000) {
    return Error{option + ": '" + n->text + "' is not a number from 1 to 100000000"};
  }
  o.trace_rows = static_cast<std::size_t>(n->value);
  return {};
}

Status set(const std::string& option, Args& args, Options& o) {
  Result<std::string> v = args.value(option);
  if (!v) return Error{v.error()};
  if (Status s = assignment(option, *v); !s) return s;
  o.set.push_back(*v);
  return {};
}

// --set-at and --set-at-pass: a place, then VAR=VALUE.
struct PlacedAssignment {
  std::string where;
  std::string what;
};

Result<PlacedAssignment> placed_assignment(const std::string& option, Args& args) {
  Result<std::string> where = args.value(option);
  if (!where) return Error{where.error()};
  Result<std::string> what = args.value(option);
  if (!what) return Error{option + " needs a place and VAR=VALUE"};
  if (Status s = assignment(option, *what); !s) return Error{s.error()};
  return PlacedAssignment{*where, *what};
}

Status set_at(const std::string& option, Args& args, Options& o) {
  Result<PlacedAssignment> p = placed_assignment(option, args);
  if (!p) return Error{p.error()};
  o.set_at.emplace_back(p->where, p->what);
  return {};
}

Status set_at_pass(const std::string& option, Args& args, Options& o) {
  Result<PlacedAssignment> p = placed_assignment(option, args);
  if (!p) return Error{p.error()};
  Result<unsigned long long> n = number(option, p->where);
  if (!n) return Error{n.error()};
  if (*n > 100'000) return Error{option + ": pass '" + p->where + "' is past the most a run makes (100000)"};
  o.set_at_pass.emplace_back(static_cast<long>(*n), p->what);
  return {};
}

using Parser = Status (*)(const std::string& option, Args& args, Options& o);

struct OptionRule {
  const char* name;
  Parser parse;
};

const OptionRule kOptionRules[] = {
    {"--help", flag<&Options::help, true>},
    {"-h", flag<&Options::help, true>},
    {"--secondary", flag<&Options::secondary, true>},
    {"--threads", threads},
    {"--quanta", quanta},
    {"--exact-alignment", flag<&Options::exact_alignment, true>},
    {"--history", history},
    {"--passes", passes},
    {"--show", show},
    {"--gdb", gdb},
    {"--trace-dir", trace_dir},
    {"--no-comparator-limit", flag<&Options::comparator_limit, false>},
    {"--web", web},
    {"--web-read-only", flag<&Options::web_read_only, true>},
    {"--web-rate", web_rate},
    {"--trace", trace},
    {"--trace-at", trace_at},
    {"--csv", csv},
    {"--plot", plot},
    {"--trace-every", trace_every},
    {"--trace-core", trace_core},
    {"--trace-rows", trace_rows},
    {"--set", set},
    {"--set-at", set_at},
    {"--set-at-pass", set_at_pass},
};

Parser parser_of(const std::string& option) {
  for (const OptionRule& rule : kOptionRules) {
    if (option == rule.name) return rule.parse;
  }
  return nullptr;
}

// What each option needs beside it, once all of them are read.
Status check_combinations(const Options& o) {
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
  return {};
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  bool have_image = false;
  Args in(args);
  while (in.more()) {
    const std::string& a = in.take();
    if (Parser parse = parser_of(a)) {
      if (Status s = parse(a, in, o); !s) return Error{s.error()};
    } else if (!a.empty() && a[0] == '-') {
      return Error{"unknown option '" + a + "'"};
    } else if (have_image) {
      return Error{"more than one image given ('" + o.image + "' and '" + a + "')"};
    } else {
      o.image = a;
      have_image = true;
    }
  }
  if (Status s = check_combinations(o); !s) return Error{s.error()};
  return o;
}

BoardOptions board_options(const Options& o) {
  BoardOptions b;
  b.threads = o.threads;
  b.quanta = o.quanta;
  b.exact_alignment = o.exact_alignment;
  b.history = o.history;
  return b;
}

}  // namespace sim::cli
