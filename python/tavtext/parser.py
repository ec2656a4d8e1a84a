"""parser.py: Tav source text to the syntax tree of tree.py.

A precedence-climbing parser over the binding powers of grammar.py. It
recurses once per level of nesting and counts the levels: text nested deeper
than grammar.MAX_NESTING (parentheses, operands, blocks) is a syntax error,
never a RecursionError, and parsing needs fewer Python frames than
MAX_NESTING plus a few. Chains are not nesting: a sum or product of any
length, `a and b and c`, an `else if` chain and a chain of conditionals
are parsed in loops. The height of every node it builds is held to the
depth rule of grammar.check_depth, which does not count chains either.

Parsing goes on after a syntax error: the statement that holds it is
skipped up to its `;` (or up to the `}` of a block, or past a block it
opened) and parsing resumes after it, so that one pass finds every error of
a text, each once and in order of position. `syntax_errors` gives them all;
`parse` raises the first. An error that follows a lexical error (an
unexpected character, an unclosed string) in the same statement is taken
for its consequence and not reported.
"""

from __future__ import annotations

import bisect
from dataclasses import replace

from . import errors
from .errors import TavSyntaxError
from .grammar import (
    BINARY_POWERS,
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
)
from .lexer import LINE_END, SURROGATE, Token, describe, line_starts, tokenize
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
    make_pos,
)

_EXPRESSION = "an expression"
# Tokens after which an operand is complete: a `=` found there was most
# likely meant as `==`.
_OPERAND_ENDS = frozenset({"int", "float", "string", "qname", "intname", ")", "]"})


def parse(source: str, filename: str = errors.NO_SOURCE) -> Program:
    """The program of `source`; raises the first TavSyntaxError of the text
    (the one nearest its start), naming `filename`. `syntax_errors` gives
    every one."""
    p = _Parser(source, filename)
    program = p.program()
    problems = p.finish()
    if problems:
        raise problems[0]
    return program


def syntax_errors(source: str, filename: str = errors.NO_SOURCE) -> list[TavSyntaxError]:
    """Every syntax error of the program `source`, in order of position, each
    reported once; an empty list when `source` parses. The first is the one
    `parse` raises."""
    p = _Parser(source, filename)
    p.program()
    return p.finish()


def parse_expression(source: str, filename: str = errors.NO_SOURCE) -> Expression:
    """One expression, the whole of `source`; raises the first TavSyntaxError."""
    p = _Parser(source, filename)
    e = p.whole_expression()
    problems = p.finish()
    if problems:
        raise problems[0]
    return e


class _Stop(Exception):
    """A syntax error that ends the statement being parsed: caught where
    statements are parsed one after another, which note it and recover."""

    def __init__(self, offset: int, message: str) -> None:
        super().__init__(message)
        self.offset = offset
        self.message = message


class _Parser:
    def __init__(self, source: str, filename: str) -> None:
        self.src = source
        self.filename = filename
        self.line_starts = line_starts(source)
        self.comments: list[tuple[int, str]] = []
        self.lexical: list[tuple[int, str]] = []  # lexical errors (offset, message)
        self.toks = tokenize(source, self.comments, self.lexical)
        # An integer out of range is found by the lexer (so that skipped text
        # is checked too) but, as the parser's other range errors, does not
        # make what follows it in its statement a consequence of it.
        self.lexical_offsets = [offset for offset, message in self.lexical
                                if message != errors.INT_RANGE]
        self.problems: list[tuple[int, str]] = []  # the parser's errors, in order
        self.ci = 0  # the next comment not yet given to a node
        self.i = 0
        self.nesting = 0

    # ---- positions and errors ------------------------------------------------

    def pos(self, offset: int) -> Pos:
        line = bisect.bisect_right(self.line_starts, offset)
        return make_pos(line, offset - self.line_starts[line - 1] + 1, offset)

    def error(self, message: str, offset: int) -> TavSyntaxError:
        p = self.pos(offset)
        start = self.line_starts[p.line - 1]
        end = LINE_END.search(self.src, start)
        text = self.src[start:end.start() if end else len(self.src)]
        # The line is shown as it can be printed: a lone surrogate as U+FFFD.
        text = SURROGATE.sub("\ufffd", text)
        return TavSyntaxError(message, self.filename, p.line, p.column, text)

    def expected(self, what: str) -> _Stop:
        tok = self.toks[self.i]
        message = errors.EXPECTED.format(what=what, found=describe(tok))
        if tok.kind == "=" and self.i > 0:
            last = self.toks[self.i - 1]
            if last.kind in _OPERAND_ENDS or (last.kind == "word" and (
                    last.text not in KEYWORDS or last.text in CONSTANTS)):
                message += "; " + errors.HINT_EQUALS
        return _Stop(tok.start, message)

    def note(self, offset: int, message: str) -> None:
        """Notes an error that does not stop the statement (the parser goes on
        as if the text were right): one past those noted before it, as an
        error inside a node that holds one is not reported again."""
        if not self.problems or offset > self.problems[-1][0]:
            self.problems.append((offset, message))

    def stopped(self, stop: _Stop, start: int) -> None:
        """Notes the error that stopped the statement starting at offset
        `start`, unless a lexical error came before it there."""
        k = bisect.bisect_left(self.lexical_offsets, start)
        if k < len(self.lexical_offsets) and self.lexical_offsets[k] <= stop.offset:
            return
        self.note(stop.offset, stop.message)

    def finish(self) -> list[TavSyntaxError]:
        """Every error, lexical and not, in order of position; one at each place."""
        merged = sorted(self.lexical + self.problems, key=lambda p: p[0])
        out: list[TavSyntaxError] = []
        last = -1
        for offset, message in merged:
            if offset != last:
                out.append(self.error(message, offset))
                last = offset
        return out

    def recover(self, in_block: bool) -> None:
        """Skips the rest of a statement after an error: up to and past the
        next `;`, or past a `{ ... }` it opened (and the `else` parts after
        it), or up to the `}` that closes the block (`in_block`; at the top a
        stray `}` is skipped)."""
        toks = self.toks
        depth = 0
        while True:
            tok = toks[self.i]
            kind = tok.kind
            if kind == "end":
                return
            if kind == "}":
                if depth == 0:
                    if not in_block:
                        self.i += 1
                    return
                depth -= 1
                self.i += 1
                nxt = toks[self.i]
                if depth == 0 and not (nxt.kind == "word" and nxt.text == "else"):
                    return
                continue
            self.i += 1
            if kind == "{":
                depth += 1
            elif kind == ";" and depth == 0:
                return

    def height(self, h: int, offset: int) -> int:
        """`h`, the height of the node starting at `offset`; past MAX_DEPTH
        the node is noted too deep, and counts as a leaf above it (so that
        the nodes that hold it are not reported too)."""
        if h > MAX_DEPTH:
            self.note(offset, errors.TOO_DEEP.format(limit=MAX_DEPTH))
            return 1
        return h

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
            raise _Stop(offset, errors.TOO_NESTED.format(limit=MAX_NESTING))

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
            start = self.i
            try:
                stmts.append(self.statement()[0])
            except _Stop as stop:
                self.stopped(stop, self.toks[start].start)
                self.nesting = 0
                self.recover(False)
        end = self.comments_before(len(self.src) + 1)
        return Program(tuple(stmts), source=self.src, filename=self.filename, end_comments=end)

    def statement(self) -> tuple[Statement, int]:
        """A statement and its height."""
        toks = self.toks
        tok = toks[self.i]
        placing = self.ci < len(self.comments)  # comments are left to place
        leading = self.comments_before(tok.start) if placing else ()
        at = self.pos(tok.start)
        s: Statement
        if tok.text == "let" and tok.kind == "word":
            self.i += 1
            name = self.name("a name after 'let'")
            if toks[self.i].kind != "=":
                raise self.expected("'=' after the name")
            self.i += 1
            value, d = self.expression(0)
            if toks[self.i].kind != ";":
                raise self.expected("';' after the value of 'let'")
            self.i += 1
            s, h = Let(name, value, at=at), self.height(d + 1, tok.start)
        elif self.at("fn"):
            self.take()
            name = self.name("a name after 'fn'")
            self.expect(";", "';' after the name of 'fn'")
            s, h = Fn(name, at=at), 1
        elif self.at("if"):
            s, h = self.if_statement()
        else:
            raise self.expected("a statement ('let', 'if' or 'fn')")
        if placing:
            inside = self.comments_before(toks[self.i - 1].start)
            note = self.note_after()
            if leading or inside or note:
                s = replace(s, comments=leading + inside, note=note)
        return s, h

    def if_statement(self) -> tuple[If, int]:
        """An `if` with its `else if` chain, read in a loop: the chain is one
        level of nesting, and its links one level of height."""
        links = []  # (token, leading comments, condition, its height, then, its height, end comments)
        tok = self.take()
        leading: tuple[str, ...] = ()
        self.enter(tok.start)
        otherwise: tuple[Statement, ...] = ()
        otherwise_end: tuple[str, ...] = ()
        de = 0
        while True:
            condition, dc = self.expression(0)
            then, dt, then_end = self.block()
            links.append((tok, leading, condition, dc, then, dt, then_end))
            if not self.at("else"):
                break
            self.take()
            if not self.at("if"):
                otherwise, de, otherwise_end = self.block()
                if len(otherwise) == 1 and type(otherwise[0]) is If:
                    de -= 1  # `else { if ... }` is a link of the chain too
                break
            leading = self.comments_before(self.peek().start)
            tok = self.take()
        self.nesting -= 1
        node: If | None = None
        h = 0
        for tok, leading, condition, dc, then, dt, then_end in reversed(links):
            if node is not None:
                otherwise, otherwise_end, de = (node,), (), h - 1  # the chain: one level
            node = If(condition, then, otherwise, at=self.pos(tok.start), then_end=then_end,
                      otherwise_end=otherwise_end)
            if leading:
                node = replace(node, comments=leading)
            h = self.height(1 + max(dc, dt, de), tok.start)
        assert node is not None
        return node, h

    def block(self) -> tuple[tuple[Statement, ...], int, tuple[str, ...]]:
        open_ = self.expect("{", "'{' to open a block")
        self.enter(open_.start)
        stmts = []
        depth = 0
        nesting = self.nesting
        while not self.at("}"):
            if self.at("end"):
                raise self.expected("'}' to close the block")
            start = self.i
            try:
                s, d = self.statement()
            except _Stop as stop:
                self.stopped(stop, self.toks[start].start)
                self.nesting = nesting
                self.recover(True)
                continue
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
            return Name(tok.text, at=self.pos(tok.start))
        if tok.kind == "qname":
            assert isinstance(tok.value, str)
            if tok.value.startswith(TEMPORARY_PREFIX):
                self.note(tok.start, errors.RESERVED_NAME)
            self.take()
            return Name(tok.value, at=self.pos(tok.start))
        if tok.kind == "intname":
            self.take()
            assert isinstance(tok.value, int)
            return Name(tok.value, at=self.pos(tok.start))
        raise self.expected(what)

    # ---- expressions ---------------------------------------------------------------

    def whole_expression(self) -> Expression:
        """The expression that is the whole text (Literal(None) after an error)."""
        e: Expression = Literal(None)
        try:
            e, _ = self.expression(0)
            if not self.at("end"):
                raise self.expected("the end of the expression")
        except _Stop as stop:
            self.stopped(stop, 0)
        return e

    def expression(self, rbp: int) -> tuple[Expression, int]:
        """An expression whose operators all bind tighter than `rbp`, and its
        height. Operands and the operators after them are read here, in one
        frame per level of nesting; chains of one binding power loop."""
        toks = self.toks
        tok = toks[self.i]
        self.nesting += 1
        if self.nesting > MAX_NESTING:
            raise _Stop(tok.start, errors.TOO_NESTED.format(limit=MAX_NESTING))
        kind = tok.kind
        left: Expression
        if kind == "word" and tok.text not in KEYWORDS and toks[self.i + 1].kind != "(":
            self.i += 1  # the most common operand: a variable
            left, depth = Name(tok.text, at=self.pos(tok.start)), 1
        elif kind == "int":
            self.i += 1
            left, depth = self.number(tok, False, tok.start), 1
        elif kind == "float" or kind == "string":
            self.i += 1
            left, depth = (self.number(tok, False, tok.start) if kind == "float"
                           else Literal(tok.value, at=self.pos(tok.start))), 1
        elif kind == "word" and tok.text in CONSTANTS:
            self.i += 1
            left, depth = Literal(CONSTANTS[tok.text], at=self.pos(tok.start)), 1
        elif kind == "-":
            self.i += 1
            nxt = toks[self.i]
            if nxt.kind in ("int", "float"):  # a negative literal
                self.i += 1
                left, depth = self.number(nxt, True, tok.start), 1
            else:
                operand, d = self.expression(NEGATE - 1)
                left = Unary("-", operand, at=self.pos(tok.start))
                depth = self.height(d + 1, tok.start)
        elif kind == "word" and tok.text == "not":
            self.i += 1
            operand, d = self.expression(NOT - 1)
            left = Unary("not", operand, at=self.pos(tok.start))
            depth = self.height(d + 1, tok.start)
        elif kind == "(":
            self.i += 1
            left, depth = self.expression(0)
            self.expect(")", "')' to close the parenthesis")
        elif kind == "[":
            self.i += 1
            items = []
            depth = 0
            while not self.at("]"):
                item, d = self.expression(0)
                items.append(item)
                depth = max(depth, d)
                if not self.at(","):
                    break
                self.i += 1
            self.expect("]", "',' or ']' in the vector")
            left = Vector(tuple(items), at=self.pos(tok.start))
            depth = self.height(depth + 1, tok.start)
        elif kind in ("qname", "intname") or (kind == "word" and tok.text not in KEYWORDS):
            name = self.name(_EXPRESSION)
            if self.at("("):
                self.i += 1
                first_at = self.toks[self.i].start
                argument, d = self.expression(0)
                if self.at(","):
                    # `f(a, b, ...)` is a call with the one argument `[a, b, ...]`.
                    items = [argument]
                    while self.at(","):
                        self.i += 1
                        item, di = self.expression(0)
                        items.append(item)
                        d = max(d, di)
                    argument = Vector(tuple(items), at=self.pos(first_at))
                    d = self.height(d + 1, first_at)
                self.expect(")", "',' or ')' after an argument of the call")
                left = Call(name, argument, at=self.pos(tok.start))
                depth = self.height(d + 1, tok.start)
            else:
                left, depth = name, 1
        else:
            raise self.expected(_EXPRESSION)
        compared = False  # the last operator of this level was a comparison
        while True:
            tok = toks[self.i]
            lbp = tok.bp
            if lbp <= rbp:
                break
            if lbp == COMPARE:
                if compared:
                    self.note(tok.start, errors.CHAINED)
                compared = True
                self.i += 1
                if tok.text == "not":
                    self.expect("in", "'in' after 'not'")
                if tok.text in ("in", "not"):
                    left = self.member(left, tok.text == "not", tok.start)
                    depth = self.height(depth + 1, tok.start)
                    continue
            else:
                compared = False
                self.i += 1
                if lbp == CONDITIONAL:
                    left, depth = self.conditional(left, depth, tok)
                    continue
            right, d = self.expression(lbp)
            # A left operand of the same binding power is a link of the same
            # chain, at the level of this node (comparisons do not chain).
            if lbp != COMPARE and type(left) is Binary and BINARY_POWERS[left.op] == lbp:
                depth = self.height(max(depth, d + 1), tok.start)
            else:
                depth = self.height(1 + max(depth, d), tok.start)
            left = Binary(tok.text, left, right, at=self.pos(tok.start))
        self.nesting -= 1
        return left, depth

    def conditional(self, then: Expression, dt: int, tok: Token) -> tuple[Expression, int]:
        """`then if condition else ...` after its `if` (`tok`), with the
        conditionals chained in its `else` part, read in a loop."""
        links = []  # (then, its height, condition, its height, the offset of `if`)
        while True:
            condition, dc = self.expression(CONDITIONAL)
            self.expect("else", "'else' in the conditional expression")
            links.append((then, dt, condition, dc, tok.start))
            then, dt = self.expression(CONDITIONAL)
            tok = self.toks[self.i]
            if tok.bp != CONDITIONAL:
                break
            self.i += 1
        # The last `else` part is one level down, or in the chain when it is a
        # conditional itself (in parentheses); each link is in the chain of
        # the one before.
        node, h = then, (dt if type(then) is Conditional else dt + 1)
        for then, dt, condition, dc, offset in reversed(links):
            node = Conditional(then, condition, node, at=self.pos(offset))
            h = self.height(max(1 + dt, 1 + dc, h), offset)
        return node, h

    def number(self, tok: Token, negative: bool, offset: int) -> Literal:
        value = tok.value
        assert isinstance(value, (int, float))
        if negative:
            value = -value
        if tok.kind == "int" and not INT_MIN <= value <= INT_MAX:
            if tok.value == INT_MAX + 1:  # after a minus the lexer took for a negative literal's
                self.note(offset, errors.INT_RANGE)
            return Literal(0, at=self.pos(offset))
        # Placed: a literal used as a condition, or as an operand of `and`
        # and `or`, is where a fault that it is not true or false points.
        return Literal(value, at=self.pos(offset))

    def member(self, item: Expression, negated: bool, offset: int) -> Member:
        self.expect("[", "'[' to open the list of literals after 'in'")
        choices = []
        while True:
            tok = self.peek()
            if tok.kind in ("int", "float", "string"):
                self.take()
                choices.append(self.number(tok, False, tok.start) if tok.kind != "string"
                               else Literal(tok.value, at=self.pos(tok.start)))
            elif tok.kind == "-" and self.toks[self.i + 1].kind in ("int", "float"):
                self.take()
                choices.append(self.number(self.take(), True, tok.start))
            elif tok.kind == "word" and tok.text in CONSTANTS:
                self.take()
                choices.append(Literal(CONSTANTS[tok.text], at=self.pos(tok.start)))
            else:
                raise self.expected("a literal (null, true, false, a number or a string)")
            if not self.at(","):
                break
            self.take()
            if self.at("]"):
                break
        self.expect("]", "',' or ']' in the list after 'in'")
        return Member(item, tuple(choices), negated, at=self.pos(offset))

