"""checks.py: what a program needs before it runs, and the mistakes that can
be seen in its text.

`program_names` tells, from the tree alone, the names a program reads from
outside, the names it surely binds and the functions it calls. `check`
takes the names and functions a caller will give and reports, as `Finding`s
with a line, a column and a caret: every syntax error; a name read that
nothing gives or binds; a function called that is not given; a call of a
standard function with a wrong number of arguments, or a literal of a kind
it does not take; a result asked for that not every run binds; and the
equality traps that the text and the declared kinds show (`x != null`, mixed
kinds in `in [...]`, `==` between an Int and a Float).

Nothing here imports tavexec but `standard_shapes`, which asks it for the
shapes of the standard functions' arguments when `check` first needs them.
A finding is placed where the tree says its node starts (a name, an
`==`/`!=` operator, an `in`). Every walk follows a chain (a sum, a
conditional, an `else if`) with a stack of work, not recursion.
"""

from __future__ import annotations

import bisect
import difflib
import functools
import re
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import assert_never

from . import errors
from .formatter import format_expression, name_text, program_text
from .grammar import ARITHMETIC, COMPARISONS, LOGICAL
from .lexer import line_starts, lines
from .parser import parse, syntax_errors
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
    Statement,
    Unary,
    Vector,
    check as check_tree,
    else_if,
    placed,
    surely_bound,
)

__all__ = ["KINDS", "Finding", "check", "program_names"]

# The kinds a name can be declared with; "any" is a name of unknown kind.
KINDS = ("str", "int", "float", "bool", "null", "vector", "any")
_ANY = "any"
_FUNCTION = "function"  # the kind of a function given (not declarable)
# The kind of value equality looks at: an Int and a Float are both numbers.
_EQUALITY_KIND = {"int": "number", "float": "number", "str": "str", "bool": "bool",
                  "null": "null", "vector": "vector"}
_SHOWN_KIND = {"str": "a str", "int": "an int", "float": "a float", "bool": "a bool",
               "null": "null", "vector": "a vector", "number": "a number"}


@dataclass(frozen=True, slots=True)
class Finding:
    """One thing `check` found: `severity` is "error" or "warning";
    `lineno` and `offset` (the column, from 1, in characters) say where,
    `text` is the whole source line there."""

    severity: str
    message: str
    filename: str
    lineno: int
    offset: int
    text: str

    def report(self) -> str:
        """`file:line:column: message` (`warning: ` before the message of a
        warning), the source line, and a caret under the column: an error
        prints as a TavSyntaxError's report does."""
        label = "warning: " if self.severity == "warning" else ""
        line = self.text.expandtabs(1)
        return (f"{self.filename}:{self.lineno}:{self.offset}: {label}{self.message}\n"
                f"    {line}\n    {' ' * (self.offset - 1)}^")


def program_names(program: Program) -> tuple[tuple[Ident, ...], tuple[str, ...], tuple[Ident, ...]]:
    """(inputs, results, functions) of `program`, each in the order first met
    in the text: the names read (as values) where not every path before has
    bound them; the str names that every complete run binds; the names
    called, and those of `fn` statements (each needs a function given)."""
    check_tree(program)
    walk = _Walk(None, {}, set(), None)
    walk.statements(program.statements)
    results = tuple(n for n in surely_bound(program.statements) if isinstance(n, str))
    return tuple(walk.inputs), results, tuple(walk.called)


def check(source_or_program: str | Program, *,
          names: Iterable[Ident] | Mapping[Ident, str] | None = None,
          functions: Iterable[Ident] | Mapping[Ident, object] = (),
          results: Iterable[Ident] | None = None,
          tables: Iterable[Ident] | Mapping[Ident, object] = (),
          standard: bool = True,
          filename: str = errors.NO_SOURCE) -> list[Finding]:
    """Every finding of a program (source text, or a tree), in order:
    the syntax errors first, then the rest by position.

    Without `names`, `functions`, `tables` and `results` only syntax errors
    are reported. Given any of them, the program is checked against what the
    caller gives: `names` (the names bound before a run: an iterable of
    names, or a mapping of names to kinds, one of KINDS; none when left
    out), `functions` (the names of the functions given, or the mapping of
    names to functions given to `compile`), `tables` (their names, or the
    mapping given to `compile`), `standard` (whether the standard functions
    are bound, as `compile` binds them by default: their calls are checked
    for the number and, where written as literals, the kinds of their
    arguments) and `results` (names that every complete run must leave
    bound)."""
    if type(standard) is not bool:
        raise TypeError(f"standard must be True or False, not {type(standard).__name__}")
    kinds = _kinds(names)
    given_functions = _names(functions.keys() if isinstance(functions, Mapping) else functions,
                             "functions")
    given_tables = _names(tables.keys() if isinstance(tables, Mapping) else tables, "tables")
    given_functions += given_tables
    wanted = _names(results, "results") if results is not None else None
    if isinstance(source_or_program, str):
        found = syntax_errors(source_or_program, filename)
        if found:
            return [Finding("error", e.msg, e.filename or filename, e.lineno or 1, e.offset or 1,
                            e.text or "")
                    for e in found]
        if kinds is None and not given_functions and wanted is None:
            return []
        program = parse(source_or_program, filename)
    elif isinstance(source_or_program, Program):
        check_tree(source_or_program)
        program = source_or_program
        if not (program.source and placed(program)):  # made by hand: checked as its canonical text
            program = parse(program_text(program), program.filename or filename)
        if kinds is None and not given_functions and wanted is None:
            return []
    else:
        raise TypeError(f"check: expected source text or a Program, "
                        f"got {type(source_or_program).__name__}")
    walk = _Walk(_Places(program), kinds or {}, set(given_functions), program.filename or filename)
    walk.for_fn = set(given_functions) - set(given_tables)
    if standard:
        walk.standard = {n: shapes for n, shapes in standard_shapes().items()
                         if n not in walk.functions}
        walk.functions |= set(walk.standard)
    walk.collect(program.statements)
    walk.statements(program.statements)
    findings = walk.findings
    if wanted is not None:
        findings += _unbound_results(program, wanted, kinds or {}, set(given_functions), walk)
    findings.sort(key=lambda f: (f.lineno, f.offset))  # stable: the walk's order at one place
    return findings


@functools.cache
def standard_shapes() -> dict[str, tuple[tuple[str, ...], ...]]:
    """Each standard function's name to the shapes of arguments it takes, as
    tavexec tells them (imported here, when first needed)."""
    from tavexec import Tav
    return dict(Tav.standard_functions())


# ---- arguments ----------------------------------------------------------------


def _names(given: Iterable[Ident], what: str) -> list[Ident]:
    if isinstance(given, (str, bytes)):
        raise TypeError(f"{what}: expected names (an iterable of str and int), "
                        f"got {type(given).__name__}")
    out = list(given)
    for name in out:
        if type(name) is not str and type(name) is not int:
            raise TypeError(f"{what}: a name is a str or an int, got {type(name).__name__}")
    return out


def _kinds(names: Iterable[Ident] | Mapping[Ident, str] | None) -> dict[Ident, str] | None:
    if names is None:
        return None
    if isinstance(names, Mapping):
        out = {n: k for n, k in zip(_names(names.keys(), "names"), names.values())}
        for name, kind in out.items():
            if kind not in KINDS:
                raise ValueError(f"names: {name!r}: expected a kind ({', '.join(KINDS)}), "
                                 f"got {kind!r}")
        return out
    return dict.fromkeys(_names(names, "names"), _ANY)


# ---- where things are ---------------------------------------------------------


class _Places:
    """The line and column of an offset into a parsed program's text."""

    def __init__(self, program: Program) -> None:
        self.source = program.source
        self.lines = lines(program.source)
        self.starts = line_starts(program.source)

    def where(self, offset: int) -> tuple[int, int, str]:
        """(line, column, the line's text) of `offset`."""
        line = bisect.bisect_right(self.starts, offset)
        text = self.lines[line - 1] if line - 1 < len(self.lines) else ""
        return line, offset - self.starts[line - 1] + 1, text

    def end(self) -> tuple[int, int, str]:
        """Where the text ends: after its last character that is not a line end."""
        last = self.lines[-1] if self.lines else ""
        if not last.strip() and len(self.lines) > 1:
            line = len(self.lines) - 1
            while line > 1 and not self.lines[line - 1].strip():
                line -= 1
            return line, len(self.lines[line - 1]) + 1, self.lines[line - 1]
        return len(self.lines), len(last) + 1, last


# ---- the walk -----------------------------------------------------------------


class _Scope:
    """What a block has bound so far: surely (on every path), maybe (on some
    path), and the kind each name it bound now has."""

    __slots__ = ("sure", "maybe", "kinds")

    def __init__(self) -> None:
        self.sure: set[Ident] = set()
        self.maybe: set[Ident] = set()
        self.kinds: dict[Ident, str] = {}


class _Walk:
    """One walk of a program in the order of its text. With `places` (for
    `check`) it notes findings, against the names of `given` (with their
    kinds) and the functions of `functions`; without (for `program_names`)
    it only notes the inputs and the functions called."""

    def __init__(self, places: _Places | None, given: dict[Ident, str], functions: set[Ident],
                 filename: str | None) -> None:
        self.places = places
        self.filename = filename or errors.NO_SOURCE
        self.given = given
        self.functions = functions
        # What a `fn` statement may bind: the functions given, not a table
        # or a standard function (compile binds only those given with `fn`).
        self.for_fn = functions
        self.scopes = [_Scope()]
        self.inputs: dict[Ident, None] = {}
        self.called: dict[Ident, None] = {}
        self.findings: list[Finding] = []
        # The standard functions bound (none shadowed by a function or a
        # table given), by name: their calls are checked against the shapes.
        self.standard: dict[str, tuple[tuple[str, ...], ...]] = {}
        self.bound_anywhere: set[Ident] = set()  # every name a let or fn binds, for "did you mean"

    def collect(self, block: tuple[Statement, ...]) -> None:
        """Notes every name a `let` or `fn` of `block` binds, at any depth."""
        work = list(block)
        while work:
            s = work.pop()
            if isinstance(s, If):
                work.extend(s.then)
                work.extend(s.otherwise)
            else:
                self.bound_anywhere.add(s.name.ident)

    # -- the state of bindings --

    def sure(self, ident: Ident) -> bool:
        return any(ident in s.sure for s in self.scopes)

    def maybe(self, ident: Ident) -> bool:
        return any(ident in s.maybe for s in self.scopes)

    def kind(self, ident: Ident) -> str:
        for s in reversed(self.scopes):
            if ident in s.kinds:
                return s.kinds[ident]
        if ident in self.functions:
            return _FUNCTION
        return self.given.get(ident, _ANY)

    def bind(self, ident: Ident, kind: str) -> None:
        top = self.scopes[-1]
        top.sure.add(ident)
        top.maybe.add(ident)
        top.kinds[ident] = kind

    # -- findings --

    def note(self, severity: str, message: str, offset: int | None) -> None:
        assert self.places is not None
        line, column, text = self.places.where(offset) if offset is not None else (1, 1, "")
        self.findings.append(Finding(severity, message, self.filename, line, column, text))

    def _known(self) -> list[str]:
        """The names a misspelt read may have meant: a standard function is
        seldom read as a value, so none is offered."""
        return sorted({n for n in (*self.given, *self.functions, *self.bound_anywhere)
                       if isinstance(n, str) and n not in self.standard})

    # -- statements --

    def statements(self, block: tuple[Statement, ...]) -> None:
        for s in block:
            if isinstance(s, Let):
                kind = self.expression(s.value)
                self.bind(s.name.ident, kind)
            elif isinstance(s, Fn):
                ident = s.name.ident
                self.called.setdefault(ident)
                if self.places is not None and ident not in self.for_fn:
                    assert s.at is not None  # parsed, so placed
                    self.note("error", errors.NO_FUNCTION.format(name=repr(name_text(ident))),
                              s.at.offset)
                self.bind(ident, _FUNCTION)
            elif isinstance(s, If):
                self._if(s)
            else:
                assert_never(s)

    def _if(self, s: If) -> None:
        """An `if` and its `else if` chain, in a loop: every branch starts
        from the bindings before the `if` (conditions bind nothing)."""
        ends: list[_Scope] = []
        link: If | None = s
        last = s
        while link is not None:
            self.expression(link.condition)
            ends.append(self._block(link.then))
            last = link
            link = else_if(link)
        ends.append(self._block(last.otherwise))
        top = self.scopes[-1]
        sure = set.intersection(*(e.sure for e in ends))
        top.sure |= sure
        for e in ends:
            top.maybe |= e.maybe
        # A name's kind after the `if`: the one every branch leaves it with
        # (a branch that does not bind it leaves the kind it had before).
        kinds: dict[Ident, set[str]] = {}
        count: dict[Ident, int] = {}
        for e in ends:
            for n, k in e.kinds.items():
                kinds.setdefault(n, set()).add(k)
                count[n] = count.get(n, 0) + 1
        for n, ks in kinds.items():
            if count[n] < len(ends):
                ks.add(self.kind(n))
            top.kinds[n] = ks.pop() if len(ks) == 1 else _ANY

    def _block(self, block: tuple[Statement, ...]) -> _Scope:
        self.scopes.append(_Scope())
        try:
            self.statements(block)
        finally:
            scope = self.scopes.pop()
        return scope

    # -- expressions --

    def expression(self, root: Expression) -> str:
        """Walks `root` in the order of the text, with a stack of work (a
        node to visit, or a node whose parts are done to finish); returns
        its kind."""
        kinds: list[str] = []
        work: list[tuple[bool, Expression]] = [(False, root)]
        while work:
            done, node = work.pop()
            if not done:
                self._visit(node, work, kinds)
                continue
            match node:
                case Binary():
                    right = kinds.pop()
                    left = kinds.pop()
                    kinds.append(self._binary(node, left, right, _offset(node)))
                case Member():
                    kinds.append(self._member(node, kinds.pop(), self._in_offset(node)))
                case Conditional():
                    otherwise, _, then = kinds.pop(), kinds.pop(), kinds.pop()
                    kinds.append(then if then == otherwise else _ANY)
                case Unary():
                    operand = kinds.pop()
                    kinds.append("bool" if node.op == "not" else
                                 operand if operand in ("int", "float") else _ANY)
                case Vector():
                    del kinds[len(kinds) - len(node.items):]
                    kinds.append("vector")
                case Call():
                    argument = kinds.pop()
                    if node.function.ident in self.standard:
                        self._standard_call(node, argument)
                    kinds.append(_ANY)
                case Literal() | Name():
                    raise AssertionError("a leaf has no parts to finish")
                case _:
                    assert_never(node)
        assert len(kinds) == 1
        return kinds[0]

    def _visit(self, e: Expression, work: list[tuple[bool, Expression]],
               kinds: list[str]) -> None:
        """A leaf gives its kind now; any other node is finished after its
        parts, which are visited first, in the order of the text."""
        match e:
            case Literal():
                kinds.append(_literal_kind(e))
                return
            case Name():
                kinds.append(self._read(e.ident, _offset(e)))
                return
            case Binary():
                parts: tuple[Expression, ...] = (e.left, e.right)
            case Unary():
                parts = (e.operand,)
            case Member():
                parts = (e.item,)
            case Conditional():
                parts = (e.then, e.condition, e.otherwise)
            case Call():
                self._call(e.function.ident, _offset(e))
                parts = (e.argument,)
            case Vector():
                parts = e.items
            case _:
                assert_never(e)
        work.append((True, e))
        work.extend((False, part) for part in reversed(parts))

    def _in_offset(self, e: Member) -> int | None:
        """Where the `in` of a membership test starts (after the `not` of
        `not in`, where the node starts)."""
        at = _offset(e)
        if at is None or not e.negated or self.places is None:
            return at
        gap = _GAP.match(self.places.source, at + len("not"))
        assert gap is not None  # the pattern matches the empty text
        return gap.end()

    def _read(self, ident: Ident, offset: int | None) -> str:
        """A read of a name as a value: its kind."""
        if not self.sure(ident):
            self.inputs.setdefault(ident)
            if self.places is not None and ident not in self.given and ident not in self.functions:
                shown = name_text(ident)
                if self.maybe(ident):
                    self.note("warning", f"{shown} may be unbound here: not every path "
                                         f"before this read binds it", offset)
                else:
                    self.note("error", f"{shown} is read here, but it is not given and "
                                       f"nothing binds it before{self._did_you_mean(ident)}", offset)
        return self.kind(ident)

    def _call(self, ident: Ident, offset: int | None) -> None:
        self.called.setdefault(ident)
        if (self.places is None or ident in self.functions or self.maybe(ident)):
            return
        self.note("error", f"{name_text(ident)} is called, but no function of that name is "
                           f"given{self._did_you_mean(ident, self.functions)}", offset)

    def _standard_call(self, e: Call, argument: str) -> None:
        """A call of a standard function: the number of its arguments (the
        items of a vector written in the call, else one unless the argument
        may be a vector) and the kind of each written as a literal, against
        the shapes the function takes. Nothing is said of a name the record
        or the program may bind in its place."""
        ident = e.function.ident
        assert isinstance(ident, str)
        if self.places is None or ident in self.given or ident in self.bound_anywhere:
            return
        shapes = self.standard[ident]
        written = e.argument
        if type(written) is Vector:
            items = written.items
            fits = [s for s in shapes if _takes_count(s, len(items))]
            if any(len(s) == 1 and s[0] in ("vector", "any") for s in shapes):
                # The vector may be the one argument: `sum(1, 2)` is `sum([1,
                # 2])`. Read as several arguments, the items are checked when
                # there are two or more (`min(1, "a")` faults either way).
                if not fits or len(items) < 2:
                    return
        elif argument in ("vector", _ANY) or ident in _ONE_ANY:
            return  # a vector value may hold any number of arguments
        else:
            items = (written,)
            fits = [s for s in shapes if _takes_count(s, 1)]
        if not fits:
            given = len(items)
            self.note("error", f"{name_text(ident)} is given {given} "
                               f"argument{'s' if given != 1 else ''}, but it takes "
                               f"{_counts(shapes)}", _offset(e))
            return
        for i, item in enumerate(items):
            kind = _item_kind(item)
            if kind is None:
                continue
            wants = [_kind_at(s, i) for s in fits]
            if any(_accepts(w, kind, ident, i) for w in wants):
                continue
            where = "its argument" if len(items) == 1 else f"its {_ordinal(i)} argument"
            needs = " or ".join(dict.fromkeys(_SHOWN_SHAPE_KIND[w] for w in wants))
            text = format_expression(item)
            shown = text if kind == "null" else f"{text} ({_SHOWN_KIND[kind]})"
            self.note("error", f"{name_text(ident)} needs {needs} as {where}, not {shown}",
                      _offset(item))
            return

    def _did_you_mean(self, ident: Ident, among: Iterable[Ident] | None = None) -> str:
        if not isinstance(ident, str):
            return ""
        known = (sorted(n for n in among if isinstance(n, str)) if among is not None
                 else self._known())
        close = difflib.get_close_matches(ident, [k for k in known if k != ident], n=3)
        if not close:
            return ""
        return "; did you mean " + " or ".join(name_text(c) for c in close) + "?"

    # -- the traps --

    def _binary(self, e: Binary, left: str, right: str, offset: int | None) -> str:
        op = e.op
        if op in ("==", "!="):
            if self.places is not None:
                self._equality(e, left, right, offset)
            return "bool"
        if op in COMPARISONS or op in LOGICAL:
            return "bool"
        assert op in ARITHMETIC
        if left == "int" and right == "int":
            return "int"
        if {left, right} <= {"int", "float"}:
            return "float"
        if op == "+" and left == right == "str":
            return "str"
        return _ANY

    def _equality(self, e: Binary, left: str, right: str, offset: int | None) -> None:
        op = e.op
        if _is_null(e.right) and not _is_null(e.left) and left != "null":
            text = _operand_text(e.left)
            shown = text if text is not None else "the left operand"
            fix = f"write null {op} {text}" if text is not None else "put null on the left"
            said = f"{text} {op} null" if text is not None else f"{op} null"
            if left in _EQUALITY_KIND:
                self.note("error", f"{said} faults when {shown} is {_SHOWN_KIND[left]}: "
                                   f"equality takes the kind of its left value, and only "
                                   f"null compares with null; {fix}", offset)
            else:
                self.note("warning", f"{said} faults unless {shown} is null: equality "
                                     f"takes the kind of its left value; {fix}", offset)
            return
        a, b = _EQUALITY_KIND.get(left), _EQUALITY_KIND.get(right)
        if a is None or b is None or a == "null":
            return
        if a != b:
            self.note("error", f"{op} between {_SHOWN_KIND[left]} and {_SHOWN_KIND[right]} "
                               f"faults: equality takes the kind of its left value", offset)
        elif left != right:  # an int and a float
            always = "false" if op == "==" else "true"
            self.note("warning", f"{op} between {_SHOWN_KIND[left]} and {_SHOWN_KIND[right]} "
                                 f"is always {always}: an Int and a Float are never equal "
                                 f"(<= and >= treat them as equal)", offset)

    def _member(self, e: Member, item: str, offset: int | None) -> str:
        if self.places is None or item == "null":  # null compares with anything
            return "bool"
        kinds = [_literal_kind(c) for c in e.choices]
        groups = list(dict.fromkeys(_EQUALITY_KIND[k] for k in kinds))
        word = "not in" if e.negated else "in"
        if len(groups) > 1:
            self.note("error", f"the choices of {word} mix the kinds "
                               f"{' and '.join(dict.fromkeys(kinds))}: the value is compared "
                               f"with each of them, which faults for any value but null",
                      offset)
            return "bool"
        group = _EQUALITY_KIND.get(item)
        if group is None or group == "null":
            return "bool"
        choice = groups[0]
        if group != choice:
            self.note("error", f"{word} compares {_SHOWN_KIND[item]} with "
                               f"{_SHOWN_KIND[kinds[0]].split()[-1]} choices: it faults",
                      offset)
        elif len(set(kinds) | {item}) > 1:  # ints and floats
            others = sorted(set(kinds) - {item})
            if others:
                self.note("warning", f"{word} compares {_SHOWN_KIND[item]} with "
                                     f"{' and '.join(others)} choices: an Int and a Float are "
                                     f"never equal", offset)
            else:
                mixed = " and ".join(dict.fromkeys(kinds))
                self.note("warning", f"the choices of {word} mix {mixed}: an Int and a Float "
                                     f"are never equal", offset)
        return "bool"


# What may stand between `not` and `in`: blanks and comments.
_GAP = re.compile(r"(?:[ \t\r\n]+|#[^\r\n]*)*")


def _offset(e: Expression) -> int | None:
    """Where the node starts in the text, when the tree says."""
    return e.at.offset if e.at is not None else None


def _literal_kind(e: Literal) -> str:
    v = e.value
    if v is None:
        return "null"
    if type(v) is bool:
        return "bool"
    if type(v) is int:
        return "int"
    if type(v) is float:
        return "float"
    return "str"


# How a message shows a kind of a standard function's argument.
_SHOWN_SHAPE_KIND = {"number": "a number", "int": "an int", "string": "a str",
                     "boolean": "a bool", "null": "null", "vector": "a vector",
                     "any": "any value"}
# The literal kinds each kind of argument takes.
_TAKES = {"number": {"int", "float"}, "int": {"int"}, "string": {"str"}, "boolean": {"bool"},
          "null": {"null"}, "vector": {"vector"}}
# Arguments that take null besides what their shapes say: the end of
# `substring` (null: to the end of the text).
_NULL_TOO = {("substring", 2)}
# Functions that take one value of any kind as their whole argument, besides
# what their shapes say: `coalesce(x)` of a value that is not a vector is x.
_ONE_ANY = {"coalesce"}
_ORDINALS = ("first", "second", "third", "fourth", "fifth")


def _takes_count(shape: tuple[str, ...], count: int) -> bool:
    """Whether `shape` takes `count` arguments (its last kind, ending in
    `...`, may stand for one or more)."""
    if shape and shape[-1].endswith("..."):
        return count >= len(shape)
    return count == len(shape)


def _counts(shapes: tuple[tuple[str, ...], ...]) -> str:
    """The numbers of arguments `shapes` take, in words: "1 or 2 arguments",
    "a vector, or 2 or more arguments"."""
    exact = sorted({len(s) for s in shapes if not s[-1].endswith("...")
                    and not (len(s) == 1 and s[0] == "vector")})
    more = sorted({len(s) for s in shapes if s[-1].endswith("...")})
    parts = [str(n) for n in exact] + [f"{n} or more" for n in more]
    said = " or ".join(parts)
    if said:
        said += " argument" + ("" if parts == ["1"] else "s")
    if any(len(s) == 1 and s[0] == "vector" for s in shapes):
        said = f"a vector, or {said}" if said else "one vector"
    return said


def _kind_at(shape: tuple[str, ...], i: int) -> str:
    kind = shape[min(i, len(shape) - 1)]
    return kind.removesuffix("...")


def _accepts(wanted: str, kind: str, ident: str, i: int) -> bool:
    if wanted == "any":
        return True
    if kind == "null" and (ident, i) in _NULL_TOO:
        return True
    return kind in _TAKES[wanted]


def _item_kind(e: Expression) -> str | None:
    """The kind of an argument written as a literal (a vector written in
    brackets: "vector"), None for any other expression."""
    if type(e) is Literal:
        return _literal_kind(e)
    if type(e) is Vector:
        return "vector"
    return None


def _ordinal(i: int) -> str:
    return _ORDINALS[i] if i < len(_ORDINALS) else f"{i + 1}th"


def _is_null(e: Expression) -> bool:
    return type(e) is Literal and e.value is None


def _operand_text(e: Expression) -> str | None:
    """How a message shows the left operand of `==` or `!=`: its canonical
    text when that is short and stays one operand on the right of `null ==`,
    else None."""
    if not (isinstance(e, (Name, Literal, Call, Vector))
            or (isinstance(e, Binary) and e.op in ARITHMETIC)
            or (isinstance(e, Unary) and e.op == "-")):
        return None
    text = format_expression(e)
    return text if len(text) <= 40 else None


def _unbound_results(program: Program, wanted: list[Ident], given: dict[Ident, str],
                     functions: set[Ident], walk: _Walk) -> list[Finding]:
    """A finding for each result asked for that not every complete run
    binds: at the end of the text."""
    bound = surely_bound(program.statements)
    places = walk.places
    assert places is not None
    line, column, text = places.end()
    out = []
    for name in dict.fromkeys(wanted):
        if name in bound or name in given or name in functions:
            continue
        shown = name_text(name)
        if name in walk.bound_anywhere:
            message = f"result {shown} is not bound on every path"
        else:
            message = f"result {shown} is never bound{walk._did_you_mean(name)}"
        out.append(Finding("error", message, walk.filename, line, column, text))
    return out
