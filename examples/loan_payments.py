"""A loan calculator: a Tav formula that calls back into Python.

The monthly payment of a loan repaid in equal instalments is

    payment = principal * r * g / (g - 1),   g = (1 + r) ** months,

with r the monthly rate. Tav has the four arithmetic operators but no power,
so the formula calls the Python function `power`, bound with `Statement.fn`.
A Tav call passes one value: `power` receives the list [base, exponent] built
by `Expr.vector`. Rounding to cents is a second callback, which returns an int.

Numbers keep their kind in Tav: `annual_percent / 1200.0` mixes an Int and a
Float and gives a Float; the payment in cents comes back from `round_cents` as
an int. The results are read back with `Tav.get`.
"""

from tavexec import Expr, Statement, Tav

LOANS = [
    {"principal": 10_000, "annual_percent": 4.5, "months": 36},
    {"principal": 250_000, "annual_percent": 3.2, "months": 300},
    {"principal": 1_200, "annual_percent": 0.5, "months": 12},
]

calls = {"power": 0, "round_cents": 0}


def power(args):
    """[base, exponent] -> base ** exponent."""
    calls["power"] += 1
    base, exponent = args
    return base**exponent


def round_cents(amount):
    """An amount of money -> a whole number of cents, rounded half to even."""
    calls["round_cents"] += 1
    return round(amount * 100)


def var(name):
    return Expr.ident(name)


def op(a, symbol, b):
    return Expr.binary_op(a, symbol, b)


FORMULA = [
    Statement.fn("power", power),
    Statement.fn("round_cents", round_cents),
    Statement.let("rate", op(var("annual_percent"), "/", Expr.literal(1200.0))),
    Statement.let(
        "growth",
        Expr.call(
            "power",
            Expr.vector([op(Expr.literal(1.0), "+", var("rate")), var("months")]),
        ),
    ),
    Statement.let(
        "payment",
        op(
            op(op(var("principal"), "*", var("rate")), "*", var("growth")),
            "/",
            op(var("growth"), "-", Expr.literal(1.0)),
        ),
    ),
    Statement.let("payment_cents", Expr.call("round_cents", var("payment"))),
    Statement.let("total_cents", op(var("payment_cents"), "*", var("months"))),
    Statement.let(
        "interest_cents", op(var("total_cents"), "-", op(var("principal"), "*", Expr.literal(100)))
    ),
]


def cents(amount):
    return f"{amount // 100}.{amount % 100:02d}"


def main():
    for loan in LOANS:
        tav = Tav()
        tav.run([Statement.let(name, Expr.literal(value)) for name, value in loan.items()])
        tav.run(FORMULA)
        payment, interest = tav.get("payment_cents"), tav.get("interest_cents")
        print(
            f"{loan['principal']} at {loan['annual_percent']}% over {loan['months']} months: "
            f"{cents(payment)} a month, {cents(interest)} interest "
            f"(rate {type(tav.get('rate')).__name__}, payment {type(payment).__name__})"
        )
    print(f"callbacks: power {calls['power']}, round_cents {calls['round_cents']}")


if __name__ == "__main__":
    main()
