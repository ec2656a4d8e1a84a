"""formatter.py: prints a syntax tree as canonical Tav source text.

One statement per line, blocks indented by four spaces, single spaces around
operators, and parentheses only where the grammar needs them, so that parsing
the text gives back an equal tree.
"""

from __future__ import annotations

import re

from .lexer import KEYWORDS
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
    Unary,
    Vector,
    check,
)

INDENT = "    "
_BARE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_ESCAPES = {"\\": "\\\\", '"': '\\"', "`": "\\`", "\n": "\\n", "\t": "\\t", "\r": "\\r", "\0": "\\0"}

# Binding strength of each node as printed; must agree with parser.py.
_CONDITIONAL, _OR, _AND, _NOT, _COMPARE, _SUM, _PRODUCT, _NEGATE, _ATOM = range(1, 10)
_BINARY = {"or": _OR, "and": _AND, "+": _SUM, "-": _SUM, "*": _PRODUCT, "/": _PRODUCT}


def format_program(program: Program) -> str:
    """The canonical text of `program` (every line ends with a newline)."""
    check(program)
    lines: list[str] = []
    _block(program.statements, "", lines)
    lines += program.end_comments
    return "".join(line + "\n" for line in lines)


def format_expression(e: Expression) -> str:
    check(Program((Let(Name("x"), e),)))
    return _expr(e)


def _block(stmts: tuple[Statement, ...], indent: str, lines: list[str]) -> None:
    for s in stmts:
        _statement(s, indent, lines)


def _statement(s: Statement, indent: str, lines: list[str]) -> None:
    lines += (indent + c for c in s.comments)
    if type(s) is Let:
        lines.append(f"{indent}let {name_text(s.name.ident)} = {_expr(s.value)};")
    elif type(s) is Fn:
        lines.append(f"{indent}fn {name_text(s.name.ident)};")
    else:
        assert type(s) is If
        _if(s, indent, lines)
    if s.note is not None:
        lines[-1] += "  " + s.note


def _if(s: If, indent: str, lines: list[str]) -> None:
    inner = indent + INDENT
    head = f"{indent}if {_expr(s.condition)} {{"
    while True:
        lines.append(head)
        _block(s.then, inner, lines)
        lines += (inner + c for c in s.then_end)
        rest = s.otherwise
        if not rest and not s.otherwise_end:
            lines.append(f"{indent}}}")
            return
        # `else if` when the one statement of the else block is an If that
        # has no comments of its own to place before it
        chained = rest[0] if len(rest) == 1 else None
        if (type(chained) is If and not chained.comments
                and chained.note is None and not s.otherwise_end):
            s = chained
            head = f"{indent}}} else if {_expr(s.condition)} {{"
            continue
        lines.append(f"{indent}}} else {{")
        _block(rest, inner, lines)
        lines += (inner + c for c in s.otherwise_end)
        lines.append(f"{indent}}}")
        return


def string_text(s: str, quote: str = '"') -> str:
    out = []
    for ch in s:
        if ch in _ESCAPES and (ch != "`" or quote == "`") and (ch != '"' or quote == '"'):
            out.append(_ESCAPES[ch])
        elif ch.isprintable() or ch == " ":
            out.append(ch)
        else:
            out.append(f"\\u{{{ord(ch):x}}}")
    return quote + "".join(out) + quote


def name_text(ident: int | str) -> str:
    if type(ident) is int:
        return f"${ident}"
    assert isinstance(ident, str)
    if _BARE.match(ident) and ident not in KEYWORDS:
        return ident
    return string_text(ident, "`")


def literal_text(v: object) -> str:
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if type(v) is int:
        return str(v)
    if type(v) is float:
        return repr(v)
    assert isinstance(v, str)
    return string_text(v)


def _strength(e: Expression) -> int:
    t = type(e)
    if t is Binary:
        return _BINARY.get(e.op, _COMPARE)  # type: ignore[union-attr]
    if t is Member:
        return _COMPARE
    if t is Conditional:
        return _CONDITIONAL
    if t is Unary:
        return _NOT if e.op == "not" else _NEGATE  # type: ignore[union-attr]
    return _ATOM


def _wrap(e: Expression, above: int) -> str:
    """`e` in parentheses unless it binds tighter than `above`."""
    text = _expr(e)
    return text if _strength(e) > above else f"({text})"


def _expr(e: Expression) -> str:
    t = type(e)
    if t is Literal:
        return literal_text(e.value)  # type: ignore[union-attr]
    if t is Name:
        return name_text(e.ident)  # type: ignore[union-attr]
    if t is Call:
        return f"{name_text(e.function.ident)}({_expr(e.argument)})"  # type: ignore[union-attr]
    if t is Vector:
        return "[" + ", ".join(_expr(i) for i in e.items) + "]"  # type: ignore[union-attr]
    if t is Unary:
        operand = e.operand  # type: ignore[union-attr]
        if e.op == "not":  # type: ignore[union-attr]
            return "not " + _wrap(operand, _NOT - 1)
        if (isinstance(operand, Literal) and isinstance(operand.value, (int, float))
                and type(operand.value) is not bool and operand.value >= 0):
            return f"-({_expr(operand)})"  # a minus before a digit would make a negative literal
        return "-" + _wrap(operand, _NEGATE - 1)
    if t is Binary:
        s = _BINARY.get(e.op, _COMPARE)  # type: ignore[union-attr]
        # Left-associative operators take their own kind on the left only;
        # comparisons take neither side.
        left_above = s if s == _COMPARE else s - 1
        return f"{_wrap(e.left, left_above)} {e.op} {_wrap(e.right, s)}"  # type: ignore[union-attr]
    if t is Member:
        word = "not in" if e.negated else "in"  # type: ignore[union-attr]
        choices = ", ".join(literal_text(c.value) for c in e.choices)  # type: ignore[union-attr]
        return f"{_wrap(e.item, _COMPARE)} {word} [{choices}]"  # type: ignore[union-attr]
    assert t is Conditional
    return (f"{_wrap(e.then, _CONDITIONAL)} if {_wrap(e.condition, _CONDITIONAL)} "  # type: ignore[union-attr]
            f"else {_wrap(e.otherwise, _CONDITIONAL - 1)}")  # type: ignore[union-attr]
