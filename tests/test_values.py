"""The value bridge: Python objects into Tav values and back, and value debug texts."""

import array
import collections
import math
import re
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

from support import (
    Expr,
    Statement,
    Tav,
    AsFloat,
    BadStr,
    FloatSub,
    Index,
    IntSub,
    InterruptingIndex,
    Seq,
    StrSub,
    FUNCTION_REFUSAL,
    STR_REFUSAL,
    UNWRAPPED,
    evaluate,
    fault_message,
    flatten,
    lit,
    python_error_debug,
    run_python,
    same_value,
    utf8_error,
    value_refusal,
)

NAN = float("nan")
NEG_NAN = math.copysign(NAN, -1.0)
INF = float("inf")


def chained_error():
    error = ValueError("outer")
    error.__cause__ = KeyError("inner")
    return error


class Outer:
    class Inner:
        pass


def numpy_like(name, bool_result=None):
    """A class that looks like numpy's bool type to the value bridge."""
    body = {"__module__": "numpy"}
    if bool_result is not None:
        def __bool__(self):
            if isinstance(bool_result, BaseException):
                raise bool_result
            return bool_result
        body["__bool__"] = __bool__
    return type(name, (), body)


def round_trip(value):
    t = Tav()
    t.run([Statement.let("v", Expr.literal(value))])
    return t.get("v")


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, None),
        (True, True),
        (False, False),
        ("", ""),
        ("text", "text"),
        ("nul\0inside\0", "nul\0inside\0"),
        ("é名🙂", "é名🙂"),
        (StrSub("sub"), "sub"),
        (0, 0),
        (5, 5),
        (-5, -5),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
        (IntSub(3), 3),
        (Index(7), 7),
        (Index(-(2**63)), -(2**63)),
        (2**63, 9.223372036854776e18),
        (-(2**63) - 1, -9.223372036854776e18),
        (2**64, float(2**64)),
        (10**300, float(10**300)),
        (Index(2**70), float(2**70)),
        (1.0, 1.0),
        (0.0, 0.0),
        (-0.0, -0.0),
        (0.1, 0.1),
        (5e-324, 5e-324),
        (1.7976931348623157e308, 1.7976931348623157e308),
        (INF, INF),
        (-INF, -INF),
        (NAN, NAN),
        (NEG_NAN, NEG_NAN),
        (FloatSub(1.5), 1.5),
        (Decimal("1.5"), 1.5),
        (Fraction(1, 4), 0.25),
        (AsFloat(2.25), 2.25),
        ([], []),
        ((), []),
        ((1, "x", None), [1, "x", None]),
        ([1, 1.0, True, "1", None], [1, 1.0, True, "1", None]),
        ([[1, [2.5, [None]]], "a", []], [[1, [2.5, [None]]], "a", []]),
        (b"AB", [65, 66]),
        (bytearray(b"\x00\xff"), [0, 255]),
        (range(3), [0, 1, 2]),
        (range(0), []),
        (collections.deque([1, "d"]), [1, "d"]),
        (array.array("d", [0.5, -1.0]), [0.5, -1.0]),
        (Seq([Seq([1]), (2,)]), [[1], [2]]),
        (numpy_like("bool_", True)(), True),
        (numpy_like("bool_", False)(), False),
        (numpy_like("bool", True)(), True),
    ],
    ids=repr,
)
def test_round_trip(value, expected):
    got = round_trip(value)
    assert same_value(got, expected), (got, expected)


def test_reads_are_new_snapshots():
    t = Tav()
    t.run([Statement.let("v", lit([[1], "x"]))])
    first, second = t.get("v"), t.get("v")
    assert first == second == [[1], "x"]
    assert first is not second and first[0] is not second[0]
    first[0].append(2)
    t.run([Statement.let("v", lit("new"))])
    assert second == [[1], "x"]
    assert t.get("v") == "new"


def test_literal_values_are_copied_at_build_time():
    source = [1, [2]]
    e = lit(source)
    source.append(3)
    source[1].append(4)
    assert evaluate(e) == [1, [2]]


def test_bools_stay_bools_and_ints_stay_ints():
    assert type(round_trip(True)) is bool
    assert type(round_trip(1)) is int
    assert type(round_trip(IntSub(1))) is int
    assert type(round_trip(StrSub("s"))) is str
    assert type(round_trip(FloatSub(2.0))) is float
    assert evaluate(Expr.equals(lit(True), lit(True))) is True
    # 1 and 1.0 are different values: one is an Int, the other a Float.
    assert evaluate(Expr.equals(lit(1), lit(1.0))) is False


def test_moderately_nested_values_round_trip():
    value = None
    for i in range(200):
        value = [i, value]
    assert round_trip(value) == value


@pytest.mark.parametrize(
    "obj",
    [
        {},
        {"a": 1},
        set(),
        frozenset({1}),
        object(),
        Outer.Inner(),
        10**400,
        -(10**400),
        Index(10**400),
        Index("7"),
        Index(ValueError("no index")),
        Index(BadStr()),
        Index(chained_error()),
        1j,
        iter([1]),
        (i for i in [1]),
        lambda v: v,
    ],
    ids=repr,
)
def test_refused_values_give_the_combined_message(obj):
    with pytest.raises(TypeError) as info:
        Expr.literal(obj)
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'value': " + value_refusal(obj)
    assert info.value.__cause__ is None


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize(("wrap", "read_back"), [
    (lambda o: o, 7),
    (lambda o: [o], [7]),
    (lambda o: (1, [o]), [1, [7]]),
], ids=["alone", "in a list", "nested"])
def test_a_hook_raising_a_non_exception_ends_the_conversion_as_itself(stop, wrap, read_back):
    # Neither combined into the refusal nor passed over for the next
    # alternative (which would turn the Int into a Float).
    hook = InterruptingIndex(stop("from the hook"), once=True)
    with pytest.raises(stop) as info:
        Expr.literal(wrap(hook))
    assert str(info.value) == "from the hook"
    value = evaluate(Expr.literal(wrap(hook)))
    assert value == read_back and type(value) is type(read_back)


def test_combined_message_for_an_empty_dict_in_full():
    with pytest.raises(TypeError) as info:
        Expr.literal({})
    lines = str(info.value).split("\n")
    assert lines[0] == (
        "argument 'value': failed to extract enum PyValue "
        "('Null | Boolean | String | I64 | F64 | Vector')"
    )
    assert lines[1:4] == [
        "- variant Null (Null): TypeError: failed to extract field PyValue::Null.0, "
        "caused by TypeError: 'dict' object cannot be converted to 'NoneType'",
        "- variant Boolean (Boolean): TypeError: failed to extract field PyValue::Boolean.0, "
        "caused by TypeError: 'dict' object cannot be converted to 'PyBool'",
        "- variant String (String): TypeError: failed to extract field PyValue::String.0, "
        "caused by TypeError: 'dict' object cannot be converted to 'PyString'",
    ]
    assert lines[4].startswith(
        "- variant I64 (I64): TypeError: failed to extract field PyValue::I64.0, caused by TypeError: ")
    assert lines[5].startswith(
        "- variant F64 (F64): TypeError: failed to extract field PyValue::F64.0, caused by TypeError: ")
    assert lines[6] == (
        "- variant Vector (Vector): TypeError: failed to extract field PyValue::Vector.0, "
        "caused by TypeError: 'dict' object cannot be converted to 'Sequence'"
    )
    assert len(lines) == 7


def surrogate_refusal(text):
    return value_refusal(text, string=flatten(utf8_error(text)), vector=f"TypeError: {STR_REFUSAL}")


def nested(outer, inner_message):
    return value_refusal(outer, vector="TypeError: " + inner_message)


@pytest.mark.parametrize(
    ("obj", "message"),
    [
        ("\ud800", surrogate_refusal("\ud800")),
        (StrSub("a\udc00"), surrogate_refusal(StrSub("a\udc00"))),
        ([1, {}], nested([1, {}], value_refusal({}))),
        ((None, set()), nested((None, set()), value_refusal(set()))),
        ([[{}]], nested([[{}]], nested([{}], value_refusal({})))),
        (["ok", "\ud800"], nested(["ok", "\ud800"], surrogate_refusal("\ud800"))),
        (Seq([1], item_error=ValueError("boom")),
         value_refusal(Seq([1]), vector="ValueError: boom")),
        (Seq([1, 2, 3], item_error=RuntimeError("mid"), fail_at=1),
         value_refusal(Seq([1]), vector="RuntimeError: mid")),
        (Seq([1], item_error=BadStr()),
         value_refusal(Seq([1]), vector="BadStr: <exception str() failed>")),
        (numpy_like("bool_")(),
         value_refusal(numpy_like("bool_")(),
                       boolean="TypeError: object of type '<class 'numpy.bool_'>' "
                               "does not define a '__bool__' conversion")),
        (numpy_like("bool_", ValueError("ambiguous"))(),
         value_refusal(numpy_like("bool_")(), boolean="ValueError: ambiguous")),
        (numpy_like("bool_", TypeError("typed"))(),
         value_refusal(numpy_like("bool_")(), boolean="TypeError: typed")),
    ],
    ids=[
        "surrogate", "str-subclass-surrogate", "dict-in-list", "set-in-tuple", "two-levels",
        "surrogate-in-list", "iterator-raises", "iteration-raises-midway", "str-fails",
        "numpy-bool-without-bool", "numpy-bool-raises", "numpy-bool-raises-typeerror",
    ],
)
def test_refusals_with_special_lines(obj, message):
    with pytest.raises(TypeError) as info:
        Expr.literal(obj)
    assert str(info.value) == "argument 'value': " + message


def test_iterator_error_keeps_its_chain_in_the_vector_line():
    source = TypeError("outer")
    source.__cause__ = ValueError("inner")
    with pytest.raises(TypeError) as info:
        Expr.literal(Seq([1], item_error=source))
    assert str(info.value) == "argument 'value': " + value_refusal(
        Seq([1]), vector="TypeError: outer, caused by ValueError: inner")


def test_get_of_a_function_value_is_a_type_error(tav):
    tav.run([Statement.fn("f", lambda v: v)])
    with pytest.raises(TypeError) as info:
        tav.get("f")
    assert type(info.value) is TypeError
    assert str(info.value) == FUNCTION_REFUSAL
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "expr",
    [
        Expr.vector([Expr.ident("f")]),
        Expr.vector([lit(1), Expr.vector([lit("x"), Expr.ident("f")])]),
    ],
    ids=["in-vector", "two-levels-down"],
)
def test_get_of_a_function_inside_a_vector_faults(tav, expr):
    tav.run([Statement.fn("f", lambda v: v), Statement.let("v", expr)])
    expected = UNWRAPPED + python_error_debug(TypeError(FUNCTION_REFUSAL))
    assert fault_message(tav.get, "v") == expected
    # The interpreter stays usable and the binding is intact.
    tav.run([Statement.let("n", lit(1))])
    assert tav.get("n") == 1
    assert fault_message(tav.get, "v") == expected


# --- debug texts of values, as shown by the interpreter's repr ----------------


def debug_of(value):
    t = Tav()
    t.run([Statement.let("v", lit(value))])
    text = repr(t)
    prefix, suffix = 'Machine { vars: {S("v"): ', "} }"
    assert text.startswith(prefix) and text.endswith(suffix), text
    return text[len(prefix):-len(suffix)]


@pytest.mark.parametrize(
    ("value", "debug"),
    [
        (None, "Null"),
        (True, "Boolean(true)"),
        (False, "Boolean(false)"),
        ("ab", 'String("ab")'),
        ("", 'String("")'),
        (5, "Number(Int(5))"),
        (-5, "Number(Int(-5))"),
        (-(2**63), "Number(Int(-9223372036854775808))"),
        ([], "Vector([])"),
        ([5, "ab"], 'Vector([Number(Int(5)), String("ab")])'),
        ([[None], [True, []]], "Vector([Vector([Null]), Vector([Boolean(true), Vector([])])])"),
        ('say "hi"', 'String("say \\"hi\\"")'),
        ("a\\b", 'String("a\\\\b")'),
        ("t\tr\rn\n0\0", 'String("t\\tr\\rn\\n0\\0")'),
        ("é名🙂", 'String("é名🙂")'),
        ("\x01\x1f\x7f", 'String("\\u{1}\\u{1f}\\u{7f}")'),
        ("e\u0301", 'String("e\\u{301}")'),
    ],
    ids=repr,
)
def test_value_debug_text(value, debug):
    assert debug_of(value) == debug


@pytest.mark.parametrize(
    ("number", "text"),
    [
        (1.0, "1.0"),
        (0.1, "0.1"),
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (123.456, "123.456"),
        (-2.5, "-2.5"),
        (0.0001, "0.0001"),
        (1e15, "1000000000000000.0"),
        (9999999999999998.0, "9999999999999998.0"),
        (1e16, "1e16"),
        (1.5e-5, "1.5e-5"),
        (-2.5e20, "-2.5e20"),
        (1.2345e-7, "1.2345e-7"),
        (5e-324, "5e-324"),
        (1.7976931348623157e308, "1.7976931348623157e308"),
        (2.0**63, "9.223372036854776e18"),
        (NAN, "NaN"),
        (INF, "inf"),
        (-INF, "-inf"),
    ],
    ids=repr,
)
def test_float_debug_text(number, text):
    assert debug_of(number) == f"Number(Float({text}))"


def test_function_debug_text_shows_the_python_function_address(tav):
    def f(v):
        return v

    tav.run([Statement.fn("f", f)])
    assert repr(tav) == f'Machine {{ vars: {{S("f"): Function(PyTavFn {{ f: PyRef({hex(id(f))}) }})}} }}'


# --- depth and self-reference: run in separate processes ----------------------


def test_self_containing_list_raises_recursion_error():
    proc = run_python(
        """
        from tavexec import Expr
        loop = []
        loop.append(loop)
        for value in (loop, (loop,), [1, [2, loop]]):
            try:
                Expr.literal(value)
            except RecursionError:
                print("RecursionError")
            except BaseException as e:
                print("other", type(e).__name__, e)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["RecursionError"] * 3


@pytest.mark.parametrize(
    ("limit", "fault_first"),
    [(None, False), (10**6, False), (None, True)],
    ids=["first-error-of-the-process", "raised-recursion-limit", "after-an-earlier-fault"],
)
def test_deeply_nested_list_raises_recursion_error(limit, fault_first):
    proc = run_python(
        f"""
        import sys
        from tavexec import Expr, Statement, Tav
        if {limit!r} is not None:
            sys.setrecursionlimit({limit!r})
        if {fault_first!r}:
            try:
                Tav().get("missing")
            except BaseException:
                pass
        deep = None
        for _ in range(200_000):
            deep = [deep]
        try:
            Expr.literal(deep)
        except RecursionError:
            print("RecursionError")
        except BaseException as e:
            print("other", type(e).__name__, e)
        t = Tav()
        t.run([Statement.let("x", Expr.literal(1))])
        print(t.get("x"))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["RecursionError", "1"]


# --- properties -----------------------------------------------------------------

PROPERTY = settings(max_examples=300, deadline=None)

text = st.text(alphabet=st.characters(blacklist_categories=("Cs",)))
leaves = st.one_of(
    st.none(),
    st.booleans(),
    text,
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.floats(allow_nan=True, allow_infinity=True),
)
values = st.recursive(
    leaves,
    lambda children: st.one_of(st.lists(children, max_size=5),
                               st.lists(children, max_size=5).map(tuple)),
    max_leaves=30,
)


def as_read_back(value):
    """What a value reads back as: every sequence becomes a list."""
    if isinstance(value, (list, tuple)):
        return [as_read_back(v) for v in value]
    return value


@PROPERTY
@given(values)
def test_values_round_trip_through_literal_and_get(value):
    assert same_value(round_trip(value), as_read_back(value))


@PROPERTY
@given(values)
def test_values_round_trip_through_a_python_function(value):
    seen = []

    def f(v):
        seen.append(v)
        return v

    t = Tav()
    t.run([Statement.fn("f", f), Statement.let("r", Expr.call("f", lit(value)))])
    assert same_value(seen[0], as_read_back(value))
    assert same_value(t.get("r"), as_read_back(value))


def expected_float_text(x):
    """The float debug text, derived from Python's shortest repr, which switches to
    exponent form at the same magnitudes."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return re.sub(r"e([+-])0*(\d+)$",
                  lambda m: "e" + ("-" if m.group(1) == "-" else "") + m.group(2), repr(x))


@PROPERTY
@given(st.floats(allow_nan=False))
def test_float_debug_text_is_the_shortest_round_trip(x):
    text = debug_of(x)
    assert text == f"Number(Float({expected_float_text(x)}))"
    assert float(text[len("Number(Float("):-2]) == x
