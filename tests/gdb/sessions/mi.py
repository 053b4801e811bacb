"""A small gdb/MI client, as an IDE drives gdb: commands with tokens, their
result records parsed into Python values, the asynchronous records (stops,
thread events) kept as they come, console output kept for a failure's log.

    gdb = Mi(["gdb-multiarch", "-nx"])
    gdb.command("-target-select remote 127.0.0.1:3333")   # ("connected", {...})
    gdb.command("-exec-continue")                          # ("running", {})
    stop = gdb.wait_stopped()                              # the *stopped record's results

Values: a c-string is a str, a tuple a dict, a list a list (of dicts for
`[name=value,...]`, which MI writes for lists of named results).
"""
import queue
import subprocess
import threading
import time


class MiError(Exception):
    """gdb answered ^error (message: its msg), or did not answer."""


def _parse_cstring(text, i):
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
        return _parse_cstring(text, i)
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
        text, _ = _parse_cstring(line, i + 1)
        return kind, token, text, {}
    rest = line[i + 1:]
    comma = rest.find(",")
    cls = rest if comma < 0 else rest[:comma]
    results = {} if comma < 0 else _parse_results(rest, comma + 1, "\n")[0]
    return kind, token, cls, results


class Mi:
    def __init__(self, argv, timeout=60, cwd=None):
        self.timeout = timeout
        self.proc = subprocess.Popen(argv + ["--interpreter=mi3"], cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.token = 0
        self.results = {}
        self.records = queue.Queue()  # async records: (kind, class, results)
        self.transcript = []          # every line, for a failure's log
        self.console = []             # the console stream (~), as gdb printed it
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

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
            if kind == "^":
                with self.cond:
                    self.results[token] = (cls, results)
                    self.cond.notify_all()
            elif kind in ("~", "@"):  # gdb's console, and what the target printed (monitor)
                self.console.append(cls)
            elif kind in ("*", "="):
                self.records.put((kind, cls, results))
        with self.cond:
            self.cond.notify_all()

    def send(self, text):
        self.token += 1
        self.proc.stdin.write("%d%s\n" % (self.token, text))
        self.proc.stdin.flush()
        return self.token

    def command(self, text, timeout=None):
        """Sends one command and waits for its result record; ^error raises."""
        token = self.send(text)
        with self.cond:
            if not self.cond.wait_for(lambda: token in self.results or self.proc.poll() is not None,
                                      timeout or self.timeout):
                raise MiError("%s: no answer in %s s" % (text, timeout or self.timeout))
            if token not in self.results:
                raise MiError("%s: gdb ended" % text)
            cls, results = self.results.pop(token)
        if cls == "error":
            raise MiError("%s: %s" % (text, results.get("msg", "")))
        return cls, results

    def console_command(self, text):
        """A CLI command as an IDE's debug console sends it; gives what it printed."""
        before = len(self.console)
        self.command("-interpreter-exec console " + quote(text))
        return "".join(self.console[before:])

    def wait_record(self, kind, cls, timeout=None):
        """The next asynchronous record of that kind and class; the others
        before it are passed over."""
        end = time.monotonic() + (timeout or self.timeout)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise MiError("no %s%s record in %s s" % (kind, cls, timeout or self.timeout))
            try:
                k, c, results = self.records.get(timeout=left)
            except queue.Empty:
                continue
            if k == kind and c == cls:
                return results

    def wait_stopped(self, timeout=None):
        return self.wait_record("*", "stopped", timeout)

    def close(self):
        try:
            self.proc.stdin.write("-gdb-exit\n")
            self.proc.stdin.flush()
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def quote(text):
    """An MI c-string of `text`."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
