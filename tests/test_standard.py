"""The standard functions and lookup tables from Python: binding them, their
results on the cases that matter, every fault text, budgets and shadowing."""

import ast
import math
import re
from pathlib import Path

import pytest

from standard_support import call, call_fault, same
from support import Expr, FaultException, Statement, Tav, fault_message

ALL_NAMES = {
    "abs", "add_months", "all", "any", "ceil", "coalesce", "contains", "count", "date",
    "date_of", "date_text", "day", "days_in_month", "ends_with", "float", "floor", "get",
    "int", "is_nan", "is_null", "join", "len", "like", "lower", "max", "min", "mod", "month",
    "replace", "round", "round_half_up", "split", "starts_with", "string", "substring", "sum",
    "timestamp", "timestamp_text", "trim", "trunc", "upper", "weekday", "year",
    "years_between",
}


def run_call(t, name, argument):
    t.run([Statement.let("result", Expr.call(name, Expr.literal(argument)))])
    return t.get("result")


# ---- Binding ---------------------------------------------------------------


def test_bind_standard_binds_every_function_and_only_the_names_given():
    every = Tav()
    every.bind_standard()
    for name in ALL_NAMES:
        assert repr(every).count(f'StandardFn {{ name: "{name}" }}') == 1
    some = Tav()
    some.bind_standard(["abs", "len"])
    assert run_call(some, "abs", -2) == 2
    assert fault_message(run_call, some, "round", 1.5) == 'Value cannot be found: S("round")'
    assert Tav.standard_functions().keys() == ALL_NAMES


def test_an_unknown_name_binds_nothing():
    t = Tav()
    with pytest.raises(ValueError) as info:
        t.bind_standard(["abs", "absolute", "len"])
    assert str(info.value) == "there is no standard function named 'absolute'"
    assert repr(t) == "Machine { vars: {} }"


@pytest.mark.parametrize("names, error, message", [
    ("abs", TypeError, "names must be an iterable of names of standard functions, not a str"),
    ([1], TypeError, "a name of a standard function must be a str, not int"),
    (3, TypeError, "'int' object is not iterable"),
])
def test_bind_standard_refuses_names_of_the_wrong_type(names, error, message):
    t = Tav()
    with pytest.raises(error) as info:
        t.bind_standard(names)
    assert str(info.value) == message
    assert repr(t) == "Machine { vars: {} }"


def test_standard_functions_lists_each_shape_of_arguments():
    shapes = Tav.standard_functions()
    assert shapes["round"] == (("number",), ("number", "int"))
    assert shapes["min"] == (("vector",), ("number", "number..."))
    assert shapes["substring"] == (("string", "int"), ("string", "int", "int"))
    assert all(isinstance(s, tuple) and s for s in shapes.values())


def test_a_binding_of_the_program_or_the_record_shadows_a_standard_function():
    t = Tav()
    t.bind_standard()
    t.run([Statement.fn("abs", lambda x: "python")])
    assert run_call(t, "abs", -1) == "python"
    u = Tav()
    u.bind_standard()
    program = u.prepare([Statement.let("r", Expr.call("len", Expr.ident("s")))], ["r"])
    assert program.evaluate({"s": "abc"}) == (3,)
    with pytest.raises(BaseException) as info:
        program.evaluate({"s": "abc", "len": 5})
    assert type(info.value) is FaultException
    assert str(info.value) == "An optional result was empty when its value was taken"


def test_prepared_programs_call_standard_functions_and_tables_in_batches():
    t = Tav()
    t.bind_standard(["round_half_up", "upper"])
    t.bind_table("vat", {"FR": 0.2, "DE": 0.19}, default=0.0)
    program = t.prepare([
        Statement.let("tax", Expr.call("round_half_up", Expr.vector([
            Expr.binary_op(Expr.ident("net"), "*", Expr.call("vat", Expr.ident("country"))),
            Expr.literal(2)]))),
        Statement.let("shown", Expr.call("upper", Expr.ident("country"))),
    ], ["tax", "shown"])
    records = [{"net": 13.375, "country": "FR"}, {"net": 10.0, "country": "DE"},
               {"net": 5.0, "country": "us"}]
    assert program.evaluate_many(records) == [(2.68, "FR"), (1.9, "DE"), (0.0, "US")]


# ---- Tables ----------------------------------------------------------------


def test_a_table_finds_keys_of_every_kind_as_equality_does():
    t = Tav()
    t.bind_table("t", {None: "none", False: "no", 1: "one", 2.5: "two and a half", "a": [1, 2]})
    assert [run_call(t, "t", k) for k in (None, False, 1, 2.5, "a")] == [
        "none", "no", "one", "two and a half", [1, 2]]
    assert fault_message(run_call, t, "t", 1.0) == "no entry for 1.0 in table t"
    assert fault_message(run_call, t, "t", 0) == "no entry for 0 in table t"
    assert fault_message(run_call, t, "t", True) == "no entry for true in table t"
    assert fault_message(run_call, t, "t", "b") == 'no entry for "b" in table t'
    assert fault_message(run_call, t, "t", [1]) == "no entry for a Vector in table t"
    assert 'S("t"): Function(TableFn { name: "t", entries: 5 })' in repr(t)


def test_a_table_is_converted_once_and_a_default_answers_for_missing_keys():
    rates = {"gold": 0.2}
    t = Tav()
    t.bind_table("rate", rates, default=None)
    rates["gold"] = 0.5  # the table keeps what it was given
    assert run_call(t, "rate", "gold") == 0.2
    assert run_call(t, "rate", "tin") is None


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("t", {(1, 2): 1}), {}, TypeError,
     "a table's key must be None, a bool, an int, a float or a str, not tuple"),
    (("t", [("a", 1)]), {}, TypeError, "mapping must be a mapping of keys to values, not list"),
    (("t", {"a": object()}), {}, TypeError, None),
    (("t", {}), {"fallback": 1}, TypeError, None),
])
def test_bind_table_refuses_bad_arguments_binding_nothing(args, kwargs, error, message):
    t = Tav()
    with pytest.raises(error) as info:
        t.bind_table(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert repr(t) == "Machine { vars: {} }"


# ---- Numbers and missing values ---------------------------------------------


@pytest.mark.parametrize("name, args, expected", [
    ("abs", (-3,), 3), ("abs", (-2.5,), 2.5), ("abs", (-0.0,), 0.0),
    ("min", (3, 1.5, 2), 1.5), ("max", ([1, 3, 3.0],), 3), ("min", ([2],), 2),
    ("max", (1.0, 1), 1.0), ("min", (float("nan"), 1), float("nan")), ("min", (1, float("nan")), 1),
    ("max", (2**53 + 1, float(2**53)), 2**53 + 1),
    ("sum", ([],), 0), ("sum", ([1, 2, 3],), 6), ("sum", ([1, 0.5],), 1.5),
    ("sum", ([0.1] * 10,), 1.0), ("sum", ([1e308, 1e308, -1e308],), math.inf),
    ("round", (2.5,), 2), ("round", (3.5,), 4), ("round", (-2.5,), -2), ("round", (7,), 7),
    ("round", (2.675, 2), 2.67), ("round", (0.125, 2), 0.12), ("round", (-0.4, 0), -0.0),
    ("round", (15, -1), 20), ("round", (25, -1), 20), ("round", (-25, -1), -20),
    ("round", (1234.5678, -2), 1200.0), ("round", (5e-324, 400), 5e-324), ("round", (1e300, -400), 0.0),
    ("round_half_up", (2.675, 2), 2.68), ("round_half_up", (-2.675, 2), -2.68),
    ("round_half_up", (2.5, 0), 3.0), ("round_half_up", (25, -1), 30), ("round_half_up", (-25, -1), -30),
    ("round_half_up", (1.005, 2), 1.01), ("round_half_up", (9.995, 2), 10.0),
    ("floor", (-1.5,), -2), ("ceil", (-1.5,), -1), ("trunc", (-1.5,), -1), ("floor", (4,), 4),
    ("mod", (7, -3), -2), ("mod", (-7, 3), 2), ("mod", (-2**63, -1), 0), ("mod", (7.5, 2), 1.5),
    ("mod", (-0.0, 3), 0.0), ("mod", (3, -1.5), -0.0), ("mod", (-1e-20, 1.0), 1.0),
    ("int", (-2.9,), -2), ("int", (" -1_000 ",), -1000), ("int", (True,), 1),
    ("int", ("9223372036854775807",), 2**63 - 1), ("int", ("-9223372036854775808",), -2**63),
    ("float", ("1e400",), math.inf), ("float", (" -InFinity ",), -math.inf), ("float", ("1_0.2_5e1",), 102.5),
    ("float", (".5",), 0.5), ("float", ("5.",), 5.0), ("float", (3,), 3.0), ("float", (False,), 0.0),
    ("is_nan", (float("nan"),), True), ("is_nan", (1,), False),
    ("is_null", (None,), True), ("is_null", ([None],), False), ("is_null", ("",), False),
    ("coalesce", (None, None, 3, 4), 3), ("coalesce", (None, None), None), ("coalesce", ("a",), "a"),
])
def test_numbers_and_missing_values(name, args, expected):
    assert same(call(name, *args), expected), (name, args)


# ---- Text and vectors --------------------------------------------------------


@pytest.mark.parametrize("name, args, expected", [
    ("len", ("héllo😀",), 6), ("len", ([1, [2, 3]],), 2), ("len", ("",), 0),
    ("lower", ("ÀBÇ İ",), "àbç i̇"), ("upper", ("straße ŉ",), "STRASSE ʼN"),
    ("lower", ("ΟΔΟΣ ΣΑ Σ.",), "οδος σα σ."), ("lower", ("ΑΣ'Σ",), "ασ'ς"),
    ("trim", ("\u3000 a b\t\n",), "a b"), ("trim", (" ",), ""),
    ("contains", ("hello", "ell"), True), ("contains", ("hello", ""), True),
    ("contains", ([1, "a", [2]], [2]), True), ("contains", ([1, "a"], 1.0), False),
    ("contains", ([[1], ["x"]], ["x"]), True), ("contains", ([None], None), True),
    ("starts_with", ("hello", "he"), True), ("ends_with", ("hello", "lo"), True),
    ("ends_with", ("lo", "hello"), False),
    ("substring", ("h€llo", 1, 3), "€l"), ("substring", ("hello", -3, None), "llo"),
    ("substring", ("hello", 3), "lo"), ("substring", ("hello", 4, 2), ""),
    ("substring", ("hello", -100, 100), "hello"),
    ("replace", ("a-b-c", "-", "+"), "a+b+c"), ("replace", ("ab", "", "."), ".a.b."),
    ("replace", ("aaa", "aa", "b"), "ba"),
    ("split", ("a,b,,c", ","), ["a", "b", "", "c"]), ("split", ("  a  b ",), ["a", "b"]),
    ("split", ("", ","), [""]), ("split", ("ab", "ab"), ["", ""]),
    ("join", (["a", "b"], ", "), "a, b"), ("join", ([], "-"), ""),
    ("string", (1.0,), "1.0"), ("string", (1e16,), "1e+16"), ("string", (1.5e-5,), "1.5e-05"),
    ("string", (-0.0,), "-0.0"), ("string", (float("nan"),), "nan"), ("string", (-2**63,), "-9223372036854775808"),
    ("string", (True,), "true"), ("string", (None,), "null"), ("string", ("x",), "x"),
    ("string", (0.1,), "0.1"), ("string", (123456789012345680.0,), "1.2345678901234568e+17"),
    ("like", ("hello", "h%o"), True), ("like", ("hello", "h_llo"), True), ("like", ("hello", "h_lo"), False),
    ("like", ("50%", "50\\%"), True), ("like", ("500", "50\\%"), False), ("like", ("", "%"), True),
    ("like", ("a_b", "a\\_b"), True), ("like", ("€x", "_x"), True), ("like", ("abcabd", "%abd"), True),
    ("get", ([1, 2, 3], -1), 3), ("get", ([1, 2, 3], 0), 1), ("get", ("h€y", 1), "€"),
    ("any", ([False, True],), True), ("any", ([],), False), ("all", ([],), True),
    ("all", ([True, False],), False),
    ("count", ([1, 1.0, 1, "1"], 1), 2), ("count", ("aaaa", "aa"), 2), ("count", ("ab", ""), 3),
])
def test_text_and_vectors(name, args, expected):
    assert same(call(name, *args), expected), (name, args)


def test_like_takes_linear_time_where_backtracking_would_not_end():
    text = "a" * 20000
    assert call("like", text, "%a%a%a%a%a%a%a%a%b") is False
    assert call("like", text + "b", "%a%a%a%a%a%a%a%a%b") is True


# ---- Faults: every text of the reference's table ----------------------------

FAULTS = [
    ("abs", ("x",), "abs needs a number"),
    ("abs", (-2**63,), "abs gives a number too large for an Int"),
    ("min", (5,), "min needs two or more numbers, or a vector of numbers"),
    ("max", ([],), "max needs at least one number"),
    ("min", (1, "a"), "min needs numbers"),
    ("sum", (1,), "sum needs a vector of numbers"),
    ("sum", ([1, None],), "sum needs a vector of numbers"),
    ("sum", ([2**62, 2**62],), "sum gives a number too large for an Int"),
    ("round", ("x",), "round takes 1 or 2 arguments"),
    ("round", ("x", 1), "round needs a number"),
    ("round", (1.5, 1.0), "round needs a whole number of digits (an Int)"),
    ("round", (float("nan"),), "round needs a number, not NaN"),
    ("round", (float("inf"),), "round gives a number too large for an Int"),
    ("round", (1e19,), "round gives a number too large for an Int"),
    ("round", (2**63 - 1, -1), "round gives a number too large for an Int"),
    ("round", (1.7e308, -308), "round gives a number too large for a Float"),
    ("round_half_up", (2.5,), "round_half_up takes 2 arguments"),
    ("floor", (None,), "floor needs a number"),
    ("ceil", (float("inf"),), "ceil gives a number too large for an Int"),
    ("trunc", (float("nan"),), "trunc needs a number, not NaN"),
    ("mod", (1, 0), "mod by zero"),
    ("mod", (1.5, 0.0), "mod by zero"),
    ("mod", (1, "2"), "mod needs two numbers"),
    ("mod", (1, 2, 3), "mod takes 2 arguments"),
    ("int", ("1.5",), 'int needs a text of a whole number, such as "42"'),
    ("int", ("1__0",), 'int needs a text of a whole number, such as "42"'),
    ("int", ("9223372036854775808",), "int gives a number too large for an Int"),
    ("int", (1e19,), "int gives a number too large for an Int"),
    ("int", (None,), "int needs a number, a String or a Boolean"),
    ("float", ("0x10",), 'float needs a text of a number, such as "2.5"'),
    ("float", ([1],), "float needs a number, a String or a Boolean"),
    ("is_nan", ("nan",), "is_nan needs a number"),
    ("len", (3,), "len needs a String or a Vector"),
    ("lower", (3,), "lower needs a String"),
    ("upper", (None,), "upper needs a String"),
    ("trim", ([],), "trim needs a String"),
    ("contains", ("abc", 1), "contains needs a String to look for in a String"),
    ("contains", (1, 1), "contains needs a String or a Vector to look in"),
    ("count", ("abc", 1), "count needs a String to count in a String"),
    ("count", (1, 1), "count needs a String or a Vector to count in"),
    ("starts_with", ("a", 1), "starts_with needs two Strings"),
    ("ends_with", (1, "a"), "ends_with needs two Strings"),
    ("substring", (1, 2), "substring needs a String"),
    ("substring", ("abc", 1.0), "substring needs whole numbers (Ints) for its start and end"),
    ("substring", ("abc",), "substring takes 2 or 3 arguments"),
    ("replace", ("a", "b", 1), "replace needs three Strings"),
    ("split", ("a", ""), "split needs a separator that is not empty"),
    ("split", ("a", 1), "split needs a String and a separator String"),
    ("split", (1,), "split takes 1 or 2 arguments"),
    ("join", (["a", 1], ","), "join needs a vector of Strings"),
    ("join", ("ab", ","), "join needs a vector of Strings and a separator String"),
    ("string", ([1],), "string needs a number, a String, a Boolean or null"),
    ("like", ("a", None), "like needs a String and a pattern String"),
    ("get", ([1, 2], 2), "get: index 2 is out of range for a Vector of 2 items"),
    ("get", ([1], -2), "get: index -2 is out of range for a Vector of 1 item"),
    ("get", ("ab", 5), "get: index 5 is out of range for a String of 2 characters"),
    ("get", ([1], "0"), "get needs a whole number (an Int) for its index"),
    ("get", (1, 0), "get needs a Vector or a String to index"),
    ("any", ([True, 1],), "any needs a vector of Booleans"),
    ("all", (True,), "all needs a vector of Booleans"),
    ("date", ("2023-02-29",), "date of a day that is not in the calendar"),
    ("date", ("2024-2-1",), "date needs a text of a date as YYYY-MM-DD"),
    ("date", (5,), "date needs a text of a date as YYYY-MM-DD"),
    ("date_text", (2932897,), "date_text needs a date within the years 1 to 9999"),
    ("year", (1.0,), "year needs a date (an Int of days since 1970-01-01)"),
    ("month", (-719163,), "month needs a date within the years 1 to 9999"),
    ("day", ("x",), "day needs a date (an Int of days since 1970-01-01)"),
    ("weekday", (None,), "weekday needs a date (an Int of days since 1970-01-01)"),
    ("days_in_month", (2932897,), "days_in_month needs a date within the years 1 to 9999"),
    ("add_months", (0, 1.5), "add_months needs a whole number (an Int) of months"),
    ("add_months", (2932896, 1), "add_months gives a date outside the years 1 to 9999"),
    ("years_between", (0,), "years_between takes 2 arguments"),
    ("timestamp", ("2024-02-29 25:00",), "timestamp of a time that is not in the calendar"),
    ("timestamp", ("2024-02-29T12",),
     "timestamp needs a text of a time as YYYY-MM-DDTHH:MM:SS, with an optional fraction and offset"),
    ("timestamp_text", (2**62,), "timestamp_text needs a timestamp within the years 1 to 9999"),
    ("timestamp_text", ("x",),
     "timestamp_text needs a timestamp (an Int of microseconds since 1970)"),
    ("date_of", (1.5,), "date_of needs a timestamp (an Int of microseconds since 1970)"),
]


@pytest.mark.parametrize("name, args, message", FAULTS, ids=[f"{f[0]}-{i}" for i, f in enumerate(FAULTS)])
def test_fault_texts(name, args, message):
    assert call_fault(name, *args) == message


def test_a_fault_carries_the_argument_the_function_was_given():
    t = Tav()
    t.bind_standard(["round"])
    program = t.prepare([Statement.let("r", Expr.call("round", Expr.ident("x")))], ["r"])
    with pytest.raises(BaseException) as info:
        program.evaluate({"x": "text"})
    assert type(info.value) is FaultException
    assert str(info.value) == "round takes 1 or 2 arguments"
    assert info.value.operands == (("String", "text"),)
    t.bind_table("vat", {})
    with pytest.raises(BaseException) as info:
        t.run([Statement.let("r", Expr.call("vat", Expr.literal([1, 2])))])
    assert info.value.operands == (("Vector", [1, 2]),)


# ---- Budgets -------------------------------------------------------------------

BIG = "ab," * 3_000_000


@pytest.mark.parametrize("name, args, limits, message", [
    ("split", (BIG, ","), {"max_size": 1000}, "a value grew past max_size=1000 elements"),
    ("split", (BIG.replace(",", " "),), {"max_size": 10}, "a value grew past max_size=10 elements"),
    ("upper", (BIG,), {"max_steps": 1000}, "the call took more than max_steps=1000 evaluation steps"),
    ("replace", (BIG, ",", ";;"), {"max_steps": 1000},
     "the call took more than max_steps=1000 evaluation steps"),
    ("like", ("a" * 5000, "%a%a%a%b"), {"max_steps": 100},
     "the call took more than max_steps=100 evaluation steps"),
])
def test_large_inputs_count_towards_the_budgets(name, args, limits, message):
    t = Tav()
    t.bind_standard([name])
    program = t.prepare([Statement.let("r", Expr.call(name, Expr.ident("x")))], ["r"], **limits)
    argument = args[0] if len(args) == 1 else list(args)
    assert fault_message(program.evaluate, {"x": argument}) == message


def test_within_its_budget_a_large_input_runs():
    t = Tav()
    t.bind_standard(["len"])
    program = t.prepare([Statement.let("r", Expr.call("len", Expr.ident("x")))], ["r"],
                        max_steps=200_000)
    assert program.evaluate({"x": BIG}) == (len(BIG),)


# ---- The reference's tables run ------------------------------------------------

REFERENCE = (Path(__file__).resolve().parent.parent / "docs" / "reference.md").read_text("utf-8")


def reference_rows(heading):
    """The cells of each row of the table under `heading`."""
    section = REFERENCE.split(heading, 1)[1].split("\n### ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ")]
    cells = [[c.strip() for c in re.split(r"(?<!\\)\|", row)[1:-1]] for row in rows]
    return [c for c in cells[1:] if not set(c[0]) <= {"-"}]


def example_call(cell):
    """The function name and argument list of an example such as `mod(7, -3)`."""
    node = ast.parse(cell.strip("`"), mode="eval").body
    args = [eval(compile(ast.Expression(a), "<doc>", "eval"), {}) for a in node.args]  # noqa: S307
    return node.func.id, args


FUNCTION_ROWS = reference_rows("### The functions")


@pytest.mark.parametrize("row", FUNCTION_ROWS, ids=[r[0] for r in FUNCTION_ROWS])
def test_each_example_of_the_reference_gives_its_result(row):
    name, args = example_call(row[2])
    assert same(call(name, *args), ast.literal_eval(row[3].strip("`"))), row


def test_the_reference_has_a_row_for_each_function():
    documented = {re.match(r"`(\w+)\(", r[0]).group(1) for r in FUNCTION_ROWS}
    assert documented == ALL_NAMES


FAULT_ROWS = reference_rows("### Faults of the standard functions")


@pytest.mark.parametrize("row", FAULT_ROWS, ids=[r[2] for r in FAULT_ROWS])
def test_each_fault_of_the_reference_has_its_text(row):
    name, args = example_call(row[2])
    if name == "vat":
        t = Tav()
        t.bind_table("vat", {"FR": 0.2})
        message = fault_message(run_call, t, name, args[0])
    else:
        message = call_fault(name, *args)
    templates = [t.replace('\\"', '"') for t in re.findall(r'"((?:[^"\\]|\\.)*)"', row[1])]
    patterns = [re.escape(t).replace(r"\b", "") for t in templates]
    patterns = [re.sub(r"\b[FNMIKT]\b", ".+", p) for p in patterns]
    assert any(re.fullmatch(p, message) for p in patterns), (message, templates)
