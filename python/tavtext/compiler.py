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
hand would.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
import typing
from typing import Any

from tavexec import Expr, Statement, Tav

from . import errors
from .errors import TavRunError, TavSyntaxError
from .formatter import format_program, name_text
from .lexer import lines
from .parser import parse
from .tree import (
    TEMPORARY_PREFIX,
    Binary,
    Call,
    Conditional,
    Expression,
    Fn,
    If,
    Ident,
    Let,
    Literal,
    Member,
    Name,
    Program,
    Unary,
    Vector,
    check,
    placed,
)

def is_fault(e: BaseException) -> bool:
    """Whether `e` is a tavexec FaultException (a class the module does not
    export; provoking one to find it would write a fault report)."""
    t = type(e)
    return t.__name__ == "FaultException" and t.__module__ == "tavcore"


_COMPARE = {"==": Expr.equals, "<": Expr.less_than, ">": Expr.greater_than}
_NEGATED = {"!=": Expr.equals, "<=": Expr.greater_than, ">=": Expr.less_than}
_ARITHMETIC: dict[str, typing.Literal["+", "-", "*", "/"]] = {"+": "+", "-": "-", "*": "*", "/": "/"}
_NOTHING: list[Any] = []  # the empty prelude, shared: preludes are never changed in place
_CONDITION = TEMPORARY_PREFIX + "condition"  # the scratch interpreter's own name
_NOT_FOUND = "Value cannot be found: "  # the fault of reading an unbound name


class _Unit:
    """One statement of the text and what locating a fault needs of it."""

    __slots__ = ("node", "core", "calls", "reads", "binds", "definite",
                 "cond_prelude", "cond_expr", "then", "otherwise", "replayable")

    def __init__(self, node: Any) -> None:
        self.node = node
        self.core: list[Any] = []
        self.calls = False
        self.reads: set[tuple[type, Ident]] = set()
        self.binds: set[tuple[type, Ident]] = set()
        self.definite: set[tuple[type, Ident]] = set()
        self.cond_prelude: list[Any] = []
        self.cond_expr: Any = None
        self.then: list[_Unit] = []
        self.otherwise: list[_Unit] = []
        self.replayable = True  # no Python call, and reads nothing it rebinds


def _key(n: Name) -> tuple[type, Ident]:
    return (type(n.ident), n.ident)


class Compiled:
    """A program compiled to tavexec statements, ready to run any number of times."""

    def __init__(self, program: Program, functions: Mapping[Ident, Callable[[Any], Any]]) -> None:
        self.filename = program.filename
        self.lines = lines(program.source)
        self._temps = 0
        self._functions = dict(functions)
        units = [self._unit(s) for s in program.statements]
        self.source_statements = program.statements
        bind_all = [Statement.fn(k, f) for k, f in self._functions.items()]
        self._groups: list[list[_Unit]] = []
        self._cores: list[list[Any]] = []
        group: list[_Unit] = []
        outside: set[tuple[type, Ident]] = set()  # names the group reads from outside
        bound: set[tuple[type, Ident]] = set()  # names the group surely bound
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
        self.statements: list[Any] = bind_all + [c for u in units for c in u.core]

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

    def _located(self, node: Any, fault: BaseException) -> TavRunError:
        at = node.at
        text = self.lines[at.line - 1] if at.line - 1 < len(self.lines) else ""
        return TavRunError(str(fault), self.filename, at.line, at.column, text)

    def _locate(self, group: list[_Unit], tav: Tav) -> Any:
        """The innermost statement of `group` that raised the fault just
        raised on `tav`; the group's first statement when the values it read
        cannot be copied. (Each fault of the scratch run, and each read of an
        unbound name, writes its own fault report to standard error.)"""
        replay = [u for u in group if u.replayable]
        scratch = Tav()
        seeded: set[tuple[type, Ident]] = set()
        bound: set[tuple[type, Ident]] = set()
        for u in replay:
            for key in u.reads - bound:
                if key not in seeded:
                    seeded.add(key)
                    if not _copy(tav, scratch, key[1]):
                        return group[0].node
            bound |= u.definite
        for u in replay:
            found = self._replay(u, scratch)
            if found is not None:
                return found
        return group[-1].node

    def _replay(self, u: _Unit, scratch: Tav) -> Any:
        """Runs `u` on `scratch`; the innermost statement that faults, or None."""
        if type(u.node) is not If:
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
        for child in u.then if taken else u.otherwise:
            found = self._replay(child, scratch)
            if found is not None:
                return found
        return None

    # ---- compiling -------------------------------------------------------------

    def _temp(self) -> str:
        self._temps += 1
        return f"{TEMPORARY_PREFIX}t{self._temps}"

    def _unit(self, s: Any) -> _Unit:
        """Compiles statement `s`, noting the names it may bind, the names it
        reads before binding them itself, and whether it calls Python."""
        u = _Unit(s)
        t = type(s)
        if t is Let:
            prelude, e = self._expr(s.value, u)
            u.core = prelude + [Statement.let(s.name.ident, e)]
            key = _key(s.name)
            u.binds.add(key)
            u.definite.add(key)
        elif t is Fn:
            ident = s.name.ident
            if ident not in self._functions:
                at = s.at
                line = self.lines[at.line - 1] if at.line - 1 < len(self.lines) else ""
                raise TavSyntaxError(errors.NO_FUNCTION.format(name=_shown(ident)), self.filename,
                                     at.line, at.column, line)
            u.core = [Statement.fn(ident, self._functions[ident])]
            key = _key(s.name)
            u.binds.add(key)
            u.definite.add(key)
        else:
            prelude, e = self._expr(s.condition, u)
            u.cond_prelude, u.cond_expr = prelude, e
            u.then = self._block(s.then, u)
            u.otherwise = self._block(s.otherwise, u)
            u.core = prelude + [Statement.if_(e, [c for x in u.then for c in x.core],
                                              [c for x in u.otherwise for c in x.core])]
        return u

    def _block(self, stmts: Any, parent: _Unit) -> list[_Unit]:
        units = []
        bound: set[tuple[type, Ident]] = set()
        for s in stmts:
            child = self._unit(s)
            parent.reads |= child.reads - bound
            parent.binds |= child.binds
            parent.calls = parent.calls or child.calls
            bound |= child.definite
            units.append(child)
        return units

    def _expr(self, e: Expression, u: _Unit) -> tuple[list[Any], Any]:
        """(statements to run first, expression) computing `e`; the statements
        bind temporaries and are empty unless `e` uses and, or, a conditional
        or a membership test of a compound item. Notes the names read in `u`."""
        t = type(e)
        if t is Name:
            u.reads.add((type(e.ident), e.ident))  # type: ignore[union-attr]
            return _NOTHING, Expr.ident(e.ident)  # type: ignore[union-attr]
        if t is Literal:
            return _NOTHING, Expr.literal(e.value)  # type: ignore[union-attr]
        if t is Binary:
            op = e.op  # type: ignore[union-attr]
            if op == "and" or op == "or":
                return self._logic(e, u)  # type: ignore[arg-type]
            pa, a = self._expr(e.left, u)  # type: ignore[union-attr]
            pb, b = self._expr(e.right, u)  # type: ignore[union-attr]
            if pb:  # the left operand is evaluated before the right one's statements
                if type(e.left) is not Literal:  # type: ignore[union-attr]
                    temp = self._temp()
                    pa = pa + [Statement.let(temp, a)]
                    a = Expr.ident(temp)
                pa = pa + pb
            if op in _ARITHMETIC:
                return pa, Expr.binary_op(a, _ARITHMETIC[op], b)
            if op in _COMPARE:
                return pa, _COMPARE[op](a, b)
            return pa, Expr.not_(_NEGATED[op](a, b))
        if t is Unary:
            p, x = self._expr(e.operand, u)  # type: ignore[union-attr]
            if e.op == "not":  # type: ignore[union-attr]
                return p, Expr.not_(x)
            return p, Expr.binary_op(x, "*", Expr.literal(-1))
        if t is Call:
            u.calls = True
            u.reads.add(_key(e.function))  # type: ignore[union-attr]
            p, x = self._expr(e.argument, u)  # type: ignore[union-attr]
            return p, Expr.call(e.function.ident, x)  # type: ignore[union-attr]
        if t is Vector:
            p, xs = self._in_order(list(e.items), u)  # type: ignore[union-attr]
            return p, Expr.vector(xs)
        if t is Member:
            p, x = self._expr(e.item, u)  # type: ignore[union-attr]
            if not isinstance(e.item, (Literal, Name)):  # type: ignore[union-attr]
                temp = self._temp()
                p = p + [Statement.let(temp, x)]
                x = Expr.ident(temp)
            tests = Expr.vector([Expr.equals(x, Expr.literal(c.value)) for c in e.choices])  # type: ignore[union-attr]
            none = Expr.equals(tests, Expr.literal([False] * len(e.choices)))  # type: ignore[union-attr]
            return p, none if e.negated else Expr.not_(none)  # type: ignore[union-attr]
        assert t is Conditional
        pc, c = self._expr(e.condition, u)  # type: ignore[union-attr]
        pt, a = self._expr(e.then, u)  # type: ignore[union-attr]
        po, b = self._expr(e.otherwise, u)  # type: ignore[union-attr]
        temp = self._temp()
        return pc + [Statement.if_(c, pt + [Statement.let(temp, a)],
                                   po + [Statement.let(temp, b)])], Expr.ident(temp)

    def _logic(self, e: Binary, u: _Unit) -> tuple[list[Any], Any]:
        pa, a = self._expr(e.left, u)
        pb, b = self._expr(e.right, u)
        temp = self._temp()
        yes = [Statement.let(temp, Expr.literal(True))]
        no = [Statement.let(temp, Expr.literal(False))]
        second = pb + [Statement.if_(b, yes, no)]
        step = Statement.if_(a, second, no) if e.op == "and" else Statement.if_(a, yes, second)
        return pa + [step], Expr.ident(temp)

    def _in_order(self, operands: list[Expression], u: _Unit) -> tuple[list[Any], list[Any]]:
        """Compiles operands evaluated left to right. When a later operand
        needs statements run first, each earlier operand but a literal is
        bound to a temporary before them, so the order stays as written."""
        parts = [self._expr(o, u) for o in operands]
        last = max((i for i, (p, _) in enumerate(parts) if p), default=-1)
        prelude: list[Any] = []
        out = []
        for i, (p, x) in enumerate(parts):
            prelude += p
            if i < last and type(operands[i]) is not Literal:
                temp = self._temp()
                prelude.append(Statement.let(temp, x))
                x = Expr.ident(temp)
            out.append(x)
        return prelude, out


def _shown(ident: Ident) -> str:
    return repr(name_text(ident))


def _copy(source: Tav, target: Tav, ident: Ident) -> bool:
    """Binds `ident` in `target` as it is in `source`; False when the value
    cannot be copied (a vector holding a function)."""
    try:
        value = source.get(ident)
    except TypeError:  # a function: any function will do, nothing calls it
        target.run([Statement.fn(ident, _placeholder)])
        return True
    except BaseException as fault:
        if not is_fault(fault):
            raise
        return str(fault).startswith(_NOT_FOUND)  # unbound there: leave it unbound
    target.run([Statement.let(ident, Expr.literal(value))])
    return True


def _placeholder(value: Any) -> Any:
    return value


def compile(source: str | Program, filename: str = errors.NO_SOURCE,  # noqa: A001
            functions: Mapping[Ident, Callable[[Any], Any]] | None = None) -> Compiled:
    """Compiles source text, or a tree, to a program ready to run. Every entry
    of `functions` is bound to its name at the start of each run; `fn name;`
    statements bind the entry of that name again where they stand."""
    if isinstance(source, Program):
        check(source)
        # A tree built, or changed, by hand is compiled and located from its
        # canonical text.
        program = (source if source.source and placed(source)
                   else parse(format_program(source), source.filename or filename))
    else:
        program = parse(source, filename)
    return Compiled(program, functions or {})


def run(source: str | Program, tav: Tav | None = None, *, filename: str = errors.NO_SOURCE,
        functions: Mapping[Ident, Callable[[Any], Any]] | None = None) -> Tav:
    """Compiles and runs `source` once; returns the interpreter."""
    return compile(source, filename, functions).run(tav)
