"""workload_scale.py: the Scale workload, rules over records on a Dask
cluster and on a local Spark session.

The Rules workload's checkout rules, written as text, with their two
callbacks given by reference (`rules:carrier_fee`, `rules:tax_rate`), over
1,000,000 orders in 20 partitions.

Dask: the same call, `tavtext.distributed.evaluate_dask(frame, rules,
types=...).compute()`, on a local cluster of two worker processes against a
cluster of one. The input is persisted on each cluster's workers first, so
what is timed is what a cluster job does with data already in place: each
partition through the Arrow path and the results gathered back into one
pandas DataFrame of pyarrow-backed columns.

Spark: the same call, `evaluate_spark(frame, rules, schema)` written to
Spark's no-op sink (every row evaluated, nothing gathered in the driver), on
a session of `local[2]` against one of `local[1]`; the input is cached in
the session first. One JVM holds one session, so the two are timed one
after the other, not in turns.

The clock is wall time (the work is in other processes), the median of a
few repetitions after a warm-up call, which compiles the rules in each
worker. Dask and PySpark (with Java) are extras: without one its row is
marked unavailable.
"""

from __future__ import annotations

import contextlib
import logging
import os
import shutil
import sys
import statistics
import warnings
import time
from pathlib import Path
from typing import Any

import rules
from report import Row, fmt_time
from timing import SETTINGS
from workload_text import tav_source


RECORDS = 1_000_000
PARTITIONS = 20
# The results' Arrow types: the partitions agree on them without a sample's evaluation.
TYPES = {"total": "int64", "discount": "int64", "shipping": "int64", "review": "bool"}
SPARK_SCHEMA = "total long, discount long, shipping long, review boolean"
MEASURE = "Dask: 1,000,000 records over 2 local worker processes vs one process, same call"
SPARK_MEASURE = "Spark: 1,000,000 records, local[2] vs local[1], same call"


def rules_text() -> str:
    """The checkout rules of the Rules workload as Tav text."""
    return tav_source(rules.RULES)


def _repeat() -> int:
    return min(5, SETTINGS["repeat"])


def _interleaved(clients: dict[int, Any], frame: Any, ruleset: Any, evaluate_dask: Any,
                 wait: Any) -> tuple[dict[int, list[float]], dict[int, Any]]:
    """Wall times of the same call on each cluster, taken in turns (the
    order rotating), so that a change in the machine's load touches both."""
    persisted = {}
    outs = {}
    for n, client in clients.items():
        with client.as_current():
            persisted[n] = client.persist(frame)
            wait(persisted[n])
            # warm-up: the rules compiled on each worker
            outs[n] = client.compute(evaluate_dask(persisted[n], ruleset, types=TYPES)).result()
    samples: dict[int, list[float]] = {n: [] for n in clients}
    order = list(clients)
    for _ in range(_repeat()):
        for n in order:
            client = clients[n]
            with client.as_current():
                start = time.perf_counter()
                client.compute(evaluate_dask(persisted[n], ruleset, types=TYPES)).result()
                samples[n].append(time.perf_counter() - start)
        order.reverse()
    return samples, outs


def workload() -> list[Row]:
    return [_dask_row(), _spark_row()]


def _ruleset() -> Any:
    from tavtext.distributed import Rules
    return Rules(rules_text(), "checkout.tav",
                 {name: f"rules:{name}" for name in rules.CALLBACKS}, results=rules.OUTPUTS)


@contextlib.contextmanager
def _importable_callbacks() -> Any:
    """The callbacks' module, `rules`, importable by worker processes from
    bench/, and the reference model it builds on from tests/."""
    bench = Path(__file__).resolve().parent
    path = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(bench), str(bench.parent / "tests"), *([path] if path else [])])
    try:
        yield
    finally:
        if path is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = path


def _dask_row() -> Row:
    try:
        import dask.dataframe as dd
        import pandas as pd
        from distributed import Client, LocalCluster, wait
    except ImportError as e:
        return Row("Scale", MEASURE, "-", "-", None, (">=", 1.6),
                   note=f"Dask is not installed ({e}): pip install tavexec[dask]")
    from tavtext.distributed import evaluate_dask

    ruleset = _ruleset()
    orders = rules.make_orders(RECORDS)
    frame = pd.DataFrame(orders, columns=list(rules.INPUTS))
    # A check before timing: the compiled text gives the reference walker's results.
    step = RECORDS // 1000
    local = ruleset.compile().evaluate_many(frame.iloc[::step].to_dict("list"))
    assert local == [rules.reference(o) for o in orders[::step]]
    medians = {}
    with _importable_callbacks():
        with warnings.catch_warnings():
            # The input is sent to the workers once, as the graph of `persist`.
            warnings.filterwarnings("ignore", "Sending large graph", UserWarning)
            ddf = dd.from_pandas(frame, npartitions=PARTITIONS)
            with contextlib.ExitStack() as stack:
                clients = {}
                for workers in (1, 2):
                    cluster = stack.enter_context(LocalCluster(
                        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, silence_logs=logging.ERROR))
                    clients[workers] = stack.enter_context(Client(cluster, set_as_default=False))
                samples, outs = _interleaved(clients, ddf, ruleset, evaluate_dask, wait)
            for out in outs.values():
                got = [tuple(r) for r in out[list(rules.OUTPUTS)].iloc[::step].itertuples(index=False)]
                assert got == local and out["error"].isna().all()
            medians = {n: statistics.median(v) for n, v in samples.items()}
    one, two = medians[1], medians[2]
    return Row("Scale", MEASURE, fmt_time(two), fmt_time(one), one / two, (">=", 1.6),
               note=f"wall time, median of {_repeat()}, the two clusters timed in turns; "
                    "evaluate_dask(...).compute() of the Rules workload's rules as text over "
                    f"{PARTITIONS} partitions persisted on the workers, each through "
                    "evaluate_arrow, results gathered into one DataFrame of pyarrow-backed "
                    "columns; one thread per worker",
               data={"one_process_s": one, "two_processes_s": two})


def _sums(frame: Any) -> list[Any]:
    """Each result column's sum (review counted as 0 and 1) and the faults'
    count, by Spark."""
    from pyspark.sql import functions as F
    return list(frame.agg(*[F.sum(F.col(n).cast("long")) for n in rules.OUTPUTS],
                          F.count("error")).first())


def _spark_seconds(slots: int, orders: Any, ruleset: Any, want: list[Any]) -> float:
    """The median wall time of the Spark call on a session of `slots` task slots."""
    from pyspark.sql import SparkSession
    from tavtext.distributed import evaluate_spark

    session = (SparkSession.builder.master(f"local[{slots}]").appName("tavexec-bench")
               .config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false")
               .config("spark.driver.host", "127.0.0.1")
               .config("spark.driver.bindAddress", "127.0.0.1")
               .config("spark.driver.memory", "2g")
               .config("spark.sql.execution.arrow.pyspark.enabled", "true")
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    try:
        frame = session.createDataFrame(orders).repartition(PARTITIONS).cache()
        frame.count()  # the input in place, in the session's cache

        def call() -> Any:
            return evaluate_spark(frame, ruleset, SPARK_SCHEMA)

        # warm-up, and a check against the local evaluation of every row
        assert _sums(call()) == want
        times = []
        for _ in range(_repeat()):
            start = time.perf_counter()
            call().write.format("noop").mode("overwrite").save()
            times.append(time.perf_counter() - start)
        return statistics.median(times)
    finally:
        session.stop()


def _spark_row() -> Row:
    try:
        import pandas as pd
        import pyarrow as pa
        import pyarrow.compute as pc
        import pyspark  # noqa: F401
    except ImportError as e:
        return Row("Scale", SPARK_MEASURE, "-", "-", None, (">=", 1.3),
                   note=f"PySpark is not installed ({e}): pip install tavexec[spark]")
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        return Row("Scale", SPARK_MEASURE, "-", "-", None, (">=", 1.3),
                   note="PySpark needs Java, which was not found")
    ruleset = _ruleset()
    orders = rules.make_orders(RECORDS)
    frame = pd.DataFrame(orders, columns=list(rules.INPUTS))
    local = pa.table(ruleset.compile().evaluate_arrow(pa.Table.from_pandas(frame)))
    want = [pc.sum(local.column(n).cast(pa.int64())).as_py() for n in rules.OUTPUTS]
    want.append(len(local) - local.column("error").null_count)
    saved = {k: os.environ.get(k) for k in ("PYSPARK_PYTHON", "SPARK_LOCAL_IP")}
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["SPARK_LOCAL_IP"] = "127.0.0.1"
    try:
        with _importable_callbacks():
            one = _spark_seconds(1, frame, ruleset, want)
            two = _spark_seconds(2, frame, ruleset, want)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    return Row("Scale", SPARK_MEASURE, fmt_time(two), fmt_time(one), one / two, (">=", 1.3),
               note=f"wall time, median of {_repeat()} after a warm-up, each session in turn; "
                    "evaluate_spark(...) of the Rules workload's rules as text over "
                    f"{PARTITIONS} cached partitions, each Arrow batch through evaluate_arrow "
                    "(mapInArrow), written to Spark's no-op sink",
               data={"one_slot_s": one, "two_slots_s": two})
