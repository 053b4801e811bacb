"""The two debugger servers the benchmarks compare, started the same way:
sieve-sim --gdb, and QEMU 7.2's own server on a one-core machine. Also the
image's symbols and a process's resident memory."""
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gdb_remote  # noqa: E402
import sim_server  # noqa: E402

# QEMU's -M none has no -kernel ("use the generic loader device instead"):
# the loader puts the ELF's segments at their addresses, as `load` does.
QEMU_MACHINE = ["-M", "none", "-cpu", "cortex-r5", "-m", "16M", "-nographic",
                "-monitor", "none", "-serial", "none"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process and its port; `attach()` opens a raw connection."""

    def __init__(self, name, proc, port):
        self.name, self.proc, self.port = name, proc, port

    def attach(self, timeout=10.0):
        # QEMU opens its port a moment after it starts; our server prints
        # its port once it listens. Either way, retry for a bounded time.
        deadline = time.monotonic() + timeout
        while True:
            try:
                return gdb_remote.Remote(self.port, timeout=timeout)
            except (OSError, gdb_remote.RemoteError):
                if self.proc.poll() is not None:
                    raise RuntimeError("%s ended (status %s)" % (self.name, self.proc.returncode))
                if time.monotonic() > deadline:
                    raise RuntimeError("%s did not take a debugger connection in %.0f s"
                                       % (self.name, timeout))
                time.sleep(0.05)

    def stop(self):
        sim_server.stop(self.proc)


def start_sim(sim, image, options=()):
    proc, port, _ = sim_server.start(sim, image, "bench-sim-", options)
    return Server("sieve-sim", proc, port)


def qemu_command(image, port):
    return (["qemu-system-arm"] + QEMU_MACHINE +
            ["-S", "-gdb", "tcp:127.0.0.1:%d" % port, "-device", "loader,file=" + image])


def start_qemu(image):
    """QEMU halted before its first instruction, or None when it is not installed."""
    if not shutil.which("qemu-system-arm"):
        return None
    port = free_port()
    proc = subprocess.Popen(qemu_command(image, port), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return Server("qemu", proc, port)


def symbols(image):
    """Addresses by name, plain and demangled (`background()::bcnt1` also as `bcnt1`)."""
    out = subprocess.run(["arm-none-eabi-nm", "-C", image], capture_output=True, text=True,
                         check=True).stdout
    table, kinds = {}, {}
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) != 3:
            continue
        address, kind, name = int(parts[0], 16), parts[1], parts[2]
        for key in (name, name.split("(")[0], name.rsplit("::", 1)[-1]):
            table.setdefault(key, address)
            kinds.setdefault(key, kind)
    return table, kinds


def memory_kib(pid):
    """(VmRSS, VmHWM) of a process in KiB, from /proc."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values.get("VmRSS", 0), values.get("VmHWM", 0)
