"""The targets a driver debugs: our board's simulator (both images), QEMU 7.2
on the image without the watchdog device, the host build run natively, and
any gdb server a person names. Each scenario gets a fresh target."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import bench_targets  # noqa: E402  (how QEMU is started with its server, as the benchmarks do)
import sim_server  # noqa: E402
BUILD = os.environ.get("SIEVE_IMAGE_DIR", os.path.join(ROOT, "build"))
SIM = os.environ.get("SIEVE_SIM", os.path.join(BUILD, "host", "sim", "sieve-sim"))
HOST_PROGRAM = os.environ.get("SIEVE_HOST", os.path.join(BUILD, "host", "sieve-host"))

def elf_entry(path):
    with open(path, "rb") as f:
        header = f.read(0x1C)
    if header[:4] != b"\x7fELF" or header[4] != 1:
        raise ValueError("%s is not a 32-bit ELF file" % path)
    return struct.unpack_from("<I", header, 0x18)[0]


def has_symbol(image, name):
    """Whether the image's symbol table has `name` (the board's nm first; the
    host build is read by the host's)."""
    for nm in ("arm-none-eabi-nm", "nm"):
        if not shutil.which(nm):
            continue
        done = subprocess.run([nm, image], capture_output=True, text=True)
        if done.returncode == 0:
            return any(line.split()[-1:] == [name] for line in done.stdout.splitlines())
    return False


class Started:
    """A running target: what a plan says about it, and how to stop it."""

    def __init__(self, plan, proc=None, log=None):
        self.plan, self.proc, self.log = plan, proc, log

    def stop(self):
        if self.proc is not None:
            sim_server.stop(self.proc)
        if self.log:
            os.unlink(self.log)

    def text(self):
        if not self.log:
            return ""
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")


class Target:
    """name, capabilities (board: the start-up's labels; second-core), and
    whether the image has the watchdog routine (the hook word then holds it)."""

    def __init__(self, name, caps, image, note=""):
        self.name, self.caps, self.image, self.note = name, set(caps), image, note

    @property
    def watchdog(self):
        return has_symbol(self.image, "WatchdogTrigger")

    def available(self):
        """None when the target can run here, or why it cannot."""
        return None if os.path.exists(self.image) else "%s is not built" % self.image


class Board(Target):
    def __init__(self, name, image):
        super().__init__(name, {"board", "second-core"}, image)

    def available(self):
        if not os.path.exists(SIM):
            return "%s is not built" % SIM
        return super().available()

    def start(self, scenario_core):
        proc, port, log = sim_server.start(SIM, self.image, prefix="conformance-sim-")
        return Started({"kind": "remote", "address": "127.0.0.1:%d" % port, "image": self.image,
                        "reset": "monitor",
                        "monitor": ["start-secondary"] if scenario_core == 1 else []}, proc, log)


class Qemu(Target):
    def __init__(self, image):
        super().__init__("qemu", {"board"}, image, "one core")

    def available(self):
        if not shutil.which("qemu-system-arm"):
            return "qemu-system-arm is not installed"
        return super().available()

    def start(self, scenario_core):
        port = bench_targets.free_port()
        proc = subprocess.Popen(bench_targets.qemu_command(self.image, port), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), 0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        # QEMU's stub takes one connection and then waits for the next; the
        # probe above was one. It accepts again at once.
        return Started({"kind": "remote", "address": "127.0.0.1:%d" % port, "image": self.image,
                        "reset": "entry", "entry": elf_entry(self.image)}, proc)


class Host(Target):
    def __init__(self, program):
        super().__init__("host", set(), program, "native")

    def start(self, scenario_core):
        return Started({"kind": "native", "program": self.image,
                        "gdb_setup": ["source " + os.path.join(ROOT, "host", "sieve-host.gdb"),
                                      "set startup-with-shell off"]})


class Remote(Target):
    """A gdb server a person names: the image is loaded and started at its
    entry point for each scenario (what a probe on the real board does)."""

    def __init__(self, address, image):
        super().__init__("remote", {"board"}, image, address)
        self.address = address

    def start(self, scenario_core):
        return Started({"kind": "remote", "address": self.address, "image": self.image,
                        "reset": "entry", "entry": elf_entry(self.image)})


def standard(image=None, nowdg=None, host=None):
    image = image or os.path.join(BUILD, "sieve.elf")
    nowdg = nowdg or os.path.join(BUILD, "sieve-nowdg.elf")
    host = host or HOST_PROGRAM
    return {"board": Board("board", image), "board-nowdg": Board("board-nowdg", nowdg),
            "qemu": Qemu(nowdg), "host": Host(host)}
