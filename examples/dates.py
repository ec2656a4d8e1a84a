"""Subscription rules over dates, with no Python function called per record.

The standard functions run in the native core: `date` reads an ISO 8601 text
into an Int (days since 1970-01-01), so dates compare with `<` and `>` and
subtract into a number of days; `years_between` gives an age, `add_months`
the next renewal (the 31st clamped to a shorter month's last day), `weekday`
the day of the week, looked up in a constant table bound with `bind_table`.
A timestamp is an Int of microseconds: `date_of` gives its UTC date.
"""

from tavexec import Expr, Statement, Tav


def call(name, *args):
    """A call as a rule writes it: several arguments go as one vector."""
    return Expr.call(name, args[0] if len(args) == 1 else Expr.vector(list(args)))


def name(n):
    return Expr.ident(n)


def number(n):
    return Expr.literal(n)


tav = Tav()
tav.bind_standard()
tav.bind_table("day_name", {1: "Monday", 2: "Tuesday", 3: "Wednesday", 4: "Thursday",
                            5: "Friday", 6: "Saturday", 7: "Sunday"})

rules = [
    Statement.let("today", call("date", name("on"))),
    Statement.let("age", call("years_between", call("date", name("birth_date")), name("today"))),
    Statement.let("adult", Expr.greater_than(name("age"), number(17))),
    Statement.let("signed_up", call("date_of", call("timestamp", name("signup")))),
    # Monthly renewal on the day of the sign-up, the first one after today.
    Statement.let("months", Expr.binary_op(
        Expr.binary_op(call("year", name("today")), "-", call("year", name("signed_up"))), "*",
        number(12))),
    Statement.let("months", Expr.binary_op(
        name("months"), "+",
        Expr.binary_op(call("month", name("today")), "-", call("month", name("signed_up"))))),
    Statement.let("renewal", call("add_months", name("signed_up"), name("months"))),
    Statement.if_(Expr.less_than(name("renewal"), name("today")),
                  [Statement.let("renewal",
                                 call("add_months", name("signed_up"),
                                      Expr.binary_op(name("months"), "+", number(1))))],
                  []),
    Statement.let("renewal_text", call("date_text", name("renewal"))),
    Statement.let("renewal_day", call("day_name", call("weekday", name("renewal")))),
    Statement.let("idle_days", Expr.binary_op(name("today"), "-",
                                              call("date", name("last_order")))),
]
program = tav.prepare(rules, ["age", "adult", "renewal_text", "renewal_day", "idle_days"])

customers = [
    {"name": "ana", "birth_date": "2008-02-29", "signup": "2023-01-31T23:30:00-02:00",
     "last_order": "2024-02-01", "on": "2024-02-28"},
    {"name": "bo", "birth_date": "1990-07-14", "signup": "2021-11-05T08:00:00Z",
     "last_order": "2023-12-24", "on": "2024-03-05"},
]
for customer, (age, adult, renewal, day, idle) in zip(customers,
                                                       program.evaluate_many(customers)):
    print(f"{customer['name']}: age {age} (adult: {adult}), renews {day} {renewal}, "
          f"last order {idle} days ago")
