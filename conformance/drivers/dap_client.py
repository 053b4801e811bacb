"""A small Debug Adapter Protocol client, as an editor speaks to a debug
adapter (lldb-vscode-16) over its stdin and stdout: requests with sequence
numbers, their responses, and the events kept in order as they come. It
needs nothing but Python's own library, so it serves the kit's DAP driver and
anyone who wants to drive an adapter by hand.

    adapter = Adapter(["lldb-vscode-16"])
    adapter.request("initialize", adapterID="lldb-vscode")
    seq = adapter.send("attach", **configuration)
    adapter.event("initialized", seq)
    ...

A failure raises `Error` (DapError unless a subclass names its own), with
the adapter's message passed through `reason()`.
"""
import json
import queue
import subprocess
import threading
import time


class DapError(Exception):
    """The adapter answered success: false (the text is its message), ended,
    or did not answer in time."""


class Adapter:
    Error = DapError

    def __init__(self, argv, timeout=60):
        self.timeout = timeout
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.seq = 0
        self.responses = {}
        self.events = queue.Queue()
        self.output = []  # the adapter's console output events, for a failure's log
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def reason(self, message):
        """What a failure says of the adapter's message."""
        return message

    def _read(self):
        out = self.proc.stdout
        while True:
            length = None
            while True:
                line = out.readline()
                if not line:
                    self.events.put(None)
                    with self.cond:
                        self.cond.notify_all()
                    return
                line = line.strip()
                if not line:
                    break
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length is None:
                continue
            message = json.loads(out.read(length))
            if message.get("type") == "response":
                with self.cond:
                    self.responses[message["request_seq"]] = message
                    self.cond.notify_all()
            elif message.get("type") == "event":
                if message.get("event") == "output":
                    self.output.append(message.get("body", {}).get("output", ""))
                self.events.put(message)

    def send(self, command, **arguments):
        self.seq += 1
        body = json.dumps({"seq": self.seq, "type": "request", "command": command,
                           "arguments": arguments}).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()
        return self.seq

    def wait(self, seq):
        """The response to request `seq` as it came, success or not."""
        with self.cond:
            if not self.cond.wait_for(lambda: seq in self.responses or self.proc.poll() is not None,
                                      self.timeout):
                raise self.Error("no response to request %d in %s s" % (seq, self.timeout))
            if seq not in self.responses:
                raise self.Error("the adapter ended before answering request %d" % seq)
            return self.responses.pop(seq)

    def response(self, seq):
        """The body of the response to request `seq`; a failure raises with
        its message."""
        response = self.wait(seq)
        if not response.get("success"):
            message = response.get("message") or \
                (response.get("body") or {}).get("error", {}).get("format", "")
            raise self.Error("%s: %s" % (response.get("command"), self.reason(message)))
        return response.get("body") or {}

    def request(self, command, **arguments):
        return self.response(self.send(command, **arguments))

    def event(self, name, request=None):
        """The next event called `name`; the others before it are passed
        over. With `request` (a sequence number), that request's failure
        ends the wait (an attach that fails sends no initialized event); so
        does the program's end while waiting for a stop."""
        end = time.monotonic() + self.timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise self.Error("no %s event in %s s" % (name, self.timeout))
            with self.cond:
                failed = self.responses.get(request, {}).get("success") is False
            if failed:
                self.response(request)
            try:
                e = self.events.get(timeout=min(left, 0.2))
            except queue.Empty:
                continue
            if e is None:
                raise self.Error("the adapter ended before a %s event" % name)
            if e.get("event") == name:
                return e
            if name == "stopped" and e.get("event") in ("exited", "terminated"):
                raise self.Error("the program ended")

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
