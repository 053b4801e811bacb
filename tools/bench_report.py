#!/usr/bin/env python3
"""The final table of one `make bench` run: every figure that the parts kept
in FIGURES_DIR (remote.json, gdb.json), with the reference, the ratio and the
target. Markdown, so that the README's tables can be this output.

usage: bench_report.py FIGURES_DIR
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_figures  # noqa: E402

PARTS = ("remote", "gdb")


def target_cell(row):
    if row["target"] is None:
        return ""
    op, value = row["target"]
    if op == "<":
        return "%s %s" % (op, bench_figures.number(value, row["unit"]))
    if row["kind"] == "time":
        return "time %s %gx" % (op, value)
    return "%s %g" % (op, value)


def main():
    folder = sys.argv[1]
    rows = []
    missing = []
    for part in PARTS:
        path = os.path.join(folder, part + ".json")
        if not os.path.exists(path):
            missing.append(part)
            continue
        with open(path) as f:
            rows += json.load(f)
    print()
    print("| figure | sieve-sim | reference | ratio | target | met |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        ours = bench_figures.number(row["ours"], row["unit"])
        if row["ours"] is None and row["note"]:
            ours = row["note"]
        reference = "%s %s" % (row["against"], bench_figures.number(row["reference"], row["unit"]))
        ratio = "%.2f" % row["ratio"] if row["ratio"] is not None else ""
        met = "" if row["met"] is None else ("yes" if row["met"] else "no")
        print("| %s | %s | %s | %s | %s | %s |" % (row["label"], ours, reference, ratio,
                                                  target_cell(row), met))
    for part in missing:
        print("(no figures from the %s part in %s)" % (part, folder))


if __name__ == "__main__":
    main()
