"""grammar.py: the facts of Tav's grammar, read by the lexer, the parser,
the formatter, the compiler and the tree checker: keywords and punctuation,
operators and their binding powers, the limits, and the one depth rule.

Nothing here parses, prints or runs. A new operator is added here (with
its translation in the compiler, whose tables are checked against these);
a new kind of node is added in tree.py, and mypy then names every dispatch
over node classes that must handle it.
"""

from __future__ import annotations

from typing import Any

# ---- words and marks -----------------------------------------------------------

KEYWORDS = frozenset(
    {"let", "if", "else", "fn", "not", "and", "or", "in", "true", "false", "null"}
)
# The keywords that are literals, with their values.
CONSTANTS: dict[str, None | bool] = {"true": True, "false": False, "null": None}
# Every punctuation mark, longest first where one begins another.
PUNCTUATION = ("==", "!=", "<=", ">=", "<", ">", "+", "-", "*", "/",
               "(", ")", "[", "]", "{", "}", ",", ";", "=")

# ---- operators -------------------------------------------------------------------

# Operators of `Binary`, and the words of `Unary`.
ARITHMETIC = ("+", "-", "*", "/")
COMPARISONS = ("==", "!=", "<", "<=", ">", ">=")
LOGICAL = ("and", "or")
BINARY_OPERATORS = ARITHMETIC + COMPARISONS + LOGICAL
UNARY_OPERATORS = ("not", "-")

# Binding powers: a higher number binds tighter. NOT and NEGATE are those of
# the prefix operators `not` and `-`: their operand binds tighter still. ATOM
# is the power of an operand that needs no parentheses anywhere (a literal, a
# name, a call, a vector).
CONDITIONAL, OR, AND, NOT, COMPARE, SUM, PRODUCT, NEGATE, ATOM = range(1, 10)

# The power of each binary operator. All are left-associative but the
# comparisons, which do not chain (`a < b < c` is a syntax error).
BINARY_POWERS: dict[str, int] = {
    "or": OR, "and": AND,
    **dict.fromkeys(COMPARISONS, COMPARE),
    "+": SUM, "-": SUM, "*": PRODUCT, "/": PRODUCT,
}
# The power of each token that continues an expression after an operand:
# the binary operators, `if` of a conditional, and `in` and `not in` of a
# membership test (which compare, so do not chain either).
INFIX_POWERS: dict[str, int] = {**BINARY_POWERS, "if": CONDITIONAL, "in": COMPARE, "not": COMPARE}

assert set(BINARY_POWERS) == set(BINARY_OPERATORS)

# ---- limits ----------------------------------------------------------------------

# Deepest nesting of a tree: expressions inside expressions and blocks inside
# blocks, each level one node (chains, which every walk follows in a loop, are
# not nesting: see check_depth). Every walk of a tree (printing, JSON,
# compiling, equality) recurses at most three times per level, and parsing
# once per level of MAX_NESTING, so this bound keeps them all within 400
# frames, well inside Python's default recursion limit of 1000.
MAX_DEPTH = 100
# Deepest nesting the parser follows: operands, parentheses, brackets and
# blocks, each a level. The canonical text of a tree of MAX_DEPTH levels needs
# at most two per level (an operand in parentheses), so it always parses.
MAX_NESTING = 2 * MAX_DEPTH

# The range of an Int (tavexec's signed 64-bit integer) and of an integer name.
INT_MIN = -(1 << 63)
INT_MAX = (1 << 63) - 1
NAME_MAX = (1 << 64) - 1

# The budgets of each call of a text program over records, unless its caller
# gives others: the authors of rules are not the engineers who run them.
DEFAULT_LIMITS: dict[str, Any] = {
    "max_steps": 1_000_000, "max_size": 1_000_000, "timeout": 1.0}

# Str names that begin with this character are kept for the temporaries the
# compiler makes; text cannot spell them, so they never clash.
TEMPORARY_PREFIX = "."


class TooDeep(Exception):
    """Nesting past MAX_DEPTH, raised by `check_depth`. `where` is what its
    caller passed to say where (an offset into the text, a path in JSON):
    each caller catches it once, at its top, to raise its own error there."""

    def __init__(self, where: object) -> None:
        super().__init__(where)
        self.where = where


def check_depth(level: int, where: object = None) -> int:
    """The one depth rule: returns `level`, or raises TooDeep(where) when a
    node at `level` is past MAX_DEPTH.

    Levels count nodes along a path from the top of a program: its statements
    are at level 1, and every node that another holds (an operand, an item,
    an argument, a condition, a value, a statement of a block) is one level
    below it; names and the literals of a membership test are not counted.
    Chains are not nesting: the left operand of a binary operator that is
    itself a binary operator of the same binding power (`a + b - c`, `a and
    b and c`; comparisons do not chain), the `else` part of a conditional
    that is a conditional, and an `if` that is the one statement of the
    `else` block of an `if` (`else if`) are at the level of the node that
    holds them.
    The tree checker and the JSON loader go down from level 1; the parser
    goes up, asking it of the height of each node it builds (a tree is too
    deep exactly when one of its statements is too high)."""
    if level > MAX_DEPTH:
        raise TooDeep(where)
    return level


def chains(power: int, left_power: int | None) -> bool:
    """Whether a binary operator of binding power `power` whose left operand
    is a binary operator of `left_power` (None: not a binary operator) is a
    link of the same chain."""
    return power == left_power and power != COMPARE
