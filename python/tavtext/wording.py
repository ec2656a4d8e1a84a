"""wording.py: a fault of a running program in plain words.

tavexec's faults have fixed texts of the native core ("Binary operator for
unknown type") and a stable kind (`FaultException.kind`: "operand");
`describe` says the same for the author of the text: which expression, the
kinds and short forms of the values it was given, and what it needs.
`WORDINGS` has one wording for each kind of fault; a kind it does not know
(and "other") is given as its text, but for a fault of kind "other" raised
by a call: a standard function or a table, told with the arguments it was
given. `TavRunError.fault` keeps the core's text.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import Any

from .formatter import expression_text, literal_text, name_text
from .tree import Binary, Call, Expression, Literal, Member, Name, Unary, Vector

_VERBS = {"+": "add", "-": "subtract", "*": "multiply", "/": "divide"}
_ARTICLES = {"Int": "an Int", "Float": "a Float", "String": "a String", "Boolean": "a Boolean",
             "Vector": "a Vector", "Function": "a function", "Null": "null"}
_SHORT = 40  # characters of a value shown


def describe(kind: str | None, fault: str, node: object, operands: Any) -> str:
    """The fault of kind `kind` (tavexec's `FaultException.kind`) and text
    `fault` in plain words, for the expression `node` of the text (or None)
    and the values the operation was given (pairs of a kind and a value, the
    value None when not shown; or None)."""
    if (kind is None or kind == "other") and type(node) is Call:
        # raised inside a native function: a standard function or a table
        return _native_call(fault, node, list(operands or ()))
    wording = WORDINGS.get(kind or "other")
    return fault if wording is None else wording(fault, node, list(operands or ()))


def _native_call(fault: str, node: Call, given: list[Any]) -> str:
    """`round of x (a String, "x"): round needs a number`: the function as
    the text calls it, each argument written (several when the text wrote a
    vector of two or more, as `f(a, b)` is written) with its kind and value,
    then the function's own text."""
    argument = node.argument
    name = name_text(node.function.ident)
    if type(argument) is not Vector or len(argument.items) < 2 or _takes_one(fault):
        return f"{name} of {_argument(argument, given[0] if given else None)}: {fault}"
    kind, value = given[0] if given else (None, None)
    values = value if kind == "Vector" and isinstance(value, list) else None
    shown = []
    for i, item in enumerate(argument.items):
        if values is not None and len(values) == len(argument.items):
            shown.append(_argument(item, (_kind_of(values[i]), values[i])))
        else:
            shown.append(_argument(item, None))
    listed = shown[0] if len(shown) == 1 else f"{', '.join(shown[:-1])} and {shown[-1]}"
    return f"{name} of {listed}: {fault}"


def _takes_one(fault: str) -> bool:
    """Whether the function that raised `fault` takes one argument only (a
    table, or a standard function such as `sum`, whose text starts with its
    name), so that a vector written as several arguments is its one vector."""
    if fault.startswith("no entry for "):
        return True
    from .checks import standard_shapes
    shapes = standard_shapes().get(fault.partition(" ")[0].removesuffix(":"))
    return shapes is not None and all(len(shape) == 1 for shape in shapes)


def _argument(expr: Expression, given: tuple[str, Any] | None) -> str:
    """An argument: its text, then its kind, and its value unless the text
    is the value itself (a literal)."""
    try:
        text = expression_text(expr)
    except (TypeError, ValueError, RecursionError):
        text = None
    if text is not None and len(text) > _SHORT:
        text = text[:_SHORT - 1] + "…"
    if given is None:
        if type(expr) is Literal and text is not None:
            kind = _kind_of(expr.value)
            return text if kind == "Null" else f"{text} ({_ARTICLES[kind]})"
        return text or "a value"
    kind, value = given
    short = None if value is None else _short(value)
    if text is None:
        return _kind_and_value(kind, short)
    if kind == "Null":
        return text if text == "null" else f"{text} (null)"
    if short is None or text == short:
        return f"{text} ({_ARTICLES.get(kind, f'a {kind}')})"
    return f"{text} ({_kind_and_value(kind, short)})"


def _kind_of(value: Any) -> str:
    """The kind of a value as tavexec gives it back to Python."""
    if value is None:
        return "Null"
    if type(value) is bool:
        return "Boolean"
    if type(value) is int:
        return "Int"
    if type(value) is float:
        return "Float"
    if type(value) is str:
        return "String"
    if isinstance(value, list):
        return "Vector"
    return "Function"


def _called(node: object) -> str:
    return f"the function {name_text(node.function.ident)}" if type(node) is Call else "a function"


def _unbound(fault: str, node: object, given: list[Any]) -> str:
    if type(node) is Call:
        return (f"{name_text(node.function.ident)} is not bound: no function given, field "
                f"of the record or earlier let or fn gives it")
    # the text ends in the name's debug form, shown when the node is not a name
    shown = name_text(node.ident) if type(node) is Name else fault.partition(": ")[2]
    return f"{shown} is not bound: no field of the record, earlier let or function gives it"


def _call_failed(fault: str, node: object, given: list[Any]) -> str:
    error = re.search(r"value: (.*), traceback: ", fault, re.S)
    what = error.group(1) if error else fault.partition(": ")[2]
    return f"{_called(node)} failed: {what}"


def _result_not_value(fault: str, node: object, given: list[Any]) -> str:
    # The first of the conversions tried names the type of what came back.
    returned = re.search(r"'([^']+)' object cannot be converted to 'NoneType'", fault)
    what = f"a {returned.group(1)}" if returned else "a value"
    return (f"{_called(node)} returned {what}, which is not a Tav value: a function must "
            f"return None, a bool, an int, a float, a str, or a list or tuple of them")


def _function_value(fault: str, node: object, given: list[Any]) -> str:
    if type(node) is Call:
        return (f"cannot call {name_text(node.function.ident)} with a value holding a "
                f"function: a Python function is given values, not functions")
    return "a function inside a Vector cannot be given to Python"


def _operand(fault: str, node: object, given: list[Any]) -> str:
    left, right = _operands(node)
    if type(node) is Unary:
        return f"cannot negate {_value(left, given, 0)}: - needs a number"
    op = node.op if type(node) is Binary else "+"
    needs = "two numbers, or two Strings" if op == "+" else "two numbers"
    return (f"cannot {_VERBS.get(op, 'combine')} {_value(left, given, 0)} and "
            f"{_value(right, given, 1)}: {op} needs {needs}")


def _string_operator(fault: str, node: object, given: list[Any]) -> str:
    left, right = _operands(node)
    op = node.op if type(node) is Binary else "?"
    return (f"cannot {_VERBS.get(op, 'combine')} {_value(left, given, 0)} and "
            f"{_value(right, given, 1)}: of the arithmetic operators only + takes Strings "
            f"(and joins them)")


def _compare_numbers(fault: str, node: object, given: list[Any]) -> str:
    left, right = _operands(node)
    op = node.op if type(node) is Binary else "<, >, <= or >="
    return (f"cannot compare {_value(left, given, 0)} with {_value(right, given, 1)}: "
            f"{op} compares numbers only")


def _not_callable(fault: str, node: object, given: list[Any]) -> str:
    name = name_text(node.function.ident) if type(node) is Call else "the name called"
    return f"cannot call {name}: it is {_given(given, 0)}, not a function"


_Wording = Callable[[str, object, list[Any]], str]
# One wording for each kind of fault tavexec raises.
WORDINGS: dict[str, _Wording] = {
    "unbound": _unbound,
    "condition": lambda f, node, given: (
        f"the condition must be true or false, not {_value(node, given, 0)}"),
    "operand": _operand,
    "string_operator": _string_operator,
    "divide_by_zero": lambda f, node, given: (
        f"division by zero: {_value(_operands(node)[1], given, 1)} is 0"),
    "divide_overflow": lambda f, node, given: (
        f"division overflows: {_value(_operands(node)[0], given, 0)} / "
        f"{_value(_operands(node)[1], given, 1)} does not fit in an Int"),
    "not_boolean": lambda f, node, given: (
        f"not needs true or false, not {_value(_operands(node)[0], given, 0)}"),
    "compare_numbers": _compare_numbers,
    "not_callable": _not_callable,
    # the text ends in the kind of the left value: "... to be Value::String"
    "equality_kinds": lambda f, node, given: _equality(f.rpartition("::")[2], node, given),
    "equality_function": lambda f, node, given: "functions cannot be compared with == or in",
    "too_deep": lambda f, node, given: (
        "the program or one of its values is nested too deeply to be run"),
    # the budgets' own texts are plain words already
    "max_steps": lambda f, node, given: f,
    "max_size": lambda f, node, given: f,
    "timeout": lambda f, node, given: f,
    "call_failed": _call_failed,
    "result_not_value": _result_not_value,
    "function_value": _function_value,
    "host_failed": lambda f, node, given: (
        "Python could not create an object the run needed (out of memory?)"),
}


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
