"""Robustness of tavexec under hostile conditions: very deep trees and values,
self-containing data, re-entry up to the host's limits, wrong arguments of every
kind, threads, memory exhaustion and long runs.

Cases that could bring the interpreter down run in a child Python process. The
child must exit normally; it reports what it observed as one JSON object on its
last line of output, and the assertions are made here, in the parent.
"""

import json
import sys
import textwrap

import pytest

from support import (
    CALL_FAILED,
    IDENT_ENUM,
    LOCKED_CALL_FAILED,
    NOT_FOUND,
    SANITIZED,
    STR_REFUSAL,
    TOO_DEEP,
    Expr,
    FaultException,
    Index,
    ListFailingAtTheEnd,
    ListWithBadIter,
    Statement,
    StrSub,
    Tav,
    argument_refusal,
    check_message,
    finished,
)

needs_plain_build = pytest.mark.skipif(
    SANITIZED,
    reason="under the sanitizer runtime, address-space limits and RSS figures mean nothing "
    "(it reserves terabytes and keeps freed memory in quarantine) and a failed `new` "
    "aborts instead of throwing std::bad_alloc",
)

NOT_BOOLEAN = "The not expression must be used on a boolean value"


def _message_of(fn):
    try:
        fn()
    except BaseException as e:  # noqa: BLE001 - faults derive from BaseException
        return type(e), str(e)
    raise AssertionError("expected a failure")


# --- child processes ------------------------------------------------------------

CHILD_PRELUDE = """\
import json, sys
from tavexec import Expr, Statement, Tav

def outcome(fn, *args):
    try:
        value = fn(*args)
    except BaseException as e:
        return [type(e).__name__, str(e)]
    try:
        json.dumps(value)
    except (TypeError, ValueError, RecursionError):
        value = repr(value)[:200]
    return ["ok", value]

def shape(value):
    # [nesting depth along the last element, innermost value]
    depth = 0
    while isinstance(value, list) and value:
        depth += 1
        value = value[-1]
    return [depth, value]

res = {}
"""


def child(code, *, setup="", timeout=600, **options):
    """Runs `code` in a fresh interpreter of this Python (see support.finished for
    the options) and returns `res`, the dict it filled. `setup` runs before
    tavexec is imported."""
    script = (
        textwrap.dedent(setup)
        + CHILD_PRELUDE
        + textwrap.dedent(code)
        + "\nprint(json.dumps(res))\n"
    )
    return json.loads(finished(script, timeout=timeout, **options)[-1])


# --- depth: trees ----------------------------------------------------------------

# Sanitized builds use several times more native stack per level.
DEPTH_SCALE = 4 if SANITIZED else 1

# name: (seed, one level, depth, expected [nesting, innermost value] of r). The
# depths run within the main thread's stack.
TREE_CHAINS = {
    "not_": ("Expr.literal(True)", "Expr.not_(e)", 2500, lambda d: [0, d % 2 == 0]),
    "binary_op": ("Expr.literal(0)", "Expr.binary_op(e, '+', Expr.literal(1))", 1500,
                  lambda d: [0, d]),
    "equals": ("Expr.literal(True)", "Expr.equals(e, Expr.literal(True))", 1500,
               lambda d: [0, True]),
    "call": ("Expr.literal(0)", "Expr.call('inc', e)", 2000, lambda d: [0, d]),
    "vector": ("Expr.literal('bottom')", "Expr.vector([Expr.literal(None), e])", 2000,
               lambda d: [d, "bottom"]),
    "if_": (
        "Statement.let('r', Expr.literal('bottom'))",
        "Statement.if_(Expr.literal(True), [e], [Statement.let('r', Expr.literal('wrong'))])",
        1200,
        lambda d: [0, "bottom"],
    ),
}


@pytest.mark.parametrize("kind", TREE_CHAINS)
def test_deep_tree_is_built_copied_run_twice_and_dropped(kind):
    seed, step, depth, expected = TREE_CHAINS[kind]
    depth //= DEPTH_SCALE
    program = "[e]" if kind == "if_" else "[Statement.let('r', e)]"
    res = child(
        f"""
        e = {seed}
        for _ in range({depth}):
            e = {step}
        t = Tav()
        t.run([Statement.fn('inc', lambda x: x + 1)])
        prog = {program}
        res['first'] = outcome(t.run, prog)
        res['r1'] = shape(t.get('r'))
        t.run([Statement.let('r', Expr.literal(None))])
        res['second'] = outcome(t.run, prog)
        res['r2'] = shape(t.get('r'))
        del prog, e
        del t
        res['dropped'] = True
        """
    )
    assert res["first"] == ["ok", None]
    assert res["second"] == ["ok", None]
    assert res["r1"] == expected(depth)
    assert res["r2"] == expected(depth)
    assert res["dropped"]


def test_fault_at_the_bottom_of_a_deep_tree_unwinds_and_keeps_earlier_binds():
    res = child(
        f"""
        e = Expr.literal(1)
        for _ in range({2500 // DEPTH_SCALE}):
            e = Expr.not_(e)
        t = Tav()
        res['run'] = outcome(t.run, [
            Statement.let('before', Expr.literal('kept')),
            Statement.let('r', e),
            Statement.let('after', Expr.literal('never')),
        ])
        res['before'] = outcome(t.get, 'before')
        res['r'] = outcome(t.get, 'r')[0]
        res['after'] = outcome(t.get, 'after')[0]
        res['again'] = outcome(t.run, [Statement.let('before', Expr.literal('rebound'))])
        res['rebound'] = outcome(t.get, 'before')
        """
    )
    assert res["run"] == ["FaultException", NOT_BOOLEAN]
    assert res["before"] == ["ok", "kept"]
    assert res["r"] == res["after"] == "FaultException"
    assert res["again"] == ["ok", None]
    assert res["rebound"] == ["ok", "rebound"]


# Grows a chain to `limit` levels (or until a builder refuses); the tree is then run.
GROW_CHAINS = """
def grow(seed, step, limit=20000):
    e, built = seed(), 0
    while built < limit:
        try:
            e = step(e)
        except BaseException as ex:
            return e, built, [type(ex).__name__, str(ex)]
        built += 1
    return e, built, None

CHAINS = {
    'not_': (lambda: Expr.literal(True), Expr.not_, lambda d: [0, d % 2 == 0]),
    'vector': (lambda: Expr.literal(7), lambda e: Expr.vector([e]), lambda d: [d, 7]),
    'call': (lambda: Expr.literal(0), lambda e: Expr.call('inc', e), lambda d: [0, d]),
    'if_': (lambda: Statement.let('r', Expr.literal('bottom')),
            lambda s: Statement.if_(Expr.literal(True), [s], []), lambda d: [0, 'bottom']),
}

def exhaust(res):
    t = Tav()
    t.run([Statement.fn('inc', lambda x: x + 1)])
    for name, (seed, step, expect) in CHAINS.items():
        e, built, stop = grow(seed, step)
        t.run([Statement.let('r', Expr.literal(None))])
        ran = outcome(lambda: t.run([e] if name == 'if_' else [Statement.let('r', e)]))
        got = outcome(lambda: shape(t.get('r'))) if ran[0] == 'ok' else None
        res[name] = {'built': built, 'stop': stop, 'ran': ran, 'got': got, 'expect': expect(built)}
        del e
    res['small'] = outcome(t.run, [Statement.let('small', Expr.not_(Expr.literal(False)))])
    res['small_value'] = t.get('small')
"""


def _check_exhausted(res):
    for name in ("not_", "vector", "call", "if_"):
        chain = res[name]
        # Builders link the nodes of their operands, so any depth builds.
        assert chain["stop"] is None, (name, chain)
        assert chain["built"] == 20000, (name, chain)
        # Running recurses once per level: too deep for the stack, a clean fault.
        assert chain["ran"] == ["FaultException", TOO_DEEP], (name, chain)
    assert res["small"] == ["ok", None]
    assert res["small_value"] is True


def test_trees_deeper_than_a_small_main_thread_stack_build_and_fault_when_run():
    res = child(GROW_CHAINS + "\nexhaust(res)\n", stack_bytes=1 << 20)
    _check_exhausted(res)


def test_trees_on_a_thread_with_a_small_stack():
    res = child(
        GROW_CHAINS
        + """
import threading
deep = Expr.literal(True)
for _ in range(1500):
    deep = Expr.not_(deep)
prog = [Statement.let('r', deep)]
del deep

def on_small_stack():
    try:
        exhaust(res)
        t = Tav()
        # A tree built on the main thread is too deep to run on this one, and
        # the last reference to it is dropped here.
        res['foreign'] = outcome(t.run, prog)
        prog.clear()
        res['foreign_dropped'] = True
    except BaseException as e:
        res['error'] = repr(e)

threading.stack_size(256 * 1024)
th = threading.Thread(target=on_small_stack)
th.start()
th.join(300)
res['alive'] = th.is_alive()
"""
    )
    assert not res["alive"]
    assert "error" not in res, res["error"]
    _check_exhausted(res)
    assert res["foreign"] == ["FaultException", TOO_DEEP]
    assert res["foreign_dropped"]


# --- depth: Python data ------------------------------------------------------------

NESTED_DATA = {
    "list nested 100000 deep": "x = []\nfor _ in range(100_000):\n    x = [x]",
    "list that contains itself": "x = [1]\nx.append(x)",
    "list that contains itself through a tuple": "x = []\nx.append((0, x))",
    "sequence that contains itself": (
        "class Again:\n"
        "    def __len__(self): return 1\n"
        "    def __getitem__(self, i):\n"
        "        if i: raise IndexError(i)\n"
        "        return self\n"
        "x = Again()"
    ),
}

AFTERWARDS = """
t = Tav()
res['after'] = outcome(t.run, [Statement.let('fine', Expr.literal([1, [2.5, None]]))])
res['fine'] = t.get('fine')
"""


@pytest.mark.parametrize("limit", [None, 1_000_000], ids=["default limit", "limit 10**6"])
@pytest.mark.parametrize("data", NESTED_DATA)
def test_nested_or_self_containing_data_given_to_literal(data, limit):
    # A fresh process: the first error the module ever handles may be this one.
    setup = f"import sys\nsys.setrecursionlimit({limit})\n" if limit else ""
    res = child(
        NESTED_DATA[data]
        + "\nres['literal'] = outcome(Expr.literal, x)[0]\n"
        + "res['nested'] = outcome(Expr.literal, [[0], x])[0]\n"
        + AFTERWARDS,
        setup=setup,
    )
    assert res["literal"] == "RecursionError"
    assert res["nested"] == "RecursionError"
    assert res["after"] == ["ok", None]
    assert res["fine"] == [1, [2.5, None]]


@pytest.mark.parametrize("data", NESTED_DATA)
def test_nested_or_self_containing_data_returned_from_a_callback(data):
    res = child(
        NESTED_DATA[data]
        + """
def give(_):
    return x
t0 = Tav()
res['run'] = outcome(t0.run, [
    Statement.fn('give', give),
    Statement.let('kept', Expr.literal('yes')),
    Statement.let('r', Expr.call('give', Expr.literal(None))),
])
res['kept'] = t0.get('kept')
res['r'] = outcome(t0.get, 'r')[0]
"""
        + AFTERWARDS
    )
    kind, message = res["run"]
    assert kind == "FaultException"
    assert message.startswith(LOCKED_CALL_FAILED + "PythonError { type: <class 'RecursionError'>")
    assert res["kept"] == "yes"
    assert res["r"] == "FaultException"
    assert res["after"] == ["ok", None]
    assert res["fine"] == [1, [2.5, None]]


REENTRY = """
import sys, threading
sys.tracebacklimit = 2          # each level prints the resumed fault's traceback
t = Tav()
seen = {'depth': 0, 'unwound': 0}

def again(n):
    seen['depth'] = max(seen['depth'], n)
    try:
        t.run([Statement.let('depth', Expr.call(
            'again', Expr.binary_op(Expr.literal(n), '+', Expr.literal(1))))])
    except BaseException:
        seen['unwound'] += 1
        raise
    return n

def main():
    t.run([Statement.fn('again', again), Statement.let('before', Expr.literal('kept'))])
    res['outer'] = outcome(t.run, [Statement.let('depth', Expr.call('again', Expr.literal(1)))])
    res.update(seen)
    res['before'] = t.get('before')
    res['depth_bound'] = outcome(t.get, 'depth')[0]
    res['after'] = outcome(t.run, [Statement.let('later', Expr.literal(2))])
    res['later'] = t.get('later')
"""


@pytest.mark.parametrize("limit", [None, 100_000], ids=["default limit", "limit 100000"])
@pytest.mark.parametrize("where", ["main thread", "thread with 256 KiB stack"])
def test_run_reentered_through_callbacks_until_a_limit(where, limit):
    code = REENTRY + (f"sys.setrecursionlimit({limit})\n" if limit else "")
    if where == "main thread":
        code += "main()\n"
    else:
        code += (
            "threading.stack_size(256 * 1024)\n"
            "th = threading.Thread(target=main)\nth.start()\nth.join(300)\n"
            "res['alive'] = th.is_alive()\n"
        )
    res = child(code)
    assert not res.get("alive")
    kind, message = res["outer"]
    assert kind == "FaultException"
    host_limit = CALL_FAILED + "PythonError { type: <class 'RecursionError'>"
    if where == "main thread":
        assert message == TOO_DEEP or message.startswith(host_limit), message
    else:
        assert message == TOO_DEEP
    assert res["depth"] > 1
    assert res["unwound"] == res["depth"]  # every level saw the fault pass
    assert res["before"] == "kept"
    assert res["depth_bound"] == "FaultException"
    assert res["after"] == ["ok", None]
    assert res["later"] == 2


@pytest.mark.parametrize("shape", ["[x]", "[x, x]"])
def test_value_nested_a_million_deep(shape):
    items = "[Expr.ident('x')]" if shape == "[x]" else "[Expr.ident('x'), Expr.ident('x')]"
    res = child(
        f"""
        t = Tav()
        t.run([Statement.let('x', Expr.literal([])), Statement.fn('f', lambda v: 'called')])
        step = [Statement.let('x', Expr.vector({items}))]
        for _ in range(1_000_000):
            t.run(step)
        res['get'] = outcome(t.get, 'x')
        res['repr'] = outcome(repr, t)
        res['equals'] = outcome(t.run, [Statement.let('e', Expr.equals(Expr.ident('x'), Expr.ident('x')))])
        res['call'] = outcome(t.run, [Statement.let('c', Expr.call('f', Expr.ident('x')))])
        res['usable'] = outcome(t.run, [Statement.let('y', Expr.vector([Expr.literal(1)]))])
        res['y'] = t.get('y')
        # Dropping the value: first by rebinding, then with the interpreter.
        t.run([Statement.let('keep', Expr.ident('x'))])
        t.run([Statement.let('x', Expr.literal(0))])
        res['rebound'] = t.get('x')
        del t
        res['dropped'] = True
        """
    )
    for key in ("get", "repr", "equals", "call"):
        assert res[key] == ["FaultException", TOO_DEEP], (key, res[key])
    assert res["usable"] == ["ok", None]
    assert res["y"] == [1]
    assert res["rebound"] == 0
    assert res["dropped"]


# --- bad input everywhere ------------------------------------------------------------


E = Expr.literal(1)
S_OK = Statement.let("s", Expr.literal(1))


def _run_value(stmt):
    t = Tav()
    t.run([stmt])
    return t.get("s")


@pytest.fixture
def spied():
    """An interpreter with a few bindings and a statement whose run would be seen."""
    t = Tav()
    calls = []

    def spy(x):
        calls.append(x)
        return x

    t.run([
        Statement.fn("spy", spy),
        Statement.let("n", Expr.literal([1, 2.5, "three", None, True])),
        Statement.let(7, Expr.literal(-7)),
    ])
    seen = Statement.let("n", Expr.call("spy", Expr.literal("changed")))
    return t, seen, calls


TAV_CASES = {
    "Tav positional": (lambda t, s: Tav(1), TypeError,
                       "Tav.__new__() takes 0 positional arguments but 1 was given"),
    "Tav keyword": (lambda t, s: Tav(x=1), TypeError,
                    "Tav.__new__() got an unexpected keyword argument 'x'"),
    "run nothing": (lambda t, s: t.run(), TypeError,
                    "Tav.run() missing 1 required positional argument: 'stmts'"),
    "run two": (lambda t, s: t.run([s], [s]), TypeError,
                "Tav.run() takes 1 positional arguments but 2 were given"),
    "run repeated": (lambda t, s: t.run([s], stmts=[s]), TypeError,
                     "Tav.run() got multiple values for argument 'stmts'"),
    "run str": (lambda t, s: t.run("abc"), TypeError, f"argument 'stmts': {STR_REFUSAL}"),
    "run str subclass": (lambda t, s: t.run(StrSub("")), TypeError, f"argument 'stmts': {STR_REFUSAL}"),
    "run generator": (lambda t, s: t.run(x for x in [s]), TypeError,
                      "argument 'stmts': 'generator' object cannot be converted to 'Sequence'"),
    "run iterator": (lambda t, s: t.run(iter([s])), TypeError,
                     "argument 'stmts': 'list_iterator' object cannot be converted to 'Sequence'"),
    "run set": (lambda t, s: t.run({s}), TypeError,
                "argument 'stmts': 'set' object cannot be converted to 'Sequence'"),
    "run a Statement": (lambda t, s: t.run(s), TypeError,
                        "argument 'stmts': 'Statement' object cannot be converted to 'Sequence'"),
    "run int after a statement": (lambda t, s: t.run([s, 5]), TypeError,
                                  "argument 'stmts': 'int' object cannot be converted to 'Statement'"),
    "run Expr after a statement": (lambda t, s: t.run((s, E)), TypeError,
                                   "argument 'stmts': 'Expr' object cannot be converted to 'Statement'"),
    "run iteration raises": (lambda t, s: t.run(ListFailingAtTheEnd([s], ValueError)), ValueError,
                             "iteration broke"),
    "run iteration raises TypeError": (lambda t, s: t.run(ListFailingAtTheEnd([s], TypeError)), TypeError,
                                       "argument 'stmts': iteration broke"),
    "run not an iterator": (lambda t, s: t.run(ListWithBadIter([s])), TypeError,
                            "argument 'stmts': iter() returned non-iterator of type 'int'"),
    "run on another type": (lambda t, s: Tav.run(object(), [s]), TypeError,
                            ("descriptor 'run' for ", "Tav' objects doesn't apply to a 'object' object")),
    "get nothing": (lambda t, s: t.get(), TypeError,
                    "Tav.get() missing 1 required positional argument: 'ident'"),
    "get unexpected keyword": (lambda t, s: t.get(id="n"), TypeError,
                               "Tav.get() got an unexpected keyword argument 'id'"),
    "get float": (lambda t, s: t.get(7.0), TypeError, argument_refusal("ident", IDENT_ENUM)),
    "get negative": (lambda t, s: t.get(-7), TypeError,
                     argument_refusal("ident", IDENT_ENUM, "caused by OverflowError: ")),
    "get 2**64": (lambda t, s: t.get(2**64), TypeError,
                  argument_refusal("ident", IDENT_ENUM, "caused by OverflowError: ")),
    "get lone surrogate": (lambda t, s: t.get("n\udc00"), TypeError,
                           argument_refusal("ident", IDENT_ENUM, "caused by UnicodeEncodeError: ")),
    "get None": (lambda t, s: t.get(None), TypeError,
                 argument_refusal("ident", IDENT_ENUM, "'NoneType' object cannot be converted to 'PyString'")),
    "get __index__ raises": (lambda t, s: t.get(Index(ValueError("no index here"))), TypeError,
                             argument_refusal("ident", IDENT_ENUM, "caused by ValueError: no index here")),
    "get unbound": (lambda t, s: t.get("m"), FaultException, NOT_FOUND + 'S("m")'),
    "get a function": (lambda t, s: t.get("spy"), TypeError, ("", "function")),
}


@pytest.mark.parametrize("case", TAV_CASES)
def test_interpreter_refuses_wrong_argument_and_changes_nothing(case, spied):
    t, seen, calls = spied
    call, error, expected = TAV_CASES[case]
    before = repr(t)
    count = sys.getrefcount(seen)
    kind, message = _message_of(lambda: call(t, seen))
    assert kind is error, (kind, message)
    check_message(message, expected)
    assert repr(t) == before
    assert calls == []  # the statement given along never ran
    assert sys.getrefcount(seen) == count
    assert t.get("n") == [1, 2.5, "three", None, True]
    assert t.get(7) == -7


class Reported(list):
    """A list whose __len__ reports `length`: a number, or an exception to raise."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


LENGTHS = {
    "raises": RuntimeError("no length"),
    "negative": -1,
    "too large for an index": 2**64,
    "2**40": 2**40,
    "sys.maxsize": sys.maxsize,
}
HUGE = ("2**40", "sys.maxsize")
# Under the sanitizer a failed `new` aborts the process instead of throwing.
LENGTH_PARAMS = [
    pytest.param(name, marks=[needs_plain_build] if name in HUGE else []) for name in LENGTHS
]
LIST_TAKERS = {
    "run": lambda seq: (Tav().run(seq([S_OK])) or 1),
    "if_ then": lambda seq: _run_value(Statement.if_(Expr.literal(True), seq([S_OK]), [])),
    "vector items": lambda seq: _run_value(Statement.let("s", Expr.vector(seq([E])))),
    "literal value": lambda seq: _run_value(Statement.let("s", Expr.literal(seq([1])))),
}
LIST_RESULTS = {"run": 1, "if_ then": 1, "vector items": [1], "literal value": [1]}


@pytest.mark.parametrize("length", LENGTH_PARAMS)
@pytest.mark.parametrize("taker", LIST_TAKERS)
def test_reported_length_only_reserves_room(taker, length):
    # A sequence's length is a hint: a wrong one may at worst exhaust memory, as
    # it does for list() itself, and the items always decide the result.
    def seq(items):
        return Reported(items, LENGTHS[length])

    try:
        got = LIST_TAKERS[taker](seq)
    except MemoryError:
        assert length in HUGE
        return
    except BaseException as e:  # noqa: BLE001
        pytest.fail(f"{type(e).__name__}: {e}")
    assert got == LIST_RESULTS[taker]


# --- threads --------------------------------------------------------------------------

THREADS = """
import sys, threading, time
sys.setswitchinterval(1e-6)
N, WORKERS = 500, 8
errors = []
shared = Tav()

def on_shared(i):
    name, scratch = f'count{i}', f'scratch{i}'

    def inc(x):
        time.sleep(0)                                   # let other threads in
        shared.run([Statement.let(scratch, Expr.literal(x))])
        assert shared.get(scratch) == x
        time.sleep(0)
        return x + 1

    shared.run([Statement.fn(f'inc{i}', inc), Statement.let(name, Expr.literal(0))])
    step = [
        Statement.let(name, Expr.call(f'inc{i}', Expr.ident(name))),
        # A triple that is consistent only if written in one piece.
        Statement.let('v', Expr.vector([Expr.literal(i), Expr.ident(name),
                                       Expr.binary_op(Expr.ident(name), '*', Expr.literal(i))])),
        Statement.let(f'copy{i}', Expr.ident('v')),
    ]
    for j in range(N):
        shared.run(step)
        for got in (shared.get('v'), shared.get(f'copy{i}')):
            a, b, c = got
            assert 0 <= a < WORKERS and 1 <= b <= N and c == a * b, got
        if j % 50 == 0:
            assert repr(shared).startswith('Machine { vars: {')
    assert shared.get(name) == N

def program():
    calls = []

    def twice(x):
        calls.append(x)
        time.sleep(0)
        return [x, x]

    stmts = [Statement.fn('twice', twice), Statement.let('acc', Expr.literal(0))]
    for k in range(20):
        stmts.append(Statement.let('pair', Expr.call('twice', Expr.ident('acc'))))
        stmts.append(Statement.if_(
            Expr.less_than(Expr.ident('acc'), Expr.literal(1000)),
            [Statement.let('acc', Expr.binary_op(Expr.ident('acc'), '+', Expr.literal(k)))],
            [Statement.let('acc', Expr.literal(-1))]))
    stmts.append(Statement.let('bad', Expr.binary_op(Expr.literal(1), '/', Expr.literal(0))))
    return stmts, calls

def final_state(t):
    return [t.get('acc'), t.get('pair')]

def on_own(i, expected):
    stmts, calls = program()
    for _ in range(N // 4):
        t = Tav()
        kind = outcome(t.run, stmts)
        assert kind == ['FaultException', 'attempt to divide by zero'], kind
        assert final_state(t) == expected, final_state(t)

def guarded(fn, *args):
    try:
        fn(*args)
    except BaseException as e:
        errors.append(repr(e))

import os
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)    # one fault report per run
reference = Tav()
outcome(reference.run, program()[0])
expected = final_state(reference)
threads = [threading.Thread(target=guarded, args=(on_shared, i), daemon=True) for i in range(WORKERS)]
threads += [threading.Thread(target=guarded, args=(on_own, i, expected), daemon=True)
            for i in range(WORKERS)]
for th in threads:
    th.start()
for th in threads:
    th.join(240)
res['alive'] = sum(th.is_alive() for th in threads)
res['errors'] = errors[:5]
res['counts'] = [outcome(shared.get, f'count{i}') for i in range(WORKERS)]
"""


def test_threads_on_one_interpreter_and_on_their_own():
    res = child(THREADS, timeout=400)
    assert res["alive"] == 0, "threads still running: deadlock"
    assert res["errors"] == []
    assert res["counts"] == [["ok", 500]] * 8


# --- out of memory --------------------------------------------------------------------

LIMIT_MEMORY = """
import resource
LIMIT = 512 << 20
resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))
"""

OOM_CASES = {
    "string doubled in evaluation": """
        t.run([Statement.let('s', Expr.literal('x' * (1 << 20)))])
        double = [Statement.let('s', Expr.binary_op(Expr.ident('s'), '+', Expr.ident('s')))]
        for _ in range(64):
            res['failure'] = outcome(t.run, double)
            if res['failure'][0] != 'ok':
                break
        """,
    "huge sequence given to literal": """
        res['failure'] = outcome(Expr.literal, range(10**12))
        """,
    "huge vector read with get": """
        t.run([Statement.let('x', Expr.literal([1, 2]))])
        grow = [Statement.let('x', Expr.vector([Expr.ident('x')] * 64))]
        for _ in range(6):
            t.run(grow)
        res['failure'] = outcome(t.get, 'x')
        """,
    "huge vector written by repr": """
        t.run([Statement.let('x', Expr.literal(['text']))])
        grow = [Statement.let('x', Expr.vector([Expr.ident('x')] * 64))]
        for _ in range(6):
            t.run(grow)
        res['failure'] = outcome(repr, t)
        """,
    "huge vector passed to a callback": """
        called = []
        t.run([Statement.fn('f', lambda x: called.append(1)),
               Statement.let('x', Expr.literal(['text']))])
        grow = [Statement.let('x', Expr.vector([Expr.ident('x')] * 64))]
        for _ in range(6):
            t.run(grow)
        res['failure'] = outcome(t.run, [Statement.let('r', Expr.call('f', Expr.ident('x')))])
        res['called'] = called
        """,
    "huge non-ASCII str given to literal": """
        big = '\\xe9' * (200 << 20)
        res['failure'] = outcome(Expr.literal, big)
        """,
    "huge non-ASCII str returned from a callback": """
        big = '\\xe9' * (200 << 20)
        t.run([Statement.fn('f', lambda x: big)])
        res['failure'] = outcome(t.run, [Statement.let('r', Expr.call('f', Expr.literal(0)))])
        del big
        """,
}


@needs_plain_build
@pytest.mark.parametrize("case", OOM_CASES)
def test_memory_exhaustion_raises_memory_error_and_interpreter_survives(case):
    res = child(
        "t = Tav()\n"
        "t.run([Statement.let('keep', Expr.literal([1, 'two', 3.0]))])\n"
        + textwrap.dedent(OOM_CASES[case])
        + textwrap.dedent(
            """
        for name in ('s', 'x', 'r'):
            t.run([Statement.let(name, Expr.literal(None))])
        res['keep'] = t.get('keep')
        res['after'] = outcome(t.run, [Statement.let('fresh', Expr.binary_op(
            Expr.literal(40), '+', Expr.literal(2)))])
        res['fresh'] = t.get('fresh')
        res['repr'] = outcome(repr, t)[0]
        other = Tav()
        other.run([Statement.let('v', Expr.literal([1, [2]]))])
        res['other'] = other.get('v')
        """
        ),
        setup=LIMIT_MEMORY,
    )
    assert res["failure"][0] == "MemoryError", res["failure"]
    assert res.get("called", []) == []
    assert res["keep"] == [1, "two", 3.0]
    assert res["after"] == ["ok", None]
    assert res["fresh"] == 42
    assert res["repr"] == "ok"
    assert res["other"] == [1, [2]]


# --- leaks ----------------------------------------------------------------------------

LEAKS = """
import os, sys
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)   # every fault writes a report

def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')

RETURNED_TEXT = ''.join(['returned ', 'text'])       # mortal objects with known owners
RETURNED = [RETURNED_TEXT, 1, 2.5]
LITERAL_TEXT = ''.join(['literal ', 'text'])

def cb(x):
    return RETURNED

def boom(x):
    raise ValueError('boom')

def unconvertible(x):
    return {}

t = Tav()
inner = Tav()
def nested(x):
    inner.run([Statement.let('n', Expr.ident('missing'))])

bind = [Statement.fn('cb', cb), Statement.fn('boom', boom), Statement.fn('bad', unconvertible),
        Statement.fn('nested', nested)]
t.run(bind)
ok = [
    Statement.let('v', Expr.vector([Expr.literal([1, LITERAL_TEXT, None, 2.5]),
                                    Expr.call('cb', Expr.literal([None, [True]]))])),
    Statement.if_(Expr.equals(Expr.ident('v'), Expr.ident('v')),
                  [Statement.let('w', Expr.ident('v'))], []),
]
faulting = ok + [Statement.let('z', Expr.binary_op(Expr.literal(1), '/', Expr.literal(0)))]
rare = [
    [Statement.let('z', Expr.call('boom', Expr.ident('v')))],
    [Statement.let('z', Expr.call('bad', Expr.ident('v')))],
    [Statement.let('z', Expr.call('cb', Expr.ident('cb')))],
    [Statement.let('z', Expr.call('nested', Expr.literal(0)))],
    [Statement.let('z', Expr.equals(Expr.ident('cb'), Expr.ident('cb')))],
]

def batch(n):
    for i in range(n):
        try:
            t.run(faulting if i % 4 == 0 else ok)
        except BaseException:
            pass
        if i % 100 == 0:
            try:
                t.run(rare[(i // 100) % len(rare)])
            except BaseException:
                pass
        if i % 10 == 0:
            fresh = Tav()
            fresh.run(bind + [Statement.fn('again', cb)])
            try:
                fresh.get('missing')
            except BaseException:
                pass
        got = t.get('w')
        assert got[1] == RETURNED

def counts():
    return {name: sys.getrefcount(obj) for name, obj in [
        ('callback', cb), ('raising callback', boom), ('returned list', RETURNED),
        ('returned text', RETURNED_TEXT), ('literal text', LITERAL_TEXT), ('program', ok),
        ('statement', ok[0])]}

batch(20_000)                                        # warm-up: caches, free lists
res['counts_before'], res['rss_before'] = counts(), rss()
res['iterations'] = 100_000
batch(res['iterations'])
res['counts_after'], res['rss_after'] = counts(), rss()
got = t.get('w')
res['fresh_result_refs'] = [sys.getrefcount(got), sys.getrefcount(got[1])]
# A short text may come back as the very str it was made from (kept with its value).
text = got[1][0]
res['text_refs'] = 'original' if text is RETURNED_TEXT else sys.getrefcount(text)
"""


def test_long_run_with_callbacks_vectors_and_faults_leaks_nothing():
    res = child(LEAKS)
    assert res["counts_after"] == res["counts_before"]
    # A returned value is referenced only by the caller (and getrefcount's argument).
    assert res["fresh_result_refs"] == [2, 2]
    assert res["text_refs"] in ("original", 2)
    if not SANITIZED:
        # Any object kept per iteration costs at least 16 bytes; allocator noise is
        # far below half of that on average.
        growth = res["rss_after"] - res["rss_before"]
        assert growth < 8 * res["iterations"], growth
