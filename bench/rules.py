"""rules.py: the Rules workload: a web shop's checkout rules (discount,
shipping, tax and a fraud-review flag) evaluated once per order, the orders
they run on, and each system's per-order evaluation.

The rule set is written once as plain node objects (reference_model.nodes),
the way the shop keeps it; tavexec, Lua (through lupa) and simpleeval each
get their own form of it, made by the translators of reference_model.programs.
Every form takes one order (a tuple of INPUTS) and returns the four OUTPUTS,
and every form's outputs are checked against the reference walker's on every
order before timing.

All arithmetic is on non-negative Ints (money in cents, percentages, basis
points), where Tav's division (toward zero), Python's `//` and Lua's `//`
agree, and no value comes near 2^31.
"""

from __future__ import annotations

import random
from typing import Any, Callable

from reference_model import nodes, programs
from reference_model.nodes import BinaryOp, Call, Equals, GreaterThan, Ident, If, LessThan, Let, Literal, Not

# One order: the values bound before the rules run, in this order.
INPUTS = ("subtotal", "items", "weight", "tier", "years", "express", "region", "coupon",
          "orders", "chargebacks")
# What the shop reads back after the rules ran.
OUTPUTS = ("total", "discount", "shipping", "review")

TAX_BASIS_POINTS = {"domestic": 2000, "eu": 1900, "intl": 0}


def carrier_fee(weight: int) -> int:
    """The carrier's fee in cents: 4.50 up to 500 g, 1.20 more per started 250 g."""
    if weight <= 500:
        return 450
    return 450 + (weight - 500 + 249) // 250 * 120


def tax_rate(region: str) -> int:
    """Sales tax of a region in basis points."""
    return TAX_BASIS_POINTS[region]


CALLBACKS: dict[str, Callable[[Any], Any]] = {"carrier_fee": carrier_fee, "tax_rate": tax_rate}

# ---- the rule set --------------------------------------------------------------

V, L = Ident, Literal


def _add(a: Any, b: Any) -> BinaryOp:
    return BinaryOp(a, "+", b)


def _sub(a: Any, b: Any) -> BinaryOp:
    return BinaryOp(a, "-", b)


def _mul(a: Any, b: Any) -> BinaryOp:
    return BinaryOp(a, "*", b)


def _div(a: Any, b: Any) -> BinaryOp:
    return BinaryOp(a, "/", b)


def _is(name: str, value: Any) -> Equals:
    return Equals(V(name), L(value))


RULES: list = [
    # discount: a percentage for the customer's tier, loyalty (more than 4
    # years), volume (more than 9 items) and the coupon, at most 15 %
    If(_is("tier", "gold"), [Let("tier_pct", L(10))],
       [If(_is("tier", "silver"), [Let("tier_pct", L(5))], [Let("tier_pct", L(0))])]),
    If(GreaterThan(V("years"), L(4)), [Let("loyal_pct", L(3))], [Let("loyal_pct", L(0))]),
    If(GreaterThan(V("items"), L(9)), [Let("volume_pct", L(4))], [Let("volume_pct", L(0))]),
    Let("pct", _add(_add(V("tier_pct"), V("loyal_pct")), _add(V("volume_pct"), V("coupon")))),
    If(GreaterThan(V("pct"), L(15)), [Let("pct", L(15))], []),
    Let("discount", _div(_mul(V("subtotal"), V("pct")), L(100))),
    Let("net", _sub(V("subtotal"), V("discount"))),
    # shipping: the carrier's fee by weight, times the zone; free at home
    # above 75.00; express adds 9.00 per zone
    Let("fee", Call("carrier_fee", V("weight"))),
    If(_is("region", "domestic"), [Let("zone", L(1))],
       [If(_is("region", "eu"), [Let("zone", L(2))], [Let("zone", L(4))])]),
    If(_is("zone", 1),
       [If(GreaterThan(V("net"), L(7500)), [Let("shipping", L(0))], [Let("shipping", V("fee"))])],
       [Let("shipping", _mul(V("fee"), V("zone")))]),
    If(V("express"), [Let("shipping", _add(V("shipping"), _mul(L(900), V("zone"))))], []),
    # tax on goods and shipping, by region
    Let("tax", _div(_mul(_add(V("net"), V("shipping")), Call("tax_rate", V("region"))),
                    L(10000))),
    Let("total", _add(_add(V("net"), V("shipping")), V("tax"))),
    # fraud review: past chargebacks, new customers, abroad, large totals,
    # new customers paying for express
    Let("risk", _mul(V("chargebacks"), L(30))),
    If(LessThan(V("orders"), L(2)), [Let("risk", _add(V("risk"), L(20)))], []),
    If(Not(_is("zone", 1)), [Let("risk", _add(V("risk"), L(10)))], []),
    If(GreaterThan(V("total"), L(40000)), [Let("risk", _add(V("risk"), L(25)))], []),
    If(V("express"),
       [If(LessThan(V("orders"), L(2)), [Let("risk", _add(V("risk"), L(15)))], [])], []),
    Let("review", GreaterThan(V("risk"), L(45))),
]


def make_orders(n: int, seed: int = 4) -> list[tuple]:
    """`n` orders (tuples in INPUTS order) that take every branch of the rules."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        out.append((
            rng.randint(500, 60_000),  # subtotal, cents
            rng.randint(1, 15),  # items
            rng.randint(100, 5_000),  # weight, grams
            rng.choice(("standard", "standard", "silver", "gold")),  # tier
            rng.randint(0, 10),  # years a customer
            rng.random() < 0.3,  # express
            rng.choice(("domestic", "domestic", "domestic", "eu", "intl")),  # region
            rng.choice((0, 0, 0, 5, 10)),  # coupon, percent
            rng.choice((0, 1, 3, 8, 25)),  # earlier orders
            rng.choice((0, 0, 0, 0, 0, 0, 1, 2)),  # chargebacks
        ))
    return out


# ---- the reference ---------------------------------------------------------------


def reference(order: tuple) -> tuple:
    """The outputs for one order, by the reference walker."""
    env: dict[str, Any] = dict(zip(INPUTS, order), **CALLBACKS)
    nodes.execute(RULES, env)
    return tuple(env[k] for k in OUTPUTS)


def trace(stmts: list, env: dict, taken: set[tuple[int, bool]]) -> int:
    """Executes `stmts` like the walker; returns how many statements ran and
    adds (id of the If, branch) to `taken` for each decision."""
    count = 0
    for s in stmts:
        count += 1
        if type(s) is If:
            branch = nodes.evaluate(s.condition, env)
            taken.add((id(s), branch))
            count += trace(s.then if branch else s.otherwise, env, taken)
        else:
            env[s.name] = nodes.evaluate(s.expr, env)
    return count


def decisions(stmts: list) -> set[tuple[int, bool]]:
    """Every (id of an If, branch) pair of a rule set."""
    out: set[tuple[int, bool]] = set()
    for s in stmts:
        if type(s) is If:
            out |= {(id(s), True), (id(s), False)}
            out |= decisions(s.then) | decisions(s.otherwise)
    return out


# ---- each system's form ------------------------------------------------------------


class TavRules:
    """The rules as tavexec statements, run on one interpreter for every order:
    each order's values are bound with `let` of literals, the rules run, and
    the outputs are read with `get`. Every rule assigns its outputs on every
    path, so no value of an earlier order shows through."""

    def __init__(self, E: Any, S: Any, Tav: Any) -> None:
        self.let, self.literal = S.let, E.literal
        self.functions = [S.fn(name, f) for name, f in CALLBACKS.items()]
        self.rules = programs.tav_statements(RULES, E, S)
        self.Tav = Tav
        self.tav = Tav()
        self.tav.run(self.functions)

    def evaluate(self, order: tuple) -> tuple:
        let, literal, tav = self.let, self.literal, self.tav
        tav.run([let(k, literal(v)) for k, v in zip(INPUTS, order)] + self.rules)
        get = tav.get
        return get("total"), get("discount"), get("shipping"), get("review")

    def evaluate_fresh(self, order: tuple) -> tuple:
        """The same on a new interpreter for each order (callbacks bound anew)."""
        let, literal, tav = self.let, self.literal, self.Tav()
        tav.run(self.functions + [let(k, literal(v)) for k, v in zip(INPUTS, order)]
                + self.rules)
        get = tav.get
        return get("total"), get("discount"), get("shipping"), get("review")


def lua_source() -> str:
    """A Lua chunk returning the rules as one function: the order's values as
    its arguments, every other name a local, the outputs as its results; the
    callbacks are globals."""
    names = [n for n in programs.bound_names(RULES) if n not in INPUTS]
    body = programs.lua_source(RULES)
    return (f"return function({', '.join(INPUTS)})\n"
            f"local {', '.join(names)}\n{body}\n"
            f"return {', '.join(OUTPUTS)}\nend\n")


class LuaRules:
    """The rules in Lua 5.4 through lupa. `evaluate(*order)` calls the function
    of `lua_source()`; `evaluate_globals(order)` works as tavexec does: the
    order's values set as globals from Python, the rules run as a chunk on
    globals, the outputs read back from the globals."""

    def __init__(self, lupa_lua54: Any) -> None:
        lua = lupa_lua54.LuaRuntime()
        g = lua.globals()
        for name, f in CALLBACKS.items():
            g[name] = f
        self.lua, self.globals = lua, g
        self.evaluate = lua.execute(lua_source())
        self.chunk = lua.compile(programs.lua_source(RULES))

    def evaluate_globals(self, order: tuple) -> tuple:
        g = self.globals
        for k, v in zip(INPUTS, order):
            g[k] = v
        self.chunk()
        return g.total, g.discount, g.shipping, g.review


class SimpleEvalRules:
    """The rules in simpleeval, each expression parsed once; the order's values
    go into its names table, the outputs are read from it."""

    def __init__(self, simpleeval: Any) -> None:
        self.program = programs.SimpleEvalProgram(simpleeval, RULES, functions=CALLBACKS)
        self.names = self.program.names

    def evaluate(self, order: tuple) -> tuple:
        names = self.names
        names.update(zip(INPUTS, order))
        self.program.run()
        return names["total"], names["discount"], names["shipping"], names["review"]
