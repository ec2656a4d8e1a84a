"""formatter.py: prints a syntax tree as canonical Tav source text.

One statement per line, blocks indented by four spaces, single spaces around
operators, and parentheses only where the grammar needs them (by the
binding powers of grammar.py, which the parser reads too), so that parsing
the text gives back an equal tree.
"""

from __future__ import annotations

import re
from typing import assert_never

from .grammar import ATOM, BINARY_POWERS, COMPARE, CONDITIONAL, KEYWORDS, NEGATE, NOT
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
    chained_left,
    check,
    else_if,
)

INDENT = "    "
_BARE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_ESCAPES = {"\\": "\\\\", '"': '\\"', "`": "\\`", "\n": "\\n", "\t": "\\t", "\r": "\\r", "\0": "\\0"}


def format_program(program: Program) -> str:
    """The canonical text of `program` (every line ends with a newline)."""
    check(program)
    return program_text(program)


def program_text(program: Program) -> str:
    """The canonical text of `program`, which has passed tree.check."""
    lines: list[str] = []
    _block(program.statements, "", lines)
    lines += program.end_comments
    return "".join(line + "\n" for line in lines)


def format_expression(e: Expression) -> str:
    """The canonical text of the expression `e`."""
    check(Program((Let(Name("x"), e),)))
    return _expr(e)


def expression_text(e: Expression) -> str:
    """The canonical text of `e`, part of a tree already checked."""
    return _expr(e)


def _block(stmts: tuple[Statement, ...], indent: str, lines: list[str]) -> None:
    for s in stmts:
        _statement(s, indent, lines)


def _statement(s: Statement, indent: str, lines: list[str]) -> None:
    lines += (indent + c for c in s.comments)
    match s:
        case Let():
            lines.append(f"{indent}let {name_text(s.name.ident)} = {_expr(s.value)};")
        case Fn():
            lines.append(f"{indent}fn {name_text(s.name.ident)};")
        case If():
            _if(s, indent, lines)
        case _:
            assert_never(s)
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
        # `else if` whenever the one statement of the else block is an If, so
        # that a chain of any length prints flat (and parses back). Comments
        # that have no place between `}` and `else if` (the chained If's own,
        # and those at the end of the else block) go at the end of the block
        # before, where parsing the text keeps them.
        chained = else_if(s)
        if chained is not None:
            lines += (inner + c for c in chained.comments)
            if chained.note is not None:
                lines.append(inner + chained.note)
            lines += (inner + c for c in s.otherwise_end)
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


def _wrap(e: Expression, above: int) -> str:
    """`e` in parentheses unless it binds tighter than `above`."""
    text, power = _printed(e)
    return text if power > above else f"({text})"


def _expr(e: Expression) -> str:
    return _printed(e)[0]


def _printed(e: Expression) -> tuple[str, int]:
    """The text of `e` and its binding power as printed (ATOM when it needs
    no parentheses anywhere)."""
    match e:
        case Literal():
            return literal_text(e.value), ATOM
        case Name():
            return name_text(e.ident), ATOM
        case Call():
            argument = e.argument
            if type(argument) is Vector and len(argument.items) > 1:
                # several arguments are written as such: `f(a, b)` is `f([a, b])`
                items = ", ".join(_expr(i) for i in argument.items)
                return f"{name_text(e.function.ident)}({items})", ATOM
            return f"{name_text(e.function.ident)}({_expr(argument)})", ATOM
        case Vector():
            return "[" + ", ".join(_expr(i) for i in e.items) + "]", ATOM
        case Unary():
            operand = e.operand
            if e.op == "not":
                return "not " + _wrap(operand, NOT - 1), NOT
            if (isinstance(operand, Literal) and isinstance(operand.value, (int, float))
                    and type(operand.value) is not bool and operand.value >= 0):
                # a minus before a digit would make a negative literal
                return f"-({_expr(operand)})", NEGATE
            return "-" + _wrap(operand, NEGATE - 1), NEGATE
        case Binary():
            power = BINARY_POWERS[e.op]
            # Left-associative operators take their own kind on the left only;
            # comparisons take neither side. A chain of one binding power is
            # followed down its left operands in a loop, and printed flat.
            left_above = power if power == COMPARE else power - 1
            rights = []
            link = e
            while True:
                rights.append(f" {link.op} {_wrap(link.right, power)}")
                left = link.left
                if type(left) is not Binary or not chained_left(link):
                    break
                link = left
            rights.append(_wrap(left, left_above))
            return "".join(reversed(rights)), power
        case Member():
            word = "not in" if e.negated else "in"
            choices = ", ".join(literal_text(c.value) for c in e.choices)
            return f"{_wrap(e.item, COMPARE)} {word} [{choices}]", COMPARE
        case Conditional():
            # A chain of conditionals (in the `else` parts) is followed in a loop.
            parts = []
            rest: Expression = e
            while type(rest) is Conditional:
                parts.append(f"{_wrap(rest.then, CONDITIONAL)} if "
                             f"{_wrap(rest.condition, CONDITIONAL)} else ")
                rest = rest.otherwise
            parts.append(_wrap(rest, CONDITIONAL - 1))
            return "".join(parts), CONDITIONAL
        case _:
            assert_never(e)
