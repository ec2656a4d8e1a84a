"""Feature flags whose rules are data.

The JSON document below could come from a file or a configuration service. A
flag is on for a user when all the conditions of at least one of its rule sets
hold. The rules are compiled once into a Tav program: every flag starts off,
and each rule set becomes nested `if_` statements (one per condition) around a
`let` that switches the flag on. Each user then gets a fresh interpreter with
the user's fields bound as variables, runs the program and reads the flags back.

Tav has no `and`/`or` operators: nesting `if_` statements gives "all", and
several rule sets for one flag give "any". "!=" is `not_` around `equals`.
"""

import json

from tavexec import Expr, Statement, Tav

CONFIG = json.loads(
    """
    {
      "flags": {
        "new_checkout": [
          [["country", "==", "DE"], ["orders", ">", 3]],
          [["beta_tester", "==", true]]
        ],
        "dark_mode": [
          [["plan", "!=", "free"]]
        ],
        "senior_discount": [
          [["age", ">", 64], ["country", "==", "UK"]],
          [["age", ">", 69]]
        ],
        "trial_banner": [
          [["plan", "==", "free"], ["orders", "<", 1]]
        ]
      }
    }
    """
)

USERS = [
    {"name": "anna", "country": "DE", "orders": 5, "beta_tester": False, "plan": "free", "age": 34},
    {"name": "ben", "country": "UK", "orders": 0, "beta_tester": True, "plan": "free", "age": 66},
    {"name": "chloe", "country": "FR", "orders": 2, "beta_tester": False, "plan": "pro", "age": 71},
    {"name": "dev", "country": "US", "orders": 1, "beta_tester": False, "plan": "team", "age": 29},
]


def condition(field, op, operand):
    """One [field, op, operand] triple of the configuration as a Tav expression."""
    left, right = Expr.ident(field), Expr.literal(operand)
    if op == "==":
        return Expr.equals(left, right)
    if op == "!=":
        return Expr.not_(Expr.equals(left, right))
    if op == ">":
        return Expr.greater_than(left, right)
    if op == "<":
        return Expr.less_than(left, right)
    raise ValueError(f"unknown operator {op!r} in the configuration")


def all_of(conditions, then):
    """Statements that run `then` when every condition holds: nested ifs."""
    for triple in reversed(conditions):
        then = [Statement.if_(condition(*triple), then, [])]
    return then


def compile_flags(flags):
    """The whole configuration as one Tav program."""
    program = []
    for flag, rule_sets in flags.items():
        program.append(Statement.let(flag, Expr.literal(False)))
        for conditions in rule_sets:
            program.extend(all_of(conditions, [Statement.let(flag, Expr.literal(True))]))
    return program


def flags_for(program, user):
    tav = Tav()
    tav.run([Statement.let(field, Expr.literal(value)) for field, value in user.items()])
    tav.run(program)
    return [flag for flag in CONFIG["flags"] if tav.get(flag) is True]


def main():
    program = compile_flags(CONFIG["flags"])
    for user in USERS:
        enabled = flags_for(program, user)
        print(f"{user['name']}: {', '.join(enabled) or '-'}")


if __name__ == "__main__":
    main()
