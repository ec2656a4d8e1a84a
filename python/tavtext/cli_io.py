"""cli_io.py: what `tavtext run` reads and writes: records from one JSON
object, JSON Lines or CSV, with kinds from a schema file or inferred; the
functions that `--functions` names; each record's results as one JSON line;
the progress bar. Running the program on the records, and the exit
statuses, are in __main__.py.

Nothing here imports tavexec.
"""

from __future__ import annotations

import contextlib
import csv
import importlib
import inspect
import io
import json
import math
import os
import re
import stat
import sys
import types
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

FORMATS = ("json", "jsonl", "csv")
KINDS = ("str", "int", "float", "bool")
_SUFFIXES = {".jsonl": "jsonl", ".ndjson": "jsonl", ".csv": "csv"}
_BOM = b"\xef\xbb\xbf"
_INT_MIN, _INT_MAX = -(2**63), 2**63 - 1  # Tav's Int
# A cell that is a JSON number; the groups say whether it has a fraction or an exponent.
_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?")
_INT_CELL = re.compile(r"[+-]?[0-9]+")
_FLOAT_CELL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
PROGRESS_DELAY = 0.5  # seconds before the bar shows, so that short runs show none

# Message texts of the records' problems.
NOT_AN_OBJECT = "expected a JSON object of names and values"
NESTED_OBJECT = "{name}: a nested object is not a Tav value"
LONE_SURROGATE = "{name}: holds a lone surrogate ({code}), which is not Unicode text"
INT_RANGE = "{name}: integer out of the 64-bit range"
BIG_INT = "{name}: integer out of range"
NOT_FINITE = "{name}: number out of the float range"
EXPECTED_KIND = "{name}: expected {kind}, found {found}"
TOO_DEEP_TO_READ = "nested too deeply to read"
NOT_UTF8 = "not UTF-8 text"
FIELD_COUNT = "expected {expected} fields, found {found}"
UNCLOSED_QUOTE = ("a quote opened on line {line} is not closed before the end of the file, "
                  "which was read as its field; lines {first} to {last} are read again as "
                  "records")
UNCLOSED_AT_END = "a quote opened on line {line} is not closed before the end of the file"
RECORD_LINES = "{error} (the record runs over lines {first} to {last})"
NOT_JSON_FLOAT = "{name}: NaN and infinities cannot be written as JSON"
TOO_DEEP_TO_WRITE = "{name}: nested too deeply to write as JSON"
TOO_LARGE = "the results are too large to build"
NOT_ENCODABLE = ("the results cannot be written in the encoding of standard output ({encoding}); "
                 "JSON Lines are UTF-8: set PYTHONIOENCODING=utf-8")
_A_KIND = {"str": "a str", "int": "an int", "float": "a float", "bool": "a bool"}


class InputError(Exception):
    """A file or an argument that stops the run before any record (exit status 2)."""


class RecordError(Exception):
    """A record that failed while the run goes on; `status` is the exit
    status it calls for: 2 for a record that cannot be read or bound, 1 for
    results that cannot be built or written."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.status = status


@dataclass(slots=True)
class Record:
    """One record read: its values, or the problem that kept it from being
    read. `where` goes before every message about it: the input's file
    and line and the record's number, or nothing for a lone JSON record."""

    where: str
    values: dict[str, Any] | None
    error: str | None = None
    # What goes before a message that the record's values cannot be bound:
    # `where`, or for a lone JSON record its file's name.
    source: str | None = None

    def __post_init__(self) -> None:
        if self.source is None:
            self.source = self.where


# ---- files ------------------------------------------------------------------------


def read_text(path: str) -> str:
    """A UTF-8 file's text, without a byte-order mark."""
    return Path(path).read_bytes().decode("utf-8-sig")


def input_format(path: str, given: str | None) -> str:
    """The format of `--input PATH`: as given, else by the file's suffix
    (.jsonl and .ndjson: JSON Lines, .csv: CSV, standard input: JSON Lines,
    any other: one JSON object)."""
    if given is not None:
        return given
    if path == "-":
        return "jsonl"
    return _SUFFIXES.get(Path(path).suffix.lower(), "json")


def read_schema(path: str) -> dict[str, str]:
    """The kinds of a schema file: a JSON object of names and kinds."""
    try:
        schema = json.loads(read_text(path))
    except RecursionError:
        raise InputError(f"{path}: {TOO_DEEP_TO_READ}") from None
    if type(schema) is not dict:
        raise InputError(f"{path}: expected a JSON object of names and kinds")
    for name, kind in schema.items():
        if kind not in KINDS:
            raise InputError(f"{path}: {name!r}: expected a kind (str, int, float or bool), "
                             f"found {json.dumps(kind, ensure_ascii=False)}")
    return schema


def read_tables(path: str) -> dict[str, Any]:
    """The tables of a `--tables` file: a JSON object of table names, each to
    a JSON object of keys (texts) and values, or to a pair [object, default]
    whose default is the value of a key the object does not hold. The pair
    becomes the (mapping, default) tuple `compile` takes."""
    try:
        given = json.loads(read_text(path))
    except RecursionError:
        raise InputError(f"{path}: {TOO_DEEP_TO_READ}") from None
    except json.JSONDecodeError as e:
        raise InputError(f"{path}: not JSON: {e}") from None
    if type(given) is not dict:
        raise InputError(f"{path}: expected a JSON object of table names and tables")
    tables: dict[str, Any] = {}
    for name, table in given.items():
        if type(table) is dict:
            tables[name] = table
        elif type(table) is list and len(table) == 2 and type(table[0]) is dict:
            tables[name] = (table[0], table[1])
        else:
            raise InputError(f"{path}: {name!r}: expected a table: a JSON object of keys and "
                             f"values, or a pair [object, default]")
    return tables


class _Lines:
    """The lines of a binary stream as text, counting lines and bytes; a
    leading byte-order mark is dropped, and a line that is not UTF-8 is
    noted and decoded with its bad bytes as lone surrogates."""

    def __init__(self, stream: IO[bytes]) -> None:
        self.stream = stream
        self.consumed = 0  # bytes read so far
        self.number = 0  # lines read so far
        self.bad: set[int] = set()  # the numbers of the lines that are not UTF-8

    def __iter__(self) -> Iterator[str]:
        for raw in self.stream:
            self.consumed += len(raw)
            self.number += 1
            if self.number == 1:
                raw = raw.removeprefix(_BOM)
            try:
                yield raw.decode("utf-8")
            except UnicodeDecodeError:
                self.bad.add(self.number)
                yield raw.decode("utf-8", "surrogateescape")


class Reader:
    """The records of `--input`, read lazily; `consumed` counts the bytes
    read so far, for the progress bar, of `total` (None when unknown)."""

    def __init__(self, path: str | None, fmt: str, schema: dict[str, str]) -> None:
        self.path, self.fmt, self.schema = path, fmt, schema
        self.name = "<stdin>" if path == "-" else path
        self.total: int | None = None
        self._lines: _Lines | None = None
        self._stream: IO[bytes] | None = None
        if path is not None and fmt != "json":
            self._stream = sys.stdin.buffer if path == "-" else open(path, "rb")  # noqa: SIM115
            with contextlib.suppress(OSError, ValueError):
                info = os.fstat(self._stream.fileno())
                if stat.S_ISREG(info.st_mode):
                    self.total = info.st_size
            self._lines = _Lines(self._stream)

    @property
    def consumed(self) -> int:
        return self._lines.consumed if self._lines is not None else 0

    def close(self) -> None:
        if self._stream is not None and self.path != "-":
            self._stream.close()

    def __iter__(self) -> Iterator[Record]:
        if self.path is None:  # no input: one run with nothing bound
            yield Record("", {})
        elif self.fmt == "json":
            yield self._one()
        elif self.fmt == "jsonl":
            yield from self._json_lines()
        else:
            yield from self._csv()

    def _one(self) -> Record:
        assert self.path is not None
        text = (sys.stdin.buffer.read().decode("utf-8-sig") if self.path == "-"
                else read_text(self.path))
        try:
            data = json.loads(text, parse_constant=_no_constant, parse_float=_finite_float)
        except json.JSONDecodeError:
            raise  # reported as every file that cannot be read is
        except ValueError as e:  # a NaN, an infinity or a float out of range
            return Record("", None, f"{self.path}: {e}")
        except RecursionError:
            return Record("", None, f"{self.path}: {TOO_DEEP_TO_READ}")
        if type(data) is not dict:
            return Record("", None, f"{self.path}: {NOT_AN_OBJECT}")
        try:
            return Record("", self._typed(data), source=f"{self.path}: ")
        except RecordError as e:
            return Record("", None, f"{self.path}: {e}")

    def _json_lines(self) -> Iterator[Record]:
        assert self._lines is not None
        lines = self._lines
        count = 0
        for text in lines:
            if not text.strip():
                continue
            count += 1
            where = f"{self.name}:{lines.number}: record {count}: "
            if lines.number in lines.bad:
                yield Record(where, None, NOT_UTF8)
                continue
            try:
                data = _RECORD_DECODER.decode(text.rstrip("\r\n"))
            except json.JSONDecodeError as e:
                yield Record(where, None, f"{e.msg} (column {e.colno})")
                continue
            except ValueError as e:  # a NaN, an infinity or a float out of range
                yield Record(where, None, str(e))
                continue
            except RecursionError:
                yield Record(where, None, TOO_DEEP_TO_READ)
                continue
            if type(data) is not dict:
                yield Record(where, None, NOT_AN_OBJECT)
                continue
            try:
                yield Record(where, self._typed(data))
            except RecordError as e:
                yield Record(where, None, str(e))

    def _typed(self, data: dict[str, Any]) -> dict[str, Any]:
        """A JSON record with the schema's kinds checked: a float column takes
        an int as a float, and any column takes null."""
        for name, kind in self.schema.items():
            if name not in data or data[name] is None:
                continue
            value = data[name]
            if kind == "float" and type(value) is int:
                try:
                    data[name] = float(value)
                except OverflowError:
                    raise RecordError(NOT_FINITE.format(name=name), 2) from None
            elif kind == "int" and type(value) is int:
                if not _INT_MIN <= value <= _INT_MAX:
                    raise RecordError(INT_RANGE.format(name=name), 2)
            elif type(value).__name__ != kind:
                raise RecordError(EXPECTED_KIND.format(
                    name=name, kind=_A_KIND[kind], found=_shown(value)), 2)
        return data

    def _csv(self) -> Iterator[Record]:
        assert self._lines is not None
        lines = self._lines
        csv.field_size_limit(sys.maxsize)  # a cell may be as long as a line
        feed = _Feed(lines)
        rows = csv.reader(feed, strict=True)
        try:
            header = next(rows)
        except StopIteration:
            return
        except csv.Error as e:
            raise InputError(f"{self.name}:{feed.number}: {e}") from None
        if lines.bad:
            raise InputError(f"{self.name}:1: {NOT_UTF8}")
        seen: set[str] = set()
        for name in header:
            if name in seen:
                raise InputError(f"{self.name}:1: column {name!r} appears twice in the header")
            seen.add(name)
        convert = [_CELL[self.schema.get(name, "")] for name in header]
        count = 0
        while True:
            feed.kept.clear()
            try:
                row = next(rows)
            except StopIteration:
                return
            except csv.Error as e:
                count += 1
                start, end = feed.kept[0][0] if feed.kept else feed.number, feed.number
                where = f"{self.name}:{start}: record {count}: "
                if feed.ended:
                    # A quote opened and never closed: the reader took the rest
                    # of the file for its field. The lines after the one it
                    # opened on are read again, as the records they were meant
                    # to be (nothing in them closed it, so none of them is a
                    # part of a quoted field that spans lines).
                    opened = _unclosed_quote(feed.kept)
                    again = [kept for kept in feed.kept if kept[0] > opened]
                    if again:
                        feed.put_back(again)
                        yield Record(where, None, UNCLOSED_QUOTE.format(
                            line=opened, first=again[0][0], last=again[-1][0]))
                    else:
                        yield Record(where, None, UNCLOSED_AT_END.format(line=opened))
                elif end > start:  # the lines it spans are named: no row is lost unseen
                    yield Record(where, None, RECORD_LINES.format(error=e, first=start, last=end))
                else:
                    yield Record(where, None, str(e))
                continue
            if not row:
                continue
            count += 1
            start, end = feed.kept[0][0], feed.number
            where = f"{self.name}:{start}: record {count}: "
            if lines.bad and any(n in lines.bad for n in range(start, end + 1)):
                yield Record(where, None, NOT_UTF8)
            elif len(row) != len(header):
                yield Record(where, None, FIELD_COUNT.format(expected=len(header), found=len(row)))
            else:
                try:
                    yield Record(where, {name: f(name, cell)
                                         for name, f, cell in zip(header, convert, row)})
                except RecordError as e:
                    yield Record(where, None, str(e))


class _Feed:
    """The lines the CSV reader reads: those of the input, after any put back
    to be read again. Keeps the numbered lines read since `kept` was last
    cleared (those of the record being read) and the number of the last line
    given; `ended` tells that the input has run out."""

    def __init__(self, lines: _Lines) -> None:
        self._lines = lines
        self._source = iter(lines)
        self._back: list[tuple[int, str]] = []  # put back, the next one last
        self.kept: list[tuple[int, str]] = []
        self.number = 0
        self.ended = False

    def __iter__(self) -> _Feed:
        return self

    def __next__(self) -> str:
        if self._back:
            self.number, text = self._back.pop()
        else:
            try:
                text = next(self._source)
            except StopIteration:
                self.ended = True
                raise
            self.number = self._lines.number
        self.kept.append((self.number, text))
        return text

    def put_back(self, lines: list[tuple[int, str]]) -> None:
        self._back.extend(reversed(lines))
        self.ended = False


def _unclosed_quote(kept: list[tuple[int, str]]) -> int:
    """The number of the line on which the quote that the CSV reader found no
    end for was opened: the last quote that opened a field in the record
    whose lines are `kept` (quotes inside a quoted field come in pairs, and
    a closing one is followed by a comma or a line end, or the reader would
    have stopped there)."""
    opened = kept[0][0]
    at_start, quoted, closing = True, False, False
    for number, text in kept:
        for ch in text:
            if quoted:
                if closing:
                    closing = False
                    if ch != '"':  # the field closed: a comma or a line end follows
                        quoted = False
                        at_start = ch == "," or ch in "\r\n"
                elif ch == '"':
                    closing = True
            elif ch == '"' and at_start:
                quoted, opened = True, number
            else:
                at_start = ch == "," or ch in "\r\n"
    return opened


def _no_constant(text: str) -> Any:
    raise ValueError(f"{text} is not a JSON number")


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"number out of the float range: {text}")
    return value


# One decoder and one encoder for every line: `json.loads` and `json.dumps`
# given options build a new one at each call.
_RECORD_DECODER = json.JSONDecoder(parse_constant=_no_constant, parse_float=_finite_float)
_LINE_ENCODER = json.JSONEncoder(ensure_ascii=False, allow_nan=False)


def _shown(value: Any) -> str:
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 40 else text[:37] + "..."


# ---- CSV cells --------------------------------------------------------------------


def _inferred(name: str, cell: str) -> Any:
    """A cell without a kind: empty is null, true and false are bools, a JSON
    number is an int (without a fraction or an exponent, and in the 64-bit
    range) or a float (when finite), anything else is text."""
    if not cell:
        return None
    if cell == "true" or cell == "false":
        return cell == "true"
    m = _NUMBER.fullmatch(cell)
    if m is None:
        return cell
    if m.group(1) is None and m.group(2) is None:
        value = int(cell)
        return value if _INT_MIN <= value <= _INT_MAX else cell
    f = float(cell)
    return f if math.isfinite(f) else cell


def _str_cell(name: str, cell: str) -> Any:
    return cell


def _int_cell(name: str, cell: str) -> Any:
    if not cell:
        return None
    if not _INT_CELL.fullmatch(cell):
        raise RecordError(EXPECTED_KIND.format(name=name, kind="an int", found=_shown(cell)), 2)
    value = int(cell)
    if not _INT_MIN <= value <= _INT_MAX:
        raise RecordError(INT_RANGE.format(name=name), 2)
    return value


def _float_cell(name: str, cell: str) -> Any:
    if not cell:
        return None
    if not _FLOAT_CELL.fullmatch(cell):
        raise RecordError(EXPECTED_KIND.format(name=name, kind="a float", found=_shown(cell)), 2)
    value = float(cell)
    if not math.isfinite(value):
        raise RecordError(NOT_FINITE.format(name=name), 2)
    return value


def _bool_cell(name: str, cell: str) -> Any:
    if not cell:
        return None
    if cell == "true" or cell == "false":
        return cell == "true"
    raise RecordError(EXPECTED_KIND.format(name=name, kind="a bool", found=_shown(cell)), 2)


_CELL: dict[str, Callable[[str, str], Any]] = {
    "": _inferred, "str": _str_cell, "int": _int_cell, "float": _float_cell, "bool": _bool_cell}


# ---- binding ----------------------------------------------------------------------


def unbindable(values: Mapping[str, Any], literal: Callable[[Any], Any]) -> str | None:
    """Why a record's values cannot be bound: the first name that is not one,
    or whose value `literal` refuses, and what in it is refused; None when
    every one binds (a cold path, taken only after a record failed)."""
    for name, value in values.items():
        if _lone_surrogate(name) is not None:
            return LONE_SURROGATE.format(name=repr(name), code=_lone_surrogate(name))
        try:
            literal(value)
        except RecursionError:
            return f"{name}: {TOO_DEEP_TO_READ}"
        except (TypeError, ValueError, OverflowError) as e:
            return _refused(name, value) or f"{name}: {str(e).splitlines()[0]}"
    return None


def _refused(name: str, value: Any) -> str | None:
    """What in `value` a Tav value cannot hold, walked without recursion."""
    stack = [value]
    while stack:
        v = stack.pop()
        if type(v) is dict:
            return NESTED_OBJECT.format(name=name)
        if type(v) is list:
            stack.extend(v)
        elif type(v) is str and (code := _lone_surrogate(v)) is not None:
            return LONE_SURROGATE.format(name=name, code=code)
        elif type(v) is int:
            try:
                float(v)  # tavexec holds a large int as a float
            except OverflowError:
                return BIG_INT.format(name=name)
    return None


def _lone_surrogate(text: str) -> str | None:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        return f"U+{ord(text[e.start]):04X}"
    return None


# ---- functions --------------------------------------------------------------------


def load_functions(entries: Iterable[str]) -> dict[Any, Callable[[Any], Any]]:
    """The functions of every `--functions MODULE[:NAME]`, later ones winning:
    NAME may be a mapping of names to functions, a function (bound to its
    NAME) or a module; without NAME, or for a module, its public functions.
    The current directory is searched first for the modules, as `python -m` does."""
    table: dict[Any, Callable[[Any], Any]] = {}
    for entry in entries:
        module_name, _, attribute = entry.partition(":")
        here = os.getcwd()
        if here not in sys.path:
            sys.path.insert(0, here)
        try:
            found: Any = importlib.import_module(module_name)
        except Exception as e:
            raise InputError(f"--functions {entry}: cannot import {module_name!r}: "
                             f"{type(e).__name__}: {e}") from None
        for part in attribute.split(".") if attribute else ():
            try:
                found = getattr(found, part)
            except AttributeError:
                raise InputError(f"--functions {entry}: {module_name!r} has no {attribute!r}") from None
        if isinstance(found, types.ModuleType):
            functions = public_functions(found)
        elif isinstance(found, Mapping):
            functions = dict(found)
        elif callable(found) and attribute:
            functions = {attribute.rpartition(".")[2]: found}
        else:
            raise InputError(f"--functions {entry}: expected a mapping of names to functions, "
                             f"a function or a module; found {type(found).__name__}")
        for name, function in functions.items():
            if not (type(name) is str or (type(name) is int and 0 <= name < 2**64)):
                raise InputError(f"--functions {entry}: {name!r} is not a Tav name "
                                 "(a str, or an int from 0 to 2**64 - 1)")
            if not callable(function):
                raise InputError(f"--functions {entry}: {name!r} is not callable")
        table.update(functions)
    return table


def public_functions(module: types.ModuleType) -> dict[Any, Callable[[Any], Any]]:
    """The functions a module offers: the callables its `__all__` names, or
    without `__all__` the functions defined in it whose names do not begin
    with an underscore."""
    names = getattr(module, "__all__", None)
    if names is not None:
        return {n: getattr(module, n) for n in names if callable(getattr(module, n, None))}
    return {n: f for n, f in vars(module).items()
            if not n.startswith("_") and (inspect.isfunction(f) or inspect.isbuiltin(f))
            and getattr(f, "__module__", None) == module.__name__}


# ---- writing ----------------------------------------------------------------------


def json_line(result: Mapping[str, Any]) -> str:
    """A record's results as one line of JSON, or RecordError (status 1)
    naming the first result JSON cannot hold."""
    try:
        return _LINE_ENCODER.encode(result) + "\n"
    except (ValueError, RecursionError, MemoryError):
        pass
    for name, value in result.items():
        try:
            json.dumps(value, allow_nan=False)
        except ValueError:
            raise RecordError(NOT_JSON_FLOAT.format(name=name), 1) from None
        except RecursionError:
            raise RecordError(TOO_DEEP_TO_WRITE.format(name=name), 1) from None
        except MemoryError:
            break
    raise RecordError(TOO_LARGE, 1)


def write_line(line: str) -> None:
    """Writes one line to standard output whole, or not at all (RecordError,
    status 1, when standard output's encoding cannot hold it)."""
    out = sys.stdout
    try:
        out.write(line)
    except UnicodeEncodeError:
        raise RecordError(NOT_ENCODABLE.format(encoding=out.encoding), 1) from None


# ---- progress ---------------------------------------------------------------------


class Progress:
    """A progress bar on standard error, in bytes of the input read, when
    standard error is a terminal, standard output is not, and tqdm is
    installed (the extra `tavexec[progress]`); otherwise nothing. It shows
    once a run has lasted PROGRESS_DELAY seconds. While it shows, what is
    written to standard error while a record is handled is held and written
    above the bar."""

    def __init__(self, total: int | None) -> None:
        self._bar: Any = None
        self._stderr = sys.stderr
        if not (_is_terminal(sys.stderr) and not _is_terminal(sys.stdout)):
            return
        try:  # imported by name: an optional package, typed or not
            tqdm = importlib.import_module("tqdm").tqdm
        except ImportError:
            return
        self._bar = tqdm(total=total, unit="B", unit_scale=True, delay=PROGRESS_DELAY,
                         file=self._stderr, leave=False, dynamic_ncols=True)
        self._done = 0

    def record(self) -> contextlib.AbstractContextManager[None]:
        """Holds what is written to standard error meanwhile, when the bar is shown."""
        return _NOTHING_HELD if self._bar is None else self._held()

    @contextlib.contextmanager
    def _held(self) -> Iterator[None]:
        held = io.StringIO()
        try:
            with contextlib.redirect_stderr(held):
                yield
        finally:
            if held.tell():
                with self._bar.external_write_mode(file=self._stderr):
                    self._stderr.write(held.getvalue())

    def update(self, consumed: int) -> None:
        if self._bar is not None:
            self._bar.update(consumed - self._done)
            self._done = consumed

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


_NOTHING_HELD = contextlib.nullcontext()


def _is_terminal(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False
