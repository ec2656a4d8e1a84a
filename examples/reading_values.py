"""Reading results back: what Python gets from `Tav.get`.

Values cross into Tav when a literal is built (and when a callback returns) and
come back out through `Tav.get` (and as callback arguments). Each crossing
converts: a tuple goes in as a Tav Vector and comes back as a list; an int
beyond the signed 64-bit range goes in as a Float; Int and Float stay apart.
Each `get` returns a new object: a snapshot that later runs do not change.
"""

from fractions import Fraction

from tavexec import Expr, Statement, Tav

INPUTS = [
    ("none", None),
    ("flag", True),
    ("text", "grüße\n"),
    ("count", 42),
    ("ratio", 0.25),
    ("huge", 2**70),
    ("fraction", Fraction(1, 8)),
    ("pair", ("a", 1)),
    ("nested", [[1, 2], [], [None]]),
    ("letters", b"AB"),
    ("span", range(3)),
]


def main():
    tav = Tav()
    tav.run([Statement.let(name, Expr.literal(value)) for name, value in INPUTS])
    for name, value in INPUTS:
        back = tav.get(name)
        print(f"{name:>8}: {value!r:<24} -> {back!r} ({type(back).__name__})")

    # Computed values come back the same way.
    tav.run(
        [
            Statement.let("sum", Expr.binary_op(Expr.ident("count"), "+", Expr.ident("ratio"))),
            Statement.let("wrapped", Expr.binary_op(Expr.literal(2**63 - 1), "+", Expr.literal(1))),
            Statement.let("row", Expr.vector([Expr.ident("flag"), Expr.ident("pair")])),
        ]
    )
    print("sum:", tav.get("sum"), "wrapped:", tav.get("wrapped"), "row:", tav.get("row"))

    # Identifiers are ints or strs, and 1 and "1" are different variables.
    tav.run([Statement.let(1, Expr.literal("number one")), Statement.let("1", Expr.literal("text one"))])
    print("get(1):", tav.get(1), "| get('1'):", tav.get("1"), "| get(True):", tav.get(True))

    # Every get builds new objects; a later run does not change an earlier result.
    first, second = tav.get("nested"), tav.get("nested")
    tav.run([Statement.let("nested", Expr.literal("replaced"))])
    print("distinct lists:", first is not second, "| snapshot kept:", first, "| now:", tav.get("nested"))

    # The interpreter's repr shows the table (here a fresh one with one entry).
    one = Tav()
    one.run([Statement.let("x", Expr.literal([1, 2.0, "three"]))])
    print(repr(one))


if __name__ == "__main__":
    main()
