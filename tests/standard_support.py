"""Helpers of the standard-function tests: one interpreter with every
standard function bound, and calls of one function as a rule makes them
(one argument as itself, several as a vector)."""

from support import Expr, Statement, Tav, fault_message

STANDARD = Tav()
STANDARD.bind_standard()


def call(name, *args):
    """The standard function `name` of `args`, run in the core."""
    argument = args[0] if len(args) == 1 else list(args)
    STANDARD.run([Statement.let("result", Expr.call(name, Expr.literal(argument)))])
    return STANDARD.get("result")


def call_fault(name, *args):
    """The fault text of the call, which must fault."""
    return fault_message(call, name, *args)


def same(a, b):
    """Equal and of the same type, NaN matching NaN and the sign of zero kept."""
    if isinstance(a, float) and isinstance(b, float):
        if a != a:
            return b != b
        return a == b and str(a) == str(b)
    return type(a) is type(b) and a == b
