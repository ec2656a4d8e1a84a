"""rules_standard.py: the checkout rules of rules.py written with standard
functions and tables in place of the Python functions, and each system's form
of them.

What changes against rules.RULES:

- `carrier_fee(weight)`, a Python function, becomes the expression
  `450 + max([0, weight - 251]) / 250 * 120` over the standard function `max`
  (Tav's `/` truncates toward zero, which on non-negative Ints is the
  function's `//`: up to 500 g nothing is added, then 1.20 per started 250 g);
- `tax_rate(region)` is looked up in a table bound with `Tav.bind_table`
  (no default: an unknown region faults, as the Python function raises);
- the nested `if` that gives a percentage per customer tier becomes a second
  table, `tier_discount`, whose default (0) covers every other tier.

Lua gets the same helpers written as a Lua user would: Lua tables indexed
directly (`or 0` for the default) and `math.max` held in a local. polars gets
the same rules as expressions (`replace_strict` for the tables, `clip` for
the max). Every form is checked against the reference walker, and the
walker's outputs for this form against those of rules.RULES, on every order
before any timing.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import rules
from reference_model import nodes, programs
from reference_model.nodes import Call, Equals, Ident, If, Let, Vector
from rules import INPUTS, OUTPUTS, TAX_BASIS_POINTS, L, V, _add, _div, _mul, _sub

# Discount percentage by customer tier; any other tier gets none.
TIER_DISCOUNT = {"gold": 10, "silver": 5}
TIER_DEFAULT = 0

CARRIER_FEE = _add(L(450), _mul(_div(Call("max", Vector([L(0), _sub(V("weight"), L(251))])),
                                     L(250)), L(120)))


def _standard_form(stmt: Any) -> Any:
    """One statement of rules.RULES with its Python function or its tier
    lookup replaced; any other statement as it is."""
    if stmt == Let("fee", Call("carrier_fee", V("weight"))):
        return Let("fee", CARRIER_FEE)
    if type(stmt) is If and stmt.condition == Equals(V("tier"), L("gold")):
        return Let("tier_pct", Call("tier_discount", V("tier")))
    return stmt


RULES: list = [_standard_form(s) for s in rules.RULES]
# both replacements found; tax_rate keeps its name, the table bound in its
# place answering the same calls
assert sum(a is not b for a, b in zip(RULES, rules.RULES)) == 2, "rules.RULES changed shape"

# What the reference walker calls for each standard function and table.
WALKER_FUNCTIONS = {
    "max": max,
    "tax_rate": TAX_BASIS_POINTS.__getitem__,
    "tier_discount": lambda tier: TIER_DISCOUNT.get(tier, TIER_DEFAULT),
}


def tav_carrier_fee(E: Any) -> Any:
    """The expression that replaces carrier_fee, made with the builders of `E`."""
    return programs.tav_expr(CARRIER_FEE, E)


def walker_carrier_fee(weight: int) -> Any:
    """The same expression's value for `weight`, by the reference walker."""
    return nodes.evaluate(CARRIER_FEE, {"weight": weight, **WALKER_FUNCTIONS})


def reference(order: tuple) -> tuple:
    """The outputs for one order, by the reference walker."""
    env: dict[str, Any] = dict(zip(INPUTS, order), **WALKER_FUNCTIONS)
    nodes.execute(RULES, env)
    return tuple(env[k] for k in OUTPUTS)


# ---- tavexec --------------------------------------------------------------------


def bind_helpers(tav: Any) -> None:
    """Binds what the rules call: the standard function `max` and the two tables."""
    tav.bind_standard(["max"])
    tav.bind_table("tax_rate", TAX_BASIS_POINTS)
    tav.bind_table("tier_discount", TIER_DISCOUNT, default=TIER_DEFAULT)


def prepared(E: Any, S: Any, Tav: Any, **limits: Any) -> Any:
    """The rules prepared on an interpreter holding their helpers, no Python
    function among them."""
    tav = Tav()
    bind_helpers(tav)
    return tav.prepare(programs.tav_statements(RULES, E, S), list(OUTPUTS), **limits)


# ---- Lua ------------------------------------------------------------------------

LUA_PRELUDE = (
    "local max = math.max\n"
    "local TAX_RATE = {" + ", ".join(f"{k} = {v}" for k, v in TAX_BASIS_POINTS.items()) + "}\n"
    "local TIER_DISCOUNT = {" + ", ".join(f"{k} = {v}" for k, v in TIER_DISCOUNT.items())
    + "}\n"
)


def _lua_call(call: Call) -> str:
    """The Lua text of a call of a helper: a table indexed, or math.max with
    the vector's items as its arguments."""
    if call.name == "max":
        return f"max({', '.join(programs.lua_expr(_lua_nodes(x)) for x in call.argument.items)})"
    key = programs.lua_expr(_lua_nodes(call.argument))
    if call.name == "tax_rate":
        return f"TAX_RATE[{key}]"
    if call.name == "tier_discount":
        return f"(TIER_DISCOUNT[{key}] or {TIER_DEFAULT})"
    raise ValueError(f"no Lua form for {call.name}")


def _lua_nodes(node: Any) -> Any:
    """The node tree with each helper call replaced by an Ident holding its Lua
    text, which programs.lua_source then writes as it is."""
    if type(node) is Call:
        return Ident(_lua_call(node))
    if type(node) is list:
        return [_lua_nodes(n) for n in node]
    if dataclasses.is_dataclass(node) and not isinstance(node, type):
        return dataclasses.replace(node, **{f.name: _lua_nodes(getattr(node, f.name))
                                            for f in dataclasses.fields(node)
                                            if f.name not in ("name", "value", "op")})
    return node


def lua_source() -> str:
    """A Lua chunk returning the rules as one function, as rules.lua_source
    does (the order's values its arguments, every other name a local, the
    outputs its results), the helpers as locals of the chunk."""
    names = [n for n in programs.bound_names(RULES) if n not in INPUTS]
    return (f"{LUA_PRELUDE}return function({', '.join(INPUTS)})\n"
            f"local {', '.join(names)}\n{programs.lua_source(_lua_nodes(RULES))}\n"
            f"return {', '.join(OUTPUTS)}\nend\n")


class LuaStandardRules:
    """The rules in Lua 5.4 through lupa: `evaluate(*order)`."""

    def __init__(self, lupa_lua54: Any) -> None:
        self.lua = lupa_lua54.LuaRuntime()
        self.evaluate = self.lua.execute(lua_source())


# ---- Arrow and polars ---------------------------------------------------------------


def arrow_orders(pa: Any, np: Any, n: int, seed: int = 4) -> Any:
    """A pyarrow Table of `n` orders, one column per input, drawn with numpy
    from the same ranges and choices as rules.make_orders (which makes Python
    tuples, too slow and large for a million rows)."""
    rng = np.random.default_rng(seed)

    def pick(choices: tuple) -> Any:
        return rng.choice(np.array(choices), n)

    return pa.table({
        "subtotal": rng.integers(500, 60_001, n),
        "items": rng.integers(1, 16, n),
        "weight": rng.integers(100, 5_001, n),
        "tier": pa.array(pick(("standard", "standard", "silver", "gold"))),
        "years": rng.integers(0, 11, n),
        "express": rng.random(n) < 0.3,
        "region": pa.array(pick(("domestic", "domestic", "domestic", "eu", "intl"))),
        "coupon": pick((0, 0, 0, 5, 10)).astype(np.int64),
        "orders": pick((0, 1, 3, 8, 25)).astype(np.int64),
        "chargebacks": pick((0, 0, 0, 0, 0, 0, 1, 2)).astype(np.int64),
    })


def polars_rules(pl: Any, frame: Any) -> Any:
    """The rules as polars expressions over a DataFrame of orders: a
    DataFrame of the four outputs (Int64, Int64, Int64, Boolean). Lazy, so
    that polars evaluates each named step once."""
    c = pl.col
    zone_home = c("zone") == 1
    first_orders = c("orders") < 2
    return (
        frame.lazy()
        .with_columns(
            pct=(c("tier").replace_strict(TIER_DISCOUNT, default=TIER_DEFAULT,
                                          return_dtype=pl.Int64)
                 + pl.when(c("years") > 4).then(3).otherwise(0)
                 + pl.when(c("items") > 9).then(4).otherwise(0)
                 + c("coupon")).clip(upper_bound=15),
            fee=450 + (c("weight") - 251).clip(lower_bound=0) // 250 * 120,
            zone=c("region").replace_strict({"domestic": 1, "eu": 2}, default=4,
                                            return_dtype=pl.Int64),
            rate=c("region").replace_strict(TAX_BASIS_POINTS, return_dtype=pl.Int64),
        )
        .with_columns(discount=c("subtotal") * c("pct") // 100)
        .with_columns(net=c("subtotal") - c("discount"))
        .with_columns(shipping=pl.when(zone_home & (c("net") > 7500)).then(0)
                      .when(zone_home).then(c("fee"))
                      .otherwise(c("fee") * c("zone"))
                      + pl.when(c("express")).then(900 * c("zone")).otherwise(0))
        .with_columns(total=c("net") + c("shipping")
                      + (c("net") + c("shipping")) * c("rate") // 10000)
        .select(
            c("total").cast(pl.Int64), c("discount").cast(pl.Int64),
            c("shipping").cast(pl.Int64),
            review=(c("chargebacks") * 30
                    + pl.when(first_orders).then(20).otherwise(0)
                    + pl.when(~zone_home).then(10).otherwise(0)
                    + pl.when(c("total") > 40000).then(25).otherwise(0)
                    + pl.when(c("express") & first_orders).then(15).otherwise(0)) > 45,
        )
        .collect()
    )
