"""run.py: the tavexec benchmark suite.

    python bench/run.py            # every workload; about two minutes
    python bench/run.py --quick    # fewer repetitions, for trying changes
    python bench/run.py --only rules,icounts

Workloads: Build (making a 1,000-node expression tree), Run (a 1,000-Let
program run many times), Callbacks (10,000 calls of a Python function),
Read-back (`get` of an Int and of large vectors), Scaling (variable count,
tree size, memory), Rules (a shop's checkout rules evaluated per order) and
Tav() (making an interpreter, and its memory). Each compares tavexec with
other systems running the same program, in one process, side by side; every
system's results are checked against the reference walker
(tests/reference_model) before anything is timed. Scale (workload_scale.py) runs the Rules workload's rules
over a million orders on a local Dask cluster of two worker processes
against one. Last, "icounts" counts the instructions per operation of
the Build, Run, Read-back, Rules and Tav() measures under callgrind
(icounts.py).

Prints a table and writes results/results.json, results/table.md and
results/chart.png. A run with --only prints the rows it measured and writes
them into those files in place of the same workloads' earlier rows, keeping
the rest (and the instruction counts, unless it counted them); a run of
everything writes them anew.
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import json
import os
import platform
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable

BENCH = Path(__file__).resolve().parent
# bench/ for the workloads, tests/ for the reference model that the tests share
sys.path[:0] = [str(BENCH), str(BENCH.parent / "tests")]

import icounts  # noqa: E402
import report  # noqa: E402
import rules  # noqa: E402
import timing  # noqa: E402
from reference_model import nodes, programs  # noqa: E402
from workload_faults import workload_faults  # noqa: E402
from report import Row, fmt_bytes, fmt_time  # noqa: E402
from systems import noop_builtin, optional_module, unavailable  # noqa: E402
from timing import Case, compare  # noqa: E402

from tavexec import Expr, Statement, Tav  # noqa: E402

RESULTS = BENCH / "results"


def unavailable_row(workload: str, measure: str, module: str,
                    target: tuple[str, float] | None = None) -> Row:
    return Row(workload, measure, "-", "-", None, target,
               note=f"{module}: {unavailable.get(module, 'unavailable')}")


# ---- checks -------------------------------------------------------------------


def check(system: str, got: dict[str, Any], want: dict[str, Any]) -> None:
    bad = [k for k in want if not nodes.same(got.get(k, _MISSING), want[k])]
    if bad:
        k = bad[0]
        raise SystemExit(f"{system} computed a different result: {k} = {got.get(k)!r}, "
                         f"expected {want[k]!r} ({len(bad)} names differ)")


_MISSING = object()


def tav_values(t: Tav, names: list[str]) -> dict[str, Any]:
    return {k: t.get(k) for k in names}


# ---- 1. Build -------------------------------------------------------------------


def workload_build() -> list[Row]:
    E = Expr
    tree = programs.make_tree(1000)
    assert programs.count_nodes(tree) == 1000
    build, calls = programs.compile_build_function(tree)
    noop, floor_name = noop_builtin()
    callees = {
        "tavexec": (E.literal, E.ident, E.binary_op, E.equals, E.not_, E.greater_than,
                    E.less_than, E.call, E.vector),
        "dataclasses": (nodes.Literal, nodes.Ident, nodes.BinaryOp, nodes.Equals, nodes.Not,
                        nodes.GreaterThan, nodes.LessThan, nodes.Call, nodes.Vector),
        "floor": (noop,) * len(programs.BUILDER_NAMES),
    }

    # every system builds the same tree: the dataclass one equals the generated
    # tree, and the tavexec one evaluates to the walker's value of it
    assert build(*callees["dataclasses"]) == tree
    assert build(*callees["floor"]) is None
    env = dict(programs.TREE_INPUTS, f=programs.tree_function)
    want = nodes.evaluate(tree, env)
    t = Tav()
    t.run([Statement.fn("f", programs.tree_function)]
          + [Statement.let(k, Expr.literal(v)) for k, v in programs.TREE_INPUTS.items()]
          + [Statement.let("result", build(*callees["tavexec"]))])
    check("tavexec (Build)", {"result": t.get("result")}, {"result": want})

    cases = {name: Case("build(*c)", {"build": build, "c": c}, per_op=calls)
             for name, c in callees.items()}
    res = compare(cases)
    tav, dc, floor = res["tavexec"].median, res["dataclasses"].median, res["floor"].median
    data = {k: v.as_json() for k, v in res.items()}
    return [
        Row("Build", "builder call vs no-op C builtin", fmt_time(tav), fmt_time(floor),
            tav / floor, ("<=", 3), note=f"per call, 1,000 calls per tree; floor: {floor_name}",
            data=data),
        Row("Build", "speed-up over dataclasses", fmt_time(tav), fmt_time(dc), dc / tav,
            (">=", 3), note="per node; one slots dataclass per node kind", data=data),
    ]


# ---- 2. Run -----------------------------------------------------------------------


def workload_run() -> list[Row]:
    stmts = programs.make_run_program(1000)
    assert programs.count_lets(stmts) == 1001  # 1,000 executed: one branch of the If
    names = programs.bound_names(stmts)
    want: dict[str, Any] = {}
    nodes.execute(stmts, want)
    py_src = programs.python_source(stmts)

    cases: dict[str, Case] = {}
    t = Tav()
    tav_prog = programs.tav_statements(stmts, Expr, Statement)
    t.run(tav_prog)
    check("tavexec (Run)", tav_values(t, names), want)
    cases["tavexec"] = Case("run(prog)", {"run": t.run, "prog": tav_prog})

    walker_env: dict[str, Any] = {}
    nodes.execute(stmts, walker_env)
    cases["walker"] = Case("execute(stmts, env)",
                           {"execute": nodes.execute, "stmts": stmts, "env": walker_env})

    lupa = optional_module("lupa.lua54")
    if lupa is not None:
        lua = lupa.LuaRuntime()
        chunk = lua.compile(programs.lua_source(stmts))
        chunk()
        g = lua.globals()
        check("lupa (Run)", {k: g[k] for k in names}, want)
        cases["lupa"] = Case("chunk()", {"chunk": chunk})

    simpleeval = optional_module("simpleeval")
    if simpleeval is not None:
        se = programs.SimpleEvalProgram(simpleeval, stmts)
        se.run()
        check("simpleeval (Run)", se.names, want)
        cases["simpleeval"] = Case("run()", {"run": se.run})

    asteval = optional_module("asteval")
    if asteval is not None:
        interp = asteval.Interpreter(use_numpy=False, max_statement_length=len(py_src) + 1)
        tree = interp.parse(py_src)
        interp.run(tree)
        if interp.error:
            raise SystemExit(f"asteval failed: {interp.error[0].get_error()}")
        check("asteval (Run)", {k: interp.symtable[k] for k in names}, want)
        cases["asteval"] = Case("run(tree)", {"run": interp.run, "tree": tree})

    code = compile(py_src, "<tav-program>", "exec")
    exec_env: dict[str, Any] = {}
    exec(code, exec_env)
    check("exec (Run)", exec_env, want)
    cases["exec"] = Case("exec(code, env)", {"code": code, "env": exec_env})

    res = compare(cases)
    tav = res["tavexec"].median
    data = {k: v.as_json() for k, v in res.items()}
    note = "one run of the 1,000-Let program on one interpreter"
    rows = [Row("Run", "speed-up over pure-Python walker", fmt_time(tav),
                fmt_time(res["walker"].median), res["walker"].median / tav, (">=", 20),
                note=note, data=data)]
    if "lupa" in res:
        rows.append(Row("Run", "time vs lupa (Lua 5.4)", fmt_time(tav),
                        fmt_time(res["lupa"].median), tav / res["lupa"].median, ("<=", 2),
                        note="Lua chunk compiled once, Tav variables as Lua globals",
                        data=data))
    else:
        rows.append(unavailable_row("Run", "time vs lupa (Lua 5.4)", "lupa.lua54", ("<=", 2)))
    for name, module in (("simpleeval", "simpleeval"), ("asteval", "asteval")):
        if name in res:
            rows.append(Row("Run", f"speed-up over {name}", fmt_time(tav),
                            fmt_time(res[name].median), res[name].median / tav, None,
                            note="expressions parsed once" if name == "simpleeval"
                            else "program parsed once", data=data))
        else:
            rows.append(unavailable_row("Run", f"speed-up over {name}", module))
    rows.append(Row("Run", "time vs CPython exec", fmt_time(tav), fmt_time(res["exec"].median),
                    tav / res["exec"].median, None, note="code object compiled once",
                    data=data))
    return rows


# ---- 3. Callbacks -----------------------------------------------------------------


def workload_callbacks() -> list[Row]:
    n = 10_000
    prog = programs.make_callback_program(n)
    f = programs.callback_function
    seen: list[int] = []

    def recording(x: int) -> int:
        seen.append(x)
        return x + 1

    def direct(f: Callable[[int], int] = f) -> int:
        r = None
        for i in range(10_000):
            r = f(i)
        return r

    cases: dict[str, Case] = {}
    tav_prog = programs.tav_statements(prog, Expr, Statement)
    t = Tav()
    t.run([Statement.fn("f", recording)])
    t.run(tav_prog)
    assert seen == list(range(n)) and t.get("r") == n, "tavexec (Callbacks) differs"
    t.run([Statement.fn("f", f)])
    cases["tavexec"] = Case("run(prog)", {"run": t.run, "prog": tav_prog}, per_op=n)

    lupa = optional_module("lupa.lua54")
    if lupa is not None:
        lua = lupa.LuaRuntime()
        chunk = lua.compile(programs.lua_source(prog))
        seen.clear()
        lua.globals().f = recording
        chunk()
        assert seen == list(range(n)) and lua.globals().r == n, "lupa (Callbacks) differs"
        lua.globals().f = f
        cases["lupa"] = Case("chunk()", {"chunk": chunk}, per_op=n)

    assert direct() == n
    cases["python"] = Case("direct()", {"direct": direct}, per_op=n)

    res = compare(cases)
    data = {k: v.as_json() for k, v in res.items()}
    base = res["python"].median
    tav_over = res["tavexec"].median - base
    measure = "per-call overhead vs lupa"
    note = (f"overhead = time per call - direct Python call ({fmt_time(base)}); "
            f"tavexec {fmt_time(res['tavexec'].median)} per call")
    if "lupa" not in res:
        return [unavailable_row("Callbacks", measure, "lupa.lua54", ("<=", 2))]
    lua_over = res["lupa"].median - base
    note += f", lupa {fmt_time(res['lupa'].median)} per call"
    return [Row("Callbacks", measure, fmt_time(tav_over), fmt_time(lua_over),
                tav_over / lua_over, ("<=", 2), note=note, data=data)]


# ---- 4. Read-back -----------------------------------------------------------------


def workload_readback() -> list[Row]:
    n = 1_000_000
    side = 100  # the nested vector: side x side x side Ints
    int_value = 1_234_567_890_123
    flat = list(range(n))
    nested = [[list(range((i * side + j) * side, (i * side + j + 1) * side))
               for j in range(side)] for i in range(side)]
    t = Tav()
    t.run([Statement.let("i", Expr.literal(int_value)),
           Statement.let("v", Expr.literal(flat)),
           Statement.let("m", Expr.literal(nested))])
    d = {"i": int_value}
    assert t.get("i") == int_value and d.get("i") == int_value
    assert t.get("v") == list(range(n)) == flat
    nested_src = (f"[[list(range((i * {side} + j) * {side}, (i * {side} + j + 1) * {side}))"
                  f" for j in range({side})] for i in range({side})]")
    assert t.get("m") == eval(nested_src) == nested
    del flat, nested

    g = t.get
    rows = []
    for measure, tav_stmt, py_stmt, py_text in (
        ("get of an Int vs dict.get", "g('i')", "dg('i')", "dict.get"),
        ("get of a 1,000,000-Int vector vs list(range(n))", "g('v')", f"list(range({n}))",
         "list(range(n))"),
        (f"get of a {side}x{side}x{side} nested vector vs nested comprehension", "g('m')",
         nested_src, "comprehension"),
    ):
        res = compare({"tavexec": Case(tav_stmt, {"g": g}),
                       "python": Case(py_stmt, {"dg": d.get})})
        tav, py = res["tavexec"].median, res["python"].median
        rows.append(Row("Read-back", measure, fmt_time(tav), fmt_time(py), tav / py,
                        ("<=", 1.5), note=f"Python side: {py_text}",
                        data={k: v.as_json() for k, v in res.items()}))
    return rows


# ---- 5. Scaling ---------------------------------------------------------------------


VALUE_BASE = 10**12
BIND_CHUNK = 20_000


def bound_interpreter(size: int) -> Tav:
    t = Tav()
    for start in range(0, size, BIND_CHUNK):
        t.run([Statement.let(f"v{i}", Expr.literal(VALUE_BASE + i))
               for i in range(start, min(size, start + BIND_CHUNK))])
    return t


def workload_scaling() -> list[Row]:
    """Look-up and run costs as the number of bound variables grows. Two access
    patterns: "hot" reads the same 10 names (v0..v9, bound at every size), so
    only the table's size changes; "spread" reads names drawn from all bound
    variables, so at a million variables most reads also miss the caches."""
    sizes = (10, 10_000, 1_000_000)
    n_keys, n_lets = 10_000, 100
    rng = random.Random(5)
    get_cases: dict[str, Case] = {}
    run_cases: dict[str, Case] = {}
    keep = []
    for size in sizes:
        t = bound_interpreter(size)
        d = {f"v{i}": VALUE_BASE + i for i in range(size)}
        keep.append((t, d))
        for pattern, span in (("hot", 10), ("spread", size)):
            keys = [f"v{rng.randrange(span)}" for _ in range(n_keys)]
            assert [t.get(k) for k in keys[:1000]] == [d[k] for k in keys[:1000]]
            get_cases[f"tav {pattern} {size}"] = Case(
                "for k in keys: g(k)", {"keys": keys, "g": t.get}, per_op=n_keys)
            get_cases[f"dict {pattern} {size}"] = Case(
                "for k in keys: g(k)", {"keys": keys, "g": d.get}, per_op=n_keys)
            # Lets that each read one bound variable and rebind another
            stmts = [nodes.Let(f"v{rng.randrange(span)}",
                               nodes.BinaryOp(nodes.Ident(f"v{rng.randrange(span)}"), "+",
                                              nodes.Literal(1)))
                     for _ in range(n_lets)]
            env = {k: t.get(k) for k in {s.expr.left.name for s in stmts} | {s.name for s in stmts}}
            nodes.execute(stmts, env)
            want = {k: env[k] for k in programs.bound_names(stmts)}
            prog = programs.tav_statements(stmts, Expr, Statement)
            t.run(prog)
            check(f"tavexec (Scaling {size})", tav_values(t, list(want)), want)
            d.update(want)
            run_cases[f"tav {pattern} {size}"] = Case("run(prog)", {"run": t.run, "prog": prog})

    rows = []
    res = compare(get_cases)
    for pattern in ("hot", "spread"):
        small, mid, big = (res[f"tav {pattern} {s}"].median for s in sizes)
        d_small, d_big = res[f"dict {pattern} 10"].median, res[f"dict {pattern} 1000000"].median
        rows.append(Row(
            "Scaling", f"get, {pattern} names, 1,000,000 vs 10 variables bound", fmt_time(big),
            fmt_time(small), big / small, ("<=", 1.5),
            note=(f"per get over {n_keys:,} names "
                  + ("from v0..v9" if pattern == "hot" else "drawn from all bound")
                  + f"; 10,000 bound: {fmt_time(mid)}; dict.get, same names: "
                  f"{fmt_time(d_small)} -> {fmt_time(d_big)} ({d_big / d_small:.2f}x)"),
            data={k: v.as_json() for k, v in res.items() if pattern in k}))
    res = compare(run_cases)
    for pattern in ("hot", "spread"):
        small, mid, big = (res[f"tav {pattern} {s}"].median for s in sizes)
        rows.append(Row(
            "Scaling", f"run, {pattern} names, 1,000,000 vs 10 variables bound", fmt_time(big),
            fmt_time(small), big / small, ("<=", 1.5),
            note=f"a run of {n_lets} Lets, each reading one name and rebinding another; "
                 f"10,000 bound: {fmt_time(mid)}",
            data={k: v.as_json() for k, v in res.items() if pattern in k}))
    del keep

    # a tree as a builder argument: builders link the trees they are given
    # (nodes are immutable and shared), so wrapping a tree in a Not should cost
    # the same whatever the tree's size
    copy_cases = {}
    tree_sizes = (10, 1_000, 100_000)
    env = dict(programs.TREE_INPUTS, f=programs.tree_function)
    t = Tav()
    t.run([Statement.fn("f", programs.tree_function)]
          + [Statement.let(k, Expr.literal(v)) for k, v in programs.TREE_INPUTS.items()])
    for size in tree_sizes:
        plain = programs.make_tree(size, seed=size)
        tree = programs.tav_expr(plain, Expr)
        # the tree a builder links evaluates to the walker's value
        t.run([Statement.let("copy", Expr.vector([tree]))])
        check(f"tavexec (tree copy, {size} nodes)", {"r": t.get("copy")[0]},
              {"r": nodes.evaluate(plain, env)})
        copy_cases[f"{size}"] = Case("NOT(tree)", {"NOT": Expr.not_, "tree": tree},
                                     per_op=1)
    res = compare(copy_cases, repeat=5)
    per = {s: res[str(s)].median for s in tree_sizes}
    rows.append(Row("Scaling", "tree as builder argument, 100,000 vs 1,000 nodes",
                    fmt_time(per[100_000]), fmt_time(per[1_000]), per[100_000] / per[1_000],
                    ("<=", 1.5),
                    note=(f"one builder call taking the tree, and dropping its result; "
                          + ", ".join(f"{s:,} nodes {fmt_time(per[s])}" for s in tree_sizes)),
                    data={k: v.as_json() for k, v in res.items()}))

    # memory per bound Int variable, in fresh processes
    probe = {}
    for system in ("tav", "dict"):
        out = subprocess.run([sys.executable, str(BENCH / "memory_probe.py"), system,
                              str(1_000_000)], capture_output=True, text=True, check=True)
        probe[system] = json.loads(out.stdout)
    tav_rss, dict_b = probe["tav"]["bytes_per_var"], probe["dict"]["bytes_per_var"]
    tav_heap = probe["tav"].get("malloc_bytes_per_var") or 0.0
    # what Tav holds: its allocations even where pages were never touched
    tav_b = max(tav_rss, tav_heap)
    rows.append(Row("Scaling", "memory per bound Int variable vs dict entry + int",
                    fmt_bytes(tav_b), fmt_bytes(dict_b), tav_b / dict_b, ("<=", 1.5),
                    note=("1,000,000 variables, fresh process each; tavexec: the larger of "
                          f"malloc'd bytes ({tav_heap:.0f} B) and resident set growth "
                          f"({tav_rss:.0f} B); dict: resident set growth; names made "
                          "beforehand (Tav copies them into its table)"),
                    data=probe))
    return rows


# ---- 6. Rules ---------------------------------------------------------------------


def workload_rules() -> list[Row]:
    """A shop's checkout rules evaluated per order (rules.py): the order's 10
    values bound, the rules run (two callbacks among them), 4 outputs read."""
    orders = rules.make_orders(1000)
    want = [rules.reference(o) for o in orders]
    taken: set = set()
    executed = sum(rules.trace(rules.RULES, dict(zip(rules.INPUTS, o), **rules.CALLBACKS), taken)
                   for o in orders) / len(orders)
    assert taken == rules.decisions(rules.RULES), "the orders leave a rule untried"

    def check_all(system: str, evaluate: Callable[[tuple], tuple]) -> None:
        for order, expected in zip(orders, want):
            got = evaluate(order)
            check(system, dict(zip(rules.OUTPUTS, got)), dict(zip(rules.OUTPUTS, expected)))

    def case(evaluate: Callable[[tuple], tuple]) -> Case:
        return Case("for o in orders: ev(o)", {"orders": orders, "ev": evaluate},
                    per_op=len(orders))

    tav = rules.TavRules(Expr, Statement, Tav)
    check_all("tavexec (Rules)", tav.evaluate)
    check_all("tavexec (Rules, fresh interpreter)", tav.evaluate_fresh)
    cases = {"tavexec": case(tav.evaluate), "tavexec fresh": case(tav.evaluate_fresh)}

    lupa = optional_module("lupa.lua54")
    if lupa is not None:
        lua = rules.LuaRules(lupa)
        check_all("lupa (Rules)", lambda o: lua.evaluate(*o))
        check_all("lupa (Rules, globals)", lua.evaluate_globals)
        cases["lupa"] = Case("for o in orders: ev(*o)", {"orders": orders, "ev": lua.evaluate},
                             per_op=len(orders))
        cases["lupa globals"] = case(lua.evaluate_globals)
    simpleeval = optional_module("simpleeval")
    if simpleeval is not None:
        se = rules.SimpleEvalRules(simpleeval)
        check_all("simpleeval (Rules)", se.evaluate)
        cases["simpleeval"] = case(se.evaluate)

    res = compare(cases)
    data = {k: v.as_json() for k, v in res.items()}
    t, fresh = res["tavexec"].median, res["tavexec fresh"].median
    shape = (f"per order: {len(rules.INPUTS)} values bound, {executed:.1f} statements run "
             f"(2 callbacks), {len(rules.OUTPUTS)} read; one interpreter for all orders")
    rows = []
    if "lupa" in res:
        lua_t = res["lupa"].median
        rows.append(Row("Rules", "time per order vs lupa (Lua 5.4)", fmt_time(t), fmt_time(lua_t),
                        t / lua_t, ("<=", 1.5),
                        note=shape + "; Lua: one function, the order's values as its "
                        "arguments, the outputs as its results", data=data))
        lua_g = res["lupa globals"].median
        rows.append(Row("Rules", "time per order vs lupa on globals", fmt_time(t),
                        fmt_time(lua_g), t / lua_g, None,
                        note="Lua used as tavexec is: the order's values set as globals from "
                        "Python, the rules run as a chunk, the outputs read from globals",
                        data=data))
        rows.append(Row("Rules", "fresh interpreter per order, time vs lupa", fmt_time(fresh),
                        fmt_time(lua_t), fresh / lua_t, None,
                        note="a new Tav() for each order, the callbacks bound anew; "
                        "Lua as one function, as above", data=data))
    else:
        rows.append(unavailable_row("Rules", "time per order vs lupa (Lua 5.4)", "lupa.lua54",
                                    ("<=", 1.5)))
    if "simpleeval" in res:
        rows.append(Row("Rules", "speed-up over simpleeval", fmt_time(t),
                        fmt_time(res["simpleeval"].median), res["simpleeval"].median / t, None,
                        note="expressions parsed once; the order's values put into its names",
                        data=data))
    else:
        rows.append(unavailable_row("Rules", "speed-up over simpleeval", "simpleeval"))
    return rows


# ---- 7. Interpreters ----------------------------------------------------------------


INTERPRETERS_PROBED = 20_000
INTERPRETER_BUDGET = 256  # bytes per live interpreter


def workload_interpreters() -> list[Row]:
    """The cost of a new interpreter, next to that of a new empty dict: time to
    make and drop one, and memory per live one (fresh processes)."""
    t = Tav()
    assert repr(t) == "Machine { vars: {} }"
    res = compare({"tavexec": Case("Tav()", {"Tav": Tav}), "dict": Case("dict()", {})})
    tav, d = res["tavexec"].median, res["dict"].median
    rows = [Row("Tav()", "creating a Tav() vs creating an empty dict", fmt_time(tav), fmt_time(d),
                tav / d, ("<=", 5), note="each made and dropped",
                data={k: v.as_json() for k, v in res.items()})]
    probe = {}
    for system in ("tav-interpreter", "dict-empty"):
        out = subprocess.run([sys.executable, str(BENCH / "memory_probe.py"), system,
                              str(INTERPRETERS_PROBED)], capture_output=True, text=True,
                             check=True)
        probe[system] = json.loads(out.stdout)
    p = probe["tav-interpreter"]
    tav_b = max(p["bytes_per_object"], p["malloc_bytes_per_object"] or 0.0)
    rows.append(Row("Tav()", "memory per interpreter vs a budget of 256 B", fmt_bytes(tav_b),
                    fmt_bytes(INTERPRETER_BUDGET), tav_b / INTERPRETER_BUDGET, ("<=", 1),
                    note=(f"{INTERPRETERS_PROBED:,} interpreters alive, fresh process; the "
                          f"larger of malloc'd bytes ({p['malloc_bytes_per_object'] or 0:.0f} B) "
                          f"and resident set growth ({p['bytes_per_object']:.0f} B); an empty "
                          f"dict: {probe['dict-empty']['bytes_per_object']:.0f} B"),
                    data=probe))
    return rows



# ---- results kept across partial runs ---------------------------------------------


COUNTS_NAME = "instruction counts"


def row_from_json(d: dict[str, Any]) -> Row:
    """A row as report.write_json wrote it."""
    target = d.get("target")
    return Row(d["workload"], d["measure"], d["tav"], d["other"], d["ratio"],
               None if target is None else (target["op"], target["value"]),
               note=d.get("note", ""), data=d.get("data") or {})


def merge_rows(old: list[Row], new: list[Row]) -> list[Row]:
    """`old` with the rows of every workload that `new` has rows of replaced by
    those (in the place of that workload's first old row); a workload `old`
    lacks goes at the end. A workload is known by its rows' `workload` name."""
    fresh: dict[str, list[Row]] = {}
    for r in new:
        fresh.setdefault(r.workload, []).append(r)
    out: list[Row] = []
    for r in old:
        if r.workload not in fresh:
            out.append(r)
        elif not any(o.workload == r.workload for o in out):
            out += fresh[r.workload]
    placed = {r.workload for r in out}
    return out + [r for r in new if r.workload not in placed]


def merge_with_earlier(path: Path, rows: list[Row], counts: list[dict[str, Any]] | None,
                       ran_counts: bool, date: str
                       ) -> tuple[list[Row], list[dict[str, Any]] | None, dict[str, str]]:
    """The rows and counts of a partial run merged into the results file at
    `path`: the workloads run replace theirs, the others are kept as they were.
    Also gives when each workload's rows (and the counts, as "icounts") were
    measured. Without a readable file, this run's results alone."""
    measured = {r.workload: date for r in rows}
    if ran_counts:
        measured["icounts"] = date
    try:
        doc = json.loads(path.read_text())
        old = [row_from_json(d) for d in doc["rows"]]
        earlier = doc["meta"].get("measured") or {}
        old_date = doc["meta"]["date"]
    except FileNotFoundError:
        return rows, counts, measured
    except (ValueError, KeyError, TypeError) as e:
        print(f"{path} not read ({type(e).__name__}: {e}); writing this run's results alone",
              file=sys.stderr)
        return rows, counts, measured
    merged = merge_rows(old, rows)
    for r in merged:
        measured.setdefault(r.workload, earlier.get(r.workload, old_date))
    if not ran_counts:
        counts = doc.get("icounts")
        if counts is not None:
            measured["icounts"] = earlier.get("icounts", old_date)
    return merged, counts, measured


def counts_text(counts: list[dict[str, Any]] | None, chosen: list[str],
                unavailable_why: str) -> str:
    """The instruction counts' table below the rows, or why they are missing."""
    if counts is not None:
        return ("\n\nInstructions per operation (callgrind, Ir; the same operations as "
                "timed):\n\n" + report.icount_table(counts))
    if "icounts" in chosen:
        return f"\n\nInstructions per operation: unavailable ({unavailable_why})"
    return ""


def write_results(folder: Path, rows: list[Row], meta: dict[str, Any],
                  counts: list[dict[str, Any]] | None, counts_note: str,
                  partial: bool) -> list[Path]:
    """Prints this run's table and writes results.json, table.md and the chart
    into `folder`; gives the files written. A partial run (--only) keeps the
    other workloads' rows of the results file, and its instruction counts
    unless it counted them; a full run writes everything anew."""
    print(report.table(rows) + counts_note)
    date = meta["date"]
    if partial:
        rows, counts, measured = merge_with_earlier(folder / "results.json", rows, counts,
                                                    counts is not None, date)
    else:
        measured = {**{r.workload: date for r in rows},
                    **({"icounts": date} if counts is not None else {})}
    meta["measured"] = measured
    text = report.table(rows)
    earlier = sorted({d for d in measured.values() if d != date})
    if earlier:
        names = {w: COUNTS_NAME if w == "icounts" else w for w in measured}
        text += "\n\nKept from earlier runs: " + "; ".join(
            f"{', '.join(names[w] for w, d in measured.items() if d == day)} ({day})"
            for day in earlier)
    # the counts of this run or, when it has none, those kept from an earlier run
    text += counts_text(counts, [], "") if counts is not None else counts_note
    folder.mkdir(exist_ok=True)
    report.write_json(folder / "results.json", rows, meta, counts)
    (folder / "table.md").write_text(text + "\n")
    written = [folder / "results.json", folder / "table.md"]
    try:
        if not any(r.target is not None for r in rows):
            raise ImportError("no row with a target to draw")
        run_row = next((r for r in rows if r.workload == "Run"), None)
        systems = None
        if run_row is not None:
            systems = ("Run: one run of the 1,000-Let program, each system",
                       {k: v["median_s"] for k, v in run_row.data.items()})
        report.write_chart(folder / "chart.png", rows,
                           f"tavexec benchmarks, {date[:10]}, Python "
                           f"{platform.python_version()}, {os.cpu_count()} CPUs", systems)
        written.append(folder / "chart.png")
    except ImportError as e:  # matplotlib missing, or nothing to draw
        print(f"chart not written: {e}", file=sys.stderr)
    kept = sorted({r.workload for r in rows} - {w for w, d in measured.items() if d == date})
    print(f"\nwrote {', '.join(map(str, written[:-1]))} and {written[-1]} in "
          f"{meta['seconds']:.0f} s"
          + (f"; kept the rows of {', '.join(kept)} from earlier runs" if kept else ""),
          file=sys.stderr)
    return written


# ---- main ---------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer, shorter repetitions")
    parser.add_argument("--only", default="", help="comma-separated workloads to run")
    args = parser.parse_args()
    if args.quick:
        timing.SETTINGS.update(repeat=3, target_seconds=0.015)

    workloads = {
        "build": workload_build,
        "run": workload_run,
        "callbacks": workload_callbacks,
        "readback": workload_readback,
        "scaling": workload_scaling,
        "rules": workload_rules,
        "interpreters": workload_interpreters,
        "text": lambda: importlib.import_module("workload_text").workload(),
        "records": lambda: importlib.import_module("workload_records").workload(),
        "authors": lambda: importlib.import_module("workload_authors").workload(),
        "faults": workload_faults,
        "columns": lambda: importlib.import_module("workload_arrow").workload(),
        "standard": lambda: importlib.import_module("workload_standard").workload(),
        # Last of the timed ones: its clusters and the JVM leave the machine's
        # memory to be put in order for a while after them (the Columns rows,
        # timed right after them, came out 1.5 times slower than alone).
        "scale": lambda: importlib.import_module("workload_scale").workload(),
    }
    # "icounts": instructions per operation under callgrind (icounts.py)
    chosen = [w for w in args.only.split(",") if w] or [*workloads, "icounts"]
    started = time.perf_counter()
    rows: list[Row] = []
    counts: list[dict[str, Any]] | None = None
    counts_unavailable = ""
    for name in chosen:
        t0 = time.perf_counter()
        if name == "icounts":
            counts, counts_unavailable = icounts.measure()
        else:
            rows += workloads[name]()
        print(f"[{name}: {time.perf_counter() - t0:.0f} s]", file=sys.stderr, flush=True)

    versions = {}
    for mod in ("lupa", "simpleeval", "asteval", "matplotlib", "dask", "distributed", "pandas"):
        try:
            from importlib.metadata import version
            versions[mod] = version(mod)
        except Exception:  # noqa: BLE001 - absent or without metadata
            versions[mod] = None
    valgrind = shutil.which("valgrind")
    versions["valgrind"] = (subprocess.run([valgrind, "--version"], capture_output=True,
                                           text=True).stdout.strip() if valgrind else None)
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat(),
        "python": sys.version,
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
        "load_average_at_end": os.getloadavg(),
        "repeat": timing.SETTINGS["repeat"],
        "target_seconds_per_sample": timing.SETTINGS["target_seconds"],
        "versions": versions,
        "unavailable": {**unavailable,
                        **({"valgrind": counts_unavailable} if counts_unavailable else {})},
        "seconds": time.perf_counter() - started,
    }
    write_results(RESULTS, rows, meta, counts, counts_text(counts, chosen, counts_unavailable),
                  partial=bool(args.only))


if __name__ == "__main__":
    main()
