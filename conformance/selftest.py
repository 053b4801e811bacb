#!/usr/bin/python3
"""The kit can fail: two faults planted on our board, which every driver
must report.

1. A wrong value at one stop: just before the checks of a stop, the driver
   writes one variable through the server (plot2, which the program writes
   afresh in every pass). Each driver must report exactly that check failed
   and every other check as it does without the write.
2. A wrong image: a copy of the image whose initial value of `period` is
   3 instead of 1000. The drivers must report `period` and the waves that
   follow from it as wrong.

usage: conformance/selftest.py [--debuggers gdb,mi,lldb,dap]
Exit status 1 when the kit missed a planted fault or reported one that was
not planted.
"""
import argparse
import os
import shutil
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402
import targets  # noqa: E402

INJECTED_STOP = "func2-entry"
INJECTED_CHECK = "first-pass/%s/value:plot2" % INJECTED_STOP
WRONG_PLOT2 = 12345        # the program only ever holds +25000 or -25000
SCENARIO = "first-pass"


def failing(result, debugger, target):
    return {row[0] for row in result.results[(debugger, target)] if row[1] == "fail"}


def planted_write(debuggers, image):
    board = targets.Board("board", image)
    clean = run.Run(debuggers, [board], {SCENARIO}).execute()
    inject = {"scenario": SCENARIO, "stop": INJECTED_STOP, "symbol": "plot2",
              "bytes": struct.pack("<h", WRONG_PLOT2).hex()}
    planted = run.Run(debuggers, [board], {SCENARIO}, inject=inject).execute()
    problems = []
    for d in debuggers:
        if (d, "board") in clean.unavailable:
            print("%s: not run (%s)" % (d, clean.unavailable[(d, "board")]))
            continue
        extra = failing(planted, d, "board") - failing(clean, d, "board")
        lost = failing(clean, d, "board") - failing(planted, d, "board")
        if extra != {INJECTED_CHECK} or lost:
            problems.append("%s: with plot2 written wrong at %s it reported %s as newly failed "
                            "(and %s as no longer failing); want exactly %s"
                            % (d, INJECTED_STOP, sorted(extra) or "nothing", sorted(lost) or "nothing",
                               INJECTED_CHECK))
        else:
            row = next(r for r in planted.results[(d, "board")] if r[0] == INJECTED_CHECK)
            print("%s: the planted value is reported, and nothing else: %s" % (d, row[2]))
    return problems


def elf_sections(data):
    """(name, address, file offset, size) of each section of a 32-bit
    little-endian ELF file."""
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    headers = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = headers[shstrndx][4]
    out = []
    for h in headers:
        end = data.index(b"\0", strtab + h[0])
        out.append((data[strtab + h[0]:end].decode(), h[3], h[4], h[5], h))
    return out


def symbol_address(data, name):
    sections = elf_sections(data)
    symtab = next(s for s in sections if s[0] == ".symtab")
    strtab = next(s for s in sections if s[0] == ".strtab")
    for i in range(symtab[3] // 16):
        st_name, st_value, st_size, _, _, _ = struct.unpack_from("<IIIBBH", data, symtab[2] + 16 * i)
        end = data.index(b"\0", strtab[2] + st_name)
        # a file-local variable of a C++ unit is entered mangled (_ZL6period)
        if data[strtab[2] + st_name:end].decode() in (name, "_ZL%d%s" % (len(name), name)):
            return st_value
    raise KeyError("no symbol %s" % name)


def patched_image(image, symbol, value, directory):
    """A copy of `image` whose initialised `symbol` (a 32-bit word in .data)
    starts as `value`."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    address = symbol_address(data, symbol)
    section = next(s for s in elf_sections(data)
                   if s[0] == ".data" and s[1] <= address < s[1] + s[3])
    offset = section[2] + address - section[1]
    struct.pack_into("<i", data, offset, value)
    path = os.path.join(directory, "sieve-%s-%d.elf" % (symbol, value))
    with open(path, "wb") as f:
        f.write(data)
    return path


def planted_image(debuggers, image):
    directory = tempfile.mkdtemp(prefix="conformance-selftest-")
    try:
        wrong = patched_image(image, "period", 3, directory)
        result = run.Run(debuggers, [targets.Board("board", wrong)], {SCENARIO}).execute()
        problems = []
        must = ["first-pass/main-entry/value:period", "first-pass/pass-3-end/value:period",
                "first-pass/func2-entry/value:plot1", "first-pass/pass-3-end/value:plot1"]
        for d in debuggers:
            if (d, "board") in result.unavailable:
                continue
            failed = failing(result, d, "board")
            missing = [c for c in must if c not in failed]
            if missing:
                problems.append("%s: on the image with period 3 it did not report %s"
                                % (d, ", ".join(missing)))
            else:
                row = next(r for r in result.results[(d, "board")] if r[0] == must[0])
                print("%s: the changed image is reported (%d checks failed): %s"
                      % (d, len(failed), row[2]))
        return problems
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--debuggers", default="gdb,mi,lldb,dap")
    ap.add_argument("--image", default=os.path.join(targets.BUILD, "sieve.elf"))
    args = ap.parse_args(argv)
    debuggers = [d for d in args.debuggers.split(",") if d]
    problems = planted_write(debuggers, args.image) + planted_image(debuggers, args.image)
    for p in problems:
        print("FAIL: " + p)
    print("self-test: %s" % ("the kit missed or misplaced a planted fault" if problems
                             else "every planted fault was reported where it was planted"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
