"""nodes.py: Tav programs as plain Python objects (one dataclass per node) and
the reference model of the language: a straightforward pure-Python
tree-walking interpreter of them.

The dataclasses are the neutral form of every benchmark program: the other
systems' forms (tavexec builders, Lua source, Python source) are made from
them in programs.py, beside this file. The walker follows Tav's rules exactly
(64-bit wrapping Int arithmetic, division rounded toward zero, Int and Float
kept apart, the total order on doubles, the conversions at a call of a Python
function) and raises Tav's faults with Tav's messages, so its results are the
reference every benchmarked system is checked against before it is timed, and
the model that the test suite's random programs are checked against
(tests/test_properties.py).

Function values are the Python functions themselves. The Run workload times
`execute` as the pure-Python walker: its paths for the nodes of that program
(Let, If, BinaryOp on Ints, the comparisons, Not, Ident, Literal) stay as
plain as they are.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Any, Callable

# ---- expressions -------------------------------------------------------------


@dataclass(slots=True)
class Literal:
    value: Any


@dataclass(slots=True)
class Ident:
    name: str | int


@dataclass(slots=True)
class BinaryOp:
    left: Any
    op: str  # "+", "-", "*" or "/"
    right: Any


@dataclass(slots=True)
class Equals:
    left: Any
    right: Any


@dataclass(slots=True)
class Not:
    operand: Any


@dataclass(slots=True)
class GreaterThan:
    left: Any
    right: Any


@dataclass(slots=True)
class LessThan:
    left: Any
    right: Any


@dataclass(slots=True)
class Call:
    name: str | int
    argument: Any


@dataclass(slots=True)
class Vector:
    items: list


# ---- statements --------------------------------------------------------------


@dataclass(slots=True)
class Let:
    name: str | int
    expr: Any


@dataclass(slots=True)
class If:
    condition: Any
    then: list
    otherwise: list


@dataclass(slots=True)
class Fn:
    name: str | int
    function: Callable[[Any], Any]


# ---- the walker --------------------------------------------------------------

# Texts of Tav's faults (fixed by Tav, odd wording included). The first three
# start a fault whose rest is the debug text of a Python error, which the walker
# leaves out (its fault is not `exact`).
CALL_FAILED = "Failed while executing Python function with Tav: "
LOCKED_CALL_FAILED = "The call of a Python function under the interpreter lock did not succeed: "
UNWRAPPED = "Unwrapped a failed conversion result: "
NOT_FOUND = "Value cannot be found: "
NOT_CALLABLE = "An optional result was empty when its value was taken"


class WalkerFault(Exception):
    """A Tav fault raised by the walker: its message is Tav's, whole (`exact`),
    or only the start of it where the rest is a Python error's debug text."""

    def __init__(self, message: str, exact: bool = True) -> None:
        super().__init__(message)
        self.message, self.exact = message, exact


class Unpredictable(Exception):
    """An operation whose result the hardware leaves open: arithmetic on two
    different NaNs, where which one wins depends on the operand order of the
    machine code."""


_INT_MIN = -(1 << 63)
_INT_MAX = (1 << 63) - 1
_INF = float("inf")
_MASK = (1 << 64) - 1


def _wrap(i: int) -> int:
    i &= _MASK
    return i - (1 << 64) if i >> 63 else i


def _is_number(v: Any) -> bool:
    return type(v) is int or type(v) is float


def _bits(d: float) -> int:
    return struct.unpack("<q", struct.pack("<d", d))[0]


def _order_key(d: float) -> int:
    bits = _bits(d)
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


def _float_div(a: float, b: float) -> float:
    if b == 0.0:
        if a != a:  # a NaN operand passes through, quieted, as in the hardware division
            return struct.unpack("<d", struct.pack("<q", _bits(a) | 1 << 51))[0]
        if a == 0.0:
            return _INF - _INF  # the hardware's default NaN (its sign bit included)
        negative = (a < 0) != (struct.pack("<d", b)[7] >= 0x80)
        return -_INF if negative else _INF
    return a / b


def arithmetic(left: Any, op: str, right: Any) -> Any:
    if type(left) is int and type(right) is int:
        if op == "+":
            return _wrap(left + right)
        if op == "-":
            return _wrap(left - right)
        if op == "*":
            return _wrap(left * right)
        if right == 0:
            raise WalkerFault("attempt to divide by zero")
        if left == _INT_MIN and right == -1:
            raise WalkerFault("attempt to divide with overflow")
        q = abs(left) // abs(right)
        return q if (left < 0) == (right < 0) else -q
    a, b = float(left), float(right)
    if a != a and b != b and _bits(a) != _bits(b):
        raise Unpredictable
    if op == "+":
        return a + b
    if op == "-":
        return a - b
    if op == "*":
        return a * b
    return _float_div(a, b)


def compare(left: Any, right: Any) -> int:
    if not (_is_number(left) and _is_number(right)):
        raise WalkerFault("Both left-hand and right-hand side values must be a number")
    if type(left) is int and type(right) is int:
        return (left > right) - (left < right)
    a, b = _order_key(float(left)), _order_key(float(right))
    return (a > b) - (a < b)


def equal(left: Any, right: Any) -> bool:
    if left is None:
        return right is None
    if type(left) is bool:
        if type(right) is not bool:
            raise WalkerFault("Expected other item to be Value::Boolean")
        return left == right
    if type(left) is str:
        if type(right) is not str:
            raise WalkerFault("Expected other item to be Value::String")
        return left == right
    if _is_number(left):
        if not _is_number(right):
            raise WalkerFault("Expected other item to be Value::Number")
        return type(left) is type(right) and left == right
    if type(left) is list:
        if type(right) is not list:
            raise WalkerFault("Expected other item to be Value::Vector")
        return len(left) == len(right) and all(equal(a, b) for a, b in zip(left, right))
    raise WalkerFault("Cannot perform PartialEq for Value::Fn")


def ident_debug(name: str | int) -> str:
    """The debug form of a name, as in a not-found fault (for names without a
    character that the debug form escapes)."""
    return f"U({name})" if type(name) is int else f'S("{name}")'


def holds_function(v: Any) -> bool:
    return callable(v) or (type(v) is list and any(map(holds_function, v)))


def to_python(v: Any) -> Any:
    """The argument a Python function receives: a new list for every Vector."""
    return [to_python(x) for x in v] if type(v) is list else v


def from_python(r: Any) -> Any:
    """What Tav makes of a Python function's result."""
    if r is None or type(r) in (bool, str, float):
        return r
    if type(r) is int:
        return r if _INT_MIN <= r <= _INT_MAX else float(r)
    if type(r) in (list, tuple):
        return [from_python(x) for x in r]
    raise WalkerFault(LOCKED_CALL_FAILED + "PythonError { type: <class 'TypeError'>", exact=False)


def call(function: Callable[[Any], Any], argument: Any) -> Any:
    """A call of a Python function from Tav: the argument converted to Python
    (a function value cannot be), the function's error a fault (interrupts
    included, as Tav consumes them), its result converted back."""
    if holds_function(argument):
        raise WalkerFault(UNWRAPPED, exact=False)
    try:
        result = function(to_python(argument))
    except BaseException as e:  # noqa: BLE001 - Tav turns every error of the call into a fault
        raise WalkerFault(CALL_FAILED + f"PythonError {{ type: {type(e)!r}, value: {e!r}",
                          exact=False) from None
    return from_python(result)


def evaluate(node: Any, env: dict) -> Any:
    t = type(node)
    if t is BinaryOp:
        left = evaluate(node.left, env)
        right = evaluate(node.right, env)
        if type(left) is str:
            if type(right) is not str:
                raise WalkerFault("Binary operator for unknown type")
            if node.op != "+":
                raise WalkerFault("Unknown binary operation for Value::String")
            return left + right
        if _is_number(left) and _is_number(right):
            return arithmetic(left, node.op, right)
        raise WalkerFault("Binary operator for unknown type")
    if t is Ident:
        try:
            return env[node.name]
        except KeyError:
            raise WalkerFault(NOT_FOUND + ident_debug(node.name)) from None
    if t is Literal:
        return node.value
    if t is GreaterThan:
        return compare(evaluate(node.left, env), evaluate(node.right, env)) > 0
    if t is LessThan:
        return compare(evaluate(node.left, env), evaluate(node.right, env)) < 0
    if t is Equals:
        return equal(evaluate(node.left, env), evaluate(node.right, env))
    if t is Not:
        operand = evaluate(node.operand, env)
        if type(operand) is not bool:
            raise WalkerFault("The not expression must be used on a boolean value")
        return not operand
    if t is Call:
        argument = evaluate(node.argument, env)
        try:
            function = env[node.name]
        except KeyError:
            raise WalkerFault(NOT_FOUND + ident_debug(node.name)) from None
        if not callable(function):
            raise WalkerFault(NOT_CALLABLE)
        return call(function, argument)
    if t is Vector:
        return [evaluate(item, env) for item in node.items]
    raise TypeError(f"not an expression node: {node!r}")


def execute(stmts: list, env: dict) -> None:
    for stmt in stmts:
        t = type(stmt)
        if t is Let:
            env[stmt.name] = evaluate(stmt.expr, env)
        elif t is If:
            condition = evaluate(stmt.condition, env)
            if type(condition) is not bool:
                raise WalkerFault("Expected deduced condition to be a bool, got other type")
            execute(stmt.then if condition else stmt.otherwise, env)
        elif t is Fn:
            env[stmt.name] = stmt.function
        else:
            raise TypeError(f"not a statement node: {stmt!r}")


def same(a: Any, b: Any) -> bool:
    """Equal values of the same types (Int and Float apart; floats by bits):
    how a system's result is compared with the walker's."""
    if type(a) is not type(b):
        return False
    if type(a) is float:
        return struct.pack("<d", a) == struct.pack("<d", b)
    if type(a) is list:
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
