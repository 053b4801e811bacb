"""Figures of the benchmarks: one printed line each, beside QEMU's with the
ratio and the target it is held against, and kept in a JSON file per part
so that the final table (tools/bench_report.py) shows one run's figures.

A figure is a rate (higher is better: ratio = sieve-sim / reference) or a
time (lower is better: ratio = sieve-sim's time / the reference's, so "2.0"
means twice as long). The reference is QEMU's figure, or for a few figures
another of ours, named in `against`.
"""
import json
import os

FIGURES_DIR = os.environ.get("BENCH_FIGURES_DIR", "")


def number(v, unit=""):
    if v is None:
        return "n/a"
    if abs(v) >= 100:
        text = "{:,.0f}".format(v)
    elif abs(v) >= 10:
        text = "%.1f" % v
    elif abs(v) >= 1:
        text = "%.2f" % v
    else:
        text = "%.3f" % v
    return text + (" " + unit if unit else "")


class Figures:
    def __init__(self, part):
        self.part = part
        self.rows = []

    def add(self, key, label, unit, ours, reference=None, against="qemu", kind="rate",
            target=None, ratio=None, note="", compare=True, complete=True):
        """target: (">=", x) or ("<=", x) on the ratio; ("<", x) on the figure itself.
        compare=False: the reference is shown beside ours, without a ratio.
        complete=False: the measurement did not run to its end; no target is met."""
        if compare and ratio is None and ours is not None and reference:
            ratio = ours / reference
        met = None
        if target is not None:
            op, value = target
            subject = ours if op == "<" else ratio
            if subject is not None and complete:
                met = {">=": subject >= value, "<=": subject <= value, "<": subject < value}[op]
            else:
                met = False
        row = dict(key=key, label=label, unit=unit, ours=ours, reference=reference,
                   against=against, kind=kind, ratio=ratio, target=target, met=met, note=note,
                   compare=compare)
        self.rows.append(row)
        print(line(row), flush=True)
        self.save()
        return row

    def save(self):
        if not FIGURES_DIR:
            return
        os.makedirs(FIGURES_DIR, exist_ok=True)
        with open(os.path.join(FIGURES_DIR, self.part + ".json"), "w") as f:
            json.dump(self.rows, f, indent=1)


def target_text(row):
    if row["target"] is None:
        return ""
    op, value = row["target"]
    if op == "<":
        what = "%s %s %s" % ("figure", op, number(value, row["unit"]))
    elif row["kind"] == "time":
        what = "time %s %gx %s's" % (op, value, row["against"])
    else:
        what = "ratio %s %g" % (op, value)
    return "target %s: %s" % (what, "met" if row["met"] else "NOT met")


def line(row):
    parts = ["bench: %s: sieve-sim %s" % (row["label"], number(row["ours"], row["unit"]))]
    if row["note"]:
        parts[0] += " (%s)" % row["note"]
    if row["reference"] is not None or row["against"]:
        parts.append("%s %s" % (row["against"], number(row["reference"], row["unit"])))
    if row["ratio"] is not None:
        parts.append("ratio %.2f" % row["ratio"])
    elif row["against"] and row.get("compare", True):
        parts.append("ratio n/a")
    if row["target"] is not None:
        parts.append(target_text(row))
    return "; ".join(parts)
