"""workload_text.py: the Text workload, Tav programs written as text.

Three rows: compiling the 1,000-statement program of the Run workload from
source text to tavexec trees, against simpleeval parsing the same
expressions; running the compiled program, against the same program built
with the builders and run in one `run` call; and parsing time per KB of text
of 10 MB against 1 KB, which stays flat when lexing and parsing are linear.
"""

from __future__ import annotations

import time
from typing import Any

from reference_model import nodes, programs
from report import Row, fmt_time
from systems import optional_module
from timing import Case, compare

import tavtext
from tavexec import Expr, Statement, Tav
from tavtext import tree as tt


def _expr(e: Any) -> Any:
    t = type(e)
    if t is nodes.Literal:
        return tt.Literal(e.value)
    if t is nodes.Ident:
        return tt.Name(e.name)
    if t is nodes.BinaryOp:
        return tt.Binary(e.op, _expr(e.left), _expr(e.right))
    if t is nodes.GreaterThan:
        return tt.Binary(">", _expr(e.left), _expr(e.right))
    if t is nodes.LessThan:
        return tt.Binary("<", _expr(e.left), _expr(e.right))
    if t is nodes.Equals:
        return tt.Binary("==", _expr(e.left), _expr(e.right))
    if t is nodes.Not:
        return tt.Unary("not", _expr(e.operand))
    if t is nodes.Call:
        return tt.Call(tt.Name(e.name), _expr(e.argument))
    raise TypeError(e)


def _statements(stmts: list) -> tuple:
    out = []
    for s in stmts:
        if type(s) is nodes.Let:
            out.append(tt.Let(tt.Name(s.name), _expr(s.expr)))
        else:
            out.append(tt.If(_expr(s.condition), _statements(s.then), _statements(s.otherwise)))
    return tuple(out)


def tav_source(stmts: list) -> str:
    """The Tav text of a program of reference_model.nodes."""
    return tavtext.format_program(tt.Program(_statements(stmts)))


def _expressions(stmts: list) -> list[str]:
    out = []
    for s in stmts:
        if type(s) is nodes.Let:
            out.append(programs.python_expr(s.expr))
        else:
            out.append(programs.python_expr(s.condition))
            out += _expressions(s.then) + _expressions(s.otherwise)
    return out


# One KB of text as authors write it: statements, comments, blank lines with
# CR LF and LF line ends, and trailing blanks.
_KB_OF_TEXT = (
    "# discount rules\r\n"
    "let total = net + net * rate;   \r\n"
    "\r\n"
    'if total > 100 and tier == "gold" { let discount = total / 10; }  # gold\n'
    "let label = `line total` + 1;\t\t\n"
    "\n"
)


def _text_of(kib: int) -> str:
    text = _KB_OF_TEXT * (1024 // len(_KB_OF_TEXT) + 1)
    return (text[: text.rindex("\n", 0, 1024) + 1] * kib)


def _seconds_per_kib(kib: int, budget: float = 2.0) -> float:
    """The fastest parse of `kib` KB of text over repeats filling about
    `budget` seconds (at least two), per KB."""
    text = _text_of(kib)
    best = float("inf")
    spent, runs = 0.0, 0
    while runs < 2 or spent < budget:
        start = time.perf_counter()
        tavtext.parse(text)
        took = time.perf_counter() - start
        best, spent, runs = min(best, took), spent + took, runs + 1
    return best / kib


def parse_scaling_row() -> Row:
    small, large = _seconds_per_kib(1), _seconds_per_kib(10 * 1024)
    return Row("Text", "parse time per KB, 10 MB vs 1 KB", fmt_time(large), fmt_time(small),
               large / small, ("<=", 2),
               note="statements, comments and blank lines with CR LF and LF line ends; "
                    "flat when lexing and parsing are linear in the text")


def workload() -> list[Row]:
    stmts = programs.make_run_program(1000)
    names = programs.bound_names(stmts)
    want: dict[str, Any] = {}
    nodes.execute(stmts, want)
    source = tav_source(stmts)
    compiled = tavtext.compile(source)
    t_text = compiled.run()
    assert {k: t_text.get(k) for k in names} == want, "the compiled program computes other values"
    rows = []

    simpleeval = optional_module("simpleeval")
    if simpleeval is None:
        rows.append(Row("Text", "compile 1,000 statements vs simpleeval parse", "-", "-", None, ("<=", 2)))
    else:
        texts = _expressions(stmts)
        evaluator = simpleeval.SimpleEval()
        res = compare({
            "tavtext": Case("compile(source)", {"compile": tavtext.compile, "source": source}),
            "simpleeval": Case("[parse(t) for t in texts]", {"parse": evaluator.parse, "texts": texts}),
        })
        tav, other = res["tavtext"].median, res["simpleeval"].median
        rows.append(Row("Text", "compile 1,000 statements vs simpleeval parse", fmt_time(tav),
                        fmt_time(other), tav / other, ("<=", 2),
                        note=f"parse and build the trees of {len(source):,} characters; simpleeval "
                             f"parses the same {len(texts):,} expressions written in Python",
                        data={k: v.as_json() for k, v in res.items()}))

    t_built = Tav()
    built = programs.tav_statements(stmts, Expr, Statement)
    t_built.run(built)
    res = compare({
        "compiled": Case("run(t)", {"run": compiled.run, "t": t_text}),
        "builders": Case("run(prog)", {"run": t_built.run, "prog": built}),
    })
    tav, other = res["compiled"].median, res["builders"].median
    rows.append(Row("Text", "run compiled text vs same program from builders", fmt_time(tav),
                    fmt_time(other), tav / other, ("<=", 1.1),
                    note="the 1,000-Let program of Run; compiled.run(tav) vs tav.run(statements)",
                    data={k: v.as_json() for k, v in res.items()}))
    rows.append(parse_scaling_row())
    return rows
