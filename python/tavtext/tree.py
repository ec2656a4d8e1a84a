"""tree.py: the syntax tree of Tav source text, as immutable nodes.

Nodes compare by their content only: the source position a node was parsed
from (`at`) takes no part in equality, so a tree parsed from canonical text
equals the tree it was printed from. Also here: the check that a tree is
one text can spell, and what a walk of a tree tells (`placed`,
`surely_bound`). Nothing here parses, prints or runs; the limits and
operators re-exported here are defined in grammar.py.
"""

from __future__ import annotations

import math
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Never, NoReturn, Union, assert_never, final

from . import errors
from .grammar import (
    BINARY_POWERS,
    ARITHMETIC as ARITHMETIC,
    BINARY_OPERATORS as BINARY_OPERATORS,
    COMPARISONS as COMPARISONS,
    INT_MAX as INT_MAX,
    INT_MIN as INT_MIN,
    LOGICAL as LOGICAL,
    MAX_DEPTH as MAX_DEPTH,
    MAX_NESTING as MAX_NESTING,
    NAME_MAX as NAME_MAX,
    TEMPORARY_PREFIX as TEMPORARY_PREFIX,
    UNARY_OPERATORS as UNARY_OPERATORS,
    TooDeep,
    chains,
    check_depth,
)

Ident = Union[int, str]
Constant = Union[None, bool, int, float, str]


@dataclass(frozen=True, slots=True)
class Pos:
    """Where a node starts: 1-based line and column (in code points) and the
    0-based offset into the source text."""

    line: int
    column: int
    offset: int


_new = object.__new__
_slot = Pos.__dict__  # the member descriptors of its slots
_set_line, _set_column, _set_offset = (
    _slot["line"].__set__, _slot["column"].__set__, _slot["offset"].__set__)


def make_pos(line: int, column: int, offset: int) -> Pos:
    """`Pos(line, column, offset)`, made through its slots: the parser makes
    one for every node, and a frozen dataclass's own `__init__` takes twice
    as long."""
    p = _new(Pos)
    _set_line(p, line)
    _set_column(p, column)
    _set_offset(p, offset)
    return p


def _at() -> Pos | None:
    return field(default=None, compare=False, repr=False, kw_only=True)


def _comments() -> tuple[str, ...]:
    return field(default=(), compare=False, repr=False, kw_only=True)


def _note() -> str | None:
    return field(default=None, compare=False, repr=False, kw_only=True)


@final
@dataclass(frozen=True, slots=True)
class Literal:
    """A constant: None, a bool, an Int (64-bit), a finite float or a str."""

    value: Constant
    at: Pos | None = _at()

    def __eq__(self, other: object) -> bool:
        # True == 1 and 1 == 1.0 in Python; a literal keeps its exact type,
        # and a float its sign (0.0 != -0.0).
        if type(other) is not Literal:
            return False
        a, b = self.value, other.value
        if type(a) is not type(b) or a != b:
            return False
        if type(a) is float and isinstance(b, float):  # (b's type is a's: isinstance is for mypy)
            return math.copysign(1.0, a) == math.copysign(1.0, b)
        return True

    def __hash__(self) -> int:
        return hash((type(self.value), self.value))


@final
@dataclass(frozen=True, slots=True)
class Name:
    """A read of the variable `ident` (an int from 0 to 2**64 - 1, or a str)."""

    ident: Ident
    at: Pos | None = _at()

    def __eq__(self, other: object) -> bool:
        return type(other) is Name and type(self.ident) is type(other.ident) and self.ident == other.ident

    def __hash__(self) -> int:
        return hash((type(self.ident), self.ident))


@final
@dataclass(frozen=True, slots=True)
class Unary:
    """`not operand` or `-operand`."""

    op: str
    operand: Expression
    at: Pos | None = _at()


@final
@dataclass(frozen=True, slots=True)
class Binary:
    """`left op right` for every operator of BINARY_OPERATORS."""

    op: str
    left: Expression
    right: Expression
    at: Pos | None = _at()

    # Equality, hashing and repr follow the left operands in a loop: a sum of
    # any length is a chain, not nesting.
    def __eq__(self, other: object) -> bool:
        a: object = self
        while type(a) is Binary:
            if type(other) is not Binary or a.op != other.op or a.right != other.right:
                return False
            a, other = a.left, other.left
        return a == other

    def __repr__(self) -> str:
        links = [self]
        while type(left := links[-1].left) is Binary:
            links.append(left)
        return "".join([*(f"Binary(op={b.op!r}, left=" for b in links), repr(left),
                        *(f", right={b.right!r})" for b in reversed(links))])

    def __hash__(self) -> int:
        h = 0
        e: object = self
        while type(e) is Binary:
            h = hash((h, e.op, e.right))
            e = e.left
        return hash((h, e))


@final
@dataclass(frozen=True, slots=True)
class Conditional:
    """`then if condition else otherwise`."""

    then: Expression
    condition: Expression
    otherwise: Expression
    at: Pos | None = _at()

    # Equality, hashing and repr follow the `else` parts in a loop (a chain).
    def __eq__(self, other: object) -> bool:
        a: object = self
        while type(a) is Conditional:
            if (type(other) is not Conditional or a.then != other.then
                    or a.condition != other.condition):
                return False
            a, other = a.otherwise, other.otherwise
        return a == other

    def __repr__(self) -> str:
        links = []
        e: Expression = self
        while type(e) is Conditional:
            links.append(e)
            e = e.otherwise
        return "".join([*(f"Conditional(then={c.then!r}, condition={c.condition!r}, otherwise="
                          for c in links), repr(e), ")" * len(links)])

    def __hash__(self) -> int:
        h = 0
        e: object = self
        while type(e) is Conditional:
            h = hash((h, e.then, e.condition))
            e = e.otherwise
        return hash((h, e))


@final
@dataclass(frozen=True, slots=True)
class Member:
    """`item in [choices]`, or `item not in [choices]` when `negated`; the
    choices are literals, at least one."""

    item: Expression
    choices: tuple[Literal, ...]
    negated: bool = False
    at: Pos | None = _at()


@final
@dataclass(frozen=True, slots=True)
class Call:
    """`function(argument)`: a call of the Python function bound to a name."""

    function: Name
    argument: Expression
    at: Pos | None = _at()


@final
@dataclass(frozen=True, slots=True)
class Vector:
    """`[item, ...]`."""

    items: tuple[Expression, ...]
    at: Pos | None = _at()


Expression = Union[Literal, Name, Unary, Binary, Conditional, Member, Call, Vector]


@final
@dataclass(frozen=True, slots=True)
class Let:
    """`let name = value;`"""

    name: Name
    value: Expression
    at: Pos | None = _at()
    comments: tuple[str, ...] = _comments()  # comment lines before (and inside) it
    note: str | None = _note()  # a comment on its last line


@final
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

    # Equality, hashing and repr follow an `else if` chain in a loop.
    def __eq__(self, other: object) -> bool:
        a: object = self
        while type(a) is If:
            if (type(other) is not If or a.condition != other.condition
                    or a.then != other.then):
                return False
            x, y = a.otherwise, other.otherwise
            if not (_chained(x) and _chained(y)):
                return x == y
            a, other = x[0], y[0]
        return False  # not reached: the loop returns

    def __repr__(self) -> str:
        links = [self]
        while (nxt := else_if(links[-1])) is not None:
            links.append(nxt)
        last = links.pop()
        return "".join([*(f"If(condition={s.condition!r}, then={s.then!r}, otherwise=("
                          for s in links),
                        f"If(condition={last.condition!r}, then={last.then!r}, "
                        f"otherwise={last.otherwise!r})", ",))" * len(links)])

    def __hash__(self) -> int:
        h = 0
        s: If | None = self
        while s is not None:
            h = hash((h, s.condition, s.then))
            rest = s.otherwise
            s = else_if(s)
        return hash((h, rest))


@final
@dataclass(frozen=True, slots=True)
class Fn:
    """`fn name;`: binds `name` to the Python function supplied under that name."""

    name: Name
    at: Pos | None = _at()
    comments: tuple[str, ...] = _comments()
    note: str | None = _note()


Statement = Union[Let, If, Fn]
Node = Union[Statement, Expression]


def _chained(block: tuple[Statement, ...]) -> bool:
    """Whether `block` (the `else` block of an If) is one If: `else if`."""
    return len(block) == 1 and type(block[0]) is If


def chained_left(e: Binary) -> bool:
    """Whether the left operand of `e` is a link of its chain (a binary
    operator of the same binding power, not a comparison)."""
    left = e.left
    return type(left) is Binary and chains(BINARY_POWERS.get(e.op, 0),
                                           BINARY_POWERS.get(left.op))


def else_if(s: If) -> If | None:
    """The If of `else if` when it is the one statement of `s`'s else block."""
    rest = s.otherwise
    if len(rest) == 1 and type(first := rest[0]) is If:
        return first
    return None


@final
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
    """Raises TreeError unless `program` is a tree that text can spell.
    Walks without recursion."""
    if type(program) is not Program or type(program.statements) is not tuple:
        raise TreeError("expected a Program of a tuple of statements")
    try:
        _check_nodes(program.statements)
    except TooDeep:
        raise TreeError(errors.TOO_DEEP.format(limit=MAX_DEPTH)) from None


def placed(program: Program) -> bool:
    """Whether every statement of `program`, those in blocks included, carries
    its place in its source text (false for a tree built or changed by hand;
    the parser places statements, which is what faults are located by).
    Walks without recursion."""
    work: list[Statement] = list(program.statements)
    while work:
        node = work.pop()
        if node.at is None:
            return False
        if isinstance(node, If):
            work.extend(node.then)
            work.extend(node.otherwise)
    return True


def surely_bound(statements: Iterable[Statement]) -> dict[Ident, None]:
    """The names that every complete run of `statements` binds, in the order
    they are first surely bound: the names of `let` and `fn`, and after an
    `if` the names that both of its branches surely bind (a branch that is
    not taken binds nothing, and an `if` without `else` has an empty one)."""
    out: dict[Ident, None] = {}
    for s in statements:
        match s:
            case Let() | Fn():
                out[s.name.ident] = None
            case If():
                out.update(_if_bound(s))
            case _:
                assert_never(s)
    return out


def _if_bound(s: If) -> dict[Ident, None]:
    """What every run of `s` binds, its `else if` chain followed in a loop."""
    chain = [s]
    while (nxt := else_if(chain[-1])) is not None:
        chain.append(nxt)
    bound = surely_bound(chain[-1].otherwise)
    for link in reversed(chain):
        bound = {n: None for n in surely_bound(link.then) if n in bound}
    return bound


def _not_a_node(node: Never, what: str) -> NoReturn:
    """The default branch of the checker's matches: mypy requires `node` to
    be of no node class left (as `assert_never` does), and a hand-built tree
    holding anything else there is refused with TreeError."""
    raise TreeError(f"expected {what}, got {type(node).__name__}")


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


def _check_nodes(statements: tuple[Statement, ...]) -> None:
    """Checks `statements` (of a program, at level 1) and every node below
    them, in the order of the text, with a stack of (node, level, whether it
    is a statement)."""
    work: list[tuple[object, int, bool]] = [(s, 1, True) for s in reversed(statements)]
    push = work.append
    while work:
        node, level, statement = work.pop()
        inner = check_depth(level) + 1
        if statement:
            s: Statement = node  # type: ignore[assignment]  # checked by the match
            match s:
                case Let():
                    _check_name(s.name)
                    push((s.value, inner, False))
                case Fn():
                    _check_name(s.name)
                case If():
                    for block in (s.then, s.otherwise):
                        if type(block) is not tuple:
                            raise TreeError("the blocks of an If are tuples of statements")
                    chained = else_if(s)
                    if chained is not None:
                        push((chained, level, True))  # `else if`: the same level
                    else:
                        work.extend((child, inner, True) for child in reversed(s.otherwise))
                    work.extend((child, inner, True) for child in reversed(s.then))
                    push((s.condition, inner, False))
                case _:
                    _not_a_node(s, "a statement")
            continue
        e: Expression = node  # type: ignore[assignment]
        match e:
            case Literal():
                _check_literal(e)
            case Name():
                _check_name(e)
            case Unary():
                if e.op not in UNARY_OPERATORS:
                    raise TreeError(f"unknown unary operator: {e.op!r}")
                push((e.operand, inner, False))
            case Binary():
                if e.op not in BINARY_OPERATORS:
                    raise TreeError(f"unknown binary operator: {e.op!r}")
                push((e.right, inner, False))
                push((e.left, level if chained_left(e) else inner, False))
            case Conditional():
                push((e.otherwise, level if type(e.otherwise) is Conditional else inner, False))
                push((e.condition, inner, False))
                push((e.then, inner, False))
            case Member():
                if type(e.choices) is not tuple or not e.choices or type(e.negated) is not bool:
                    raise TreeError("a Member has a non-empty tuple of Literals and a bool")
                for c in e.choices:
                    _check_literal(c)
                push((e.item, inner, False))
            case Call():
                _check_name(e.function)
                push((e.argument, inner, False))
            case Vector():
                if type(e.items) is not tuple:
                    raise TreeError("the items of a Vector are a tuple")
                work.extend((item, inner, False) for item in reversed(e.items))
            case _:
                _not_a_node(e, "an expression")
