"""What the demonstration program holds at every point that a person can stop
it: a model written from the program's description, not from its code and
never from what a debugger showed.

The model runs the program's routines in Python, in the order the program
runs them, with the program's widths (plain char unsigned 8-bit, short 16,
int and long 32, two's complement wrapping, float single precision). While it
runs it announces events: the entry of each routine (with its arguments), its
exit (with its result) and the points where a person sets a line breakpoint
(before the statement runs). A stop of the kit is the Nth occurrence of one
event; the model takes a snapshot there: every global and static, the frame's
locals, the backtrace.

Values are in the kit's debugger-neutral form:
  integers and characters       int (a character by its code)
  float, double                 Float(value, bits)
  enumerator                    str, its name
  pointer                       0 (null), Ptr(symbol, offset) or Str(text)
                                for a pointer to characters
  record                        dict of members in declared order
  array                         list
"""
import copy
import struct


# ---------------------------------------------------------------------------
# Values
# ---------------------------------------------------------------------------

class Float(float):
    """A floating-point value and the width it is held in (32 or 64)."""

    def __new__(cls, value, bits):
        if bits == 32:
            value = struct.unpack("<f", struct.pack("<f", value))[0]
        obj = float.__new__(cls, value)
        obj.bits = bits
        return obj

    def __deepcopy__(self, memo):
        return self


class Ptr:
    """A pointer to `symbol` plus `offset` bytes."""

    def __init__(self, symbol, offset=0):
        self.symbol, self.offset = symbol, offset

    def __eq__(self, other):
        return isinstance(other, Ptr) and (self.symbol, self.offset) == (other.symbol, other.offset)

    def __repr__(self):
        return "&%s%s" % (self.symbol, "+%d" % self.offset if self.offset else "")


class Str:
    """A pointer to characters, shown by the text it points at."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return isinstance(other, Str) and self.text == other.text

    def __repr__(self):
        return "%r" % self.text


def s8(v):
    v &= 0xFF
    return v - 0x100 if v & 0x80 else v


def u8(v):
    return v & 0xFF


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def u16(v):
    return v & 0xFFFF


def s32(v):
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v & 0x80000000 else v


def u32(v):
    return v & 0xFFFFFFFF


def sbits(v, width):
    v &= (1 << width) - 1
    return v - (1 << width) if v & (1 << (width - 1)) else v


def ubits(v, width):
    return v & ((1 << width) - 1)


def f32(v):
    return Float(v, 32)


def f64(v):
    return Float(v, 64)


def div_trunc(a, b):
    """Signed 32-bit division of the target's runtime: truncates toward zero;
    by zero gives INT_MAX for a positive dividend, INT_MIN for a negative
    one, 0 for zero."""
    if b == 0:
        return 0x7FFFFFFF if a > 0 else (-0x80000000 if a < 0 else 0)
    q = abs(a) // abs(b)
    return s32(q if (a < 0) == (b < 0) else -q)


def rem_trunc(a, b):
    if b == 0:
        return 0
    return s32(a - div_trunc(a, b) * b)


# Record layouts, members in declared order.
def struct1():
    return {"word": 0, "count": 0, "left": 0, "right": 0, "field1": 0, "field2": 0}


STRUCT1_SIZE = 20

# (name, width, signed); width None for a whole member of 32 (n) or 8 (o) bits.
BFIELD = [("a", 1, True), ("b", 2, True), ("c", 3, True), ("d", 7, True), ("e", 8, True),
          ("f", 15, True), ("g", 1, True), ("h", 15, True), ("i", 1, True), ("j", 16, True),
          ("k", 1, False), ("l", 2, False), ("m", 16, False), ("n", 32, True), ("o", 8, False),
          ("p", 15, True), ("q", 6, False), ("r", 1, False)]


def store_bits(value, width, signed):
    """What a member of `width` bits reads after `value` is stored into it."""
    return sbits(value, width) if signed else ubits(value, width)


def weekdays():
    return ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]


# The encoder's permutation of the lower-case vowels is the implementer's
# choice; this program's is the cycle a -> e -> i -> o -> u -> a.
VOWEL_CYCLE = {"a": "e", "e": "i", "i": "o", "o": "u", "u": "a"}


def initial_globals(board=True):
    """Every variable of the demonstration with its initial value, as the
    start-up leaves it before main runs."""
    g = {
        # touched by the routines
        "mstatic1": 0, "mstatic2": 0, "mcount": 0, "period": 1000,
        "plot1": -15000, "plot2": 0,
        "vfloat": f32(1.0), "vdouble": f64(1.0),
        "vchar": 0, "vint": 1, "vlong": 0,
        "vtriplearray": [[[0] * 4 for _ in range(3)] for _ in range(2)],
        "ast": struct1(),
        "pLinkedListBuf": [struct1() for _ in range(5)],
        "enumvar": "enum1",
        "funcptr": 0,
        "vbfield": {name: 0 for name, _, _ in BFIELD},
        "sinewave": [0] * 630,
        "vshortrecord": {"x": 0, "y": 0},
        "datas": {"b": [0, 0, 0, 0], "w": [0, 0], "l": [0]},
        "monHook": 0,
        # the start-up stores the watchdog routine's address; a build without
        # the board has none and leaves the word null
        "watchdogTrigger": Ptr("WatchdogTrigger") if board else 0,
        "flags": [0] * 19,
        # shown only
        "cstr1": [ord(c) for c in "Constant String1"] + [0],
        "defaultstring": [ord(c) for c in "test"] + [0],
        "vtdef1": 0, "vtdef2": [0] * 10,
        "vstruct1": {"x": 0, "y": 0},
        "vshort": 0,
        "vpchar": 0, "vpshort": 0, "vpint": 0, "vplong": 0,
        "vuchar": 0, "vushort": 0, "vuint": 0, "vulong": 0,
        "vpuchar": 0, "vpushort": 0, "vpuint": 0, "vpulong": 0,
        "vppuchar": 0, "vppushort": 0, "vppuint": 0, "vppulong": 0,
        "vpppulong": 0, "vppppulong": 0,
        "varray": [0] * 10, "vtarray": [0] * 10,
        "vdarray": [0] * 5,
        "vdiarray": [ord(c) for c in "abcd"] + [0],
        "vdblarray": [[0] * 6 for _ in range(5)],
        "stra1": [struct1() for _ in range(10)],
        "stra2": [[{"pstruct5": 0, "ppstruct5": 0, "pastruct5": [0, 0]} for _ in range(5)]
                  for _ in range(5)],
        "aun": {"word": 0, "count": 0, "left": 0, "right": 0,
                "uval": {"ival": 0, "fval": f32(0.0), "pval": 0}, "field1": 0, "field2": 0},
        "str2": {"word": 0, "count": 0, "name": [0] * 10},
        "str6": {"x": 0, "vstruct7": {"word": 0, "count": 0}, "y": 0},
        "def": {"x": 0, "y": 0},
        "vunion": {"z1": 0, "z2": 0, "z3": 0, "z4": {"x": 0, "y": 0}},
        # function-local statics
        "func2::fstatic": 44, "func2::fstatic2": 0,
        "func9::stat1": 0, "func9::stat2": 0,
        "func26::x1": [ord(c) for c in "Babel Fish"] + [0],
        "init_linked_list::text": [Str(w) for w in weekdays()],
        "background::bcnt1": 0, "background::bcnt2": 0,
    }
    return g


def datas_from_word(word):
    b = [(word >> (8 * i)) & 0xFF for i in range(4)]
    return {"b": b, "w": [b[0] | b[1] << 8, b[2] | b[3] << 8], "l": [word]}


def datas_word(d):
    return d["l"][0]


def int_sin(x):
    x = u32(x)
    sign = -1 if x & 0x20 else 1
    x &= 0x1F
    if x & 0x10 and x & 0xF:
        x = 16 - (x & 0xF)
    value = u32(x * 1200000 - x ** 3 * 2000 + x ** 5) >> 9
    return sign * value


def func13_value(a, c, e):
    b = s32(a + c + e)
    f = s32(b + a)
    d = s32(f * b)
    if e > 0:
        c = s32(c + func13_value(b, f, e - 1))
    return s32(c + e + d)


def test_cond_instr(arg1, arg2):
    arg2 = s32(arg1 - arg2)
    if arg2 != 0:
        arg2 = s32(s32(arg2 * arg1) + 42)
        return arg2 >> 1
    return 0


def func11(x):
    if x in (1, 4):
        x = s32((x + 1) << 1)
        return s32(x * x)
    if x in (2, 6):
        return s32(x + x)
    if x == 3:
        return 0
    return x


def subst(c):
    ch = chr(c)
    return ord(VOWEL_CYCLE[ch]) if ch in VOWEL_CYCLE else c


def encode_text(codes):
    out = []
    for c in codes:
        if c == 0:
            break
        if 0x41 <= c <= 0x5A:
            c = u8(subst(u8(c + 32)) - 32)
        else:
            c = subst(c)
        out.append(c)
    return out + codes[len(out):]


def text_of(codes):
    """The zero-terminated text held in an array of character codes."""
    end = codes.index(0) if 0 in codes else len(codes)
    return "".join(chr(c) for c in codes[:end])


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------

class Frame:
    def __init__(self, function, args):
        self.function = function
        self.args = dict(args)
        self.locals = {}
        self.at = "<entry>"      # the marker of the statement the frame is at


class Stop(Exception):
    """Raised when every requested snapshot has been taken."""


class Program:
    """One run of the program from reset. `wanted` maps an event key to the
    set of occurrence numbers (1 = first) to take a snapshot at; `steer` maps
    an event key and occurrence to a routine that changes the state there
    (what a person does at a halt). Snapshots land in `snapshots`, keyed by
    (event key, occurrence)."""

    def __init__(self, board=True, wanted=None, steer=None, max_passes=None):
        self.g = initial_globals(board)
        self.board = board
        self.wanted = wanted or {}
        self.steer = steer or {}     # (key, n) -> (hooks before the snapshot, hooks after)
        self.trace = []              # (key, depth) of every event, in order
        self.watches = {}            # path -> [value when set, first change or None]
        self.max_passes = max_passes
        self.counts = {}
        self.snapshots = {}
        self.stack = []
        self.lines = []          # (depth, function, marker) of every line event
        self.ending = None
        self.returned = None

    # Events ---------------------------------------------------------------

    def event(self, key, result=None):
        n = self.counts.get(key, 0) + 1
        self.counts[key] = n
        self.trace.append((key, len(self.stack), copy.deepcopy(result)))
        before, after = self.steer.get((key, n), ((), ()))
        for hook in before:
            hook(self)
        if n in self.wanted.get(key, ()):
            self.snapshots[(key, n)] = self.snapshot(result)
        for hook in after:
            hook(self)
        if n in self.wanted.get(key, ()):
            self.wanted[key].discard(n)
            if not self.wanted[key]:
                del self.wanted[key]
        if self.ending is None and not self.wanted and not self.steer_pending() \
                and not self.watch_pending():
            # a little further, for the finish and the steps of the last stop
            self.ending = 3000
        if self.ending is not None:
            self.ending -= 1
            if self.ending <= 0:
                raise Stop()

    def steer_pending(self):
        return any(n > self.counts.get(key, 0) for key, n in self.steer)

    def watch(self, path):
        """From now on, note the first line event at which `path` differs."""
        self.watches[path] = [copy.deepcopy(lookup(self, path)), None]

    def watch_pending(self):
        return any(first is None for _, first in self.watches.values())

    def snapshot(self, result):
        frames = [{"function": f.function, "at": f.at, "args": copy.deepcopy(f.args),
                   "locals": copy.deepcopy(f.locals)} for f in reversed(self.stack)]
        return {"globals": copy.deepcopy(self.g), "frames": frames, "result": result,
                "line_index": len(self.lines), "depth": len(self.stack)}

    def line(self, marker):
        """Before the statement `marker` of the current routine runs."""
        frame = self.stack[-1]
        frame.at = marker
        self.lines.append((len(self.stack), frame.function, marker))
        for path, seen in self.watches.items():
            if seen[1] is None and lookup(self, path) != seen[0]:
                seen[1] = {"function": frame.function, "at": marker, "index": len(self.trace),
                           "old": seen[0], "new": copy.deepcopy(lookup(self, path))}
        self.event("%s:%s" % (frame.function, marker))

    def call(self, function, body, at=None, **args):
        """Calls `function` from the statement `at` of the current routine."""
        if at is not None and self.stack:
            self.line(at)
        frame = Frame(function, args)
        self.stack.append(frame)
        self.event("enter:" + function)
        result = body(frame, **args)
        self.event("exit:" + function, result)
        self.stack.pop()
        return result

    # main -------------------------------------------------------------------

    def run(self):
        try:
            self.returned = self.call("main", self.main)
        except Stop:
            pass
        return self

    def main(self, fr):
        g = self.g
        fr.locals.update({"j": None, "inc": None, "sign": None, "p": None})
        self.call("func_sin", self.func_sin, at="func_sin();")
        passes = 0
        while True:
            self.line("if (monHook != 0) {")
            if g["monHook"] != 0:
                self.call(g["monHook"].symbol, self.func0, at="monHook();")
            if g["watchdogTrigger"] != 0:
                self.call("WatchdogTrigger", lambda f: None, at="watchdogTrigger();")
            self.line("mstatic1 = 12;")
            g["mstatic1"] = 12
            g["mstatic2"] = 34
            g["mcount"] = s32(g["mcount"] + 1)
            self.line("inc = 60000 / period;")  # also: the line after mcount's store
            period = g["period"]
            inc = s16(div_trunc(60000, period))
            sign = 1 if rem_trunc(g["mcount"], period) < div_trunc(period, 2) else -1
            fr.locals["inc"], fr.locals["sign"] = inc, sign
            g["plot1"] = s16(g["plot1"] + sign * inc)
            g["plot2"] = s16(sign * 25000)
            t = g["vtriplearray"]
            t[0][0][0], t[1][0][0], t[0][1][0], t[0][0][1] = 1, 2, 3, 4
            self.sequence(fr)
            self.call("sieve", self.sieve, at="sieve();")
            g["mstatic1"] = self.call("test_cond_instr", self.test_cond_instr, arg1=14, arg2=14,
                                      at="mstatic1 = test_cond_instr(14, 14);")
            g["mstatic2"] = self.call("test_cond_instr", self.test_cond_instr, arg1=78, arg2=55,
                                      at="mstatic2 = test_cond_instr(78, 55);")
            self.patterns(fr)
            passes += 1
            self.line("} while (vint != 0);")
            if g["vint"] == 0 or (self.max_passes is not None and passes >= self.max_passes):
                break
        self.line("return 0;")
        return 0

    def patterns(self, fr):
        g = self.g
        text = g["func26::x1"]
        first = text[0]  # p[0]: p points at func26's text
        self.line("datas.b[0] = 0x12;")
        word = datas_word(g["datas"])

        def put(offset, width, value):
            nonlocal word
            mask = ((1 << (8 * width)) - 1) << (8 * offset)
            word = (word & ~mask) | ((value << (8 * offset)) & mask)

        for offset in range(3):
            put(offset, 1, 0x12)
        put(3, 1, first)
        g["datas"] = datas_from_word(word)
        self.line("datas.w[0] = 0x1234;")
        put(0, 2, 0x1234)
        put(2, 2, 0x1234)
        put(0, 4, 0x12345678)
        for offset in range(4):
            put(offset, 1, 0x11)
        put(0, 2, 0x1122)
        put(2, 2, 0x1122)
        put(0, 4, 0x11223344)
        g["datas"] = datas_from_word(word)

    def sequence(self, fr):
        g = self.g
        self.call("func2", self.func2, at="func2();")
        self.call("func2a", self.func2a, at="func2a();")
        self.call("func2b", self.func2b, at="func2b();")
        self.call("func2c", self.func2c, at="func2c();")
        self.call("func2d", self.func2d, at="func2d();")
        g["funcptr"] = 0
        g["funcptr"] = Ptr("func3")
        self.call("init_linked_list", self.init_linked_list, at="init_linked_list();")
        self.line("ast.count = 12345;")
        g["ast"]["count"] = 12345
        self.line("ast.field1 = mstatic2 + 1;")
        g["ast"]["field1"] = sbits(g["mstatic2"] + 1, 2)
        g["ast"]["field2"] = 2
        g["ast"] = self.call("func4", self.func4, str=copy.deepcopy(g["ast"]),
                             at="ast = func4(ast);")
        fr.locals["j"] = self.call("func3", lambda f: 5, at="j = funcptr();")
        while True:
            fr.locals["j"] = self.call("func5", self.func5, a=fr.locals["j"], b=2, c=3,
                                       at="j = func5(j, 2, 3);")
            if fr.locals["j"] != 0:
                break
        g["enumvar"] = "enumx"
        g["vfloat"] = f32(2.0)
        self.call("func6", self.func6, a=g["vfloat"], b=f32(3.0), at="func6(vfloat, 3.0f);")
        g["vdouble"] = f64(2.0)
        self.call("func7", self.func7, a=g["vdouble"], b=f64(3.0), at="func7(vdouble, 3.0);")
        self.call("func8", self.func8, at="func8();")
        self.call("func9", self.func9, at="func9();")
        self.call("func10", lambda f: 99, at="func10();")
        self.call("func11", lambda f, x: func11(x), x=5, at="func11(5);")
        self.call("func13", self.func13, a=1, c=2, e=3, at="func13(1, 2, 3);")
        for name, args in (("func14", {"x1": 55}), ("func15", {"x1": 55}), ("func16", {"x1": 55})):
            self.call(name, lambda f, x1: s32(x1 << 1), at="%s(55);" % name, **args)
        for name in ("func17", "func18", "func19"):
            self.call(name, lambda f, x1, x2: s32(x1 * x2), x1=44, x2=55, at="%s(44, 55);" % name)
        for name in ("func20", "func21", "func22", "func23"):
            self.call(name, lambda f, x1, x2, x3: s32(x1 * x2 * x3), x1=33, x2=44, x3=55,
                      at="%s(33, 44, 55);" % name)
        fr.locals["j"] = self.call("func24", lambda f: 55, at="j = func24();")
        g["vlong"] = self.call("func25", lambda f: 12345678, at="vlong = func25();")
        fr.locals["p"] = self.call("func26", lambda f: Str(text_of(g["func26::x1"])),
                                   at="p = func26();")
        g["vshortrecord"] = self.call("func28", self.func28, x=dict(g["vshortrecord"]),
                                      at="vshortrecord = func28(vshortrecord);")
        self.call("encode", self.encode, str=Str(text_of(g["func26::x1"])), at="encode(p);")
        fr.locals["p"] = Str(text_of(g["func26::x1"]))

    # Routines -----------------------------------------------------------------

    def func0(self, fr):
        self.line("<end>")

    def func_sin(self, fr):
        for x in range(628):
            fr.locals["x"] = x
            value = self.call("int_sin", lambda f, x: int_sin(x), x=x,
                              at="sinewave[x] = int_sin((unsigned int)x) / (x / 32 + 1);")
            self.g["sinewave"][x] = s16(div_trunc(value, x // 32 + 1))

    def func2(self, fr):
        g = self.g
        regvar = g["func2::fstatic"]
        autovar = regvar + 1
        autovar = s32(autovar + 1)  # func1(&autovar)
        g["func2::fstatic"] = s32(g["func2::fstatic"] + 1)
        for regvar in range(5):
            g["mstatic1"] = s32(g["mstatic1"] + autovar * regvar)
        fr.locals.update({"regvar": 5, "autovar": autovar})
        self.line("fstatic = fstatic + mstatic1;")
        g["func2::fstatic"] = s32(g["func2::fstatic"] + g["mstatic1"])
        g["func2::fstatic2"] = s32(g["func2::fstatic"] << 1)
        if g["mcount"] >= 500:
            g["func2::fstatic2"] = s32(g["func2::fstatic2"] + 1)

    def func2a(self, fr):
        g = self.g
        autovar = u8(u8(g["mstatic1"]) + 1)
        for regvar in range(5):
            fr.locals.update({"regvar": regvar, "autovar": autovar})
            self.line("vchar = vchar + regvar * autovar;")
            g["vchar"] = u8(g["vchar"] + regvar * autovar)

    def func2b(self, fr):
        """The statements one by one, for stepping."""
        g = self.g
        self.line("regvar = mstatic1;")
        regvar = g["mstatic1"]
        self.line("autovar = regvar;")
        autovar = regvar
        self.line("autovar++;")
        autovar = s32(autovar + 1)
        fr.locals["autovar"] = autovar
        regvar = 0
        while True:
            fr.locals["regvar"] = regvar
            self.line("for (regvar = 0; regvar <= 4; regvar++) {")
            if regvar > 4:
                break
            self.line("vlong = vlong + regvar * autovar;")
            g["vlong"] = s32(g["vlong"] + regvar * autovar)
            regvar += 1
        self.line("<end>")

    def func2c(self, fr):
        g = self.g
        autovar = f64(float(g["mstatic1"]) + 1.0)
        for regvar in range(5):
            fr.locals.update({"regvar": f64(regvar), "autovar": autovar})
            self.line("vdouble = regvar * autovar + vdouble;")
            g["vdouble"] = f64(float(regvar) * autovar + g["vdouble"])

    def func2d(self, fr):
        g = self.g
        autovar = s16(s16(g["mstatic1"]) + 1)
        for regvar in range(5):
            fr.locals.update({"regvar": regvar, "autovar": autovar})
            self.line("vlong = vlong + regvar * autovar;")
            g["vlong"] = s32(g["vlong"] + regvar * autovar)

    def init_linked_list(self, fr):
        g = self.g
        ast = g["ast"]
        ast.update({"left": Ptr("pLinkedListBuf"), "right": 0, "count": 0, "word": 0})
        text = g["init_linked_list::text"]
        for i in range(5):
            e = g["pLinkedListBuf"][i]
            e["left"] = 0 if i == 4 else Ptr("pLinkedListBuf", STRUCT1_SIZE * (i + 1))
            e["right"] = Ptr("ast") if i == 0 else Ptr("pLinkedListBuf", STRUCT1_SIZE * (i - 1))
            e["count"] = i
            e["word"] = text[i % 7]

    def func4(self, fr, str):
        str = dict(str)
        str["count"] = s32(str["count"] + 1)
        return str

    def func5(self, fr, a, b, c):
        return s32(a + u8(b) * c)

    def func6(self, fr, a, b):
        self.g["vfloat"] = f32(1.6)
        return f32(a * b)

    def func7(self, fr, a, b):
        self.g["vdouble"] = f64(1.6)
        return f64(a * b)

    def func8(self, fr):
        vb = self.g["vbfield"]
        for name, width, signed in BFIELD:
            vb[name] = store_bits(1, width, signed)
        self.line("vbfield.a = -1;")
        for name, width, signed in BFIELD:
            vb[name] = store_bits(-1, width, signed)

    def func9(self, fr):
        g = self.g
        fr.locals["auto1"] = g["func9::stat1"]
        for reg1 in range(2):
            fr.locals.update({"reg1": reg1, "auto2": g["func9::stat2"]})
            for reg2 in range(reg1):
                fr.locals["reg2"] = reg2
                self.line("func1(&stat1);")
                g["func9::stat1"] = s32(g["func9::stat1"] + 1)
                fr.locals["auto1"] = s32(fr.locals["auto1"] + 1)
                g["func9::stat2"] = s32(g["func9::stat2"] + 1)
                fr.locals["auto2"] = s32(fr.locals["auto2"] + 1)
        return Ptr("func9::stat1")

    def func13(self, fr, a, c, e):
        self.line("b = a + c + e;")
        b = s32(a + c + e)
        f = s32(b + a)
        d = s32(f * b)
        fr.locals.update({"b": b, "f": f, "d": d})
        if e > 0:
            c = s32(c + self.call("func13", self.func13, a=b, c=f, e=e - 1,
                                  at="c = c + func13(b, f, e - 1);"))
        return s32(c + e + d)

    def func28(self, fr, x):
        x = dict(x)
        x["x"] = s16(x["x"] + 1)
        x["y"] = s16(x["x"] + 1)
        return x

    def encode(self, fr, str):
        g = self.g
        g["func26::x1"] = encode_text(g["func26::x1"])
        return Str(text_of(g["func26::x1"]))

    def sieve(self, fr):
        flags = self.g["flags"]
        count = 0
        for i in range(19):
            flags[i] = 1
        for i in range(19):
            if flags[i] == 0:
                continue
            prime = i + i + 3
            k = i + prime
            while k <= 18:
                flags[k] = 0
                k += prime
            fr.locals.update({"i": i, "prime": prime, "k": k, "count": count})
            self.line("count++;")
            count += 1
        return count

    def test_cond_instr(self, fr, arg1, arg2):
        return test_cond_instr(arg1, arg2)


class Background:
    """The second core's routine, with the same events as Program."""

    def __init__(self, wanted=None, steer=None):
        self.p = Program(board=True, wanted=wanted, steer=steer)

    def run(self):
        p = self.p
        try:
            p.call("background", self.background)
        except Stop:
            pass
        return p

    def background(self, fr):
        g = self.p.g
        g["background::bcnt2"] = 0
        g["background::bcnt1"] = g["background::bcnt2"]
        while True:
            self.p.line("bcnt1 = 10000000;")
            g["background::bcnt1"] = 10000000
            while g["background::bcnt1"] > 0:
                self.p.line("bcnt1 = bcnt1 - 1;")
                g["background::bcnt1"] = s32(g["background::bcnt1"] - 1)
            self.p.line("bcnt2 = bcnt2 + 1;")
            g["background::bcnt2"] = s32(g["background::bcnt2"] + 1)


# ---------------------------------------------------------------------------
# Paths and stores, as a person names them at the debugger
# ---------------------------------------------------------------------------

def split_path(path):
    """'ast.left' -> ['ast', 'left']; 'datas.b[3]' -> ['datas', 'b', 3]."""
    parts = []
    for piece in path.replace("]", "").split("."):
        name, *indices = piece.split("[")
        if name:
            parts.append(name)
        parts.extend(int(i, 0) for i in indices)
    return parts


def lookup(program_or_snapshot, path):
    """A variable of a snapshot (or a running Program): the innermost frame's
    arguments and locals first, then the globals and statics."""
    if isinstance(program_or_snapshot, Program):
        frames = [{"args": f.args, "locals": f.locals} for f in reversed(program_or_snapshot.stack)]
        g = program_or_snapshot.g
    else:
        frames, g = program_or_snapshot["frames"], program_or_snapshot["globals"]
    derefs = len(path) - len(path.lstrip("*"))
    if derefs:
        # a pointer followed: each level must point at a variable's start
        value = lookup(program_or_snapshot, path[derefs:])
        for _ in range(derefs):
            if not isinstance(value, Ptr) or value.offset:
                raise KeyError("%s does not point at a variable" % path)
            value = g[value.symbol]
        return value
    parts = split_path(path)
    head = parts[0]
    if frames and head in frames[0]["locals"]:
        value = frames[0]["locals"][head]
    elif frames and head in frames[0]["args"]:
        value = frames[0]["args"][head]
    else:
        value = g[head]
    for part in parts[1:]:
        value = value[part]
    return value


UNIT_FIELDS = {("struct1", "field1"): (2, True), ("struct1", "field2"): (3, False)}


def assign(program, path, value):
    """Stores `value` into `path` as the target's types store it: a bit field
    keeps its low bits, a union's other views follow, a narrow integer wraps."""
    g = program.g
    parts = split_path(path)
    head = parts[0]
    if head == "datas":
        word = datas_word(g["datas"])
        view, index = parts[1], parts[2]
        width = {"b": 1, "w": 2, "l": 4}[view]
        shift = 8 * width * index
        mask = ((1 << (8 * width)) - 1) << shift
        g["datas"] = datas_from_word((word & ~mask) | ((value << shift) & mask))
        return
    if head == "vunion" and parts[1] == "z1":
        u = g["vunion"]
        u["z1"], u["z2"], u["z3"] = s32(value), s16(value), u8(value)
        u["z4"]["x"] = s32(value)
        return
    if head == "vbfield":
        width, signed = {n: (w, sg) for n, w, sg in BFIELD}[parts[1]]
        g["vbfield"][parts[1]] = store_bits(value, width, signed)
        return
    container = None
    try:
        container = lookup(program, ".".join(str(p) for p in parts[:-1])) if len(parts) > 1 else None
    except (KeyError, IndexError, TypeError):
        container = None
    last = parts[-1]
    if container is not None and isinstance(container, dict) and last in ("field1", "field2") \
            and "word" in container:
        width, signed = UNIT_FIELDS[("struct1", last)]
        container[last] = store_bits(value, width, signed)
        return
    if container is None:
        old = g[head]
        g[head] = Float(value, old.bits) if isinstance(old, Float) else value
    else:
        old = container[last]
        container[last] = Float(value, old.bits) if isinstance(old, Float) else value


# Routines a person calls from the debugger, by name, and what they return.
CALLS = {
    "func3": lambda: 5,
    "func5": lambda a, b, c: s32(a + u8(b) * c),
    "func11": func11,
    "func13": func13_value,
    "func14": lambda x1: s32(u8(x1) << 1),
    "func15": lambda x1: s32(s16(x1) << 1),
    "func16": lambda x1: s32(x1 << 1),
    "func17": lambda x1, x2: s32(s16(x1) * s16(x2)),
    "func20": lambda x1, x2, x3: s32(s16(x1) * s16(x2) * s16(x3)),
    "func24": lambda: 55,
    "func25": lambda: 12345678,
    "int_sin": int_sin,
    "test_cond_instr": test_cond_instr,
}
