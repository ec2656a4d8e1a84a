"""workload_authors.py: the Authors workload, rules written as text.

The Rules workload's checkout rules written as Tav text and compiled with
tavtext: evaluated for many orders in one call against the same statements
built by hand and prepared; a faulting order's located TavRunError against
the raw fault of the same prepared call (for the rules, and for a value of
2**20 elements shared at 20 levels); and `tavtext run` over JSON Lines
orders against a Python loop that only reads and writes the same lines.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import sys
import tempfile
import time
from typing import Any

import rules
import workload_records
from report import Row, fmt_time
from timing import Case, compare
from workload_text import tav_source

import tavtext
from tavtext.__main__ import main as tavtext_main


RULES_TEXT = tav_source(rules.RULES)


def compiled_rules() -> Any:
    return tavtext.compile(RULES_TEXT, "rules.tav", functions=rules.CALLBACKS,
                           results=list(rules.OUTPUTS))


def _many_row() -> Row:
    orders = rules.make_orders(10_000)
    records = [dict(zip(rules.INPUTS, o)) for o in orders]
    text, built = compiled_rules(), workload_records.prepared_rules()
    want = [rules.reference(o) for o in orders]
    assert text.evaluate_many(records) == want == built.evaluate_many(records)
    res = compare({"text": Case("many(r)", {"many": text.evaluate_many, "r": records},
                                per_op=len(records)),
                   "built": Case("many(r)", {"many": built.evaluate_many, "r": records},
                                 per_op=len(records))})
    t, b = res["text"].median, res["built"].median
    return Row("Authors", "text rules, evaluate_many of Compiled vs the statements built by hand",
               fmt_time(t), fmt_time(b), t / b, ("<=", 1.1),
               note="the Rules workload's checkout rules, 10,000 orders a call; the text's "
                    "default budgets on",
               data={k: v.as_json() for k, v in res.items()})


def _fault_rows() -> list[Row]:
    from tavtext import fault_class

    fault = fault_class()
    bad = dict(zip(rules.INPUTS, rules.make_orders(1)[0]))
    bad["subtotal"] = "many"
    doubling = "let v = 0;\n" + "let v = [v, v];\n" * 20 + "let w = v + 1;\n"
    cases = [("a Rules order", compiled_rules(), bad),
             ("2**20 elements shared at 20 levels",
              tavtext.compile(doubling, "doubling.tav", results=[]), {})]
    rows = []
    for what, program, record in cases:
        prepared = program._prepared()  # the same prepared call, raw

        def raw(p: Any = prepared, r: Any = record) -> None:
            try:
                p.evaluate(r)
            except fault:
                pass

        def located(p: Any = program, r: Any = record) -> None:
            try:
                p.evaluate(r)
            except tavtext.TavRunError:
                pass

        with contextlib.redirect_stderr(io.StringIO()):  # each fault writes its report
            res = compare({"located": Case("f()", {"f": located}), "raw": Case("f()", {"f": raw})})
        t, r = res["located"].median, res["raw"].median
        rows.append(Row("Authors", f"a faulting record's located TavRunError vs the raw fault: "
                                   f"{what}", fmt_time(t), fmt_time(r), t / r, ("<=", 2),
                        note="Compiled.evaluate against its prepared program's evaluate, both "
                             "faulting; the report of each fault written to a buffer",
                        data={k: v.as_json() for k, v in res.items()}))
    return rows


def _cli_row() -> Row:
    n = 100_000
    orders = rules.make_orders(n)
    with tempfile.TemporaryDirectory() as d:
        source = os.path.join(d, "rules.tav")
        lines = os.path.join(d, "orders.jsonl")
        functions = os.path.join(d, "shop_functions.py")
        with open(source, "w", encoding="utf-8") as f:
            f.write(RULES_TEXT)
        with open(functions, "w", encoding="utf-8") as f:
            f.write("from rules import CALLBACKS\n")
        with open(lines, "w", encoding="utf-8") as f:
            for o in orders:
                f.write(json.dumps(dict(zip(rules.INPUTS, o))) + "\n")

        def cli() -> None:
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                status = tavtext_main(["run", source, "--input", lines, "--functions",
                                       "shop_functions:CALLBACKS", "--output", *rules.OUTPUTS])
            assert status == 0, status

        def plain() -> None:
            out = io.StringIO()
            with open(lines, encoding="utf-8") as f:
                for line in f:
                    out.write(json.dumps(json.loads(line)) + "\n")

        sys.path.insert(0, d)
        cwd = os.getcwd()
        os.chdir(d)
        try:
            best = {}
            for name, run in (("cli", cli), ("plain", plain), ("cli", cli), ("plain", plain)):
                start = time.perf_counter()
                run()
                took = time.perf_counter() - start
                best[name] = min(best.get(name, took), took)
        finally:
            os.chdir(cwd)
            sys.path.remove(d)
    c, p = best["cli"] / n, best["plain"] / n
    return Row("Authors", "tavtext run over 100,000 JSON Lines orders vs a loop reading and "
                          "writing them", fmt_time(c), fmt_time(p), c / p, ("<=", 3),
               note="the checkout rules as text, their two Python functions bound with "
                    "--functions; per record, the faster of two runs each")


def workload() -> list[Row]:
    return [_many_row(), *_fault_rows(), _cli_row()]
