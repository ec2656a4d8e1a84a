"""__main__.py: the `tavtext` command line (also `python -m tavtext`).

    tavtext check FILE... [--names NAMES.json | --names NAME...] [--functions NAME...]
                          [--results NAME...] [--tables TABLES.json] [--no-standard]
                                          report every syntax error of every file and, given
                                          names, functions, results or tables, what a run
                                          would miss (tavtext.check); exit 1 if any error
    tavtext format [--check] [--diff | --in-place] FILE...
    tavtext run FILE [--input RECORDS] [--format {json,jsonl,csv}] [--schema SCHEMA.json]
                     [--functions MODULE[:NAME]]... [--tables TABLES.json] [--no-standard]
                     [--output NAME...] [--max-steps N] [--max-size N] [--timeout SECONDS]

`run` evaluates FILE's compiled program for each record of RECORDS (once
with nothing bound when there is none), each in a call of its own under the
program's budgets, with the standard functions bound unless --no-standard
and the tables of TABLES.json, and writes each record's results to standard output as
one line of JSON; cli_io.py reads the records and writes the lines.

Exit status:
    0    success
    1    a syntax error; another error check finds (a warning is none); a
         file not in canonical form (format --check); a record that
         faulted or ran past a budget, or whose results cannot be written
         as JSON (NaN or an
         infinity, nested too deeply, too large to build, not encodable in
         standard output's encoding, a name asked for that is unbound or a
         function); standard output closed before the end
    2    a wrong command line; a file that cannot be read (a program, the
         records, the schema, the names of check, the tables); functions that
         cannot be loaded; tables that cannot be bound; a record that cannot be read or bound (not JSON, not an
         object, a nested object, a lone surrogate, not UTF-8, a value not
         of its schema's kind, a wrong number of CSV fields)
    130  interrupted
A record that fails is reported on standard error and the run goes on; the
exit status is then the highest that applies. Only `run`, and `check`
given names, functions, results or tables (for the standard functions'
shapes), import tavexec.
"""

from __future__ import annotations

import argparse
import contextlib
import difflib
import json
import os
import signal
import sys
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any

from . import cli_io
from .checks import KINDS, check
from .cli_io import RecordError
from .errors import TavRunError, TavSyntaxError
from .formatter import format_program
from .grammar import DEFAULT_LIMITS
from .parser import parse

if TYPE_CHECKING:
    from .compiler import Compiled


def _read(path: str) -> str:
    return Path(path).read_text(encoding="utf-8-sig")  # a byte-order mark is allowed


def _names_given(given: list[str] | None) -> list[str] | dict[str, str] | None:
    """The names of `check --names`: one argument ending in `.json` is a file
    holding a JSON object of names and kinds, or a JSON array of names."""
    if given is None or len(given) != 1 or not given[0].endswith(".json"):
        return given
    path = given[0]
    try:
        value = json.loads(cli_io.read_text(path))
    except RecursionError:
        raise cli_io.InputError(f"{path}: {cli_io.TOO_DEEP_TO_READ}") from None
    except json.JSONDecodeError as e:
        raise cli_io.InputError(f"{path}: not JSON: {e}") from None
    if type(value) is list:
        for name in value:
            if type(name) is not str:
                raise cli_io.InputError(f"{path}: expected names as JSON strings, found "
                                        f"{json.dumps(name, ensure_ascii=False)}")
        return value
    if type(value) is not dict:
        raise cli_io.InputError(f"{path}: expected a JSON object of names and kinds, "
                                f"or a JSON array of names")
    for name, kind in value.items():
        if kind not in KINDS:
            raise cli_io.InputError(f"{path}: {name!r}: expected a kind ({', '.join(KINDS)}), "
                                    f"found {json.dumps(kind, ensure_ascii=False)}")
    return value


def _check(files: list[str], names: list[str] | None = None, functions: list[str] | None = None,
           results: list[str] | None = None, tables_path: str | None = None,
           standard: bool = True) -> int:
    """Reports every syntax error of every file, in order, and with names,
    functions or results given, every other finding of `check`; a file that
    cannot be read or decoded is one error, and the files after it are checked
    all the same. 2 when a file could not be read, else 1 when one had an
    error (warnings alone: 0)."""
    given = _names_given(names)
    tables = cli_io.read_tables(tables_path) if tables_path is not None else {}
    status = 0
    for path in files:
        try:
            source = _read(path)
        except OSError as e:  # its text names the file
            print(f"tavtext: {e}", file=sys.stderr)
            status = 2
            continue
        except UnicodeDecodeError as e:  # named as an OSError names it
            print(f"tavtext: {e}: {path!r}", file=sys.stderr)
            status = 2
            continue
        found = check(source, names=given, functions=functions or (), results=results,
                      tables=tables, standard=standard, filename=path)
        for finding in found:
            print(finding.report(), file=sys.stderr)
        if status == 0 and any(f.severity == "error" for f in found):
            status = 1
    return status


def _format(files: list[str], check: bool, in_place: bool, diff: bool) -> int:
    status = 0
    for path in files:
        src = _read(path)
        try:
            text = format_program(parse(src, path))
        except TavSyntaxError as e:
            print(e.report(), file=sys.stderr)
            status = 1
            continue
        if check and text != src:
            print(f"{path}: not in canonical form", file=sys.stderr)
            status = 1
        if diff:
            sys.stdout.writelines(_unified_diff(src, text, path))
        elif in_place:
            if text != src:
                Path(path).write_text(text, encoding="utf-8")
        elif not check:
            sys.stdout.write(text)
    return status


def _unified_diff(old: str, new: str, path: str) -> Iterator[str]:
    """The change from `old` to `new` as a unified diff; a last line without
    its line end is marked as such."""
    for line in difflib.unified_diff(old.splitlines(keepends=True), new.splitlines(keepends=True),
                                     path, f"{path} (canonical)"):
        yield line
        if not line.endswith("\n"):
            yield "\n\\ No newline at end of file\n"


def _evaluate(program: Compiled, records: Iterable[dict[Any, Any]],
              ) -> Iterator[dict[Any, Any] | TavRunError | RecordError]:
    """Evaluates `program` for each record on its prepared path, a call of its
    own under the program's budgets, and yields for each the values of its
    `results` by name, or the located fault, or the RecordError that stopped
    it (its values cannot be bound, or a result cannot be given as JSON).

    The prepared path converts only the fields the program reads; a field it
    does not read must still hold a Tav value, as every field of a record
    does, and is checked here."""
    from tavexec import Expr

    names = program.results
    evaluate = program.evaluate
    read = frozenset((*program.inputs, *program.functions, *names))
    literal = Expr.literal
    alone: dict[Any, Compiled] = {}  # the program giving back one result (None: none), by name
    for values in records:
        if not read.issuperset(values):
            try:
                for name, value in values.items():
                    if name not in read:
                        literal(value)
            except (TypeError, ValueError, OverflowError, RecursionError):
                yield RecordError(cli_io.unbindable(values, literal) or "", 2)
                continue
        try:
            yield dict(zip(names, evaluate(values)))
        except TavRunError as error:
            yield (error if _in_statements(error)
                   else _result_error(program, alone, values, error))
        except (TypeError, ValueError, OverflowError, RecursionError, MemoryError) as error:
            yield _result_error(program, alone, values, error)


def _result_error(program: Compiled, alone: dict[Any, Compiled], values: dict[Any, Any],
                  error: BaseException) -> RecordError | TavRunError:
    """Why a record failed other than by a fault of its statements (a cold
    path): a value of the record that cannot be bound (status 2), or the first
    result that cannot be given back as JSON, found by evaluating the record
    for each result on its own (status 1)."""
    from tavexec import Expr

    reason = cli_io.unbindable(values, Expr.literal)
    if reason is not None:
        return RecordError(reason, 2)
    # A fault without a place in the statements may still be theirs (one
    # resumed from Python code carries none): the program giving back nothing
    # tells.
    for name in (None, *program.results):
        try:
            if name not in alone:
                alone[name] = program._with_results([] if name is None else [name])
            alone[name].evaluate(values)
        except TavRunError as e:
            if name is None or _in_statements(e):  # the statements' own fault
                return error if isinstance(error, TavRunError) else e
            kind = getattr(e.__cause__, "kind", None)
            if kind == "too_deep":  # bound, to a value too deep to convert
                return RecordError(cli_io.TOO_DEEP_TO_WRITE.format(name=name), 1)
            if kind == "function_value":  # a vector holding a function
                return RecordError(f"{name}: {_FUNCTION}", 1)
            return RecordError(f"{name}: {e.fault}", 1)  # unbound
        except TypeError:
            return RecordError(f"{name}: {_FUNCTION}", 1)
        except RecursionError:
            return RecordError(cli_io.TOO_DEEP_TO_WRITE.format(name=name), 1)
        except MemoryError:
            return RecordError(cli_io.TOO_LARGE, 1)
    if isinstance(error, MemoryError):
        return RecordError(cli_io.TOO_LARGE, 1)
    if isinstance(error, TavRunError):
        return error
    return RecordError(f"the record cannot be evaluated: {error}", 1)


_FUNCTION = "a function cannot be written as JSON"


def _in_statements(error: TavRunError) -> bool:
    """Whether the fault of `error` was raised by the program's statements
    (it has a place in them), not by giving back a result."""
    return bool(getattr(error.__cause__, "path", None))


def _run(path: str, source: str | None, outputs: list[str] | None, fmt: str | None,
         schema_path: str | None, function_specs: list[str], limits: dict[str, Any],
         tables_path: str | None = None, standard: bool = True) -> int:
    from .compiler import _tables, compile

    functions = cli_io.load_functions(function_specs)
    tables = None
    if tables_path is not None:
        try:
            tables = _tables(cli_io.read_tables(tables_path), functions)
        except (TypeError, ValueError, OverflowError) as e:  # a value tavexec cannot hold
            raise cli_io.InputError(f"{tables_path}: a table cannot be bound: {e}") from None
    try:
        program = compile(cli_io.read_text(path), path, functions, results=outputs,
                          standard=standard, tables=tables, **limits)
    except TavSyntaxError as e:
        print(e.report(), file=sys.stderr)
        return 1
    except TypeError as e:  # a function tavexec cannot bind
        raise cli_io.InputError(f"--functions: a function cannot be bound: {e}") from None
    schema = cli_io.read_schema(schema_path) if schema_path is not None else {}
    reader = cli_io.Reader(source, cli_io.input_format(source, fmt) if source else "json", schema)
    status = 0
    placed: deque[cli_io.Record] = deque()  # the records handed to _evaluate, not yet done

    def readable() -> Iterator[dict[str, Any]]:
        nonlocal status
        for record in reader:
            if record.values is None:
                print(f"{record.where}{record.error}", file=sys.stderr)
                status = 2
                continue
            placed.append(record)
            yield record.values

    progress = cli_io.Progress(reader.total)
    interrupted = _Interruption()
    try:
        outcomes = _evaluate(program, readable())
        while True:
            with progress.record():
                outcome = next(outcomes, None)
                if outcome is None:
                    break
                interrupted.check()  # the record's fault then is the interruption's
                record = placed.popleft()
                failure: TavRunError | RecordError | None = None
                if isinstance(outcome, dict):
                    try:
                        cli_io.write_line(cli_io.json_line(outcome))
                    except RecordError as e:
                        failure = e
                else:
                    failure = outcome
                if failure is not None:
                    failed = failure.status if isinstance(failure, RecordError) else 1
                    where = record.source if failed == 2 else record.where
                    print(f"{where}{failure}", file=sys.stderr)
                    status = max(status, failed)
            progress.update(reader.consumed)
    finally:
        interrupted.close()
        progress.close()
        reader.close()
    return status


class _Interruption:
    """Notes an interruption (SIGINT) that a Python function called by the
    program received, where it becomes that record's fault, so that the run
    stops after that record all the same."""

    def __init__(self) -> None:
        self.seen = False
        self._previous: Any = None
        with contextlib.suppress(ValueError):  # not the main thread: nothing to note
            self._previous = signal.signal(signal.SIGINT, self._note)

    def _note(self, signum: int, frame: Any) -> None:
        self.seen = True
        signal.default_int_handler(signum, frame)

    def check(self) -> None:
        if self.seen:
            raise KeyboardInterrupt

    def close(self) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)


def _limit(kind: type[int] | type[float]) -> Callable[[str], int | float | None]:
    """The parser of a budget's option: a positive number of `kind`, or 'none'."""

    def parse(text: str) -> int | float | None:
        if text.lower() == "none":
            return None
        try:
            value = kind(text)
        except ValueError:
            value = 0
        if not value > 0 or value != value or value == float("inf"):
            what = "a positive int" if kind is int else "a positive number"
            raise argparse.ArgumentTypeError(f"expected {what} or 'none', found {text!r}")
        return value

    parse.__name__ = kind.__name__  # argparse names the option's type by it
    return parse


_TABLES_FILE = ("a JSON object of table names, each to a JSON object of keys and values, or "
                "to a pair [object, default] whose default is the value of a key the object "
                "does not hold")


def _table_options(p: argparse.ArgumentParser, run: bool) -> None:
    p.add_argument("--tables", metavar="TABLES.json",
                   help=("bind tables: " if run else "the tables a run is given: ")
                   + _TABLES_FILE)
    p.add_argument("--no-standard", dest="standard", action="store_false",
                   help="leave the standard functions (round, min, date, ...) unbound"
                   if run else "the standard functions (round, min, date, ...) are not bound")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="tavtext", description="Tav programs as text.",
        epilog=__doc__[__doc__.index("Exit status:"):__doc__.index(" Only `run`")],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("check", help="report every syntax error, and what a run would miss")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--names", action="extend", nargs="+", metavar="NAME",
                   help="the names a run is given: names, or one file NAMES.json holding a JSON "
                        "object of names and kinds (" + ", ".join(KINDS) + ") or a JSON array "
                        "of names")
    p.add_argument("--functions", action="extend", nargs="+", metavar="NAME",
                   help="the names of the functions a run is given")
    p.add_argument("--results", action="extend", nargs="+", metavar="NAME",
                   help="names that every run must bind")
    _table_options(p, False)
    p = formatting = sub.add_parser("format", help="print files in canonical form")
    p.add_argument("files", nargs="+")
    p.add_argument("--check", action="store_true",
                   help="exit 1 if a file is not canonical, and print nothing else unless --diff")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--diff", action="store_true",
                      help="print the change to canonical form as a unified diff")
    mode.add_argument("--in-place", action="store_true", help="rewrite the files")
    p = sub.add_parser(
        "run", help="run a file for each record; print each one's results as a line of JSON",
        epilog=parser.epilog, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("file")
    p.add_argument("--input", metavar="RECORDS",
                   help="the records: one JSON object (a .json file or any other name), "
                        "JSON Lines (.jsonl, .ndjson; '-' for standard input) or CSV (.csv) "
                        "with a header of names; a UTF-8 byte-order mark is allowed")
    p.add_argument("--format", choices=cli_io.FORMATS, help="the records' format, whatever "
                   "the file's name")
    p.add_argument("--schema", metavar="SCHEMA.json",
                   help="a JSON object giving names a kind: str, int, float or bool (CSV cells "
                        "are converted, JSON values checked; null, or an empty cell, is "
                        "always allowed). Without one a CSV cell is null when empty, a bool "
                        "for true or false, a number when it is a JSON number, else text")
    p.add_argument("--functions", action="extend", nargs="+", default=[], metavar="MODULE[:NAME]",
                   help="bind Python functions: NAME a mapping of names to functions, a "
                        "function or a module; without NAME the module's public functions (later "
                        "ones win)")
    _table_options(p, True)
    p.add_argument("--output", nargs="+", metavar="NAME",
                   help="names to print (default: every str name that every run binds "
                        "with let)")
    p.add_argument("--max-steps", type=_limit(int), default=DEFAULT_LIMITS["max_steps"],
                   metavar="N", help="evaluation steps of one record, or 'none' (default: "
                                     "%(default)s)")
    p.add_argument("--max-size", type=_limit(int), default=DEFAULT_LIMITS["max_size"],
                   metavar="N", help="elements of one value, counted as if flattened, or "
                                     "'none' (default: %(default)s)")
    p.add_argument("--timeout", type=_limit(float), default=DEFAULT_LIMITS["timeout"],
                   metavar="SECONDS", help="seconds of one record, or 'none' (default: "
                                           "%(default)s)")
    args = parser.parse_args(argv)
    try:
        if args.command == "check":
            return _check(args.files, args.names, args.functions, args.results, args.tables,
                          args.standard)
        if args.command == "format":
            if args.check and args.in_place:
                formatting.error("argument --in-place: not allowed with argument --check")
            return _format(args.files, args.check, args.in_place, args.diff)
        return _run(args.file, args.input, args.output, args.format, args.schema,
                    args.functions, {"max_steps": args.max_steps, "max_size": args.max_size,
                                     "timeout": args.timeout}, args.tables, args.standard)
    except BrokenPipeError:  # standard output closed early, as by `| head`: stop quietly
        with contextlib.suppress(OSError, ValueError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except cli_io.InputError as e:
        print(f"tavtext: {e}", file=sys.stderr)
        return 2
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        print(f"tavtext: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("tavtext: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
