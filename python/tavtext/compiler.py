"""compiler.py: syntax tree to tavexec trees, and running them with faults
located at the expression that raised them.

How a fault is located without a second run: every tavexec node built here
is noted with the node of the text it comes from and its operands by field.
A fault carries the path from the statement list that ran down to the node
that raised it (`FaultException.path`); following that path over the notes
gives the innermost node compiled from the text, and so its line and column.
"""

from __future__ import annotations

import functools
import types
import typing
from collections.abc import Callable, Mapping, Sequence
from typing import Any, assert_never

from tavexec import Expr, Statement, Tav

from . import errors
from .errors import TavRunError, TavSyntaxError
from .formatter import name_text, program_text
from .grammar import BINARY_OPERATORS, DEFAULT_LIMITS, LOGICAL, TEMPORARY_PREFIX
from .lexer import lines
from .parser import parse
from .runtime import is_fault
from .wording import describe
from .tree import (
    Binary,
    Call,
    Conditional,
    Expression,
    Fn,
    Ident,
    If,
    Let,
    Literal,
    Member,
    Name,
    Program,
    Unary,
    Vector,
    chained_left,
    check,
    else_if,
    placed,
    surely_bound,
)
from .tree import Statement as SourceStatement

_COMPARE = {"==": Expr.equals, "<": Expr.less_than, ">": Expr.greater_than}
_NEGATED = {"!=": Expr.equals, "<=": Expr.greater_than, ">=": Expr.less_than}
_ARITHMETIC: dict[str, typing.Literal["+", "-", "*", "/"]] = {"+": "+", "-": "-", "*": "*", "/": "/"}
assert {*_ARITHMETIC, *_COMPARE, *_NEGATED, *LOGICAL} == set(BINARY_OPERATORS)
_NOTHING: list[Statement] = []  # the empty prelude, shared: preludes are never changed in place
_Node = typing.TypeVar("_Node", Expr, Statement)
_NO_DEFAULT: Any = object()  # a table without a default faults on a key it does not hold
# A table given to `compile`: its entries and its default (or _NO_DEFAULT).
Table = tuple[Mapping[Any, Any], Any]


class _Unit:
    """One statement of the text, compiled."""

    __slots__ = ("node", "core", "cond_prelude", "cond_expr", "then", "otherwise")

    def __init__(self, node: SourceStatement) -> None:
        self.node = node
        self.core: list[Statement] = []
        self.cond_prelude: list[Statement] = []
        self.cond_expr: Expr | None = None  # an If's condition
        self.then: list[_Unit] = []
        self.otherwise: list[_Unit] = []


class Compiled:
    """A program compiled to tavexec statements, ready to run any number of times."""

    def __init__(self, program: Program, functions: Mapping[Ident, Callable[[Any], Any]],
                 results: Sequence[Ident] | None = None,
                 limits: Mapping[str, Any] | None = None, *, noted: bool = False,
                 standard: bool = False, tables: Mapping[Ident, Table] | None = None) -> None:
        self.filename = program.filename
        self.lines = lines(program.source)
        self._temps = 0
        # By id of each tavexec node built, while compiling: its note (_at).
        # Notes are taken only by the twin compiled when a fault is first
        # located (`_noted`): a large table growing while the nodes are made
        # spreads them in memory, and every run then pays for it.
        self._program = program
        self._noted = noted
        self._notes: dict[int, tuple[object, dict[str, Any]]] = {}
        self._notes_of: tuple[list[Any], list[Any]] | None = None
        self._functions = {k: _as_function(k, f) for k, f in functions.items()}
        self._standard = standard
        self._tables: dict[Ident, Table] = dict(tables or {})
        self._named: set[Ident] = set()  # every name the program reads or calls
        units = [self._unit(s) for s in program.statements]
        self.source_statements = program.statements
        bind_all = [Statement.fn(k, f) for k, f in self._functions.items()]
        body = [c for u in units for c in u.core]
        self.statements: list[Statement] = bind_all + body
        self._body = body  # the program without the binds of `functions`
        if noted:  # the notes of the statements of `body` and of `statements`
            body_notes = [self._notes.get(id(x)) for x in body]
            self._notes_of = (body_notes, [None] * len(bind_all) + body_notes)
        del self._notes
        self._limits = dict(DEFAULT_LIMITS if limits is None else limits)
        if results is None:
            fns = _fn_names(program.statements)
            results = [n for n in surely_bound(program.statements)
                       if isinstance(n, str) and n not in fns]
        self.results: tuple[Ident, ...] = tuple(results)
        self._prepared_program: Any = None

    # ---- records ---------------------------------------------------------------

    def _with_results(self, results: Sequence[Ident]) -> Compiled:
        """The same program, functions and budgets, giving back `results`."""
        return Compiled(self._program, self._functions, results, self._limits,
                        standard=self._standard, tables=self._tables)

    def _prepared(self) -> Any:
        """The program prepared once on an interpreter holding `functions`,
        the tables and the standard functions the program names."""
        p = self._prepared_program
        if p is None:
            tav = Tav()
            if self._standard:
                wanted = self._standard_wanted()
                if wanted:
                    tav.bind_standard(wanted)
            tav.run([Statement.fn(k, f) for k, f in self._functions.items()])
            _bind_tables(tav, self._tables)
            p = self._prepared_program = tav.prepare(self._body, self.results, **self._limits)
        return p

    @property
    def inputs(self) -> tuple[Ident, ...]:
        """The names the program reads before every path has bound them (less
        the functions and tables given), in the order first seen. A standard
        function's name read as a value stays an input: a record's field of
        that name shadows the function."""
        return tuple(n for n in self._prepared().inputs
                     if n not in self._functions and n not in self._tables)

    @property
    def functions(self) -> tuple[Ident, ...]:
        """The names the program calls, in the order first seen."""
        return self._prepared().functions  # type: ignore[no-any-return]

    def evaluate(self, record: Mapping[Ident, Any]) -> tuple[Any, ...]:
        """The values of `results` for one record (a mapping of names to
        values), from a call of its own: nothing it binds outlives it, and a
        fault raises TavRunError, located, with the FaultException as its
        __cause__. The budgets given to `compile` bound the call."""
        try:
            return self._prepared().evaluate(record)  # type: ignore[no-any-return]
        except BaseException as fault:
            if not is_fault(fault):
                raise
            raise self._located(self._notes_for(False), fault) from fault

    def evaluate_many(self, records: Any, *, faults: str = "raise") -> list[Any]:
        """`evaluate` for each record of `records` (an iterable of mappings,
        or a mapping of names to equal-length sequences) in one native loop:
        a list of result tuples. With faults="collect" a faulting record's
        located TavRunError takes its place; with "raise" the first one is
        raised, noted with the record's index."""
        try:
            out = self._prepared().evaluate_many(records, faults=faults)
        except BaseException as fault:
            if not is_fault(fault):
                raise
            raise self._located_noted(fault) from fault
        if faults == "collect":  # else no record faulted
            for i, got in enumerate(out):
                if isinstance(got, BaseException):
                    error = self._located(self._notes_for(False), got)
                    error.__cause__ = got
                    out[i] = error
        return out  # type: ignore[no-any-return]

    def evaluate_arrow(self, data: Any, *, faults: str = "collect",
                       types: Mapping[Ident, str] | None = None, threads: int | None = None,
                       error_column: str = "error") -> Any:
        """`tavexec.Prepared.evaluate_arrow` of the program: the results of
        each row of Arrow columns, as Arrow columns, under the budgets given
        to `compile`. A faulting row's message in `error_column` is the
        located one `evaluate` gives (its `str()`); with faults="raise" the
        first faulting row raises what `evaluate` raises for it, noted with
        the row (counted from 0 over the whole input). Faulting rows are run
        again, as dicts, to word their faults; pyarrow must be installed."""
        from .columns import evaluate_arrow
        return evaluate_arrow(self, data, faults, types, threads, error_column)

    # ---- running -------------------------------------------------------------

    def run(self, tav: Tav | None = None) -> Tav:
        """Runs the program on `tav` (a new interpreter when None) and returns
        the interpreter; the tables, and the standard functions the program
        names that `tav` does not hold, are bound in it first. A fault raises TavRunError, located at the innermost
        expression that raised it, with the FaultException as its __cause__."""
        if tav is None:
            tav = Tav()
        self._bind_given(tav)
        try:
            tav.run(self.statements)
        except BaseException as fault:
            if not is_fault(fault):
                raise
            raise self._located(self._notes_for(True), fault) from fault
        return tav

    def _bind_given(self, tav: Tav) -> None:
        """Binds in `tav`, before a run of `statements`, the tables given (as
        the functions given are bound, over what `tav` holds) and the
        standard functions the program names that `tav` does not bind: a
        name the interpreter already holds shadows a standard function."""
        called = self._standard_wanted() if self._standard else []
        if called:
            held = repr(tav)
            # An identifier's debug form, S("name"), shows unescaped only as
            # a key: quotes inside a String's debug form are escaped.
            missing = [n for n in called if f'S("{n}"): ' not in held]
            if missing:
                tav.bind_standard(missing)
        _bind_tables(tav, self._tables)

    def _standard_wanted(self) -> list[str]:
        """The standard functions the program names (reads or calls), less
        those a function or table given shadows: a program reaches no other,
        and binding all of them would cost a tenth of preparing a small
        program."""
        standard = _standard_names()
        return [n for n in self._named if type(n) is str and n in standard
                and n not in self._functions and n not in self._tables]

    def _located_noted(self, fault: BaseException) -> TavRunError:
        """The located TavRunError of a batch's `fault`, keeping its notes (the
        index of the record or row that raised it)."""
        error = self._located(self._notes_for(False), fault)
        for note in getattr(fault, "__notes__", ()):
            error.add_note(note)
        return error

    def _located(self, notes: list[Any], fault: BaseException) -> TavRunError:
        """The TavRunError of `fault`, raised by running the statements whose
        notes are `notes`: placed at the node of the text that the innermost
        node on the fault's path was compiled from (the first statement when
        the fault has no path)."""
        source = self._source_of(notes, getattr(fault, "path", None))
        if source is None and self.source_statements:
            source = self.source_statements[0]
        core, operands = str(fault), getattr(fault, "operands", None)
        kind = getattr(fault, "kind", None)

        def message() -> str:
            return describe(kind, core, source, operands)

        at = getattr(source, "at", None)
        if at is None:
            return TavRunError(core, self.filename, 1, 1, self.lines[0] if self.lines else "",
                               message)
        text = self.lines[at.line - 1] if at.line - 1 < len(self.lines) else ""
        return TavRunError(core, self.filename, at.line, at.column, text, message)

    @staticmethod
    def _source_of(notes: list[Any], path: tuple[int | str, ...] | None) -> object:
        """The node of the text behind the innermost node on `path` (list
        indices and field names, from the statements of `notes` down) that
        has a place in the text."""
        found = None
        current: Any = notes
        for step in path or ():
            try:
                current = current[step] if isinstance(step, int) else current[1][step]
            except (IndexError, KeyError, TypeError):
                break
            if type(current) is tuple and getattr(current[0], "at", None):
                found = current[0]
        return found

    # ---- compiling -------------------------------------------------------------
    #
    # The two dispatches over node classes below test `type(node) is Class`
    # where the rest of the package matches class patterns: the node classes
    # are final, so mypy narrows each branch and `assert_never` names a
    # missing class all the same, while a class pattern that matches costs an
    # allocation or three, which on this path (once per node of every
    # program compiled) made compiling take a fifth more instructions.

    def _notes_for(self, whole: bool) -> list[Any]:
        """The notes a fault's path is followed over: of the statements of
        `statements` (`whole`) or of the program without the binds of the
        functions. Taken once, by compiling the same program again with notes
        (the same structure, so the same paths)."""
        if self._notes_of is None:
            twin = Compiled(self._program, self._functions, self.results, self._limits,
                            noted=True, standard=self._standard, tables=self._tables)
            self._notes_of = twin._notes_of
            assert self._notes_of is not None
        return self._notes_of[1] if whole else self._notes_of[0]

    def _at(self, node: _Node, source: object, value: Any = None, condition: Any = None,
            then: Any = None, otherwise: Any = None, left: Any = None, right: Any = None,
            operand: Any = None, argument: Any = None, items: Any = None) -> _Node:
        """`node`, noted as compiled from `source` (a node of the text) with
        its operands by field, so that a fault's path finds its place: its
        note is (source, the notes of its operands by field). The nodes
        themselves are not kept (by id while compiling, each operand is
        noted before the node that takes it). The fields are named
        parameters: a call passes no dict while no notes are taken."""
        if not self._noted:
            return node
        notes = self._notes
        fields = {"value": value, "condition": condition, "then": then, "otherwise": otherwise,
                  "left": left, "right": right, "operand": operand, "argument": argument,
                  "items": items}
        notes[id(node)] = (source, {
            k: [notes.get(id(x)) for x in v] if type(v) is list else notes.get(id(v))
            for k, v in fields.items() if v is not None})
        return node

    def _temp(self) -> str:
        self._temps += 1
        return f"{TEMPORARY_PREFIX}t{self._temps}"

    def _unit(self, s: SourceStatement) -> _Unit:
        """Compiles statement `s`."""
        u = _Unit(s)
        if type(s) is Let:
            prelude, e = self._expr(s.value)
            u.core = prelude + [self._at(Statement.let(s.name.ident, e), s, value=e)]
        elif type(s) is Fn:
            ident = s.name.ident
            if ident not in self._functions:
                at = s.at
                assert at is not None  # a compiled program is parsed, so placed
                line = self.lines[at.line - 1] if at.line - 1 < len(self.lines) else ""
                raise TavSyntaxError(errors.NO_FUNCTION.format(name=_shown(ident)),
                                     self.filename, at.line, at.column, line)
            u.core = [self._at(Statement.fn(ident, self._functions[ident]), s)]
        elif type(s) is If:
            # An `else if` chain is compiled in loops: one unit per link,
            # each the one statement of the else block of the link before.
            chain = [s]
            while (nxt := else_if(chain[-1])) is not None:
                chain.append(nxt)
            units = [u] + [_Unit(link) for link in chain[1:]]
            for link, lu in zip(chain, units):
                lu.cond_prelude, lu.cond_expr = self._expr(link.condition)
                lu.then = self._block(link.then)
            last = units[-1]
            last.otherwise = self._block(chain[-1].otherwise)
            otherwise_core = [c for x in last.otherwise for c in x.core]
            for k in range(len(units) - 1, -1, -1):
                lu = units[k]
                if k < len(units) - 1:
                    lu.otherwise = [units[k + 1]]
                assert lu.cond_expr is not None
                then_core = [c for x in lu.then for c in x.core]
                lu.core = lu.cond_prelude + [self._at(
                    Statement.if_(lu.cond_expr, then_core, otherwise_core), lu.node,
                    condition=lu.cond_expr, then=then_core, otherwise=otherwise_core)]
                otherwise_core = lu.core
        else:
            assert_never(s)
        return u

    def _block(self, stmts: tuple[SourceStatement, ...]) -> list[_Unit]:
        return [self._unit(s) for s in stmts]

    def _expr(self, e: Expression) -> tuple[list[Statement], Expr]:
        """(statements to run first, expression) computing `e`; the statements
        bind temporaries and are empty unless `e` uses and, or, a conditional
        or a membership test of a compound item."""
        if type(e) is Name:
            self._named.add(e.ident)
            return _NOTHING, self._at(Expr.ident(e.ident), e)
        elif type(e) is Literal:
            return _NOTHING, self._at(Expr.literal(e.value), e)
        elif type(e) is Binary:
            # A chain (left operands of the same binding power) is compiled
            # in a loop, from its first operand on, as recursion would.
            links = [e]
            while type(left := links[-1].left) is Binary and chained_left(links[-1]):
                links.append(left)
            p, x = self._expr(left)
            prelude = list(p)  # this chain's own: extended in place
            for link in reversed(links):
                x = self._binary(link, prelude, x)
            return prelude, x
        elif type(e) is Unary:
            p, x = self._expr(e.operand)
            if e.op == "not":
                return p, self._at(Expr.not_(x), e, operand=x)
            minus = self._at(Expr.literal(-1), e)
            return p, self._at(Expr.binary_op(x, "*", minus), e, left=x, right=minus)
        elif type(e) is Call:
            self._named.add(e.function.ident)
            p, x = self._expr(e.argument)
            return p, self._at(Expr.call(e.function.ident, x), e, argument=x)
        elif type(e) is Vector:
            p, xs = self._in_order(list(e.items))
            return p, self._at(Expr.vector(xs), e, items=xs)
        elif type(e) is Member:
            p, x = self._expr(e.item)
            if not isinstance(e.item, (Literal, Name)):
                temp = self._temp()
                p = p + [self._at(Statement.let(temp, x), e.item, value=x)]
                x = self._at(Expr.ident(temp), e.item)
            choices = [self._at(Expr.literal(c.value), c) for c in e.choices]
            items = [self._at(Expr.equals(x, c), e, left=x, right=c) for c in choices]
            tests = self._at(Expr.vector(items), e, items=items)
            falses = self._at(Expr.literal([False] * len(e.choices)), e)
            none = self._at(Expr.equals(tests, falses), e, left=tests, right=falses)
            return p, none if e.negated else self._at(Expr.not_(none), e, operand=none)
        elif type(e) is Conditional:
            # A chain of conditionals (in the `else` parts) is compiled in
            # loops, its parts and temporaries in the order recursion gives.
            parts = []
            chain: list[Conditional] = []
            rest: Expression = e
            while type(rest) is Conditional:
                parts.append((self._expr(rest.condition), self._expr(rest.then)))
                chain.append(rest)
                rest = rest.otherwise
            po, b = self._expr(rest)
            for ((pc, c), (pt, a)), at in zip(reversed(parts), reversed(chain)):
                temp = self._temp()
                then = pt + [self._at(Statement.let(temp, a), at.then, value=a)]
                otherwise = po + [self._at(Statement.let(temp, b), at.otherwise, value=b)]
                po = pc + [self._at(Statement.if_(c, then, otherwise), at,
                                    condition=c, then=then, otherwise=otherwise)]
                b = self._at(Expr.ident(temp), at)
            return po, b
        else:
            assert_never(e)

    def _binary(self, e: Binary, prelude: list[Statement], a: Expr) -> Expr:
        """The expression of `e`, whose left operand is compiled to `a` after
        the statements of `prelude`; appends the statements its right operand
        needs to `prelude`."""
        op = e.op
        pb, b = self._expr(e.right)
        if op == "and" or op == "or":
            temp = self._temp()
            true, false = self._at(Expr.literal(True), e), self._at(Expr.literal(False), e)
            yes = [self._at(Statement.let(temp, true), e, value=true)]
            no = [self._at(Statement.let(temp, false), e, value=false)]
            second = pb + [self._at(Statement.if_(b, yes, no), e.right,
                                    condition=b, then=yes, otherwise=no)]
            then, otherwise = (second, no) if op == "and" else (yes, second)
            prelude.append(self._at(Statement.if_(a, then, otherwise), e.left,
                                    condition=a, then=then, otherwise=otherwise))
            return self._at(Expr.ident(temp), e)
        if pb:  # the left operand is evaluated before the right one's statements
            if type(e.left) is not Literal:
                temp = self._temp()
                prelude.append(self._at(Statement.let(temp, a), e.left, value=a))
                a = self._at(Expr.ident(temp), e.left)
            prelude += pb
        if op in _ARITHMETIC:
            return self._at(Expr.binary_op(a, _ARITHMETIC[op], b), e, left=a, right=b)
        if op in _COMPARE:
            return self._at(_COMPARE[op](a, b), e, left=a, right=b)
        compared = self._at(_NEGATED[op](a, b), e, left=a, right=b)
        return self._at(Expr.not_(compared), e, operand=compared)

    def _in_order(self, operands: list[Expression]) -> tuple[list[Statement], list[Expr]]:
        """Compiles operands evaluated left to right. When a later operand
        needs statements run first, each earlier operand but a literal is
        bound to a temporary before them, so the order stays as written."""
        parts = [self._expr(o) for o in operands]
        last = max((i for i, (p, _) in enumerate(parts) if p), default=-1)
        prelude: list[Statement] = []
        out = []
        for i, (p, x) in enumerate(parts):
            prelude += p
            if i < last and type(operands[i]) is not Literal:
                temp = self._temp()
                prelude.append(self._at(Statement.let(temp, x), operands[i], value=x))
                x = self._at(Expr.ident(temp), operands[i])
            out.append(x)
        return prelude, out


@functools.cache
def _standard_names() -> frozenset[str]:
    return frozenset(Tav.standard_functions())


def _bind_tables(tav: Tav, tables: Mapping[Ident, Table]) -> None:
    for name, (entries, default) in tables.items():
        if default is _NO_DEFAULT:
            tav.bind_table(name, entries)
        else:
            tav.bind_table(name, entries, default=default)


def _tables(tables: Mapping[Any, Any] | None,
            functions: Mapping[Ident, Any]) -> dict[Ident, Table]:
    """The tables given to `compile` (each name to a mapping, or to a pair of
    a mapping and the value of a key it does not hold), checked whole before
    anything is bound: each as (entries, default)."""
    if tables is None:
        return {}
    if not isinstance(tables, Mapping):
        raise TypeError(f"tables must be a mapping of names to tables, not "
                        f"{type(tables).__name__}")
    out: dict[Ident, Table] = {}
    for name, table in tables.items():
        if type(name) is not str and type(name) is not int:
            raise TypeError(f"a table's name is a str or an int, not {type(name).__name__}")
        if name in functions:
            raise ValueError(f"{_shown(name)} is given both as a function and as a table")
        if isinstance(table, Mapping):
            out[name] = (dict(table), _NO_DEFAULT)  # a copy: later changes are not seen
        elif isinstance(table, tuple) and len(table) == 2 and isinstance(table[0], Mapping):
            out[name] = (dict(table[0]), table[1])
        else:
            raise TypeError(f"the table given for {_shown(name)} must be a mapping of keys to "
                            f"values, or a pair (mapping, default), not "
                            f"{type(table).__name__}")
    _bind_tables(Tav(), out)  # a key or value tavexec refuses raises here, at compile
    return out


def _as_function(ident: Ident, f: Callable[[Any], Any]) -> Callable[[Any], Any]:
    """`f` as tavexec binds it: a Python function as it is; any other callable
    (a built-in such as `min`, a bound method, a class, a partial) wrapped in
    a function that calls it with the one argument."""
    if type(f) is types.FunctionType:
        return f
    if not callable(f):
        raise TypeError(f"the function given for {_shown(ident)} is not callable: "
                        f"{type(f).__qualname__!r} object")

    def call(value: Any) -> Any:
        return f(value)

    call.__name__ = call.__qualname__ = getattr(f, "__name__", call.__name__)
    call.__wrapped__ = f  # type: ignore[attr-defined]
    return call


def _fn_names(statements: tuple[SourceStatement, ...]) -> set[Ident]:
    """The names `fn` statements bind, at any depth."""
    out: set[Ident] = set()
    todo = list(statements)
    while todo:
        s = todo.pop()
        if type(s) is Fn:
            out.add(s.name.ident)
        elif type(s) is If:
            todo += s.then
            todo += s.otherwise
    return out


def _shown(ident: Ident) -> str:
    return repr(name_text(ident))


def compile(source: str | Program, filename: str = errors.NO_SOURCE,  # noqa: A001
            functions: Mapping[Ident, Callable[[Any], Any]] | None = None, *,
            standard: bool = True, tables: Mapping[Ident, Any] | None = None,
            results: Sequence[Ident] | None = None,
            max_steps: int | None = DEFAULT_LIMITS["max_steps"],
            max_size: int | None = DEFAULT_LIMITS["max_size"],
            timeout: float | None = DEFAULT_LIMITS["timeout"]) -> Compiled:
    """Compiles source text, or a tree, to a program ready to run. Every entry
    of `functions` is bound to its name at the start of each run; `fn name;`
    statements bind the entry of that name again where they stand. The
    standard functions are bound too unless `standard` is false (a function
    of `functions`, a table, the program's own bindings and a record's
    fields shadow them). `tables` maps names to constant tables: a mapping of
    keys to values, or a pair (mapping, default) whose default is the value
    of a key the mapping does not hold. `results` names what `evaluate`
    gives back (by default every str name that every complete run binds with
    `let`); the budgets bound each call of `evaluate` and `evaluate_many`
    (None: no limit)."""
    if type(standard) is not bool:
        raise TypeError(f"standard must be True or False, not {type(standard).__name__}")
    given = functions or {}
    checked_tables = _tables(tables, given)
    if isinstance(source, Program):
        check(source)
        # A tree built, or changed, by hand is compiled and located from its
        # canonical text.
        program = (source if source.source and placed(source)
                   else parse(program_text(source), source.filename or filename))
    else:
        program = parse(source, filename)
    return Compiled(program, given, results,
                    {"max_steps": max_steps, "max_size": max_size, "timeout": timeout},
                    standard=standard, tables=checked_tables)


def run(source: str | Program, tav: Tav | None = None, *, filename: str = errors.NO_SOURCE,
        functions: Mapping[Ident, Callable[[Any], Any]] | None = None, standard: bool = True,
        tables: Mapping[Ident, Any] | None = None) -> Tav:
    """Compiles and runs `source` once; returns the interpreter."""
    return compile(source, filename, functions, standard=standard, tables=tables).run(tav)
