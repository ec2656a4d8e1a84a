"""Rules over Arrow columns: Prepared.evaluate_arrow.

The property at the heart of it: for every row, the results and the fault are
those `evaluate` gives for the row as a dict (pyarrow's `to_pylist()` of it),
whatever the column types, nulls, slices and batches of the input.
"""

import math
import struct

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

pa = pytest.importorskip("pyarrow")

from support import FaultException, finished, run_python  # noqa: E402
from tavexec import Expr as E, Statement as S, Tav  # noqa: E402

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
SETTINGS = settings(max_examples=150, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.function_scoped_fixture])




def prepared(program, results, **limits):
    return Tav().prepare(program, results, **limits)


def expected_rows(p, table):
    """What `evaluate` gives for each row of `table`: ("ok", results) or ("fault", message, path)."""
    out = []
    for row in table.to_pylist():
        try:
            out.append(("ok", p.evaluate(row)))
        except FaultException as e:
            out.append(("fault", str(e), e.path))
    return out


def same_value(got, want, column_type):
    if want is None or got is None:
        return got is None and want is None
    if pa.types.is_floating(column_type):
        want = float(want)
        return isinstance(got, float) and struct.pack("<d", got) == struct.pack("<d", want) or (
            math.isnan(got) and math.isnan(want))
    return type(got) is type(want) and got == want


def kind(v):
    if isinstance(v, bool):
        return "Boolean"
    if isinstance(v, int):
        return "Int"
    if isinstance(v, float):
        return "Float"
    if isinstance(v, str):
        return "String"
    return "Vector"


def inferable(values):
    """Whether one column type holds every value (the inference rule)."""
    kinds = {kind(v) for v in values if v is not None}
    if len(kinds) <= 1:
        return kinds <= {"Boolean", "Int", "Float", "String"}
    return kinds == {"Int", "Float"} and all(
        kind(v) != "Int" or int(float(v)) == v for v in values if v is not None)


def check_against_evaluate(p, table, threads, copies=1):
    want = expected_rows(p, table) * copies
    table = pa.concat_tables([table] * copies)
    results = list(p.results)
    try:
        got = pa.table(p.evaluate_arrow(table, threads=threads))
    except TypeError as e:
        assert "cannot infer a column type" in str(e)
        columns = [[w[1][i] for w in want if w[0] == "ok"] for i in range(len(results))]
        assert not all(inferable(c) for c in columns)
        return
    assert got.column_names == [str(r) for r in results] + ["error"]
    rows = got.to_pylist()
    assert len(rows) == len(want)
    for row, w in zip(rows, want):
        if w[0] == "fault":
            assert row["error"] == w[1]
            assert all(row[str(r)] is None for r in results)
        else:
            assert row["error"] is None
            for i, r in enumerate(results):
                assert same_value(row[str(r)], w[1][i], got.schema.field(str(r)).type), (row, w)
    faults = [(i, w) for i, w in enumerate(want) if w[0] == "fault"]
    if faults:
        first, w = faults[0]
        with pytest.raises(FaultException) as raised:
            p.evaluate_arrow(table, faults="raise", threads=threads).to_pylist()
        assert str(raised.value) == w[1]
        assert raised.value.path == w[2]
        assert raised.value.__notes__ == [f"while evaluating row {first} (counted from 0)"]


# ---- generated tables -------------------------------------------------------------

ints64 = st.integers(I64_MIN, I64_MAX)
short_texts = st.text(alphabet=st.characters(exclude_categories=("Cs",)), max_size=16)
COLUMN_KINDS = [
    (pa.int8(), st.integers(-128, 127)),
    (pa.uint32(), st.integers(0, 2**32 - 1)),
    (pa.int64(), ints64),
    (pa.uint64(), st.integers(0, 2**64 - 1)),
    (pa.float16(), st.sampled_from([0.0, -0.0, 1.5, -2.25, 65504.0, 6e-08, math.inf, math.nan])),
    (pa.float32(), st.floats(width=32)),
    (pa.float64(), st.floats()),
    (pa.bool_(), st.booleans()),
    (pa.string(), short_texts),
    (pa.large_string(), short_texts),
    (pa.string_view(), short_texts),
    (pa.dictionary(pa.int8(), pa.string()), st.sampled_from(["", "gold", "a much longer text"])),
    (pa.list_(pa.int64()), st.lists(ints64, max_size=3)),
    (pa.large_list(pa.float64()), st.lists(st.floats(), max_size=2)),
    (pa.list_(pa.string()), st.lists(short_texts, max_size=2)),
    (pa.list_(pa.int32(), 2), st.lists(st.integers(-5, 5), min_size=2, max_size=2)),
    (pa.null(), st.none()),
]


@st.composite
def tables(draw):
    names = draw(st.lists(st.sampled_from(["a", "b", "c"]), unique=True, max_size=3))
    skip = draw(st.integers(0, 3))  # rows sliced off the front: columns with an offset
    n = draw(st.integers(0, 7))
    arrays = {}
    for name in names:
        t, values = COLUMN_KINDS[draw(st.integers(0, len(COLUMN_KINDS) - 1))]
        cells = draw(st.lists(st.one_of(st.none(), values), min_size=skip + n, max_size=skip + n))
        arrays[name] = pa.array(cells, type=t)
    # A column the rules never read, of a type they cannot: never touched.
    arrays["ignored"] = pa.array([None] * (skip + n), type=pa.decimal128(5, 2))
    table = pa.table(arrays).slice(skip)
    cuts = sorted(draw(st.lists(st.integers(0, n), max_size=2)))
    batches, start = [], 0
    for cut in cuts + [n]:
        batches.extend(table.slice(start, cut - start).to_batches())
        start = cut
    return pa.Table.from_batches(batches, schema=table.schema)


leaf = st.one_of(
    st.sampled_from(["a", "b", "c", "x"]).map(E.ident),
    st.one_of(st.none(), st.booleans(), st.integers(-3, 3), st.sampled_from([0.5, -0.0, 2**62]),
              st.sampled_from(["", "gold"])).map(E.literal),
)
exprs = st.recursive(leaf, lambda inner: st.one_of(
    st.builds(E.binary_op, inner, st.sampled_from("+-*/"), inner),
    st.builds(E.equals, inner, inner),
    st.builds(E.greater_than, inner, inner),
    st.builds(E.less_than, inner, inner),
    st.builds(E.not_, inner),
    st.lists(inner, max_size=2).map(E.vector),
), max_leaves=5)
lets = st.builds(S.let, st.sampled_from(["x", "y", "a"]), exprs)
statements = st.one_of(lets, st.builds(S.if_, exprs, st.lists(lets, max_size=2),
                                       st.lists(lets, max_size=2)))
programs = st.lists(statements, max_size=4)


RESULT_SETS = st.sampled_from([["x"], ["x", "y"], ["a", "x"]])


@SETTINGS
@given(programs, RESULT_SETS, tables())
def test_each_row_is_what_evaluate_gives_for_it(quiet_stderr, program, results, table):
    check_against_evaluate(prepared(program, results), table, 1)


@settings(SETTINGS, max_examples=25)
@given(programs, RESULT_SETS, tables().filter(lambda t: t.num_rows > 0))
def test_each_row_is_what_evaluate_gives_for_it_on_four_threads(quiet_stderr, program, results,
                                                                 table):
    # Repeated past the rows a call runs on its own thread, so that the
    # worker threads run them, in several pieces each.
    copies = 9000 // table.num_rows + 1
    check_against_evaluate(prepared(program, results), table, 4, copies)


@SETTINGS
@given(programs, tables(), st.integers(1, 3))
def test_a_stream_gives_what_its_table_gives(quiet_stderr, program, table, chunk):
    p = prepared(program, ["x"])
    types = {"x": "string"}  # fixed, so that the first batch decides nothing
    whole = pa.table(p.evaluate_arrow(table, types=types))
    reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=chunk))
    streamed = pa.table(p.evaluate_arrow(reader, types=types))
    assert streamed.to_pylist() == whole.to_pylist()


# ---- inference and declared types -------------------------------------------------

def per_row(values):
    """Rules whose result x is values[row]: each value from a column of its own
    (of the value's Arrow type), picked by the row's number."""
    columns = {f"c{i}": [None] * len(values) for i in range(len(values))}
    for i, v in enumerate(values):
        columns[f"c{i}"][i] = v
    p = prepared([S.let("x", E.literal(None))] + [
        S.if_(E.equals(E.ident("row"), E.literal(i)), [S.let("x", E.ident(f"c{i}"))], [])
        for i in range(len(values))], ["x"])
    return p, pa.table({"row": list(range(len(values))), **columns})


@pytest.mark.parametrize(("values", "arrow_type", "want_type", "message"), [
    ([1, None, -3], pa.int64(), pa.int64(), None),
    ([1.5, None], pa.float64(), pa.float64(), None),
    ([True, None], pa.bool_(), pa.bool_(), None),
    (["a", None], pa.string(), pa.string(), None),
    ([None, None], pa.null(), pa.null(), None),
    ([1, 2.5], None, pa.float64(), None),
    ([2**53 + 1, 0.5], None, None,
     "cannot infer a column type for result 'x': its values are Int and Float, "
     "and an Int is not exactly a float64; give its type with types="),
    ([1, "a"], None, None,
     "cannot infer a column type for result 'x': its values are Int and String; "
     "give its type with types="),
    ([True, 1, "a"], None, None,
     "cannot infer a column type for result 'x': its values are Boolean, Int and String; "
     "give its type with types="),
    ([[1], [2]], pa.list_(pa.int64()), None,
     "cannot infer a column type for result 'x': its values are Vector; give its type with types="),
])
def test_a_result_type_is_inferred_from_its_values(values, arrow_type, want_type, message):
    p = prepared([S.let("x", E.ident("v"))], ["x"])
    if arrow_type is None:
        p, table = per_row(values)
    else:
        table = pa.table({"v": pa.array(values, arrow_type)})
    if message is not None:
        with pytest.raises(TypeError) as e:
            p.evaluate_arrow(table)
        assert str(e.value) == message
        return
    got = pa.table(p.evaluate_arrow(table))
    assert got.schema.field("x").type == want_type
    assert got.column("x").to_pylist() == values


@pytest.mark.parametrize(("declared", "values", "want", "errors"), [
    ("float64", [1, 2**53], [1.0, float(2**53)], [None, None]),
    ("float64", [2**53 + 1], [None], ["result 'x' is Int 9007199254740993, which a column of "
                                      "type float64 cannot hold"]),
    ("int64", [2.5, 3], [None, 3], ["result 'x' is Float 2.5, which a column of type int64 "
                                    "cannot hold", None]),
    ("string", ["a", 1], ["a", None], [None, "result 'x' is Int 1, which a column of type "
                                             "string cannot hold"]),
    ("bool", [True, "yes"], [True, None], [None, 'result \'x\' is String "yes", which a column '
                                                 'of type bool cannot hold']),
    ("null", [None, 0.5], [None, None], [None, "result 'x' is Float 0.5, which a column of type "
                                               "null cannot hold"]),
    ("int64", [[1]], [None], ["result 'x' is a Vector, which a column of type int64 cannot hold"]),
])
def test_a_declared_type_faults_the_rows_it_cannot_hold(declared, values, want, errors):
    p, table = per_row(values)
    got = pa.table(p.evaluate_arrow(table, types={"x": declared}))
    assert str(got.schema.field("x").type) == {"float64": "double", "int64": "int64",
                                               "string": "string", "bool": "bool",
                                               "null": "null"}[declared]
    assert got.column("x").to_pylist() == want
    assert got.column("error").to_pylist() == errors


def test_a_stream_infers_from_its_first_batch_and_faults_what_it_cannot_hold():
    p = prepared([S.let("x", E.ident("v"))], ["x"])
    schema = pa.schema([("v", pa.float64())])
    reader = pa.RecordBatchReader.from_batches(schema, [
        pa.record_batch({"v": pa.array([1, None], pa.int64())}).cast(schema),
        pa.record_batch({"v": pa.array([0.5, 3.0])}, schema=schema),
    ])
    # The first batch's values are Floats: float64, which holds the later ones.
    assert pa.table(p.evaluate_arrow(reader)).column("x").to_pylist() == [1.0, None, 0.5, 3.0]
    q = prepared([S.if_(E.ident("f"), [S.let("x", E.literal(1))], [S.let("x", E.literal("one"))])],
                 ["x"])
    reader = pa.RecordBatchReader.from_batches(pa.schema([("f", pa.bool_())]), [
        pa.record_batch({"f": [True]}), pa.record_batch({"f": [False, True]})])
    got = pa.table(q.evaluate_arrow(reader))
    assert got.column("x").to_pylist() == [1, None, 1]
    assert got.column("error").to_pylist() == [
        None,
        "result 'x' is String \"one\", which its column's type int64, inferred from the first "
        "batch, cannot hold; give its type with types=",
        None]


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"types": {"nope": "int64"}}, ValueError, "types names 'nope', which is not a result"),
    ({"types": {"x": "int32"}}, ValueError,
     "the type of result 'x' must be 'int64', 'float64', 'bool', 'string', 'null', 'date32', "
     "'timestamp[us]' or 'timestamp[us, UTC]', not 'int32'"),
    ({"types": ["x"]}, TypeError, "types must be a mapping of result names to types, not list"),
    ({"faults": "ignore"}, ValueError, "faults must be 'raise' or 'collect', not 'ignore'"),
    ({"threads": 0}, ValueError, "threads must be at least 1, not 0"),
    ({"threads": 1.5}, TypeError, "threads must be an int or None, not float"),
    ({"error_column": "x"}, ValueError, "error_column 'x' is also the name of a result"),
    ({"error_column": 3}, TypeError, "error_column must be a str, not int"),
])
def test_arguments_are_checked_before_anything_runs(kwargs, error, message):
    calls = []
    t = Tav()
    p = t.prepare([S.let("x", E.call("f", E.ident("v")))], ["x"])
    t.run([S.fn("f", lambda v: calls.append(v) or v)])
    with pytest.raises(error) as e:
        p.evaluate_arrow(pa.table({"v": [1, 2]}), **kwargs)
    assert str(e.value) == message
    assert calls == []


# ---- input types ------------------------------------------------------------------

@pytest.mark.parametrize(("array", "shown"), [
    (pa.array([1], pa.decimal128(10, 2)), "decimal (Arrow format 'd:10,2')"),
    (pa.array([b"x"]), "binary (Arrow format 'z')"),
    (pa.array([{"k": 1}]), "struct (Arrow format '+s')"),
    (pa.array([0], pa.duration("us")), "duration (Arrow format 'tDu')"),
    (pa.array([[b"x"]]), "list of binary (Arrow format 'z')"),
    (pa.DictionaryArray.from_arrays(pa.array([0], pa.int8()), pa.array([b"x"])),
     "dictionary of binary (Arrow format 'z')"),
])
def test_a_column_of_a_type_tav_cannot_read_is_refused_before_anything_runs(array, shown):
    calls = []
    t = Tav()
    t.run([S.fn("f", lambda v: calls.append(v) or v)])
    p = t.prepare([S.let("x", E.call("f", E.ident("ok"))), S.let("y", E.ident("bad"))], ["x", "y"])
    with pytest.raises(TypeError) as e:
        p.evaluate_arrow(pa.table({"ok": [1], "bad": array}))
    assert str(e.value) == f"column 'bad' has type {shown}, which Tav cannot read"
    assert calls == []
    # The same column is never touched by rules that do not read it.
    q = t.prepare([S.let("x", E.ident("ok"))], ["x"])
    assert q.evaluate_arrow(pa.table({"ok": [1], "bad": array})).to_pylist() == [
        {"x": 1, "error": None}]


def string_array(kind, data, offsets):
    if kind == "view":
        # One view of 13 bytes in the first data buffer: not inline.
        view = struct.pack("<i4sii", len(data), data[:4], 0, 0)
        return pa.Array.from_buffers(pa.string_view(), 1, [None, pa.py_buffer(view),
                                                             pa.py_buffer(data)])
    fmt = "<" + ("i" if kind == "utf8" else "q") * len(offsets)
    t = pa.string() if kind == "utf8" else pa.large_string()
    return pa.Array.from_buffers(t, len(offsets) - 1,
                                 [None, pa.py_buffer(struct.pack(fmt, *offsets)),
                                  pa.py_buffer(data)])


@pytest.mark.parametrize("kind", ["utf8", "large", "view"])
def test_invalid_utf8_in_a_string_column_is_an_error_naming_column_and_row(kind):
    p = prepared([S.let("x", E.ident("s"))], ["x"])
    good = pa.table({"s": pa.array(["fine"], pa.string()).cast(
        {"utf8": pa.string(), "large": pa.large_string(), "view": pa.string_view()}[kind])})
    bad_bytes = b"abc\xff\xfedefghijk"
    bad = pa.table({"s": string_array(kind, bad_bytes, [0, len(bad_bytes)])})
    data = pa.Table.from_batches(good.to_batches() + bad.to_batches())
    with pytest.raises(ValueError) as e:
        p.evaluate_arrow(data)
    assert str(e.value) == "column 's' at row 1: a string is not valid UTF-8"


def test_a_record_batch_an_empty_table_and_a_missing_column():
    p = prepared([S.let("x", E.binary_op(E.ident("a"), "+", E.literal(1)))], ["x"])
    assert p.evaluate_arrow(pa.record_batch({"a": [1, 2]})).to_pylist() == [
        {"x": 2, "error": None}, {"x": 3, "error": None}]
    empty = p.evaluate_arrow(pa.table({"a": pa.array([], pa.int64())}))
    assert empty.num_rows == 0
    assert pa.table(empty).schema == pa.schema([("x", pa.null()), ("error", pa.string())])
    # No column a: every row faults as evaluate does on a record without it.
    got = p.evaluate_arrow(pa.table({"b": [1, 2]})).to_pylist()
    with pytest.raises(FaultException) as e:
        p.evaluate({"b": 1})
    assert got == [{"x": None, "error": str(e.value)}] * 2


def test_a_name_bound_in_the_interpreter_is_read_when_no_column_gives_it():
    t = Tav()
    t.run([S.let("rate", E.literal(3))])
    p = t.prepare([S.let("x", E.binary_op(E.ident("a"), "*", E.ident("rate")))], ["x"])
    assert p.evaluate_arrow(pa.table({"a": [1, 2]})).to_pylist() == [
        {"x": 3, "error": None}, {"x": 6, "error": None}]
    assert p.evaluate_arrow(pa.table({"a": [1], "rate": [10]})).to_pylist() == [
        {"x": 10, "error": None}]


@pytest.mark.parametrize("form", ["flat", "walker"])
def test_bindings_are_read_once_while_callbacks_rebind_them_on_many_threads(form):
    # Each row's callback binds `rate` again and a new name (growing the
    # interpreter's table) while other rows run on other threads. A call reads
    # the bindings as they were when it started, for every row: `x` is a * 3
    # and `rate`, a result the rows never bind, stays 3.
    out = finished(f"""
        import pyarrow as pa
        from tavexec import Expr as E, Statement as S, Tav
        t = Tav()
        def bump(v):
            t.run([S.let("rate", E.literal(v + 100)), S.let(f"n{{v}}", E.literal(v))])
            return v
        t.run([S.let("rate", E.literal(3)), S.fn("bump", bump)])
        program = [S.let("y", E.call("bump", E.ident("a"))),
                   S.let("x", E.binary_op(E.ident("a"), "*", E.ident("rate")))]
        if "{form}" == "walker":
            # A tree sharing its parts past the flat form's size, in a branch
            # no row takes: the tree walker runs the rows.
            big = E.ident("a")
            for _ in range(20):
                big = E.binary_op(big, "+", big)
            program.append(S.if_(E.less_than(E.ident("a"), E.literal(0)),
                                 [S.let("x", big)], []))
        p = t.prepare(program, ["x", "rate"])
        n = 40_000
        got = pa.table(p.evaluate_arrow(pa.table({{"a": pa.array(range(n))}}), threads=4))
        got = got.to_pydict()
        print(got["x"] == [a * 3 for a in range(n)], set(got["rate"]), set(got["error"]))
        print(p.evaluate({{"a": 1}}))
    """)
    assert out == ["True {3} {None}", "(101, 101)"]


# ---- faults, reports, budgets, functions ---------------------------------------------

def test_collected_faults_write_no_report(capfd):
    t = Tav()
    t.run([S.fn("f", lambda v: 1 / 0)])
    p = t.prepare([S.let("x", E.binary_op(E.ident("a"), "/", E.literal(0))),
                   S.let("y", E.call("f", E.ident("a")))], ["x"])
    got = p.evaluate_arrow(pa.table({"a": [1, 2]}))
    assert got.to_pylist() == [{"x": None, "error": "attempt to divide by zero"}] * 2
    assert capfd.readouterr().err == ""
    q = t.prepare([S.let("y", E.call("f", E.ident("a")))], ["y"])
    assert all(isinstance(r, FaultException)
               for r in q.evaluate_many({"a": [1, 2]}, faults="collect"))
    assert capfd.readouterr().err == ""
    with pytest.raises(FaultException):
        p.evaluate_arrow(pa.table({"a": [1, 2]}), faults="raise")
    assert "attempt to divide by zero" in capfd.readouterr().err


def test_budgets_hold_for_each_row():
    # Row 1 builds a vector of 4 elements; the others one.
    p = prepared([S.let("x", E.vector([E.ident("a")] * 1)),
                  S.if_(E.ident("big"), [S.let("x", E.vector([E.ident("a")] * 4))], []),
                  S.let("n", E.literal(1))], ["n"], max_size=3)
    got = p.evaluate_arrow(pa.table({"a": [1, 2, 3], "big": [False, True, False]}))
    assert got.to_pylist() == [
        {"n": 1, "error": None},
        {"n": None, "error": "a value grew past max_size=3 elements"},
        {"n": 1, "error": None}]


def test_a_python_function_called_from_rows():
    t = Tav()
    seen = []
    def tier(v):
        seen.append(v)
        if v == 0:
            raise ValueError("no tier for 0")
        return "gold" if v > 10 else "basic"
    t.run([S.fn("tier", tier)])
    p = t.prepare([S.let("x", E.call("tier", E.ident("a")))], ["x"])
    got = p.evaluate_arrow(pa.table({"a": [5, 20, 0]})).to_pylist()
    assert seen == [5, 20, 0]
    assert [r["x"] for r in got] == ["basic", "gold", None]
    with pytest.raises(FaultException) as e:
        p.evaluate({"a": 0})
    assert got[2]["error"] == str(e.value)


@pytest.mark.parametrize("threads", [1, 3])
def test_each_row_calls_a_function_once_whatever_follows_the_call(quiet_stderr, threads):
    # Rows call `f` in the batch; after the call one row in five faults
    # (Int + String), one in seven gets a vector, one in eleven faults in
    # the call itself. Each row's outcome is what `evaluate` gives, and
    # every row called `f` exactly once.
    calls = []

    def f(v):
        calls.append(v)
        if v % 11 == 0:
            raise ValueError(f"no value for {v}")
        if v % 5 == 0:
            return "text"
        if v % 7 == 0:
            return [v, v]
        return v * 2

    t = Tav()
    t.run([S.fn("f", f)])
    p = t.prepare([
        S.let("y", E.call("f", E.ident("a"))),
        S.if_(E.greater_than(E.ident("a"), E.literal(3)),
              [S.let("x", E.binary_op(E.ident("y"), "+", E.literal(1)))],
              [S.let("x", E.literal(0))]),
        S.let("z", E.call("f", E.binary_op(E.ident("a"), "+", E.literal(100_000)))),
    ], ["x", "z"])
    n = 3000
    table = pa.table({"a": list(range(1, n + 1))})
    got = p.evaluate_arrow(table, threads=threads, types={"x": "int64", "z": "int64"}).to_pylist()
    in_arrow = sorted(calls)
    assert len(set(in_arrow)) == len(in_arrow), "a row called f twice"
    calls.clear()
    for row, a in zip(got, range(1, n + 1)):
        try:
            x, z = p.evaluate({"a": a})
            want = {"x": x, "z": z, "error": None}
        except FaultException as e:
            want = {"x": None, "z": None, "error": str(e)}
        if want["error"] is None and not all(isinstance(v, int) for v in (want["x"], want["z"])):
            assert "cannot hold" in row["error"]
        else:
            assert row == want, a
    assert sorted(calls) == in_arrow


@pytest.mark.parametrize("limits", [{}, {"max_steps": 60, "max_size": 3}])
def test_standard_functions_and_tables_over_columns(quiet_stderr, limits):
    # Native calls run in batches (each result kept for an argument met
    # again); under budgets a call that would pass the row's budget is run
    # alone, where it faults as `evaluate` faults.
    t = Tav()
    t.bind_standard()
    t.bind_table("rate", {"eu": 19, "us": 0, "uk": 20})
    p = t.prepare([
        S.let("r", E.call("rate", E.ident("region"))),
        S.let("m", E.call("max", E.vector([E.ident("a"), E.literal(3)]))),
        S.let("u", E.call("upper", E.ident("name"))),
        S.let("n", E.call("len", E.ident("name"))),
        S.let("v", E.call("split", E.vector([E.ident("name"), E.literal("a")]))),
    ], ["r", "m", "u", "n"], **limits)
    regions = ["eu", "us", "uk", "mars", None]
    names = ["ana", "b" * 5000, "", None, "straße", "a" * 64 * 70]
    rows = 2000
    table = pa.table({
        "region": [regions[i % 5] for i in range(rows)],
        "a": [i % 7 if i % 13 else None for i in range(rows)],
        "name": [names[i % 6] for i in range(rows)],
    })
    check_against_evaluate(p, table, 1)
    check_against_evaluate(p, table.slice(5), 2)


def test_a_stream_is_evaluated_as_it_is_read():
    t = Tav()
    seen = []
    t.run([S.fn("f", lambda v: seen.append(v) or v)])
    p = t.prepare([S.let("x", E.call("f", E.ident("a"))),
                   S.let("y", E.binary_op(E.literal(10), "/", E.ident("a")))], ["x", "y"])
    schema = pa.schema([("a", pa.int64())])
    batches = [pa.record_batch({"a": [i, i + 1]}, schema=schema) for i in (1, 3, -1, 5)]
    r = p.evaluate_arrow(pa.RecordBatchReader.from_batches(schema, batches), faults="raise")
    assert seen == [1, 2]  # the first batch only, for the columns' types
    reader = pa.RecordBatchReader.from_stream(r)
    reader.read_next_batch()
    reader.read_next_batch()
    assert seen == [1, 2, 3, 4]
    # The fault of row 5 surfaces when its batch is read.
    with pytest.raises(Exception, match=r"attempt to divide by zero[\s\S]*row 5 \(counted from 0\)"):
        reader.read_next_batch()
    with pytest.raises(ValueError, match="already taken"):
        r.__arrow_c_stream__()
    with pytest.raises(ValueError, match="no longer held"):
        r.to_pylist()


# ---- other libraries ----------------------------------------------------------------

@pytest.fixture
def rules():
    p = prepared([
        S.let("total", E.binary_op(E.ident("price"), "*", E.ident("qty"))),
        S.let("promo", E.equals(E.ident("coupon"), E.literal("SPRING10"))),
    ], ["total", "promo"])
    want = [{"total": 20.0, "promo": True, "error": None},
            {"total": 4.5, "promo": False, "error": None}]
    return p, want


def test_pandas_polars_and_duckdb_read_the_result(rules):
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    p, want = rules
    table = pa.table({"price": [10.0, 1.5], "qty": [2, 3], "coupon": ["SPRING10", None]})
    assert pa.table(p.evaluate_arrow(table)).to_pylist() == want
    assert pl.DataFrame(p.evaluate_arrow(table)).to_dicts() == want
    frame = pa.table(p.evaluate_arrow(table)).to_pandas()
    assert list(frame.columns) == ["total", "promo", "error"]
    assert frame["total"].tolist() == [20.0, 4.5]
    result = p.evaluate_arrow(table)
    rows = duckdb.sql("select total, promo, error from result order by total desc").fetchall()
    assert rows == [(20.0, True, None), (4.5, False, None)]
    del pd


def test_pandas_polars_and_duckdb_are_accepted_as_input(rules):
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    p, want = rules
    # pandas gives a missing text as NaN: it arrives as Null, never as a Float.
    frame = pd.DataFrame({"price": [10.0, 1.5], "qty": [2, 3], "coupon": ["SPRING10", float("nan")]})
    assert p.evaluate_arrow(frame).to_pylist() == want
    polars_frame = pl.DataFrame({"price": [10.0, 1.5], "qty": [2, 3], "coupon": ["SPRING10", None]})
    assert p.evaluate_arrow(polars_frame).to_pylist() == want
    relation = duckdb.sql("select * from (values (10.0::double, 2, 'SPRING10'), "
                          "(1.5::double, 3, null)) t(price, qty, coupon)")
    assert p.evaluate_arrow(relation).to_pylist() == want


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_ends_a_long_call_in_the_main_thread(threads):
    out = run_python(f"""
        import signal, time
        import pyarrow as pa
        from tavexec import Expr as E, Statement as S, Tav
        p = Tav().prepare([S.let("x", E.binary_op(E.ident("a"), "+", E.literal(1)))], ["x"])
        table = pa.table({{"a": pa.repeat(1, 30_000_000)}})
        signal.signal(signal.SIGALRM, signal.default_int_handler)  # raises KeyboardInterrupt
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        start = time.monotonic()
        try:
            p.evaluate_arrow(table, threads={threads})
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 1.5)
    """)
    assert out.stdout.strip() == "interrupted True", out.stderr


# ---- threads ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def orders():
    n = 30_000
    return pa.table({
        "price": pa.array([None if i % 97 == 0 else (i % 50) * 1.25 for i in range(n)]),
        "qty": pa.array([i % 7 for i in range(n)], pa.int32()),
        "tier": pa.array([["gold", "basic", "silver"][i % 3] for i in range(n)]).dictionary_encode(),
        "flag": pa.array([i % 11 == 0 for i in range(n)]),
    })


def threaded_rules():
    t = Tav()
    calls = []

    def bonus(v):
        calls.append(v)
        if v == 3:
            raise ValueError("no bonus for three")
        return v * 2

    t.run([S.fn("bonus", bonus)])
    p = t.prepare([
        S.let("total", E.binary_op(E.ident("price"), "*", E.ident("qty"))),
        S.let("each", E.binary_op(E.literal(100), "/", E.ident("qty"))),
        S.let("label", E.ident("tier")),
        S.if_(E.ident("flag"), [S.let("extra", E.call("bonus", E.ident("qty")))],
              [S.let("extra", E.literal(0))]),
    ], ["total", "each", "label", "extra"])
    return p, calls


def test_results_are_the_same_for_any_number_of_threads(orders):
    p, calls = threaded_rules()
    one = pa.table(p.evaluate_arrow(orders, threads=1))
    errors = one.column("error").to_pylist()
    assert errors.count(None) < len(errors)  # faults of the rules and of the function
    assert any(e and "no bonus for three" in e for e in errors)
    called = sorted(calls)
    assert len(called) > 100
    for threads in range(2, 9):
        del calls[:]
        assert pa.table(p.evaluate_arrow(orders, threads=threads)).equals(one)
        assert sorted(calls) == called


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_the_first_faulting_row_is_raised_whatever_the_threads(orders, capfd, threads):
    p, _ = threaded_rules()
    with pytest.raises(FaultException) as e:
        p.evaluate_arrow(orders, faults="raise", threads=threads)
    # Row 0 has no price (and qty 0): its total faults first.
    assert str(e.value) == "Binary operator for unknown type"
    assert e.value.__notes__ == ["while evaluating row 0 (counted from 0)"]
    assert e.value.path == (0, "value")
    assert capfd.readouterr().err.count("Binary operator for unknown type") == 1
    q = Tav().prepare([S.let("x", E.binary_op(E.literal(1), "/",
                                              E.binary_op(E.ident("i"), "-", E.literal(25_000))))],
                      ["x"])
    with pytest.raises(FaultException) as e:
        q.evaluate_arrow(pa.table({"i": pa.array(range(30_000))}), faults="raise", threads=threads)
    assert e.value.__notes__ == ["while evaluating row 25000 (counted from 0)"]


def test_budgets_hold_for_each_row_on_every_thread():
    p = Tav().prepare([
        S.let("v", E.vector([E.ident("a")])),
        S.if_(E.equals(E.ident("a"), E.literal(7777)), [S.let("v", E.vector([E.ident("a")] * 9))],
              []),
        S.let("x", E.ident("a"))], ["x"], max_size=4)
    got = pa.table(p.evaluate_arrow(pa.table({"a": pa.array(range(20_000))}), threads=4))
    errors = got.column("error").to_pylist()
    assert [i for i, e in enumerate(errors) if e] == [7777]
    assert errors[7777] == "a value grew past max_size=4 elements"
