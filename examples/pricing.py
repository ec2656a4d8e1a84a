"""A small pricing engine: discount rules kept as data, run by Tav.

The rules below could come from a configuration file or a database. They are
turned into one Tav program and prepared once, on an interpreter that holds
the standard functions and the tax rates as a table; every order is then a
record evaluated in a scope of its own (its fields the variables, nothing left
behind), and all orders go through in one call, with no Python called per
order: the table lookup and the rounding of the tax to the cent, half up as a
bill rounds, run in the native core.
"""

from tavexec import Expr, Statement, Tav

# Discount rules, applied in order: each takes `percent` off the running price
# when the order field `field` is greater than `above` (or equals `equals`).
RULES = [
    {"name": "bulk", "field": "quantity", "above": 9, "percent": 10},
    {"name": "member", "field": "member", "equals": True, "percent": 5},
]

TAX_PERCENT = {"EU": 20, "UK": 20, "US": 7}


def lit(value):
    return Expr.literal(value)


def var(name):
    return Expr.ident(name)


def build_program():
    """Compiles RULES into a list of Tav statements."""
    program = [
        Statement.let("price", Expr.binary_op(var("unit_price"), "*", var("quantity"))),
    ]
    for rule in RULES:
        if "above" in rule:
            condition = Expr.greater_than(var(rule["field"]), lit(rule["above"]))
        else:
            condition = Expr.equals(var(rule["field"]), lit(rule["equals"]))
        discounted = Expr.binary_op(
            Expr.binary_op(var("price"), "*", lit(100 - rule["percent"])), "/", lit(100)
        )
        program.append(Statement.if_(condition, [Statement.let("price", discounted)], []))
    # tax = round_half_up(price * tax_percent(region) / 100.0, 0), in cents
    percent = Expr.call("tax_percent", var("region"))
    tax = Expr.binary_op(Expr.binary_op(var("price"), "*", percent), "/", lit(100.0))
    program.append(Statement.let("tax", Expr.call("round_half_up", Expr.vector([tax, lit(0)]))))
    program.append(Statement.let("total", Expr.binary_op(var("price"), "+", var("tax"))))
    return program


ORDERS = [
    {"id": "A-1", "unit_price": 250, "quantity": 12, "member": True, "region": "EU"},
    {"id": "A-2", "unit_price": 1999, "quantity": 1, "member": False, "region": "US"},
    {"id": "A-3", "unit_price": 500, "quantity": 3, "member": True, "region": "UK"},
    {"id": "A-4", "unit_price": 500, "quantity": "three", "member": False, "region": "UK"},
]


def main():
    engine = Tav()  # shared by every order
    engine.bind_standard(["round_half_up"])
    engine.bind_table("tax_percent", TAX_PERCENT)
    pricing = engine.prepare(build_program(), ["total"], max_steps=10_000)
    print("Order A-4 gives its quantity as text and is meant to be rejected; the module")
    print("also writes a report of that fault to standard error.", flush=True)
    results = pricing.evaluate_many(ORDERS, faults="collect")
    for order, result in zip(ORDERS, results):
        if isinstance(result, BaseException):  # the order's FaultException
            print(f"order {order['id']}: rejected: {result}")
        else:
            (total,) = result
            print(f"order {order['id']}: {total / 100:.2f}")


if __name__ == "__main__":
    main()
