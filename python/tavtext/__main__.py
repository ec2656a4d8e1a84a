"""__main__.py: the `tavtext` command line (also `python -m tavtext`).

    tavtext check FILE...                 report every syntax error of every file; exit 1 if any
    tavtext format [--check | --in-place] FILE...
    tavtext run FILE [--input RECORD.json] [--output NAME...]

Exit status: 0 on success, 1 for a syntax error, a fault or a file not in
canonical form, 2 for a file or record that cannot be read. Only `run`
imports tavexec.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

from .errors import TavRunError, TavSyntaxError
from .formatter import format_program
from .parser import parse, syntax_errors
from .tree import surely_bound


def _read(path: str) -> str:
    return Path(path).read_text(encoding="utf-8")


def _check(files: list[str]) -> int:
    """Reports every syntax error of every file, in order; a file that cannot
    be read or decoded is one error, and the files after it are checked all
    the same. 2 when a file could not be read, else 1 when one had an error."""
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
        found = syntax_errors(source, path)
        for error in found:
            print(error.report(), file=sys.stderr)
        if found and status == 0:
            status = 1
    return status


def _format(files: list[str], check: bool, in_place: bool) -> int:
    status = 0
    for path in files:
        src = _read(path)
        try:
            text = format_program(parse(src, path))
        except TavSyntaxError as e:
            print(e.report(), file=sys.stderr)
            status = 1
            continue
        if check:
            if text != src:
                print(f"{path}: not in canonical form", file=sys.stderr)
                status = 1
        elif in_place:
            if text != src:
                Path(path).write_text(text, encoding="utf-8")
        else:
            sys.stdout.write(text)
    return status


def _run(path: str, record: str | None, outputs: list[str] | None) -> int:
    from tavexec import Expr, Statement, Tav

    from .compiler import compile
    from .runtime import is_fault

    try:
        program = compile(_read(path), path)
    except TavSyntaxError as e:
        print(e.report(), file=sys.stderr)
        return 1
    inputs: dict[str, Any] = {}
    if record is not None:
        inputs = json.loads(Path(record).read_text(encoding="utf-8"))
        if type(inputs) is not dict:
            print(f"{record}: expected a JSON object of names and values", file=sys.stderr)
            return 2
    tav = Tav()
    tav.run([Statement.let(k, Expr.literal(v)) for k, v in inputs.items()])
    try:
        program.run(tav)
    except TavRunError as e:
        print(str(e), file=sys.stderr)
        return 1
    result = {}
    # By default the str names every complete run binds, in order: those of
    # top-level lets, and those both branches of an `if` bind. (They are all
    # bound with `let`: a `fn` does not compile here, as no functions are given.)
    names = outputs if outputs is not None else [
        n for n in surely_bound(program.source_statements) if isinstance(n, str)]
    for name in names:
        try:
            result[name] = tav.get(name)
        except BaseException as e:
            if not is_fault(e):
                raise
            if outputs is not None:  # a name asked for by name must be bound
                print(f"{name}: {e}", file=sys.stderr)
                return 1
    print(json.dumps(result, ensure_ascii=False))
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="tavtext", description="Tav programs as text.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("check", help="report every syntax error")
    p.add_argument("files", nargs="+")
    p = sub.add_parser("format", help="print files in canonical form")
    p.add_argument("files", nargs="+")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true", help="exit 1 if a file is not canonical")
    mode.add_argument("--in-place", action="store_true", help="rewrite the files")
    p = sub.add_parser("run", help="run a file against a JSON record; print the results as JSON")
    p.add_argument("file")
    p.add_argument("--input", help="a JSON object whose entries are bound before the run")
    p.add_argument("--output", nargs="+", metavar="NAME",
                   help="names to print (default: every str name that every run binds with "
                        "let)")
    args = parser.parse_args(argv)
    try:
        if args.command == "check":
            return _check(args.files)
        if args.command == "format":
            return _format(args.files, args.check, args.in_place)
        return _run(args.file, args.input, args.output)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        print(f"tavtext: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
