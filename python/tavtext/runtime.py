"""runtime.py: what tavtext needs of tavexec at run time: its FaultException
class, told apart from other exceptions, and the copying of a binding from
one interpreter to another.

The one module of tavtext besides the compiler and the command line that
imports tavexec; lexing, parsing, printing and JSON never import it.
"""

from __future__ import annotations

import contextlib
import functools
from typing import Any

from tavexec import Expr, Statement, Tav

from .tree import Ident


@functools.cache
def fault_class() -> type[BaseException]:
    """tavexec's FaultException class, which the module does not export.

    Found once, by provoking a fault while `sys.stderr` is None, so that no
    fault report is written (reports go through `sys.stderr`). Meanwhile other
    threads' writes to `sys.stderr` are dropped too: call it at start-up."""
    with contextlib.redirect_stderr(None):
        try:
            Tav().get(".unbound")
        except BaseException as fault:
            if is_fault(fault):
                return type(fault)
            raise
    raise RuntimeError("tavexec raised no fault for an unbound name")


def is_fault(e: BaseException) -> bool:
    """Whether `e` is a tavexec FaultException.

    Told by its class's module and name, not its message. The class itself
    is not exported; `fault_class()` provokes a fault to find it, muting
    `sys.stderr` for a moment, which is for a program's start-up and not for
    the middle of a run."""
    t = type(e)
    return t.__name__ == "FaultException" and t.__module__ == "tavcore"


def _bound_probe(ident: Ident) -> Statement:
    """A statement that faults exactly when `ident` is unbound and changes
    nothing: `if [ident] == [] {} else {}`. Vectors of different lengths are
    unequal without their items being compared, so no value of `ident` can
    make the comparison itself fault."""
    return Statement.if_(Expr.equals(Expr.vector([Expr.ident(ident)]), Expr.literal([])), [], [])


def copy_binding(source: Tav, target: Tav, ident: Ident) -> bool:
    """Binds `ident` in `target` as it is in `source` (leaves it unbound
    there when it is unbound in `source`); False when the value cannot be
    copied (a vector holding a function). Reading an unbound name writes a
    fault report, as every fault does."""
    try:
        source.run([_bound_probe(ident)])
    except BaseException as fault:
        if not is_fault(fault):
            raise
        return True  # unbound there: leave it unbound
    try:
        value = source.get(ident)
    except TypeError:  # a function: any function will do, nothing calls it
        target.run([Statement.fn(ident, _placeholder)])
        return True
    except BaseException as fault:
        if not is_fault(fault):
            raise
        return False  # bound to a value Python cannot hold
    target.run([Statement.let(ident, Expr.literal(value))])
    return True


def _placeholder(value: Any) -> Any:
    return value
