"""Evaluation rules of Tav programs as seen from Python: arithmetic, strings, equality,
comparisons, Not, If, calls, vectors and bindings."""

import math
import struct

import pytest
from hypothesis import given, settings, strategies as st

from support import (
    NOT_CALLABLE,
    NOT_FOUND,
    Expr,
    Statement,
    Tav,
    evaluate,
    fault_message,
    lit,
    same_value,
    var,
)

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
NAN = float("nan")
NEG_NAN = math.copysign(NAN, -1.0)
INF = float("inf")

UNKNOWN_TYPE = "Binary operator for unknown type"
STRING_OP = "Unknown binary operation for Value::String"
COMPARE = "Both left-hand and right-hand side values must be a number"
CONDITION = "Expected deduced condition to be a bool, got other type"
NOT_BOOL = "The not expression must be used on a boolean value"


def binop(a, o, b):
    return evaluate(Expr.binary_op(lit(a), o, lit(b)))


def binop_fault(a, o, b):
    return fault_message(evaluate, Expr.binary_op(lit(a), o, lit(b)))


@pytest.mark.parametrize(
    ("a", "o", "b", "expected"),
    [
        (2, "+", 3, 5),
        (2, "-", 3, -1),
        (2, "*", 3, 6),
        (I64_MAX, "+", 1, I64_MIN),
        (I64_MIN, "-", 1, I64_MAX),
        (2**62, "*", 4, 0),
        (I64_MAX, "*", 2, -2),
        (I64_MIN, "*", -1, I64_MIN),
        (7, "/", 2, 3),
        (-7, "/", 2, -3),
        (7, "/", -2, -3),
        (-7, "/", -2, 3),
        (I64_MIN, "/", 1, I64_MIN),
        (0, "/", 5, 0),
        (1, "+", 0.5, 1.5),
        (0.5, "+", 1, 1.5),
        (2, "*", 3.0, 6.0),
        (3.0, "-", 1, 2.0),
        (7, "/", 2.0, 3.5),
        (7, "/", 0.0, INF),
        (-7, "/", 0.0, -INF),
        (7.0, "/", 0, INF),
        (0.0, "/", 0.0, NAN),
        (1.0, "/", -0.0, -INF),
        (0.1, "+", 0.2, 0.1 + 0.2),
        (INF, "-", INF, NAN),
        (2**53 + 1, "+", 0.0, float(2**53)),
        (2**53 + 3, "*", 1.0, float(2**53 + 4)),
        (I64_MAX, "-", 0.0, 9.223372036854776e18),
        (-0.0, "+", 0, 0.0),
        (-0.0, "*", 1, -0.0),
        (1e308, "*", 10, INF),
    ],
)
def test_arithmetic(a, o, b, expected):
    got = binop(a, o, b)
    if isinstance(expected, float) and math.isnan(expected):
        # The sign of a NaN made by arithmetic is not fixed by IEEE 754.
        assert type(got) is float and math.isnan(got)
    else:
        assert same_value(got, expected), got


@pytest.mark.parametrize(
    ("a", "o", "b", "message"),
    [
        (7, "/", 0, "attempt to divide by zero"),
        (0, "/", 0, "attempt to divide by zero"),
        (I64_MIN, "/", -1, "attempt to divide with overflow"),
        ("a", "+", 1, UNKNOWN_TYPE),
        ("a", "-", 1, UNKNOWN_TYPE),
        (1, "+", "a", UNKNOWN_TYPE),
        (True, "+", True, UNKNOWN_TYPE),
        (None, "+", 1, UNKNOWN_TYPE),
        (1, "*", None, UNKNOWN_TYPE),
        ([1], "+", [2], UNKNOWN_TYPE),
        (1, "+", [2], UNKNOWN_TYPE),
        ("a", "-", "b", STRING_OP),
        ("a", "*", "b", STRING_OP),
        ("a", "/", "b", STRING_OP),
    ],
)
def test_arithmetic_faults(a, o, b, message):
    assert binop_fault(a, o, b) == message


@pytest.mark.parametrize(
    ("a", "b", "expected"),
    [("a", "b", "ab"), ("", "", ""), ("é", "名🙂", "é名🙂"), ("x\0", "\0y", "x\0\0y")],
)
def test_string_concatenation(a, b, expected):
    assert binop(a, "+", b) == expected


def test_function_operands_are_not_numbers():
    t = Tav()
    t.run([Statement.fn("f", lambda v: v)])
    assert fault_message(evaluate, Expr.binary_op(var("f"), "+", lit(1)), t=t) == UNKNOWN_TYPE
    assert fault_message(evaluate, Expr.binary_op(lit(1), "+", var("f")), t=t) == UNKNOWN_TYPE
    assert fault_message(evaluate, Expr.greater_than(var("f"), lit(1)), t=t) == COMPARE


EQUAL = [
    (1, 1, True),
    (1, 2, False),
    (1, 1.0, False),
    (1.0, 1, False),
    (2**53, float(2**53), False),
    (1.5, 1.5, True),
    (NAN, NAN, False),
    (-0.0, 0.0, True),
    (INF, INF, True),
    (None, None, True),
    (None, True, False),
    (None, "a", False),
    (None, 0, False),
    (None, [], False),
    (True, True, True),
    (True, False, False),
    ("ab", "ab", True),
    ("a", "A", False),
    ("", "", True),
    ([], [], True),
    ([1, "a", [None]], (1, "a", (None,)), True),
    ([1], [1, 2], False),
    ([1], ["a", "b"], False),
    ([1, "a"], [2, 5], False),
    ([1, 2], [1, 3], False),
    ([1], [1.0], False),
    ([NAN], [NAN], False),
]


@pytest.mark.parametrize(("a", "b", "expected"), EQUAL, ids=repr)
def test_equality(a, b, expected):
    assert evaluate(Expr.equals(lit(a), lit(b))) is expected


@pytest.mark.parametrize(
    ("a", "b", "message"),
    [
        (True, None, "Expected other item to be Value::Boolean"),
        (True, 1, "Expected other item to be Value::Boolean"),
        ("a", 1, "Expected other item to be Value::String"),
        ("a", None, "Expected other item to be Value::String"),
        (1, "a", "Expected other item to be Value::Number"),
        (1.0, None, "Expected other item to be Value::Number"),
        ([1], ["a"], "Expected other item to be Value::Number"),
        ([1, "a"], [1, 2], "Expected other item to be Value::String"),
        ([1], 1, "Expected other item to be Value::Vector"),
        ([], None, "Expected other item to be Value::Vector"),
    ],
    ids=repr,
)
def test_equality_faults(a, b, message):
    assert fault_message(evaluate, Expr.equals(lit(a), lit(b))) == message


@pytest.mark.parametrize(
    ("left", "right", "expected"),
    [
        (var("f"), var("f"), "Cannot perform PartialEq for Value::Fn"),
        (var("f"), lit(None), "Cannot perform PartialEq for Value::Fn"),
        (lit(None), var("f"), False),
        (lit(1), var("f"), "Expected other item to be Value::Number"),
        (Expr.vector([lit(1), var("f")]), Expr.vector([lit(2), var("f")]), False),
        (Expr.vector([lit(1), var("f")]), Expr.vector([lit(1), var("f")]),
         "Cannot perform PartialEq for Value::Fn"),
        (Expr.vector([var("f")]), Expr.vector([var("f"), lit(1)]), False),
    ],
    ids=["f==f", "f==null", "null==f", "1==f", "[1,f]==[2,f]", "[1,f]==[1,f]", "lengths"],
)
def test_equality_with_function_values(left, right, expected):
    t = Tav()
    t.run([Statement.fn("f", lambda v: v)])
    expr = Expr.equals(left, right)
    if isinstance(expected, bool):
        assert evaluate(expr, t=t) is expected
    else:
        assert fault_message(evaluate, expr, t=t) == expected


ORDER = [
    # left, right, greater, less
    (2, 1, True, False),
    (1, 2, False, True),
    (2, 2, False, False),
    (I64_MIN, I64_MAX, False, True),
    (2**53 + 1, 2**53, True, False),
    (2, 1.5, True, False),
    (1.5, 2, False, True),
    (2, 2.0, False, False),
    (2**53 + 1, float(2**53), False, False),
    (-0.0, 0.0, False, True),
    (0.0, -0.0, True, False),
    (0, -0.0, True, False),
    (NAN, INF, True, False),
    (NAN, NAN, False, False),
    (NEG_NAN, -INF, False, True),
    (NEG_NAN, NAN, False, True),
    (INF, 1e308, True, False),
    (-INF, I64_MIN, False, True),
    (5e-324, 0.0, True, False),
]


@pytest.mark.parametrize(("a", "b", "greater", "less"), ORDER, ids=repr)
def test_number_order(a, b, greater, less):
    assert evaluate(Expr.greater_than(lit(a), lit(b))) is greater
    assert evaluate(Expr.less_than(lit(a), lit(b))) is less


def test_order_and_equality_disagree_where_documented():
    assert evaluate(Expr.equals(lit(-0.0), lit(0.0))) is True
    assert evaluate(Expr.less_than(lit(-0.0), lit(0.0))) is True
    big = 2**53 + 1
    assert evaluate(Expr.equals(lit(big), lit(float(2**53)))) is False
    assert evaluate(Expr.greater_than(lit(big), lit(float(2**53)))) is False
    assert evaluate(Expr.less_than(lit(big), lit(float(2**53)))) is False


@pytest.mark.parametrize(
    ("a", "b"), [("a", 1), (1, "a"), (None, 1), (1, True), ([1], [2]), ("a", "b")], ids=repr
)
def test_comparison_faults(a, b):
    for build in (Expr.greater_than, Expr.less_than):
        assert fault_message(evaluate, build(lit(a), lit(b))) == COMPARE


def test_not_negates():
    assert evaluate(Expr.not_(lit(True))) is False
    assert evaluate(Expr.not_(lit(False))) is True
    assert evaluate(Expr.not_(Expr.not_(lit(True)))) is True
    assert evaluate(Expr.not_(Expr.equals(lit(1), lit(2)))) is True


@pytest.mark.parametrize("value", [1, 0, None, "true", [], [True], 1.0], ids=repr)
def test_not_of_a_non_boolean_faults(value):
    assert fault_message(evaluate, Expr.not_(lit(value))) == NOT_BOOL


@pytest.mark.parametrize("condition", [True, False])
def test_if_runs_one_branch(condition):
    t = Tav()
    t.run([Statement.if_(
        lit(condition),
        [Statement.let("branch", lit("then")), Statement.let("then_only", lit(1))],
        [Statement.let("branch", lit("otherwise")), Statement.let("otherwise_only", lit(1))],
    )])
    assert t.get("branch") == ("then" if condition else "otherwise")
    missing = "otherwise_only" if condition else "then_only"
    assert fault_message(t.get, missing) == f'{NOT_FOUND}S("{missing}")'


def test_if_with_empty_branches_and_computed_conditions():
    t = Tav()
    t.run([
        Statement.if_(lit(True), [], []),
        Statement.if_(lit(False), [], []),
        Statement.let("n", lit(5)),
        Statement.if_(Expr.greater_than(var("n"), lit(3)), [Statement.let("big", lit(True))], []),
    ])
    assert t.get("big") is True
    assert repr(t).count("Boolean(true)") == 1


def test_nested_branch_bindings_are_visible_afterwards():
    t = Tav()
    t.run([
        Statement.if_(lit(True), [
            Statement.if_(lit(True), [Statement.let("deep", lit("value"))], []),
        ], []),
        Statement.let("after", var("deep")),
    ])
    assert t.get("after") == "value"
    t.run([Statement.let("later", var("deep"))])
    assert t.get("later") == "value"


@pytest.mark.parametrize("condition", [lit(1), lit(0), lit(None), lit("true"), lit([]), lit(1.0),
                                       var("f")], ids=["1", "0", "None", "str", "vector", "float", "fn"])
def test_if_condition_must_be_a_boolean(condition):
    t = Tav()
    t.run([Statement.fn("f", lambda v: v)])
    program = [Statement.if_(condition, [Statement.let("a", lit(1))], [Statement.let("b", lit(1))])]
    assert fault_message(t.run, program) == CONDITION
    for name in ("a", "b"):
        assert fault_message(t.get, name) == f'{NOT_FOUND}S("{name}")'


def test_operands_are_evaluated_left_to_right_before_kind_checks():
    t = Tav()
    log = []

    def note(v):
        log.append(v)
        return v

    t.run([Statement.fn("note", note)])
    builders = [
        lambda a, b: Expr.binary_op(a, "+", b),
        Expr.equals,
        Expr.greater_than,
        Expr.less_than,
    ]
    for build in builders:
        log.clear()
        expr = build(Expr.call("note", lit("left")), Expr.call("note", lit(None)))
        fault_message(evaluate, expr, t=t)
        assert log == ["left", None]


def test_call_evaluates_the_argument_before_looking_up_the_name():
    t = Tav()
    log = []
    t.run([Statement.fn("note", lambda v: log.append(v)), Statement.let("number", lit(5))])
    assert fault_message(evaluate, Expr.call("number", Expr.call("note", lit(1))), t=t) == NOT_CALLABLE
    assert fault_message(evaluate, Expr.call("nobody", Expr.call("note", lit(2))), t=t) == (
        NOT_FOUND + 'S("nobody")'
    )
    assert log == [1, 2]


@pytest.mark.parametrize("value", [None, True, "f", 1, 1.5, [1]], ids=repr)
def test_calling_what_is_not_a_function(value):
    t = Tav()
    t.run([Statement.let("f", lit(value))])
    assert fault_message(evaluate, Expr.call("f", lit(0)), t=t) == NOT_CALLABLE


def test_vector_expression_evaluates_items_in_order_and_stops_at_a_fault():
    t = Tav()
    log = []

    def note(v):
        log.append(v)
        return v

    t.run([Statement.fn("note", note)])
    expr = Expr.vector([Expr.call("note", lit(0)), var("unbound"), Expr.call("note", lit(2))])
    assert fault_message(evaluate, expr, t=t) == NOT_FOUND + 'S("unbound")'
    assert log == [0]
    log.clear()
    got = evaluate(Expr.vector([Expr.call("note", lit(i)) for i in range(4)]), t=t)
    assert got == log == [0, 1, 2, 3]


def test_variable_reads_share_the_bound_value():
    t = Tav()
    t.run([
        Statement.let("v", lit([1, [2]])),
        Statement.let("w", var("v")),
        Statement.let("both", Expr.vector([var("v"), var("w")])),
    ])
    assert t.get("both") == [[1, [2]], [1, [2]]]
    assert t.get("w") == [1, [2]]


def test_let_reads_the_previous_value_of_its_own_name():
    t = Tav()
    t.run([Statement.let("x", lit(1))])
    step = Statement.let("x", Expr.binary_op(var("x"), "+", lit(1)))
    t.run([step, step, step])
    assert t.get("x") == 4
    fresh = Tav()
    assert fault_message(fresh.run, [step]) == NOT_FOUND + 'S("x")'


def test_let_and_fn_rebind_each_other():
    t = Tav()
    t.run([Statement.let("n", lit(1)), Statement.fn("n", lambda v: v + 10)])
    assert evaluate(Expr.call("n", lit(1)), t=t) == 11
    t.run([Statement.let("n", lit("plain"))])
    assert t.get("n") == "plain"
    assert fault_message(evaluate, Expr.call("n", lit(1)), t=t) == NOT_CALLABLE


def test_an_empty_vector_expression():
    assert evaluate(Expr.vector([])) == []


# --- properties over many numbers ---------------------------------------------------

ints = st.integers(min_value=I64_MIN, max_value=I64_MAX)
floats = st.floats(allow_nan=True, allow_infinity=True)
PROPERTY = settings(max_examples=300, deadline=None)


def wrap(v):
    return (v + 2**63) % 2**64 - 2**63


def total_order_key(x):
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ 0x7FFF_FFFF_FFFF_FFFF if bits < 0 else bits


@PROPERTY
@given(ints, st.sampled_from(["+", "-", "*"]), ints)
def test_int_arithmetic_wraps_to_64_bits(a, o, b):
    exact = {"+": a + b, "-": a - b, "*": a * b}[o]
    assert same_value(binop(a, o, b), wrap(exact))


@PROPERTY
@given(ints, ints.filter(lambda b: b != 0))
def test_int_division_rounds_toward_zero(a, b):
    if (a, b) == (I64_MIN, -1):
        return
    quotient = abs(a) // abs(b)
    expected = quotient if (a < 0) == (b < 0) else -quotient
    assert same_value(binop(a, "/", b), expected)


def ieee(a, o, b):
    """The IEEE 754 operation on the two operands converted to doubles."""
    a, b = float(a), float(b)
    if o == "+":
        return a + b
    if o == "-":
        return a - b
    if o == "*":
        return a * b
    if b == 0.0:
        if math.isnan(a) or a == 0.0:
            return NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)
    return a / b


@PROPERTY
@given(st.one_of(st.tuples(floats, floats), st.tuples(ints, floats), st.tuples(floats, ints)),
       st.sampled_from(["+", "-", "*", "/"]))
def test_arithmetic_with_a_float_is_ieee_on_doubles(pair, o):
    a, b = pair
    expected = ieee(a, o, b)
    got = binop(a, o, b)
    assert type(got) is float
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert same_value(got, expected)


@PROPERTY
@given(st.one_of(ints, floats), st.one_of(ints, floats))
def test_comparisons_follow_the_number_order(a, b):
    if type(a) is int and type(b) is int:
        greater, less = a > b, a < b
    else:
        ka, kb = total_order_key(float(a)), total_order_key(float(b))
        greater, less = ka > kb, ka < kb
    assert evaluate(Expr.greater_than(lit(a), lit(b))) is greater
    assert evaluate(Expr.less_than(lit(a), lit(b))) is less


@PROPERTY
@given(st.one_of(ints, floats), st.one_of(ints, floats))
def test_number_equality(a, b):
    expected = type(a) is type(b) and a == b
    assert evaluate(Expr.equals(lit(a), lit(b))) is expected


text = st.text(alphabet=st.characters(blacklist_categories=("Cs",)))


@PROPERTY
@given(text, text)
def test_string_concatenation_property(a, b):
    assert binop(a, "+", b) == a + b
