"""columns.py: a compiled program over Arrow columns, each fault located in the text.

tavexec's `evaluate_arrow` writes a faulting row's fault into the error
column as the core's text alone; the located message needs the fault's path
and operands, which a column of text does not carry. So the rows whose error
slot is set are run again, in one `evaluate_many` call of the same prepared
program, each as the row's dict (pyarrow's `to_pylist()` of it, which is how
`evaluate_arrow` defines a row), and their faults are worded as
`Compiled.evaluate` words them. Faulting rows are the rare case: a batch
without one costs a look at its error column's null count.

A row whose run again does not fault keeps the core's text: its fault was
the column's type refusing a result (not the program's), or a timeout or a
function that answered differently the second time.

pyarrow reads and rebuilds the columns; it is imported when first used.
"""

from __future__ import annotations

import importlib
from collections import deque
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any

from .errors import TavRunError
from .runtime import is_fault

if TYPE_CHECKING:
    from .compiler import Compiled

_ROW_NOTE = "while evaluating row {row} (counted from 0)"


def _pyarrow() -> Any:
    try:
        return importlib.import_module("pyarrow")
    except ImportError as e:
        raise ImportError("Compiled.evaluate_arrow needs pyarrow to word its faults: "
                          "pip install pyarrow") from e


class ArrowResult:
    """The results of `Compiled.evaluate_arrow`: what `tavexec.ArrowResult`
    offers (`__arrow_c_stream__`, `__arrow_c_schema__`, `num_rows`,
    `column_names`, `to_pylist()`), with located messages in the error column."""

    __slots__ = ("_table", "_reader", "_schema")

    def __init__(self, table: Any = None, reader: Any = None) -> None:
        self._table = table  # evaluated at once
        self._reader = reader  # evaluated as read; None once taken
        self._schema = (table if table is not None else reader).schema

    def _whole(self) -> Any:
        if self._table is None:
            if self._reader is None:
                raise ValueError("the stream of this result was already taken: "
                                 "a result over a stream is read once")
            self._table = self._reader.read_all()
            self._reader = None
        return self._table

    @property
    def num_rows(self) -> int:
        return int(self._whole().num_rows)

    @property
    def column_names(self) -> list[str]:
        return list(self._schema.names)

    def to_pylist(self) -> list[dict[str, Any]]:
        return self._whole().to_pylist()  # type: ignore[no-any-return]

    def __arrow_c_schema__(self) -> Any:
        return self._schema.__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        if self._table is not None:
            return self._table.__arrow_c_stream__(requested_schema)
        if self._reader is None:
            raise ValueError("the stream of this result was already taken: "
                             "a result over a stream is read once")
        reader, self._reader = self._reader, None
        return reader.__arrow_c_stream__(requested_schema)

    def __repr__(self) -> str:
        return f"<tavtext ArrowResult: {', '.join(self._schema.names)}>"


def evaluate_arrow(program: Compiled, data: Any, faults: str, types: Mapping[Any, str] | None,
                   threads: int | None, error_column: str) -> ArrowResult:
    """`Compiled.evaluate_arrow`: see there."""
    prepared = program._prepared()
    options = {"types": types, "threads": threads, "error_column": error_column}
    if faults not in ("raise", "collect"):  # the native call words the refusal
        prepared.evaluate_arrow(data, faults=faults, **options)
    pa = _pyarrow()
    if hasattr(type(data), "__len__") or not hasattr(data, "__arrow_c_stream__"):
        # a table or a batch, evaluated at once (or refused by the native call)
        try:
            result = prepared.evaluate_arrow(data, faults=faults, **options)
        except BaseException as fault:
            if not is_fault(fault):
                raise
            raise program._located_noted(fault) from fault
        table = pa.table(result)
        if faults == "raise":
            return ArrowResult(table=table)
        found = _faulting(table, error_column)
        if found:
            rows = _rows_of(program, _as_table(pa, data), found)
            table = _reworded(pa, program, table, error_column, found, rows)
        return ArrowResult(table=table)
    # A stream: read batch by batch as the result is read. The input's
    # batches are kept until every row of theirs has a result, so that a
    # faulting row can be run again.
    source = pa.RecordBatchReader.from_stream(data)
    pending: deque[Any] = deque()

    def tee() -> Iterator[Any]:
        for batch in source:
            pending.append(batch)
            yield batch

    native = prepared.evaluate_arrow(pa.RecordBatchReader.from_batches(source.schema, tee()),
                                     faults="collect", **options)
    results = pa.RecordBatchReader.from_stream(native)
    batches = _located_batches(pa, program, results, pending, faults, error_column)
    return ArrowResult(reader=pa.RecordBatchReader.from_batches(results.schema, batches))


def _located_batches(pa: Any, program: Compiled, results: Any, pending: deque[Any],
                     faults: str, error_column: str) -> Iterator[Any]:
    done = 0  # rows given so far, over the whole input
    start = 0  # the row of the whole input where pending[0] starts
    for batch in results:
        found = _faulting(batch, error_column)
        if found:
            inputs = [(start, pending[0])] if pending else []
            at = start
            for b in list(pending)[1:]:
                at += inputs[-1][1].num_rows
                inputs.append((at, b))
            where = [done + i for i in found]
            rows = [_row_at(program, inputs, r) for r in where]
            if faults == "raise":
                _raise_first(program, rows[0], where[0],
                             batch.column(error_column)[found[0]].as_py())
            batch = _reworded(pa, program, batch, error_column, found, rows)
        done += batch.num_rows
        while pending and start + pending[0].num_rows <= done:
            start += pending.popleft().num_rows
        yield batch


def _faulting(table: Any, error_column: str) -> list[int]:
    """The rows of `table` whose error slot is set."""
    errors = table.column(error_column)
    if errors.null_count == len(errors):
        return []
    compute = importlib.import_module("pyarrow.compute")
    return compute.indices_nonzero(errors.is_valid()).to_pylist()  # type: ignore[no-any-return]


def _as_table(pa: Any, data: Any) -> Any:
    if hasattr(data, "__arrow_c_stream__"):
        return pa.table(data)
    return pa.table(pa.record_batch(data))


def _read(program: Compiled, names: list[str]) -> list[str]:
    prepared = program._prepared()
    read = {*prepared.inputs, *prepared.functions, *prepared.results}
    return [n for n in names if n in read]


def _rows_of(program: Compiled, table: Any, found: list[int]) -> list[dict[Any, Any]]:
    table = table.select(_read(program, table.column_names))
    return table.take(found).to_pylist()  # type: ignore[no-any-return]


def _row_at(program: Compiled, inputs: list[tuple[int, Any]], row: int) -> dict[Any, Any]:
    for start, batch in inputs:
        if start <= row < start + batch.num_rows:
            part = batch.select(_read(program, batch.schema.names))
            return part.slice(row - start, 1).to_pylist()[0]  # type: ignore[no-any-return]
    raise AssertionError(f"row {row} of the input is no longer kept")


def _raise_first(program: Compiled, row: dict[Any, Any], index: int, text: str) -> None:
    """Raises what `Compiled.evaluate` raises for `row`, noted with its index
    over the whole input; when the row runs clean again, the fault of text
    `text` (the column's type refused a result), with no path of its own."""
    try:
        program.evaluate(row)
    except TavRunError as located:
        located.add_note(_ROW_NOTE.format(row=index))
        raise
    refused = program._located(program._notes_for(False), Exception(text))
    refused.add_note(_ROW_NOTE.format(row=index))
    raise refused


def _reworded(pa: Any, program: Compiled, table: Any, error_column: str, found: list[int],
              rows: list[dict[Any, Any]]) -> Any:
    """`table` (a Table or a RecordBatch) with the error slots of rows
    `found` worded as `Compiled.evaluate` words their faults."""
    again = program._prepared().evaluate_many(rows, faults="collect")
    errors = table.column(error_column)
    if isinstance(errors, pa.ChunkedArray):
        errors = errors.combine_chunks()
    texts = errors.take(pa.array(found)).to_pylist()
    notes = program._notes_for(False)
    for k, got in enumerate(again):
        if is_fault(got):
            texts[k] = str(program._located(notes, got))
    marks = [False] * len(errors)
    for i in found:
        marks[i] = True
    compute = importlib.import_module("pyarrow.compute")
    column = compute.replace_with_mask(errors, pa.array(marks, pa.bool_()),
                                       pa.array(texts, pa.string()))
    index = table.schema.get_field_index(error_column)
    if isinstance(table, pa.RecordBatch):
        arrays = list(table.columns)
        arrays[index] = column
        return pa.RecordBatch.from_arrays(arrays, schema=table.schema)
    return table.set_column(index, table.schema.field(index), column)
