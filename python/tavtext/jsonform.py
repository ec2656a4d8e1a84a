"""jsonform.py: the JSON form of a syntax tree (dump and load).

Every node is an object with a "kind"; names are JSON strings (str names) or
numbers (integer names); literal values are JSON values, an Int written
without a fraction and a float always with one. A whole program is
{"statements": [...]}.
"""

from __future__ import annotations

import json
import re
from json.scanner import NUMBER_RE
from collections.abc import Callable
from typing import Any, assert_never

from . import errors
from .grammar import BINARY_POWERS, MAX_DEPTH, TooDeep, chains, check_depth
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
    chained_left,
    check,
    else_if,
)


def dump(program: Program, indent: int | None = None) -> str:
    """The JSON text of `program`: what `json.dumps` writes of its objects
    (with `indent`), written without recursion, so that a chain of any
    length (a sum of ten thousand terms, a long `else if` chain) is dumped."""
    check(program)
    return _encode({"statements": [_statement(s) for s in program.statements]}, indent)


def _encode(value: Any, indent: int | None) -> str:
    """`json.dumps(value, indent=indent, ensure_ascii=False, allow_nan=False)`
    of the dicts, lists and scalars of a dumped tree, with a stack in place
    of recursion (json's own encoder stops at a few thousand levels)."""
    # Each value comes with the line break and indentation of its level
    # ("" for none, when `indent` is None).
    step = None if indent is None else " " * indent
    comma = ", " if step is None else ","
    out: list[str] = []
    work: list[tuple[Any, str | None]] = [(value, "" if step is None else "\n")]
    while work:
        v, line = work.pop()  # (a value, its line) or (text to write, None)
        if line is None:
            out.append(v)
            continue
        if (type(v) is dict or type(v) is list) and v:
            inner = line if step is None else line + step
            close = "}" if type(v) is dict else "]"
            # pushed in reverse: the closing bracket first, the first item last
            work.append((close if step is None else line + close, None))
            items = list(v.items()) if type(v) is dict else list(enumerate(v))
            for i in range(len(items) - 1, -1, -1):
                k, item = items[i]
                work.append((item, inner))
                head = (comma if i else "") + ("" if step is None else inner)
                if type(v) is dict:
                    head += json.dumps(k, ensure_ascii=False) + ": "
                work.append((head, None))
            out.append("{" if type(v) is dict else "[")
        else:
            out.append(json.dumps(v, ensure_ascii=False, allow_nan=False))
    return "".join(out)


def _name(n: Name) -> int | str:
    return n.ident


def _statement(s: Statement) -> dict[str, Any]:
    match s:
        case Let():
            return {"kind": "let", "name": _name(s.name), "value": _expr(s.value)}
        case Fn():
            return {"kind": "fn", "name": _name(s.name)}
        case If():
            chain = [s]  # an `else if` chain, followed in a loop
            while (nxt := else_if(chain[-1])) is not None:
                chain.append(nxt)
            otherwise = [_statement(i) for i in chain[-1].otherwise]
            out: dict[str, Any] = {}
            for link in reversed(chain):
                out = {"kind": "if", "condition": _expr(link.condition),
                       "then": [_statement(i) for i in link.then], "otherwise": otherwise}
                otherwise = [out]
            return out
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
            links = [e]  # a chain, followed down its left operands in a loop
            while type(left := links[-1].left) is Binary and chained_left(links[-1]):
                links.append(left)
            out = _expr(links[-1].left)
            for link in reversed(links):
                out = {"kind": "binary", "op": link.op, "left": out, "right": _expr(link.right)}
            return out
        case Conditional():
            conds = []  # a chain of conditionals, followed in a loop
            rest: Expression = e
            while type(rest) is Conditional:
                conds.append(rest)
                rest = rest.otherwise
            out = _expr(rest)
            for c in reversed(conds):
                out = {"kind": "conditional", "then": _expr(c.then),
                       "condition": _expr(c.condition), "otherwise": out}
            return out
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
        try:
            data = json.loads(text)
        except RecursionError:  # deeper than json's own parser goes: a long chain
            data = _decode(text)
    except RecursionError:
        raise TreeError("JSON nested too deeply") from None
    except ValueError as e:  # JSONDecodeError, UnicodeDecodeError
        raise TreeError(f"not JSON: {e}") from None
    stmts = _list(_fields(data, _Path(None, "program"), {"statements"})["statements"],
                  _Path(None, "statements"))
    try:
        program = Program(tuple(_load_statement(s, _Path(None, f"statements[{i}]"), 1)
                                for i, s in enumerate(stmts)))
    except TooDeep as deep:
        raise TreeError(f"{deep.where}: {errors.TOO_DEEP.format(limit=MAX_DEPTH)}") from None
    check(program)
    return program


# ---- JSON deeper than json.loads reads -------------------------------------------

# json's own reader of a string after its opening quote (C code), which
# typeshed does not declare.
scanstring: Callable[[str, int], tuple[str, int]] = getattr(json.decoder, "scanstring")
_BLANKS = re.compile(r"[ \t\n\r]*")
_CONSTANTS: dict[str, Any] = {"null": None, "true": True, "false": False, "NaN": float("nan"),
                              "Infinity": float("inf"), "-Infinity": float("-inf")}
_VALUE_START = re.compile(r"null|true|false|NaN|-?Infinity")


def _decode(text: str | bytes) -> Any:
    """What json.loads gives of `text`, read with a stack in place of
    recursion; raises ValueError where it does."""
    s = text if isinstance(text, str) else text.decode(json.detect_encoding(text), "surrogatepass")
    def skip(i: int) -> int:
        m = _BLANKS.match(s, i)
        assert m is not None  # the pattern matches the empty text
        return m.end()

    stack: list[list[Any]] = []  # [container, key of the value being read] of each open level

    def key_at(i: int) -> tuple[str, int]:
        if s[i:i + 1] != '"':
            raise ValueError(f"expected a property name in double quotes at char {i}")
        key, i = scanstring(s, i + 1)
        i = skip(i)
        if s[i:i + 1] != ":":
            raise ValueError(f"expected ':' at char {i}")
        return key, skip(i + 1)

    i = skip(0)
    while True:
        c = s[i:i + 1]
        value: Any
        if c == "{":
            i = skip(i + 1)
            if s[i:i + 1] != "}":
                key, i = key_at(i)
                stack.append([{}, key])
                continue
            value, i = {}, i + 1
        elif c == "[":
            i = skip(i + 1)
            if s[i:i + 1] != "]":
                stack.append([[], None])
                continue
            value, i = [], i + 1
        elif c == '"':
            value, i = scanstring(s, i + 1)
        elif (m := NUMBER_RE.match(s, i)) is not None:
            whole, fraction, exponent = m.groups()
            value = float(whole + (fraction or "") + (exponent or "")) if fraction or exponent \
                else int(whole)
            i = m.end()
        elif (m := _VALUE_START.match(s, i)) is not None:
            value, i = _CONSTANTS[m.group()], m.end()
        else:
            raise ValueError(f"expected a value at char {i}")
        # The value is read: it goes into the open levels, which it may close.
        while True:
            i = skip(i)
            if not stack:
                if i != len(s):
                    raise ValueError(f"extra data at char {i}")
                return value
            level = stack[-1]
            container = level[0]
            if type(container) is dict:
                container[level[1]] = value
            else:
                container.append(value)
            c = s[i:i + 1]
            if c == ",":
                i = skip(i + 1)
                if type(container) is dict:
                    level[1], i = key_at(i)
                break
            if c != ("}" if type(container) is dict else "]"):
                raise ValueError(f"expected ',' or a closing bracket at char {i}")
            stack.pop()
            value, i = container, i + 1


# ---- loading -------------------------------------------------------------------------


class _Path:
    """Where a node is in the JSON text, as `statements[0].value.left`: a
    link to the path of the node that holds it, written out only for an
    error (a chain of any length is loaded in time linear in its length)."""

    __slots__ = ("parent", "part")

    def __init__(self, parent: _Path | None, part: str) -> None:
        self.parent = parent
        self.part = part

    def __add__(self, part: str) -> _Path:
        return _Path(self, part)

    def __str__(self) -> str:
        parts = []
        p: _Path | None = self
        while p is not None:
            parts.append(p.part)
            p = p.parent
        return "".join(reversed(parts))

def _fields(obj: Any, where: _Path, keys: set[str]) -> dict[str, Any]:
    if type(obj) is not dict or set(obj) != keys:
        raise TreeError(f"{where}: expected an object with the keys {sorted(keys)}")
    return obj


def _list(obj: Any, where: _Path) -> list[Any]:
    if type(obj) is not list:
        raise TreeError(f"{where}: expected a list")
    return obj


def _kind(obj: Any, where: _Path) -> str:
    if type(obj) is not dict or type(obj.get("kind")) is not str:
        raise TreeError(f"{where}: expected an object with a \"kind\"")
    kind: str = obj["kind"]
    return kind


def _load_name(v: Any, where: _Path) -> Name:
    if type(v) not in (int, str):
        raise TreeError(f"{where}: a name is a string or an integer")
    return Name(v)


def _power(op: object) -> int | None:
    """The binding power of the binary operator `op`, None for anything else."""
    return BINARY_POWERS.get(op) if type(op) is str else None


def _deeper(level: int, where: _Path) -> int:
    """The level of the nodes inside the node at `where`, at `level` (the
    statements of a program are at level 1)."""
    return check_depth(level, where) + 1


def _load_statement(obj: Any, where: _Path, level: int) -> Statement:
    d = _deeper(level, where)
    kind = _kind(obj, where)
    if kind == "let":
        f = _fields(obj, where, {"kind", "name", "value"})
        return Let(_load_name(f["name"], where + ".name"), _load_expr(f["value"], where + ".value", d))
    if kind == "fn":
        f = _fields(obj, where, {"kind", "name"})
        return Fn(_load_name(f["name"], where + ".name"))
    if kind == "if":
        # An `else if` chain (an else block of one if) is followed in a loop,
        # its links at this level.
        links = []
        while True:
            f = _fields(obj, where, {"kind", "condition", "then", "otherwise"})
            links.append((_load_expr(f["condition"], where + ".condition", d),
                          tuple(_load_statement(s, where + f".then[{i}]", d)
                                for i, s in enumerate(_list(f["then"], where + ".then")))))
            rest = _list(f["otherwise"], where + ".otherwise")
            if len(rest) != 1 or _kind(rest[0], where + ".otherwise[0]") != "if":
                break
            obj, where = rest[0], where + ".otherwise[0]"
        otherwise = tuple(_load_statement(s, where + f".otherwise[{i}]", d)
                          for i, s in enumerate(rest))
        for condition, then in reversed(links):
            otherwise = (If(condition, then, otherwise),)
        return otherwise[0]
    raise TreeError(f"{where}: unknown statement kind {kind!r}")


def _load_expr(obj: Any, where: _Path, level: int) -> Expression:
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
        # A chain (left operands of the same binding power) is followed in a
        # loop, its links at this level.
        links = []
        while True:
            f = _fields(obj, where, {"kind", "op", "left", "right"})
            links.append((f, where))
            left = f["left"]
            if not (type(left) is dict and _power(f["op"]) is not None
                    and chains(_power(f["op"]) or 0, _power(left.get("op")))
                    and _kind(left, where + ".left") == "binary"):
                break
            obj, where = left, where + ".left"
        e = _load_expr(left, where + ".left", d)
        for f, where in reversed(links):
            e = Binary(f["op"], e, _load_expr(f["right"], where + ".right", d))
        return e
    if kind == "conditional":
        # A chain of conditionals in the `else` parts, followed in a loop.
        parts = []
        while True:
            f = _fields(obj, where, {"kind", "then", "condition", "otherwise"})
            parts.append((_load_expr(f["then"], where + ".then", d),
                          _load_expr(f["condition"], where + ".condition", d)))
            rest = f["otherwise"]
            if _kind(rest, where + ".otherwise") != "conditional":
                break
            obj, where = rest, where + ".otherwise"
        e = _load_expr(rest, where + ".otherwise", d)
        for then, condition in reversed(parts):
            e = Conditional(then, condition, e)
        return e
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
        return Vector(tuple(_load_expr(x, where + f".items[{i}]", d)
                            for i, x in enumerate(_list(f["items"], where + ".items"))))
    raise TreeError(f"{where}: unknown expression kind {kind!r}")
