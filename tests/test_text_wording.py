"""Faults of text programs in plain words: one row for each fault text of the
core, run both ways (a run, and a prepared call through evaluate), each
located at the expression that raised it."""

import pytest

from tavtext import TavRunError, compile

NOT_BOUND = "is not bound: no field of the record, earlier let or function gives it"


def fails(x):
    raise ValueError("no")


# (source, record, line, column, tavexec's text (start), the plain words)
ROWS = [
    ('let a = "s" + 1;', {}, 1, 13, "Binary operator for unknown type",
     'cannot add "s" and 1: + needs two numbers, or two Strings'),
    ("let a = -x;", {"x": "s"}, 1, 9, "Binary operator for unknown type",
     'cannot negate x (a String, "s"): - needs a number'),
    ('let a = x - "y";', {"x": "x"}, 1, 11, "Unknown binary operation for Value::String",
     'cannot subtract x (a String, "x") and "y": of the arithmetic operators only + takes '
     "Strings (and joins them)"),
    ("let a = 10 / z;", {"z": 0}, 1, 12, "attempt to divide by zero",
     "division by zero: z (an Int, 0) is 0"),
    ("let a = x / -1;", {"x": -2**63}, 1, 11, "attempt to divide with overflow",
     "division overflows: x (an Int, -9223372036854775808) / -1 does not fit in an Int"),
    ("let a = not x;", {"x": 3}, 1, 9, "The not expression must be used on a boolean value",
     "not needs true or false, not x (an Int, 3)"),
    ("let a = x < 1;", {"x": [1]}, 1, 11, "Both left-hand and right-hand side values must be a number",
     "cannot compare x (a Vector, [1]) with 1: < compares numbers only"),
    ("let a = f(2);", {"f": 1}, 1, 9, "An optional result was empty when its value was taken",
     "cannot call f: it is an Int, 1, not a function"),
    ("if x { let a = 1; }", {"x": None}, 1, 4, "Expected deduced condition to be a bool, got other type",
     "the condition must be true or false, not x (null)"),
    ("let a = coupon != null;", {"coupon": "VIP"}, 1, 16, "Expected other item to be Value::String",
     'cannot compare coupon (a String, "VIP") with null: != with a String on its left needs a '
     "String on its right; to test for null write null != coupon"),
    ('let a = tier in ["gold", 5];', {"tier": "gold"}, 1, 14,
     "Expected other item to be Value::String",
     'cannot compare tier (a String, "gold") with the choice 5: in compares its item with each '
     "choice by ==, which needs a String on both sides; give choices of one kind, the item's"),
    ("let a = x == ok;", {"x": 1}, 1, 11, "Expected other item to be Value::Number",
     "cannot compare x (an Int, 1) with ok (a function): == with a number on its left needs a "
     "number on its right"),
    ("let a = ok == ok;", {}, 1, 12, "Cannot perform PartialEq for Value::Fn",
     "functions cannot be compared with == or in"),
    ("let a = total + 1;", {}, 1, 9, 'Value cannot be found: S("total")', f"total {NOT_BOUND}"),
    ("let a = nowhere(1);", {}, 1, 9, 'Value cannot be found: S("nowhere")',
     "nowhere is not bound: no function given, field of the record or earlier let or fn gives it"),
    ("let a = fails(1);", {}, 1, 9, "Failed while executing Python function with Tav: ",
     "the function fails failed: ValueError('no')"),
    ("let a = 1 + as_dict(1);", {}, 1, 13,
     "The call of a Python function under the interpreter lock did not succeed: ",
     "the function as_dict returned a dict, which is not a Tav value: a function must return "
     "None, a bool, an int, a float, a str, or a list or tuple of them"),
    ("let a = ok([1, ok]);", {}, 1, 9, "Unwrapped a failed conversion result: ",
     "cannot call ok with a value holding a function: a Python function is given values, not "
     "functions"),
]


@pytest.mark.parametrize(("source", "record", "line", "column", "fault", "message"), ROWS,
                         ids=[r[4][:40] for r in ROWS])
@pytest.mark.parametrize("how", ["run", "evaluate"])
def test_each_fault_in_plain_words(source, record, line, column, fault, message, how):
    program = compile(source, "rules.tav", functions={"ok": lambda v: v, "fails": fails,
                                                         "as_dict": lambda v: {"a": v}},
                      results=[])
    with pytest.raises(TavRunError) as info:
        if how == "run":
            from tavexec import Expr, Statement, Tav

            tav = Tav()
            tav.run([Statement.let(k, Expr.literal(v)) for k, v in record.items()])
            program.run(tav)
        else:
            program.evaluate(record)
    e = info.value
    assert (e.lineno, e.offset) == (line, column)
    assert e.fault.startswith(fault)
    assert e.message == message
    assert str(e).splitlines() == [f"rules.tav:{line}:{column}: {e.message}", "    " + source,
                                   "    " + " " * (column - 1) + "^"]


def test_budgets_are_on_by_default_and_can_be_lifted():
    doubling = "let v = 0;\n" + "let v = [v, v];\n" * 25
    with pytest.raises(TavRunError) as info:
        compile(doubling).evaluate({})
    assert info.value.message == "a value grew past max_size=1000000 elements"
    assert compile(doubling, max_size=None, results=[]).evaluate({}) == ()


def test_every_kind_of_fault_has_its_wording():
    from test_faults import _kinds_documented

    from tavtext.wording import WORDINGS

    assert set(WORDINGS) == _kinds_documented() - {"other"}
    # a kind with no wording is given as tavexec's text
    from tavtext.wording import describe
    assert describe("other", "some text", None, None) == "some text"
    assert describe(None, "some text", None, None) == "some text"
