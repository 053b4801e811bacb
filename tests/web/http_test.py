#!/usr/bin/python3
"""The live view's server over HTTP, as a browser or another site meets it:
who gets 403, which names are served, the variable list, choosing columns,
writes checked against their types and seen in the next rows, read-only.

    http_test.py SIEVE_SIM IMAGE
"""
import http.client
import json
import os
import re
import signal
import subprocess
import tempfile
import sys
import time
import unittest
import urllib.parse

SIM, IMAGE = sys.argv[1], sys.argv[2]


def start(*extra):
    proc = subprocess.Popen([SIM, IMAGE, "--trace", "plot1,plot2,period,sinewave", "--web", "127.0.0.1:0", *extra],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        line = proc.stderr.readline()
        m = re.search(r"live view at (http://\S+)", line)
        if m:
            return proc, urllib.parse.urlsplit(m.group(1))
        if not line and proc.poll() is not None:
            break
    proc.kill()
    raise RuntimeError("sieve-sim printed no live view address")


def stop(proc):
    proc.terminate()
    code = proc.wait(timeout=30)
    proc.stderr.close()
    return code


def request(url, path, method="GET", body=None, headers=None, token=True):
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=20)
    q = urllib.parse.parse_qs(url.query)
    if token is True:
        path += ("&" if "?" in path else "?") + "token=" + q["token"][0]
    elif token:
        path += ("&" if "?" in path else "?") + "token=" + token
    conn.putrequest(method, path, skip_host=True)
    conn.putheader("Host", (headers or {}).pop("Host", url.netloc))
    for k, v in (headers or {}).items():
        conn.putheader(k, v)
    data = body.encode() if body is not None else b""
    if method == "POST":
        conn.putheader("Content-Type", "text/plain")
        conn.putheader("Content-Length", str(len(data)))
    conn.endheaders(data if method == "POST" else None)
    res = conn.getresponse()
    out = res.status, res.read().decode(errors="replace"), dict(res.getheaders())
    conn.close()
    return out


def state(url):
    status, body, _ = request(url, "/api/state")
    assert status == 200, body
    return json.loads(body)


def wait_for(what, check, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError(f"not seen within {seconds} s: {what}")


class Access(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.url = start()

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)

    def test_who_gets_refused(self):
        cases = [
            ("no token", {}, False, 403, "token"),
            ("wrong token", {}, "0" * 32, 403, "token"),
            ("short token", {}, "1a", 403, "token"),
            ("another host (a rebound name)", {"Host": f"evil.example:{self.url.port}"}, True, 403, "Host"),
            ("another port", {"Host": f"127.0.0.1:{self.url.port + 1}"}, True, 403, "Host"),
            ("another site's page", {"Origin": "http://evil.example"}, True, 403, "another site"),
            ("a page opened from a file", {"Origin": "null"}, True, 403, "another site"),
            ("the page itself", {"Origin": f"http://127.0.0.1:{self.url.port}"}, True, 200, "live view"),
            ("localhost", {"Host": f"localhost:{self.url.port}"}, True, 200, "live view"),
        ]
        for name, headers, token, want, text in cases:
            with self.subTest(name):
                status, body, _ = request(self.url, "/", headers=dict(headers), token=token)
                self.assertEqual(status, want, body)
                self.assertIn(text, body)

    def test_api_refused_without_token(self):
        for path in ("/api/state", "/api/variables", "/api/events"):
            with self.subTest(path):
                self.assertEqual(request(self.url, path, token=False)[0], 403)
        self.assertEqual(request(self.url, "/api/set", "POST", "period=5", token=False)[0], 403)

    def test_only_the_page_files(self):
        status, body, headers = request(self.url, "/")
        self.assertEqual(status, 200)
        token = urllib.parse.parse_qs(self.url.query)["token"][0]
        self.assertIn(f'src="live.js?token={token}"', body)
        self.assertNotIn("__TOKEN__", body)
        self.assertEqual(headers.get("Referrer-Policy"), "no-referrer")
        self.assertIn("frame-ancestors 'none'", headers.get("Content-Security-Policy", ""))
        for path in ("/live.js", "/uPlot.iife.min.js", "/live.css"):
            self.assertEqual(request(self.url, path)[0], 200, path)
        for path in ("/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/index.html/../../CMakeLists.txt",
                     "/CMakeLists.txt", "/live", "/node_modules/uplot/package.json"):
            with self.subTest(path):
                status, body, _ = request(self.url, path)
                self.assertIn(status, (400, 404), body)
                self.assertNotIn("root:", body)

    def test_variable_list_from_debug_information(self):
        status, body, _ = request(self.url, "/api/variables")
        self.assertEqual(status, 200)
        listed = {v["name"]: v for v in json.loads(body)}
        self.assertEqual((listed["plot1"]["type"], listed["plot1"]["array"]), ("short int", False))
        self.assertEqual((listed["sinewave"]["count"], listed["sinewave"]["array"]), (630, True))
        self.assertEqual(listed["vtriplearray"]["count"], 24)   # char[2][3][4], flattened
        self.assertEqual(listed["background::bcnt1"]["type"], "long int")
        self.assertEqual(listed["vfloat"]["type"], "float")
        self.assertNotIn("vbfield", listed)                      # a whole structure: members are named

    def test_choosing_columns(self):
        status, body, _ = request(self.url, "/api/select", "POST", "nosuch")
        self.assertEqual(status, 400)
        self.assertIn("no variable 'nosuch'", body)
        status, body, _ = request(self.url, "/api/select", "POST", "plot1, vtriplearray, mcount")
        self.assertEqual(status, 200, body)
        got = wait_for("the new columns in the state",
                       lambda: (s := state(self.url))["values"] and [v["name"] for v in s["values"]] ==
                       ["plot1", "vtriplearray", "mcount"] and s)
        cells = next(v for v in got["values"] if v["name"] == "vtriplearray")["array"]
        self.assertEqual(cells[:4], [1, 4, 0, 0])   # [0][0][0] = 1, [0][0][1] = 4
        self.assertEqual(cells[4], 3)               # [0][1][0]
        self.assertEqual(cells[12], 2)              # [1][0][0]
        request(self.url, "/api/select", "POST", "plot1,plot2,period,sinewave")


class Steering(unittest.TestCase):
    def test_writes_are_checked_and_reach_the_board(self):
        proc, url = start()
        try:
            status, body, _ = request(url, "/api/set", "POST", "plot1=40000")
            self.assertEqual(status, 400)
            self.assertIn("'40000' does not fit a short int", body)
            status, body, _ = request(url, "/api/set", "POST", "sinewave=1")
            self.assertEqual(status, 400)
            self.assertIn("is an array", body)
            status, body, _ = request(url, "/api/set", "POST", "period=100")
            self.assertEqual(status, 202, body)
            s = wait_for("period 100 on the board", lambda: (s := state(url))["values"] and
                         s["values"][2]["value"] == 100 and s)
            self.assertTrue(any(w.startswith("period written") for w in s["writes"]), s["writes"])
            self.assertTrue(s["running"])
        finally:
            stop(proc)

    def test_read_only(self):
        proc, url = start("--web-read-only")
        try:
            status, body, _ = request(url, "/api/set", "POST", "period=100")
            self.assertEqual(status, 403)
            self.assertIn("read-only", body)
            self.assertEqual(state(url)["values"][2]["value"], 1000)
        finally:
            stop(proc)

    def test_the_end_of_a_run_shows_halted(self):
        proc, url = start("--passes", "300")
        try:
            # Halted at main before the run too: the halt after it has passes.
            s = wait_for("the run halted after its passes",
                         lambda: (s := state(url)) and not s["running"] and s["pass"] > 0 and s)
            self.assertEqual(s["pass"], 300)
            self.assertEqual(s["values"][0]["value"], 14940 - 199 * 60)   # plot1 after pass 300
        finally:
            self.assertEqual(stop(proc), 0)


class Ending(unittest.TestCase):
    def test_ctrl_c_ends_the_run(self):
        # Without --passes Ctrl-C is the run's end: the CSV is written. With
        # --passes, before the last pass, it interrupts: nothing written.
        for extra, want_code, want_csv in ((), 0, True), (("--passes", "100000"), 130, False):
            with self.subTest(" ".join(extra) or "no --passes"), tempfile.TemporaryDirectory() as d:
                csv_path = os.path.join(d, "rows.csv")
                proc, url = start("--csv", csv_path, *extra)
                wait_for("rows", lambda: state(url)["pass"] > 100)
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(timeout=60), want_code)
                proc.stderr.close()
                self.assertEqual(os.path.exists(csv_path), want_csv)
                if want_csv:
                    with open(csv_path) as f:
                        self.assertTrue(f.readline().startswith("core (int),instructions"))
                        self.assertGreater(len(f.readlines()), 100)


class Refusals(unittest.TestCase):
    def test_options(self):
        cases = [
            (["--web"], "--web goes with --gdb PORT or --trace VAR"),
            (["--trace", "plot1", "--web", "0.0.0.0:8333"], "name the one address to serve on"),
            (["--trace", "plot1", "--web", "127.0.0.1:70000"], "a number from 0 to 65535"),
            (["--trace", "plot1", "--web", "0", "--web-rate", "0"], "--web-rate: '0' is not a number from 1 to 100000"),
            (["--trace", "plot1", "--web-read-only", "--csv", "/dev/null"], "--web-read-only and --web-rate go with --web"),
            (["--trace", "nosuch", "--web", "0"], "no variable 'nosuch'"),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                done = subprocess.run([SIM, IMAGE, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)

    def test_port_in_use(self):
        proc, url = start()
        try:
            done = subprocess.run([SIM, IMAGE, "--trace", "plot1", "--web", str(url.port)], capture_output=True,
                                  text=True, timeout=60)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn(f"cannot listen on 127.0.0.1:{url.port}", done.stderr)
        finally:
            stop(proc)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
