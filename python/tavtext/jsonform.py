"""jsonform.py: the JSON form of a syntax tree (dump and load).

Every node is an object with a "kind"; names are JSON strings (str names) or
numbers (integer names); literal values are JSON values, an Int written
without a fraction and a float always with one. A whole program is
{"statements": [...]}.
"""

from __future__ import annotations

import json
from typing import Any, assert_never

from . import errors
from .grammar import MAX_DEPTH, TooDeep, check_depth
from .tree import (
    Binary,
    Call,
    Conditional,
    Expression,
    Fn,
    If,
    Let,
    Literal,
    Member,
    Name,
    Program,
    Statement,
    TreeError,
    Unary,
    Vector,
    check,
)


def dump(program: Program, indent: int | None = None) -> str:
    """The JSON text of `program`."""
    check(program)
    return json.dumps({"statements": [_statement(s) for s in program.statements]},
                      indent=indent, ensure_ascii=False, allow_nan=False)


def _name(n: Name) -> int | str:
    return n.ident


def _statement(s: Statement) -> dict[str, Any]:
    match s:
        case Let():
            return {"kind": "let", "name": _name(s.name), "value": _expr(s.value)}
        case Fn():
            return {"kind": "fn", "name": _name(s.name)}
        case If():
            return {"kind": "if", "condition": _expr(s.condition),
                    "then": [_statement(i) for i in s.then],
                    "otherwise": [_statement(i) for i in s.otherwise]}
        case _:
            assert_never(s)


def _expr(e: Expression) -> dict[str, Any]:
    match e:
        case Literal():
            return {"kind": "literal", "value": e.value}
        case Name():
            return {"kind": "name", "name": e.ident}
        case Unary():
            return {"kind": "unary", "op": e.op, "operand": _expr(e.operand)}
        case Binary():
            return {"kind": "binary", "op": e.op, "left": _expr(e.left), "right": _expr(e.right)}
        case Conditional():
            return {"kind": "conditional", "then": _expr(e.then),
                    "condition": _expr(e.condition), "otherwise": _expr(e.otherwise)}
        case Member():
            return {"kind": "member", "item": _expr(e.item),
                    "choices": [c.value for c in e.choices], "negated": e.negated}
        case Call():
            return {"kind": "call", "function": e.function.ident, "argument": _expr(e.argument)}
        case Vector():
            return {"kind": "vector", "items": [_expr(i) for i in e.items]}
        case _:
            assert_never(e)


def load(text: str | bytes) -> Program:
    """The program of a JSON text made by `dump`; raises TreeError (a
    ValueError) for anything else."""
    try:
        data = json.loads(text)
    except RecursionError:
        raise TreeError("JSON nested too deeply") from None
    except ValueError as e:  # JSONDecodeError, UnicodeDecodeError
        raise TreeError(f"not JSON: {e}") from None
    stmts = _list(_fields(data, "program", {"statements"})["statements"], "statements")
    try:
        program = Program(tuple(_load_statement(s, f"statements[{i}]", 1)
                                for i, s in enumerate(stmts)))
    except TooDeep as deep:
        raise TreeError(f"{deep.where}: {errors.TOO_DEEP.format(limit=MAX_DEPTH)}") from None
    check(program)
    return program


def _fields(obj: Any, where: str, keys: set[str]) -> dict[str, Any]:
    if type(obj) is not dict or set(obj) != keys:
        raise TreeError(f"{where}: expected an object with the keys {sorted(keys)}")
    return obj


def _list(obj: Any, where: str) -> list[Any]:
    if type(obj) is not list:
        raise TreeError(f"{where}: expected a list")
    return obj


def _kind(obj: Any, where: str) -> str:
    if type(obj) is not dict or type(obj.get("kind")) is not str:
        raise TreeError(f"{where}: expected an object with a \"kind\"")
    kind: str = obj["kind"]
    return kind


def _load_name(v: Any, where: str) -> Name:
    if type(v) not in (int, str):
        raise TreeError(f"{where}: a name is a string or an integer")
    return Name(v)


def _deeper(level: int, where: str) -> int:
    """The level of the nodes inside the node at `where`, at `level` (the
    statements of a program are at level 1)."""
    return check_depth(level, where) + 1


def _load_statement(obj: Any, where: str, level: int) -> Statement:
    d = _deeper(level, where)
    kind = _kind(obj, where)
    if kind == "let":
        f = _fields(obj, where, {"kind", "name", "value"})
        return Let(_load_name(f["name"], where + ".name"), _load_expr(f["value"], where + ".value", d))
    if kind == "fn":
        f = _fields(obj, where, {"kind", "name"})
        return Fn(_load_name(f["name"], where + ".name"))
    if kind == "if":
        f = _fields(obj, where, {"kind", "condition", "then", "otherwise"})
        return If(
            _load_expr(f["condition"], where + ".condition", d),
            tuple(_load_statement(s, f"{where}.then[{i}]", d)
                  for i, s in enumerate(_list(f["then"], where + ".then"))),
            tuple(_load_statement(s, f"{where}.otherwise[{i}]", d)
                  for i, s in enumerate(_list(f["otherwise"], where + ".otherwise"))),
        )
    raise TreeError(f"{where}: unknown statement kind {kind!r}")


def _load_expr(obj: Any, where: str, level: int) -> Expression:
    d = _deeper(level, where)
    kind = _kind(obj, where)
    if kind == "literal":
        return Literal(_fields(obj, where, {"kind", "value"})["value"])
    if kind == "name":
        return _load_name(_fields(obj, where, {"kind", "name"})["name"], where + ".name")
    if kind == "unary":
        f = _fields(obj, where, {"kind", "op", "operand"})
        return Unary(f["op"], _load_expr(f["operand"], where + ".operand", d))
    if kind == "binary":
        f = _fields(obj, where, {"kind", "op", "left", "right"})
        return Binary(f["op"], _load_expr(f["left"], where + ".left", d),
                      _load_expr(f["right"], where + ".right", d))
    if kind == "conditional":
        f = _fields(obj, where, {"kind", "then", "condition", "otherwise"})
        return Conditional(_load_expr(f["then"], where + ".then", d),
                           _load_expr(f["condition"], where + ".condition", d),
                           _load_expr(f["otherwise"], where + ".otherwise", d))
    if kind == "member":
        f = _fields(obj, where, {"kind", "item", "choices", "negated"})
        return Member(_load_expr(f["item"], where + ".item", d),
                      tuple(Literal(c) for c in _list(f["choices"], where + ".choices")), f["negated"])
    if kind == "call":
        f = _fields(obj, where, {"kind", "function", "argument"})
        return Call(_load_name(f["function"], where + ".function"),
                    _load_expr(f["argument"], where + ".argument", d))
    if kind == "vector":
        f = _fields(obj, where, {"kind", "items"})
        return Vector(tuple(_load_expr(x, f"{where}.items[{i}]", d)
                            for i, x in enumerate(_list(f["items"], where + ".items"))))
    raise TreeError(f"{where}: unknown expression kind {kind!r}")
