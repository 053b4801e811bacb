#!/usr/bin/python3
"""Draws a trace CSV of sieve-sim (--trace ... --csv, or `monitor trace save`).

    plot_trace.py TRACE.csv -o PICTURE.png|.svg [--kind auto|series|snapshot|counters]
                  [--size WIDTHxHEIGHT] [--row N] [--title TEXT]

The CSV's header names each column with its C type, "plot1 (short int)";
the first columns are the core, its instruction count and mcount. Kinds:
  series    one curve per variable over passes (mcount), a column `period`
            marked as the spans where it held each value
  snapshot  an array (columns NAME[0], NAME[1], ...) against its index, from
            one row (the first unless --row)
  counters  one curve per variable over the core's instructions
  auto      snapshot when there are array columns, series when there is one
            row per pass, counters otherwise
"""
import argparse
import csv
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import MaxNLocator  # noqa: E402

HEADER = re.compile(r"^(.*) \((.*)\)$")
ELEMENT = re.compile(r"^(.*)\[(\d+)\]$")


def read(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    if not rows:
        raise ValueError(f"{path}: empty, no header")
    names, types = [], []
    for h in rows[0]:
        m = HEADER.match(h)
        names.append(m.group(1) if m else h)
        types.append(m.group(2) if m else "")
    for need in ("core", "instructions"):
        if need not in names:
            raise ValueError(f"{path}: no column '{need}' (not a trace CSV?)")
    data = {n: [] for n in names}
    for lineno, row in enumerate(rows[1:], start=2):
        if len(row) != len(names):
            raise ValueError(f"{path}:{lineno}: {len(row)} values for {len(names)} columns")
        for n, v in zip(names, row):
            data[n].append(float(v))
    return names, dict(zip(names, types)), data


def variables(names):
    return [n for n in names if n not in ("core", "instructions", "mcount")]


def arrays(names):
    found = {}
    for n in variables(names):
        m = ELEMENT.match(n)
        if m:
            found.setdefault(m.group(1), []).append((int(m.group(2)), n))
    return found


def choose(names, data):
    if arrays(names):
        return "snapshot"
    passes = data.get("mcount", [])
    if len(passes) > 1 and all(b - a == 1 for a, b in zip(passes, passes[1:])):
        return "series"
    return "counters"


def period_spans(passes, period):
    spans, start = [], 0
    for i in range(1, len(period) + 1):
        if i == len(period) or period[i] != period[start]:
            spans.append((passes[start], passes[i - 1], int(period[start])))
            start = i
    return spans


def draw(names, types, data, kind, fig, row, title):
    if kind == "snapshot":
        groups = arrays(names)
        if not groups:
            raise ValueError("no array columns (NAME[i]) for a snapshot")
        if not data["core"]:
            raise ValueError("no rows to draw")
        if not 0 <= row < len(data["core"]):
            raise ValueError(f"--row {row}: the trace has rows 0 to {len(data['core']) - 1}")
        axes = fig.subplots(len(groups), 1, squeeze=False)[:, 0]
        for ax, (name, elements) in zip(axes, groups.items()):
            elements.sort()
            index = [i for i, _ in elements]
            values = [data[n][row] for _, n in elements]
            ax.plot(index, values, lw=1.2)
            ax.axhline(0, color="0.6", lw=0.6)
            ax.set_xlabel(f"{name} index")
            ax.set_ylabel(f"{name} ({types[elements[0][1]]})")
            where = f"mcount {int(data['mcount'][row])}" if "mcount" in data else f"row {row}"
            ax.set_title(title or f"{name} at {where}, core {int(data['core'][row])}, "
                         f"{int(data['instructions'][row]):,} instructions")
        return
    curves = [n for n in variables(names) if not (kind == "series" and n == "period")]
    if not curves:
        raise ValueError("no variables to draw")
    if kind == "series":
        if "mcount" not in data:
            raise ValueError("a series needs the mcount column")
        x, xlabel = data["mcount"], "pass (mcount)"
    else:
        x, xlabel = data["instructions"], "instructions of core " + (
            str(int(data["core"][0])) if data["core"] else "?")
    axes = fig.subplots(len(curves), 1, sharex=True, squeeze=False)[:, 0]
    for ax, name in zip(axes, curves):
        style = {"drawstyle": "steps-post"} if kind == "counters" and "bcnt2" in name else {}
        ax.plot(x, data[name], lw=1.2, **style)
        ax.set_ylabel(f"{name}\n({types[name]})")
        ax.grid(True, lw=0.3)
        if "float" not in types[name] and "double" not in types[name]:
            ax.yaxis.set_major_locator(MaxNLocator(integer=True))
        if kind == "series" and "period" in data:
            for k, (first, last, value) in enumerate(period_spans(data["mcount"], data["period"])):
                if k:
                    ax.axvline(first, color="tab:red", lw=1, ls="--")
                if ax is axes[0]:
                    ax.text((first + last) / 2, 1.02, f"period {value}", transform=ax.get_xaxis_transform(),
                            ha="center", va="bottom", color="tab:red")
    axes[-1].set_xlabel(xlabel)
    if title:
        fig.suptitle(title)


def main(argv):
    p = argparse.ArgumentParser(description="Draws a sieve-sim trace CSV.")
    p.add_argument("csv")
    p.add_argument("-o", "--output", required=True, help="PICTURE.png or PICTURE.svg")
    p.add_argument("--kind", choices=["auto", "series", "snapshot", "counters"], default="auto")
    p.add_argument("--size", default="1000x600", help="pixels, WIDTHxHEIGHT (default 1000x600)")
    p.add_argument("--row", type=int, default=0, help="the row a snapshot shows (default 0)")
    p.add_argument("--title", default="")
    a = p.parse_args(argv)
    m = re.fullmatch(r"(\d+)x(\d+)", a.size)
    if not m or int(m.group(1)) < 100 or int(m.group(2)) < 100:
        p.error(f"--size: '{a.size}' is not WIDTHxHEIGHT of at least 100x100 pixels")
    if not a.output.endswith((".png", ".svg")):
        p.error(f"-o: '{a.output}' should end in .png or .svg")
    try:
        names, types, data = read(a.csv)
        kind = choose(names, data) if a.kind == "auto" else a.kind
        dpi = 100
        fig = plt.figure(figsize=(int(m.group(1)) / dpi, int(m.group(2)) / dpi), dpi=dpi, layout="constrained")
        draw(names, types, data, kind, fig, a.row, a.title)
        fig.savefig(a.output, dpi=dpi)
    except (OSError, ValueError) as e:
        print(f"plot_trace.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
