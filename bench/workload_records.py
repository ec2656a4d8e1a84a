"""workload_records.py: the Records workload, prepared programs over records.

The Rules workload's checkout rules prepared once (`Tav.prepare`) and called
per order with `evaluate`, or for many orders in one `evaluate_many`, against
Lua 5.4 through lupa calling the same rules per order; values passed through
against a plain Python function; columns against a list of dicts; memory over
many calls; and the budgets stopping runaway programs in a worker thread.
"""

from __future__ import annotations

import gc
import resource
import threading
import time
import tracemalloc
from typing import Any, Callable

import rules
from reference_model import programs
from report import Row, fmt_bytes, fmt_time
from systems import c_extension, optional_module
from timing import Case, compare

from tavexec import Expr, Statement, Tav

# A limit far above what the rules need: its checks run, its faults never.
GENEROUS = {"max_steps": 10**9, "max_size": 10**9, "timeout": 3600.0}


def prepared_rules(**limits: Any) -> Any:
    """The Rules workload's rules, prepared on an interpreter holding its callbacks."""
    tav = Tav()
    tav.run([Statement.fn(name, f) for name, f in rules.CALLBACKS.items()])
    return tav.prepare(programs.tav_statements(rules.RULES, Expr, Statement),
                       list(rules.OUTPUTS), **limits)


def _rules_rows() -> list[Row]:
    orders = rules.make_orders(10_000)
    want = [rules.reference(o) for o in orders]
    records = [dict(zip(rules.INPUTS, o)) for o in orders]
    prepared = prepared_rules()
    budgeted = prepared_rules(**GENEROUS)
    assert [prepared.evaluate(r) for r in records] == want
    assert prepared.evaluate_many(records) == want == budgeted.evaluate_many(records)
    first = records[:1000]
    cases = {
        "evaluate": Case("for r in records: ev(r)", {"records": first, "ev": prepared.evaluate},
                         per_op=len(first)),
        "evaluate, budgets": Case("for r in records: ev(r)",
                                  {"records": first, "ev": budgeted.evaluate}, per_op=len(first)),
        "evaluate_many": Case("many(records)", {"records": records, "many": prepared.evaluate_many},
                              per_op=len(records)),
    }
    floor = rules_in_c()
    if floor is not None:
        assert floor(records, rules.carrier_fee, rules.tax_rate) == want
        cases["rules in C"] = Case("f(records, a, b)", {"f": floor, "records": records,
                                                        "a": rules.carrier_fee, "b": rules.tax_rate},
                                   per_op=len(records))
    lupa = optional_module("lupa.lua54")
    if lupa is not None:
        lua = rules.LuaRules(lupa)
        assert [tuple(lua.evaluate(*o)) for o in orders[:1000]] == want[:1000]
        cases["lupa"] = Case("for o in orders: ev(*o)", {"orders": orders[:1000], "ev": lua.evaluate},
                             per_op=1000)
    res = compare(cases)
    data = {k: v.as_json() for k, v in res.items()}
    one, many = res["evaluate"].median, res["evaluate_many"].median
    rows = []
    note = "the Rules workload's 10 inputs, rules (2 callbacks) and 4 results, per order"
    if "lupa" in res:
        lua_t = res["lupa"].median
        rows.append(Row("Records", "evaluate per order vs lupa per order", fmt_time(one),
                        fmt_time(lua_t), one / lua_t, ("<=", 0.5), note=note, data=data))
        rows.append(Row("Records", "evaluate_many (10,000 orders) per order vs lupa per order",
                        fmt_time(many), fmt_time(lua_t), many / lua_t, ("<=", 0.25), note=note))
    else:
        rows.append(Row("Records", "evaluate per order vs lupa per order", "-", "-", None,
                        ("<=", 0.5)))
        rows.append(Row("Records", "evaluate_many (10,000 orders) per order vs lupa per order",
                        "-", "-", None, ("<=", 0.25)))
    if "rules in C" in res:
        c_t = res["rules in C"].median
        floor_note = ("the same rules written by hand in C (rules_c.c), over the same 10,000 "
                      "dicts: reading each order, calling the two Python functions and building "
                      "its results through CPython's API, with nothing interpreted")
        if "lupa" in res:
            rows.append(Row("Records", "the rules in C over the same orders vs lupa per order",
                            fmt_time(c_t), fmt_time(res["lupa"].median), c_t / res["lupa"].median,
                            None, note=floor_note))
        rows.append(Row("Records", "evaluate_many per order vs the rules in C", fmt_time(many),
                        fmt_time(c_t), many / c_t, None, note=floor_note))
    with_budgets = res["evaluate, budgets"].median
    # The target (3 %) is judged in instructions, below the table (icounts.py):
    # a difference that small is inside the timing noise of a shared machine.
    rows.append(Row("Records", "evaluate with budgets not reached vs without (time)",
                    fmt_time(with_budgets), fmt_time(one), with_budgets / one, None,
                    note="max_steps, max_size and timeout all set; judged in instructions "
                         "(icounts.py), where the target is at most 3 % more"))
    return rows


def _in_c(source: str, module_name: str) -> Any:
    """The module compiled from bench/`source` on first use; None without a
    working C compiler."""
    try:
        return c_extension(source, module_name)
    except RuntimeError:
        return None


def rules_in_c() -> Callable[..., list] | None:
    """The Rules workload's rules written in C (rules_c.c):
    `f(orders, carrier_fee, tax_rate)` gives each order's results; None
    without a working C compiler."""
    module = _in_c("rules_c.c", "_benchrulesc")
    return None if module is None else module.evaluate_many


def _python_pass_through(r: dict) -> tuple:
    return r["in0"], r["in1"], r["in2"], r["in3"]


def pass_through() -> tuple[Any, dict, Callable[[dict], tuple]]:
    """The pass-through row's prepared program (10 inputs, the first 4 its
    results), its record, and the Python function doing the same."""
    names = [f"in{i}" for i in range(10)]
    prepared = Tav().prepare([], names[:4])
    record = {n: i for i, n in enumerate(names)}
    assert prepared.evaluate(record) == _python_pass_through(record) == (0, 1, 2, 3)
    return prepared, record, _python_pass_through


def _pass_through_row() -> Row:
    prepared, record, python = pass_through()
    res = compare({"tavexec": Case("ev(r)", {"ev": prepared.evaluate, "r": record}),
                   "python": Case("ev(r)", {"ev": python, "r": record})})
    t, p = res["tavexec"].median, res["python"].median
    return Row("Records", "evaluate of 10 inputs to 4 results vs a Python function", fmt_time(t),
               fmt_time(p), t / p, ("<=", 1.5),
               note="the function reads the same 4 keys of the dict into a tuple",
               data={k: v.as_json() for k, v in res.items()})


def columns_and_records(n: int) -> tuple[Any, dict, list]:
    """The columns row's prepared program (no callbacks) and `n` records for
    it, as columns and as dicts."""
    program = [Statement.let("total", Expr.binary_op(
        Expr.binary_op(Expr.ident("price"), "*", Expr.ident("quantity")), "-", Expr.ident("off")))]
    prepared = Tav().prepare(program, ["total"])
    columns = {"price": list(range(n)), "quantity": [3] * n, "off": [1] * n}
    records = [{"price": i, "quantity": 3, "off": 1} for i in range(n)]
    assert prepared.evaluate_many(columns) == prepared.evaluate_many(records)
    return prepared, columns, records


def columns_in_c() -> Any:
    """The columns row's program written in C (columns_c.c), with its
    functions `columns(c)` and `records(r)`; None without a working C
    compiler."""
    return _in_c("columns_c.c", "_benchcolumnsc")


def _columns_rows() -> list[Row]:
    n = 100_000
    prepared, columns, records = columns_and_records(n)
    cases = {"columns": Case("many(c)", {"many": prepared.evaluate_many, "c": columns}, per_op=n),
             "records": Case("many(r)", {"many": prepared.evaluate_many, "r": records}, per_op=n)}
    floor = columns_in_c()
    if floor is not None:
        assert floor.columns(columns) == floor.records(records) == prepared.evaluate_many(records)
        cases["columns in C"] = Case("f(c)", {"f": floor.columns, "c": columns}, per_op=n)
        cases["records in C"] = Case("f(r)", {"f": floor.records, "r": records}, per_op=n)
    res = compare(cases)
    c, r = res["columns"].median, res["records"].median
    rows = [Row("Records", "columns in (100,000 records) per record vs records as dicts",
                fmt_time(c), fmt_time(r), c / r, ("<=", 0.8),
                note="no callbacks; one evaluate_many each",
                data={k: v.as_json() for k, v in res.items()})]
    if floor is not None:
        fc, fr = res["columns in C"].median, res["records in C"].median
        rows.append(Row("Records", "the same program in C: columns in vs records as dicts",
                        fmt_time(fc), fmt_time(fr), fc / fr, None,
                        note="columns_c.c: the values read and each record's 1-tuple built "
                             "through CPython's API, nothing interpreted; the floor under the "
                             "row above"))
    return rows


def _memory_row() -> Row:
    prepared = prepared_rules(**GENEROUS)
    records = [dict(zip(rules.INPUTS, o)) for o in rules.make_orders(1000)]
    for r in records:
        prepared.evaluate(r)
    gc.collect()
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    tracemalloc.start()
    start = tracemalloc.get_traced_memory()[0]
    for _ in range(100):
        for r in records:
            prepared.evaluate(r)
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - start
    tracemalloc.stop()
    rss_grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - rss_before
    return Row("Records", "memory grown over 100,000 evaluate calls vs 64 KiB",
               fmt_bytes(max(grown, 0)), fmt_bytes(64 * 1024), max(grown, 0) / (64 * 1024),
               ("<=", 1),
               note=f"flat: what Python's allocator holds after the calls more than before; "
                    f"peak RSS grew {fmt_bytes(max(rss_grown, 0))}")


def _budget_rows() -> list[Row]:
    e = Expr.literal(1)
    for _ in range(64):
        e = Expr.binary_op(e, "+", e)
    v = Expr.ident("v")
    doubling = [Statement.let("v", Expr.literal(0))] + [
        Statement.let("v", Expr.vector([v, v]))] * 60
    cases = [("timeout=0.5, a 2**64-step shared tree", [Statement.let("w", e)], {"timeout": 0.5},
              1.0),
             ("max_size=10**6, 60 lines of let v = [v, v]", doubling, {"max_size": 10**6}, 0.05)]
    rows = []
    for what, program, limits, within in cases:
        prepared = Tav().prepare(program, [], **limits)
        took: list[float] = []

        def work() -> None:
            start = time.perf_counter()
            try:
                prepared.evaluate({})
            except BaseException:  # noqa: BLE001 - the budget's FaultException
                took.append(time.perf_counter() - start)

        thread = threading.Thread(target=work)
        thread.start()
        thread.join(30)
        seconds = took[0] if took else float("inf")
        rows.append(Row("Records", f"budget in a worker thread: {what}, stopped after",
                        fmt_time(seconds), fmt_time(within), seconds / within, ("<=", 1),
                        note="the call ends with the budget's FaultException"))
    return rows


def workload() -> list[Row]:
    return [*_rules_rows(), _pass_through_row(), *_columns_rows(), _memory_row(),
            *_budget_rows()]
