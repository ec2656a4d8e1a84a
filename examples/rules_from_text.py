"""Discount rules stored as text (as they might be in a database), compiled
once with tavtext and run for each order; a faulty rule is reported with the
line that raised the fault."""

from tavexec import Expr, Statement, Tav
from tavtext import TavRunError, compile

RULES = """\
# discounts, in percent
let discount = 0;
if customer in ["gold", "platinum"] and total >= 100 {
    let discount = 10;
} else if total > 500 {
    let discount = 5;
}
let pay = total - total * discount / 100;
let label = "free shipping" if pay >= 50 else "standard";
"""

program = compile(RULES, "discounts.tav")
orders = [
    {"customer": "gold", "total": 120},
    {"customer": "new", "total": 600},
    {"customer": "new", "total": 40},
    {"customer": "gold", "total": "120"},
]
for order in orders:
    tav = Tav()
    tav.run([Statement.let(name, Expr.literal(value)) for name, value in order.items()])
    try:
        program.run(tav)
    except TavRunError as error:
        print(f"{order}: line {error.lineno}: {error.fault}")
        continue
    print(f"{order}: pay {tav.get('pay')}, {tav.get('label')}")
