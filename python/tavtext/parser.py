"""parser.py: Tav source text to the syntax tree of tree.py.

A precedence-climbing parser over the binding powers of grammar.py. It
recurses once or twice per level of nesting and counts the levels: text
nested deeper than grammar.MAX_NESTING (parentheses, operands, blocks) is a
syntax error, never a RecursionError. The height of every node it builds is
held to the depth rule of grammar.check_depth.
"""

from __future__ import annotations

import bisect
from dataclasses import replace

from . import errors
from .errors import TavSyntaxError
from .grammar import (
    COMPARE,
    CONDITIONAL,
    CONSTANTS,
    INT_MAX,
    INT_MIN,
    KEYWORDS,
    MAX_DEPTH,
    MAX_NESTING,
    NEGATE,
    NOT,
    TEMPORARY_PREFIX,
    TooDeep,
    check_depth,
)
from .lexer import LINE_END, SURROGATE, LexError, Token, describe, line_starts, tokenize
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
    Pos,
    Program,
    Statement,
    Unary,
    Vector,
)

_EXPRESSION = "an expression"


def parse(source: str, filename: str = errors.NO_SOURCE) -> Program:
    """The program of `source`; raises TavSyntaxError naming `filename`."""
    p = _Parser(source, filename)
    try:
        return p.program()
    except TooDeep as deep:
        raise p.too_deep(deep) from None


def parse_expression(source: str, filename: str = errors.NO_SOURCE) -> Expression:
    """One expression, the whole of `source`."""
    p = _Parser(source, filename)
    try:
        e, _ = p.expression(0)
    except TooDeep as deep:
        raise p.too_deep(deep) from None
    p.expect("end", "the end of the expression")
    return e


class _Parser:
    def __init__(self, source: str, filename: str) -> None:
        self.src = source
        self.filename = filename
        self.line_starts = line_starts(source)
        self.comments: list[tuple[int, str]] = []
        try:
            self.toks = tokenize(source, self.comments)
        except LexError as e:
            raise self.error(e.message, e.offset) from None
        self.ci = 0  # the next comment not yet given to a node
        self.i = 0
        self.nesting = 0

    # ---- positions and errors ------------------------------------------------

    def pos(self, offset: int) -> Pos:
        line = bisect.bisect_right(self.line_starts, offset)
        return Pos(line, offset - self.line_starts[line - 1] + 1, offset)

    def error(self, message: str, offset: int) -> TavSyntaxError:
        p = self.pos(offset)
        start = self.line_starts[p.line - 1]
        end = LINE_END.search(self.src, start)
        text = self.src[start:end.start() if end else len(self.src)]
        # The line is shown as it can be printed: a lone surrogate as U+FFFD.
        text = SURROGATE.sub("\ufffd", text)
        return TavSyntaxError(message, self.filename, p.line, p.column, text)

    def expected(self, what: str) -> TavSyntaxError:
        tok = self.toks[self.i]
        return self.error(errors.EXPECTED.format(what=what, found=describe(tok)), tok.start)

    # ---- tokens --------------------------------------------------------------

    def peek(self) -> Token:
        return self.toks[self.i]

    def at(self, kind: str) -> bool:
        tok = self.toks[self.i]
        return tok.kind == kind or (tok.kind == "word" and tok.text == kind)

    def take(self) -> Token:
        tok = self.toks[self.i]
        if tok.kind != "end":
            self.i += 1
        return tok

    def expect(self, kind: str, what: str | None = None) -> Token:
        if not self.at(kind):
            raise self.expected(what or repr(kind))
        return self.take()

    def enter(self, offset: int) -> None:
        self.nesting += 1
        if self.nesting > MAX_NESTING:
            raise self.error(errors.TOO_NESTED.format(limit=MAX_NESTING), offset)

    def too_deep(self, deep: TooDeep) -> TavSyntaxError:
        """The error for the node that check_depth found too high: `where` is
        the offset at which it starts."""
        assert isinstance(deep.where, int)
        return self.error(errors.TOO_DEEP.format(limit=MAX_DEPTH), deep.where)

    # ---- comments ------------------------------------------------------------

    def comments_before(self, offset: int) -> tuple[str, ...]:
        """The comments not yet placed that start before `offset`."""
        start = self.ci
        cs = self.comments
        while self.ci < len(cs) and cs[self.ci][0] < offset:
            self.ci += 1
        return tuple(text for _, text in cs[start:self.ci])

    def note_after(self) -> str | None:
        """A comment on the line of the token just taken, if any."""
        cs = self.comments
        if self.ci < len(cs):
            last = self.toks[self.i - 1]
            offset, text = cs[self.ci]
            if offset < self.toks[self.i].start and not LINE_END.search(self.src, last.start, offset):
                self.ci += 1
                return text
        return None

    # ---- statements --------------------------------------------------------------

    def program(self) -> Program:
        stmts = []
        while not self.at("end"):
            stmts.append(self.statement()[0])
        end = self.comments_before(len(self.src) + 1)
        return Program(tuple(stmts), source=self.src, filename=self.filename, end_comments=end)

    def statement(self) -> tuple[Statement, int]:
        if self.ci == len(self.comments):  # no comments left to place
            return self.bare_statement()
        leading = self.comments_before(self.peek().start)
        s, depth = self.bare_statement()
        inside = self.comments_before(self.toks[self.i - 1].start)
        note = self.note_after()
        if leading or inside or note:
            s = replace(s, comments=leading + inside, note=note)
        return s, depth

    def bare_statement(self) -> tuple[Statement, int]:
        tok = self.toks[self.i]
        at = self.pos(tok.start)
        if tok.text == "let" and tok.kind == "word":
            self.i += 1
            name = self.name("a name after 'let'")
            if self.toks[self.i].kind != "=":
                raise self.expected("'=' after the name")
            self.i += 1
            value, d = self.expression(0)
            if self.toks[self.i].kind != ";":
                raise self.expected("';' after the value of 'let'")
            self.i += 1
            return Let(name, value, at=at), check_depth(d + 1, tok.start)
        if self.at("fn"):
            self.take()
            name = self.name("a name after 'fn'")
            self.expect(";", "';' after the name of 'fn'")
            return Fn(name, at=at), 1
        if self.at("if"):
            return self.if_statement()
        raise self.expected("a statement ('let', 'if' or 'fn')")

    def if_statement(self) -> tuple[Statement, int]:
        tok = self.take()
        self.enter(tok.start)
        condition, d = self.expression(0)
        then, dt, then_end = self.block()
        otherwise: tuple[Statement, ...] = ()
        otherwise_end: tuple[str, ...] = ()
        de = 0
        if self.at("else"):
            self.take()
            if self.at("if"):
                leading = self.comments_before(self.peek().start)
                inner, de = self.if_statement()
                if leading:
                    inner = replace(inner, comments=leading)
                otherwise = (inner,)
            else:
                otherwise, de, otherwise_end = self.block()
        self.nesting -= 1
        node = If(condition, then, otherwise, at=self.pos(tok.start), then_end=then_end,
                  otherwise_end=otherwise_end)
        return node, check_depth(1 + max(d, dt, de), tok.start)

    def block(self) -> tuple[tuple[Statement, ...], int, tuple[str, ...]]:
        open_ = self.expect("{", "'{' to open a block")
        self.enter(open_.start)
        stmts = []
        depth = 0
        while not self.at("}"):
            if self.at("end"):
                raise self.expected("'}' to close the block")
            s, d = self.statement()
            stmts.append(s)
            depth = max(depth, d)
        end = self.comments_before(self.peek().start)
        self.take()
        self.nesting -= 1
        return tuple(stmts), depth, end

    def name(self, what: str) -> Name:
        tok = self.peek()
        if tok.kind == "word" and tok.text not in KEYWORDS:
            self.take()
            return Name(tok.text)
        if tok.kind == "qname":
            assert isinstance(tok.value, str)
            if tok.value.startswith(TEMPORARY_PREFIX):
                raise self.error(errors.RESERVED_NAME, tok.start)
            self.take()
            return Name(tok.value)
        if tok.kind == "intname":
            self.take()
            assert isinstance(tok.value, int)
            return Name(tok.value)
        raise self.expected(what)

    # ---- expressions ---------------------------------------------------------------

    def expression(self, rbp: int) -> tuple[Expression, int]:
        """An expression whose operators all bind tighter than `rbp`, and its depth."""
        self.nesting += 1
        if self.nesting > MAX_NESTING:
            raise self.error(errors.TOO_NESTED.format(limit=MAX_NESTING), self.toks[self.i].start)
        left, depth = self.prefix()
        compared = False  # the last operator of this level was a comparison
        toks = self.toks
        while True:
            tok = toks[self.i]
            lbp = tok.bp
            if lbp <= rbp:
                break
            if lbp == COMPARE and compared:
                raise self.error(errors.CHAINED, tok.start)
            compared = lbp == COMPARE
            left, depth = self.infix(left, depth, tok, lbp)
        self.nesting -= 1
        return left, depth

    def prefix(self) -> tuple[Expression, int]:
        tok = self.toks[self.i]
        kind = tok.kind
        if kind == "word" and tok.text not in KEYWORDS and self.toks[self.i + 1].kind != "(":
            self.i += 1  # the most common operand: a variable
            return Name(tok.text), 1
        if kind == "int":
            self.i += 1
            value = tok.value
            assert isinstance(value, int)
            if value > INT_MAX:
                raise self.error(errors.INT_RANGE, tok.start)
            return Literal(value), 1
        if kind == "float":
            self.take()
            return self.number(tok, False, tok.start), 1
        if kind == "string":
            self.take()
            return Literal(tok.value), 1
        if kind == "word" and tok.text in CONSTANTS:
            self.take()
            return Literal(CONSTANTS[tok.text]), 1
        if kind == "-":
            self.take()
            nxt = self.peek()
            if nxt.kind in ("int", "float"):  # a negative literal
                self.take()
                return self.number(nxt, True, tok.start), 1
            operand, d = self.expression(NEGATE - 1)
            return Unary("-", operand), check_depth(d + 1, tok.start)
        if self.at("not"):
            self.take()
            operand, d = self.expression(NOT - 1)
            return Unary("not", operand), check_depth(d + 1, tok.start)
        if kind == "(":
            self.take()
            inner, d = self.expression(0)
            self.expect(")", "')' to close the parenthesis")
            return inner, d
        if kind == "[":
            self.take()
            items = []
            depth = 0
            while not self.at("]"):
                item, d = self.expression(0)
                items.append(item)
                depth = max(depth, d)
                if not self.at(","):
                    break
                self.take()
            self.expect("]", "',' or ']' in the vector")
            return Vector(tuple(items)), check_depth(depth + 1, tok.start)
        if kind in ("qname", "intname") or (kind == "word" and tok.text not in KEYWORDS):
            name = self.name(_EXPRESSION)
            if self.at("("):
                self.take()
                argument, d = self.expression(0)
                self.expect(")", "')' after the one argument of the call")
                return Call(name, argument), check_depth(d + 1, tok.start)
            return name, 1
        raise self.expected(_EXPRESSION)

    def number(self, tok: Token, negative: bool, offset: int) -> Literal:
        value = tok.value
        assert isinstance(value, (int, float))
        if negative:
            value = -value
        if tok.kind == "int" and not INT_MIN <= value <= INT_MAX:
            raise self.error(errors.INT_RANGE, offset)
        return Literal(value)

    def infix(self, left: Expression, depth: int, tok: Token, lbp: int) -> tuple[Expression, int]:
        op = tok.text
        self.take()
        if op == "if":
            condition, dc = self.expression(CONDITIONAL)
            self.expect("else", "'else' in the conditional expression")
            otherwise, do = self.expression(CONDITIONAL - 1)
            node: Expression = Conditional(left, condition, otherwise)
            return node, check_depth(1 + max(depth, dc, do), tok.start)
        if lbp == COMPARE:
            if op == "not":
                self.expect("in", "'in' after 'not'")
            if op in ("in", "not"):
                return self.member(left, depth, op == "not"), check_depth(depth + 1, tok.start)
        right, d = self.expression(lbp)
        return Binary(op, left, right), check_depth(1 + max(depth, d), tok.start)

    def member(self, item: Expression, depth: int, negated: bool) -> Member:
        self.expect("[", "'[' to open the list of literals after 'in'")
        choices = []
        while True:
            tok = self.peek()
            if tok.kind in ("int", "float", "string"):
                self.take()
                choices.append(self.number(tok, False, tok.start) if tok.kind != "string"
                               else Literal(tok.value))
            elif tok.kind == "-" and self.toks[self.i + 1].kind in ("int", "float"):
                self.take()
                choices.append(self.number(self.take(), True, tok.start))
            elif tok.kind == "word" and tok.text in CONSTANTS:
                self.take()
                choices.append(Literal(CONSTANTS[tok.text]))
            else:
                raise self.expected("a literal (null, true, false, a number or a string)")
            if not self.at(","):
                break
            self.take()
            if self.at("]"):
                break
        self.expect("]", "',' or ']' in the list after 'in'")
        return Member(item, tuple(choices), negated)

