"""workload_scale.py: the Scale workload, rules over records on a Dask cluster.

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
"""

from __future__ import annotations

import contextlib
import logging
import os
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
# The results as nullable pandas dtypes: columns of numbers, not of Python objects.
DTYPES = {"total": "Int64", "discount": "Int64", "shipping": "Int64", "review": "boolean"}
MEASURE = "Dask: 1,000,000 records over 2 local worker processes vs one process, same call"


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
    # The callbacks' module, `rules`, is imported by the workers from bench/,
    # and the reference model it builds on from tests/.
    bench = Path(__file__).resolve().parent
    path = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(bench), str(bench.parent / "tests"), *([path] if path else [])])
    medians = {}
    try:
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
    finally:
        if path is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = path
    one, two = medians[1], medians[2]
    return [Row("Scale", MEASURE, fmt_time(two), fmt_time(one), one / two, (">=", 1.3),
                note=f"wall time, median of {_repeat()}, the two clusters timed in turns; "
                     "evaluate_dask(...).compute() of the Rules workload's rules as text over "
                     f"{PARTITIONS} partitions persisted on the workers, results gathered into one "
                     "DataFrame (nullable Int64 and boolean columns); one thread per worker",
                data={"one_process_s": one, "two_processes_s": two})]
