"""make run: the demonstration told through the debugger.

A scripted gdb-multiarch session against the board simulator's debugger
server: it loads the image, resets the board, breaks, steps, reads and
steers the firmware, and prints what a person at the debugger would see.
Run by tools/run-demo.sh; exits 0 when every step went as the program says.
"""
import os
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_server  # noqa: E402

SIM = os.environ["SIEVE_SIM"]
IMAGE = os.environ["SIEVE_IMAGE"]
problems = []


def run(command):
    return gdb.execute(command, to_string=True)


def val(expression):
    return gdb.parse_and_eval(expression)


def num(expression):
    return int(val(expression))


def expect(condition, what):
    if not condition:
        problems.append(what)
        print("  !! unexpected: " + what)


def heading(text):
    print("\n== " + text)


def start_simulator():
    return sim_server.start(SIM, IMAGE, "sieve-sim-run-")


def c_string(expression, limit=32):
    # The bytes after the terminator are whatever follows in memory: decode
    # them as bytes, not as UTF-8 text, and cut at the terminator.
    return val(expression).string(encoding="latin-1", length=limit).split("\0")[0]


def waves():
    heading("Waves: triangle plot1 and square plot2 over one period (period set to 16)")
    run("set var period = 16")
    run("break sieve")
    rows = []
    for _ in range(16):
        run("continue")
        rows.append((num("mcount"), num("plot1"), num("plot2")))
    run("delete")
    for mcount, plot1, plot2 in rows:
        bar = int((plot1 + 32768) * 40 / 65536)
        print("  pass %6d  plot1 %6d  plot2 %6d  |%s*" % (mcount, plot1, plot2, " " * bar))
    rises = [b[1] - a[1] for a, b in zip(rows, rows[1:])]
    expect(all(abs(r) == 60000 // 16 for r in rises), "plot1 moves by 60000/period a pass")
    expect({p for _, _, p in rows} == {25000, -25000}, "plot2 is +-25000")
    run("set var period = 1000")
    print("  period back to %d" % num("period"))


def primes():
    heading("Primes: sieve over flags (entry i stands for 2i + 3)")
    run("break sieve")
    run("continue")
    run("delete")
    run("finish")
    count = int(gdb.history(0))
    found = [2 * i + 3 for i in range(19) if num("flags[%d]" % i)]
    print("  in pass %d, sieve returned %d: %s" % (num("mcount"), count, " ".join(map(str, found))))
    expect(count == 11 and found == [3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37], "the odd primes to 37")


def linked_list():
    heading("List: from ast along left (rebuilt every pass)")
    node = val("ast.left")
    words = []
    while int(node) != 0 and len(words) < 10:
        record = node.dereference()
        words.append("%s(%d)" % (record["word"].string(), int(record["count"])))
        node = record["left"]
    print("  in pass %d: ast -> %s -> null" % (num("mcount"), " -> ".join(words)))
    expect(len(words) == 5, "five weekday records")
    print("  ast: count %d field1 %d field2 %d" % (num("ast.count"), num("ast.field1"),
                                                  num("ast.field2")))


def bit_fields():
    run("break func8")
    run("continue")
    run("delete")
    run("finish")
    heading("Bit fields: vbfield after func8 in pass %d" % num("mcount"))
    members = "abcdefghijklmnopqr"
    print("  " + "  ".join("%s=%d" % (m, num("vbfield." + m)) for m in members))


# The encoder's vowel cycle, as the program has it: each pass encodes the
# same static text once more, so the page says which pass it was read at.
VOWELS = "aeiou"
START_TEXT = "Babel Fish"


def encoded(text, times):
    def one(c):
        lower = c.lower()
        if lower not in VOWELS:
            return c
        moved = VOWELS[(VOWELS.index(lower) + times) % len(VOWELS)]
        return moved.upper() if c.isupper() else moved
    return "".join(one(c) for c in text)


def encoded_text():
    heading("Text encoder: func26's text, %r at reset, encoded once a pass" % START_TEXT)
    run("break encode")
    run("continue")
    run("delete")
    passes = num("mcount")
    before = c_string("str")
    run("finish")
    after = c_string("p")
    print("  before pass %d's encode, the text has been encoded %d times: %r" % (passes, passes - 1, before))
    print("  after %d passes, the text has been encoded %d times: %r" % (passes, passes, after))
    expect(before == encoded(START_TEXT, passes - 1) and after == encoded(START_TEXT, passes),
           "each pass moves every vowel of %r one on (a e i o u a)" % START_TEXT)


def steering():
    heading("Steering: a call, monHook and vint")
    print("  call func13(1, 2, 3) = %d   call func11(4) = %d" % (num("func13(1, 2, 3)"),
                                                               num("func11(4)")))
    run("set var monHook = func0")
    run("break func0")
    run("break WatchdogTrigger")
    run("continue")
    first = gdb.selected_frame().name()
    run("continue")
    second = gdb.selected_frame().name()
    run("delete")
    run("set var monHook = 0")
    print("  monHook = func0: each pass calls %s, then %s" % (first, second))
    expect((first, second) == ("func0", "WatchdogTrigger"), "monHook before the watchdog hook")
    passes = num("mcount")
    run("set var vint = 0")
    run("break *(unsigned int)&'_exit.crt0'")
    run("continue")
    run("delete")
    where = gdb.selected_frame().name() or "?"
    print("  vint = 0 after pass %d: main returned %d, the core idles at %s (pc 0x%x)"
          % (passes, num("$r0"), "_exit.crt0" if num("$pc") == num("(unsigned int)&'_exit.crt0'")
             else where, num("$pc") & 0xFFFFFFFF))


def second_core():
    heading("Second core: monitor start-secondary, thread 2 runs background")
    print("  " + run("monitor start-secondary").strip())
    run("break background")
    run("continue")
    run("delete")
    print("  thread %d stopped in %s" % (gdb.selected_thread().num, gdb.selected_frame().name()))
    run("thread 2")
    run("break *(unsigned int)&'_exit.crt0'")
    for _ in range(2):
        run("stepi 2000")
        print("  after 2000 more instructions of core 1: bcnt1 %d bcnt2 %d"
              % (num("background::bcnt1"), num("background::bcnt2")))
    run("delete")


def watchdog():
    heading("Watchdog device log")
    for line in run("monitor watchdog").splitlines():
        print("  " + line)


def main():
    proc, port, log = start_simulator()
    try:
        # suppress-cli-notifications: the page says what each stop shows, so gdb
        # need not print every stop location as well.
        for setting in ("pagination off", "confirm off", "height 0", "width 0",
                        "suppress-cli-notifications on"):
            run("set " + setting)
        run("file " + IMAGE)
        run("target remote 127.0.0.1:%d" % port)
        heading("Attach, load and reset")
        run("load")
        print("  " + run("monitor reset halt").strip())
        run("maintenance flush register-cache")
        run("tbreak main")
        run("continue")
        print("  reset sequence ran; stopped in %s" % gdb.selected_frame().name())
        waves()
        primes()
        linked_list()
        bit_fields()
        encoded_text()
        steering()
        second_core()
        watchdog()
        run("detach")
    finally:
        proc.terminate()
        proc.wait(5)
        os.unlink(log)
    print("\nmake run: %s" % ("all as expected" if not problems else
                               "%d unexpected: %s" % (len(problems), "; ".join(problems))))


try:
    main()
except Exception as e:  # noqa: BLE001 - the session failed; say why and exit non-zero
    print("make run: the debugger session failed: %s" % e)
    problems.append(str(e))
os._exit(1 if problems else 0)
