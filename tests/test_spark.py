"""Rules on PySpark for real: a local SparkSession of two task slots, with
Python workers started by Spark, each result compared with a local
evaluation of the same records."""

import math
import os
import sys

import pytest

if os.environ.get("TAVEXEC_SANITIZED") == "1":
    pytest.skip("Spark's Python workers of a sanitized build are not started",
                allow_module_level=True)

import tavtext
from tavtext.distributed import Rules, evaluate_spark

# Faults of two kinds (a division by zero on the first statement, a callback's
# error on the last), both branches of an `if`, results of four Spark types.
TEXT = """\
let pay = total - abs(off) / parts;
if pay > 100 {
  let band = "high";
} else {
  let band = "low";
}
let big = pay > 150;
let rate = sqrt(share * pay);
"""
FUNCTIONS = {"abs": "builtins:abs", "sqrt": "math:sqrt"}
SCHEMA = "pay long, band string, big boolean, rate double"
INPUT = "total long, off long, parts long, share double"
RESULTS = ("pay", "band", "big", "rate")


def make_records(n):
    # parts 0 divides by zero; share -1 makes sqrt's argument negative.
    return [(i * 7 % 300, -(i % 13), 0 if i % 97 == 5 else 1 + i % 4,
             -1.0 if i % 89 == 3 else 0.5) for i in range(n)]


def local(records, rules):
    """What evaluate_many gives for the records in this process: a tuple of
    results, or the error's located message."""
    program = tavtext.compile(TEXT, rules.filename, {"abs": abs, "sqrt": math.sqrt})
    names = INPUT.replace(",", "").split()[::2]
    rows = program.evaluate_many([dict(zip(names, r)) for r in records], faults="collect")
    return [str(r) if isinstance(r, BaseException) else tuple(r) for r in rows]


@pytest.fixture(scope="module")
def spark():
    from pyspark.sql import SparkSession

    # Spark's workers must run this Python; everything stays on the loopback.
    saved = {k: os.environ.get(k) for k in ("PYSPARK_PYTHON", "SPARK_LOCAL_IP")}
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["SPARK_LOCAL_IP"] = "127.0.0.1"
    session = (SparkSession.builder.master("local[2]").appName("tavexec-tests")
               .config("spark.ui.enabled", "false")
               .config("spark.driver.host", "127.0.0.1")
               .config("spark.driver.bindAddress", "127.0.0.1")
               .config("spark.sql.shuffle.partitions", "4")
               .getOrCreate())
    try:
        yield session
    finally:
        session.stop()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@pytest.fixture(scope="module")
def rules():
    return Rules(TEXT, "pay.tav", FUNCTIONS)


def test_a_real_local_session_with_two_slots(spark):
    assert spark.sparkContext.master == "local[2]"
    assert spark.sparkContext.defaultParallelism == 2


@pytest.mark.parametrize("partitions", [1, 5])
def test_results_and_faults_equal_a_local_evaluation(spark, rules, partitions):
    records = make_records(2000)
    frame = spark.createDataFrame(records, INPUT).repartition(partitions)
    out = evaluate_spark(frame, rules, SCHEMA)
    assert out.columns == [*RESULTS, "error"]
    got = [r.error if r.error is not None else tuple(r[n] for n in RESULTS)
           for r in out.collect()]
    want = local(records, rules)
    # Both kinds of fault, and both branches, are among the records.
    assert any("division by zero" in w for w in want if isinstance(w, str))
    assert any("math domain error" in w for w in want if isinstance(w, str))
    assert {w[1] for w in want if isinstance(w, tuple)} == {"high", "low"}
    # Spark keeps no order across partitions: the rows are compared as a multiset.
    assert sorted(got, key=repr) == sorted(want, key=repr)


def test_a_faulting_record_has_null_results_and_its_located_message(spark, rules):
    frame = spark.createDataFrame([(120, -10, 1, 0.5), (40, 8, 0, 0.5)], INPUT).coalesce(1)
    first, second = evaluate_spark(frame, rules, SCHEMA).collect()
    assert first.asDict() == {"pay": 110, "band": "high", "big": False,
                              "rate": math.sqrt(55.0), "error": None}
    assert [second[n] for n in RESULTS] == [None] * 4
    assert second.error == local([(40, 8, 0, 0.5)], rules)[0]
    assert second.error.startswith("pay.tav:1:")


def test_text_alone_and_a_named_error_column(spark):
    frame = spark.createDataFrame([(3, 0), (5, 0)], "a long, b long")
    rows = evaluate_spark(frame, "let q = a / b;\n", "q long", error_column="why").collect()
    assert [r.q for r in rows] == [None, None]
    assert all(r.why.startswith("<text>:1:") and "division by zero" in r.why for r in rows)


def test_raise_fails_the_job_with_the_records_fault(spark, rules):
    frame = spark.createDataFrame([(120, -10, 1, 0.5), (40, 8, 0, 0.5)], INPUT).coalesce(1)
    with pytest.raises(Exception, match="division by zero") as caught:
        evaluate_spark(frame, rules, SCHEMA, faults="raise").collect()
    # The fault is reported by Spark as the Python worker's error.
    assert "TavRunError" in str(caught.value)


def test_an_empty_frame_gives_an_empty_result(spark, rules):
    frame = spark.createDataFrame([], INPUT)
    out = evaluate_spark(frame, rules, SCHEMA)
    assert out.collect() == []
    assert [f.dataType.simpleString() for f in out.schema.fields] == [
        "bigint", "string", "boolean", "double", "string"]


def test_a_bad_faults_mode_is_refused_before_spark_runs_anything(spark, rules):
    frame = spark.createDataFrame([(1, 1, 1, 0.5)], INPUT)
    with pytest.raises(ValueError):
        evaluate_spark(frame, rules, SCHEMA, faults="ignore")
