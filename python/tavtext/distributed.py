"""distributed.py: rules evaluated where the records are, in worker processes.

A compiled program holds native trees, which do not pickle, so what travels
to a worker is a `Rules`: the program's text (or its JSON form), its functions
as importable references ("module:name"), its tables, whether the standard
functions are bound, its results and its budgets, all plain data. Each process compiles a `Rules` once and keeps the program in a
cache keyed by a hash of all of that; `evaluate_partition` then evaluates a
batch of records in one call: `evaluate_many` for a list of records,
`Compiled.evaluate_arrow` for a pandas DataFrame (the path of Dask's
partitions; Spark's Arrow batches take it too, through `mapInArrow`).

`evaluate_partition` needs nothing but tavtext for a list of records
(pandas and pyarrow for a DataFrame). `evaluate_dask`, `evaluate_on_cluster`
and `evaluate_spark` are thin recipes over Dask and PySpark, imported only
when called: install them with `pip install tavexec[dask]` or
`pip install tavexec[spark]`.
"""

from __future__ import annotations

import hashlib
import importlib
import json
import threading
import warnings
from collections import OrderedDict
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from . import errors
from .grammar import DEFAULT_LIMITS
from .jsonform import load

if TYPE_CHECKING:
    from .compiler import Compiled

__all__ = ["Rules", "compiled", "evaluate_partition", "evaluate_dask", "evaluate_on_cluster",
           "evaluate_spark"]

Ident = int | str
_FORMS = ("text", "json")
_CACHE_SIZE = 64  # compiled rule sets kept per process, the least recently used dropped
_cache: OrderedDict[str, Compiled] = OrderedDict()
_cache_lock = threading.Lock()


def _default_limit(name: str) -> Any:
    return DEFAULT_LIMITS[name]


@dataclass(frozen=True)
class Rules:
    """A program and everything needed to compile it again in another process,
    as plain data that pickles.

    `source` is the program's text, or its JSON form with form="json".
    `functions` maps each Tav name to an importable reference "module:name"
    (a dotted name after the colon reaches an attribute of an attribute); a
    function given instead of a reference is turned into its reference, and
    must be reachable that way (not a lambda, a nested function or one
    defined in `__main__`). `results` and the budgets are those of
    `tavtext.compile`, and so are `tables` (names to mappings, or to pairs
    (mapping, default); kept as copies, dicts and tuples) and `standard`.
    Making a `Rules` compiles it once in the calling
    process, so a syntax error or a function that cannot be imported is
    raised here, before anything is sent anywhere.
    """

    source: str
    filename: str = errors.NO_SOURCE
    functions: Mapping[Ident, Any] = field(default_factory=dict)
    results: Sequence[Ident] | None = None
    max_steps: int | None = field(default_factory=lambda: _default_limit("max_steps"))
    max_size: int | None = field(default_factory=lambda: _default_limit("max_size"))
    timeout: float | None = field(default_factory=lambda: _default_limit("timeout"))
    form: str = "text"
    tables: Mapping[Ident, Any] = field(default_factory=dict)
    standard: bool = True

    def __post_init__(self) -> None:
        if not isinstance(self.source, str):
            raise TypeError(f"source must be a str, not {type(self.source).__name__}")
        if self.form not in _FORMS:
            raise ValueError(f"form must be 'text' or 'json', not {self.form!r}")
        if not isinstance(self.functions, Mapping):
            raise TypeError("functions must be a mapping of Tav names to references "
                            f"'module:name', not {type(self.functions).__name__}")
        refs = {name: _reference(name, f) for name, f in self.functions.items()}
        object.__setattr__(self, "functions", refs)
        if self.results is not None:
            if isinstance(self.results, (str, bytes)):
                raise TypeError("results must be a sequence of names, not a single str")
            object.__setattr__(self, "results", tuple(self.results))
        if not isinstance(self.tables, Mapping):
            raise TypeError(f"tables must be a mapping of names to tables, not "
                            f"{type(self.tables).__name__}")
        object.__setattr__(self, "tables", {name: _plain_table(name, t)
                                            for name, t in self.tables.items()})
        if type(self.standard) is not bool:
            raise TypeError(f"standard must be True or False, not {type(self.standard).__name__}")
        compiled(self)  # every error now, in the caller's process

    def __hash__(self) -> int:
        return hash(self.key)

    def __eq__(self, other: object) -> bool:
        # By the key, as the cache tells rule sets apart: a table's keys 1
        # and 1.0 are equal in Python and different in Tav.
        if not isinstance(other, Rules):
            return NotImplemented
        return self.key == other.key

    @property
    def key(self) -> str:
        """The hash that identifies this rule set in each process's cache."""
        data = [self.form, self.source, self.filename,
                sorted(([type(k).__name__, k, v] for k, v in self.functions.items()), key=str),
                None if self.results is None else [[type(r).__name__, r] for r in self.results],
                self.max_steps, self.max_size, self.timeout, self.standard,
                # repr tells 1, 1.0, True and "1" apart, as tables do
                sorted((repr(name), repr(sorted(map(repr, t.items())) if isinstance(t, dict)
                                         else (sorted(map(repr, t[0].items())), repr(t[1]))))
                       for name, t in self.tables.items())]
        return hashlib.sha256(json.dumps(data, ensure_ascii=False).encode("utf-8",
                                                                       "surrogatepass")).hexdigest()

    def compile(self) -> Compiled:
        """A new compiled program of this rule set (not cached: see `compiled`)."""
        from .compiler import compile
        program = load(self.source) if self.form == "json" else self.source
        return compile(program, self.filename,
                       {name: _resolve(name, ref) for name, ref in self.functions.items()},
                       results=self.results, max_steps=self.max_steps, max_size=self.max_size,
                       timeout=self.timeout, standard=self.standard, tables=self.tables)


def _plain_table(name: Ident, table: Any) -> Any:
    """A table of `Rules.tables` as plain data: a dict, or a pair (dict, default)."""
    if isinstance(table, Mapping):
        return dict(table)
    if isinstance(table, tuple) and len(table) == 2 and isinstance(table[0], Mapping):
        return (dict(table[0]), table[1])
    raise TypeError(f"the table given for {name!r} must be a mapping of keys to values, or a "
                    f"pair (mapping, default), not {type(table).__name__}")


def _reference(name: Ident, f: Any) -> str:
    """The reference "module:name" of the function given for Tav name `name`."""
    if isinstance(f, str):
        module, colon, attribute = f.partition(":")
        if not (module and colon and attribute):
            raise ValueError(f"the function given for {name!r} must be a reference "
                             f"'module:name', not {f!r}")
        return f
    if not callable(f):
        raise TypeError(f"the function given for {name!r} must be a reference 'module:name' "
                        f"or an importable function, not {type(f).__name__}")
    owner = getattr(f, "__module__", None)
    qualname = getattr(f, "__qualname__", None)
    if not owner or not qualname or owner == "__main__" or "<" in qualname:
        shown = qualname if qualname else repr(f)
        raise ValueError(f"the function given for {name!r} ({shown}) cannot be "
                         "imported by other processes: give it as 'module:name' of a "
                         "function defined at the top of an importable module")
    ref = f"{owner}:{qualname}"
    if _resolve(name, ref) is not f:
        raise ValueError(f"the function given for {name!r} is not what {ref!r} names: give "
                         "it as 'module:name' of a function defined at the top of an "
                         "importable module")
    return ref


def _resolve(name: Ident, ref: str) -> Callable[[Any], Any]:
    module_name, _, attribute = ref.partition(":")
    try:
        found: Any = importlib.import_module(module_name)
    except Exception as e:
        raise ImportError(f"the function given for {name!r}: cannot import {module_name!r}: "
                          f"{type(e).__name__}: {e}") from e
    for part in attribute.split("."):
        try:
            found = getattr(found, part)
        except AttributeError:
            raise ImportError(f"the function given for {name!r}: {module_name!r} has no "
                              f"{attribute!r}") from None
    if not callable(found):
        raise TypeError(f"the function given for {name!r}: {ref!r} is not callable")
    return found  # type: ignore[no-any-return]


def compiled(rules: Rules | str) -> Compiled:
    """The program of `rules` (a `Rules`, or program text with the defaults),
    compiled once per process and kept by the hash of the rule set."""
    if isinstance(rules, str):
        rules = Rules(rules)
    elif not isinstance(rules, Rules):
        raise TypeError(f"rules must be a Rules or a str, not {type(rules).__name__}")
    key = rules.key
    with _cache_lock:
        found = _cache.get(key)
        if found is not None:
            _cache.move_to_end(key)
            return found
    program = rules.compile()
    with _cache_lock:
        program = _cache.setdefault(key, program)
        _cache.move_to_end(key)
        while len(_cache) > _CACHE_SIZE:
            _cache.popitem(last=False)
    return program


def _is_frame(records: Any) -> bool:
    cls = type(records)
    return cls.__name__ == "DataFrame" and cls.__module__.split(".")[0] == "pandas"


def _check_faults(faults: str) -> None:
    if faults not in ("raise", "collect"):
        raise ValueError(f"faults must be 'raise' or 'collect', not {faults!r}")


def _frame_table(pa: Any, records: Any, program: Compiled) -> Any:
    """The columns of the DataFrame `records` that the program reads, as an
    Arrow table. pandas writes a missing value as NaN (a column of strings
    too, as a float NaN): pyarrow's conversion from pandas makes each a null
    slot, so the rules see Null."""
    prepared = program._prepared()
    read = {*prepared.inputs, *prepared.functions, *prepared.results}
    wanted = [c for c in records.columns if isinstance(c, str) and c in read]
    if not wanted:  # no inputs: the batch's length still counts, in a column no rule reads
        return pa.table({".rows": pa.nulls(len(records))})
    return pa.Table.from_pandas(records[wanted], preserve_index=False)


def evaluate_partition(records: Any, rules: Rules | str, *, faults: str = "collect",
                       error_column: str = "error", dtypes: Mapping[Ident, Any] | None = None,
                       types: Mapping[Ident, str] | None = None, threads: int | None = 1) -> Any:
    """Evaluates a batch of records with the program of `rules`, compiled
    once per process.

    `records` is what `evaluate_many` takes (an iterable of mappings, or a
    mapping of names to equal-length sequences), and the result is its
    list; or a pandas DataFrame, whose columns are the names, evaluated by
    `Compiled.evaluate_arrow` (pandas' missing values, NaN, are given to the
    rules as null). The result is then a DataFrame with the same index, one
    pyarrow-backed column for each result (its Arrow type from `types`, as
    `evaluate_arrow` takes it, or inferred from the values) cast to the
    pandas dtype `dtypes` gives it, if any. With faults="collect" (the
    default here) the DataFrame has one more column, `error_column`, holding
    the located message of a faulting record (its results null) and null
    elsewhere. With faults="raise" the first fault is raised, noted with
    the record's position in this batch. `threads` is that of
    `evaluate_arrow` (by default one: a worker process runs one batch per core)."""
    _check_faults(faults)
    program = compiled(rules)
    if not _is_frame(records):
        if dtypes or types:
            raise ValueError("dtypes and types apply to a pandas DataFrame of records only")
        return program.evaluate_many(records, faults=faults)
    pd: Any = importlib.import_module("pandas")
    pa: Any = importlib.import_module("pyarrow")
    names = list(program.results)
    if faults == "collect" and error_column in names:
        raise ValueError(f"error_column {error_column!r} is also a result's name: choose another")
    typed = dict(dtypes or {})
    unknown = [n for n in typed if n not in names]
    if unknown:
        raise ValueError(f"dtypes names {unknown[0]!r}, which is not a result: the results are "
                         f"{names}")
    result = program.evaluate_arrow(_frame_table(pa, records, program), faults=faults,
                                    types=types, threads=threads, error_column=error_column)
    table = pa.table(result)
    if faults == "raise":
        table = table.drop_columns([error_column])
    out = table.to_pandas(types_mapper=pd.ArrowDtype)
    out.index = records.index
    for name, dtype in typed.items():
        out[name] = out[name].astype(dtype)
    return out


def evaluate_dask(frame: Any, rules: Rules | str, *, faults: str = "collect",
                  error_column: str = "error", dtypes: Mapping[Ident, Any] | None = None,
                  types: Mapping[Ident, str] | None = None) -> Any:
    """`evaluate_partition` over each partition of a Dask DataFrame: a lazy
    Dask DataFrame of the results, in pyarrow-backed columns (compute it, or
    persist it, as usual). Each worker process compiles the rules once.

    Every partition's columns must have one type: a result that `types` (or
    `dtypes`) does not give is typed from the first rows of the first
    partition, whose evaluation runs now; each partition's column is
    cast to it. Give `types` when those rows may all leave it null."""
    _check_faults(faults)
    if isinstance(rules, str):
        rules = Rules(rules)
    options: dict[str, Any] = {"faults": faults, "error_column": error_column, "dtypes": dtypes,
                               "types": types}
    meta = evaluate_partition(frame._meta, rules, **options)
    program = compiled(rules)
    untyped = [n for n in program.results
               if n not in (types or {}) and n not in (dtypes or {})]
    if untyped:
        with warnings.catch_warnings():  # a first partition shorter than the sample is fine
            warnings.filterwarnings("ignore", "Insufficient elements", UserWarning)
            head = frame.head(_SAMPLE, npartitions=1, compute=True)
        sample = evaluate_partition(head, rules, **options)
        for n in untyped:
            if str(sample[n].dtype) != "null[pyarrow]":
                meta[n] = meta[n].astype(sample[n].dtype)
    return frame.map_partitions(_partition_as, meta, rules, options, meta=meta)


_SAMPLE = 1000  # rows of a Dask DataFrame evaluated to type the untyped results


def _partition_as(records: Any, meta: Any, rules: Rules, options: dict[str, Any]) -> Any:
    """`evaluate_partition` of `records`, its columns of the dtypes of `meta`."""
    out = evaluate_partition(records, rules, **options)
    for name, dtype in meta.dtypes.items():
        if out[name].dtype != dtype and str(dtype) != "null[pyarrow]":
            out[name] = out[name].astype(dtype)
    return out


def _columns(records: Mapping[Any, Any]) -> tuple[dict[Any, Any], int]:
    """The columns of `records` as lists or tuples, as a local `evaluate_many`
    takes them, and their one length; ValueError, with the local text, when
    their lengths differ: chunks cut by the first column's length would drop
    the others' tails. Checked once, before anything is sent."""
    columns: dict[Any, Any] = {}
    first: tuple[Any, int] | None = None
    for name, column in records.items():
        if not isinstance(column, (list, tuple)):
            # A sequence other than a str, as the local call takes: a str, a
            # set or a mapping would be read in an order of its own.
            if isinstance(column, (str, dict)) or not hasattr(type(column), "__getitem__"):
                raise TypeError(f"column {name!r} must be a sequence of values other than a str, "
                                f"not {type(column).__name__}")
            column = list(column)
        columns[name] = column
        if first is None:
            first = (name, len(column))
        elif len(column) != first[1]:
            raise ValueError(f"columns of unequal length: {first[0]!r} has {first[1]} values, "
                             f"{name!r} has {len(column)}")
    return columns, 0 if first is None else first[1]


def _chunks(records: Any, size: int) -> Iterator[Any]:
    if isinstance(records, Mapping):
        columns, n = _columns(records)
        for start in range(0, n, size):
            yield {k: v[start:start + size] for k, v in columns.items()}
    else:
        records = records if isinstance(records, (list, tuple)) else list(records)
        for start in range(0, len(records), size):
            yield records[start:start + size]


def evaluate_on_cluster(client: Any, records: Iterable[Any] | Mapping[Ident, Sequence[Any]],
                        rules: Rules | str, *, chunk_size: int = 10_000,
                        faults: str = "raise") -> list[Any]:
    """`evaluate_many` of `records` spread over the workers of a Dask
    `distributed.Client`, in chunks of `chunk_size` records, one task each:
    the same list a local `evaluate_many` gives, faults included (with
    "raise", the first one is raised, noted with its record's index).
    Columns are read and checked as `evaluate_many` checks them (of equal
    lengths, else ValueError) before any chunk is sent."""
    _check_faults(faults)
    if isinstance(rules, str):
        rules = Rules(rules)
    if type(chunk_size) is not int or chunk_size < 1:
        raise ValueError(f"chunk_size must be a positive int, not {chunk_size!r}")
    chunks = list(_chunks(records, chunk_size))  # every column's length checked first
    futures = client.map(evaluate_partition, chunks, rules=rules, faults="collect", pure=False)
    out: list[Any] = []
    for part in client.gather(futures):
        out += part
    if faults == "raise":
        for i, got in enumerate(out):
            if isinstance(got, BaseException):
                got.add_note(f"while evaluating record {i} (counted from 0)")
                raise got
    return out


def evaluate_spark(frame: Any, rules: Rules | str, schema: str, *, faults: str = "collect",
                   error_column: str = "error", threads: int | None = 1) -> Any:
    """The results of a PySpark DataFrame through `mapInArrow`: each Arrow
    batch of a partition is evaluated by `Compiled.evaluate_arrow`, with no
    pandas in between (a null slot is given to the rules as null). `schema`
    gives the result columns' Spark types in DDL form, in the order of the
    results ("pay long, flag boolean"), and each result column is cast to
    its type; with faults="collect" a string column `error_column` follows,
    holding the located message of a faulting record (its other columns
    null). With faults="raise" the first fault ends the job. `threads` is
    that of `evaluate_arrow` for each task."""
    _check_faults(faults)
    if isinstance(rules, str):
        rules = Rules(rules)
    if faults == "collect":
        schema = f"{schema}, `{error_column}` string"
    session = frame.sparkSession
    spark_types = session.createDataFrame([], schema).schema
    from pyspark.sql.pandas.types import to_arrow_schema
    arrow_schema = to_arrow_schema(spark_types)

    def batches(parts: Iterable[Any]) -> Iterator[Any]:
        program = compiled(rules)
        for part in parts:
            result = program.evaluate_arrow(part, faults=faults, threads=threads,
                                            error_column=error_column)
            yield from _cast_batches(result, arrow_schema)

    return frame.mapInArrow(batches, spark_types)


def _cast_batches(result: Any, schema: Any) -> list[Any]:
    """The columns of `result`, cast by position to the types of `schema`."""
    pa: Any = importlib.import_module("pyarrow")
    table = pa.table(result)
    columns = [table.column(i).cast(field.type) for i, field in enumerate(schema)]
    return pa.Table.from_arrays(columns, schema=schema).to_batches()  # type: ignore[no-any-return]
