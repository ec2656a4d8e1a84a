"""wording.py: a fault of a running program in plain words.

tavexec's faults have fixed texts of the native core ("Binary operator for
unknown type"); `describe` says the same for the author of the text: which
expression, the kinds and short forms of the values it was given, and what
it needs. The table below has one wording for each fault text of the core;
a text it does not know is given as it is. `TavRunError.fault` keeps the
core's text.
"""

from __future__ import annotations

import re
from typing import Any

from .formatter import expression_text, literal_text, name_text
from .tree import Binary, Call, Literal, Member, Name, Unary, Vector

# What the core says, as the table's keys.
BINARY_KINDS = "Binary operator for unknown type"
STRING_OPERATOR = "Unknown binary operation for Value::String"
DIVIDE_BY_ZERO = "attempt to divide by zero"
DIVIDE_OVERFLOW = "attempt to divide with overflow"
NOT_BOOLEAN = "The not expression must be used on a boolean value"
ORDER_NUMBERS = "Both left-hand and right-hand side values must be a number"
NOT_CALLABLE = "An optional result was empty when its value was taken"
CONDITION = "Expected deduced condition to be a bool, got other type"
EQUALITY_FUNCTION = "Cannot perform PartialEq for Value::Fn"
TOO_DEEP = "Tav structure is nested too deeply for the native stack"
NOT_FOUND = "Value cannot be found: "
EXPECTED_OTHER = "Expected other item to be Value::"
CALL_FAILED = "Failed while executing Python function with Tav: "
RESULT_NOT_VALUE = "The call of a Python function under the interpreter lock did not succeed: "
FUNCTION_TO_PYTHON = "Unwrapped a failed conversion result: "
API_FAILED = "Python API call failed"

_VERBS = {"+": "add", "-": "subtract", "*": "multiply", "/": "divide"}
_ARTICLES = {"Int": "an Int", "Float": "a Float", "String": "a String", "Boolean": "a Boolean",
             "Vector": "a Vector", "Function": "a function", "Null": "null"}
_SHORT = 40  # characters of a value shown


def describe(fault: str, node: object, operands: Any) -> str:
    """`fault` (the core's text) in plain words, for the expression `node` of
    the text (or None) and the values the operation was given (pairs of a
    kind and a value, the value None when not shown; or None)."""
    given = list(operands or ())
    if fault.startswith(NOT_FOUND):
        if type(node) is Call:
            return (f"{name_text(node.function.ident)} is not bound: no function given, field "
                    f"of the record or earlier let or fn gives it")
        shown = name_text(node.ident) if type(node) is Name else fault[len(NOT_FOUND):]
        return (f"{shown} is not bound: no field of the record, earlier let or function "
                f"gives it")
    if fault.startswith(EXPECTED_OTHER):
        return _equality(fault[len(EXPECTED_OTHER):], node, given)
    if fault.startswith(CALL_FAILED):
        error = re.search(r"value: (.*), traceback: ", fault, re.S)
        what = error.group(1) if error else fault[len(CALL_FAILED):]
        called = f"the function {name_text(node.function.ident)}" if type(node) is Call else "a function"
        return f"{called} failed: {what}"
    if fault.startswith(RESULT_NOT_VALUE):
        # The first of the conversions tried names the type of what came back.
        returned = re.search(r"'([^']+)' object cannot be converted to 'NoneType'", fault)
        what = f"a {returned.group(1)}" if returned else "a value"
        called = f"the function {name_text(node.function.ident)}" if type(node) is Call else "a function"
        return (f"{called} returned {what}, which is not a Tav value: a function must return "
                f"None, a bool, an int, a float, a str, or a list or tuple of them")
    if fault.startswith(FUNCTION_TO_PYTHON):
        if type(node) is Call:
            return (f"cannot call {name_text(node.function.ident)} with a value holding a "
                    f"function: a Python function is given values, not functions")
        return "a function inside a Vector cannot be given to Python"
    if fault == API_FAILED:
        return "Python could not create an object the run needed (out of memory?)"
    left, right = _operands(node)
    if fault == BINARY_KINDS:
        if type(node) is Unary:
            return f"cannot negate {_value(left, given, 0)}: - needs a number"
        op = node.op if type(node) is Binary else "+"
        needs = "two numbers, or two Strings" if op == "+" else "two numbers"
        return (f"cannot {_VERBS.get(op, 'combine')} {_value(left, given, 0)} and "
                f"{_value(right, given, 1)}: {op} needs {needs}")
    if fault == STRING_OPERATOR:
        op = node.op if type(node) is Binary else "?"
        return (f"cannot {_VERBS.get(op, 'combine')} {_value(left, given, 0)} and "
                f"{_value(right, given, 1)}: of the arithmetic operators only + takes Strings "
                f"(and joins them)")
    if fault == DIVIDE_BY_ZERO:
        return f"division by zero: {_value(right, given, 1)} is 0"
    if fault == DIVIDE_OVERFLOW:
        return (f"division overflows: {_value(left, given, 0)} / {_value(right, given, 1)} "
                f"does not fit in an Int")
    if fault == NOT_BOOLEAN:
        return f"not needs true or false, not {_value(left, given, 0)}"
    if fault == ORDER_NUMBERS:
        op = node.op if type(node) is Binary else "<, >, <= or >="
        return (f"cannot compare {_value(left, given, 0)} with {_value(right, given, 1)}: "
                f"{op} compares numbers only")
    if fault == NOT_CALLABLE:
        name = name_text(node.function.ident) if type(node) is Call else "the name called"
        return f"cannot call {name}: it is {_given(given, 0)}, not a function"
    if fault == CONDITION:
        return f"the condition must be true or false, not {_value(node, given, 0)}"
    if fault == EQUALITY_FUNCTION:
        return "functions cannot be compared with == or in"
    if fault == TOO_DEEP:
        return "the program or one of its values is nested too deeply to be run"
    return fault


def _equality(kind: str, node: object, given: list[Any]) -> str:
    """`==` (or `!=`, `in`) whose left value is of `kind` and whose right
    value is of another."""
    kind = {"Number": "number", "Fn": "function"}.get(kind, kind)
    article = "an" if kind[0] in "aeiouAEIOU" else "a"
    left, right = _operands(node)
    if type(node) is Member:
        choice = _short(given[1][1]) if len(given) > 1 and given[1][1] is not None else "a choice"
        return (f"cannot compare {_value(node.item, given, 0)} with the choice {choice}: "
                f"in compares its item with each choice by ==, which needs {article} {kind} "
                f"on both sides; give choices of one kind, the item's")
    op = node.op if type(node) is Binary else "=="
    said = (f"cannot compare {_value(left, given, 0)} with {_value(right, given, 1)}: "
            f"{op} with {article} {kind} on its left needs {article} {kind} on its right")
    if len(given) > 1 and given[1][0] == "Null" and left is not None:
        said += f"; to test for null write null {op} {expression_text(left)}"
    return said


def _operands(node: object) -> tuple[Any, Any]:
    if type(node) is Binary:
        return node.left, node.right
    if type(node) is Unary:
        return node.operand, None
    if type(node) is Member:
        return node.item, None
    return None, None


def _value(expr: object, given: list[Any], i: int) -> str:
    """An operand: its text, then its kind and value (a literal: its text)."""
    if type(expr) is Literal:
        return literal_text(expr.value)
    if not isinstance(expr, (Name, Binary, Unary, Call, Member, Vector)):
        # None, a conditional (whose text is long and says less than its
        # value) or a statement: the value alone
        text = None
    else:
        try:
            text = expression_text(expr)
        except (TypeError, ValueError, RecursionError):
            text = None
    if i >= len(given):
        return text or "a value"
    kind, value = given[i]
    short = None if value is None else _short(value)
    shown = _kind_and_value(kind, short)
    if text is None or text == short:
        return shown
    if len(text) > _SHORT:
        text = text[:_SHORT - 1] + "…"
    return f"{text} ({shown})"


def _kind_and_value(kind: str, short: str | None) -> str:
    """`a String, "VIP"`: a kind, and the value's short form when shown."""
    if kind == "Null":
        return "null"
    article = _ARTICLES.get(kind, f"a {kind}")
    return article if short is None else f"{article}, {short}"


def _given(given: list[Any], i: int) -> str:
    if i >= len(given):
        return "a value"
    kind, value = given[i]
    return _kind_and_value(kind, None if value is None else _short(value))


def _short(value: Any) -> str:
    """A value as the text writes it, cut short."""
    if isinstance(value, list):
        text = "[" + ", ".join(_short(v) for v in value) + "]"
    else:
        text = literal_text(value)
    return text if len(text) <= _SHORT else text[:_SHORT - 1] + "…"
