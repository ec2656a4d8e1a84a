"""Batches of records through a prepared program: what a column may be, a batch
that Ctrl-C or a callback's interruption ends, a thread ended inside a batch
at the interpreter's exit, and a record's values converted within the budgets.
Cases where the failure is a hang or a crash run in a child process.
"""

import pytest

from support import Expr, FaultException, Statement, Tav, finished, run_python

let, lit, ident, call = Statement.let, Expr.literal, Expr.ident, Expr.call


def counting_program(calls):
    t = Tav()
    t.run([Statement.fn("f", lambda v: calls.append(v) or v)])
    return t.prepare([let("r", call("f", ident("x")))], ["r"])


# ---- columns ---------------------------------------------------------------------

@pytest.mark.parametrize(("column", "type_name"), [
    ("bob", "str"),
    ({"b", "o"}, "set"),
    ({"b": 1, "o": 2}, "dict"),
    (5, "int"),
    (iter([1, 2]), "list_iterator"),
    (frozenset([1]), "frozenset"),
])
def test_a_column_must_be_a_sequence_other_than_a_str(column, type_name):
    calls = []
    p = counting_program(calls)
    for columns in ({"x": [1], "y": column}, {"y": column, "x": [1]}):  # used or not, before or after
        with pytest.raises(TypeError) as info:
            p.evaluate_many(columns)
        assert str(info.value) == (
            f"column 'y' must be a sequence of values other than a str, not {type_name}")
    assert calls == []  # refused before any record ran


def test_columns_of_any_sequence_still_run():
    class Row(list):
        pass

    p = counting_program([])
    for column in ([1, 2], (1, 2), range(1, 3), Row([1, 2]), b"\x01\x02"):
        assert p.evaluate_many({"x": column}) == [(1,), (2,)]
    # A vector in a column is still one value of one record.
    assert p.evaluate_many({"x": [["a", "b"]]}) == [(["a", "b"],)]


# ---- interruptions ----------------------------------------------------------------

ENDLESS_BATCH = """
import itertools, signal
from tavexec import Expr, Statement, Tav
p = Tav().prepare({program}, ["x"])
records = {records}

def stop(signum, frame):
    raise {raised}("stopped")

signal.signal(signal.SIGALRM, stop)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    p.evaluate_many(records, faults={faults!r})
    print("finished")
except BaseException as e:
    print(type(e).__name__, str(e), getattr(e, "__notes__", None))
"""


@pytest.mark.parametrize("faults", ["raise", "collect"])
@pytest.mark.parametrize(("records", "raised"), [
    ("itertools.repeat({'x': 1})", "KeyboardInterrupt"),  # no Python code runs per record
    ("[{'x': 1}] * 3_000_000", "KeyboardInterrupt"),
    ("itertools.repeat({'x': 1})", "ValueError"),  # whatever the handler raises
])
def test_a_signal_ends_a_batch_between_records(records, raised, faults):
    # The batch would run for ever (or for long), and its records run no
    # instruction (the result is the record's value): it ends only if the
    # signal handler runs between records.
    lines = finished(ENDLESS_BATCH.format(program="[]", records=records, raised=raised,
                                          faults=faults), timeout=60)
    assert lines == [f"{raised} stopped None"]


def stop_at(stop, when):
    def f(v):
        if v == when:
            raise stop
        return v
    return f


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit(2)], ids=["ctrl-c", "exit"])
def test_an_interrupted_callback_ends_a_collecting_batch(stop):
    calls = []
    t = Tav()
    t.run([Statement.fn("f", lambda v: calls.append(v) or stop_at(stop, 2)(v)),
           Statement.fn("g", stop_at(ValueError("bad"), 1))])
    p = t.prepare([let("r", call("g", call("f", ident("x"))))], ["r"])
    with pytest.raises(FaultException) as info:
        p.evaluate_many({"x": [0, 1, 2, 3, 4]}, faults="collect")
    # As with faults="raise": the fault of the record, which names the interruption.
    assert info.value.__notes__ == ["while evaluating record 2 (counted from 0)"]
    name = stop.__name__ if isinstance(stop, type) else type(stop).__name__
    assert f"PythonError {{ type: <class '{name}'>" in str(info.value)
    assert calls == [0, 1, 2]
    # An ordinary error of a callback is still a collected fault, and an
    # interruption of an earlier batch does not count against a later one.
    got = p.evaluate_many({"x": [0, 1]}, faults="collect")
    assert got[0] == (0,) and isinstance(got[1], FaultException)


def test_ctrl_c_in_a_callback_of_a_collecting_batch_ends_it():
    lines = finished(
        """
        import itertools, signal, time
        from tavexec import Expr, Statement, Tav
        t = Tav()
        t.run([Statement.fn("nap", lambda v: time.sleep(0.001) or v)])
        p = t.prepare([Statement.let("r", Expr.call("nap", Expr.ident("x")))], ["r"])
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            p.evaluate_many(itertools.repeat({"x": 1}), faults="collect")
            print("finished")
        except BaseException as e:
            print(type(e).__name__, "KeyboardInterrupt" in str(e))
        """,
        timeout=60,
    )
    # The signal lands in the callback (a fault naming it) or between records.
    assert lines in (["FaultException True"], ["KeyboardInterrupt False"])


# ---- a thread ended at exit inside a batch ---------------------------------------

@pytest.mark.parametrize("records", [
    "[{'x': [i]} for i in range(20)]",
    "{'x': [[i] for i in range(20)]}",
    "({'x': [i]} for i in range(20))",
    "[Rec({'x': [i]}) for i in range(20)]",
])
def test_exit_while_a_daemon_thread_runs_a_batch(records):
    # The interpreter ends the thread when its callback wakes up: whatever the
    # batch holds must not be released without the interpreter lock.
    code = f"""
        import threading, time
        from collections.abc import Mapping
        from tavexec import Expr, Statement, Tav

        class Rec(Mapping):
            def __init__(self, d): self.d = d
            def __getitem__(self, k): return self.d[k]
            def __iter__(self): return iter(self.d)
            def __len__(self): return len(self.d)

        t = Tav()
        t.run([Statement.fn("nap", lambda v: time.sleep(0.002) or v)])
        p = t.prepare([Statement.let("r", Expr.call("nap", Expr.ident("x")))], ["r"])

        def loop():
            while True:
                p.evaluate_many({records}, faults="collect")

        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.05)
        print("exit")
        """
    for _ in range(5):
        proc = run_python(code, timeout=60)
        assert (proc.returncode, proc.stdout) == (0, "exit\n"), proc.stderr[-3000:]


# ---- a record's values within the budgets ----------------------------------------

SHARED_VALUE = """
import json
from tavexec import Expr, Statement, Tav
let, lit, ident = Statement.let, Expr.literal, Expr.ident

class Part(list):  # a list subclass: converted by its own iteration
    pass

def shared(levels, kind=list):
    v = kind([1])
    for _ in range(levels):
        v = kind([v, v])
    return v

def outcome(action):
    try:
        return ["ok", action()[0]]
    except BaseException as e:
        return [type(e).__name__, str(e)]

def prepare(**budgets):
    # x is read, not given back: only the conversion of the record's value counts.
    return Tav().prepare([let("y", ident("x")), let("r", lit(0))], ["r"], **budgets)
"""


@pytest.mark.parametrize(("value", "budgets", "want"), [
    ("shared(60)", "max_size=1000",
     ["FaultException", "a value grew past max_size=1000 elements"]),
    ("shared(60)", "max_size=1000, timeout=1",
     ["FaultException", "a value grew past max_size=1000 elements"]),
    ("shared(40, Part)", "timeout=0.3",
     ["FaultException", "the call ran longer than timeout=0.3 seconds"]),
    ("shared(60)", "", ["MemoryError", ""]),
    ("shared(8)", "max_size=1000", ["ok", 0]),  # 2**8 elements: within the budget
])
@pytest.mark.parametrize("through", ["evaluate", "records", "columns"])
def test_a_records_value_counts_against_the_budgets(value, budgets, want, through):
    call = {"evaluate": "p.evaluate({'x': v})",
            "records": "p.evaluate_many([{'x': v}])[0]",
            "columns": "p.evaluate_many({'x': [v]})[0]"}[through]
    lines = finished(SHARED_VALUE + f"""
p = prepare({budgets})
v = {value}
print(json.dumps(outcome(lambda: {call})))
""", timeout=60)
    assert [__import__("json").loads(line) for line in lines] == [want]


def test_a_value_that_shares_its_parts_converts_to_the_same_value():
    inner = [1, [2.5, "s"]]
    p = Tav().prepare([let("y", ident("x"))], ["y"])
    assert p.evaluate({"x": [inner, (inner, inner), inner]}) == (
        [[1, [2.5, "s"]], [[1, [2.5, "s"]], [1, [2.5, "s"]]], [1, [2.5, "s"]]],)


def test_a_part_changed_by_a_hook_is_read_again():
    # The second time `inner` is met a hook has changed it: its value is made again.
    inner = [1]

    class Grows:
        def __index__(self):
            inner.append(9)
            return 5

    p = Tav().prepare([let("y", ident("x"))], ["y"])
    assert p.evaluate({"x": [inner, Grows(), inner]}) == ([[1], 5, [1, 9]],)


# ---- the budgets' own values -------------------------------------------------------

@pytest.mark.parametrize(("budgets", "error", "message"), [
    ({"timeout": -10**400}, ValueError, f"timeout must be more than 0 seconds, not {-10**400}"),
    ({"timeout": -1.5}, ValueError, "timeout must be more than 0 seconds, not -1.5"),
    ({"timeout": float("-inf")}, ValueError, "timeout must be more than 0 seconds, not -inf"),
    ({"timeout": True}, TypeError, "timeout must be a number of seconds or None, not bool"),
    ({"timeout": 1j}, TypeError, "timeout must be a number of seconds or None, not complex"),
    ({"max_steps": -10**400}, ValueError, f"max_steps must be at least 1, not {-10**400}"),
    ({"max_size": float("inf")}, TypeError, "max_size must be an int or None, not float"),
    ({"max_size": "5"}, TypeError, "max_size must be an int or None, not str"),
])
def test_bad_budgets_raise_type_or_value_errors(budgets, error, message):
    with pytest.raises(error) as info:
        Tav().prepare([], [], **budgets)
    assert str(info.value) == message


class Seconds(int):
    def __float__(self):
        raise OverflowError("not read")


@pytest.mark.parametrize("budgets", [
    {"timeout": 10**400},  # more seconds than any clock reaches: as inf
    {"timeout": float("inf")},
    {"timeout": Seconds(5)},  # an int is read by its value
    {"max_steps": 10**400, "max_size": 2**64},
])
def test_huge_budgets_are_no_practical_limit(budgets):
    p = Tav().prepare([let("r", Expr.binary_op(ident("x"), "+", lit(1)))], ["r"], **budgets)
    assert p.evaluate({"x": 1}) == (2,)
