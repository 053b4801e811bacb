"""Hostile copies of the board image, made from the real one.

  craft_images.py IMAGE OUTDIR      writes OUTDIR/CASE.elf for every case

Each copy keeps the image's code, data and symbols and swaps in sections of
its own: a debug information unit that describes `plot1` (at its real
address) with a broken type, or a symbol table of many or long names. The
new bytes go at the end of the file and the section headers point at them.
The cases and what the simulator must say about them are in CASES (the
trace tests read them from here); the image files are never checked in.
"""
import os
import struct
import sys

# ---------------------------------------------------------------- ELF32

def sections(elf):
    shoff, = struct.unpack_from("<I", elf, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 46)
    headers = [list(struct.unpack_from("<10I", elf, shoff + i * shentsize)) for i in range(shnum)]
    names_at = headers[shstrndx][4]

    def name(h):
        end = elf.index(b"\0", names_at + h[0])
        return elf[names_at + h[0]:end].decode()

    return shoff, shentsize, {name(h): (i, h) for i, h in enumerate(headers)}


def replace_sections(elf, contents):
    """A copy of `elf` whose named sections hold `contents` (name -> bytes)."""
    out = bytearray(elf)
    shoff, shentsize, by_name = sections(elf)
    for name, data in contents.items():
        index, header = by_name[name]
        while len(out) % 4:
            out.append(0)
        header[4] = len(out)   # sh_offset
        header[5] = len(data)  # sh_size
        out += data
        struct.pack_into("<10I", out, shoff + index * shentsize, *header)
    return bytes(out)


def symbol(elf, wanted):
    _, _, by_name = sections(elf)
    _, symtab = by_name[".symtab"]
    _, strtab = by_name[".strtab"]
    for at in range(symtab[4], symtab[4] + symtab[5], 16):
        name, value = struct.unpack_from("<II", elf, at)
        end = elf.index(b"\0", strtab[4] + name)
        if elf[strtab[4] + name:end] == wanted:
            return value
    raise KeyError(wanted)

# ---------------------------------------------------------------- DWARF 4

# Tags, attributes and forms used below.
TAG = {"compile_unit": 0x11, "variable": 0x34, "pointer_type": 0x0F, "base_type": 0x24,
       "array_type": 0x01, "subrange_type": 0x21, "structure_type": 0x13, "member": 0x0D,
       "subprogram": 0x2E, "lexical_block": 0x0B, "typedef": 0x16}
AT = {"name": 0x03, "byte_size": 0x0B, "encoding": 0x3E, "type": 0x49, "location": 0x02,
      "count": 0x37, "upper_bound": 0x2F, "data_member_location": 0x38, "bit_size": 0x0D,
      "data_bit_offset": 0x6B, "bit_offset": 0x0C}
FORM = {"string": 0x08, "data1": 0x0B, "data8": 0x07, "ref4": 0x13, "exprloc": 0x18}
DW_ATE_signed = 0x05
DW_OP_addr = 0x03


def uleb(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


class Unit:
    """One compile unit of DIEs written in order; references are offsets
    from the unit's start, known once the DIE is placed."""

    def __init__(self):
        self.abbrevs = {}
        self.abbrev_bytes = bytearray()
        self.body = bytearray()
        self.fixups = []  # (position in body, label)
        self.labels = {}

    def _abbrev(self, tag, attrs, children):
        key = (tag, tuple(a for a, _ in attrs), children)
        if key not in self.abbrevs:
            code = len(self.abbrevs) + 1
            self.abbrevs[key] = code
            self.abbrev_bytes += uleb(code) + uleb(TAG[tag]) + bytes([1 if children else 0])
            for a, f in attrs:
                self.abbrev_bytes += uleb(AT[a]) + uleb(FORM[f])
            self.abbrev_bytes += b"\0\0"
        return self.abbrevs[key]

    def die(self, tag, attrs=(), children=False, label=None):
        """attrs: (attribute, form, value); a ref4's value is a label."""
        if label:
            self.labels[label] = 11 + len(self.body)  # after the unit header
        self.body += uleb(self._abbrev(tag, [(a, f) for a, f, _ in attrs], children))
        for a, f, v in attrs:
            if f == "string":
                self.body += v.encode() + b"\0"
            elif f == "data1":
                self.body += bytes([v])
            elif f == "data8":
                self.body += struct.pack("<Q", v)
            elif f == "ref4":
                self.fixups.append((len(self.body), v))
                self.body += b"\0\0\0\0"
            elif f == "exprloc":
                self.body += uleb(len(v)) + v

    def end_children(self):
        self.body += b"\0"

    def sections(self):
        body = bytearray(self.body)
        for at, label in self.fixups:
            struct.pack_into("<I", body, at, self.labels[label])
        header = struct.pack("<IHIB", 7 + len(body), 4, 0, 4)
        return {".debug_info": header + bytes(body), ".debug_abbrev": bytes(self.abbrev_bytes) + b"\0"}


def location(address):
    return bytes([DW_OP_addr]) + struct.pack("<I", address)


def unit_with(plot1, describe):
    """A unit with an `int` (label "int") and what `describe` adds; it
    returns the label of plot1's type."""
    u = Unit()
    u.die("compile_unit", [("name", "string", "crafted.cpp")], children=True)
    u.die("base_type", [("name", "string", "int"), ("byte_size", "data1", 4), ("encoding", "data1", DW_ATE_signed)],
          label="int")
    type_label = describe(u)
    u.die("variable", [("name", "string", "plot1"), ("type", "ref4", type_label),
                       ("location", "exprloc", location(plot1))])
    u.end_children()
    return u.sections()


def self_pointer(u):
    u.die("pointer_type", [("byte_size", "data1", 4), ("type", "ref4", "p")], label="p")
    return "p"


def typedef_loop(u):
    u.die("typedef", [("name", "string", "loop"), ("type", "ref4", "t")], label="t")
    return "t"


def array(count=None, upper_bound=None, element="int", dims=1):
    def describe(u):
        attrs = [("type", "ref4", element)] if element else []
        u.die("array_type", attrs, children=True, label="a")
        for _ in range(dims):
            if count is not None:
                u.die("subrange_type", [("count", "data8", count)])
            else:
                u.die("subrange_type", [("upper_bound", "data8", upper_bound)])
        u.end_children()
        return "a"
    return describe


def self_member(u):
    # An unnamed member whose type is the structure itself: its members
    # would be the structure's own, for ever.
    u.die("structure_type", [("name", "string", "loop"), ("byte_size", "data1", 4)], children=True, label="s")
    u.die("member", [("type", "ref4", "s"), ("data_member_location", "data1", 0)])
    u.end_children()
    return "s"


def wide_bit_field(u):
    u.die("structure_type", [("name", "string", "bits"), ("byte_size", "data1", 4)], children=True, label="s")
    # The older form: a unit of byte_size bytes, bits counted from its top.
    u.die("member", [("name", "string", "f"), ("type", "ref4", "int"), ("byte_size", "data1", 4),
                     ("bit_size", "data1", 40), ("bit_offset", "data1", 0), ("data_member_location", "data1", 0)])
    u.end_children()
    return "s"


def nested_blocks(plot1, depth):
    u = Unit()
    u.die("compile_unit", [("name", "string", "crafted.cpp")], children=True)
    u.die("base_type", [("name", "string", "int"), ("byte_size", "data1", 4), ("encoding", "data1", DW_ATE_signed)],
          label="int")
    u.die("subprogram", [("name", "string", "deep")], children=True)
    for _ in range(depth):
        u.die("lexical_block", children=True)
    u.die("variable", [("name", "string", "inner"), ("type", "ref4", "int"),
                       ("location", "exprloc", location(plot1))])
    for _ in range(depth + 1):
        u.end_children()
    u.end_children()
    return u.sections()

# ---------------------------------------------------------------- symbols

def symbol_table(elf, names_and_values):
    """.symtab and .strtab: the image's own symbols, then FUNC symbols of
    these names; identical names stored once."""
    _, _, by_name = sections(elf)
    _, symtab_header = by_name[".symtab"]
    _, strtab_header = by_name[".strtab"]
    symtab = bytearray(elf[symtab_header[4]:symtab_header[4] + symtab_header[5]])
    strtab = bytearray(elf[strtab_header[4]:strtab_header[4] + strtab_header[5]])
    where = {}
    for name, value in names_and_values:
        if name not in where:
            where[name] = len(strtab)
            strtab += name + b"\0"
        symtab += struct.pack("<IIIBBH", where[name], value, 4, 0x12, 0, 2)
    return {".symtab": bytes(symtab), ".strtab": bytes(strtab)}


def nested_name(depth):
    # _ZN1a1a...1aE: a name `depth` scopes deep.
    return b"_ZN" + b"1a" * depth + b"E"

# ---------------------------------------------------------------- cases

# name -> (what the trace is asked for, what the refusal says)
CASES = {
    "self_pointer": ("plot1", "'plot1': its type nests more than 64 levels deep"),
    "typedef_loop": ("plot1", "'plot1': its type nests more than 64 levels deep"),
    "array_no_element": ("plot1", "'plot1': an array type with no element type"),
    "array_no_dimensions": ("plot1[0]", "'plot1[0]': an array type with no dimensions"),
    "self_member": ("plot1.x", "'plot1.x': struct loop has no member 'x' (no named members)"),
    "nested_blocks": ("inner", "'inner': scopes nest more than 1000 levels deep in 'deep'"),
    "count_0": ("plot1", "'plot1': an array of 0 elements"),
    "upper_bound_max": ("plot1", "'plot1': an array bound of 18446744073709551615 overflows"),
    "count_2_32": ("plot1", "'plot1': 4294967296 elements of 4 bytes are more than the board's 1048576 bytes of memory"),
    "count_ffffffff": ("plot1", "'plot1': 4294967295 elements of 4 bytes are more than the board's 1048576 bytes of memory"),
    "count_overflow": ("plot1[0]", "'plot1[0]': 4294967296 x 4294967296 elements overflow"),
    "wide_bit_field": ("plot1.f", "'plot1.f': a bit field of 40 bits at bit 0 does not fit its 4-byte unit"),
}


def craft_debug_info(image):
    """name -> bytes of each image of CASES."""
    elf = open(image, "rb").read()
    plot1 = symbol(elf, b"plot1")
    dwarf = {
        "self_pointer": unit_with(plot1, self_pointer),
        "typedef_loop": unit_with(plot1, typedef_loop),
        "array_no_element": unit_with(plot1, array(count=4, element=None)),
        "array_no_dimensions": unit_with(plot1, array(dims=0)),
        "self_member": unit_with(plot1, self_member),
        "nested_blocks": nested_blocks(plot1, 200_000),
        "count_0": unit_with(plot1, array(count=0)),
        "upper_bound_max": unit_with(plot1, array(upper_bound=2**64 - 1)),
        "count_2_32": unit_with(plot1, array(count=2**32)),
        "count_ffffffff": unit_with(plot1, array(count=0xFFFFFFFF)),
        "count_overflow": unit_with(plot1, array(count=2**32, dims=2)),
        "wide_bit_field": unit_with(plot1, wide_bit_field),
    }
    return {name: replace_sections(elf, sections_) for name, sections_ in dwarf.items()}


# name -> (what the command line is asked, what it must say: a refusal, or
# a trace that finds a symbol by its demangled name).
SYMBOL_CASES = {
    "symbols_one_long_name": ([], "has a name of more than 4096 bytes"),
    "symbols_many": ([], "entries; at most 1000000 are read"),
    "symbols_at_limit": (["--trace", "plot1", "--passes", "2"], "trace: plot1 (short int) sampled"),
    "symbols_nested": (["--trace", "plot1", "--trace-at", "a::a::a", "--passes", "2"], "trace: plot1 (short int) sampled"),
}


def craft_symbols(image):
    """name -> bytes of images whose symbol tables are large or long-named:
    100,000 symbols of one 8,000-byte name; 1,000,001 symbols; 100,000 of one
    4,096-byte name (the longest kept); 20,000 nested mangled names, from 3
    to 2,000 scopes deep (the deepest longer than the demangler is given)."""
    elf = open(image, "rb").read()
    main = symbol(elf, b"main")
    nested = [(nested_name(3), main)] + [(nested_name(i % 2000 + 1), main) for i in range(20_000)]
    tables = {
        "symbols_one_long_name": [(b"x" * 8000, main)] * 100_000,
        "symbols_many": [(b"s%d" % i, main) for i in range(1_000_001)],
        "symbols_at_limit": [(b"y" * 4096, main)] * 100_000,
        "symbols_nested": nested,
    }
    return {name: replace_sections(elf, symbol_table(elf, t)) for name, t in tables.items()}


def main():
    image, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    for name, data in {**craft_debug_info(image), **craft_symbols(image)}.items():
        with open(os.path.join(outdir, name + ".elf"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
