"""test_bench.py: checks of the benchmark's own pieces. The reference walker must
follow Tav's rules exactly, and every system's form of a program must compute
what the walker computes; otherwise the suite would time different work.

    .venv/bin/python -m pytest bench/test_bench.py -q
"""

from __future__ import annotations

import json
import math

import pytest

import icounts
import report
import rules
import rules_standard
import run
import workload_standard
from reference_model import nodes, programs
from reference_model.nodes import (
    BinaryOp, Call, Equals, GreaterThan, Ident, LessThan, Literal, Not, Vector, WalkerFault, same,
)
from reference_model.programs import SimpleEvalProgram
from report import Row
from systems import c_extension

from tavexec import Expr, Statement, Tav

INT_MAX, INT_MIN = (1 << 63) - 1, -(1 << 63)
NAN, INF = float("nan"), float("inf")
NEG_NAN = -float("nan")


def tav_outcome(expr, env=None):
    """("value", v) or ("fault", message) of `r = expr` on a fresh interpreter."""
    t = Tav()
    setup = [Statement.let(k, Expr.literal(v)) for k, v in (env or {}).items()]
    try:
        t.run(setup + [Statement.let("r", programs.tav_expr(expr, Expr))])
    except BaseException as fault:  # noqa: BLE001 - FaultException derives from BaseException
        return "fault", str(fault)
    return "value", t.get("r")


def walker_outcome(expr, env=None):
    try:
        return "value", nodes.evaluate(expr, dict(env or {}))
    except WalkerFault as fault:
        return "fault", str(fault)


L = Literal
CASES = [
    # Int arithmetic wraps at 64 bits; division rounds toward zero
    BinaryOp(L(INT_MAX), "+", L(1)),
    BinaryOp(L(INT_MIN), "-", L(1)),
    BinaryOp(L(1 << 62), "*", L(4)),
    BinaryOp(L(-7), "/", L(2)),
    BinaryOp(L(7), "/", L(-2)),
    BinaryOp(L(-7), "/", L(-2)),
    BinaryOp(L(7), "/", L(0)),
    BinaryOp(L(INT_MIN), "/", L(-1)),
    # Int and Float mix into Float; Float division by zero gives IEEE results
    BinaryOp(L(1), "+", L(0.5)),
    BinaryOp(L(2), "*", L(3.0)),
    BinaryOp(L(7), "/", L(0.0)),
    BinaryOp(L(-7), "/", L(0.0)),
    BinaryOp(L(7), "/", L(-0.0)),
    BinaryOp(L(0.0), "/", L(0.0)),
    BinaryOp(L(NEG_NAN), "/", L(0.0)),
    BinaryOp(L(NAN), "/", L(2)),
    BinaryOp(L(1e308), "*", L(10)),
    BinaryOp(BinaryOp(L(1e308), "*", L(10)), "-", BinaryOp(L(1e308), "*", L(10))),
    # strings join; every other kind pair faults
    BinaryOp(L("a"), "+", L("b")),
    BinaryOp(L("a"), "-", L("b")),
    BinaryOp(L("a"), "-", L(1)),
    BinaryOp(L(1), "+", L("a")),
    BinaryOp(L(True), "+", L(True)),
    # order: Ints as integers, everything else by the total order of doubles
    GreaterThan(L(2), L(1.5)),
    LessThan(L(-0.0), L(0.0)),
    GreaterThan(L(NAN), L(INF)),
    LessThan(L(NEG_NAN), L(-INF)),
    GreaterThan(L(NAN), L(NAN)),
    GreaterThan(L((1 << 53) + 1), L(float(1 << 53))),
    LessThan(L((1 << 53) + 1), L(float(1 << 53))),
    LessThan(L(INT_MIN), L(INT_MAX)),
    GreaterThan(L("a"), L(1)),
    # equality: Int and Float differ; the left value decides what is allowed
    Equals(L(1), L(1.0)),
    Equals(L(-0.0), L(0.0)),
    Equals(L([1, "a"]), L([1, "a"])),
    Equals(L([1]), L([1.0])),
    Equals(L(None), L(1)),
    Equals(L(1), L(None)),
    Equals(L(True), L(1)),
    Equals(L("a"), L(True)),
    Equals(L([1]), L(1)),
    # not, call, vectors, names
    Not(L(True)),
    Not(Not(L(False))),
    Not(L(1)),
    Vector([L(1), BinaryOp(L(2), "*", L(3)), L("s"), Vector([])]),
    Ident("x"),
]


@pytest.mark.parametrize("expr", CASES, ids=lambda e: repr(e)[:60])
def test_walker_follows_tav(expr):
    tav, walker = tav_outcome(expr), walker_outcome(expr)
    assert tav[0] == walker[0] and (same(tav[1], walker[1]) if tav[0] == "value"
                                    else tav[1] == walker[1])


def test_walker_calls_after_the_argument_and_faults_on_a_non_function():
    seen = []
    env = {"f": lambda x: seen.append(x) or x * 2, "n": 5}
    assert nodes.evaluate(Call("f", Ident("n")), env) == 10 and seen == [5]
    with pytest.raises(WalkerFault, match="optional result was empty"):
        nodes.evaluate(Call("n", Call("f", Literal(1))), env)
    assert seen == [5, 1]


@pytest.mark.parametrize("n", [1, 2, 3, 7, 8, 9, 100, 1000])
@pytest.mark.parametrize("seed", [1, 7])
def test_trees_have_the_asked_size_and_build_alike_everywhere(n, seed):
    tree = programs.make_tree(n, seed)
    assert programs.count_nodes(tree) == n
    build, calls = programs.compile_build_function(tree)
    assert calls == n
    assert build(nodes.Literal, nodes.Ident, nodes.BinaryOp, nodes.Equals, nodes.Not,
                 nodes.GreaterThan, nodes.LessThan, nodes.Call, nodes.Vector) == tree
    env = dict(programs.TREE_INPUTS, f=programs.tree_function)
    t = Tav()
    t.run([Statement.fn("f", programs.tree_function)]
          + [Statement.let(k, Expr.literal(v)) for k, v in programs.TREE_INPUTS.items()]
          + [Statement.let("r", build(Expr.literal, Expr.ident, Expr.binary_op, Expr.equals,
                                      Expr.not_, Expr.greater_than, Expr.less_than, Expr.call,
                                      Expr.vector))])
    assert same(t.get("r"), nodes.evaluate(tree, env))


@pytest.fixture(scope="module", params=[2, 3, 11])
def run_program(request):
    """A short Run program, its bound names and the walker's values."""
    stmts = programs.make_run_program(80, seed=request.param)
    want: dict = {}
    nodes.execute(stmts, want)
    return stmts, programs.bound_names(stmts), want


def test_run_program_shape(run_program):
    stmts, names, want = run_program
    assert programs.count_lets(stmts) == 81
    assert sum(type(s) is nodes.If for s in stmts) == 1
    kinds = {type(v) for v in want.values()}
    assert kinds == {int, bool}
    assert all(abs(v) < 1 << 31 for v in want.values() if type(v) is int)


def test_run_program_every_form_computes_the_walkers_values(run_program):
    stmts, names, want = run_program
    t = Tav()
    t.run(programs.tav_statements(stmts, Expr, Statement))
    assert all(same(t.get(k), want[k]) for k in names)

    env: dict = {}
    exec(compile(programs.python_source(stmts), "<p>", "exec"), env)
    assert all(same(env[k], want[k]) for k in names)

    lua54 = pytest.importorskip("lupa.lua54")
    lua = lua54.LuaRuntime()
    lua.compile(programs.lua_source(stmts))()
    assert all(same(lua.globals()[k], want[k]) for k in names)


def test_run_program_in_simpleeval_and_asteval(run_program):
    stmts, names, want = run_program
    simpleeval = pytest.importorskip("simpleeval")
    se = SimpleEvalProgram(simpleeval, stmts)
    se.run()
    assert all(same(se.names[k], want[k]) for k in names)

    asteval = pytest.importorskip("asteval")
    interp = asteval.Interpreter(use_numpy=False)
    interp.run(interp.parse(programs.python_source(stmts)))
    assert not interp.error
    assert all(same(interp.symtable[k], want[k]) for k in names)


def test_callback_program_calls_in_order():
    prog = programs.make_callback_program(50)
    seen = []

    def f(x):
        seen.append(x)
        return x + 1

    t = Tav()
    t.run([Statement.fn("f", f)] + programs.tav_statements(prog, Expr, Statement))
    assert seen == list(range(50)) and t.get("r") == 50
    env = {"f": f}
    nodes.execute(prog, env)
    assert env["r"] == 50 and seen == list(range(50)) * 2


@pytest.mark.parametrize(
    "ratio, target, status",
    [
        (2.9, ("<=", 3), "met"),
        (3.0, ("<=", 3), "met"),
        (3.1, ("<=", 3), "missed"),
        (25.0, (">=", 20), "met"),
        (19.9, (">=", 20), "missed"),
        (1.0, None, "info"),
        (None, ("<=", 2), "unavailable"),
    ],
)
def test_row_status(ratio, target, status):
    assert Row("w", "m", "-", "-", ratio, target).status == status


def test_same_tells_types_and_float_bits_apart():
    assert same([1, 2.0, "a", None, True], [1, 2.0, "a", None, True])
    assert not same(1, 1.0) and not same(True, 1) and not same(0.0, -0.0)
    assert same(math.nan, math.nan) and not same([1], [1, 2])


# ---- the Rules workload -----------------------------------------------------------


@pytest.fixture(scope="module")
def orders():
    """Orders with every rule's outcome, and what the walker makes of them."""
    orders = rules.make_orders(300)
    return orders, [rules.reference(o) for o in orders]


def test_rules_on_an_order_worked_by_hand():
    # gold, 5 years, 10 items and a 5 % coupon: 22 % capped at 15 %; 800 g to
    # the EU (zone 2) by express; a new customer with one chargeback
    order = (10_000, 10, 800, "gold", 5, True, "eu", 5, 1, 1)
    fee = 450 + 2 * 120
    shipping = fee * 2 + 900 * 2
    tax = (8_500 + shipping) * 1900 // 10_000
    assert rules.reference(order) == (8_500 + shipping + tax, 1_500, shipping, True)
    # at home above 75.00, shipping is free and nobody reviews a regular customer
    assert rules.reference((9_000, 1, 300, "standard", 0, False, "domestic", 0, 8, 0)) == (
        9_000 + 9_000 * 2000 // 10_000, 0, 0, False)


def test_orders_take_every_branch_of_the_rules(orders):
    taken: set = set()
    counts = [rules.trace(rules.RULES, dict(zip(rules.INPUTS, o), **rules.CALLBACKS), taken)
              for o in orders[0]]
    assert taken == rules.decisions(rules.RULES)
    assert 20 <= min(counts) and max(counts) <= 40


def test_rules_every_form_computes_the_walkers_outputs(orders):
    orders, want = orders
    tav = rules.TavRules(Expr, Statement, Tav)
    forms = {"tavexec": tav.evaluate, "tavexec, fresh interpreter": tav.evaluate_fresh}
    lua54 = pytest.importorskip("lupa.lua54")
    lua = rules.LuaRules(lua54)
    forms["lupa"] = lambda o: lua.evaluate(*o)
    forms["lupa, globals"] = lua.evaluate_globals
    forms["simpleeval"] = rules.SimpleEvalRules(pytest.importorskip("simpleeval")).evaluate
    for name, evaluate in forms.items():
        got = [evaluate(o) for o in orders]
        assert all(same(list(g), list(w)) for g, w in zip(got, want)), name


def test_rules_callbacks_see_the_orders_values(orders):
    """Each form calls both callbacks once per order, with the order's weight
    and region (Lua's strings come back to Python as str)."""
    orders, _ = orders
    lua54 = pytest.importorskip("lupa.lua54")
    seen: list = []
    saved = dict(rules.CALLBACKS)
    try:
        rules.CALLBACKS.update(carrier_fee=lambda w: seen.append(w) or saved["carrier_fee"](w),
                               tax_rate=lambda r: seen.append(r) or saved["tax_rate"](r))
        tav, lua = rules.TavRules(Expr, Statement, Tav), rules.LuaRules(lua54)
        for evaluate in (tav.evaluate, lambda o: lua.evaluate(*o), lua.evaluate_globals):
            seen.clear()
            for o in orders[:20]:
                evaluate(o)
            assert seen == [x for o in orders[:20] for x in (o[2], o[6])]
    finally:
        rules.CALLBACKS.update(saved)


# ---- instruction counts ----------------------------------------------------------


def test_icount_plan_runs_outside_valgrind(tmp_path):
    """The counting child sets up every measure, checks its systems agree and
    labels every count; outside valgrind the marks do nothing."""
    try:
        c_extension("cgmark.c", "_benchcgmark")
    except RuntimeError as e:
        pytest.skip(str(e))
    icounts.child(tmp_path)
    labels = json.loads((tmp_path / "labels.json").read_text())
    measured = {(v["workload"], v["system"]) for v in labels.values()}
    assert {("Build", "tavexec"), ("Build", "no-op C builtin"), ("Run", "tavexec"),
            ("Read-back", "dict.get"), ("Rules", "tavexec"), ("Tav()", "dict()")} <= measured
    assert all(v["operations"] >= 1 for v in labels.values())


def test_icount_table_divides_tavexec_by_each_peer():
    text = report.icount_table([{"workload": "Run", "operation": "one run",
                                 "counts": {"tavexec": 3000.0, "lupa": 1000.0, "x": 6000.0}}])
    lines = text.splitlines()
    assert len(lines) == 4 and "3.000x" in lines[2] and "0.500x" in lines[3]


def test_icounts_divide_by_operations_and_take_the_loop_step_off():
    labels = {
        "a": {"workload": "Run", "operation": "run", "system": "tavexec", "operations": 5},
        "b": {"workload": "Run", "operation": "run", "system": "lupa", "operations": 5},
        "c": {"workload": "Get", "operation": "get", "system": "tavexec", "operations": 100},
        "d": {"workload": "Get", "operation": "get", "system": icounts.LOOP_STEP,
              "operations": 100},
    }
    got = icounts.per_operation(labels, {"a": 5000, "b": 1000, "c": 90_000, "d": 10_000})
    assert got == [
        {"workload": "Run", "operation": "run", "counts": {"tavexec": 1000.0, "lupa": 200.0}},
        {"workload": "Get", "operation": "get (less timeit's loop step, 100 Ir)",
         "counts": {"tavexec": 800.0}},
    ]


# ---- the checkout rules with standard functions and tables -------------------------


def test_standard_carrier_fee_is_the_python_function_at_every_weight():
    """`450 + max([0, weight - 251]) / 250 * 120` against carrier_fee, across
    and well beyond the orders' weights, in the walker and in Tav."""
    weights = range(0, 20_001)
    want = [(rules.carrier_fee(w),) for w in weights]
    workload_standard.check_carrier_fee(weights)  # stops the run on a difference
    tav = Tav()
    tav.bind_standard(["max"])
    fee = tav.prepare([Statement.let("fee", rules_standard.tav_carrier_fee(Expr))], ["fee"])
    assert fee.evaluate_many({"weight": list(weights)}) == want
    assert [(rules_standard.walker_carrier_fee(w),) for w in weights] == want


def test_standard_rules_every_form_computes_the_python_functions_outputs(orders):
    orders, want = orders
    program = rules_standard.prepared(Expr, Statement, Tav)
    records = [dict(zip(rules.INPUTS, o)) for o in orders]
    forms = {"walker": [rules_standard.reference(o) for o in orders],
             "tavexec": program.evaluate_many(records)}
    lua = rules_standard.LuaStandardRules(pytest.importorskip("lupa.lua54"))
    forms["lupa"] = [lua.evaluate(*o) for o in orders]
    for name, got in forms.items():
        assert all(same(list(g), list(w)) for g, w in zip(got, want, strict=True)), name
    # a tier the table does not hold gets the default; a region it does not hold faults
    other_tier = dict(records[0], tier="bronze")
    assert program.evaluate(other_tier) == program.evaluate(dict(records[0], tier="standard"))
    with pytest.raises(BaseException, match='no entry for "mars" in table tax_rate'):
        program.evaluate(dict(records[0], region="mars"))


def test_standard_rules_polars_equal_tavexec_over_arrow():
    pa, pl = pytest.importorskip("pyarrow"), pytest.importorskip("polars")
    np = pytest.importorskip("numpy")
    table = rules_standard.arrow_orders(pa, np, 3_000)
    got = pa.table(rules_standard.prepared(Expr, Statement, Tav).evaluate_arrow(table))
    want = rules_standard.polars_rules(pl, pl.from_arrow(table)).to_arrow()
    assert got.column("error").null_count == table.num_rows
    assert got.select(list(rules.OUTPUTS)).equals(want)
    orders = [tuple(r[k] for k in rules.INPUTS) for r in table.slice(0, 300).to_pylist()]
    assert [tuple(r.values()) for r in want.slice(0, 300).to_pylist()] == [
        rules.reference(o) for o in orders]


def test_check_outputs_tells_a_boolean_from_an_int():
    workload_standard.check_outputs("same", [(1, True)], [(1, True)])
    with pytest.raises(SystemExit, match="order 0"):
        workload_standard.check_outputs("int for bool", [(1, 1)], [(1, True)])
    with pytest.raises(ValueError):
        workload_standard.check_outputs("one order short", [], [(1, True)])


# ---- partial runs ----------------------------------------------------------------


def _rows(*specs):
    return [Row(w, m, "1 ns", "2 ns", 0.5, ("<=", 1), note=f"{w} {m}", data={"tavexec": {"median_s": 1e-9}})
            for w, m in specs]


def test_merge_rows_replaces_the_workloads_run_in_place():
    old = _rows(("Build", "a"), ("Run", "a"), ("Run", "b"), ("Rules", "a"))
    new = _rows(("Run", "c"), ("Standard", "a"), ("Build", "b"), ("Build", "c"))
    merged = run.merge_rows(old, new)
    assert [(r.workload, r.measure) for r in merged] == [
        ("Build", "b"), ("Build", "c"), ("Run", "c"), ("Rules", "a"), ("Standard", "a")]


def test_partial_run_keeps_the_other_rows_and_the_counts(tmp_path):
    path = tmp_path / "results.json"
    counts = [{"workload": "Run", "operation": "one run", "counts": {"tavexec": 10.0}}]
    old = _rows(("Build", "a"), ("Run", "a")) + [
        Row("Rules", "x", "-", "-", None, None, note="lupa: not installed")]
    report.write_json(path, old, {"date": "day 1", "measured": {"Build": "day 0"}}, counts)

    rows, kept, measured = run.merge_with_earlier(path, _rows(("Run", "b")), None, False, "day 2")
    assert rows == [old[0], *_rows(("Run", "b")), old[2]]  # read back as written
    assert kept == counts
    assert measured == {"Build": "day 0", "Run": "day 2", "Rules": "day 1", "icounts": "day 1"}

    fresh = [{"workload": "Run", "operation": "one run", "counts": {"tavexec": 9.0}}]
    _, kept, measured = run.merge_with_earlier(path, [], fresh, True, "day 2")
    assert kept == fresh and measured["icounts"] == "day 2"


@pytest.mark.parametrize("content", [None, "{not json", '{"rows": []}'])
def test_partial_run_without_a_readable_file_writes_its_own_rows(tmp_path, content, capsys):
    path = tmp_path / "results.json"
    if content is not None:
        path.write_text(content)
    new = _rows(("Run", "b"))
    assert run.merge_with_earlier(path, new, None, False, "day 2") == (
        new, None, {"Run": "day 2"})
    assert ("not read" in capsys.readouterr().err) == (content is not None)


def test_write_results_of_a_partial_run_into_a_folder(tmp_path, monkeypatch):
    """Without a chart (matplotlib missing) only the files written are
    reported; the kept workloads and counts are named under the table."""
    def no_matplotlib(*args, **kwargs):
        raise ImportError("No module named 'matplotlib'")

    monkeypatch.setattr(report, "write_chart", no_matplotlib)
    counts = [{"workload": "Run", "operation": "one run", "counts": {"tavexec": 10.0}}]
    meta = {"date": "day 1", "seconds": 1.0}
    assert run.write_results(tmp_path, _rows(("Build", "a"), ("Run", "a")), dict(meta),
                             counts, run.counts_text(counts, ["icounts"], ""), partial=False
                             ) == [tmp_path / "results.json", tmp_path / "table.md"]
    run.write_results(tmp_path, _rows(("Run", "b")), dict(meta, date="day 2"), None, "",
                      partial=True)
    doc = json.loads((tmp_path / "results.json").read_text())
    assert [(r["workload"], r["measure"]) for r in doc["rows"]] == [("Build", "a"), ("Run", "b")]
    assert doc["icounts"] == counts
    assert doc["meta"]["measured"] == {"Run": "day 2", "Build": "day 1", "icounts": "day 1"}
    table = (tmp_path / "table.md").read_text()
    assert "Kept from earlier runs: Build, instruction counts (day 1)" in table
    assert "Instructions per operation" in table
    assert [[c.strip() for c in line.split("|")[1:3]] for line in table.splitlines()[2:4]] == [
        ["Build", "a"], ["Run", "b"]]
