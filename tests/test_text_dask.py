"""Rules evaluated in other processes (tavtext.distributed): rule sets shipped
as plain data, compiled once per process, on a Dask cluster of two worker
processes and on PySpark in local mode, each equal to a local evaluation."""

import math
import os
import pickle
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tavtext
from tavtext import TavRunError, TavSyntaxError
from tavtext import distributed
from tavtext.distributed import Rules, compiled, evaluate_partition

ROOT = Path(__file__).resolve().parent.parent

# A fault on the last statement (floor of a text), another on the first (a
# division by zero), the functions called by reference, and a branch.
TEXT = """\
let pay = total - abs(off) / parts;
if pay > 100 {
  let band = "high";
} else {
  let band = "low";
}
let rounded = floor(share * pay);
"""
FUNCTIONS = {"abs": "builtins:abs", "floor": "math:floor"}


def make_records(n):
    """Records that take both branches and fault in both ways, now and then
    (a share that is missing is null, which the multiplication refuses)."""
    out = []
    for i in range(n):
        out.append({"total": i * 7 % 300, "off": -(i % 13), "parts": 0 if i % 97 == 5 else 1 + i % 4,
                    "share": None if i % 89 == 3 else 0.5, "name": f"r{i}"})
    return out


def plain(rows):
    """Rows with each error as (its class, its located message): errors have
    no equality of their own."""
    return [(type(r).__name__, str(r)) if isinstance(r, BaseException) else r for r in rows]


@pytest.fixture(scope="module")
def rules():
    return Rules(TEXT, "pay.tav", FUNCTIONS)


@pytest.fixture(scope="module")
def local(rules):
    program = tavtext.compile(TEXT, "pay.tav", {"abs": abs, "floor": math.floor})
    return lambda records: plain(program.evaluate_many(records, faults="collect"))


# ---- rule sets and the per-process cache --------------------------------------------


def test_rules_pickle_as_data_and_compile_once_per_process(rules):
    back = pickle.loads(pickle.dumps(rules))
    assert back == rules and back.key == rules.key and hash(back) == hash(rules)
    assert back.functions == FUNCTIONS
    assert compiled(back) is compiled(rules)
    # Every part of the rule set is in its key.
    others = [Rules(TEXT + "\n", "pay.tav", FUNCTIONS), Rules(TEXT, "other.tav", FUNCTIONS),
              Rules(TEXT, "pay.tav", {**FUNCTIONS, "abs": "operator:abs"}),
              Rules(TEXT, "pay.tav", FUNCTIONS, results=["pay"]),
              Rules(TEXT, "pay.tav", FUNCTIONS, max_steps=None),
              Rules(TEXT, "pay.tav", FUNCTIONS, timeout=2.0)]
    assert len({rules.key, *(r.key for r in others)}) == 1 + len(others)
    assert compiled(others[3]).results == ("pay",)
    assert compiled(others[4]) is not compiled(rules)


def test_program_text_json_form_and_function_objects_are_the_same_rules(rules, local):
    records = make_records(200)
    want = local(records)
    as_json = Rules(tavtext.dump(tavtext.parse(TEXT, "pay.tav")), "pay.tav", FUNCTIONS, form="json")
    by_object = Rules(TEXT, "pay.tav", {"abs": abs, "floor": math.floor})
    assert by_object.functions == FUNCTIONS
    for r in (rules, as_json, by_object):
        assert plain(evaluate_partition(records, r)) == want
    # A plain text uses the defaults, and an import that a rule set names is
    # one that any process can make.
    assert evaluate_partition([{"x": 2}], "let y = x * 3;") == [(6,)]
    assert Rules("fn j; let y = j([1, 2]);", functions={"j": "os.path:join"}).functions == {
        "j": "os.path:join"}


def _nested(x):
    return x


_nested.__qualname__ = "outer.<locals>._nested"


def _renamed(x):
    return x


_renamed.__qualname__ = "no_such_name"


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"functions": {"f": "math.floor"}}, ValueError,
     "the function given for 'f' must be a reference 'module:name', not 'math.floor'"),
    ({"functions": {"f": "no_such_module_here:f"}}, ImportError,
     "the function given for 'f': cannot import 'no_such_module_here': ModuleNotFoundError: "),
    ({"functions": {"f": "math:no_such"}}, ImportError,
     "the function given for 'f': 'math' has no 'no_such'"),
    ({"functions": {"f": "math:pi"}}, TypeError, "the function given for 'f': 'math:pi' is not callable"),
    ({"functions": {"f": lambda x: x}}, ValueError,
     "the function given for 'f' (<lambda>) cannot be imported by other processes"),
    ({"functions": {"f": _nested}}, ValueError,
     "the function given for 'f' (outer.<locals>._nested) cannot be imported by other processes"),
    ({"functions": {"f": _renamed}}, ImportError, "the function given for 'f': "),
    ({"functions": {"f": 3}}, TypeError,
     "the function given for 'f' must be a reference 'module:name' or an importable function, not int"),
    ({"functions": ["math:floor"]}, TypeError, "functions must be a mapping of Tav names"),
    ({"form": "yaml"}, ValueError, "form must be 'text' or 'json', not 'yaml'"),
    ({"results": "pay"}, TypeError, "results must be a sequence of names, not a single str"),
])
def test_bad_rule_sets_are_refused_where_they_are_made(kwargs, error, message):
    with pytest.raises(error) as caught:
        Rules("let pay = 1;", **kwargs)
    assert str(caught.value).startswith(message)


def test_errors_of_the_program_are_raised_where_the_rules_are_made():
    with pytest.raises(TavSyntaxError) as caught:
        Rules("let pay = ;\n", "pay.tav")
    assert caught.value.filename == "pay.tav" and caught.value.lineno == 1
    with pytest.raises(TavSyntaxError):  # a fn statement without its function
        Rules("fn f;\n")
    with pytest.raises(tavtext.TreeError):
        Rules('{"not": "a program"}', form="json")
    with pytest.raises(TypeError, match="source must be a str, not bytes"):
        Rules(b"let x = 1;")


def test_the_module_needs_neither_dask_nor_pandas_nor_spark():
    code = ("import sys\n"
            "for name in ('dask', 'distributed', 'pandas', 'pyspark', 'pyarrow'):\n"
            "    sys.modules[name] = None  # any import of them fails\n"
            "from tavtext.distributed import Rules, evaluate_partition\n"
            "print(evaluate_partition([{'x': 1}], Rules('let y = x + 1;')))\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "[(2,)]\n", "")


# ---- one batch ----------------------------------------------------------------------


def test_a_batch_is_evaluate_many_of_its_records(rules, local):
    records = make_records(300)
    want = local(records)
    assert sum(isinstance(r, tuple) and r[0] == "TavRunError" for r in want) >= 4
    assert plain(evaluate_partition(records, rules)) == want
    columns = {k: [r[k] for r in records] for k in records[0]}
    assert plain(evaluate_partition(columns, rules)) == want
    with pytest.raises(TavRunError) as caught:
        evaluate_partition(records, rules, faults="raise")
    first = next(i for i, r in enumerate(want) if r[0] == "TavRunError")
    assert caught.value.__notes__ == [f"while evaluating record {first} (counted from 0)"]
    with pytest.raises(ValueError, match="faults must be 'raise' or 'collect', not 'skip'"):
        evaluate_partition(records, rules, faults="skip")
    with pytest.raises(TypeError, match="rules must be a Rules or a str, not dict"):
        evaluate_partition(records, {"text": TEXT})


def frame_rows(out, names=("pay", "band", "rounded")):
    """A DataFrame of results as `plain` rows: a tuple of results, or the
    error's class and message."""
    def value(v):
        return None if v is None or v is pd_na() else v
    return [("TavRunError", value(e)) if value(e) is not None else tuple(map(value, row))
            for row, e in zip(out[list(names)].astype(object).itertuples(index=False),
                              out["error"].astype(object))]


def pd_na():
    import pandas as pd
    return pd.NA


def test_a_dataframe_batch_keeps_its_index_and_collects_faults(rules, local):
    pd = pytest.importorskip("pandas")
    pa = pytest.importorskip("pyarrow")
    records = make_records(120)
    want = local(records)
    frame = pd.DataFrame(records, index=[f"k{i}" for i in range(len(records))])
    assert frame["share"].isna().sum() == 2  # pandas holds the missing shares as NaN
    out = evaluate_partition(frame, rules)
    assert list(out.columns) == ["pay", "band", "rounded", "error"]
    assert list(out.index) == list(frame.index)
    assert [d.pyarrow_dtype for d in out.dtypes] == [pa.int64(), pa.string(), pa.int64(),
                                                     pa.string()]
    assert frame_rows(out) == want
    faulted = out[out["error"].notna()]
    assert faulted[["pay", "band", "rounded"]].isna().all().all() and len(faulted) >= 3
    # Without faults to collect there is no error column; a name clash is refused.
    clean = frame[out["error"].isna().to_numpy()]
    assert list(evaluate_partition(clean, rules, faults="raise").columns) == ["pay", "band", "rounded"]
    with pytest.raises(TavRunError) as caught:
        evaluate_partition(frame, rules, faults="raise")
    first = next(i for i, r in enumerate(want) if r[0] == "TavRunError")
    assert str(caught.value) == want[first][1]
    assert caught.value.__notes__[-1] == f"while evaluating row {first} (counted from 0)"
    with pytest.raises(ValueError, match="error_column 'pay' is also a result's name"):
        evaluate_partition(frame, rules, error_column="pay")
    # Results given pandas dtypes, or Arrow types, keep the faulting records as missing values.
    typed = evaluate_partition(frame, rules, dtypes={"pay": "Int64"}, types={"rounded": "float64"})
    assert [str(d) for d in typed.dtypes] == ["Int64", "string[pyarrow]", "double[pyarrow]",
                                              "string[pyarrow]"]
    assert typed["pay"].isna().tolist() == out["error"].notna().tolist()
    assert typed["rounded"].dropna().tolist() == out["rounded"].dropna().tolist()
    with pytest.raises(ValueError, match="dtypes names 'total', which is not a result: the "
                                         r"results are \['pay', 'band', 'rounded'\]"):
        evaluate_partition(frame, rules, dtypes={"total": "Int64"})
    with pytest.raises(ValueError, match="dtypes and types apply to a pandas DataFrame of records only"):
        evaluate_partition(records, rules, dtypes={"pay": "Int64"})
    # An empty frame gives the empty frame of the results (Dask's meta), and a
    # program without inputs still gives a row per record.
    assert list(evaluate_partition(frame.iloc[:0], rules).columns) == list(out.columns)
    assert evaluate_partition(frame.iloc[:3], "let one = 1;")["one"].tolist() == [1, 1, 1]


MISSING = """\
let no_name = null == name;
let no_price = null == price;
let no_count = null == count;
"""


def missing_frame():
    """pandas' ways of writing a missing value: NaN in a column of strings
    (a float among str), NaN in a float column, pd.NA in a nullable one."""
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    return pd.DataFrame({"name": ["a", float("nan"), None, "d"],
                         "price": [1.5, float("nan"), None, 2.0],
                         "count": pd.array([1, None, 3, None], dtype="Int64")})


def test_a_missing_value_in_pandas_arrives_as_null_never_as_nan():
    out = evaluate_partition(missing_frame(), MISSING)
    # NaN given as a Float would fault (null == a Float compares kinds).
    assert out["error"].isna().all()
    assert out[["no_name", "no_price", "no_count"]].astype(object).values.tolist() == [
        [False, False, False], [True, True, True], [True, True, False], [False, False, True]]


class _Client:
    """The two calls of a Dask client that evaluate_on_cluster makes, done in
    this process; `sent` holds every chunk handed to `map`."""

    def __init__(self):
        self.sent = []

    def map(self, function, chunks, **kwargs):
        del kwargs["pure"]
        self.sent += chunks
        return [function(chunk, **kwargs) for chunk in chunks]

    def gather(self, futures):
        return futures


@pytest.mark.parametrize("columns, error, message", [
    ({"x": [1], "y": [1, 2, 3]}, ValueError, "columns of unequal length: 'x' has 1 values, 'y' has 3"),
    ({"x": [1, 2, 3], "y": (1,)}, ValueError, "columns of unequal length: 'x' has 3 values, 'y' has 1"),
    ({"x": [1], "y": 5}, TypeError, "column 'y' must be a sequence of values other than a str, not int"),
    ({"x": [1], "y": "b"}, TypeError, "column 'y' must be a sequence of values other than a str, not str"),
    ({"x": [1], "y": {2}}, TypeError, "column 'y' must be a sequence of values other than a str, not set"),
], ids=["shorter first", "longer first", "not a column", "a str", "a set"])
def test_columns_are_checked_as_locally_before_anything_is_sent(columns, error, message):
    rules = Rules("let r = (x + y) / 2;")
    with pytest.raises(error) as local:
        compiled(rules).evaluate_many(columns)
    client = _Client()
    with pytest.raises(error) as remote:
        distributed.evaluate_on_cluster(client, columns, rules, chunk_size=1)
    assert str(remote.value) == str(local.value) == message
    assert client.sent == []
    # columns of any sequence kind are cut as the local call reads them
    got = distributed.evaluate_on_cluster(client, {"x": range(3), "y": bytes([1, 2, 3])}, rules,
                                          chunk_size=2)
    assert got == compiled(rules).evaluate_many({"x": [0, 1, 2], "y": [1, 2, 3]})


# ---- Dask: a real cluster of two worker processes -----------------------------------


@pytest.fixture(scope="module")
def client():
    pytest.importorskip("pandas")
    pytest.importorskip("dask.dataframe")
    distributed_ = pytest.importorskip("distributed")
    if os.environ.get("TAVEXEC_SANITIZED") == "1":
        pytest.skip("worker processes of a sanitized build are not started")
    with distributed_.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None,
                                   silence_logs=True) as cluster:
        with distributed_.Client(cluster) as c:
            yield c


def _cached_keys():
    return sorted(distributed._cache)


def test_dask_dataframe_partitions_equal_a_local_evaluation(client, rules, local):
    import dask.dataframe as dd
    import pandas as pd
    import pyarrow as pa
    records = make_records(4000)
    frame = pd.DataFrame(records)
    ddf = dd.from_pandas(frame, npartitions=8)
    lazy = distributed.evaluate_dask(ddf, rules)
    out = lazy.compute()
    assert list(out.index) == list(frame.index)
    assert frame_rows(out) == local(records)
    # The columns are Arrow's, the same in the meta as in every partition.
    assert [d.pyarrow_dtype for d in out.dtypes] == [pa.int64(), pa.string(), pa.int64(),
                                                     pa.string()]
    assert list(lazy.dtypes) == list(out.dtypes)
    # ... and equal to a local evaluate_arrow of the whole input.
    program = tavtext.compile(TEXT, "pay.tav", {"abs": abs, "floor": math.floor})
    whole = program.evaluate_arrow(pa.Table.from_pandas(frame, preserve_index=False))
    assert pa.Table.from_pandas(out, preserve_index=False).to_pylist() == whole.to_pylist()
    typed = distributed.evaluate_dask(ddf, rules, dtypes={"pay": "Int64"})
    assert str(typed.dtypes["pay"]) == "Int64"
    assert typed["pay"].compute().tolist() == out["pay"].astype("Int64").tolist()
    # A missing value arrives as null through Dask too.
    missing = distributed.evaluate_dask(dd.from_pandas(missing_frame(), npartitions=2), MISSING)
    assert missing.compute()["no_name"].tolist() == [False, True, True, False]
    # Both workers took partitions, and each compiled the rule set once.
    keys = client.run(_cached_keys)
    assert len(keys) == 2 and all(rules.key in k for k in keys.values())


def test_client_map_over_chunks_equals_a_local_evaluation(client, rules, local):
    records = make_records(5000)
    want = local(records)
    got = distributed.evaluate_on_cluster(client, records, rules, chunk_size=700, faults="collect")
    assert plain(got) == want
    columns = {k: [r[k] for r in records] for k in records[0]}
    assert plain(distributed.evaluate_on_cluster(client, columns, rules, chunk_size=999,
                                                 faults="collect")) == want
    # With "raise", the first fault is numbered in the whole list, not in its chunk.
    with pytest.raises(TavRunError) as caught:
        distributed.evaluate_on_cluster(client, records[:50], rules, chunk_size=2)
    first = next(i for i, r in enumerate(want) if r[0] == "TavRunError")
    assert first % 2 == 1 and str(caught.value) == want[first][1]
    assert caught.value.__notes__ == [f"while evaluating record {first} (counted from 0)"]
    with pytest.raises(ValueError, match="chunk_size must be a positive int, not 0"):
        distributed.evaluate_on_cluster(client, records, rules, chunk_size=0)


def _doc_block(marker):
    text = (ROOT / "docs" / "scaling.md").read_text(encoding="utf-8")
    blocks = re.findall(r"^```py\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)
    found = [b for b in blocks if marker in b]
    assert len(found) == 1, marker
    return found[0]


def test_the_documented_dask_recipe_runs_as_a_script(client, tmp_path):
    script = tmp_path / "recipe.py"
    script.write_text(_doc_block("LocalCluster"), encoding="utf-8")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines() == re.findall(r"^ *# prints: (.*)$", script.read_text(),
                                                  re.MULTILINE)


# ---- PySpark in local mode, where Java is present ------------------------------------


@pytest.mark.skipif(shutil.which("java") is None, reason="PySpark needs Java")
def test_spark_map_in_arrow_equals_a_local_evaluation(rules, local, monkeypatch):
    pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    sql = pytest.importorskip("pyspark.sql")
    if os.environ.get("TAVEXEC_SANITIZED") == "1":
        pytest.skip("worker processes of a sanitized build are not started")
    monkeypatch.setenv("PYSPARK_PYTHON", sys.executable)
    monkeypatch.setenv("SPARK_LOCAL_IP", "127.0.0.1")
    spark = (sql.SparkSession.builder.master("local[2]").appName("tavtext")
             .config("spark.ui.enabled", "false").config("spark.driver.host", "127.0.0.1")
             .config("spark.driver.bindAddress", "127.0.0.1").getOrCreate())
    try:
        # A Spark column has one type: `share` is a double throughout here.
        records = [{**r, "share": 0.5} for r in make_records(3000)]
        frame = spark.createDataFrame(pd.DataFrame(records), "total long, off long, parts long, "
                                      "share double, name string").repartition(4)
        out = distributed.evaluate_spark(frame, rules, "pay long, band string, rounded long")
        rows = out.collect()
    finally:
        spark.stop()
    # Spark keeps no order across partitions: the rows are compared as a multiset.
    want = local(records)
    got = [("TavRunError", r.error) if r.error is not None else (r.pay, r.band, r.rounded)
           for r in rows]
    assert sorted(got, key=repr) == sorted(want, key=repr)
