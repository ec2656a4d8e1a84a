"""Properties of random Tav programs.

Programs mix every kind of expression and statement, both identifier forms,
numbers at the 64-bit edges, NaNs of both signs, -0.0 and nested vectors. They
are checked against a small reference model of the language written here, and
against themselves: the same program on fresh interpreters, whole or statement
by statement, must leave the same bindings and the same fault.
"""

import math
import os
import struct

import pytest
from hypothesis import HealthCheck, given, reject, settings, strategies as st

from tavexec import Expr, Statement, Tav

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
SETTINGS = settings(
    max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)


def _failure(fn):
    try:
        fn()
    except BaseException as e:  # noqa: BLE001 - faults derive from BaseException
        return e
    raise AssertionError("expected a failure")


def _give_dict(x):
    return {}


def _probe(*stmts):
    return str(_failure(lambda: Tav().run(list(stmts))))


FaultException = type(_failure(lambda: Tav().get("x")))
# Texts whose wording the module chooses, read back from it.
NOT_CALLABLE = _probe(
    Statement.let("n", Expr.literal(1)), Statement.let("r", Expr.call("n", Expr.literal(1)))
)
LOCKED_CALL_FAILED = _probe(
    Statement.fn("f", _give_dict), Statement.let("r", Expr.call("f", Expr.literal(0)))
).split("PythonError")[0]
UNWRAPPED = _probe(
    Statement.fn("f", _give_dict), Statement.let("r", Expr.call("f", Expr.ident("f")))
).split("PythonError")[0]
CALL_FAILED = "Failed while executing Python function with Tav: "


@pytest.fixture(autouse=True)
def quiet_fault_reports():
    """Every fault writes a report to standard error; keep them out of the output."""
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


# --- the reference model --------------------------------------------------------------


class ModelFault(Exception):
    """A fault of the model: its message, exact or only a prefix of the real one."""

    def __init__(self, message, exact=True):
        super().__init__(message)
        self.message, self.exact = message, exact


class Unpredictable(Exception):
    """An operation whose result the hardware leaves open (two different NaNs)."""


class Fn:
    def __init__(self, key):
        self.key = key


def bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<q", b))[0]


def order_key(x):
    b = bits(x)
    return b ^ 0x7FFF_FFFF_FFFF_FFFF if b < 0 else b


def wrap(v):
    return (v + 2**63) % 2**64 - 2**63


def is_number(v):
    return type(v) in (int, float)


def ident_debug(name):
    return f"U({name})" if isinstance(name, int) else f'S("{name}")'


def equal(a, b):
    if a is None:
        return b is None
    if type(a) is bool:
        if type(b) is not bool:
            raise ModelFault("Expected other item to be Value::Boolean")
        return a == b
    if type(a) is str:
        if type(b) is not str:
            raise ModelFault("Expected other item to be Value::String")
        return a == b
    if is_number(a):
        if not is_number(b):
            raise ModelFault("Expected other item to be Value::Number")
        return type(a) is type(b) and a == b
    if type(a) is list:
        if type(b) is not list:
            raise ModelFault("Expected other item to be Value::Vector")
        return len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    raise ModelFault("Cannot perform PartialEq for Value::Fn")


def float_op(x, op, y):
    if math.isnan(x) and math.isnan(y) and bits(x) != bits(y):
        raise Unpredictable  # which NaN wins depends on operand order in machine code
    if op == "+":
        return x + y
    if op == "-":
        return x - y
    if op == "*":
        return x * y
    if y != 0.0:
        return x / y
    if math.isnan(x):
        return from_bits(bits(x) | 1 << 51)  # the NaN operand, quieted
    if x == 0.0:
        return DEFAULT_NAN  # 0/0 is an invalid operation
    return math.copysign(math.inf, x) * math.copysign(1.0, y)


# The NaN this machine produces for an invalid operation, as the module's code does.
DEFAULT_NAN = math.inf - math.inf


def arithmetic(a, op, b):
    if type(a) is int and type(b) is int:
        if op == "/":
            if b == 0:
                raise ModelFault("attempt to divide by zero")
            if a == I64_MIN and b == -1:
                raise ModelFault("attempt to divide with overflow")
            q = abs(a) // abs(b)
            return q if (a < 0) == (b < 0) else -q
        return wrap({"+": a + b, "-": a - b, "*": a * b}[op])
    return float_op(float(a), op, float(b))


def compare(a, b):
    """-1, 0 or 1: the number order."""
    if type(a) is int and type(b) is int:
        ka, kb = a, b
    else:
        ka, kb = order_key(float(a)), order_key(float(b))
    return (ka > kb) - (ka < kb)


def holds_function(v):
    return isinstance(v, Fn) or (type(v) is list and any(map(holds_function, v)))


def to_python(v):
    return [to_python(x) for x in v] if type(v) is list else v


def from_python(r):
    """What the value bridge makes of a callback's result."""
    if r is None or type(r) in (bool, str, float):
        return r
    if type(r) is int:
        return r if I64_MIN <= r <= I64_MAX else float(r)
    if type(r) in (list, tuple):
        return [from_python(x) for x in r]
    raise ModelFault(LOCKED_CALL_FAILED + "PythonError { type: <class 'TypeError'>", exact=False)


def same_value(a, b):
    if type(a) is not type(b):
        return False
    if type(a) is float:
        return bits(a) == bits(b)
    if type(a) is list:
        return len(a) == len(b) and all(map(same_value, a, b))
    return a == b


def boom(x):
    raise ValueError("boom")


CALLBACKS = {
    "same": lambda x: x,
    "pair": lambda x: [x, x],
    "big": lambda x: 2**63,
    "boom": boom,
    "dict": _give_dict,
}
RAISED = {"boom": "PythonError { type: <class 'ValueError'>, value: ValueError('boom')"}


class Model:
    def __init__(self):
        self.vars = {}

    def lookup(self, name):
        if name not in self.vars:
            raise ModelFault("Value cannot be found: " + ident_debug(name))
        return self.vars[name]

    def evaluate(self, e):
        kind = e[0]
        if kind == "lit":
            return e[1]
        if kind == "id":
            return self.lookup(e[1])
        if kind == "vec":
            return [self.evaluate(item) for item in e[1]]
        if kind == "call":
            arg = self.evaluate(e[2])
            fn = self.lookup(e[1])
            if not isinstance(fn, Fn):
                raise ModelFault(NOT_CALLABLE)
            if holds_function(arg):
                raise ModelFault(UNWRAPPED, exact=False)
            if fn.key in RAISED:
                raise ModelFault(CALL_FAILED + RAISED[fn.key], exact=False)
            return from_python(CALLBACKS[fn.key](to_python(arg)))
        if kind == "not":
            v = self.evaluate(e[1])
            if type(v) is not bool:
                raise ModelFault("The not expression must be used on a boolean value")
            return not v
        left = self.evaluate(e[1])
        right = self.evaluate(e[-1])
        if kind == "eq":
            return equal(left, right)
        if kind in ("gt", "lt"):
            if not (is_number(left) and is_number(right)):
                raise ModelFault("Both left-hand and right-hand side values must be a number")
            return compare(left, right) == (1 if kind == "gt" else -1)
        op = e[2]
        if type(left) is str:
            if type(right) is not str:
                raise ModelFault("Binary operator for unknown type")
            if op != "+":
                raise ModelFault("Unknown binary operation for Value::String")
            return left + right
        if is_number(left) and is_number(right):
            return arithmetic(left, op, right)
        raise ModelFault("Binary operator for unknown type")

    def execute(self, stmts):
        for s in stmts:
            if s[0] == "let":
                self.vars[s[1]] = self.evaluate(s[2])
            elif s[0] == "fn":
                self.vars[s[1]] = Fn(s[2])
            else:
                condition = self.evaluate(s[1])
                if type(condition) is not bool:
                    raise ModelFault("Expected deduced condition to be a bool, got other type")
                self.execute(s[2] if condition else s[3])

    def run(self, stmts):
        """Runs like Tav.run: returns None or the fault."""
        try:
            self.execute(stmts)
        except ModelFault as fault:
            return fault
        return None


# --- building the real program ------------------------------------------------------


def build_expr(e):
    kind = e[0]
    if kind == "lit":
        return Expr.literal(e[1])
    if kind == "id":
        return Expr.ident(e[1])
    if kind == "vec":
        return Expr.vector([build_expr(x) for x in e[1]])
    if kind == "call":
        return Expr.call(e[1], build_expr(e[2]))
    if kind == "not":
        return Expr.not_(build_expr(e[1]))
    if kind == "bin":
        return Expr.binary_op(build_expr(e[1]), e[2], build_expr(e[3]))
    make = {"eq": Expr.equals, "gt": Expr.greater_than, "lt": Expr.less_than}[kind]
    return make(build_expr(e[1]), build_expr(e[2]))


def build_stmt(s):
    if s[0] == "let":
        return Statement.let(s[1], build_expr(s[2]))
    if s[0] == "fn":
        return Statement.fn(s[1], CALLBACKS[s[2]])
    return Statement.if_(build_expr(s[1]), [build_stmt(x) for x in s[2]],
                         [build_stmt(x) for x in s[3]])


# --- strategies ----------------------------------------------------------------------

# Names by role: the prelude binds each to a value of its kind, and typed
# expressions read them. Wild statements may rebind any of them to anything.
NUM_NAMES = [0, 2**64 - 1]
BOOL_NAMES = ["0"]
STR_NAMES = ["x"]
VEC_NAMES = [1]
SAME, PAIR, BIG = "f", "\xe9", "y"  # bound to the callbacks "same", "pair" and "big"
OTHER_NAMES = [BIG]
NAMES = NUM_NAMES + BOOL_NAMES + STR_NAMES + VEC_NAMES + [SAME, PAIR] + OTHER_NAMES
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
    return st.tuples(st.just("lit"), strategy)


def read_of(pool):
    return st.tuples(st.just("id"), st.sampled_from(pool))


num_exprs = st.deferred(lambda: st.one_of(
    lit(numbers),
    read_of(NUM_NAMES),
    st.tuples(st.just("bin"), num_exprs, st.sampled_from("+-*/"), num_exprs),
    st.tuples(st.just("call"), st.just(SAME), num_exprs),
    st.tuples(st.just("call"), st.just(BIG), typed_exprs),
))
str_exprs = st.deferred(lambda: st.one_of(
    lit(texts),
    read_of(STR_NAMES),
    st.tuples(st.just("bin"), str_exprs, st.just("+"), str_exprs),
))
vec_exprs = st.deferred(lambda: st.one_of(
    lit(lists),
    read_of(VEC_NAMES),
    st.tuples(st.just("vec"), st.lists(typed_exprs, max_size=3)),
    st.tuples(st.just("call"), st.just(PAIR), typed_exprs),
))
bool_exprs = st.deferred(lambda: st.one_of(
    lit(st.booleans()),
    read_of(BOOL_NAMES),
    st.tuples(st.just("not"), bool_exprs),
    st.tuples(st.sampled_from(["gt", "lt"]), num_exprs, num_exprs),
    st.tuples(st.just("eq"), num_exprs, num_exprs),
    st.tuples(st.just("eq"), str_exprs, str_exprs),
    st.tuples(st.just("eq"), vec_exprs, vec_exprs),
    st.tuples(st.just("eq"), bool_exprs, bool_exprs),
))
typed_exprs = st.one_of(num_exprs, bool_exprs, str_exprs, vec_exprs)


def extend_wild(inner):
    return st.one_of(
        st.tuples(st.just("bin"), inner, st.sampled_from("+-*/"), inner),
        st.tuples(st.just("eq"), inner, inner),
        st.tuples(st.just("not"), inner),
        st.tuples(st.sampled_from(["gt", "lt"]), inner, inner),
        st.tuples(st.just("call"), names, inner),
        st.tuples(st.just("vec"), st.lists(inner, max_size=3)),
    )


# Any kind of expression over any operands: mostly faults, of every kind.
wild_exprs = st.recursive(
    st.one_of(lit(values), read_of(NAMES), typed_exprs), extend_wild, max_leaves=6
)


def let(pool, strategy):
    return st.tuples(st.just("let"), st.sampled_from(pool), strategy)


simple_stmts = st.one_of(
    let(NUM_NAMES, num_exprs),
    let(BOOL_NAMES, bool_exprs),
    let(STR_NAMES, str_exprs),
    let(VEC_NAMES, vec_exprs),
    let(OTHER_NAMES, typed_exprs),
    let(NAMES, wild_exprs),
    st.tuples(st.just("fn"), names, st.sampled_from(sorted(CALLBACKS))),
)
stmts = st.recursive(
    simple_stmts,
    lambda inner: st.tuples(st.just("if"), bool_exprs, st.lists(inner, max_size=3),
                            st.lists(inner, max_size=3)),
    max_leaves=6,
)
prelude = st.tuples(
    *[st.tuples(st.just("let"), st.just(n), lit(numbers)) for n in NUM_NAMES],
    *[st.tuples(st.just("let"), st.just(n), lit(st.booleans())) for n in BOOL_NAMES],
    *[st.tuples(st.just("let"), st.just(n), lit(texts)) for n in STR_NAMES],
    *[st.tuples(st.just("let"), st.just(n), lit(lists)) for n in VEC_NAMES],
    st.just(("fn", SAME, "same")),
    st.just(("fn", PAIR, "pair")),
    st.just(("fn", BIG, "big")),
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
        x[0] == y[0] and (same_value(x[1], y[1]) if x[0] == "ok" else x[1] == y[1])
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
    model = Model()
    try:
        fault = model.run(program)
    except Unpredictable:
        reject()
    t = Tav()
    check_message(run(t, [build_stmt(s) for s in program]), fault)
    for name in NAMES:
        kind, got = read(t, name)
        if name not in model.vars:
            assert (kind, got) == ("FaultException", "Value cannot be found: " + ident_debug(name))
            continue
        expected = model.vars[name]
        if isinstance(expected, Fn):
            assert kind == "TypeError"
        elif holds_function(expected):
            assert kind == "FaultException" and got.startswith(UNWRAPPED), (kind, got)
        else:
            assert kind == "ok" and same_value(got, expected), (name, got, expected)


@SETTINGS
@given(programs)
def test_whole_repeated_and_stepwise_runs_leave_the_same_state(program):
    built = [build_stmt(s) for s in program]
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
    run(t, [build_stmt(s) for s in program])
    for name in NAMES:
        kind, value = read(t, name)
        if kind != "ok":
            continue
        t.run([
            Statement.let("copy", Expr.literal(value)),
            Statement.let("same", Expr.equals(Expr.ident(name), Expr.ident("copy"))),
        ])
        assert same_value(t.get("copy"), value)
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
        assert same_value(t.get(k), want), (k, t.get(k), want)
    # Division faults stop a run, so each one runs on its own.
    for a, b in pairs:
        try:
            want, fault = arithmetic(a, "/", b), None
        except ModelFault as f:
            want, fault = None, f
        except Unpredictable:
            continue
        got = run(t, [Statement.let("q", Expr.binary_op(Expr.literal(a), "/", Expr.literal(b)))])
        check_message(got, fault)
        if fault is None:
            assert same_value(t.get("q"), want), (a, b, t.get("q"), want)
