"""Properties of random Tav programs.

Programs mix every kind of expression and statement, both identifier forms,
numbers at the 64-bit edges, NaNs of both signs, -0.0 and nested vectors. They
are checked against the reference model of the language (reference_model/: the
programs are made of its nodes, and its walker runs them), and against
themselves: the same program on fresh interpreters, whole or statement by
statement, must leave the same bindings and the same fault.
"""

import math

import pytest
from hypothesis import HealthCheck, given, reject, settings, strategies as st

from reference_model.nodes import (
    BinaryOp,
    Call,
    Equals,
    Fn,
    GreaterThan,
    Ident,
    If,
    LessThan,
    Let,
    Literal,
    Not,
    Unpredictable,
    Vector,
    WalkerFault,
    arithmetic,
    compare,
    equal,
    execute,
    holds_function,
    ident_debug,
    same,
)
from reference_model.programs import tav_statements
from support import NOT_FOUND, UNWRAPPED, Expr, FaultException, Statement, Tav

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
SETTINGS = settings(
    max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)


@pytest.fixture(autouse=True)
def quiet_fault_reports(quiet_stderr):
    """Every fault writes a report to standard error; keep them out of the output."""


def model_run(program):
    """The model's bindings after it ran `program`, and its fault or None."""
    env = {}
    try:
        execute(program, env)
    except WalkerFault as fault:
        return env, fault
    return env, None


def build(program):
    return tav_statements(program, Expr, Statement)


# --- the functions programs call ------------------------------------------------------


def echo(x):
    return x


def pair(x):
    return [x, x]


def big(x):
    return 2**63


def boom(x):
    raise ValueError("boom")


def give_dict(x):
    return {}


CALLBACKS = [big, boom, echo, give_dict, pair]


# --- strategies ----------------------------------------------------------------------

# Names by role: the prelude binds each to a value of its kind, and typed
# expressions read them. Wild statements may rebind any of them to anything.
NUM_NAMES = [0, 2**64 - 1]
BOOL_NAMES = ["0"]
STR_NAMES = ["x"]
VEC_NAMES = [1]
ECHO, PAIR, BIG = "f", "\xe9", "y"  # bound to the callbacks echo, pair and big
OTHER_NAMES = [BIG]
NAMES = NUM_NAMES + BOOL_NAMES + STR_NAMES + VEC_NAMES + [ECHO, PAIR] + OTHER_NAMES
names = st.sampled_from(NAMES)

ints = st.one_of(
    st.sampled_from([I64_MIN, I64_MIN + 1, -(2**53) - 1, -1, 0, 1, 2, 2**53 + 1,
                     I64_MAX - 1, I64_MAX]),
    st.integers(I64_MIN, I64_MAX),
)
floats = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, math.inf, -math.inf, math.nan, -math.nan, 5e-324,
                     -1.7976931348623157e308, 2.0**63, -(2.0**63), 2.0**53]),
    st.floats(allow_nan=True, allow_infinity=True),
)
numbers = st.one_of(ints, floats)
texts = st.text(alphabet=st.characters(exclude_categories=("Cs",)), max_size=4)
scalars = st.one_of(st.none(), st.booleans(), texts, numbers, numbers)
values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=3), max_leaves=6)
lists = st.lists(values, max_size=3)


def lit(strategy):
    return st.builds(Literal, strategy)


def read_of(pool):
    return st.builds(Ident, st.sampled_from(pool))


def order(left, right):
    """A GreaterThan or a LessThan."""
    return st.builds(lambda kind, a, b: kind(a, b), st.sampled_from([GreaterThan, LessThan]),
                     left, right)


num_exprs = st.deferred(lambda: st.one_of(
    lit(numbers),
    read_of(NUM_NAMES),
    st.builds(BinaryOp, num_exprs, st.sampled_from("+-*/"), num_exprs),
    st.builds(Call, st.just(ECHO), num_exprs),
    st.builds(Call, st.just(BIG), typed_exprs),
))
str_exprs = st.deferred(lambda: st.one_of(
    lit(texts),
    read_of(STR_NAMES),
    st.builds(BinaryOp, str_exprs, st.just("+"), str_exprs),
))
vec_exprs = st.deferred(lambda: st.one_of(
    lit(lists),
    read_of(VEC_NAMES),
    st.builds(Vector, st.lists(typed_exprs, max_size=3)),
    st.builds(Call, st.just(PAIR), typed_exprs),
))
bool_exprs = st.deferred(lambda: st.one_of(
    lit(st.booleans()),
    read_of(BOOL_NAMES),
    st.builds(Not, bool_exprs),
    order(num_exprs, num_exprs),
    st.builds(Equals, num_exprs, num_exprs),
    st.builds(Equals, str_exprs, str_exprs),
    st.builds(Equals, vec_exprs, vec_exprs),
    st.builds(Equals, bool_exprs, bool_exprs),
))
typed_exprs = st.one_of(num_exprs, bool_exprs, str_exprs, vec_exprs)


def extend_wild(inner):
    return st.one_of(
        st.builds(BinaryOp, inner, st.sampled_from("+-*/"), inner),
        st.builds(Equals, inner, inner),
        st.builds(Not, inner),
        order(inner, inner),
        st.builds(Call, names, inner),
        st.builds(Vector, st.lists(inner, max_size=3)),
    )


# Any kind of expression over any operands: mostly faults, of every kind.
wild_exprs = st.recursive(
    st.one_of(lit(values), read_of(NAMES), typed_exprs), extend_wild, max_leaves=6
)


def let(pool, strategy):
    return st.builds(Let, st.sampled_from(pool), strategy)


simple_stmts = st.one_of(
    let(NUM_NAMES, num_exprs),
    let(BOOL_NAMES, bool_exprs),
    let(STR_NAMES, str_exprs),
    let(VEC_NAMES, vec_exprs),
    let(OTHER_NAMES, typed_exprs),
    let(NAMES, wild_exprs),
    st.builds(Fn, names, st.sampled_from(CALLBACKS)),
)
stmts = st.recursive(
    simple_stmts,
    lambda inner: st.builds(If, bool_exprs, st.lists(inner, max_size=3),
                            st.lists(inner, max_size=3)),
    max_leaves=6,
)
prelude = st.tuples(
    *[let([n], lit(numbers)) for n in NUM_NAMES],
    *[let([n], lit(st.booleans())) for n in BOOL_NAMES],
    *[let([n], lit(texts)) for n in STR_NAMES],
    *[let([n], lit(lists)) for n in VEC_NAMES],
    st.just(Fn(ECHO, echo)),
    st.just(Fn(PAIR, pair)),
    st.just(Fn(BIG, big)),
)
programs = st.builds(
    lambda first, body: list(first) + body, prelude, st.lists(stmts, min_size=1, max_size=6)
)


# --- observing an interpreter ---------------------------------------------------------


def run(t, program):
    """None, or the message of the FaultException; any other exception fails."""
    try:
        t.run(program)
    except FaultException as fault:
        return str(fault)
    return None


def read(t, name):
    """('ok', value) or (exception type name, message)."""
    try:
        return ("ok", t.get(name))
    except BaseException as e:  # noqa: BLE001
        return (type(e).__name__, str(e))


def state(t):
    return [read(t, name) for name in NAMES]


def same_state(a, b):
    return all(
        x[0] == y[0] and (same(x[1], y[1]) if x[0] == "ok" else x[1] == y[1])
        for x, y in zip(a, b)
    )


def check_message(got, fault):
    if fault is None:
        assert got is None
    elif fault.exact:
        assert got == fault.message
    else:
        assert got is not None and got.startswith(fault.message), (got, fault.message)


# --- properties -------------------------------------------------------------------------


@SETTINGS
@given(programs)
def test_programs_agree_with_the_reference_model(program):
    try:
        bindings, fault = model_run(program)
    except Unpredictable:
        reject()
    t = Tav()
    check_message(run(t, build(program)), fault)
    for name in NAMES:
        kind, got = read(t, name)
        if name not in bindings:
            assert (kind, got) == ("FaultException", NOT_FOUND + ident_debug(name))
            continue
        expected = bindings[name]
        if callable(expected):
            assert kind == "TypeError"
        elif holds_function(expected):
            assert kind == "FaultException" and got.startswith(UNWRAPPED), (kind, got)
        else:
            assert kind == "ok" and same(got, expected), (name, got, expected)


@SETTINGS
@given(programs)
def test_whole_repeated_and_stepwise_runs_leave_the_same_state(program):
    built = build(program)
    first, again, stepwise = Tav(), Tav(), Tav()
    message = run(first, built)
    assert run(again, built) == message  # the objects were not consumed
    step_message = None
    for stmt in built:
        step_message = run(stepwise, [stmt])
        if step_message is not None:
            break  # binds made before the fault stay; later statements never run
    assert step_message == message
    assert same_state(state(first), state(again))
    assert same_state(state(first), state(stepwise))


def contains_nan(v):
    if type(v) is float:
        return math.isnan(v)
    return type(v) is list and any(map(contains_nan, v))


@SETTINGS
@given(programs)
def test_values_read_back_round_trip_through_literal(program):
    t = Tav()
    run(t, build(program))
    for name in NAMES:
        kind, value = read(t, name)
        if kind != "ok":
            continue
        t.run([
            Statement.let("copy", Expr.literal(value)),
            Statement.let("same", Expr.equals(Expr.ident(name), Expr.ident("copy"))),
        ])
        assert same(t.get("copy"), value)
        # Equal everywhere except where a NaN is unequal to itself.
        assert t.get("same") is not contains_nan(value)


# Pairs of numbers, with a share of an Int and a Float of the same value.
number_pairs = st.one_of(
    st.tuples(numbers, numbers),
    ints.map(lambda i: (i, float(i))),
    floats.filter(lambda f: math.isfinite(f) and I64_MIN <= int(f) <= I64_MAX).map(
        lambda f: (f, int(f))
    ),
)


@settings(max_examples=300, deadline=None)
@given(st.lists(number_pairs, min_size=1, max_size=16))
def test_number_arithmetic_equality_and_order_agree_with_the_model(pairs):
    t = Tav()
    lets, expected = [], []
    for a, b in pairs:
        for op in "+-*":
            try:
                want = arithmetic(a, op, b)
            except Unpredictable:
                continue
            lets.append(Statement.let(len(expected), Expr.binary_op(
                Expr.literal(a), op, Expr.literal(b))))
            expected.append(want)
        for make, want in ((Expr.greater_than, compare(a, b) == 1),
                           (Expr.less_than, compare(a, b) == -1),
                           (Expr.equals, equal(a, b))):
            lets.append(Statement.let(len(expected), make(Expr.literal(a), Expr.literal(b))))
            expected.append(want)
    t.run(lets)
    for k, want in enumerate(expected):
        assert same(t.get(k), want), (k, t.get(k), want)
    # Division faults stop a run, so each one runs on its own.
    for a, b in pairs:
        try:
            want, fault = arithmetic(a, "/", b), None
        except WalkerFault as f:
            want, fault = None, f
        except Unpredictable:
            continue
        got = run(t, [Statement.let("q", Expr.binary_op(Expr.literal(a), "/", Expr.literal(b)))])
        check_message(got, fault)
        if fault is None:
            assert same(t.get("q"), want), (a, b, t.get("q"), want)
