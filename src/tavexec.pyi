"""Tav, a small expression language, embedded in Python.

Programs are trees built with the static methods of ``Statement`` and ``Expr``,
run on ``Tav`` interpreters with ``Tav.run`` and read back with ``Tav.get``.

Every error of a running Tav program (an unbound name, operands of the wrong
kind, a failing callback, ...) raises ``FaultException``. That class derives
directly from ``BaseException``, not from ``Exception``, and is not an
attribute of this module: take it once from a caught fault and catch exactly
that class, so that ``KeyboardInterrupt`` and ``SystemExit`` still pass. Bad
arguments raise ``TypeError`` or ``ValueError`` before anything runs.

The names starting with an underscore below exist for type checkers only;
import them under ``typing.TYPE_CHECKING``.
"""

from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Literal, Never, Self, SupportsFloat, SupportsIndex, TypeAlias, final

__all__ = ["Tav", "Statement", "Expr"]

_Identifier: TypeAlias = int | SupportsIndex | str
"""A variable name: an int from 0 to 2**64 - 1 (or an object with ``__index__``)
or a str. The int 1 and the str "1" name different variables; True names 1."""

_ValueIn: TypeAlias = (
    None | bool | str | int | float | SupportsIndex | SupportsFloat | Sequence[_ValueIn]
)
"""A Python object that becomes a Tav value: None -> Null, bool -> Boolean,
str -> String, an int in the signed 64-bit range (or an ``__index__`` object)
-> Int, a float or any other ``__float__`` object (an int beyond 64 bits
included) -> Float, and any sequence other than a str -> Vector, element by
element. Accepted by ``Expr.literal`` and as the result of a callback."""

_ValueOut: TypeAlias = None | bool | str | int | float | list[_ValueOut]
"""A Tav value converted back to Python: Null -> None, Boolean -> bool,
String -> str, Int -> int, Float -> float, Vector -> a new list."""

_Callback: TypeAlias = Callable[[Any], _ValueIn]
"""A function made by ``def`` or ``lambda`` that Tav code calls with one
positional argument (a ``_ValueOut``) and that returns a ``_ValueIn``. Built-in
functions, bound methods, classes, callable objects and partials are refused."""

@final
class Tav:
    """An interpreter: one table of variables, empty when created.

    Bindings persist across ``run`` calls for the life of the instance. Two
    instances never see each other's variables. ``repr()`` shows the table,
    for example ``Machine { vars: {S("x"): Number(Int(1))} }``.
    """

    def __new__(cls) -> Self:
        """Creates an interpreter with no variables; takes no arguments."""

    def run(self, stmts: Sequence[Statement]) -> None:
        """Runs the statements in order on this interpreter.

        ``stmts`` is any sequence of ``Statement`` objects but a str; every item
        is checked before any runs, and the objects are unchanged and may run
        again. A fault
        raises ``FaultException``: the statements before it keep their effects,
        the faulting statement binds nothing and the later ones do not run.
        """

    def get(self, ident: _Identifier) -> _ValueOut:
        """Returns a new Python object holding the value bound to ``ident``.

        An unbound name raises ``FaultException`` ("Value cannot be found: ...").
        A name bound to a function raises ``TypeError``; a vector that holds a
        function raises ``FaultException``.
        """

    def prepare(
        self,
        stmts: Sequence[Statement],
        results: Sequence[_Identifier],
        *,
        max_steps: int | None = None,
        max_size: int | None = None,
        timeout: float | None = None,
    ) -> _Prepared:
        """A program that takes a record in and gives its results out.

        Each call of the program runs ``stmts`` in a scope of its own over this
        interpreter's bindings: a name is found among what the record gave and
        the statements bound, else in this interpreter (functions and constants
        bound once, shared by every call). Nothing a call binds is seen by
        another call or by this interpreter, and a faulting call leaves nothing
        behind. The budgets (None: no limit) end a call with ``FaultException``
        naming the budget: ``max_steps`` evaluation steps, ``max_size`` elements
        of one value counted as if flattened, ``timeout`` seconds.
        """

    def bind_standard(self, names: Iterable[str] | None = None) -> None:
        """Binds the standard functions (all, or those named) in this interpreter.

        Each runs in the native core, with no Python code and no interpreter
        lock, within the budgets of a prepared program. An unknown name raises
        ``ValueError`` and a str for ``names`` raises ``TypeError``, before
        anything is bound.
        """

    def bind_table(
        self,
        name: _Identifier,
        mapping: Mapping[None | bool | int | float | str, _ValueIn],
        *,
        default: _ValueIn = ...,
    ) -> None:
        """Binds ``name`` to a function that looks its argument up in a constant
        table, converted once. Keys are found as ``==`` finds them in Tav (an
        Int key never equals a Float key); a missing key gives ``default``, or
        faults "no entry for <key> in table <name>" when there is none."""

    @staticmethod
    def standard_functions() -> dict[str, tuple[tuple[str, ...], ...]]:
        """Each standard function's name and the shapes of arguments it accepts:
        tuples of kinds ("number", "int", "string", "boolean", "null", "vector",
        "any"; "kind..." for one or more), one kind for a call ``f(x)``,
        several for a call with a vector of that many items."""

    def __repr__(self) -> str:
        """The debug form of the variable table: ``Machine { vars: {...} }``."""

_Record: TypeAlias = Mapping[_Identifier, _ValueIn]
"""A record: names (as ``Tav.get`` takes them) to values (as ``Expr.literal``
takes them)."""

@final
class _Prepared:
    """A program prepared by ``Tav.prepare`` (the class is not a module
    attribute: its name here is for type checkers only)."""

    def __new__(cls, _no_constructor: Never, /) -> Self:
        """Not constructible: raises ``TypeError`` "No constructor defined for Prepared"."""

    @property
    def inputs(self) -> tuple[int | str, ...]:
        """The names the program reads before binding them, in the order first seen."""

    @property
    def results(self) -> tuple[int | str, ...]:
        """The names of the results, in order."""

    @property
    def functions(self) -> tuple[int | str, ...]:
        """The names the program calls, in the order first seen."""

    def evaluate(self, record: _Record) -> tuple[_ValueOut, ...]:
        """The results' values for one record, as ``get`` converts them."""

    def evaluate_many(
        self,
        records: Iterable[_Record] | Mapping[_Identifier, Sequence[_ValueIn]],
        *,
        faults: Literal["raise", "collect"] = "raise",
    ) -> list[tuple[_ValueOut, ...] | BaseException]:
        """The results of each record, in one native loop.

        ``records`` is an iterable of records, or a mapping of names to
        equal-length sequences (columns). With ``faults="raise"`` the first
        fault is raised with a note naming its record; with ``"collect"`` the
        ``FaultException`` takes that record's place and the loop goes on
        (a collected fault writes no report).
        """

    def evaluate_arrow(
        self,
        data: _ArrowColumns,
        *,
        faults: Literal["raise", "collect"] = "collect",
        types: Mapping[_Identifier, _ColumnType] | None = None,
        threads: int | None = None,
        error_column: str = "error",
    ) -> _ArrowResult:
        """The results of each row of Arrow columns, as Arrow columns.

        ``data`` is anything that exports the Arrow PyCapsule interface: a
        pyarrow Table, RecordBatch or RecordBatchReader, a polars or pandas
        DataFrame, a DuckDB relation. Each row gives what ``evaluate`` gives
        for it as a dict. The result has one column per result, then
        ``error_column`` (the fault's message where the row faulted, else
        null). A stream is evaluated batch by batch as the result is read.
        """

_ColumnType: TypeAlias = Literal[
    "int64", "float64", "bool", "string", "null", "date32", "timestamp[us]", "timestamp[us, UTC]"
]

class _ArrowColumns:
    """Any object with ``__arrow_c_stream__`` or ``__arrow_c_array__``."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

@final
class _ArrowResult:
    """What ``evaluate_arrow`` returns (``tavexec.ArrowResult``): Arrow columns
    that pyarrow, polars and DuckDB read without a copy."""

    def __new__(cls, _no_constructor: Never, /) -> Self:
        """Not constructible: made only by ``evaluate_arrow``."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """The results as an Arrow stream capsule (a result over a stream: once)."""

    def __arrow_c_schema__(self) -> object:
        """The results' Arrow schema capsule."""

    @property
    def num_rows(self) -> int:
        """The number of rows (a result over a stream is evaluated whole)."""

    @property
    def column_names(self) -> list[str]:
        """The results' names, then the error column's."""

    def to_pylist(self) -> list[dict[str, Any]]:
        """The rows as dicts of column name to value."""

@final
class Statement:
    """A Tav statement; made only by the static methods below (calling the
    class raises ``TypeError``). Immutable, and shared by every tree built from it."""

    def __new__(cls, _no_constructor: Never, /) -> Self:
        """Not constructible: raises ``TypeError`` "No constructor defined for Statement"."""

    @staticmethod
    def let(ident: _Identifier, pxpr: Expr) -> Statement:
        """Binds ``ident`` to the value of ``pxpr``, replacing any earlier binding.

        ``pxpr`` is evaluated before the bind, so it may read the old value.
        """

    @staticmethod
    def if_(pxpr: Expr, then: Sequence[Statement], otherwise: Sequence[Statement]) -> Statement:
        """Runs ``then`` when ``pxpr`` is true and ``otherwise`` when it is false.

        The condition must evaluate to a Boolean; any other kind faults with
        "Expected deduced condition to be a bool, got other type". Branches
        have no scope of their own: what they bind stays visible afterwards.
        """

    @staticmethod
    def fn(ident: _Identifier, item: _Callback) -> Statement:
        """Binds ``ident`` to the Python function ``item``, for ``Expr.call``.

        ``item`` must be a plain function (``def`` or ``lambda``); anything else
        raises ``TypeError``. The function is not called here.
        """

@final
class Expr:
    """A Tav expression; made only by the static methods below (calling the
    class raises ``TypeError``). Immutable, and shared by every tree built from it."""

    def __new__(cls, _no_constructor: Never, /) -> Self:
        """Not constructible: raises ``TypeError`` "No constructor defined for Expr"."""

    @staticmethod
    def literal(value: _ValueIn) -> Expr:
        """A constant: ``value`` converted to a Tav value now (see ``_ValueIn``).

        An object that no conversion accepts (a dict, a set, ...) raises
        ``TypeError`` whose text lists why each kind refused it.
        """

    @staticmethod
    def ident(id: _Identifier) -> Expr:
        """Reads the variable ``id``; faults if it is unbound when evaluated."""

    @staticmethod
    def binary_op(a: Expr, o: Literal["+", "-", "*", "/"], b: Expr) -> Expr:
        """``a o b`` for ``o`` one of "+", "-", "*", "/" (others: ``ValueError``).

        Two Ints give an Int (wrapping at 64 bits; "/" rounds toward zero and
        faults on division by zero); an Int with a Float, or two Floats, give a
        Float. "+" also joins two Strings. Other kinds fault.
        """

    @staticmethod
    def equals(a: Expr, b: Expr) -> Expr:
        """True when the values are equal. Int 1 and Float 1.0 are not equal.

        Null on the left compares with anything; other kinds fault when the
        right value is of a different kind (Number with Number is fine).
        """

    @staticmethod
    def not_(item: Expr) -> Expr:
        """The negation of the Boolean ``item``; other kinds fault."""

    @staticmethod
    def greater_than(a: Expr, b: Expr) -> Expr:
        """True when the number ``a`` is greater than the number ``b``."""

    @staticmethod
    def less_than(a: Expr, b: Expr) -> Expr:
        """True when the number ``a`` is less than the number ``b``."""

    @staticmethod
    def call(ident: _Identifier, args: Expr) -> Expr:
        """Calls the function bound to ``ident`` with the one value of ``args``.

        To pass several values, pass one ``Expr.vector``: the function receives
        a list. The result of the function is the value of the expression.
        """

    @staticmethod
    def vector(items: Sequence[Expr]) -> Expr:
        """A Vector of the values of ``items``, evaluated in order."""
