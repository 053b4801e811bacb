#!/usr/bin/python3
"""Keeps the program's own macros in an image's macro information and drops
the compiler's predefined ones.

GCC's -g3 records, beside the program's #defines, every macro the compiler
predefines (__cplusplus, __VERSION__, __ARM_ARCH, ...: some 450), in a macro
unit of their own that each compilation unit's list imports first. gdb's
`info macro` reads them harmlessly; LLDB puts every macro in scope in front
of each expression it compiles, where clang, with predefined macros of its
own, warns about each one that differs (`'__cplusplus' macro redefined`,
~500 lines before an expression's own error).

The import of such a unit (every entry a definition at line 0, the compiler's
and the command line's) is pointed at an empty unit appended to the section,
so no offset elsewhere changes (.debug_info's DW_AT_macros, the other
imports); the unit itself is left unreferenced. The program's macros, in the
compilation unit's own list after its start_file, stay as they were.

    drop_predefined_macros.py OBJCOPY IMAGE
"""
import os
import subprocess
import sys
import tempfile

SECTION = ".debug_macro"

# DWARF 5 macro opcodes and their operands: u = ULEB128, s = string,
# o = section offset (4 or 8 bytes).
OPERANDS = {0x01: "us", 0x02: "us", 0x03: "uu", 0x04: "", 0x05: "uo", 0x06: "uo", 0x07: "o",
            0x08: "uo", 0x09: "uo", 0x0a: "o", 0x0b: "uu", 0x0c: "uu"}
DEFINES = (0x01, 0x02, 0x05, 0x06, 0x08, 0x09, 0x0b, 0x0c)
IMPORT = 0x07


class Malformed(Exception):
    pass


def uleb(data, i):
    value, shift = 0, 0
    while True:
        if i >= len(data):
            raise Malformed("ULEB128 runs past the end of the section")
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def parse_unit(data, start):
    """The unit at `start`: (entries, end, offset size); entries are
    (opcode, line or None, where its offset operand is or None, the offset)."""
    if start + 3 > len(data):
        raise Malformed("a unit header at 0x%x runs past the end" % start)
    version = int.from_bytes(data[start:start + 2], "little")
    flags = data[start + 2]
    if version not in (4, 5):
        raise Malformed("macro unit at 0x%x has version %d" % (start, version))
    if flags & 0x04:
        raise Malformed("macro unit at 0x%x has an opcode operands table" % start)
    size = 8 if flags & 0x01 else 4
    i = start + 3 + (size if flags & 0x02 else 0)
    entries = []
    while True:
        if i >= len(data):
            raise Malformed("macro unit at 0x%x has no terminator" % start)
        op = data[i]
        i += 1
        if op == 0:
            return entries, i, size
        if op not in OPERANDS:
            raise Malformed("unknown macro opcode 0x%02x at 0x%x" % (op, i - 1))
        line, at, offset = None, None, None
        for kind in OPERANDS[op]:
            if kind == "u":
                value, i = uleb(data, i)
                line = value if line is None else line
            elif kind == "s":
                end = data.find(b"\0", i)
                if end < 0:
                    raise Malformed("unterminated macro string at 0x%x" % i)
                i = end + 1
            else:
                at, offset = i, int.from_bytes(data[i:i + size], "little")
                i += size
        entries.append((op, line if OPERANDS[op].startswith("u") else None, at, offset))


def rewrite(data):
    """The section with every import of a predefined unit redirected to an
    empty one; the number of imports redirected."""
    units, start = {}, 0
    while start < len(data):
        entries, end, size = parse_unit(data, start)
        units[start] = (entries, size)
        start = end

    def predefined(offset):
        entries = units.get(offset, ([None], 0))[0]
        return bool(entries) and all(e is not None and e[0] in DEFINES and e[1] == 0 for e in entries)

    out = bytearray(data)
    empty = len(out)
    redirected = 0
    for entries, size in units.values():
        for op, _, at, offset in entries:
            if op == IMPORT and predefined(offset):
                out[at:at + size] = empty.to_bytes(size, "little")
                redirected += 1
    if redirected:
        out += (5).to_bytes(2, "little") + bytes([0, 0])  # version 5, no flags, end
    return bytes(out), redirected


def main(argv):
    if len(argv) != 3:
        print("usage: drop_predefined_macros.py OBJCOPY IMAGE", file=sys.stderr)
        return 2
    objcopy, image = argv[1], argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        dumped = os.path.join(tmp, "macro.bin")
        listing = subprocess.run([objcopy, "--dump-section", SECTION + "=" + dumped, image,
                                  os.path.join(tmp, "copy.elf")], capture_output=True, text=True)
        if listing.returncode != 0 or not os.path.exists(dumped):
            if "can't dump section" in listing.stderr or "not found" in listing.stderr:
                return 0  # no macro information: nothing to drop
            print("drop_predefined_macros: %s: %s" % (image, listing.stderr.strip()), file=sys.stderr)
            return 1
        with open(dumped, "rb") as f:
            data = f.read()
        try:
            new, redirected = rewrite(data)
        except Malformed as e:
            print("drop_predefined_macros: %s: %s" % (image, e), file=sys.stderr)
            return 1
        if not redirected:
            return 0
        updated = os.path.join(tmp, "new.bin")
        with open(updated, "wb") as f:
            f.write(new)
        result = subprocess.run([objcopy, "--update-section", SECTION + "=" + updated, image],
                                capture_output=True, text=True)
        if result.returncode != 0:
            print("drop_predefined_macros: %s: %s" % (image, result.stderr.strip()), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
