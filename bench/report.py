"""report.py: the result rows, the printed table, the JSON file and the chart."""

from __future__ import annotations

import json
import math
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Sequence


@dataclass
class Row:
    """One line of the table: a measured ratio and its target.

    `ratio` is always written so that the target reads naturally: "<= 3x" for
    a cost relative to a floor, ">= 20x" for a speed-up. `target` is None for
    rows shown for context only. `status` is "met", "missed", "info" or
    "unavailable" (a comparison system that is not installed or could not run)."""

    workload: str
    measure: str
    tav: str  # the measured tavexec figure, formatted
    other: str  # the figure of the system compared with, formatted
    ratio: float | None
    target: tuple[str, float] | None  # ("<=" or ">=", value)
    note: str = ""
    data: dict[str, Any] = field(default_factory=dict)

    @property
    def status(self) -> str:
        if self.ratio is None:
            return "unavailable"
        if self.target is None:
            return "info"
        op, value = self.target
        return "met" if (self.ratio <= value if op == "<=" else self.ratio >= value) else "missed"

    def target_text(self) -> str:
        if self.target is None:
            return "-"
        op, value = self.target
        return f"{'≤' if op == '<=' else '≥'} {value:g}x"

    def ratio_text(self) -> str:
        if self.ratio is None:
            return "-"
        return f"{self.ratio:.3f}x" if self.ratio < 10 else f"{self.ratio:.1f}x"


def fmt_time(seconds: float) -> str:
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e9:.1f} ns"


def fmt_bytes(n: float) -> str:
    return f"{n:.0f} B"


HEADERS = ("Workload", "Measure", "tavexec", "Compared with", "Ratio", "Target", "Status")


def _markdown(cells: Sequence[tuple[str, ...]]) -> list[str]:
    """The lines of a Markdown table (headers first), readable as plain text too."""
    widths = [max(len(c[i]) for c in cells) for i in range(len(cells[0]))]

    def line(c: tuple[str, ...]) -> str:
        return "| " + " | ".join(s.ljust(w) for s, w in zip(c, widths)) + " |"

    return ([line(cells[0]), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
            + [line(c) for c in cells[1:]])


def table(rows: list[Row]) -> str:
    """The result rows as a table, with the rows' notes below it."""
    out = _markdown([HEADERS] + [
        (r.workload, r.measure, r.tav, r.other, r.ratio_text(), r.target_text(), r.status)
        for r in rows
    ])
    notes = [f"- {r.workload}, {r.measure}: {r.note}" for r in rows if r.note]
    if notes:
        out += ["", "Notes:"] + notes
    return "\n".join(out)


def fmt_count(n: float) -> str:
    return f"{n:,.0f}" if n >= 100 else f"{n:.1f}"


ICOUNT_HEADERS = ("Workload", "Operation", "tavexec Ir", "Compared with", "Ir", "Ratio")


def icount_table(measures: list[dict[str, Any]]) -> str:
    """Instructions per operation (icounts.py): one line per peer of each
    measure, with tavexec's count over the peer's."""
    cells: list[tuple[str, ...]] = [ICOUNT_HEADERS]
    for m in measures:
        counts = dict(m["counts"])
        tav = counts.pop("tavexec")
        for system, n in counts.items():
            cells.append((m["workload"], m["operation"], fmt_count(tav), system, fmt_count(n),
                          f"{tav / n:.3f}x"))
        if not counts:
            cells.append((m["workload"], m["operation"], fmt_count(tav), "-", "-", "-"))
    return "\n".join(_markdown(cells))


def write_json(path: Path, rows: list[Row], meta: dict[str, Any],
               icounts: list[dict[str, Any]] | None = None) -> None:
    doc = {
        "meta": meta,
        "rows": [
            {**{k: v for k, v in asdict(r).items() if k != "target"},
             "target": None if r.target is None else {"op": r.target[0], "value": r.target[1]},
             "status": r.status}
            for r in rows
        ],
        "icounts": icounts,
    }
    path.write_text(json.dumps(doc, indent=2, default=str) + "\n")


def write_chart(path: Path, rows: list[Row], title: str,
                systems: tuple[str, dict[str, float]] | None = None) -> None:
    """Top: one bar per row with a target, showing how far the measured ratio is
    from its target as a factor (left of 1: met; right of 1: missed), on a log
    scale. Bottom (when `systems` is given): the time of each system on one
    workload, on a log scale."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    targeted = [r for r in rows if r.target is not None]
    labels, factors, colours, texts = [], [], [], []
    for r in targeted:
        labels.append(f"{r.workload}: {r.measure}")
        if r.ratio is None:
            factors.append(1.0)
            colours.append("#bbbbbb")
            texts.append("unavailable")
            continue
        op, value = r.target
        # >1 means missed by that factor, <1 means met with that much room
        factor = r.ratio / value if op == "<=" else value / r.ratio
        factors.append(max(factor, 1e-3))  # a ratio of 0 (nothing grew) drawn at 1/1000
        colours.append("#2e7d32" if r.status == "met" else "#c62828")
        texts.append(f"{r.ratio_text()} (target {r.target_text()})")

    top = 0.5 * len(targeted) + 1.2
    bottom = 0.45 * len(systems[1]) + 1.2 if systems else 0
    fig, axes = plt.subplots(2 if systems else 1, 1, figsize=(12, top + bottom),
                             height_ratios=[top, bottom] if systems else [1])
    ax = axes[0] if systems else axes
    y = list(range(len(targeted)))[::-1]
    ax.barh(y, [math.log10(f) for f in factors], color=colours, height=0.6)
    ax.axvline(0, color="black", linewidth=1)
    ax.set_yticks(y)
    ax.set_yticklabels(labels, fontsize=8)
    span = max(1.0, max(abs(math.log10(f)) for f in factors) * 1.7)
    ax.set_xlim(-span, span)
    ticks = list(range(-int(span), int(span) + 1))
    ax.set_xticks(ticks)
    ax.set_xticklabels([f"{10.0 ** t:g}" for t in ticks])
    ax.set_xlabel("distance from target (factor; left of 1 = met, right of 1 = missed)",
                  fontsize=8)
    for yi, f, text in zip(y, factors, texts):
        x = math.log10(f)
        ax.text(x + (0.04 if x >= 0 else -0.04), yi, text, va="center",
                ha="left" if x >= 0 else "right", fontsize=7)
    ax.set_title(title, fontsize=10)

    if systems:
        name, times = systems
        ax = axes[1]
        order = sorted(times, key=times.get)
        yy = list(range(len(order)))[::-1]
        ax.barh(yy, [times[k] * 1e6 for k in order],
                color=["#1565c0" if k == "tavexec" else "#9e9e9e" for k in order], height=0.6)
        ax.set_xscale("log")
        ax.set_yticks(yy)
        ax.set_yticklabels(order, fontsize=8)
        ax.set_xlabel("µs per run (median CPU time, log scale)", fontsize=8)
        ax.set_title(name, fontsize=9)
        for yi, k in zip(yy, order):
            ax.text(times[k] * 1e6 * 1.05, yi, fmt_time(times[k]), va="center", fontsize=7)
        ax.set_xlim(min(times.values()) * 1e6 / 2, max(times.values()) * 1e6 * 4)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
