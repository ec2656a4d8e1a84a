"""workload_standard.py: the Standard workload, native standard functions.

- A call of the standard function `abs` against a bound Python function doing
  the same (`def py_abs(x): return abs(x)`), per call. Both run the same
  program of 10,000 statements `let r = abs(x)` in one `run`; the cost of a
  call is the time of such a statement less that of the same statement
  without the call (`let r = x`, timed beside them), as the Callbacks row of
  run.py measures a callback's overhead. The note gives the whole
  statements' times too.
- The checkout rules with standard functions and tables in place of their
  Python functions (rules_standard.py), prepared once: `evaluate` per order
  and `evaluate_many` over 10,000 orders, against Lua 5.4 through lupa
  calling the same rules, with the same helpers written in Lua, per order.
- The same rules over a pyarrow Table of 1,000,000 orders,
  `evaluate_arrow(table, threads=1)` then `pa.table(...)`, against the same
  rules as polars expressions (`pl.from_arrow`, the expressions, `to_arrow`)
  on one thread; in a child process with POLARS_MAX_THREADS=1, the best of
  three runs each, in CPU time.

Every form's outputs are checked against the reference walker's on every
order (the Arrow row: Tav against polars on every row, and against the walker
on the first rows) before anything is timed. Without lupa, or pyarrow and
polars, their rows are marked unavailable.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

BENCH = Path(__file__).resolve().parent
if str(BENCH.parent / "tests") not in sys.path:  # run as a script: the reference model
    sys.path.append(str(BENCH.parent / "tests"))

import rules  # noqa: E402
import rules_standard  # noqa: E402
from reference_model.nodes import same  # noqa: E402
from report import Row, fmt_time  # noqa: E402
from systems import optional_module, unavailable  # noqa: E402
from timing import Case, compare  # noqa: E402
from workload_records import prepared_rules  # noqa: E402

from tavexec import Expr, Statement, Tav  # noqa: E402

CALLS = 10_000
ORDERS = 10_000
ARROW_ROWS = 1_000_000
RULES_NOTE = ("the checkout rules with `max` and two tables (tax_rate, tier_discount) in "
              "place of their Python functions; Lua: the same helpers in Lua (tables, "
              "math.max), one function per order")


def py_abs(x: int) -> int:
    return abs(x)


def _program(call: bool) -> list[Statement]:
    value = Expr.call("abs", Expr.ident("x")) if call else Expr.ident("x")
    return [Statement.let("x", Expr.literal(-7))] + [Statement.let("r", value)] * CALLS


def _abs_row() -> Row:
    program = _program(call=True)
    plain = _program(call=False)
    native = Tav()
    native.bind_standard(["abs"])
    python = Tav()
    python.run([Statement.fn("abs", py_abs)])
    for t in (native, python):
        t.run(program)
        assert t.get("r") == 7, "the two programs differ"
    res = compare({
        "standard": Case("run(prog)", {"run": native.run, "prog": program}, per_op=CALLS),
        "python": Case("run(prog)", {"run": python.run, "prog": program}, per_op=CALLS),
        "no call": Case("run(prog)", {"run": native.run, "prog": plain}, per_op=CALLS),
    })
    base = res["no call"].median
    whole_tav, whole_other = res["standard"].median, res["python"].median
    tav, other = whole_tav - base, whole_other - base
    note = (f"call = statement `let r = abs(x)` - statement `let r = x` ({fmt_time(base)}); "
            f"whole statements: standard {fmt_time(whole_tav)}, bound Python function "
            f"{fmt_time(whole_other)} ({whole_tav / whole_other:.3f}x)")
    return Row("Standard", "abs call vs bound Python function, per call", fmt_time(tav),
               fmt_time(other), tav / other, ("<=", 0.2), note=note,
               data={k: v.as_json() for k, v in res.items()})


def check_outputs(system: str, got: list, want: list) -> None:
    """Stops the run unless `got` holds the same values of the same types as
    `want`, order by order."""
    for i, (g, w) in enumerate(zip(got, want, strict=True)):
        if len(g) != len(w) or not all(same(a, b) for a, b in zip(g, w)):
            raise SystemExit(f"{system} computed a different result for order {i}: "
                             f"{tuple(g)!r}, expected {w!r}")


def check_carrier_fee(weights: range) -> None:
    """The expression that replaces carrier_fee gives the function's fee for
    every weight in `weights`, in Tav and in the walker."""
    tav_t = Tav()
    tav_t.bind_standard(["max"])
    fee = tav_t.prepare([Statement.let("fee", rules_standard.tav_carrier_fee(Expr))], ["fee"])
    want = [(rules.carrier_fee(w),) for w in weights]
    check_outputs("tavexec (carrier fee)", fee.evaluate_many({"weight": list(weights)}), want)
    check_outputs("walker (carrier fee)", [(rules_standard.walker_carrier_fee(w),)
                                           for w in weights], want)


def _rules_rows() -> list[Row]:
    orders = rules.make_orders(ORDERS)
    want = [rules.reference(o) for o in orders]
    # the helpers compute what the Python functions did, on every order
    weights = [o[rules.INPUTS.index("weight")] for o in orders]
    check_carrier_fee(range(min(weights), max(weights) + 1))
    check_outputs("walker (standard rules)", [rules_standard.reference(o) for o in orders], want)
    records = [dict(zip(rules.INPUTS, o)) for o in orders]
    program = rules_standard.prepared(Expr, Statement, Tav)
    check_outputs("tavexec evaluate (standard rules)", [program.evaluate(r) for r in records],
                  want)
    check_outputs("tavexec evaluate_many (standard rules)", program.evaluate_many(records), want)
    callbacks = prepared_rules()
    check_outputs("tavexec evaluate_many (Python functions)", callbacks.evaluate_many(records),
                  want)
    first = records[:1000]
    cases = {
        "evaluate": Case("for r in records: ev(r)", {"records": first, "ev": program.evaluate},
                         per_op=len(first)),
        "evaluate_many": Case("many(records)", {"records": records,
                                                "many": program.evaluate_many},
                              per_op=len(records)),
        "evaluate_many, Python functions": Case(
            "many(records)", {"records": records, "many": callbacks.evaluate_many},
            per_op=len(records)),
    }
    lupa = optional_module("lupa.lua54")
    if lupa is not None:
        lua = rules_standard.LuaStandardRules(lupa)
        check_outputs("lupa (standard rules)", [lua.evaluate(*o) for o in orders], want)
        cases["lupa"] = Case("for o in orders: ev(*o)",
                             {"orders": orders[:1000], "ev": lua.evaluate}, per_op=1000)
    res = compare(cases)
    data = {k: v.as_json() for k, v in res.items()}
    one, many = res["evaluate"].median, res["evaluate_many"].median
    measures = (("checkout rules with standard functions and tables, evaluate per order "
                 "vs lupa per order", one, 0.25, 0.15),
                (f"the same, evaluate_many ({ORDERS:,} orders) per order vs lupa per order",
                 many, 0.15, 0.1))
    rows = []
    for measure, t, target, aim in measures:
        if "lupa" in res:
            lua_t = res["lupa"].median
            rows.append(Row("Standard", measure, fmt_time(t), fmt_time(lua_t), t / lua_t,
                            ("<=", target), note=f"{RULES_NOTE}; aim {aim:g}x", data=data))
        else:
            rows.append(Row("Standard", measure, "-", "-", None, ("<=", target),
                            note=f"lupa.lua54: {unavailable.get('lupa.lua54', 'unavailable')}"))
    py_t = res["evaluate_many, Python functions"].median
    rows.append(Row("Standard", "the same, evaluate_many per order vs with the Python functions",
                    fmt_time(many), fmt_time(py_t), many / py_t, None,
                    note="the Records rules (carrier_fee, tax_rate and the tier's if) over "
                         "the same orders", data=data))
    return rows


ARROW_CHILD = r"""
import json, sys, time
sys.path[:0] = sys.argv[2:]
import numpy as np, pyarrow as pa, polars as pl
import rules_standard as rs
from reference_model.nodes import same
from tavexec import Expr, Statement, Tav

n = int(sys.argv[1])
table = rs.arrow_orders(pa, np, n)
program = rs.prepared(Expr, Statement, Tav)

def tav():
    return pa.table(program.evaluate_arrow(table, threads=1))

def polars():
    return rs.polars_rules(pl, pl.from_arrow(table)).to_arrow()

# the same outputs, of the same types, on every row; and the walker's on the first
got, want = tav(), polars()
assert got.column("error").null_count == n, "a row faulted"
for name in rs.OUTPUTS:
    assert got.column(name).type == want.column(name).type, (name, got.schema, want.schema)
    assert got.column(name).equals(want.column(name)), f"{name} differs from polars"
head = 2_000
for order, out in zip(table.slice(0, head).to_pylist(), got.slice(0, head).to_pylist()):
    expected = rs.reference(tuple(order[k] for k in rs.INPUTS))
    assert all(same(out[k], e) for k, e in zip(rs.OUTPUTS, expected)), (order, out)

times = {"tav": [], "polars": []}
for _ in range(3):
    for name, f in (("tav", tav), ("polars", polars)):
        start = time.process_time()
        f()
        times[name].append(time.process_time() - start)
print(json.dumps(times))
"""


def _arrow_row() -> Row:
    measure = (f"the same rules over a pyarrow Table of {ARROW_ROWS:,} rows, 1 thread, "
               "vs polars expressions on 1 thread")
    target = ("<=", 2.0)
    missing = [m for m in ("pyarrow", "polars", "numpy") if optional_module(m) is None]
    if missing:
        return Row("Standard", measure, "-", "-", None, target,
                   note="; ".join(f"{m}: {unavailable[m]}" for m in missing))
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(ARROW_CHILD), str(ARROW_ROWS), str(BENCH),
         str(BENCH.parent / "tests")],
        capture_output=True, text=True, timeout=1800,
        # numpy's BLAS threads would spin on the cores measured (none is used).
        env=dict(os.environ, POLARS_MAX_THREADS="1", OPENBLAS_NUM_THREADS="1",
                 OMP_NUM_THREADS="1"))
    if done.returncode != 0:
        raise SystemExit(f"the Standard Arrow row failed:\n{done.stderr[-3000:]}")
    times = json.loads(done.stdout.strip().splitlines()[-1])
    tav, pol = min(times["tav"]), min(times["polars"])
    return Row("Standard", measure, fmt_time(tav / ARROW_ROWS), fmt_time(pol / ARROW_ROWS),
               tav / pol, target,
               note=("per row: evaluate_arrow(table, threads=1) then pa.table, vs "
                     "pl.from_arrow, the rules as expressions (lazy), to_arrow; "
                     "POLARS_MAX_THREADS=1; best of 3 in CPU time, fresh process; aim 1x"),
               data=times)


def workload() -> list[Row]:
    return [_abs_row(), *_rules_rows(), _arrow_row()]


if __name__ == "__main__":
    for row in workload():
        print(row.workload, row.measure, row.tav, row.other, row.ratio_text(), row.status, row.note)
