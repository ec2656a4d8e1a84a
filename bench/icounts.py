"""icounts.py: instructions executed per operation, counted by callgrind, for
the Build, Run, Get, Rules and Tav() measures, tavexec and its peers alike.

Times on a shared machine drift from run to run; instruction counts do not, so
they are the figures to judge a change to the module by. run.py calls
`measure()`, which starts this file again as a child process under
`valgrind --tool=callgrind` with instrumentation and collection off. The child
sets up each measure's operations as run.py times them (the same programs and
timeit statements), warms each one up, and then runs it between two marks
(cgmark.c) that zero the counters, turn collection on, turn it off and write
the counts under the operation's label. `measure()` reads the files back and
divides by the operations run. Garbage collection is off while counting, as
timeit turns it off while timing.

    python bench/icounts.py                # prints the counts (needs valgrind)
    python bench/icounts.py run build      # the counts of the workloads named
"""

from __future__ import annotations

import gc
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import timeit
from pathlib import Path
from typing import Any

BENCH = Path(__file__).resolve().parent
# bench/ for the workloads, tests/ for the reference model that the tests share
sys.path[:0] = [str(BENCH), str(BENCH.parent / "tests")]

import rules  # noqa: E402
from reference_model import nodes, programs  # noqa: E402
from systems import c_extension, noop_builtin, optional_module  # noqa: E402

from tavexec import Expr, Statement, Tav  # noqa: E402

# (workload, operation, [(system, timeit statement, namespace, executions,
# operations per execution)]) is what the child's `plan()` gives; the first
# system of each measure is tavexec, the others its peers. A measure whose
# operation is small next to timeit's own loop also counts the loop step
# alone (system LOOP_STEP), which `measure()` takes off the others' counts.
LOOP_STEP = "loop step"

Plan = list[tuple[str, str, list[tuple[str, str, dict[str, Any], int, int]]]]

# The workloads counted, by the names run.py's --only gives them.
WORKLOADS = ("build", "run", "readback", "rules", "records", "interpreters")


def plan(only: list[str] | None = None) -> Plan:
    """The operations to count, set up in this process: of every workload, or
    of those named in `only` (names of WORKLOADS)."""
    out: Plan = []
    if only is None or "build" in only:
        _plan_build(out)
    if only is None or "run" in only:
        _plan_run(out)
    if only is None or "readback" in only:
        _plan_readback(out)
    if only is None or "rules" in only:
        _plan_rules(out)
    if only is None or "records" in only:
        _plan_records(out)
    if only is None or "interpreters" in only:
        _plan_interpreters(out)
    return out


def _plan_build(out: Plan) -> None:
    E = Expr
    tree = programs.make_tree(1000)
    build, calls = programs.compile_build_function(tree)
    noop, _ = noop_builtin()
    builders = (E.literal, E.ident, E.binary_op, E.equals, E.not_, E.greater_than,
                E.less_than, E.call, E.vector)
    dataclasses = (nodes.Literal, nodes.Ident, nodes.BinaryOp, nodes.Equals, nodes.Not,
                   nodes.GreaterThan, nodes.LessThan, nodes.Call, nodes.Vector)
    out.append(("Build", f"builder call ({calls:,} per tree, tree dropped)", [
        (system, "build(*c)", {"build": build, "c": c}, 3, calls)
        for system, c in (("tavexec", builders), ("no-op C builtin", (noop,) * len(builders)),
                          ("slots dataclasses", dataclasses))]))


def _plan_run(out: Plan) -> None:
    lupa = optional_module("lupa.lua54")
    stmts = programs.make_run_program(1000)
    t = Tav()
    prog = programs.tav_statements(stmts, Expr, Statement)
    t.run(prog)
    systems = [("tavexec", "run(prog)", {"run": t.run, "prog": prog}, 5, 1)]
    if lupa is not None:
        lua = lupa.LuaRuntime()
        chunk = lua.compile(programs.lua_source(stmts))
        chunk()
        names = programs.bound_names(stmts)
        assert all(t.get(k) == lua.globals()[k] for k in names)
        systems.append(("lupa (Lua 5.4)", "chunk()", {"chunk": chunk}, 5, 1))
    out.append(("Run", "one run of the 1,000-Let program", systems))


def _plan_readback(out: Plan) -> None:
    value = 1_234_567_890_123
    g = Tav()
    g.run([Statement.let("i", Expr.literal(value))])
    d = {"i": value}
    assert g.get("i") == d.get("i") == value
    out.append(("Read-back", "get of an Int", [
        ("tavexec", "g('i')", {"g": g.get}, 20_000, 1),
        ("dict.get", "g('i')", {"g": d.get}, 20_000, 1),
        (LOOP_STEP, "pass", {}, 20_000, 1)]))


def _plan_rules(out: Plan) -> None:
    lupa = optional_module("lupa.lua54")
    orders = rules.make_orders(200)
    want = [rules.reference(o) for o in orders]
    tav_rules = rules.TavRules(Expr, Statement, Tav)
    assert [tav_rules.evaluate(o) for o in orders] == want
    loop = "for o in orders: ev(o)"
    peers: list[tuple[str, str, dict[str, Any], int, int]] = []
    if lupa is not None:
        lua_rules = rules.LuaRules(lupa)
        assert [lua_rules.evaluate(*o) for o in orders] == want
        assert [lua_rules.evaluate_globals(o) for o in orders] == want
        peers.append(("lupa (Lua 5.4)", "for o in orders: ev(*o)",
                      {"orders": orders, "ev": lua_rules.evaluate}, 1, len(orders)))
        peers.append(("lupa on globals", loop,
                      {"orders": orders, "ev": lua_rules.evaluate_globals}, 1, len(orders)))
    simpleeval = optional_module("simpleeval")
    if simpleeval is not None:
        se = rules.SimpleEvalRules(simpleeval)
        assert [se.evaluate(o) for o in orders] == want
        peers.append(("simpleeval", loop, {"orders": orders, "ev": se.evaluate}, 1,
                      len(orders)))
    out.append(("Rules", "one order: bind, run, read", [
        ("tavexec", loop, {"orders": orders, "ev": tav_rules.evaluate}, 1, len(orders)),
        *peers]))
    # where one order's count goes: its lets made, the run, the reads
    let, literal, inputs = Statement.let, Expr.literal, rules.INPUTS
    lets = [[let(k, literal(v)) for k, v in zip(inputs, o)] for o in orders]
    parts = [
        ("its 10 lets made", "for o in orders: [let(k, lit(v)) for k, v in zip(inputs, o)]",
         {"orders": orders, "let": let, "lit": literal, "inputs": inputs}),
        ("the run", "for s in lets: run(s + r)",
         {"lets": lets, "run": tav_rules.tav.run, "r": tav_rules.rules}),
        ("its 4 gets", "for o in orders: g('total'); g('discount'); g('shipping'); g('review')",
         {"orders": orders, "g": tav_rules.tav.get}),
    ]
    for part, stmt, namespace in parts:
        out.append(("Rules", f"of one order: {part}",
                    [("tavexec", stmt, namespace, 1, len(orders))]))
    out.append(("Rules", "one order on a fresh Tav()", [
        ("tavexec", loop, {"orders": orders, "ev": tav_rules.evaluate_fresh}, 1, len(orders)),
        *peers[:1]]))


def _plan_records(out: Plan) -> None:
    import workload_records

    lupa = optional_module("lupa.lua54")
    orders = rules.make_orders(200)
    want = [rules.reference(o) for o in orders]
    records = [dict(zip(rules.INPUTS, o)) for o in orders]
    plain = workload_records.prepared_rules()
    budgeted = workload_records.prepared_rules(**workload_records.GENEROUS)
    assert [plain.evaluate(r) for r in records] == want == budgeted.evaluate_many(records)
    loop = "for r in records: ev(r)"
    peers: list[tuple[str, str, dict[str, Any], int, int]] = []
    if lupa is not None:
        lua_rules = rules.LuaRules(lupa)
        peers.append(("lupa (Lua 5.4)", "for o in orders: ev(*o)",
                      {"orders": orders, "ev": lua_rules.evaluate}, 1, len(orders)))
    out.append(("Records", "one order through evaluate", [
        ("tavexec", loop, {"records": records, "ev": plain.evaluate}, 1, len(orders)), *peers]))
    floor = workload_records.rules_in_c()
    if floor is not None:
        assert floor(records, rules.carrier_fee, rules.tax_rate) == want
        peers.append(("the rules in C", "f(records, a, b)",
                      {"f": floor, "records": records, "a": rules.carrier_fee,
                       "b": rules.tax_rate}, 1, len(orders)))
    out.append(("Records", "one order in evaluate_many", [
        ("tavexec", "many(records)", {"records": records, "many": plain.evaluate_many}, 1,
         len(orders)), *peers]))
    out.append(("Records", "one order through evaluate, budgets not reached", [
        ("tavexec", loop, {"records": records, "ev": budgeted.evaluate}, 1, len(orders))]))
    prepared, record, python = workload_records.pass_through()
    out.append(("Records", "evaluate of 10 inputs to 4 results", [
        ("tavexec", "ev(r)", {"ev": prepared.evaluate, "r": record}, 2_000, 1),
        ("Python function", "ev(r)", {"ev": python, "r": record}, 2_000, 1),
        (LOOP_STEP, "pass", {}, 2_000, 1)]))
    prepared, columns, dicts = workload_records.columns_and_records(100_000)
    out.append(("Records", "a record in evaluate_many, columns (no callbacks)", [
        ("tavexec", "many(c)", {"many": prepared.evaluate_many, "c": columns}, 1, 100_000),
        ("records as dicts", "many(r)", {"many": prepared.evaluate_many, "r": dicts}, 1, 100_000)]))


def _plan_interpreters(out: Plan) -> None:
    out.append(("Tav()", "make and drop one", [
        ("tavexec", "Tav()", {"Tav": Tav}, 2_000, 1),
        ("dict()", "dict()", {}, 2_000, 1),
        (LOOP_STEP, "pass", {}, 2_000, 1)]))


def child(outdir: Path, only: list[str] | None = None) -> None:
    """Counts every planned operation (see plan); writes what each label stands for."""
    cgmark = c_extension("cgmark.c", "_benchcgmark")
    labels = {}
    for workload, operation, systems in plan(only):
        for system, stmt, namespace, number, per_op in systems:
            timer = timeit.Timer(stmt, globals=namespace)
            timer.timeit(2)  # warm-up: lazily made objects, specialized bytecode
            label = f"{workload}|{operation}|{system}"
            gc.collect()
            gc.disable()
            cgmark.start()
            timer.timeit(number)
            cgmark.stop(label)
            gc.enable()
            labels[label] = {"workload": workload, "operation": operation, "system": system,
                             "operations": number * per_op}
    (outdir / "labels.json").write_text(json.dumps(labels))


# ---- the parent side ---------------------------------------------------------------


_TRIGGER = re.compile(r"^desc: Trigger: Client Request: (.*)$", re.M)
_TOTALS = re.compile(r"^(?:totals|summary): (\d+)", re.M)


def measure(only: list[str] | None = None) -> tuple[list[dict[str, Any]] | None, str]:
    """Instructions per operation of every planned measure (of the workloads
    in `only`, when given), as a list of {workload, operation, counts: {system:
    Ir per operation}} in plan order; or None and the reason they could not be
    counted."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None, "valgrind is not installed (make bench installs it from Debian)"
    try:
        c_extension("cgmark.c", "_benchcgmark")
    except (RuntimeError, ImportError) as e:
        return None, f"the callgrind marks cannot be built: {e}"
    with tempfile.TemporaryDirectory(prefix="tav-icounts-") as tmp:
        outdir = Path(tmp)
        cmd = [valgrind, "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
               f"--callgrind-out-file={outdir / 'cg.out'}", sys.executable, __file__,
               "--child", str(outdir), *(only or [])]
        # a fixed str hash seed keeps Python's dict probing the same from run to run
        proc = subprocess.run(cmd, capture_output=True, text=True,
                              env=dict(os.environ, PYTHONHASHSEED="0"))
        if proc.returncode != 0:
            tail = "; ".join(proc.stderr.strip().splitlines()[-3:])
            return None, f"the counting run failed: {tail}"
        labels = json.loads((outdir / "labels.json").read_text())
        counts: dict[str, int] = {}
        for f in outdir.glob("cg.out*"):
            text = f.read_text(errors="replace")
            trigger, totals = _TRIGGER.search(text), _TOTALS.search(text)
            if trigger and totals and trigger.group(1) in labels:
                counts[trigger.group(1)] = int(totals.group(1))
    missing = [k for k in labels if k not in counts]
    if missing:
        return None, f"callgrind wrote no counts for {', '.join(missing)}"
    return per_operation(labels, counts), ""


def per_operation(labels: dict[str, dict[str, Any]],
                  counts: dict[str, int]) -> list[dict[str, Any]]:
    """The counts of each label divided by its operations, grouped by measure
    in plan order, with the loop step taken off where it was counted."""
    out: list[dict[str, Any]] = []
    for label, info in labels.items():
        if not out or out[-1]["operation"] != info["operation"]:
            out.append({"workload": info["workload"], "operation": info["operation"],
                        "counts": {}})
        out[-1]["counts"][info["system"]] = counts[label] / info["operations"]
    for m in out:
        step = m["counts"].pop(LOOP_STEP, None)
        if step is not None:
            m["counts"] = {k: v - step for k, v in m["counts"].items()}
            m["operation"] += f" (less timeit's loop step, {step:.0f} Ir)"
    return out


def main() -> None:
    if len(sys.argv) >= 3 and sys.argv[1] == "--child":
        child(Path(sys.argv[2]), sys.argv[3:] or None)
        return
    import argparse

    import report

    parser = argparse.ArgumentParser(
        description="Instructions executed per operation, counted by callgrind.")
    parser.add_argument("workloads", nargs="*", metavar="WORKLOAD",
                        help=f"the workloads to count: {', '.join(WORKLOADS)} (default: all)")
    args = parser.parse_args()
    unknown = [w for w in args.workloads if w not in WORKLOADS]
    if unknown:
        parser.error(f"no workload {', '.join(unknown)}; the workloads: {', '.join(WORKLOADS)}")
    counts, reason = measure(args.workloads or None)
    print(report.icount_table(counts) if counts is not None else f"unavailable: {reason}")


if __name__ == "__main__":
    main()
