"""A small gdb/MI client, as an IDE drives gdb: commands with tokens, their
result records parsed into Python values, the asynchronous records (stops,
thread events) kept as they come, console output kept for a failure's log.
It needs nothing but Python's own library, so it serves the kit's MI driver
and anyone who wants to drive gdb's machine interface by hand.

    gdb = Mi(["gdb-multiarch", "-nx"])
    gdb.command("-target-select remote 127.0.0.1:3333")   # ("connected", {...})
    stop = gdb.resume("-exec-continue")                    # the *stopped record's results

Values: a c-string is a str, a tuple a dict, a list a list (of dicts for
`[name=value,...]`, which MI writes for lists of named results).

A failure raises `Error` (MiError unless a subclass names its own), naming
the command by `what()`.
"""
import subprocess
import threading
import time


class MiError(Exception):
    """gdb answered ^error (message: its msg), ended, or did not answer."""


def parse_cstring(text, i):
    """The c-string that starts at text[i]: (its value, the index after it)."""
    assert text[i] == '"'
    i += 1
    out = []
    escapes = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\"}
    while text[i] != '"':
        c = text[i]
        if c == "\\":
            i += 1
            c = text[i]
            if c in "01234567":
                digits = text[i:i + 3]
                out.append(chr(int(digits, 8)))
                i += 3
                continue
            out.append(escapes.get(c, c))
        else:
            out.append(c)
        i += 1
    return "".join(out), i + 1


def _parse_value(text, i):
    c = text[i]
    if c == '"':
        return parse_cstring(text, i)
    if c == "{":
        return _parse_results(text, i + 1, "}")
    if c == "[":
        i += 1
        items = []
        while text[i] != "]":
            if text[i] in '"{[':
                value, i = _parse_value(text, i)
            else:
                name, i = _parse_name(text, i)
                value, i = _parse_value(text, i + 1)
                value = {name: value}
            items.append(value)
            if text[i] == ",":
                i += 1
        return items, i + 1
    raise ValueError("no MI value at %d: %r" % (i, text[i:i + 40]))


def _parse_name(text, i):
    start = i
    while text[i] not in "=,}]":
        i += 1
    return text[start:i], i


def _parse_results(text, i, end):
    results = {}
    while i < len(text) and text[i] != end:
        name, i = _parse_name(text, i)
        value, i = _parse_value(text, i + 1)
        # A name given twice (bkpt={...},{...} of a breakpoint with several
        # locations) keeps the first: what the commands here read.
        results.setdefault(name, value)
        if i < len(text) and text[i] == ",":
            i += 1
    return results, i + 1


def parse_record(line):
    """One line of MI output: (kind, token, class, results) where kind is
    '^' (result), '*' (exec), '=' (notify), '~' / '@' / '&' (stream, class is
    the text), or None for the prompt."""
    if line.startswith("(gdb)"):
        return None, None, None, {}
    i = 0
    while i < len(line) and line[i].isdigit():
        i += 1
    token = int(line[:i]) if i else None
    kind = line[i]
    if kind in "~@&":
        text, _ = parse_cstring(line, i + 1)
        return kind, token, text, {}
    rest = line[i + 1:]
    comma = rest.find(",")
    cls = rest if comma < 0 else rest[:comma]
    results = {} if comma < 0 else _parse_results(rest, comma + 1, "\n")[0]
    return kind, token, cls, results


class Mi:
    Error = MiError

    def __init__(self, argv, timeout=60, cwd=None):
        self.timeout = timeout
        self.proc = subprocess.Popen(argv + ["--interpreter=mi3"], cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.token = 0
        self.results = {}     # token: (class, results, how many async records came before it)
        self.records = []     # async records in order: (kind, class, results)
        self.seen = 0         # the records a wait has passed over
        self.ended = False    # gdb's output ended
        self.transcript = []  # every line, for a failure's log
        self.console = []     # the console stream (~), as gdb printed it
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def what(self, text):
        """How a failure names the command `text`."""
        return text

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.transcript.append(line)
            if not line:
                continue
            try:
                kind, token, cls, results = parse_record(line)
            except (ValueError, IndexError, AssertionError):
                continue  # not MI (gdb's own warnings on stderr)
            with self.cond:
                if kind == "^":
                    self.results[token] = (cls, results, len(self.records))
                elif kind in ("~", "@"):  # gdb's console, and what the target printed (monitor)
                    self.console.append(cls)
                elif kind in ("*", "="):
                    self.records.append((kind, cls, results))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def send(self, text):
        self.token += 1
        self.proc.stdin.write("%d%s\n" % (self.token, text))
        self.proc.stdin.flush()
        return self.token

    def _result(self, text, timeout):
        token = self.send(text)
        timeout = timeout or self.timeout
        with self.cond:
            if not self.cond.wait_for(lambda: token in self.results or self.ended, timeout):
                raise self.Error("%s: no answer in %s s" % (self.what(text), timeout))
            if token not in self.results:
                raise self.Error("%s: gdb ended" % self.what(text))
            cls, results, before = self.results.pop(token)
        if cls == "error":
            raise self.Error("%s: %s" % (self.what(text), results.get("msg", "")))
        return cls, results, before

    def command(self, text, timeout=None):
        """Sends one command and waits for its result record; ^error raises."""
        cls, results, _ = self._result(text, timeout)
        return cls, results

    def resume(self, text, timeout=None):
        """A command that resumes the target: the first *stopped record
        after its result (an earlier stop is not this one's)."""
        _, _, before = self._result(text, timeout)
        with self.cond:
            self.seen = max(self.seen, before)
        return self.wait_stopped(timeout)

    def console_command(self, text):
        """A CLI command as an IDE's debug console sends it; gives what it printed."""
        before = len(self.console)
        self.command("-interpreter-exec console " + quote(text))
        return "".join(self.console[before:])

    def wait_record(self, kind, cls, timeout=None):
        """The next asynchronous record of that kind and class; the others
        before it are passed over."""
        timeout = timeout or self.timeout
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                while self.seen < len(self.records):
                    k, c, results = self.records[self.seen]
                    self.seen += 1
                    if k == kind and c == cls:
                        return results
                left = end - time.monotonic()
                if self.ended:
                    raise self.Error("gdb ended before a %s%s record" % (kind, cls))
                if left <= 0:
                    raise self.Error("no %s%s record in %s s" % (kind, cls, timeout))
                self.cond.wait(left)

    def wait_stopped(self, timeout=None):
        return self.wait_record("*", "stopped", timeout)

    def close(self):
        try:
            self.proc.stdin.write("-gdb-exit\n")
            self.proc.stdin.flush()
            self.proc.wait(10)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def quote(text):
    """An MI c-string of `text`."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
