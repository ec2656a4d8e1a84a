"""workload_standard.py: the Standard workload, native standard functions.

One row: the cost of a call of the standard function `abs` against a bound
Python function doing the same (`def py_abs(x): return abs(x)`), per call.
Both run the same program of 10,000 statements `let r = abs(x)` in one `run`;
the cost of a call is the time of such a statement less that of the same
statement without the call (`let r = x`, timed beside them), as the Callbacks
row of run.py measures a callback's overhead. The note gives the whole
statements' times too.
"""

from __future__ import annotations

from report import Row, fmt_time
from timing import Case, compare

from tavexec import Expr, Statement, Tav

CALLS = 10_000


def py_abs(x: int) -> int:
    return abs(x)


def _program(call: bool) -> list[Statement]:
    value = Expr.call("abs", Expr.ident("x")) if call else Expr.ident("x")
    return [Statement.let("x", Expr.literal(-7))] + [Statement.let("r", value)] * CALLS


def workload() -> list[Row]:
    program = _program(call=True)
    plain = _program(call=False)
    native = Tav()
    native.bind_standard(["abs"])
    python = Tav()
    python.run([Statement.fn("abs", py_abs)])
    for t in (native, python):
        t.run(program)
        assert t.get("r") == 7, "the two programs differ"
    res = compare({
        "standard": Case("run(prog)", {"run": native.run, "prog": program}, per_op=CALLS),
        "python": Case("run(prog)", {"run": python.run, "prog": program}, per_op=CALLS),
        "no call": Case("run(prog)", {"run": native.run, "prog": plain}, per_op=CALLS),
    })
    base = res["no call"].median
    whole_tav, whole_other = res["standard"].median, res["python"].median
    tav, other = whole_tav - base, whole_other - base
    note = (f"call = statement `let r = abs(x)` - statement `let r = x` ({fmt_time(base)}); "
            f"whole statements: standard {fmt_time(whole_tav)}, bound Python function "
            f"{fmt_time(whole_other)} ({whole_tav / whole_other:.3f}x)")
    return [Row("Standard", "abs call vs bound Python function, per call", fmt_time(tav),
                fmt_time(other), tav / other, ("<=", 0.2), note=note,
                data={k: v.as_json() for k, v in res.items()})]


if __name__ == "__main__":
    for row in workload():
        print(row.workload, row.measure, row.tav, row.other, row.ratio_text(), row.status, row.note)
