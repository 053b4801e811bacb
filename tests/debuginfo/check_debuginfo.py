# Debug information of the board image, read by gdb-multiarch from the file
# alone (no target):
#   gdb-multiarch -nx -batch -x check_debuginfo.py build/sieve.elf
# Variables, types, members, bit fields, enumerators and linkage come from
# GDB's Python API. A failed check is reported and makes gdb exit with 1.
#
# Storage of locals: GDB gives every DWARF location expression the class
# SYMBOL_LOC_COMPUTED, whether it names a register (DW_OP_reg*) or a frame
# slot (DW_OP_fbreg), so Symbol.addr_class cannot tell them apart; only the
# location's own description (what "info scope" prints) does. That one
# place reads GDB's output; see storage_of().

import os
import re
import traceback

import gdb

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


# --------------------------------------------------------------------------
# Types, spelled from their structure in C declaration order: base and tag
# first, then "*" for each pointer level and "[n]" for each dimension;
# routine types as "ret(args)". GDB names base types the C++ way ("long",
# "unsigned short"); DECLARED maps the declared spellings to those names.

DECLARED = {
    "long int": "long",
    "short int": "short",
    "long unsigned int": "unsigned long",
    "short unsigned int": "unsigned short",
}
_base = re.compile("|".join(sorted(map(re.escape, DECLARED), key=len, reverse=True)))


def declared(spelling):
    return _base.sub(lambda m: DECLARED[m.group(0)], spelling)


def is_const(t):
    return t != t.unqualified() and t == t.unqualified().const()


def spell(t):
    prefix = "const " if is_const(t) else ""
    t = t.unqualified()
    code = t.code
    if code == gdb.TYPE_CODE_TYPEDEF:
        return prefix + t.name
    if code == gdb.TYPE_CODE_PTR:
        return spell(t.target()) + "*"
    if code == gdb.TYPE_CODE_ARRAY:
        dims = ""
        while t.code == gdb.TYPE_CODE_ARRAY:
            if t.sizeof == 0:
                dims += "[]"
            else:
                low, high = t.range()
                dims += "[%d]" % (high - low + 1)
            t = t.target()
        return spell(t) + dims
    if code in (gdb.TYPE_CODE_STRUCT, gdb.TYPE_CODE_UNION, gdb.TYPE_CODE_ENUM):
        kind = {gdb.TYPE_CODE_STRUCT: "struct", gdb.TYPE_CODE_UNION: "union",
                gdb.TYPE_CODE_ENUM: "enum"}[code]
        return prefix + kind + " " + (t.tag or "{...}")
    if code == gdb.TYPE_CODE_FUNC:
        args = ",".join(spell(f.type) for f in t.fields())
        return spell(t.target()) + "(" + args + ")"
    return prefix + str(t.name)


# --------------------------------------------------------------------------
# Global and file-scope variables: name, declared type, linkage.

EXTERNAL, FILE_LOCAL = "external", "file-local"

VARIABLES = [
    # Shared demonstration state
    ("mstatic1", "int", FILE_LOCAL),
    ("mstatic2", "int", FILE_LOCAL),
    ("mcount", "int", FILE_LOCAL),
    ("period", "int", FILE_LOCAL),
    ("plot1", "short int", EXTERNAL),
    ("plot2", "short int", EXTERNAL),
    ("vfloat", "float", EXTERNAL),
    ("vdouble", "double", EXTERNAL),
    ("vchar", "char", EXTERNAL),
    ("vint", "int", EXTERNAL),
    ("vlong", "long int", EXTERNAL),
    ("vtriplearray", "char[2][3][4]", EXTERNAL),
    ("ast", "strtype1", EXTERNAL),
    ("pLinkedListBuf", "strtype1[5]", EXTERNAL),
    ("enumvar", "enum enumtyp", EXTERNAL),
    ("funcptr", "int()*", EXTERNAL),
    ("vbfield", "struct bfield", EXTERNAL),
    ("sinewave", "short int[630]", FILE_LOCAL),
    ("vshortrecord", "struct shortrecord", EXTERNAL),
    ("datas", "union {...}", EXTERNAL),
    ("monHook", "void()*", EXTERNAL),
    ("watchdogTrigger", "void()*", EXTERNAL),
    ("flags", "char[19]", EXTERNAL),
    # Inspection-only variables
    ("cstr1", "const char[17]", EXTERNAL),
    ("defaultstring", "char[5]", EXTERNAL),
    ("vtdef1", "tdef1", EXTERNAL),
    ("vtdef2", "tdef2", EXTERNAL),
    ("vstruct1", "struct vstruct1_s", EXTERNAL),
    ("vshort", "short int", EXTERNAL),
    ("vpchar", "char*", EXTERNAL),
    ("vpshort", "short int*", EXTERNAL),
    ("vpint", "int*", EXTERNAL),
    ("vplong", "long int*", EXTERNAL),
    ("vuchar", "unsigned char", EXTERNAL),
    ("vushort", "short unsigned int", EXTERNAL),
    ("vuint", "unsigned int", EXTERNAL),
    ("vulong", "long unsigned int", EXTERNAL),
    ("vpuchar", "unsigned char*", EXTERNAL),
    ("vpushort", "short unsigned int*", EXTERNAL),
    ("vpuint", "unsigned int*", EXTERNAL),
    ("vpulong", "long unsigned int*", EXTERNAL),
    ("vppuchar", "unsigned char**", EXTERNAL),
    ("vppushort", "short unsigned int**", EXTERNAL),
    ("vppuint", "unsigned int**", EXTERNAL),
    ("vppulong", "long unsigned int**", EXTERNAL),
    ("vpppulong", "long unsigned int***", EXTERNAL),
    ("vppppulong", "long unsigned int****", EXTERNAL),
    ("varray", "int[10]", EXTERNAL),
    ("vtarray", "tarray", EXTERNAL),
    ("vdarray", "char[5]", EXTERNAL),
    ("vdiarray", "char[5]", EXTERNAL),
    ("vdblarray", "char[5][6]", EXTERNAL),
    ("stra1", "structarray", EXTERNAL),
    ("stra2", "struct struct4[5][5]", EXTERNAL),
    ("aun", "struct union1", EXTERNAL),
    ("str2", "struct struct2", EXTERNAL),
    ("str6", "struct struct6", EXTERNAL),
    ("def", "struct abc", EXTERNAL),
    ("vunion", "union tunion", EXTERNAL),
]


def check_variables():
    for name, spelling, linkage in VARIABLES:
        g = gdb.lookup_global_symbol(name)
        s = gdb.lookup_static_symbol(name)
        if linkage == EXTERNAL:
            check(g is not None, "%s: no external symbol" % name)
            sym = g
        else:
            check(g is None, "%s: external, should be file-local" % name)
            check(s is not None, "%s: no file-local symbol" % name)
            sym = s
        if sym is None:
            continue
        # The demonstration only declares watchdogTrigger; GDB resolves the
        # declaration against the start-up's definition (UNRESOLVED).
        classes = (gdb.SYMBOL_LOC_STATIC,) if name != "watchdogTrigger" else (
            gdb.SYMBOL_LOC_STATIC, gdb.SYMBOL_LOC_UNRESOLVED)
        check(sym.addr_class in classes, "%s: storage class %d, not static" % (name, sym.addr_class))
        got = spell(sym.type)
        check(got == declared(spelling), "%s: type %s, want %s" % (name, got, spelling))


# --------------------------------------------------------------------------
# Typedef names and what they stand for; base type widths and signedness.

TYPEDEFS = [
    ("tdef1", "int"),
    ("tdef2", "short int[10]"),
    ("tarray", "int[10]"),
    ("structarray", "struct struct1[10]"),
    ("strtype1", "struct struct1"),
    ("undefarray", "char[]"),
    ("undefptr", "undefarray*"),
]

# type, size in bytes, signed
BASE_TYPES = [
    ("char", 1, False),
    ("signed char", 1, True),
    ("unsigned char", 1, False),
    ("short int", 2, True),
    ("short unsigned int", 2, False),
    ("int", 4, True),
    ("unsigned int", 4, False),
    ("long int", 4, True),
    ("long unsigned int", 4, False),
    ("float", 4, None),
    ("double", 8, None),
    ("enumtyp", 1, True),
]


def lookup_type(name):
    try:
        return gdb.lookup_type(name)
    except gdb.error:
        failures.append("type %s is not described" % name)
        return None


def check_types():
    for name, target in TYPEDEFS:
        t = lookup_type(name)
        if t is None:
            continue
        if check(t.code == gdb.TYPE_CODE_TYPEDEF, "%s: not a typedef name" % name):
            got = spell(t.target())
            check(got == declared(target), "typedef %s: %s, want %s" % (name, got, target))
    for name, size, signed in BASE_TYPES:
        t = lookup_type(declared(name))
        if t is None:
            continue
        check(t.sizeof == size, "%s: %d bytes, want %d" % (name, t.sizeof, size))
        if signed is not None:
            check(t.is_signed == signed, "%s: signedness %s, want %s" % (name, t.is_signed, signed))


# --------------------------------------------------------------------------
# Record types: members in declared order with type, bit position from the
# start of the record, and bit-field width (0: not a bit field).

RECORDS = {
    "struct1": [
        ("word", "const char*", 0, 0), ("count", "int", 32, 0),
        ("left", "struct struct1*", 64, 0), ("right", "struct struct1*", 96, 0),
        ("field1", "int", 128, 2), ("field2", "unsigned int", 130, 3)],
    "bfield": [
        ("a", "int", 0, 1), ("b", "int", 1, 2), ("c", "int", 3, 3), ("d", "int", 6, 7),
        ("e", "int", 13, 8), ("f", "int", 32, 15), ("g", "int", 47, 1), ("h", "int", 48, 15),
        ("i", "int", 63, 1), ("j", "int", 64, 16), ("k", "unsigned int", 80, 1),
        ("l", "unsigned int", 81, 2), ("m", "unsigned int", 96, 16), ("n", "long int", 128, 0),
        ("o", "char", 160, 0), ("p", "int", 168, 15), ("q", "char", 184, 6), ("r", "char", 190, 1)],
    "shortrecord": [("x", "short int", 0, 0), ("y", "short int", 16, 0)],
    "vstruct1_s": [("x", "int", 0, 0), ("y", "int", 32, 0)],
    "struct4": [
        ("pstruct5", "struct struct5*", 0, 0), ("ppstruct5", "struct struct5**", 32, 0),
        ("pastruct5", "struct struct5*[2]", 64, 0)],
    "struct5": [
        ("pstruct4", "struct struct4*", 0, 0), ("ppstruct4", "struct struct4**", 32, 0),
        ("pastruct4", "struct struct4*[2]", 64, 0)],
    "union1": [
        ("word", "char*", 0, 0), ("count", "int", 32, 0),
        ("left", "struct struct1*", 64, 0), ("right", "struct struct1*", 96, 0),
        ("uval", "union {...}", 128, 0), ("field1", "int", 160, 2),
        ("field2", "unsigned int", 162, 3)],
    "struct2": [("word", "char*", 0, 0), ("count", "int", 32, 0), ("name", "char[10]", 64, 0)],
    "struct7": [("word", "char*", 0, 0), ("count", "int", 32, 0)],
    "struct6": [("x", "int", 0, 0), ("vstruct7", "struct struct7", 32, 0), ("y", "int", 96, 0)],
    "abc": [("x", "int", 0, 0), ("y", "int", 32, 0)],
    "tunion": [("z1", "int", 0, 0), ("z2", "short int", 0, 0), ("z3", "char", 0, 0),
               ("z4", "struct abc", 0, 0)],
}

# Unnamed types, reached through a variable or a member.
UNNAMED = [
    ("datas", lambda: gdb.lookup_global_symbol("datas").type,
     [("b", "unsigned char[4]", 0, 0), ("w", "short unsigned int[2]", 0, 0),
      ("l", "long unsigned int[1]", 0, 0)]),
    ("union1.uval", lambda: gdb.lookup_type("union1")["uval"].type,
     [("ival", "int", 0, 0), ("fval", "float", 0, 0), ("pval", "char*", 0, 0)]),
]

SIZES = {"struct1": 20, "bfield": 24, "shortrecord": 4, "union1": 24, "tunion": 8, "struct6": 16}


def check_members(what, t, expected):
    t = t.strip_typedefs()
    got = [(f.name, spell(f.type), f.bitpos, f.bitsize) for f in t.fields()]
    want = [(n, declared(s), pos, bits) for n, s, pos, bits in expected]
    if got != want:
        for g, w in zip(got + [None] * len(want), want + [None] * len(got)):
            if g != w:
                failures.append("%s: member %s, want %s" % (what, g, w))


def check_records():
    for tag, members in RECORDS.items():
        t = lookup_type(tag)
        if t is None:
            continue
        check_members(tag, t, members)
        if tag in SIZES:
            check(t.sizeof == SIZES[tag], "%s: %d bytes, want %d" % (tag, t.sizeof, SIZES[tag]))
    check(lookup_type("union1") is not None and
          lookup_type("union1").code == gdb.TYPE_CODE_STRUCT, "union1 must be a structure")
    check(lookup_type("tunion") is not None and
          lookup_type("tunion").code == gdb.TYPE_CODE_UNION, "tunion must be a union")
    for what, get, members in UNNAMED:
        try:
            t = get()
        except (gdb.error, AttributeError, KeyError) as e:
            failures.append("%s: %s" % (what, e))
            continue
        check(t.code == gdb.TYPE_CODE_UNION and t.tag is None, "%s: not an unnamed union" % what)
        check_members(what, t, members)


# --------------------------------------------------------------------------
# Enumerations.

ENUMS = [
    ("enumtyp", [("enum1", 0), ("enum2", 1), ("enum4", 4), ("enum7", 7), ("enum8", 8),
                 ("enumx", -1)]),
    # The unnamed truth constants, reached through one of their enumerators.
    (None, [("FALSE", 0), ("TRUE", 1)]),
]


def check_enums():
    for tag, enumerators in ENUMS:
        if tag is not None:
            t = lookup_type(tag)
        else:
            s = gdb.lookup_static_symbol(enumerators[0][0]) or gdb.lookup_global_symbol(enumerators[0][0])
            check(s is not None, "enumerator %s is not described" % enumerators[0][0])
            t = s.type if s is not None else None
            check(t is None or t.tag is None, "truth constants: enumeration has a tag %s" % (t and t.tag))
        if t is None:
            continue
        t = t.strip_typedefs()
        what = tag or "truth constants"
        check(t.code == gdb.TYPE_CODE_ENUM, "%s: not an enumeration" % what)
        check(t.sizeof == 1, "%s: %d bytes, want 1" % (what, t.sizeof))
        got = [(f.name, f.enumval) for f in t.fields()]
        check(got == enumerators, "%s: enumerators %s, want %s" % (what, got, enumerators))


# --------------------------------------------------------------------------
# Routines: linkage; locals, parameters and function-local statics with
# their type and storage, block by block.

ROUTINES_FILE_LOCAL = ["func1", "func3", "func9", "test_cond_instr", "subst", "encode", "sieve"]
ROUTINES_EXTERNAL = [
    "main", "background", "func_sin", "int_sin", "init_linked_list", "func0", "func2",
    "func2a", "func2b", "func2c", "func2d", "func4", "func5", "func6", "func7", "func8",
    "func10", "func11", "func12", "func13", "func14", "func15", "func16", "func17", "func18",
    "func19", "func20", "func21", "func22", "func23", "func24", "func25", "func26", "func27",
    "func28", "WatchdogInitEarly", "WatchdogInit", "WatchdogTrigger",
]

REG, MEM, STATIC = "register", "memory", "static"
ARG = "parameter in memory"

# routine -> [(name, type, storage, depth)]; depth 0 is the routine's own
# block, 1 a block nested in it.
LOCALS = {
    "main": [("j", "int", MEM, 0), ("inc", "short int", MEM, 0),
             ("sign", "short int", MEM, 0), ("p", "char*", MEM, 0)],
    "test_cond_instr": [("arg1", "int", ARG, 0), ("arg2", "int", ARG, 0),
                        ("result", "int", MEM, 0)],
    "sieve": [("i", "int", REG, 0), ("prime", "int", REG, 0), ("k", "int", REG, 0),
              ("count", "int", MEM, 0)],
    "int_sin": [("x", "unsigned int", ARG, 0), ("sign", "int", MEM, 0)],
    "func_sin": [("x", "int", MEM, 0)],
    "init_linked_list": [("text", "const char*[7]", STATIC, 0), ("i", "int", MEM, 0),
                         ("last", "const int", MEM, 0)],
    "encode": [("str", "char*", ARG, 0), ("i", "int", MEM, 0), ("c", "char", MEM, 1)],
    "background": [("bcnt1", "long int", STATIC, 0), ("bcnt2", "long int", STATIC, 0)],
    "func2": [("fstatic", "int", STATIC, 0), ("fstatic2", "int", STATIC, 0),
              ("autovar", "int", MEM, 0), ("regvar", "int", REG, 0)],
    "func2a": [("autovar", "char", MEM, 0), ("regvar", "char", REG, 0)],
    "func2b": [("autovar", "long int", MEM, 0), ("regvar", "long int", REG, 0)],
    "func2c": [("autovar", "double", MEM, 0), ("regvar", "double", REG, 0)],
    "func2d": [("autovar", "short int", MEM, 0), ("regvar", "short int", REG, 0)],
    "func9": [("stat1", "int", STATIC, 0), ("reg1", "int", REG, 0), ("auto1", "int", MEM, 0),
              ("stat2", "int", STATIC, 1), ("reg2", "int", REG, 1), ("auto2", "int", MEM, 1)],
    "func10": [(n, "int", REG, 0) for n in ["i"] + ["v%d" % k for k in range(1, 18)]],
    "func13": [("a", "int", ARG, 0), ("c", "int", ARG, 0), ("e", "int", ARG, 0),
               ("b", "int", MEM, 0), ("d", "int", MEM, 0), ("f", "int", MEM, 0)],
    "func26": [("x1", "char[11]", STATIC, 0)],
}


def routine(name):
    return gdb.lookup_global_symbol(name) or gdb.lookup_static_symbol(name)


def blocks_of(function):
    """The routine's own block and the blocks nested in it, with depth."""
    start = int(function.value().address)
    outer = gdb.block_for_pc(start)
    while outer is not None and outer.function is None:
        outer = outer.superblock
    found = {}
    # ARM code: every instruction starts on a multiple of 4.
    for pc in range(outer.start, outer.end, 4):
        b = gdb.block_for_pc(pc)
        depth, up = 0, b
        while up is not None and up.function is None:
            depth, up = depth + 1, up.superblock
        found.setdefault((b.start, b.end), (b, depth))
    return outer, sorted(found.values(), key=lambda bd: bd[1])


_scope_symbol = re.compile(r"^Symbol (\S+) is (.*?)(?=^Symbol |\Z)", re.M | re.S)


def storage_of(block):
    """name -> storage for the symbols visible at the block's start, read
    from GDB's description of each symbol's DWARF location."""
    text = gdb.execute("info scope *0x%x" % block.start, to_string=True)
    result = {}
    for name, description in _scope_symbol.findall(text):
        if name in result:  # innermost first
            continue
        pieces = re.findall(r"a variable in \$\w+", description)
        if "static storage" in description:
            result[name] = STATIC
        elif pieces and "DW_OP_fbreg" not in description and "frame base" not in description:
            result[name] = REG
        elif "DW_OP_fbreg" in description or "frame base" in description:
            result[name] = MEM
        else:
            result[name] = "unknown (%s)" % " ".join(description.split())
    return result


CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def check_source(name, filename, line, want_file):
    """A routine's source file is named relative to the checkout (so that a
    copied or moved checkout finds it), and its line is the one of that file
    that defines the routine."""
    if not check(filename == want_file, "%s: source file %r, want %r" % (name, filename, want_file)):
        return
    with open(os.path.join(CHECKOUT, want_file)) as f:
        lines = f.read().split("\n")
    if not check(0 < line <= len(lines), "%s: line %d, not in %s" % (name, line, want_file)):
        return
    if want_file.endswith(".S"):
        # A label's address has the line of the instruction that follows it:
        # the nearest label above that line must be this one.
        labels = [l for l in lines[:line] if re.match(r"[\w.]+:", l)]
        named = bool(labels) and labels[-1].startswith(name + ":")
    else:
        named = re.search(r"\b%s\s*\(" % re.escape(name), lines[line - 1]) is not None
    check(named, "%s: line %d of %s does not name it: %r" % (name, line, want_file, lines[line - 1]))


def check_routines():
    for name in ROUTINES_FILE_LOCAL + ROUTINES_EXTERNAL:
        external = name in ROUTINES_EXTERNAL
        g, s = gdb.lookup_global_symbol(name), gdb.lookup_static_symbol(name)
        sym = g if external else s
        if not check(sym is not None and sym.addr_class == gdb.SYMBOL_LOC_BLOCK,
                     "routine %s is not described" % name):
            continue
        check((g is not None) == external,
              "routine %s: %s, want %s" % (name, "external" if g else "file-local",
                                           "external" if external else "file-local"))
        check_source(name, sym.symtab.filename if sym.symtab else None, sym.line,
                     "startup/watchdog.cpp" if name.startswith("Watchdog") else "demo/sieve.cpp")
    # The start-up's labels have lines of their own in the assembly source.
    for label in ("_start", "_hang"):
        where = gdb.find_pc_line(int(gdb.parse_and_eval("(unsigned int)&%s" % label)))
        check_source(label, where.symtab.filename if where.symtab else None, where.line,
                     "startup/crt0.S")

    for name, expected in LOCALS.items():
        f = routine(name)
        if not check(f is not None, "routine %s is not described" % name):
            continue
        outer, blocks = blocks_of(f)
        symbols = {}
        for block, depth in blocks:
            storage = storage_of(block)
            for s in block:
                if s.is_variable or s.is_argument:
                    symbols.setdefault((s.name, depth), (s, storage.get(s.name, "not in scope")))
        want = {(n, d) for n, _, _, d in expected}
        extra = {k for k in symbols if k not in want}
        check(not extra, "%s: unexpected locals %s" % (name, sorted(extra)))
        for local, spelling, storage, depth in expected:
            what = "%s: %s%s" % (name, local, " (inner block)" if depth else "")
            if not check((local, depth) in symbols, what + " is not described"):
                continue
            s, seen = symbols[(local, depth)]
            got = spell(s.type)
            check(got == declared(spelling), "%s: type %s, want %s" % (what, got, spelling))
            if storage == ARG:
                check(s.is_argument, what + " is not a parameter")
                check(seen == MEM, "%s: parameter in %s, want its stack frame" % (what, seen))
            else:
                check(not s.is_argument, what + " is a parameter, want a local")
                check(seen == storage, "%s: %s, want %s" % (what, seen, storage))
            if storage == STATIC:
                check(s.addr_class == gdb.SYMBOL_LOC_STATIC, what + " is not static")
                check(gdb.lookup_global_symbol(local) is None, what + " is visible outside its routine")


# --------------------------------------------------------------------------
# Macros: the program's own, where they are defined, for `info macro` and
# `macro expand`; none of the compiler's predefined ones (the build drops
# them, LLDB would put each in front of every expression it compiles).

def check_macros():
    gdb.execute("list demo/sieve.cpp:700,700", to_string=True)  # a scope after the #define
    text = gdb.execute("info macro SIEVE_LAST", to_string=True)
    check("demo/sieve.cpp:674" in text and "#define SIEVE_LAST 18" in text,
          "info macro SIEVE_LAST: %r" % text)
    text = gdb.execute("macro expand SIEVE_LAST + 1", to_string=True)
    check(text.strip() == "expands to: 18 + 1", "macro expand SIEVE_LAST + 1: %r" % text)
    for predefined in ("__cplusplus", "__VERSION__", "__ARM_ARCH"):
        text = gdb.execute("info macro " + predefined, to_string=True)
        check("has no definition" in text, "the predefined %s is recorded: %r" % (predefined, text))


# --------------------------------------------------------------------------

def main():
    if not gdb.objfiles():
        failures.append("no image loaded: pass the image file to gdb")
        return
    for step in (check_variables, check_types, check_records, check_enums, check_routines,
                 check_macros):
        try:
            step()
        except Exception:  # a broken step must not hide the others
            failures.append("%s raised:\n%s" % (step.__name__, traceback.format_exc()))


main()
image = gdb.objfiles()[0].filename if gdb.objfiles() else "(none)"
if failures:
    print("debug information of %s: %d failed check(s)" % (image, len(failures)))
    for f in failures:
        print("  FAIL " + f)
    gdb.execute("quit 1")
print("debug information of %s: all checks passed" % image)
gdb.execute("quit 0")
