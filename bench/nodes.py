"""nodes.py: Tav programs as plain Python objects (one dataclass per node) and a
straightforward pure-Python tree-walking interpreter of them.

The dataclasses are the neutral form of every benchmark program: the other
systems' forms (tavexec builders, Lua source, Python source) are made from
them in programs.py. The walker follows Tav's rules exactly (64-bit wrapping
Int arithmetic, division rounded toward zero, Int and Float kept apart, the
total order on doubles), so its results are the reference every system is
checked against before it is timed.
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


class WalkerFault(Exception):
    """A Tav fault raised by the walker; the message is Tav's."""


_INT_MIN = -(1 << 63)
_INF = float("inf")
_MASK = (1 << 64) - 1


def _wrap(i: int) -> int:
    i &= _MASK
    return i - (1 << 64) if i >> 63 else i


def _is_number(v: Any) -> bool:
    return type(v) is int or type(v) is float


def _order_key(d: float) -> int:
    bits = struct.unpack("<q", struct.pack("<d", d))[0]
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


def _float_div(a: float, b: float) -> float:
    if b == 0.0:
        if a != a:
            return a  # a NaN operand passes through, as in the hardware division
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
            raise WalkerFault(f"Value cannot be found: {node.name!r}") from None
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
            raise WalkerFault(f"Value cannot be found: {node.name!r}") from None
        if not callable(function):
            raise WalkerFault("An optional result was empty when its value was taken")
        return function(argument)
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
