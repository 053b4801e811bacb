"""The command line against what a person or a file can throw at it: each
case must end within seconds with a message naming the fault and the exit
status that scripts rely on (0 done, 1 the image or the run failed, 2 a
usage error, 3 the board locked up).

usage: cli_cases.py SIEVE_SIM IMAGE
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

SIM, IMAGE = sys.argv[1], sys.argv[2]
TIMEOUT_S = 20  # far beyond what any case needs; a hang is the failure caught

UDF = 0xE7F000F0  # permanently undefined in the ARM instruction set


def elf_segments(data):
    """(file offset, vaddr, filesz) of each program header of a 32-bit LE ELF."""
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    out = []
    for i in range(phnum):
        p_type, offset, vaddr, _, filesz = struct.unpack_from("<IIIII", data, phoff + i * phentsize)
        if p_type == 1:
            out.append((offset, vaddr, filesz))
    return out


def build_files(tmp, image):
    with open(image, "rb") as f:
        good = f.read()
    files = {}

    def put(name, data):
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        files[name] = path

    put("empty.elf", b"")
    put("truncated.elf", good[:len(good) // 3])
    put("header-only.elf", good[:52])
    other = bytearray(good)
    struct.pack_into("<H", other, 18, 3)  # EM_386: a 32-bit little-endian ELF, not ARM
    put("x86.elf", bytes(other))
    wide = bytearray(good)
    wide[4] = 2  # ELFCLASS64
    put("class64.elf", bytes(wide))
    big = bytearray(good)
    big[5] = 2  # big-endian
    put("bigendian.elf", bytes(big))
    # Every vector, the reset vector included, an undefined instruction: the
    # core takes the undefined-instruction exception, whose vector is itself
    # undefined. On a real core that loops for ever; the board calls it a lockup.
    udf = bytearray(good)
    code = [s for s in elf_segments(good) if s[1] == 0x00A00000]
    assert code, "no code segment at 0x00A00000 in " + image
    for n in range(8):
        struct.pack_into("<I", udf, code[0][0] + 4 * n, UDF)
    put("udf-vectors.elf", bytes(udf))
    # Only the undefined-instruction vector: the reset sequence runs, main's
    # first undefined instruction never comes, but a jump there would lock up.
    huge = os.path.join(tmp, "huge.elf")
    with open(huge, "wb") as f:
        f.write(good)
        f.truncate(65 << 20)  # sparse: the size alone must be refused
    files["huge.elf"] = huge
    fifo = os.path.join(tmp, "fifo.elf")
    os.mkfifo(fifo)
    files["fifo.elf"] = fifo
    files["dir"] = tmp
    return files


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="sieve-cli-") as tmp:
        f = build_files(tmp, IMAGE)
        # (arguments, exit status, pattern in stderr)
        cases = [
            ([f["dir"]], 1, r"a directory, not a board image"),
            (["/dev/zero"], 1, r"/dev/zero: a character device, not a board image"),
            ([f["fifo.elf"]], 1, r"fifo\.elf: a FIFO, not a board image"),
            ([f["huge.elf"]], 1, r"huge\.elf: 68157440 bytes; a board image is at most 67108864 bytes"),
            ([f["empty.elf"]], 1, r"empty\.elf: not an ELF file"),
            ([f["header-only.elf"]], 1, r"header-only\.elf: truncated: the program headers"),
            ([f["truncated.elf"]], 1, r"truncated\.elf: truncated"),
            ([f["x86.elf"]], 1, r"x86\.elf: not an ARM image \(ELF machine 3\)"),
            ([f["class64.elf"]], 1, r"class64\.elf: a 64-bit ELF file"),
            ([f["bigendian.elf"]], 1, r"bigendian\.elf: a big-endian ELF file"),
            ([os.path.join(tmp, "missing.elf")], 1, r"missing\.elf: cannot open the file \(No such file"),
            ([f["udf-vectors.elf"]], 3,
             r"main not reached: core 0 locked up: undefined instruction at 0x00A00004, "
             r"the undefined-instruction vector itself"),
            ([f["udf-vectors.elf"], "--gdb", "nohost:99999"], 2, r"port must be a number"),
            ([IMAGE, "--passes", "99999999999999999999"], 2, r"--passes: '99999999999999999999' is not a number"),
            ([IMAGE, "--passes", "100001"], 2, r"--passes: '100001' is not a number from 1 to 100000"),
            ([IMAGE, "--threads", "3"], 2, r"--threads: '3' is not 1 or 2"),
            ([IMAGE, "--quanta", "20000,0"], 2, r"--quanta: core 1's quantum '0' is not a number from 1 to 100000000"),
            ([IMAGE, "--quanta", "100000001,5"], 2, r"--quanta: core 0's quantum '100000001' is not a number from 1"),
            ([IMAGE, "--quanta", "20000"], 2, r"--quanta: '20000' is not Q0,Q1"),
            ([IMAGE, "--quanta", "1,2,3"], 2, r"--quanta: '1,2,3' is not Q0,Q1"),
            ([IMAGE, "--history", "maybe"], 2, r"--history: 'maybe' is not on or off"),
            ([IMAGE, "--history"], 2, r"--history needs a value"),
        ]
        for args, status, pattern in cases:
            start = time.monotonic()
            try:
                p = subprocess.run([SIM, *args], stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=TIMEOUT_S)
            except subprocess.TimeoutExpired:
                failures.append("%s: no end within %d s" % (args, TIMEOUT_S))
                continue
            took = time.monotonic() - start
            err = p.stderr.decode(errors="replace")
            ok = p.returncode == status and re.search(pattern, err)
            print("%-4s %-50s exit %d in %.1f s: %s" % ("ok" if ok else "FAIL", " ".join(os.path.basename(a) for a in args)[:50],
                                                       p.returncode, took, err.strip().splitlines()[-1:] or ""))
            if not ok:
                failures.append("%s: exit %d (want %d), stderr %r (want /%s/)" % (args, p.returncode, status, err, pattern))
    for line in failures:
        print("FAIL: " + line)
    print("%d cases, %d failed" % (len(cases), len(failures)))
    sys.exit(1 if failures else 0)


main()
