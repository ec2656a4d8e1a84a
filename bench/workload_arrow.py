"""workload_arrow.py: the Columns workload, rules over Arrow columns.

`Prepared.evaluate_arrow` against the same work done by polars expressions and
by `evaluate_many` over columns of Python lists:

- Formulas: five results (arithmetic, an if/else tier, a comparison flag, a
  tax, a string label) over a pyarrow Table of 1,000,000 rows, in and out,
  on one thread, against the same formulas as polars expressions on one
  thread (POLARS_MAX_THREADS=1, set in the child process that times them);
  and the same call on two threads against one.
- Checkout: the Rules workload's rules with their two Python functions,
  Arrow in and out, against `evaluate_many` over columns of lists.
- pandas: a DataFrame (numpy dtypes) in, a DataFrame of the results out,
  against polars from the same DataFrame to a pandas result.
- Memory: the growth of peak RSS over the 1,000,000-row run against the
  Arrow buffers of its input and output; and 10,000,000 rows streamed from a
  RecordBatchReader to a Parquet file through the result's stream, whose
  peak RSS must stay within twice the 1,000,000-row run's.

Each timed figure is the best of seven rounds in a fresh child process (the
measures of a child taken in turn, round after round), so that one measure's
memory does not weigh on the next and a burst of other work weighs on all
alike; peak memory is the child's own high-water mark. pyarrow, polars and pandas
are extras: without them the rows are marked unavailable.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

from report import Row, fmt_bytes, fmt_time

ROWS = 1_000_000
STREAM_ROWS = 10_000_000
BENCH = Path(__file__).resolve().parent

# The formula rules and a table of their inputs, as the children build them.
SETUP = r"""
import json, os, resource, sys, time
import numpy as np
import pyarrow as pa
from tavexec import Expr as E, Statement as S, Tav

def formulas():
    sub = E.ident("subtotal")
    return Tav().prepare([
        S.let("subtotal", E.binary_op(E.ident("price"), "*", E.ident("qty"))),
        S.if_(E.greater_than(sub, E.literal(500.0)), [S.let("tier", E.literal(3))],
              [S.if_(E.greater_than(sub, E.literal(100.0)), [S.let("tier", E.literal(2))],
                     [S.let("tier", E.literal(1))])]),
        S.let("bulk", E.greater_than(E.ident("qty"), E.literal(5))),
        S.let("tax", E.binary_op(sub, "*", E.literal(0.2))),
        S.let("label", E.ident("region")),
    ], ["subtotal", "tier", "bulk", "tax", "label"])

def table(n, seed=1):
    rng = np.random.default_rng(seed)
    return pa.table({
        "price": rng.uniform(1, 100, n),
        "qty": rng.integers(1, 10, n),
        "region": pa.array(rng.choice(["north", "south", "east", "west"], n)),
    })

def best(f, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)

def peak():
    # The high-water mark of this process's own memory: ru_maxrss would carry
    # the parent's over the exec (a bench run that ran Dask before is large).
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def buffers(t):
    return sum(b.size for col in t.columns for chunk in col.chunks
               for b in chunk.buffers() if b is not None)
"""

TIMES = SETUP + r"""
import polars as pl
n = int(sys.argv[1])
t = table(n)
p = formulas()
sub = pl.col("price") * pl.col("qty")
def polars_formulas(frame):
    return frame.select(
        subtotal=sub,
        tier=pl.when(sub > 500.0).then(3).when(sub > 100.0).then(2).otherwise(1),
        bulk=pl.col("qty") > 5, tax=sub * 0.2, label=pl.col("region"))
assert polars_formulas(pl.from_arrow(t)).height == n
frame = t.to_pandas()
frame["region"] = frame["region"].astype(object)
# The measures taken in turn, round after round, each the best of its
# rounds: a burst of other work on the machine weighs on all of them alike.
measures = {
    "one": lambda: pa.table(p.evaluate_arrow(t, threads=1)),
    "two": lambda: pa.table(p.evaluate_arrow(t, threads=2)),
    "polars": lambda: polars_formulas(pl.from_arrow(t)).to_arrow(),
    "pandas_tav": lambda: pa.table(p.evaluate_arrow(frame, threads=1)).to_pandas(),
    "pandas_polars": lambda: polars_formulas(pl.from_pandas(frame)).to_pandas(),
}
times = {name: [] for name in measures}
for _ in range(7):
    for name, f in measures.items():
        times[name].append(best(f, repeat=1))
print(json.dumps({name: min(ts) for name, ts in times.items()}))
"""

CHECKOUT = SETUP + r"""
sys.path[:0] = [sys.argv[2], os.path.join(os.path.dirname(sys.argv[2]), "tests")]
import rules
from reference_model import programs
n = int(sys.argv[1])
orders = rules.make_orders(n)
columns = {name: [o[i] for o in orders] for i, name in enumerate(rules.INPUTS)}
tav = Tav()
tav.run([S.fn(name, f) for name, f in rules.CALLBACKS.items()])
p = tav.prepare(programs.tav_statements(rules.RULES, E, S), list(rules.OUTPUTS))
arrow = pa.table(columns)
want = p.evaluate_many(columns)
got = pa.table(p.evaluate_arrow(arrow, threads=1))
assert [tuple(r[k] for k in rules.OUTPUTS) for r in got.to_pylist()] == want
many = best(lambda: p.evaluate_many(columns))
arr = best(lambda: pa.table(p.evaluate_arrow(arrow, threads=1)))
print(json.dumps({"many": many, "arrow": arr}))
"""

MEMORY = SETUP + r"""
n = int(sys.argv[1])
t = table(n)
p = formulas()
before = peak()
out = pa.table(p.evaluate_arrow(t, threads=1))
print(json.dumps({"growth": peak() - before, "buffers": buffers(t) + buffers(out),
                  "peak": peak()}))
"""

STREAM = SETUP + r"""
import pyarrow.parquet as pq, tempfile
n = int(sys.argv[1])
p = formulas()
schema = table(1).schema
def batches():
    for i in range(n // 100_000):
        yield from table(100_000, seed=i).to_batches()
result = p.evaluate_arrow(pa.RecordBatchReader.from_batches(schema, batches()), threads=1)
reader = pa.RecordBatchReader.from_stream(result)
rows = 0
with tempfile.TemporaryDirectory() as folder:
    with pq.ParquetWriter(os.path.join(folder, "out.parquet"), reader.schema) as writer:
        for batch in reader:
            rows += batch.num_rows
            writer.write_batch(batch)
assert rows == n
print(json.dumps({"peak": peak()}))
"""


# numpy (which makes the tables) starts BLAS threads that spin on the cores
# for a while after each call: they would take the cores from the threads
# measured. None of the measures uses BLAS.
QUIET_BLAS = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


def _child(code: str, *args: str, env: dict[str, str] | None = None) -> dict:
    import os
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=1800,
                          env=dict(os.environ, **QUIET_BLAS, **(env or {})))
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def workload() -> list[Row]:
    try:
        import pyarrow  # noqa: F401
        import polars  # noqa: F401
        import pandas  # noqa: F401
    except ImportError as e:
        return [Row("Columns", "rules over Arrow columns", "-", "-", None, ("<=", 2.0),
                    note=f"an extra is missing ({e}): pip install pyarrow polars pandas")]
    rows = []
    t = _child(TIMES, str(ROWS), env={"POLARS_MAX_THREADS": "1"})
    per = lambda s: fmt_time(s / ROWS)  # noqa: E731
    rows.append(Row("Columns", "Formulas (5 results), pyarrow Table of 1,000,000 rows in and out, "
                    "1 thread, vs polars expressions on 1 thread",
                    per(t["one"]), per(t["polars"]), t["one"] / t["polars"], ("<=", 2.0),
                    note="a row: evaluate_arrow then pa.table, vs pl.from_arrow, select, to_arrow",
                    data=t))
    rows.append(Row("Columns", "The same, 2 threads vs 1 thread", per(t["two"]), per(t["one"]),
                    t["one"] / t["two"], (">=", 1.7), data=t))
    rows.append(Row("Columns", "pandas DataFrame (numpy dtypes) in, pandas DataFrame out, "
                    "vs polars from the same DataFrame to pandas",
                    per(t["pandas_tav"]), per(t["pandas_polars"]),
                    t["pandas_tav"] / t["pandas_polars"], ("<=", 3.0), data=t))
    c = _child(CHECKOUT, str(ROWS // 10), str(BENCH))
    rows.append(Row("Columns", "Checkout rules with their Python functions, Arrow in and out, "
                    "vs evaluate_many over columns of lists",
                    fmt_time(c["arrow"] / (ROWS // 10)), fmt_time(c["many"] / (ROWS // 10)),
                    c["arrow"] / c["many"], ("<=", 0.7), data=c))
    m = _child(MEMORY, str(ROWS))
    rows.append(Row("Columns", "Peak RSS growth over the 1,000,000-row run vs the Arrow buffers "
                    "of its input and output", fmt_bytes(m["growth"]), fmt_bytes(m["buffers"]),
                    m["growth"] / m["buffers"], ("<=", 1.5), data=m))
    s = _child(STREAM, str(STREAM_ROWS))
    rows.append(Row("Columns", "10,000,000 rows streamed from a RecordBatchReader to Parquet "
                    "through the result's stream: peak RSS vs the 1,000,000-row run's",
                    fmt_bytes(s["peak"]), fmt_bytes(m["peak"]), s["peak"] / m["peak"],
                    ("<=", 2.0), data=s))
    return rows
