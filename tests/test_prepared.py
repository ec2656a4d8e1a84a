"""Prepared programs: Tav.prepare, one record or many per call, isolation,
budgets, the names a program uses, and threads."""

import functools
import random
import struct
import threading
import weakref
from collections.abc import Mapping

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from support import NOT_FOUND, FaultException, fault_message, run_python
from tavexec import Expr, Statement, Tav

lit, ident, let = Expr.literal, Expr.ident, Statement.let


def add(a, b):
    return Expr.binary_op(a, "+", b)


def mul(a, b):
    return Expr.binary_op(a, "*", b)


@pytest.fixture
def shop():
    """An interpreter holding a constant and a function, and a program over it."""
    t = Tav()
    t.run([let("rate", lit(3)), Statement.fn("double", lambda v: v * 2)])
    program = [
        let("net", mul(ident("qty"), ident("price"))),
        let("gross", add(ident("net"), ident("rate"))),
        Statement.if_(Expr.greater_than(ident("gross"), lit(100)),
                      [let("label", lit("big"))], [let("label", lit("small"))]),
        let("twice", Expr.call("double", ident("gross"))),
    ]
    return t, program


def test_evaluate_gives_the_results_in_order(shop):
    t, program = shop
    p = t.prepare(program, ["label", "gross", "twice", "rate"])
    assert p.evaluate({"qty": 2, "price": 10}) == ("small", 23, 46, 3)
    assert p.evaluate({"qty": 20, "price": 10}) == ("big", 203, 406, 3)


def test_names_the_program_reads_returns_and_calls(shop):
    t, program = shop
    p = t.prepare(program, ["label", 7])
    assert p.inputs == ("qty", "price", "rate")
    assert p.results == ("label", 7)
    assert p.functions == ("double",)


def test_a_name_bound_in_one_branch_only_is_still_an_input():
    program = [
        Statement.if_(ident("c"), [let("x", lit(1))], [let("y", lit(2))]),
        let("r", add(ident("x"), ident("z"))),
        Statement.if_(lit(True), [let("w", lit(1))], [let("w", lit(2))]),
        let("s", ident("w")),
        let(5, Expr.call("f", Expr.call("g", ident(5)))),
    ]
    p = Tav().prepare(program, [])
    assert p.inputs == ("c", "x", "z", 5)
    assert p.functions == ("f", "g")


def test_nothing_a_call_binds_is_seen_elsewhere(shop):
    t, program = shop
    p = t.prepare(program + [let("extra", ident("note"))], ["extra", "net"])
    assert p.evaluate({"qty": 1, "price": 1, "note": "A"}) == ("A", 1)
    # Record B does not see record A's values.
    assert fault_message(p.evaluate, {"qty": 1, "price": 1}) == NOT_FOUND + 'S("note")'
    assert p.evaluate_many([{"qty": 1, "price": 2, "note": "C"}, {"qty": 3, "price": 4, "note": "D"}]) == [
        ("C", 2), ("D", 12)]
    for name in ("net", "note", "extra", "qty"):
        assert fault_message(t.get, name) == NOT_FOUND + f'S("{name}")'
    assert t.get("rate") == 3


@pytest.mark.parametrize(("program", "results", "rows", "want"), [
    # Passed through: a record without a key sees the interpreter's value.
    ([], ["a", "b", "c"], [{"a": 1, "b": 2, "c": 3}, {}, {"b": 5}],
     [(1, 2, 3), (0, 0, 0), (0, 5, 0)]),
    # A result bound on one path only.
    ([Statement.if_(Expr.greater_than(ident("a"), lit(0)), [let("x", ident("a"))], [])], ["x"],
     [{"a": 5}, {"a": 0}, {"a": 7}, {}], [(5,), (-1,), (7,), (-1,)]),
    # A name read after a branch that may bind it; a name every path binds.
    ([Statement.if_(Expr.greater_than(ident("a"), lit(0)), [let("y", lit(1))], []),
      let("z", add(ident("y"), lit(10))), let("w", add(ident("z"), ident("a")))], ["z", "w"],
     [{"a": 1}, {"a": 0}, {"a": 2, "y": 5}], [(11, 12), (9, 9), (11, 13)]),
    # A record's value for a name the program binds before reading it.
    ([let("z", lit(4)), let("w", ident("z"))], ["z", "w"], [{"z": 9}, {}], [(4, 4), (4, 4)]),
])
def test_a_batch_never_shows_a_record_what_the_one_before_bound(program, results, rows, want):
    t = Tav()
    t.run([let(n, lit(0)) for n in "abc"] + [let("x", lit(-1)), let("y", lit(-1))])
    p = t.prepare(program, results)
    assert p.evaluate_many(rows) == want
    assert [p.evaluate(r) for r in rows] == want


def test_a_faulting_call_leaves_nothing_behind(shop):
    t, program = shop
    p = t.prepare(program, ["label"])
    before = repr(t)
    assert fault_message(p.evaluate, {"qty": "two", "price": 10}) == "Binary operator for unknown type"
    assert repr(t) == before
    # The next call starts from nothing: `label` of the faulting call is gone.
    q = t.prepare([let("label", lit("kept")), let("x", ident("missing"))], ["label"])
    assert fault_message(q.evaluate, {}) == NOT_FOUND + 'S("missing")'
    r = t.prepare([], ["label"])
    assert fault_message(r.evaluate, {}) == NOT_FOUND + 'S("label")'


def test_record_names_of_both_forms_and_a_mapping_that_is_not_a_dict():
    from collections import OrderedDict
    from types import MappingProxyType

    p = Tav().prepare([let("s", add(ident(7), ident("a")))], ["s", 7])
    assert p.evaluate({7: 1, "a": 2}) == (3, 1)
    assert p.evaluate(OrderedDict([(7, 10), ("a", 5)])) == (15, 10)
    assert p.evaluate(MappingProxyType({7: 4, "a": 4})) == (8, 4)

    class Record(Mapping):  # a mapping written in Python
        def __init__(self, items):
            self._items = dict(items)

        def __getitem__(self, key):
            return self._items[key]

        def __iter__(self):
            return iter(self._items)

        def __len__(self):
            return len(self._items)

    assert p.evaluate(Record({7: 1, "a": 2})) == (3, 1)
    assert p.evaluate_many([Record({7: 1, "a": 2}), {7: 0, "a": 0}]) == [(3, 1), (0, 0)]


@pytest.mark.parametrize(("record", "error", "message"), [
    ([("a", 1)], TypeError, "'list' object cannot be converted to 'Mapping'"),
    ("ab", TypeError, "'str' object cannot be converted to 'Mapping'"),
    (5, TypeError, "'int' object cannot be converted to 'Mapping'"),
    ({"a": {}}, TypeError, None),
    ({1.5: 1}, TypeError, None),
])
def test_a_record_that_cannot_be_read(record, error, message):
    p = Tav().prepare([let("r", ident("a"))], ["r"])
    with pytest.raises(error) as info:
        p.evaluate(record)
    if message is not None:
        assert str(info.value) == message


def test_evaluate_many_over_records_and_columns(shop):
    t, program = shop
    p = t.prepare(program, ["gross"])
    rows = [{"qty": q, "price": 5} for q in range(5)]
    want = [(5 * q + 3,) for q in range(5)]
    assert p.evaluate_many(rows) == want
    assert p.evaluate_many(iter(rows)) == want
    assert p.evaluate_many({"qty": list(range(5)), "price": (5,) * 5}) == want
    assert p.evaluate_many({"qty": [], "price": []}) == []
    assert p.evaluate_many([]) == []


@pytest.mark.parametrize(("program", "columns", "want"), [
    # Every name emptied between records is a column: each record binds it again.
    ([Statement.if_(Expr.greater_than(ident("a"), lit(0)), [let("x", ident("a"))], [])],
     {"a": [5, 0, 7], "x": [10, 20, 30]}, [(5,), (20,), (7,)]),
    # A result bound on one path only, and no column of its name.
    ([Statement.if_(Expr.greater_than(ident("a"), lit(0)), [let("x", ident("a"))], [])],
     {"a": [5, 0, 7]}, [(5,), (-1,), (7,)]),
    # A faulting record between two that bind the result.
    ([let("x", add(ident("a"), lit(1)))], {"a": [1, "two", 3]}, [(2,), FaultException, (4,)]),
])
def test_a_batch_of_columns_never_shows_a_record_what_the_one_before_bound(program, columns, want):
    t = Tav()
    t.run([let("x", lit(-1))])
    got = t.prepare(program, ["x"]).evaluate_many(columns, faults="collect")
    assert [type(g) if isinstance(g, FaultException) else g for g in got] == want


def test_columns_of_unequal_length():
    p = Tav().prepare([], [])
    with pytest.raises(ValueError) as info:
        p.evaluate_many({"a": [1, 2], "b": [1]})
    assert str(info.value) == "columns of unequal length: 'a' has 2 values, 'b' has 1"


def test_a_column_emptied_by_a_function_the_rules_call():
    columns = {"x": [1, 2, 3], "y": [4, 5, 6]}

    def empty_the_columns(v):
        columns["x"].clear()
        columns["y"].clear()
        return v

    t = Tav()
    t.run([Statement.fn("f", empty_the_columns)])
    p = t.prepare([let("r", Expr.call("f", ident("x")))], ["r", "y"])
    with pytest.raises(RuntimeError) as info:
        p.evaluate_many(columns)
    assert str(info.value) == "column 'x' changed size while its records were evaluated"
    assert info.value.__notes__ == ["while evaluating record 1 (counted from 0)"]


def test_faults_raised_with_the_record_index_or_collected(shop):
    t, program = shop
    p = t.prepare(program, ["gross"])
    rows = [{"qty": 1, "price": 1}, {"qty": "x", "price": 1}, {"price": 1}, {"qty": 2, "price": 2}]
    with pytest.raises(BaseException) as info:
        p.evaluate_many(rows)
    assert type(info.value) is FaultException
    assert str(info.value) == "Binary operator for unknown type"
    assert info.value.__notes__ == ["while evaluating record 1 (counted from 0)"]
    got = p.evaluate_many(rows, faults="collect")
    assert got[0] == (4,) and got[3] == (7,)
    assert [type(g) for g in got[1:3]] == [FaultException, FaultException]
    assert [str(g) for g in got[1:3]] == ["Binary operator for unknown type", NOT_FOUND + 'S("qty")']
    # Errors that are not faults are raised in both modes, with the note.
    with pytest.raises(TypeError) as info:
        p.evaluate_many([{"qty": 1, "price": 1}, [1]], faults="collect")
    assert info.value.__notes__ == ["while evaluating record 1 (counted from 0)"]
    with pytest.raises(ValueError) as info:
        p.evaluate_many(rows, faults="ignore")
    assert str(info.value) == "faults must be 'raise' or 'collect', not 'ignore'"


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"max_steps": 0}, ValueError, "max_steps must be at least 1, not 0"),
    ({"max_size": -5}, ValueError, "max_size must be at least 1, not -5"),
    ({"max_steps": 1.5}, TypeError, "max_steps must be an int or None, not float"),
    ({"max_size": True}, TypeError, "max_size must be an int or None, not bool"),
    ({"timeout": 0}, ValueError, "timeout must be more than 0 seconds, not 0"),
    ({"timeout": float("nan")}, ValueError, "timeout must be more than 0 seconds, not nan"),
    ({"timeout": "1"}, TypeError, "timeout must be a number of seconds or None, not str"),
    ({"slow": 1}, TypeError, "Tav.prepare() got an unexpected keyword argument 'slow'"),
])
def test_prepare_refuses_bad_limits(kwargs, error, message):
    with pytest.raises(error) as info:
        Tav().prepare([], [], **kwargs)
    assert str(info.value) == message


def test_prepare_arguments():
    t = Tav()
    with pytest.raises(TypeError) as info:
        t.prepare([], [], 5)
    assert str(info.value) == "Tav.prepare() takes 2 positional arguments but 3 were given"
    with pytest.raises(TypeError) as info:
        t.prepare([])
    assert str(info.value) == "Tav.prepare() missing 1 required positional argument: 'results'"
    with pytest.raises(TypeError) as info:
        t.prepare([], "abc")
    assert str(info.value) == "argument 'results': a str is not accepted as a sequence of items"
    with pytest.raises(TypeError):
        t.prepare([lit(1)], [])
    with pytest.raises(TypeError) as info:
        type(t.prepare([], []))()
    assert str(info.value) == "No constructor defined for Prepared"


def doubling(lines):
    """`v` doubled `lines` times by sharing: 2**lines elements from a few nodes."""
    return [let("v", lit(0))] + [let("v", Expr.vector([ident("v"), ident("v")]))] * lines


def deep_not(e, depth):
    """`e` under `depth` nots."""
    for _ in range(depth):
        e = Expr.not_(e)
    return e


def shared_sum(levels):
    """An expression of 2**levels additions built from `levels` nodes."""
    e = lit(1)
    for _ in range(levels):
        e = add(e, e)
    return e


@pytest.mark.parametrize(("program", "kwargs", "message"), [
    (doubling(60), {"max_size": 10**6}, "a value grew past max_size=1000000 elements"),
    ([let("w", shared_sum(64))], {"max_steps": 10_000},
     "the call took more than max_steps=10000 evaluation steps"),
    ([let("w", shared_sum(64))], {"timeout": 0.2}, "the call ran longer than timeout=0.2 seconds"),
])
def test_budgets_end_the_call_with_a_fault(program, kwargs, message):
    t = Tav()
    p = t.prepare(program, ["v"], **kwargs)
    assert fault_message(p.evaluate, {}) == message
    assert repr(t) == "Machine { vars: {} }"


def test_steps_up_to_the_budget_run():
    # One addition of two leaves is one step; the budget allows exactly as many.
    program = [let(f"x{i}", add(lit(i), lit(1))) for i in range(50)]
    assert Tav().prepare(program, ["x49"], max_steps=10**6).evaluate({}) == (50,)
    counts = []
    for steps in range(1, 200):
        try:
            Tav().prepare(program, ["x49"], max_steps=steps).evaluate({})
        except BaseException as e:  # noqa: BLE001 - FaultException
            assert type(e) is FaultException
            continue
        counts.append(steps)
    # Every budget from the first that suffices suffices.
    assert counts and counts == list(range(counts[0], 200))


BUDGET_IN_A_THREAD = """
    import threading, time
    from tavexec import Expr, Statement, Tav
    from tavtext import fault_class
    let, ident = Statement.let, Expr.ident
    e = Expr.literal(1)
    for _ in range(64):
        e = Expr.binary_op(e, "+", e)
    programs = {{
        "timeout": ([let("w", e)], dict(timeout=0.5)),
        "max_size": ([let("v", Expr.literal(0))]
                     + [let("v", Expr.vector([ident("v"), ident("v")]))] * 60, dict(max_size=10**6)),
    }}
    program, limits = programs[{which!r}]
    p = Tav().prepare(program, [], **limits)
    out = []
    def work():
        start = time.monotonic()
        try:
            p.evaluate({{}})
        except fault_class() as f:
            out.append((str(f), time.monotonic() - start))
    {run}
    message, took = out[0]
    print(message)
    print(took < 5)
"""


@pytest.mark.parametrize("which", ["timeout", "max_size"])
@pytest.mark.parametrize("where", ["worker", "main"])
def test_budgets_hold_in_any_thread(which, where):
    run = ("t = threading.Thread(target=work); t.start(); t.join()" if where == "worker"
           else "work()")
    proc = run_python(BUDGET_IN_A_THREAD.format(which=which, run=run),
                      env={"TAVEXEC_REPORT": "0"}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    want = {"timeout": "the call ran longer than timeout=0.5 seconds",
            "max_size": "a value grew past max_size=1000000 elements"}[which]
    assert proc.stdout.splitlines() == [want, "True"]


@pytest.mark.parametrize("read", ["get", "repr", "callback", "result"])
def test_a_value_too_large_to_build_fails_at_once_with_memory_error(read):
    t = Tav()
    t.run(doubling(50))
    calls = []
    if read == "get":
        action = lambda: t.get("v")  # noqa: E731
    elif read == "repr":
        action = lambda: repr(t)  # noqa: E731
    elif read == "callback":
        action = lambda: t.run([Statement.fn("f", lambda v: calls.append(v)),  # noqa: E731
                                let("r", Expr.call("f", ident("v")))])
    else:
        action = lambda: t.prepare([], ["v"]).evaluate({})  # noqa: E731
    with pytest.raises(MemoryError):
        action()
    assert calls == []


def test_ctrl_c_ends_a_call_in_the_main_thread():
    proc = run_python(
        """
        import signal
        from tavexec import Expr, Statement, Tav
        e = Expr.literal(1)
        for _ in range(64):
            e = Expr.binary_op(e, "+", e)
        p = Tav().prepare([Statement.let("w", e)], ["w"], max_steps=2**62)
        signal.signal(signal.SIGALRM, signal.default_int_handler)  # raises KeyboardInterrupt
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            p.evaluate({})
        except KeyboardInterrupt:
            print("interrupted")
        """,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "interrupted\n"


def test_one_program_from_many_threads():
    t = Tav()
    t.run([Statement.fn("slow", lambda v: v + 1)])  # a callback lets other threads in
    program = [let("y", Expr.call("slow", mul(ident("x"), lit(3)))),
               let("z", add(ident("y"), ident("x")))]
    p = t.prepare(program, ["y", "z"])
    want = {x: (3 * x + 1, 4 * x + 1) for x in range(10_000)}
    barrier = threading.Barrier(8)
    wrong = []

    def work(offset):
        barrier.wait()
        for x in range(offset, 10_000, 8):
            if p.evaluate({"x": x}) != want[x]:
                wrong.append(x)
        got = p.evaluate_many({"x": list(range(offset, 10_000, 8))})
        wrong.extend(x for x, g in zip(range(offset, 10_000, 8), got) if g != want[x])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert wrong == []
    assert repr(t).count("PyTavFn") == 1  # nothing else bound in the interpreter


def test_the_prepared_program_keeps_its_interpreter_and_is_collected():
    import gc
    import sys

    t = Tav()
    before = sys.getrefcount(t)
    p = t.prepare([let("r", ident("k"))], ["r"])
    assert sys.getrefcount(t) == before + 1
    t.run([let("k", lit(5))])
    del t
    assert p.evaluate({}) == (5,)  # the interpreter lives on in the program
    # A cycle through a callback that holds the prepared program is collected.
    freed = []

    class Marker:
        def __del__(self):
            freed.append(True)

    t2 = Tav()
    holder = {"marker": Marker()}
    t2.run([Statement.fn("f", lambda v: holder)])
    holder["p"] = t2.prepare([], [])
    del t2, holder
    gc.collect()
    assert freed == [True]
    # So is one through a function that the program's own statements bind,
    # in the flat form and in the tree walker (a program too large to flatten).
    for padding in (0, 70_000):
        freed.clear()
        holder = {"marker": Marker()}
        program = [Statement.fn("g", lambda v: holder)] + [let("pad", lit(0))] * padding
        holder["p"] = Tav().prepare(program, [])
        del program, holder
        gc.collect()
        assert freed == [True], padding


# ---- what a call reads, and in which order ----------------------------------------

def test_a_variable_is_read_before_the_operands_after_it():
    # `missing + (1 + "s")`: the unbound name faults, not the addition after it;
    # `[missing, boom(1)]`: the callback never runs.
    calls = []
    t = Tav()
    t.run([Statement.fn("boom", lambda v: calls.append(v))])
    programs = [[let("r", add(ident("missing"), add(lit(1), lit("s"))))],
                [let("r", Expr.vector([ident("missing"), Expr.call("boom", lit(1))]))],
                [let("r", Expr.equals(ident("missing"), Expr.call("boom", lit(1))))]]
    for program in programs:
        assert fault_message(t.prepare(program, ["r"]).evaluate, {}) == NOT_FOUND + 'S("missing")'
    assert calls == []


def test_the_interpreters_bindings_are_read_when_the_call_reads_them():
    t = Tav()
    t.run([let("rate", lit(2)),
           Statement.fn("raise_rate", lambda v: t.run([let("rate", lit(v))]) or v)])
    program = [let("before", ident("rate")), let("x", Expr.call("raise_rate", lit(5))),
               let("after", ident("rate"))]
    p = t.prepare(program, ["before", "after"])
    assert p.evaluate({}) == (2, 5)
    t.run([let("rate", lit(7))])
    assert p.evaluate({}) == (7, 5)
    assert p.evaluate({"rate": 1}) == (1, 1)  # the record's value comes first


def test_a_batch_reads_what_a_callback_bound_for_the_records_after_it():
    # A callback binds a constant and a function anew in the interpreter: the
    # next record reads the new ones, though the program read the old ones.
    t = Tav()

    def set_scale(k):
        t.run([let("base", lit(k)), Statement.fn("scaled", lambda x: x * k)])
        return k

    t.run([let("base", lit(0)), Statement.fn("scaled", lambda x: x),
           Statement.fn("set_scale", set_scale)])
    program = [let("b", ident("base")), let("s", Expr.call("scaled", lit(10))),
               let("k", Expr.call("set_scale", ident("next")))]
    p = t.prepare(program, ["b", "s"])
    assert p.evaluate_many([{"next": 2}, {"next": 3}, {"next": 4}]) == [(0, 10), (2, 20), (3, 30)]
    assert p.evaluate({"next": 5}) == (4, 40)


def test_a_call_keeps_nothing_of_the_interpreter_once_it_ends():
    # A function the program called, bound anew after the calls, is freed:
    # no frame kept for the next call holds it.
    t = Tav()
    price = lambda x: x  # noqa: E731 - a function object to watch
    t.run([Statement.fn("price", price)])
    p = t.prepare([let("p", Expr.call("price", ident("x")))], ["p"])
    assert p.evaluate_many([{"x": 1}, {"x": 2}]) == [(1,), (2,)]
    assert p.evaluate({"x": 3}) == (3,)
    gone = weakref.ref(price)
    del price
    t.run([Statement.fn("price", lambda x: -x)])
    assert gone() is None
    assert p.evaluate({"x": 3}) == (-3,)


@pytest.mark.parametrize("change, want", [
    (lambda records: records.append({"x": 4}), [(1,), (2,), (3,), (4,)]),
    (lambda records: records.clear(), [(1,)]),
    (lambda records: records.pop(), [(1,), (2,)]),
])
def test_a_list_of_records_changed_by_a_function_the_rules_call(change, want):
    # The list is read as it stands at each step, as Python's own loops read it.
    records = [{"x": 1}, {"x": 2}, {"x": 3}]

    def seen(x):
        if x == 1:
            change(records)

    t = Tav()
    t.run([Statement.fn("seen", seen)])
    p = t.prepare([let("s", Expr.call("seen", ident("x")))], ["x"])
    assert p.evaluate_many(records) == want


def test_texts_come_back_as_given_through_many_records():
    # Texts short and long, ASCII and not, more of them than are kept with
    # their values, passed to a function and returned as results: each comes
    # back equal to the text given with its own record.
    seen = []

    def echo(v):
        seen.append(v)
        return v

    t = Tav()
    t.run([Statement.fn("echo", echo)])
    p = t.prepare([let("back", Expr.call("echo", ident("s")))], ["s", "back"])
    texts = [f"{prefix}{i}" for i in range(600) for prefix in ("t", "é-", "x" * 70)]
    rows = [{"s": s} for s in texts + texts[::-1]]
    assert p.evaluate_many(rows) == [(r["s"], r["s"]) for r in rows]
    assert seen == [r["s"] for r in rows]


def test_records_with_more_keys_than_are_kept_in_changing_orders():
    # 100 keys, more than the keys remembered between records, listed in a
    # new order by each record: each name still gets its own record's value.
    names = [f"k{i}" for i in range(100)] + list(range(20))
    total = functools.reduce(add, [ident(n) for n in names])
    p = Tav().prepare([let("total", total)], ["total", "k7", 3])
    rng = random.Random(7)
    rows = []
    for r in range(50):
        order = names[:]
        rng.shuffle(order)
        rows.append({n: rng.randrange(1000) + r for n in order})
    want = [(sum(row.values()), row["k7"], row[3]) for row in rows]
    assert p.evaluate_many(rows) == want
    assert [p.evaluate(row) for row in rows] == want


def test_keys_the_program_does_not_use_are_not_read():
    p = Tav().prepare([let("r", add(ident("a"), lit(1)))], ["r", "kept"])
    assert p.evaluate({"a": 1, "kept": 2, "extra": object(), 99: object()}) == (2, 2)
    assert p.evaluate_many({"a": [1, 2], "kept": [0, 0], "extra": [object()] * 2}) == [(2, 0), (3, 0)]
    with pytest.raises(TypeError):
        p.evaluate({"a": object()})
    with pytest.raises(TypeError):
        p.evaluate({"kept": object(), "a": 1})


@pytest.mark.parametrize("program, want", [
    # 2**20 additions from 21 nodes: run as a tree, not flattened.
    ([let("w", shared_sum(20))], 2**20),
    # Nested deeper than a flat program is made for.
    ([let("w", lit(True))] + [let("w", Expr.not_(ident("w")))] * 3 +
     [let("w", deep_not(ident("w"), 6001))], True),
])
def test_programs_of_any_shape_give_what_run_gives(program, want):
    t = Tav()
    t.run(program)
    assert t.get("w") == want
    p = Tav().prepare(program, ["w"])
    assert p.evaluate({}) == (want,)
    assert p.evaluate_many([{}, {}]) == [(want,), (want,)]


# ---- every program and record as a fresh interpreter runs them -----------------

NAMES = ["a", "b", "k"]


def bits_float(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


# The values where a shortcut for a common case may compute differently from
# the operation it stands for: NaNs of both signs and with payloads (a
# signalling one among them), both zeros, the Int limits, Ints and Floats.
FLOATS = [0.0, -0.0, 1.5, -2.5, 1e308, float("inf"), -float("inf"), float("nan"), -float("nan"),
          bits_float(0x7FF8000000000123), bits_float(0xFFF8000000000456), bits_float(0x7FF0000000000001)]
INTS = st.one_of(st.integers(-5, 5), st.sampled_from([2**63 - 1, -2**63, 2**63 - 2, -2**63 + 1]))
NUMBERS = st.one_of(INTS, st.sampled_from(FLOATS))
leaf = st.one_of(NUMBERS.map(lit), st.sampled_from(NAMES + ["missing"]).map(ident),
                 st.one_of(st.sampled_from([None, True]), st.text(max_size=12)).map(lit))
expressions = st.recursive(leaf, lambda inner: st.one_of(
    st.tuples(inner, st.sampled_from("+-*/"), inner).map(lambda t: Expr.binary_op(*t)),
    st.tuples(inner, inner).map(lambda t: Expr.equals(*t)),
    st.tuples(inner, inner).map(lambda t: Expr.less_than(*t)),
    st.tuples(inner, inner).map(lambda t: Expr.greater_than(*t)),
    inner.map(Expr.not_),
    st.tuples(st.sampled_from(["f", "g"]), inner).map(lambda t: Expr.call(*t)),
    st.lists(inner, max_size=3).map(Expr.vector),
), max_leaves=8)
statements = st.recursive(
    st.tuples(st.sampled_from(NAMES), expressions).map(lambda t: let(*t)),
    lambda inner: st.tuples(expressions, st.lists(inner, max_size=2),
                            st.lists(inner, max_size=2)).map(lambda t: Statement.if_(*t)),
    max_leaves=4)
records = st.dictionaries(st.sampled_from(NAMES), st.one_of(NUMBERS, st.text(max_size=12)))


def exact(value):
    """`value` with each float replaced by its bits, so that NaNs compare
    by sign and payload and -0.0 differs from 0.0."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, (tuple, list)):
        return type(value)(exact(v) for v in value)
    return value


def fault_outcome(e):
    return ("fault", str(e), e.path, exact(e.operands))


def outcome(action):
    try:
        return ("ok", exact(action()))
    except BaseException as e:  # noqa: BLE001 - FaultException
        if type(e) is not FaultException:
            raise
        return fault_outcome(e)


def interpreter():
    t = Tav()
    t.run([let("k", lit(10)), Statement.fn("f", lambda v: [v]),
           Statement.fn("g", lambda v: 1 // v)])
    return t


NAN_TIMES_NAN = ([let("a", mul(ident("a"), lit(float("nan")))), let("b", Expr.less_than(ident("a"), lit(0)))],
                 [{"a": -float("nan")}, {"a": float("nan")}])


@settings(max_examples=150, deadline=None)
@given(st.lists(statements, max_size=5), st.lists(records, min_size=1, max_size=4))
@example(*NAN_TIMES_NAN)
@example([let("a", add(ident("a"), lit(bits_float(0xFFF8000000000456)))),
          let("b", Expr.binary_op(lit(-0.0), "-", ident("b"))),
          let("k", Expr.binary_op(ident("b"), "*", lit(2**63 - 1)))],
         [{"a": bits_float(0x7FF8000000000123), "b": 0.0}, {"a": 1, "b": -0.0}, {"a": "s", "b": 2}])
def test_evaluate_is_a_fresh_interpreter_with_the_record_bound(program, rows):
    shared = interpreter()
    before = repr(shared)
    p = shared.prepare(program, NAMES)

    def as_outcome(got):
        return fault_outcome(got) if isinstance(got, BaseException) else ("ok", exact(got))

    wants = []
    for row in rows:
        def fresh():
            t = interpreter()
            t.run([let(k, lit(v)) for k, v in row.items()])
            t.run(program)
            return tuple(t.get(n) for n in NAMES)
        want = outcome(fresh)
        assert outcome(lambda: p.evaluate(row)) == want
        assert as_outcome(p.evaluate_many([row], faults="collect")[0]) == want
        wants.append(want)
    # One batch: no record sees what the records before it bound, faulting or not.
    assert [as_outcome(got) for got in p.evaluate_many(rows, faults="collect")] == wants
    assert repr(shared) == before


# ---- where a fault happened --------------------------------------------------------

@pytest.mark.parametrize(("program", "path"), [
    ([let("a", lit(1)), let("b", add(ident("a"), ident("c")))], (1, "value", "right")),
    ([let("v", Expr.vector([lit(1), add(lit(1), ident("c"))]))], (0, "value", "items", 1, "right")),
    ([let("r", Expr.call("nowhere", ident("a")))], (0, "value")),  # the call, whose function is unbound
    ([let("r", Expr.call("f", ident("c")))], (0, "value", "argument")),
    ([let("r", Expr.call("f", lit(0)))], (0, "value")),  # the callback fails
    ([let("r", Expr.not_(ident("a")))], (0, "value")),  # not of an Int
    ([Statement.if_(ident("a"), [], [])], (0, "condition")),
    ([Statement.if_(Expr.less_than(ident("a"), lit("s")), [], [])], (0, "condition")),
    ([Statement.if_(Expr.equals(ident("a"), lit(1)), [let("x", lit(1))],
                    [let("x", ident("c"))])], None),  # the then branch runs: no fault
    ([Statement.if_(Expr.equals(ident("a"), lit(2)), [let("x", lit(1))],
                    [let("y", lit(0)), let("x", Expr.greater_than(ident("c"), lit(1)))])],
     (0, "otherwise", 1, "value", "left")),
    ([let("x", ident("c"))], (0, "value")),
])
def test_a_fault_carries_the_path_to_the_node_that_raised_it(program, path):
    t = Tav()
    t.run([Statement.fn("f", lambda v: 1 // v)])
    record = {"a": 1}
    prepared = t.prepare(program, [])
    fresh = Tav()
    fresh.run([Statement.fn("f", lambda v: 1 // v), let("a", lit(1))])
    outcomes = [outcome(lambda: prepared.evaluate(record)), outcome(lambda: fresh.run(program))]
    collected = prepared.evaluate_many([record], faults="collect")[0]
    if path is None:
        assert [o[0] for o in outcomes] == ["ok", "ok"] and collected == ()
    else:
        assert [o[2] for o in outcomes] + [collected.path] == [path, path, path]


def test_a_fault_without_a_place_has_no_path():
    t = Tav()
    with pytest.raises(FaultException) as info:
        t.get("missing")
    assert info.value.path is None
    assert FaultException.path is None
