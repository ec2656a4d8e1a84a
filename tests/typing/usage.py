"""Typed use of tavexec, checked with mypy --strict against the installed stub
package and also run as a program (the functions named rejected_* are only type-checked).

Lines marked `# type: ignore[code]` must be errors: --strict warns about an
ignore that is not needed, so the check fails if the stub starts to accept them.
"""

from __future__ import annotations

from collections.abc import Sequence
from decimal import Decimal
from typing import TYPE_CHECKING, Literal

from tavexec import Expr, Statement, Tav

if TYPE_CHECKING:
    from tavexec import _Callback, _Identifier, _ValueIn, _ValueOut


def scale(args: list[int]) -> int:
    factor, amount = args
    return factor * amount


def describe(value: _ValueOut) -> str:
    if isinstance(value, list):
        return "[" + ", ".join(describe(item) for item in value) + "]"
    return repr(value)


def build(names: Sequence[_Identifier], values: Sequence[_ValueIn]) -> list[Statement]:
    return [Statement.let(name, Expr.literal(value)) for name, value in zip(names, values)]


def program() -> list[Statement]:
    callback: _Callback = scale
    x, y = Expr.ident("x"), Expr.ident(1)
    plus: Literal["+"] = "+"
    total = Expr.binary_op(x, plus, y)
    return [
        *build(["x", 1, "v"], [2, 3.5, (None, "s", [False])]),
        Statement.fn(ident="scale", item=callback),
        Statement.fn("name", lambda value: "tav"),
        Statement.let("total", total),
        Statement.let("scaled", Expr.call("scale", Expr.vector([Expr.literal(3), x]))),
        Statement.let("dec", Expr.literal(Decimal("0.5"))),
        Statement.if_(
            Expr.not_(Expr.greater_than(x, y)),
            then=[Statement.let("cmp", Expr.less_than(x, y))],
            otherwise=(),
        ),
        Statement.let("same", Expr.equals(a=x, b=Expr.literal(2))),
    ]


def main() -> None:
    tav: Tav = Tav()
    tav.run(program())
    total = tav.get("total")
    assert isinstance(total, float)
    print(total + 1.0, tav.get("scaled"), tav.get("cmp"), tav.get("same"), tav.get("dec"))
    print(describe(tav.get(1)), describe(tav.get(True)), describe(tav.get("v")))
    try:
        tav.get("missing")
    except BaseException as fault:  # FaultException derives from BaseException
        if type(fault).__name__ != "FaultException":
            raise
        print(type(fault).__name__)


def no_parameter() -> int:
    return 1


def rejected_calls(tav: Tav, e: Expr, s: Statement, operator: str) -> None:
    Expr()  # type: ignore[call-arg]
    Statement()  # type: ignore[call-arg]
    Tav(1)  # type: ignore[call-arg]
    tav.run(s)  # type: ignore[arg-type]
    tav.run([e])  # type: ignore[list-item]
    tav.get(1.5)  # type: ignore[arg-type]
    tav.get(None)  # type: ignore[arg-type]
    Expr.literal({"a": 1})  # type: ignore[arg-type]
    Expr.literal(object())  # type: ignore[arg-type]
    Expr.ident(id=b"x")  # type: ignore[arg-type]
    Expr.binary_op(e, 1, e)  # type: ignore[arg-type]
    Expr.binary_op(e, "%", e)  # type: ignore[arg-type]
    Expr.binary_op(e, operator, e)  # type: ignore[arg-type]
    Expr.binary_op(e, "+", s)  # type: ignore[arg-type]
    Expr.not_(item=s)  # type: ignore[arg-type]
    Expr.vector([s])  # type: ignore[list-item]
    Expr.call("f", [e])  # type: ignore[arg-type]
    Statement.let("x", 1)  # type: ignore[arg-type]
    Statement.let(ident="x", expr=e)  # type: ignore[call-arg]
    Statement.if_(e, [e], [])  # type: ignore[list-item]
    Statement.fn("f", no_parameter)  # type: ignore[arg-type]
    Statement.fn("f", lambda v: {"a": v})  # type: ignore[arg-type,return-value]


def rejected_results(tav: Tav) -> None:
    value = tav.get("x")
    value + 1  # type: ignore[operator]
    value.append(2)  # type: ignore[union-attr]


def rejected_subclass() -> None:
    class Sub(Expr):  # type: ignore[misc]
        pass


if __name__ == "__main__":
    main()
