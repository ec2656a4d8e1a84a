"""Compiled.evaluate_arrow: row for row what Compiled.evaluate gives, results
and located messages alike, at once and as a stream, on one thread or many."""

import math
import re

import pytest

import tavtext
from tavtext import TavRunError

pa = pytest.importorskip("pyarrow")

# Faults of several kinds in several places: a division by zero, a null in
# arithmetic, a null joined to a String, a failing function.
TEXT = """\
let pay = total - abs(off) / parts;
if pay > 100 {
  let band = "high";
} else {
  let band = "low";
}
let rounded = floor(share * pay);
let tag = name + "!";
"""
FUNCTIONS = {"abs": abs, "floor": math.floor}


def make_rows(n):
    return [{"total": i * 7 % 300, "off": -(i % 13), "parts": 0 if i % 97 == 5 else 1 + i % 4,
             "share": None if i % 89 == 3 else 0.5, "name": None if i % 211 == 7 else f"r{i}",
             "unread": [i]}
            for i in range(n)]


@pytest.fixture(scope="module")
def program():
    return tavtext.compile(TEXT, "pay.tav", FUNCTIONS)


def expected(program, rows, error_column="error"):
    """Each row through Compiled.evaluate: its results, or its error's text."""
    out = []
    for row in rows:
        try:
            values = program.evaluate(row)
        except TavRunError as error:
            out.append({**dict.fromkeys(program.results), error_column: str(error)})
        else:
            out.append({**dict(zip(program.results, values)), error_column: None})
    return out


def as_stream(rows, size):
    table = pa.Table.from_pylist(rows)
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=size))


@pytest.mark.parametrize("shape", ["table", "batch", "stream"])
@pytest.mark.parametrize("threads", [1, 4])
def test_rows_and_located_messages_equal_evaluate(program, shape, threads):
    rows = make_rows(3000)  # past one thread's share, faults of every kind among them
    if shape == "table":
        data = pa.Table.from_pylist(rows)
    elif shape == "batch":
        data = pa.RecordBatch.from_pylist(rows)
    else:
        data = as_stream(rows, 700)
    result = program.evaluate_arrow(data, threads=threads, error_column="why")
    got = result.to_pylist()
    want = expected(program, rows, "why")
    assert got == want
    faulted = [r["why"] for r in got if r["why"] is not None]
    assert len(faulted) > 30 and all(m.startswith("pay.tav:") for m in faulted)
    assert {m.split(":")[1] for m in faulted} == {"1", "7", "8"}
    assert result.column_names == ["pay", "band", "rounded", "tag", "why"]
    assert pa.table(result).schema.field("why").type == pa.string()


def test_a_clean_input_gives_the_native_columns_unchanged(program):
    rows = make_rows(300)
    rows = [r for r, e in zip(rows, expected(program, rows)) if e["error"] is None]
    table = pa.table(program.evaluate_arrow(pa.Table.from_pylist(rows)))
    assert table.column("error").null_count == len(rows)
    assert table.to_pylist() == expected(program, rows)
    assert table.schema.field("pay").type == pa.int64()


@pytest.mark.parametrize("stream", [False, True])
def test_raise_gives_what_evaluate_raises_noted_with_the_row(program, stream):
    rows = make_rows(3000)
    first = next(i for i, r in enumerate(expected(program, rows)) if r["error"])
    with pytest.raises(TavRunError) as evaluated:
        program.evaluate(rows[first])
    with pytest.raises(TavRunError) as caught:
        if stream:  # raised when the faulting batch is read, however far into the input
            program.evaluate_arrow(as_stream(rows, 3), faults="raise").to_pylist()
        else:
            program.evaluate_arrow(pa.Table.from_pylist(rows), faults="raise", threads=2)
    if stream:  # read by another reader of Arrow streams: its own error, holding the text
        with pytest.raises(pa.ArrowException, match=re.escape(str(evaluated.value))):
            pa.table(program.evaluate_arrow(as_stream(rows, 3), faults="raise"))
    assert str(caught.value) == str(evaluated.value)
    assert caught.value.__notes__[-1] == f"while evaluating row {first} (counted from 0)"
    # The raised error is the located one, with the fault as its cause.
    assert caught.value.fault == evaluated.value.fault
    assert type(caught.value.__cause__) is tavtext.fault_class()


def test_a_result_its_column_cannot_hold_keeps_the_text_of_that_fault(program):
    rows = make_rows(3)  # rows the program runs clean
    result = program.evaluate_arrow(pa.Table.from_pylist(rows), types={"pay": "bool"})
    messages = [r["error"] for r in result.to_pylist()]
    assert messages == [f"result 'pay' is Int {program.evaluate(r)[0]}, which a column "
                        "of type bool cannot hold" for r in rows]
    with pytest.raises(TavRunError) as caught:
        program.evaluate_arrow(as_stream(rows, 2), types={"pay": "bool"}, faults="raise").to_pylist()
    assert caught.value.message == messages[0]
    assert caught.value.__notes__[-1] == "while evaluating row 0 (counted from 0)"


def test_a_stream_result_is_read_once_and_bad_arguments_are_refused(program):
    result = program.evaluate_arrow(as_stream(make_rows(10), 4))
    assert pa.RecordBatchReader.from_stream(result).read_all().num_rows == 10
    with pytest.raises(ValueError, match="already taken"):
        result.to_pylist()
    with pytest.raises(ValueError, match="faults"):
        program.evaluate_arrow(pa.table({"total": [1]}), faults="ignore")
    with pytest.raises(TypeError):
        program.evaluate_arrow([{"total": 1}])
