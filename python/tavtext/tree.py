"""tree.py: the syntax tree of Tav source text, as immutable nodes.

Nodes compare by their content only: the source position a node was parsed
from (`at`) takes no part in equality, so a tree parsed from canonical text
equals the tree it was printed from. Nothing here parses, prints or runs.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field, fields, is_dataclass
from typing import Union

# Deepest nesting of a tree: expressions inside expressions and blocks inside
# blocks, each level one node. Every walk of a tree (printing, JSON, compiling,
# equality) recurses at most twice per level, and parsing at most four times
# (MAX_NESTING), so this bound keeps them all within 400 frames, well inside
# Python's default recursion limit of 1000.
MAX_DEPTH = 100
# Deepest nesting the parser follows: operands, parentheses, brackets and
# blocks, each a level. The canonical text of a tree of MAX_DEPTH levels needs
# at most two per level (an operand in parentheses), so it always parses.
MAX_NESTING = 2 * MAX_DEPTH

INT_MIN = -(1 << 63)
INT_MAX = (1 << 63) - 1
NAME_MAX = (1 << 64) - 1

# Operators of `Binary`, and the words of `Unary`.
ARITHMETIC = ("+", "-", "*", "/")
COMPARISONS = ("==", "!=", "<", "<=", ">", ">=")
LOGICAL = ("and", "or")
BINARY_OPERATORS = ARITHMETIC + COMPARISONS + LOGICAL
UNARY_OPERATORS = ("not", "-")

# Str names that begin with this character are kept for the temporaries the
# compiler makes; text cannot spell them, so they never clash.
TEMPORARY_PREFIX = "."

Ident = Union[int, str]
Constant = Union[None, bool, int, float, str]


@dataclass(frozen=True, slots=True)
class Pos:
    """Where a node starts: 1-based line and column (in code points) and the
    0-based offset into the source text."""

    line: int
    column: int
    offset: int


def _at() -> Pos | None:
    return field(default=None, compare=False, repr=False, kw_only=True)


def _comments() -> tuple[str, ...]:
    return field(default=(), compare=False, repr=False, kw_only=True)


def _note() -> str | None:
    return field(default=None, compare=False, repr=False, kw_only=True)


@dataclass(frozen=True, slots=True)
class Literal:
    """A constant: None, a bool, an Int (64-bit), a finite float or a str."""

    value: Constant
    at: Pos | None = _at()

    def __eq__(self, other: object) -> bool:
        # True == 1 and 1 == 1.0 in Python; a literal keeps its exact type.
        return (
            type(other) is Literal
            and type(self.value) is type(other.value)
            and (self.value == other.value
                 and (type(self.value) is not float
                      or math.copysign(1.0, self.value) == math.copysign(1.0, other.value)))  # type: ignore[arg-type]
        )

    def __hash__(self) -> int:
        return hash((type(self.value), self.value))


@dataclass(frozen=True, slots=True)
class Name:
    """A read of the variable `ident` (an int from 0 to 2**64 - 1, or a str)."""

    ident: Ident
    at: Pos | None = _at()

    def __eq__(self, other: object) -> bool:
        return type(other) is Name and type(self.ident) is type(other.ident) and self.ident == other.ident

    def __hash__(self) -> int:
        return hash((type(self.ident), self.ident))


@dataclass(frozen=True, slots=True)
class Unary:
    """`not operand` or `-operand`."""

    op: str
    operand: Expression
    at: Pos | None = _at()


@dataclass(frozen=True, slots=True)
class Binary:
    """`left op right` for every operator of BINARY_OPERATORS."""

    op: str
    left: Expression
    right: Expression
    at: Pos | None = _at()


@dataclass(frozen=True, slots=True)
class Conditional:
    """`then if condition else otherwise`."""

    then: Expression
    condition: Expression
    otherwise: Expression
    at: Pos | None = _at()


@dataclass(frozen=True, slots=True)
class Member:
    """`item in [choices]`, or `item not in [choices]` when `negated`; the
    choices are literals, at least one."""

    item: Expression
    choices: tuple[Literal, ...]
    negated: bool = False
    at: Pos | None = _at()


@dataclass(frozen=True, slots=True)
class Call:
    """`function(argument)`: a call of the Python function bound to a name."""

    function: Name
    argument: Expression
    at: Pos | None = _at()


@dataclass(frozen=True, slots=True)
class Vector:
    """`[item, ...]`."""

    items: tuple[Expression, ...]
    at: Pos | None = _at()


Expression = Union[Literal, Name, Unary, Binary, Conditional, Member, Call, Vector]


@dataclass(frozen=True, slots=True)
class Let:
    """`let name = value;`"""

    name: Name
    value: Expression
    at: Pos | None = _at()
    comments: tuple[str, ...] = _comments()  # comment lines before (and inside) it
    note: str | None = _note()  # a comment on its last line


@dataclass(frozen=True, slots=True)
class If:
    """`if condition { then } else { otherwise }`."""

    condition: Expression
    then: tuple[Statement, ...]
    otherwise: tuple[Statement, ...] = ()
    at: Pos | None = _at()
    comments: tuple[str, ...] = _comments()
    note: str | None = _note()
    then_end: tuple[str, ...] = _comments()  # comment lines before the closing brace
    otherwise_end: tuple[str, ...] = _comments()


@dataclass(frozen=True, slots=True)
class Fn:
    """`fn name;`: binds `name` to the Python function supplied under that name."""

    name: Name
    at: Pos | None = _at()
    comments: tuple[str, ...] = _comments()
    note: str | None = _note()


Statement = Union[Let, If, Fn]


@dataclass(frozen=True, slots=True)
class Program:
    """A sequence of statements, with the text and file name it was parsed
    from (both empty for a tree made by hand or loaded from JSON).

    Comments are kept on the statements (`comments`, `note`, and the
    `then_end`/`otherwise_end` of an If) and here (`end_comments`) so that
    printing keeps them; like positions, they take no part in equality."""

    statements: tuple[Statement, ...]
    source: str = field(default="", compare=False, repr=False, kw_only=True)
    filename: str = field(default="", compare=False, repr=False, kw_only=True)
    end_comments: tuple[str, ...] = _comments()  # comment lines after the last statement


class TreeError(ValueError):
    """A tree that no source text could produce (a wrong node type or operator,
    an Int out of range, a float that is not finite, a reserved name, nesting
    deeper than MAX_DEPTH)."""


def check(program: Program) -> None:
    """Raises TreeError unless `program` is a tree that text can spell."""
    if type(program) is not Program or type(program.statements) is not tuple:
        raise TreeError("expected a Program of a tuple of statements")
    for s in program.statements:
        _check_statement(s, 1)


def placed(program: Program) -> bool:
    """Whether every node of `program` carries its place in its source text
    (false for a tree built or changed by hand). Walks without recursion."""
    work: list[object] = list(program.statements)
    while work:
        node = work.pop()
        if getattr(node, "at", None) is None:
            return False
        for f in fields(node):  # type: ignore[arg-type]
            if f.name == "at":
                continue
            value = getattr(node, f.name)
            items = value if type(value) is tuple else (value,)
            work.extend(v for v in items if is_dataclass(v) and not isinstance(v, type))
    return True


def _deeper(depth: int) -> int:
    if depth > MAX_DEPTH:
        raise TreeError(f"nesting deeper than {MAX_DEPTH} levels")
    return depth + 1


def _check_name(n: object) -> None:
    if not isinstance(n, Name):
        raise TreeError(f"expected a Name, got {type(n).__name__}")
    i = n.ident
    if isinstance(i, int) and type(i) is int:
        if not 0 <= i <= NAME_MAX:
            raise TreeError(f"integer name out of range: {i}")
    elif isinstance(i, str):
        if i.startswith(TEMPORARY_PREFIX):
            raise TreeError(f"reserved name: {i!r}")
        _check_text(i)
    else:
        raise TreeError(f"a name is an int or a str, got {type(i).__name__}")


def _check_text(s: str) -> None:
    try:
        s.encode("utf-8")
    except UnicodeEncodeError:
        raise TreeError(f"text with a lone surrogate: {s!r}") from None


def _check_literal(e: object) -> None:
    if not isinstance(e, Literal):
        raise TreeError(f"expected a Literal, got {type(e).__name__}")
    v = e.value
    t = type(v)
    if isinstance(v, int) and t is int:
        if not INT_MIN <= v <= INT_MAX:
            raise TreeError(f"Int literal out of range: {v}")
    elif isinstance(v, float) and t is float:  # a subclass is refused below
        if not math.isfinite(v):
            raise TreeError(f"float literal not finite: {v}")
    elif isinstance(v, str):
        _check_text(v)
    elif v is not None and t is not bool:
        raise TreeError(f"a literal is None, a bool, an int, a float or a str, got {t.__name__}")


def _check_statement(s: object, depth: int) -> None:
    d = _deeper(depth)
    t = type(s)
    if isinstance(s, Let):
        _check_name(s.name)
        _check_expression(s.value, d)
    elif isinstance(s, Fn):
        _check_name(s.name)
    elif isinstance(s, If):
        _check_expression(s.condition, d)
        for block in (s.then, s.otherwise):
            if type(block) is not tuple:
                raise TreeError("the blocks of an If are tuples of statements")
            for inner in block:
                _check_statement(inner, d)
    else:
        raise TreeError(f"expected a statement, got {t.__name__}")


def _check_expression(e: object, depth: int) -> None:
    d = _deeper(depth)
    t = type(e)
    if isinstance(e, Literal):
        _check_literal(e)
    elif isinstance(e, Name):
        _check_name(e)
    elif isinstance(e, Unary):
        if e.op not in UNARY_OPERATORS:
            raise TreeError(f"unknown unary operator: {e.op!r}")
        _check_expression(e.operand, d)
    elif isinstance(e, Binary):
        if e.op not in BINARY_OPERATORS:
            raise TreeError(f"unknown binary operator: {e.op!r}")
        _check_expression(e.left, d)
        _check_expression(e.right, d)
    elif isinstance(e, Conditional):
        for part in (e.then, e.condition, e.otherwise):
            _check_expression(part, d)
    elif isinstance(e, Member):
        if type(e.choices) is not tuple or not e.choices or type(e.negated) is not bool:
            raise TreeError("a Member has a non-empty tuple of Literals and a bool")
        for c in e.choices:
            _check_literal(c)
        _check_expression(e.item, d)
    elif isinstance(e, Call):
        _check_name(e.function)
        _check_expression(e.argument, d)
    elif isinstance(e, Vector):
        if type(e.items) is not tuple:
            raise TreeError("the items of a Vector are a tuple")
        for item in e.items:
            _check_expression(item, d)
    else:
        raise TreeError(f"expected an expression, got {t.__name__}")
