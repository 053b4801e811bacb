"""Files the simulator writes. The command line: a FIFO (or a directory)
named for --csv or --plot is refused at once, without blocking; SIGTERM or
SIGINT during the run or during the CSV's writing ends it with status
128 + the signal and leaves the earlier file as it was (or none), never a
cut-off one. The server: `monitor trace save` onto a hard or a symbolic
link in the trace directory replaces the link and leaves what it named as
it was, and a large save is answered while the server goes on serving.

  files_test.py SIEVE_SIM IMAGE
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from checks import check, summary
from rsp import Server, frame



def refuses_special_files(sim, image, work):
    fifo = os.path.join(work, "rows.fifo")
    os.mkfifo(fifo)
    for option, path, kind in (("--csv", fifo, "a FIFO"), ("--csv", work, "a directory"),
                               ("--plot", fifo, "a FIFO")):
        args = [sim, image, "--trace", "plot1", "--passes", "2"]
        args += ["--csv", path] if option == "--csv" else ["--csv", os.path.join(work, "p.csv"), "--plot", path]
        r = subprocess.run(args, capture_output=True, text=True, timeout=60)
        check(r.returncode == 2 and "%s: %s: %s, not a regular file" % (option, path, kind) in r.stderr,
              "%s %s refused: status %d, %r" % (option, kind, r.returncode, r.stderr.strip()))


def opened(pid, path):
    real = os.path.realpath(path)
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == real:
                return True
        except OSError:
            pass
    return False


def signal_leaves_whole_or_none(sim, image, work):
    csv = os.path.join(work, "big.csv")
    # About 12,700 rows of 632 values: the CSV takes a while to write.
    args = [sim, image, "--trace", "sinewave", "--trace-every", "100", "--passes", "300", "--csv", csv]
    for sig, during in ((signal.SIGTERM, "write"), (signal.SIGINT, "write"), (signal.SIGTERM, "run"),
                        (signal.SIGINT, "run")):
        with open(csv, "w") as f:
            f.write("earlier\n")
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if during == "write":
            # The temporary file beside the CSV appears as the writing starts.
            deadline = time.monotonic() + 120
            while not glob.glob(os.path.join(work, ".big.csv.*")) and p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.001)
        else:
            # Running once the image's debug information is open: the
            # handlers are in place before that.
            deadline = time.monotonic() + 120
            while not opened(p.pid, image) and p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.001)
            time.sleep(0.1)
        p.send_signal(sig)
        out, err = p.communicate(timeout=120)
        with open(csv) as f:
            text = f.read()
        whole = text.endswith("\n") and text.count("\n") > 12_000
        left = text == "earlier\n"
        stray = glob.glob(os.path.join(work, ".big.csv.*"))
        check((p.returncode == 128 + sig and left or p.returncode == 0 and whole) and not stray,
              "%s during the %s: status %d, %s, %r" % (sig.name, during, p.returncode,
                                                    "earlier file" if left else "whole file" if whole else "CUT-OFF FILE",
                                                    err.strip()))


def server_saves(sim, image, work):
    trace_dir = os.path.join(work, "traces")
    outside = os.path.join(work, "outside")
    os.mkdir(trace_dir)
    os.mkdir(outside)
    for name in ("hard.csv", "soft.csv"):
        with open(os.path.join(outside, name), "w") as f:
            f.write("outside\n")
    os.link(os.path.join(outside, "hard.csv"), os.path.join(trace_dir, "hard.csv"))
    os.symlink(os.path.join(outside, "soft.csv"), os.path.join(trace_dir, "soft.csv"))
    server = Server(sim, image, trace_dir=trace_dir)
    try:
        check("trace on: sinewave" in server.monitor("trace sinewave"), "trace started")
        check("sampling every 100" in server.monitor("trace every 100"), "every 100 instructions")
        # Run free for a while: a ring of 12,698 rows of the table.
        server.send_raw(frame("c"))
        server.ack()
        time.sleep(4)
        server.send_raw(b"\x03")
        check(server.reply().startswith("T"), "stopped by the interrupt")
        for name in ("hard.csv", "soft.csv"):
            out = server.monitor("trace save " + name)
            check("rows" in out and os.path.join(trace_dir, name) in out, "save %s: %r" % (name, out.strip()))
            started = time.monotonic()
            while "in the background" in out and "written" not in server.monitor("trace status"):
                if time.monotonic() - started > 120:
                    check(False, "the save of %s ends" % name)
                    break
                time.sleep(0.05)
            path = os.path.join(trace_dir, name)
            check(not os.path.islink(path) and os.stat(path).st_nlink == 1 and
                  open(path).readline().startswith("core (int),instructions"),
                  "%s in the trace directory is a file of its own now" % name)
        for name in ("hard.csv", "soft.csv"):
            check(open(os.path.join(outside, name)).read() == "outside\n", "what %s named is untouched" % name)
        check(sorted(os.listdir(trace_dir)) == ["hard.csv", "soft.csv"], "nothing else in the trace directory")
        # An escape at the end of a packet is malformed: NAKed, and the
        # server reads on.
        server.send_raw(b"$X100,1:}#" + ("%02x" % (sum(b"X100,1:}") & 0xFF)).encode())
        check(server.ack() == b"-", "an escape at the end of a packet is NAKed")
        # A big save: the server answers while it is written.
        out = server.monitor("trace save big.csv")
        status = server.monitor("trace status")
        check(server.alive() and "rows kept" in status, "the server answers during a save: %r" % status.strip())
    finally:
        server.stop()


def main():
    sim, image = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="sieve-files-")
    try:
        refuses_special_files(sim, image, work)
        signal_leaves_whole_or_none(sim, image, work)
        server_saves(sim, image, work)
    finally:
        shutil.rmtree(work)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
