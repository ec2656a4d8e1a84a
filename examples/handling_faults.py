"""Handling faults: what fails, how it reaches Python, and what survives.

Bad arguments are refused on the spot with TypeError or ValueError, before
anything runs. Errors of a running Tav program are faults: the run stops and
raises FaultException, which derives from BaseException (not Exception), so
`except Exception` lets it through. The class is not importable; it is found
once by provoking a fault. Statements that ran before a fault keep their
bindings, and the interpreter stays usable.

Each fault also writes a short report to standard error; this program prints
its own lines to standard output only.
"""

from tavexec import Expr, Statement, Tav


def find_fault_class():
    try:
        Tav().get("no such variable")
    except BaseException as fault:
        return type(fault)
    raise AssertionError("reading an unbound name did not fault")


FaultException = find_fault_class()


def run_guarded(tav, program):
    """Runs program; returns None or the fault message. Everything else (a
    KeyboardInterrupt, SystemExit, a TypeError from bad input) propagates."""
    try:
        tav.run(program)
    except FaultException as fault:
        return str(fault)
    return None


def lit(value):
    return Expr.literal(value)


def main():
    print("class:", f"{FaultException.__module__}.{FaultException.__name__}",
          "| is an Exception:", issubclass(FaultException, Exception))

    # 1. Refused before anything runs: ordinary Python exceptions.
    try:
        Expr.binary_op(lit(1), "%", lit(2))
    except ValueError as error:
        print("ValueError:", error)
    try:
        Statement.let("x", 42)
    except TypeError as error:
        print("TypeError:", error)
    try:
        Expr.literal({"not": "a value"})
    except TypeError as error:
        print("TypeError:", str(error).splitlines()[0])

    # 2. A fault in the middle of a run: earlier bindings stay, later ones never happen.
    tav = Tav()
    message = run_guarded(
        tav,
        [
            Statement.let("a", lit(1)),
            Statement.let("b", Expr.binary_op(lit(10), "/", lit(0))),
            Statement.let("c", lit(3)),
        ],
    )
    print("fault:", message)
    print("a =", tav.get("a"), "| reading b:", run_guarded(tav, [Statement.let("t", Expr.ident("b"))]))

    # 3. `except Exception` does not stop a fault; `except FaultException` does
    #    (and, unlike `except BaseException`, lets Ctrl-C and SystemExit through).
    try:
        try:
            tav.get("c")
        except Exception:
            print("never printed")
    except FaultException as fault:
        print("outer handler got:", type(fault).__name__, "-", fault)

    # 4. Each kind of program error, one fresh statement at a time, same interpreter.
    def refuse(value):
        raise ValueError(f"cannot handle {value!r}")

    tav.run([Statement.fn("refuse", refuse), Statement.let("n", lit(5))])
    broken = {
        "if on a number": Statement.if_(lit(1), [], []),
        "not of a string": Statement.let("r", Expr.not_(lit("yes"))),
        "text minus text": Statement.let("r", Expr.binary_op(lit("a"), "-", lit("b"))),
        "compare strings": Statement.let("r", Expr.greater_than(lit("b"), lit("a"))),
        "int equals null": Statement.let("r", Expr.equals(lit(1), lit(None))),
        "call a number": Statement.let("r", Expr.call("n", lit(0))),
        "callback raised": Statement.let("r", Expr.call("refuse", lit(7))),
    }
    for what, statement in broken.items():
        message = run_guarded(tav, [statement])
        if message.startswith("Failed while executing Python function with Tav: "):
            # The message carries the Python error's type, value and traceback.
            message = message.split(", traceback:")[0] + ", ...}"
        print(f"{what}: {message}")

    # 5. The interpreter still works.
    tav.run([Statement.let("d", Expr.binary_op(Expr.ident("a"), "+", Expr.ident("n")))])
    print("after all that, d =", tav.get("d"))


if __name__ == "__main__":
    main()
