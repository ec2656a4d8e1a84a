"""workload_scale.py: the Scale workload, rules over records on a Dask cluster
and on PySpark.

The Rules workload's checkout rules, written as text, with their two
callbacks given by reference (`rules:carrier_fee`, `rules:tax_rate`), over
1,000,000 orders in a Dask DataFrame of 20 partitions: the same call,
`tavtext.distributed.evaluate_dask(frame, rules).compute()`, on a local
cluster of two worker processes against a cluster of one. The input is
persisted on each cluster's workers first, so what is timed is what a
cluster job does with data already in place: the evaluation of every
partition and the results gathered back into one pandas DataFrame, whose
columns are given nullable pandas dtypes (numbers travel between processes
far faster than columns of Python objects).

The clock is wall time (the work is in other processes), the median of a
few repetitions after a warm-up call, which compiles the rules on each
worker. Dask is an extra: without it the row is marked unavailable.

The Spark row runs the same rules over the same orders with
`evaluate_spark`, on a local SparkSession of two task slots (`local[2]`)
against one of one slot (`local[1]`): one SparkContext can live in a process
at a time, so the two sessions are timed one after the other, not in turns.
The orders are cached in each session first, in 20 partitions; what is timed
is the job that evaluates every partition and writes the results to Spark's
`noop` sink, which runs the whole plan but keeps nothing (gathering a million
rows in the driver would time the driver's serial work instead). Without
pyspark or Java the row is marked unavailable.
"""

from __future__ import annotations

import contextlib
import logging
import os
import shutil
import statistics
import sys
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
# The results as nullable pandas dtypes: columns of numbers, not of Python objects.
DTYPES = {"total": "Int64", "discount": "Int64", "shipping": "Int64", "review": "boolean"}
MEASURE = "Dask: 1,000,000 records over 2 local worker processes vs one process, same call"
SPARK_MEASURE = "Spark: 1,000,000 records, local[2] vs local[1], same call"
# The result columns' Spark types, in the order of the results.
SPARK_SCHEMA = "total long, discount long, shipping long, review boolean"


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
            outs[n] = client.compute(evaluate_dask(persisted[n], ruleset, dtypes=DTYPES)).result()
    samples: dict[int, list[float]] = {n: [] for n in clients}
    order = list(clients)
    for _ in range(_repeat()):
        for n in order:
            client = clients[n]
            with client.as_current():
                start = time.perf_counter()
                client.compute(evaluate_dask(persisted[n], ruleset, dtypes=DTYPES)).result()
                samples[n].append(time.perf_counter() - start)
        order.reverse()
    return samples, outs


def workload() -> list[Row]:
    return dask_rows() + spark_rows()


@contextlib.contextmanager
def _worker_path():
    """PYTHONPATH for worker processes: the callbacks' module, `rules`, from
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


def dask_rows() -> list[Row]:
    try:
        import dask
        import dask.dataframe as dd
        import pandas as pd
        from distributed import Client, LocalCluster, wait
    except ImportError as e:
        return [Row("Scale", MEASURE, "-", "-", None, (">=", 1.3),
                    note=f"Dask is not installed ({e}): pip install tavexec[dask]")]
    from tavtext.distributed import Rules, evaluate_dask

    ruleset = Rules(rules_text(), "checkout.tav",
                    {name: f"rules:{name}" for name in rules.CALLBACKS}, results=rules.OUTPUTS)
    orders = rules.make_orders(RECORDS)
    frame = pd.DataFrame(orders, columns=list(rules.INPUTS))
    # A check before timing: the compiled text gives the reference walker's results.
    step = RECORDS // 1000
    local = ruleset.compile().evaluate_many(frame.iloc[::step].to_dict("list"))
    assert local == [rules.reference(o) for o in orders[::step]]
    medians = {}
    with _worker_path():
        with warnings.catch_warnings(), dask.config.set({"dataframe.convert-string": False}):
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
    return [Row("Scale", MEASURE, fmt_time(two), fmt_time(one), one / two, (">=", 1.3),
                note=f"wall time, median of {_repeat()}, the two clusters timed in turns; "
                     "evaluate_dask(...).compute() of the Rules workload's rules as text over "
                     f"{PARTITIONS} partitions persisted on the workers, results gathered into one "
                     "DataFrame (nullable Int64 and boolean columns); one thread per worker",
                data={"one_process_s": one, "two_processes_s": two})]


def _spark_session(master: str) -> Any:
    from pyspark.sql import SparkSession

    return (SparkSession.builder.master(master).appName("tavexec-bench")
            .config("spark.ui.enabled", "false")
            .config("spark.ui.showConsoleProgress", "false")
            .config("spark.driver.host", "127.0.0.1")
            .config("spark.driver.bindAddress", "127.0.0.1")
            .config("spark.driver.memory", "4g")
            .config("spark.sql.execution.arrow.pyspark.enabled", "true")
            .getOrCreate())


def _spark_times(master: str, frame: Any, ruleset: Any) -> tuple[list[float], tuple]:
    """Wall times of the noop job on a session of `master`, after a warm-up
    job that compiles the rules in each Python worker; and the sums of the
    results, to check against a local evaluation."""
    from pyspark.sql import functions as F

    from tavtext.distributed import evaluate_spark

    spark = _spark_session(master)
    try:
        orders = spark.createDataFrame(frame).repartition(PARTITIONS).cache()
        orders.count()
        out = evaluate_spark(orders, ruleset, SPARK_SCHEMA)
        sums = out.agg(F.sum("total"), F.sum("discount"), F.sum("shipping"),
                       F.count_if("review"), F.count("error")).first()
        samples = []
        for _ in range(_repeat()):
            start = time.perf_counter()
            evaluate_spark(orders, ruleset, SPARK_SCHEMA).write.format("noop").mode(
                "overwrite").save()
            samples.append(time.perf_counter() - start)
        return samples, tuple(sums)
    finally:
        spark.stop()


def spark_rows() -> list[Row]:
    try:
        import pandas as pd
        import pyspark  # noqa: F401 - only whether it is there
    except ImportError as e:
        return [Row("Scale", SPARK_MEASURE, "-", "-", None, (">=", 1.3),
                    note=f"PySpark is not installed ({e}): pip install tavexec[spark]")]
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        return [Row("Scale", SPARK_MEASURE, "-", "-", None, (">=", 1.3),
                    note="Spark needs a Java runtime: tools/system-deps installs one")]
    from tavtext.distributed import Rules

    ruleset = Rules(rules_text(), "checkout.tav",
                    {name: f"rules:{name}" for name in rules.CALLBACKS}, results=rules.OUTPUTS)
    orders = rules.make_orders(RECORDS)
    frame = pd.DataFrame(orders, columns=list(rules.INPUTS))
    local = ruleset.compile().evaluate_many(frame.to_dict("list"))
    want = (sum(r[0] for r in local), sum(r[1] for r in local), sum(r[2] for r in local),
            sum(1 for r in local if r[3]), 0)
    medians = {}
    saved = {k: os.environ.get(k) for k in ("PYSPARK_PYTHON", "SPARK_LOCAL_IP")}
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["SPARK_LOCAL_IP"] = "127.0.0.1"
    try:
        with _worker_path():
            for master in ("local[1]", "local[2]"):
                samples, sums = _spark_times(master, frame, ruleset)
                assert sums == want, (master, sums, want)
                medians[master] = statistics.median(samples)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    one, two = medians["local[1]"], medians["local[2]"]
    return [Row("Scale", SPARK_MEASURE, fmt_time(two), fmt_time(one), one / two, (">=", 1.3),
                note=f"wall time, median of {_repeat()} after a warm-up job, the two sessions "
                     "timed one after the other (a process holds one SparkContext); "
                     "evaluate_spark of the Rules workload's rules as text over "
                     f"{PARTITIONS} cached partitions, results written to Spark's noop sink",
                data={"one_slot_s": one, "two_slots_s": two})]
