"""The standard functions of numbers and text against Python's own functions
of the same names, over generated inputs."""

import math
import re
import sys
from decimal import ROUND_HALF_UP, Decimal

from hypothesis import assume, given, settings, strategies as st

from standard_support import call, call_fault, same

INT64 = st.integers(-2**63, 2**63 - 1)
FLOATS = st.floats(allow_nan=True, allow_infinity=True)
NUMBERS = st.one_of(INT64, FLOATS)
SETTINGS = settings(max_examples=400, deadline=None)
TEXT = st.text(st.characters(exclude_categories=("Cs",)), max_size=30)


def python_or_fault(fn, *args):
    """Python's answer, or None when Python raises or the int leaves 64 bits."""
    try:
        result = fn(*args)
    except (ValueError, OverflowError, ZeroDivisionError):
        return None
    if isinstance(result, int) and not -2**63 <= result < 2**63:
        return None
    return result


def agrees(name, args, expected):
    if expected is None:
        call_fault(name, *args)
    else:
        assert same(call(name, *args), expected), (name, args, expected)


@SETTINGS
@given(NUMBERS, st.one_of(st.none(), st.integers(-330, 330), st.integers(-2**63, 2**63 - 1)))
def test_round_is_pythons(x, digits):
    if digits is None:
        agrees("round", (x,), python_or_fault(round, x))
    else:
        if isinstance(x, int) and digits < -38:
            expected = 0  # Python's own answer (it builds ten to the -digits first)
        else:
            expected = python_or_fault(round, x, digits)
        agrees("round", (x, digits), expected)


@SETTINGS
@given(st.floats(-1e6, 1e6).map(lambda f: round(f, 4)), st.integers(0, 4))
def test_round_is_pythons_at_ties_of_short_decimals(x, digits):
    agrees("round", (x, digits), round(x, digits))


@SETTINGS
@given(st.one_of(st.floats(-1e15, 1e15), st.integers(-10**15, 10**15)), st.integers(-16, 12))
def test_round_half_up_rounds_the_decimal_python_shows(x, digits):
    exact = Decimal(repr(x)).quantize(Decimal(1).scaleb(-digits), rounding=ROUND_HALF_UP)
    expected = int(exact) if isinstance(x, int) else float(exact)
    if isinstance(x, float) and expected == 0:
        expected = math.copysign(0.0, x)
    assert same(call("round_half_up", x, digits), expected)


@SETTINGS
@given(NUMBERS, NUMBERS)
def test_mod_is_pythons_percent(a, b):
    expected = python_or_fault(lambda p, q: p % q, a, b)
    if isinstance(a, int) and isinstance(b, float) or isinstance(a, float) and isinstance(b, int):
        # Python converts the Int exactly first; so does mod, through a double.
        expected = python_or_fault(lambda p, q: float(p) % float(q), a, b)
    agrees("mod", (a, b), expected)


@SETTINGS
@given(st.lists(NUMBERS, min_size=1, max_size=8))
def test_min_max_sum_are_pythons(items):
    agrees("min", (items,), min(items))
    agrees("max", (items,), max(items))
    agrees("sum", (items,), python_or_fault(sum, items))


@SETTINGS
@given(st.lists(st.floats(allow_nan=False, allow_infinity=False), max_size=20))
def test_sum_of_floats_is_compensated_as_pythons(items):
    assert same(call("sum", items), sum(items) if items else 0)


@SETTINGS
@given(NUMBERS)
def test_floor_ceil_trunc_abs_is_nan_float_string_are_pythons(x):
    agrees("floor", (x,), python_or_fault(math.floor, x))
    agrees("ceil", (x,), python_or_fault(math.ceil, x))
    agrees("trunc", (x,), python_or_fault(math.trunc, x))
    agrees("int", (x,), python_or_fault(int, x))
    agrees("float", (x,), float(x))
    agrees("abs", (x,), python_or_fault(abs, x))
    assert call("is_nan", x) is (isinstance(x, float) and math.isnan(x))
    assert call("string", x) == str(x)


@SETTINGS
@given(st.one_of(INT64.map(str), st.text("0123456789_ +-\t", max_size=12)))
def test_int_of_a_text_is_pythons(text):
    agrees("int", (text,), python_or_fault(int, text))


@SETTINGS
@given(st.one_of(FLOATS.map(repr),
                 st.text("0123456789_.eE+- ", max_size=12),
                 st.sampled_from(["inf", "-Infinity", "NaN", "+nan", "infinit", "in f", "1e", "e1"])))
def test_float_of_a_text_is_pythons(text):
    agrees("float", (text,), python_or_fault(float, text))


def test_lower_and_upper_are_pythons_over_all_of_unicode():
    everything = "".join(chr(c) for c in range(sys.maxunicode + 1) if not 0xD800 <= c <= 0xDFFF)
    assert call("lower", everything) == everything.lower()
    assert call("upper", everything) == everything.upper()


@SETTINGS
@given(st.one_of(TEXT, st.text("ΣσςAa'.\u0301 -Ἀ", max_size=12)))
def test_text_functions_are_pythons(s):
    assert call("lower", s) == s.lower()
    assert call("upper", s) == s.upper()
    assert call("trim", s) == s.strip()
    assert call("len", s) == len(s)
    assert call("split", s) == s.split()


@SETTINGS
@given(TEXT, st.one_of(st.none(), st.integers(-40, 40)), st.one_of(st.none(), st.integers(-40, 40)))
def test_substring_is_slicing(s, start, end):
    if start is None:
        assert call("substring", s, 0, end) == s[:end]
    else:
        assert call("substring", s, start, end) == s[start:end]


@SETTINGS
@given(st.text("ab,;", max_size=20), st.text("ab,;", min_size=1, max_size=3), st.text("xy", max_size=2))
def test_split_join_replace_count_are_pythons(s, sep, new):
    parts = call("split", s, sep)
    assert parts == s.split(sep)
    assert call("join", parts, sep) == s
    assert call("replace", s, sep, new) == s.replace(sep, new)
    assert call("count", s, sep) == s.count(sep)
    assert call("contains", s, sep) is (sep in s)
    assert call("starts_with", s, sep) is s.startswith(sep)
    assert call("ends_with", s, sep) is s.endswith(sep)


def like_regex(pattern):
    out, i = [], 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        out.append(".*" if c == "%" else "." if c == "_" else re.escape(c))
        i += 1
    return re.compile("".join(out), re.DOTALL)


@SETTINGS
@given(st.text("ab%_\\", max_size=12), st.text("ab%_\\", max_size=8))
def test_like_matches_as_a_regular_expression_would(s, pattern):
    assert call("like", s, pattern) is bool(like_regex(pattern).fullmatch(s))


SCALARS = st.one_of(st.none(), st.booleans(), st.integers(-3, 3), st.sampled_from([1.0, 0.0, -0.0]),
                    st.sampled_from(["", "a"]))
ITEMS = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=3), max_leaves=6)


def same_kind_equal(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same_kind_equal(x, y) for x, y in zip(a, b))
    return a == b


@SETTINGS
@given(st.lists(ITEMS, max_size=6), ITEMS)
def test_contains_and_count_of_vectors_compare_kinds_and_never_fault(v, x):
    assert call("contains", v, x) is any(same_kind_equal(item, x) for item in v)
    assert call("count", v, x) == sum(same_kind_equal(item, x) for item in v)
