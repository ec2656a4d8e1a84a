"""compiler.py: syntax tree to tavexec trees, and running them with faults
located at the statement that raised them.

How a fault is located without slowing a run down: the top-level statements
are split into groups, each run by one `Tav.run` call. A group ends after a
statement that calls a Python function, and before a statement that would
rebind a name the group has read from outside itself. Within a group, then,
no Python code runs before its last statement, and every name the group reads
from outside keeps its value while the group runs. When a group faults, its
statements are run again one by one on a scratch interpreter seeded with
those outside values: the first one that faults there is the one that
faulted, and inside an `if` its branch is followed the same way. A program
with no calls runs in one `Tav.run` call, as the same statements built by
hand would. "Outside" is told by tree.surely_bound: a name the group surely
bound before reading it is its own.
"""

from __future__ import annotations

import types
import typing
from collections.abc import Callable, Mapping, Sequence
from typing import Any, assert_never

from tavexec import Expr, Statement, Tav

from . import errors
from .errors import TavRunError, TavSyntaxError
from .formatter import name_text, program_text
from .grammar import BINARY_OPERATORS, LOGICAL, TEMPORARY_PREFIX
from .lexer import lines
from .parser import parse
from .runtime import copy_binding, is_fault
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
_CONDITION = TEMPORARY_PREFIX + "condition"  # the scratch interpreter's own name
# The budgets of each call of a text program over records, unless `compile`
# is given others: its authors are not the engineers who run it.
DEFAULT_LIMITS: dict[str, Any] = {"max_steps": 1_000_000, "max_size": 1_000_000, "timeout": 1.0}
_BUDGET_FAULTS = ("the call took more than max_steps=", "a value grew past max_size=",
                  "the call ran longer than timeout=")


class _Unit:
    """One statement of the text and what locating a fault needs of it."""

    __slots__ = ("node", "core", "calls", "reads", "binds", "definite",
                 "cond_prelude", "cond_expr", "then", "otherwise", "replayable")

    def __init__(self, node: SourceStatement) -> None:
        self.node = node
        self.core: list[Statement] = []
        self.calls = False
        self.reads: set[Ident] = set()  # read before it binds them itself
        self.binds: set[Ident] = set()  # bound by some run
        self.definite: set[Ident] = set()  # bound by every complete run
        self.cond_prelude: list[Statement] = []
        self.cond_expr: Expr | None = None  # an If's condition
        self.then: list[_Unit] = []
        self.otherwise: list[_Unit] = []
        self.replayable = True  # no Python call, and reads nothing it rebinds


class Compiled:
    """A program compiled to tavexec statements, ready to run any number of times."""

    def __init__(self, program: Program, functions: Mapping[Ident, Callable[[Any], Any]],
                 results: Sequence[Ident] | None = None,
                 limits: Mapping[str, Any] | None = None) -> None:
        self.filename = program.filename
        self.lines = lines(program.source)
        self._temps = 0
        self._functions = {k: _as_function(k, f) for k, f in functions.items()}
        units = [self._unit(s) for s in program.statements]
        self.source_statements = program.statements
        bind_all = [Statement.fn(k, f) for k, f in self._functions.items()]
        self._groups: list[list[_Unit]] = []
        self._cores: list[list[Statement]] = []
        group: list[_Unit] = []
        outside: set[Ident] = set()  # names the group reads from outside
        bound: set[Ident] = set()  # names the group surely bound
        for u in units:
            if group and u.binds & outside:
                self._close(group)
                group, outside, bound = [], set(), set()
            group.append(u)
            own = u.reads - bound
            outside |= own
            bound |= u.definite
            u.replayable = not (u.calls or u.binds & own)
            if not u.replayable:
                self._close(group)
                group, outside, bound = [], set(), set()
        if group:
            self._close(group)
        if bind_all:
            if not self._cores:
                self._groups.append([])
                self._cores.append([])
            self._cores[0][:0] = bind_all
        body = [c for u in units for c in u.core]
        self.statements: list[Statement] = bind_all + body
        self._body = body  # the program without the binds of `functions`
        self._limits = dict(DEFAULT_LIMITS if limits is None else limits)
        if results is None:
            fns = _fn_names(program.statements)
            results = [n for n in surely_bound(program.statements)
                       if isinstance(n, str) and n not in fns]
        self.results: tuple[Ident, ...] = tuple(results)
        self._prepared_program: Any = None

    # ---- records ---------------------------------------------------------------

    def _prepared(self) -> Any:
        """The program prepared once on an interpreter holding `functions`."""
        p = self._prepared_program
        if p is None:
            tav = Tav()
            tav.run([Statement.fn(k, f) for k, f in self._functions.items()])
            p = self._prepared_program = tav.prepare(self._body, self.results, **self._limits)
        return p

    @property
    def inputs(self) -> tuple[Ident, ...]:
        """The names the program reads before every path has bound them (less
        the functions given), in the order first seen."""
        return tuple(n for n in self._prepared().inputs if n not in self._functions)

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
            raise self._locate_record(record, fault) from fault

    def evaluate_many(self, records: Any, *, faults: str = "raise") -> list[Any]:
        """`evaluate` for each record of `records` (an iterable of mappings,
        or a mapping of names to equal-length sequences) in one native loop:
        a list of result tuples. With faults="collect" a faulting record's
        located TavRunError takes its place; with "raise" the first one is
        raised, noted with the record's index."""
        if faults not in ("raise", "collect"):
            raise ValueError(f"faults must be 'raise' or 'collect', not {faults!r}")
        columns = isinstance(records, Mapping)
        if not columns and not isinstance(records, (list, tuple)):
            records = list(records)  # each record may be needed again to locate its fault
        out = self._prepared().evaluate_many(records, faults="collect")
        for i, got in enumerate(out):
            if isinstance(got, BaseException):
                record = ({k: v[i] for k, v in records.items()} if columns else records[i])
                error = self._locate_record(record, got)
                error.__cause__ = got
                if faults == "raise":
                    error.add_note(f"while evaluating record {i} (counted from 0)")
                    raise error
                out[i] = error
        return out  # type: ignore[no-any-return]

    def _locate_record(self, record: Mapping[Ident, Any], fault: BaseException) -> TavRunError:
        """The located error of `fault`, raised by `record`: the program run
        again on an interpreter of its own holding the record. A budget's
        fault, which is the whole call's, is located at the first statement."""
        if not str(fault).startswith(_BUDGET_FAULTS):
            located = self._rerun(record, fault)
            if located is not None:
                return located
        first = self.source_statements[0] if self.source_statements else None
        if first is None or first.at is None:
            return TavRunError(str(fault), self.filename, 1, 1, "")
        return self._located(first, fault)

    def _rerun(self, record: Mapping[Ident, Any], fault: BaseException) -> TavRunError | None:
        tav = Tav()
        try:
            tav.run([Statement.let(k, Expr.literal(v)) for k, v in record.items()
                     if k in self._record_names()])
            self.run(tav)
        except TavRunError as located:
            if located.fault == str(fault):
                return located
        except BaseException as other:  # noqa: BLE001 - located as the first statement instead
            if not is_fault(other):
                raise
        return None

    def _record_names(self) -> set[Ident]:
        p = self._prepared()
        return {*p.inputs, *p.functions, *p.results}

    def _close(self, group: list[_Unit]) -> None:
        self._groups.append(group)
        self._cores.append([c for u in group for c in u.core])

    # ---- running -------------------------------------------------------------

    def run(self, tav: Tav | None = None) -> Tav:
        """Runs the program on `tav` (a new interpreter when None) and returns
        the interpreter. A fault raises TavRunError, located at the statement
        that raised it, with the FaultException as its __cause__."""
        if tav is None:
            tav = Tav()
        run = tav.run
        for i, core in enumerate(self._cores):
            try:
                run(core)
            except BaseException as fault:
                if not is_fault(fault):
                    raise
                raise self._located(self._locate(self._groups[i], tav), fault) from fault
        return tav

    def _located(self, node: SourceStatement, fault: BaseException) -> TavRunError:
        at = node.at
        assert at is not None  # a compiled program is parsed, so placed
        text = self.lines[at.line - 1] if at.line - 1 < len(self.lines) else ""
        return TavRunError(str(fault), self.filename, at.line, at.column, text)

    def _locate(self, group: list[_Unit], tav: Tav) -> SourceStatement:
        """The innermost statement of `group` that raised the fault just
        raised on `tav`; the group's first statement when the values it read
        cannot be copied. (Each fault of the scratch run, and each read of an
        unbound name, writes its own fault report to standard error.)"""
        replay = [u for u in group if u.replayable]
        scratch = Tav()
        seeded: set[Ident] = set()
        bound: set[Ident] = set()
        for u in replay:
            for ident in u.reads - bound:
                if ident not in seeded:
                    seeded.add(ident)
                    if not copy_binding(tav, scratch, ident):
                        return group[0].node
            bound |= u.definite
        for u in replay:
            found = self._replay(u, scratch)
            if found is not None:
                return found
        return group[-1].node

    def _replay(self, u: _Unit, scratch: Tav) -> SourceStatement | None:
        """Runs `u` on `scratch`; the innermost statement that faults, or None.
        A branch of one statement (an `else if` chain) is followed in a loop."""
        while True:
            if u.cond_expr is None:  # a let or a fn
                try:
                    scratch.run(u.core)
                except BaseException as fault:
                    if not is_fault(fault):
                        raise
                    return u.node
                return None
            try:
                scratch.run(u.cond_prelude + [Statement.let(_CONDITION, u.cond_expr)])
            except BaseException as fault:
                if not is_fault(fault):
                    raise
                return u.node
            try:
                taken = scratch.get(_CONDITION)
            except BaseException as error:
                # A value Python cannot hold (a function: TypeError; a vector
                # holding one: a fault) is no bool either.
                if not (isinstance(error, TypeError) or is_fault(error)):
                    raise
                return u.node
            if type(taken) is not bool:
                return u.node
            branch = u.then if taken else u.otherwise
            if len(branch) == 1:
                u = branch[0]
                continue
            for child in branch:
                found = self._replay(child, scratch)
                if found is not None:
                    return found
            return None

    # ---- compiling -------------------------------------------------------------
    #
    # The two dispatches over node classes below test `type(node) is Class`
    # where the rest of the package matches class patterns: the node classes
    # are final, so mypy narrows each branch and `assert_never` names a
    # missing class all the same, while a class pattern that matches costs an
    # allocation or three, which on this path (once per node of every
    # program compiled) made compiling take a fifth more instructions.

    def _temp(self) -> str:
        self._temps += 1
        return f"{TEMPORARY_PREFIX}t{self._temps}"

    def _unit(self, s: SourceStatement) -> _Unit:
        """Compiles statement `s`, noting the names it may bind, those it
        surely binds, the names it reads before binding them itself, and
        whether it calls Python."""
        u = _Unit(s)
        if type(s) is Let:
            prelude, e = self._expr(s.value, u)
            u.core = prelude + [Statement.let(s.name.ident, e)]
            u.binds.add(s.name.ident)
            u.definite.add(s.name.ident)  # as surely_bound says of a let or fn
        elif type(s) is Fn:
            ident = s.name.ident
            if ident not in self._functions:
                at = s.at
                assert at is not None  # a compiled program is parsed, so placed
                line = self.lines[at.line - 1] if at.line - 1 < len(self.lines) else ""
                raise TavSyntaxError(errors.NO_FUNCTION.format(name=_shown(ident)),
                                     self.filename, at.line, at.column, line)
            u.core = [Statement.fn(ident, self._functions[ident])]
            u.binds.add(ident)
            u.definite.add(ident)
        elif type(s) is If:
            # An `else if` chain is compiled in loops: one unit per link,
            # each the one statement of the else block of the link before.
            chain = [s]
            while (nxt := else_if(chain[-1])) is not None:
                chain.append(nxt)
            units = [u] + [_Unit(link) for link in chain[1:]]
            for link, lu in zip(chain, units):
                lu.cond_prelude, lu.cond_expr = self._expr(link.condition, lu)
                lu.then = self._block(link.then, lu)
            last = units[-1]
            last.otherwise = self._block(chain[-1].otherwise, last)
            otherwise_core = [c for x in last.otherwise for c in x.core]
            otherwise_definite = _definite(last.otherwise)
            for k in range(len(units) - 1, -1, -1):
                lu = units[k]
                if k < len(units) - 1:
                    child = units[k + 1]
                    lu.otherwise = [child]
                    lu.reads |= child.reads
                    lu.binds |= child.binds
                    lu.calls = lu.calls or child.calls
                assert lu.cond_expr is not None
                lu.core = lu.cond_prelude + [Statement.if_(
                    lu.cond_expr, [c for x in lu.then for c in x.core], otherwise_core)]
                # what both branches bind, as surely_bound says of an If
                lu.definite = _definite(lu.then) & otherwise_definite
                otherwise_core, otherwise_definite = lu.core, lu.definite
        else:
            assert_never(s)
        return u

    def _block(self, stmts: tuple[SourceStatement, ...], parent: _Unit) -> list[_Unit]:
        units = []
        bound: set[Ident] = set()
        for s in stmts:
            child = self._unit(s)
            parent.reads |= child.reads - bound
            parent.binds |= child.binds
            parent.calls = parent.calls or child.calls
            bound |= child.definite
            units.append(child)
        return units

    def _expr(self, e: Expression, u: _Unit) -> tuple[list[Statement], Expr]:
        """(statements to run first, expression) computing `e`; the statements
        bind temporaries and are empty unless `e` uses and, or, a conditional
        or a membership test of a compound item. Notes the names read in `u`."""
        if type(e) is Name:
            u.reads.add(e.ident)
            return _NOTHING, Expr.ident(e.ident)
        elif type(e) is Literal:
            return _NOTHING, Expr.literal(e.value)
        elif type(e) is Binary:
            # A chain (left operands of the same binding power) is compiled
            # in a loop, from its first operand on, as recursion would.
            links = [e]
            while type(left := links[-1].left) is Binary and chained_left(links[-1]):
                links.append(left)
            p, x = self._expr(left, u)
            prelude = list(p)  # this chain's own: extended in place
            for link in reversed(links):
                x = self._binary(link, prelude, x, u)
            return prelude, x
        elif type(e) is Unary:
            p, x = self._expr(e.operand, u)
            if e.op == "not":
                return p, Expr.not_(x)
            return p, Expr.binary_op(x, "*", Expr.literal(-1))
        elif type(e) is Call:
            u.calls = True
            u.reads.add(e.function.ident)
            p, x = self._expr(e.argument, u)
            return p, Expr.call(e.function.ident, x)
        elif type(e) is Vector:
            p, xs = self._in_order(list(e.items), u)
            return p, Expr.vector(xs)
        elif type(e) is Member:
            p, x = self._expr(e.item, u)
            if not isinstance(e.item, (Literal, Name)):
                temp = self._temp()
                p = p + [Statement.let(temp, x)]
                x = Expr.ident(temp)
            tests = Expr.vector([Expr.equals(x, Expr.literal(c.value)) for c in e.choices])
            none = Expr.equals(tests, Expr.literal([False] * len(e.choices)))
            return p, none if e.negated else Expr.not_(none)
        elif type(e) is Conditional:
            # A chain of conditionals (in the `else` parts) is compiled in
            # loops, its parts and temporaries in the order recursion gives.
            parts = []
            rest: Expression = e
            while type(rest) is Conditional:
                parts.append((self._expr(rest.condition, u), self._expr(rest.then, u)))
                rest = rest.otherwise
            po, b = self._expr(rest, u)
            for (pc, c), (pt, a) in reversed(parts):
                temp = self._temp()
                po = pc + [Statement.if_(c, pt + [Statement.let(temp, a)],
                                         po + [Statement.let(temp, b)])]
                b = Expr.ident(temp)
            return po, b
        else:
            assert_never(e)

    def _binary(self, e: Binary, prelude: list[Statement], a: Expr, u: _Unit) -> Expr:
        """The expression of `e`, whose left operand is compiled to `a` after
        the statements of `prelude`; appends the statements its right operand
        needs to `prelude`."""
        op = e.op
        pb, b = self._expr(e.right, u)
        if op == "and" or op == "or":
            temp = self._temp()
            yes = [Statement.let(temp, Expr.literal(True))]
            no = [Statement.let(temp, Expr.literal(False))]
            second = pb + [Statement.if_(b, yes, no)]
            prelude.append(Statement.if_(a, second, no) if op == "and"
                           else Statement.if_(a, yes, second))
            return Expr.ident(temp)
        if pb:  # the left operand is evaluated before the right one's statements
            if type(e.left) is not Literal:
                temp = self._temp()
                prelude.append(Statement.let(temp, a))
                a = Expr.ident(temp)
            prelude += pb
        if op in _ARITHMETIC:
            return Expr.binary_op(a, _ARITHMETIC[op], b)
        if op in _COMPARE:
            return _COMPARE[op](a, b)
        return Expr.not_(_NEGATED[op](a, b))

    def _in_order(self, operands: list[Expression], u: _Unit) -> tuple[list[Statement], list[Expr]]:
        """Compiles operands evaluated left to right. When a later operand
        needs statements run first, each earlier operand but a literal is
        bound to a temporary before them, so the order stays as written."""
        parts = [self._expr(o, u) for o in operands]
        last = max((i for i, (p, _) in enumerate(parts) if p), default=-1)
        prelude: list[Statement] = []
        out = []
        for i, (p, x) in enumerate(parts):
            prelude += p
            if i < last and type(operands[i]) is not Literal:
                temp = self._temp()
                prelude.append(Statement.let(temp, x))
                x = Expr.ident(temp)
            out.append(x)
        return prelude, out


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


def _definite(units: list[_Unit]) -> set[Ident]:
    """The names every complete run of a block of `units` binds."""
    out: set[Ident] = set()
    for x in units:
        out |= x.definite
    return out


def _shown(ident: Ident) -> str:
    return repr(name_text(ident))


def compile(source: str | Program, filename: str = errors.NO_SOURCE,  # noqa: A001
            functions: Mapping[Ident, Callable[[Any], Any]] | None = None, *,
            results: Sequence[Ident] | None = None,
            max_steps: int | None = DEFAULT_LIMITS["max_steps"],
            max_size: int | None = DEFAULT_LIMITS["max_size"],
            timeout: float | None = DEFAULT_LIMITS["timeout"]) -> Compiled:
    """Compiles source text, or a tree, to a program ready to run. Every entry
    of `functions` is bound to its name at the start of each run; `fn name;`
    statements bind the entry of that name again where they stand. `results`
    names what `evaluate` gives back (by default every str name that every
    complete run binds with `let`); the budgets bound each call of
    `evaluate` and `evaluate_many` (None: no limit)."""
    if isinstance(source, Program):
        check(source)
        # A tree built, or changed, by hand is compiled and located from its
        # canonical text.
        program = (source if source.source and placed(source)
                   else parse(program_text(source), source.filename or filename))
    else:
        program = parse(source, filename)
    return Compiled(program, functions or {}, results,
                    {"max_steps": max_steps, "max_size": max_size, "timeout": timeout})


def run(source: str | Program, tav: Tav | None = None, *, filename: str = errors.NO_SOURCE,
        functions: Mapping[Ident, Callable[[Any], Any]] | None = None) -> Tav:
    """Compiles and runs `source` once; returns the interpreter."""
    return compile(source, filename, functions).run(tav)
