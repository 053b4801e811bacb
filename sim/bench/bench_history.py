"""The history's figures for the table: bench-history-run on each image
(what recording costs a free run, as the median of pairs of runs; how far
back 64 MiB reaches with one core and with both; that the resident size
stays flat with the ring full; how long a reverse continue takes over one
pass and over 10,000), its lines printed as they come and kept as the
`history` part's figures.

usage: bench_history.py BENCH_HISTORY_RUN IMAGE...
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import bench_figures  # noqa: E402

# `history NAME FIGURE UNIT ...` as bench-history-run prints them.
LINE = re.compile(r"^history (\S+) ([0-9.eE+-]+) (\S+)")
# The recording cost's pairs: how many, and the least and most of their ratios.
PAIRS = re.compile(r"^history recording_on_over_off \S+ \(median of (\d+) pairs.*spread ([0-9.]+) to ([0-9.]+)")


def figures_of(program, image):
    p = subprocess.run([program, image], capture_output=True, text=True)
    sys.stdout.write(p.stdout)
    if p.returncode != 0:
        sys.exit("bench_history.py: %s %s failed: %s" % (program, image, p.stderr.strip()))
    found = {}
    for text in p.stdout.splitlines():
        m = LINE.match(text)
        if m:
            found[m.group(1)] = float(m.group(2))
        m = PAIRS.match(text)
        if m:
            found["pairs"] = int(m.group(1))
            found["spread"] = (float(m.group(2)), float(m.group(3)))
    return found


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: bench_history.py BENCH_HISTORY_RUN IMAGE...")
    program, images = sys.argv[1], sys.argv[2:]
    figures = bench_figures.Figures("history")
    for image in images:
        name = os.path.basename(image)
        f = figures_of(program, image)
        missing = [k for k in ("free_run_off", "free_run_on", "recording_on_over_off", "pairs", "span_64MiB", "span_64MiB_both_cores",
                               "resident_growth", "reverse_continue_one_pass", "reverse_continue_10000_passes")
                   if k not in f]
        if missing:
            sys.exit("bench_history.py: %s printed no %s" % (name, ", ".join(missing)))
        low, high = f["spread"]
        figures.add("history_free_run_%s" % name,
                    "free run, recording on over off: median of %d pairs, spread %.2f-%.2f (%s)"
                    % (f["pairs"], low, high, name), "",
                    f["recording_on_over_off"], 1.0, against="recording off", target=(">=", 0.9),
                    note="medians %.0f and %.0f MIPS" % (f["free_run_on"], f["free_run_off"]))
        figures.add("history_span_%s" % name, "free run the 64 MiB history covers (%s)" % name, "s",
                    f["span_64MiB"], 10.0, against="goal", target=(">=", 1.0))
        figures.add("history_span_both_%s" % name, "the same with both cores running (%s)" % name, "s",
                    f["span_64MiB_both_cores"], 10.0, against="goal", target=(">=", 1.0))
        figures.add("history_rss_%s" % name, "resident growth, 2 MiB ring full, 2,000 M more instructions (%s)" % name,
                    "KiB", f["resident_growth"], None, against="", target=("<", 1024.0), compare=False)
        figures.add("history_back_one_%s" % name, "reverse-continue one pass back (%s)" % name, "ms",
                    f["reverse_continue_one_pass"], None, against="", kind="time", compare=False)
        figures.add("history_back_10000_%s" % name, "reverse-continue 10,000 passes back (%s)" % name, "ms",
                    f["reverse_continue_10000_passes"], None, against="", kind="time", compare=False)


if __name__ == "__main__":
    main()
