"""`tavtext run` on real files: JSON Lines and CSV records, schemas,
--functions, per-record faults and results JSON cannot hold, byte-order
marks, the progress bar, and `format --diff`, called in-process through
`main(argv)`; the exit statuses once each in a child process."""

import io
import os
import subprocess
import sys
import textwrap

import pytest

from support import SANITIZED, documented_session
from tavtext import cli_io
from tavtext.__main__ import main

RULES = "let total = price * qty;\nlet big = total > 10;\n"
NOT_BOUND = "is not bound: no field of the record, earlier let or function gives it"
FUNCTION_NOT_BOUND = "is not bound: no function given, field of the record or earlier let or fn gives it"
BOM = b"\xef\xbb\xbf"


@pytest.fixture
def here(tmp_path, monkeypatch):
    (tmp_path / "rules.tav").write_text(RULES)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))  # --functions puts the directory first
    return tmp_path


def call(capsys, *argv):
    """(exit status, standard output, the lines of standard error that are not
    the native fault reports)."""
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, _ours(err)


def _ours(err):
    """The lines of standard error that tavtext wrote: the native module's
    fault reports (a header line, the fault's line, a note, blank lines) left out."""
    lines = err.splitlines()
    return [line for i, line in enumerate(lines)
            if line and not line.startswith(("Tav fault in thread", "note: set TAVEXEC_BACKTRACE"))
            and not (i and lines[i - 1].startswith("Tav fault in thread"))]


def write(path, data):
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path.name


# ---- formats ---------------------------------------------------------------------


@pytest.mark.parametrize("name, data, extra", [
    ("orders.jsonl", '{"price": 4, "qty": 3}\n\n{"price": 1.5, "qty": 2}\n', ()),
    ("orders.ndjson", BOM + b'{"price": 4, "qty": 3}\r\n{"price": 1.5, "qty": 2}', ()),
    ("orders.csv", "price,qty\n4,3\n1.5,2\n", ()),
    ("orders.csv", BOM + b"price,qty\r\n4,3\r\n\r\n1.5,2\r\n", ()),
    ("orders.txt", "qty,price\n3,4\n2,1.5\n", ("--format", "csv")),
    ("orders.json", '{"price": 4, "qty": 3}\n{"price": 1.5, "qty": 2}\n', ("--format", "jsonl")),
], ids=["jsonl", "ndjson-bom-crlf", "csv", "csv-bom-crlf-blank", "format-csv", "format-jsonl"])
def test_each_record_gives_a_json_line(here, capsys, name, data, extra):
    source = write(here / name, data)
    assert call(capsys, "run", "rules.tav", "--input", source, *extra) == (
        0, '{"total": 12, "big": true}\n{"total": 3.0, "big": false}\n', [])


def test_one_json_record_with_a_byte_order_mark_and_a_program_with_one(here, capsys):
    write(here / "bom.tav", BOM + RULES.encode())
    write(here / "order.json", BOM + b'{"price": 4, "qty": 3}')
    assert call(capsys, "run", "bom.tav", "--input", "order.json") == (
        0, '{"total": 12, "big": true}\n', [])


@pytest.mark.parametrize("extra", [(), ("--format", "json")])
def test_records_from_standard_input(here, capsys, monkeypatch, extra):
    records = BOM + b'{"price": 2, "qty": 2}\n'
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(records)))
    assert call(capsys, "run", "rules.tav", "--input", "-", *extra) == (
        0, '{"total": 4, "big": false}\n', [])


def test_csv_cells_are_inferred(here, capsys):
    write(here / "cells.csv", 'a,b,c,d,e,f,g,h\n'
                              '1,-2.5e3,true,,007,9223372036854775808,"x, ""y""",1e400\n'
                              '0,0.5,false,null,+1,-9223372036854775808,é,NaN\n')
    (here / "echo.tav").write_text("let all = [a, b, c, d, e, f, g, h];\n")
    assert call(capsys, "run", "echo.tav", "--input", "cells.csv") == (0, (
        '{"all": [1, -2500.0, true, null, "007", "9223372036854775808", "x, \\"y\\"", "1e400"]}\n'
        '{"all": [0, 0.5, false, "null", "+1", -9223372036854775808, "é", "NaN"]}\n'), [])


def test_a_schema_converts_csv_cells_and_checks_json_values(here, capsys):
    write(here / "schema.json", '{"a": "str", "b": "float", "c": "int", "d": "bool"}')
    write(here / "cells.csv", "a,b,c,d\n007,3,+5,true\n,,,\n1,x,1.5,yes\n")
    (here / "echo.tav").write_text("let all = [a, b, c, d];\n")
    assert call(capsys, "run", "echo.tav", "--input", "cells.csv", "--schema", "schema.json") == (
        2, '{"all": ["007", 3.0, 5, true]}\n{"all": ["", null, null, null]}\n',
        ['cells.csv:4: record 3: b: expected a float, found "x"'])
    write(here / "values.jsonl", '{"a": "x", "b": 3, "c": 4, "d": null}\n'
                                 '{"a": 1, "b": 1, "c": 1, "d": true}\n'
                                 '{"a": "x", "b": 1, "c": true, "d": true}\n'
                                 '{"a": "x", "b": 1, "c": 1e300, "d": true}\n'
                                 '{"a": "x", "b": 1, "c": 9223372036854775808, "d": true}\n')
    assert call(capsys, "run", "echo.tav", "--input", "values.jsonl", "--schema", "schema.json") == (
        2, '{"all": ["x", 3.0, 4, null]}\n', [
            "values.jsonl:2: record 2: a: expected a str, found 1",
            "values.jsonl:3: record 3: c: expected an int, found true",
            "values.jsonl:4: record 4: c: expected an int, found 1e+300",
            "values.jsonl:5: record 5: c: integer out of the 64-bit range"])


@pytest.mark.parametrize("schema, message", [
    ('["a"]', "tavtext: schema.json: expected a JSON object of names and kinds"),
    ('{"a": "integer"}', "tavtext: schema.json: 'a': expected a kind (str, int, float or bool), "
                         'found "integer"'),
    ('{"a": NaN}', "tavtext: schema.json: 'a': expected a kind (str, int, float or bool), "
                   "found NaN"),
    ('{"a": ' + "[" * 20_000 + "]" * 20_000 + "}", "tavtext: schema.json: nested too deeply to read"),
], ids=["not an object", "unknown kind", "NaN", "deep"])
def test_a_schema_that_is_not_one_exits_2(here, capsys, schema, message):
    write(here / "schema.json", schema)
    write(here / "orders.csv", "price,qty\n1,2\n")
    assert call(capsys, "run", "rules.tav", "--input", "orders.csv", "--schema", "schema.json") == (
        2, "", [message])


def test_csv_headers_and_rows_that_do_not_fit(here, capsys):
    write(here / "twice.csv", "price,price\n1,2\n")
    assert call(capsys, "run", "rules.tav", "--input", "twice.csv") == (
        2, "", ["tavtext: twice.csv:1: column 'price' appears twice in the header"])
    write(here / "empty.csv", "")
    assert call(capsys, "run", "rules.tav", "--input", "empty.csv") == (0, "", [])
    write(here / "rows.csv", b'price,qty\n1\n"2\n",\xe93\n"a"b,1\n4,3\n')
    assert call(capsys, "run", "rules.tav", "--input", "rows.csv") == (
        2, '{"total": 12, "big": true}\n', [
            "rows.csv:2: record 1: expected 2 fields, found 1",
            "rows.csv:3: record 2: not UTF-8 text",
            "rows.csv:5: record 3: ',' expected after '\"'",
            ])


def test_an_unclosed_quote_loses_no_row(here, capsys):
    rows = [f"{i},1\n" for i in range(1, 11)]
    rows[4] = '"7,1\n'  # record 5, line 6: its quote is never closed
    write(here / "open.csv", "price,qty\n" + "".join(rows))
    status, out, err = call(capsys, "run", "rules.tav", "--input", "open.csv", "--output", "total")
    assert status == 2
    assert out == "".join(f'{{"total": {i}}}\n' for i in (1, 2, 3, 4, 6, 7, 8, 9, 10))
    assert err == ["open.csv:6: record 5: a quote opened on line 6 is not closed before the end "
                   "of the file, which was read as its field; lines 7 to 11 are read again as "
                   "records"]
    # a quoted field spanning lines before it in the same record is not read again
    write(here / "span.csv", 'price,qty\n1,1\n"2\n2",1,"3\n4,1\n')
    assert call(capsys, "run", "rules.tav", "--input", "span.csv", "--output", "total") == (
        2, '{"total": 1}\n{"total": 4}\n',
        ["span.csv:3: record 2: a quote opened on line 4 is not closed before the end of the "
         "file, which was read as its field; lines 5 to 5 are read again as records"])
    # a record that fails after spanning lines names them
    write(here / "closed.csv", 'price,qty\n"1\n2\n3"x,1\n4,1\n"5,1\n')
    assert call(capsys, "run", "rules.tav", "--input", "closed.csv", "--output", "total") == (
        2, '{"total": 4}\n',
        ["closed.csv:2: record 1: ',' expected after '\"' (the record runs over lines 2 to 4)",
         "closed.csv:6: record 3: a quote opened on line 6 is not closed before the end of the "
         "file"])


# ---- records that cannot be read or bound: exit 2, and the run goes on -------------


def test_unreadable_json_lines_are_reported_and_skipped(here, capsys):
    write(here / "in.jsonl", b'{"price": 1, "qty": {"a": 1}}\n'
                             b'{"price": 1, "qty": [1, {"a": 1}]}\n'
                             b'{"price": "\\ud800", "qty": 1}\n'
                             b'{"\\udfff": 1}\n'
                             b'{"price": 1, "qty": 1' + b"0" * 400 + b"}\n"
                             b'{"price": NaN, "qty": 1}\n'
                             b'{"price": 1e400, "qty": 1}\n'
                             b'{"price": 1,\n'
                             b'[1, 2]\n'
                             b'{"price": "caf\xe9"}\n'
                             + b"[" * 20_000 + b"]" * 20_000 + b"\n"
                             b'{"price": 4, "qty": 3}\n')
    assert call(capsys, "run", "rules.tav", "--input", "in.jsonl") == (
        2, '{"total": 12, "big": true}\n', [
            "in.jsonl:1: record 1: qty: a nested object is not a Tav value",
            "in.jsonl:2: record 2: qty: a nested object is not a Tav value",
            "in.jsonl:3: record 3: price: holds a lone surrogate (U+D800), which is not Unicode text",
            "in.jsonl:4: record 4: '\\udfff': holds a lone surrogate (U+DFFF), which is not Unicode text",
            "in.jsonl:5: record 5: qty: integer out of range",
            "in.jsonl:6: record 6: NaN is not a JSON number",
            "in.jsonl:7: record 7: number out of the float range: 1e400",
            "in.jsonl:8: record 8: Expecting property name enclosed in double quotes (column 13)",
            "in.jsonl:9: record 9: expected a JSON object of names and values",
            "in.jsonl:10: record 10: not UTF-8 text",
            "in.jsonl:11: record 11: nested too deeply to read",
        ])


def test_a_nested_object_in_one_json_record(here, capsys):
    write(here / "order.json", '{"price": 4, "qty": {"n": 3}}')
    assert call(capsys, "run", "rules.tav", "--input", "order.json") == (
        2, "", ["order.json: qty: a nested object is not a Tav value"])
    write(here / "order.json", '{"price": Infinity, "qty": 3}')
    assert call(capsys, "run", "rules.tav", "--input", "order.json") == (
        2, "", ["order.json: Infinity is not a JSON number"])


# ---- faults and results JSON cannot hold: exit 1, and the run goes on -------------


def test_a_fault_names_its_record_and_the_run_goes_on(here, capsys):
    write(here / "in.jsonl", '{"price": 4}\n{"price": 4, "qty": 3}\n{"price": "x", "qty": 3}\n')
    assert call(capsys, "run", "rules.tav", "--input", "in.jsonl") == (
        1, '{"total": 12, "big": true}\n', [
            f"in.jsonl:1: record 1: rules.tav:1:21: qty {NOT_BOUND}",
            "    let total = price * qty;",
            "                        ^",
            'in.jsonl:3: record 3: rules.tav:1:19: cannot multiply price (a String, "x") and qty '
            "(an Int, 3): * needs two numbers",
            "    let total = price * qty;",
            "                      ^"])


def test_an_unreadable_record_outranks_a_fault(here, capsys):
    write(here / "in.jsonl", '{"price": 4}\n{"price": [{}], "qty": 1}\n')
    status, out, err = call(capsys, "run", "rules.tav", "--input", "in.jsonl")
    assert (status, out, len(err)) == (2, "", 4)  # the fault's three lines, the record's one


def test_nan_and_infinities_are_an_error_of_their_record(here, capsys):
    (here / "float.tav").write_text("let ok = x;\nlet r = x * x;\nlet v = [1, r - r];\n")
    write(here / "in.jsonl", '{"x": 0.5}\n{"x": 1e300}\n{"x": -1e300}\n')
    assert call(capsys, "run", "float.tav", "--input", "in.jsonl") == (
        1, '{"ok": 0.5, "r": 0.25, "v": [1, 0.0]}\n', [
            "in.jsonl:2: record 2: r: NaN and infinities cannot be written as JSON",
            "in.jsonl:3: record 3: r: NaN and infinities cannot be written as JSON"])
    assert call(capsys, "run", "float.tav", "--input", "in.jsonl", "--output", "v", "ok") == (
        1, '{"v": [1, 0.0], "ok": 0.5}\n', [
            "in.jsonl:2: record 2: v: NaN and infinities cannot be written as JSON",
            "in.jsonl:3: record 3: v: NaN and infinities cannot be written as JSON"])
    assert call(capsys, "run", "float.tav", "--input", "in.jsonl", "--output", "ok") == (
        0, '{"ok": 0.5}\n{"ok": 1e+300}\n{"ok": -1e+300}\n', [])


@pytest.mark.parametrize("args, status, out, err", [
    ((), 1, "", ["rules.tav:21:9: a value grew past max_size=1000000 elements",
                 "    let v = [v, v];", "            ^"]),
    (("--max-size", "none", "--max-steps", "10"), 1, "",
     ["rules.tav:11:9: the call took more than max_steps=10 evaluation steps",
      "    let v = [v, v];", "            ^"]),
    (("--max-size", "2000000", "--output", "n"), 0, '{"n": 1}\n', []),
], ids=["default size", "steps", "larger size"])
def test_each_record_runs_under_budgets(here, capsys, args, status, out, err):
    (here / "rules.tav").write_text("let v = 0;\n" + "let v = [v, v];\n" * 20 + "let n = 1;\n")
    write(here / "in.jsonl", "{}\n")
    got = call(capsys, "run", "rules.tav", "--input", "in.jsonl", *args)
    assert got[:2] == (status, out)
    assert [line for line in got[2] if not line.startswith("in.jsonl")] == err[1:]
    assert [line for line in got[2] if line.startswith("in.jsonl")] == (
        [f"in.jsonl:1: record 1: {err[0]}"] if err else [])


@pytest.mark.parametrize("option, value", [("--max-steps", "0"), ("--max-size", "1.5"),
                                           ("--timeout", "nan"), ("--timeout", "-1")])
def test_a_budget_that_is_not_one_is_a_wrong_command_line(here, capsys, option, value):
    with pytest.raises(SystemExit) as info:
        main(["run", "rules.tav", option, value])
    assert info.value.code == 2
    assert f"argument {option}: expected a positive" in capsys.readouterr().err


def test_a_field_the_program_does_not_read_must_still_be_a_value(here, capsys):
    write(here / "in.jsonl", '{"price": 1, "qty": 2, "note": {"a": 1}}\n'
                             '{"price": 1, "qty": 2, "note": [1]}\n')
    assert call(capsys, "run", "rules.tav", "--input", "in.jsonl") == (
        2, '{"total": 2, "big": false}\n',
        ["in.jsonl:1: record 1: note: a nested object is not a Tav value"])


# ---- functions --------------------------------------------------------------------

HELPERS = '''
from os.path import join as join_path

def double(x):
    return 2 * x

def shout(s):
    return s.upper() + "!"

def _hidden(x):
    return x

TABLE = {"half": lambda x: x / 2, 7: double}
NOT_A_TABLE = 3
BAD_NAME = {1.5: double}
NOT_CALLABLE = {"f": 3}
'''


@pytest.fixture
def helpers(here):
    (here / "helpers.py").write_text(HELPERS)
    (here / "listed.py").write_text("__all__ = ['twice']\ndef twice(x):\n    return [x, x]\n"
                                    "def other(x):\n    return x\n")
    (here / "fn.tav").write_text("let d = double(price);\nlet s = shout(name);\n")
    write(here / "order.json", '{"price": 4, "name": "héllo"}')
    yield here
    for name in ("helpers", "listed"):
        sys.modules.pop(name, None)


@pytest.mark.parametrize("functions, program, out", [
    (["helpers"], "let d = double(price);\nlet s = shout(name);\n",
     '{"d": 8, "s": "HÉLLO!"}\n'),
    (["helpers:TABLE"], "let h = half(price);\nlet e = $7(1);\n", '{"h": 2.0, "e": 2}\n'),
    (["helpers:shout", "helpers:TABLE"], "let s = shout(name if half(price) > 1 else \"x\");\n",
     '{"s": "HÉLLO!"}\n'),
    (["listed"], "let t = twice(price);\nfn twice;\n", '{"t": [4, 4]}\n'),
])
def test_functions_from_a_module_a_mapping_or_one_function(helpers, capsys, functions, program, out):
    (helpers / "p.tav").write_text(program)
    assert call(capsys, "run", "p.tav", "--input", "order.json", "--functions", *functions) == (
        0, out, [])


@pytest.mark.parametrize("functions, program, message", [
    (["helpers"], "let x = join_path(1);\n", f"p.tav:1:9: join_path {FUNCTION_NOT_BOUND}"),
    (["helpers"], "let x = _hidden(1);\n", f"p.tav:1:9: _hidden {FUNCTION_NOT_BOUND}"),
    (["listed"], "let x = other(1);\n", f"p.tav:1:9: other {FUNCTION_NOT_BOUND}"),
])
def test_only_a_modules_public_functions_are_bound(helpers, capsys, functions, program, message):
    (helpers / "p.tav").write_text(program)
    assert call(capsys, "run", "p.tav", "--functions", *functions) == (
        1, "", [message, "    " + program.strip(), " " * 12 + "^"])


@pytest.mark.parametrize("entry, message", [
    ("nowhere", "cannot import 'nowhere': ModuleNotFoundError: No module named 'nowhere'"),
    ("helpers:missing", "'helpers' has no 'missing'"),
    ("helpers:NOT_A_TABLE", "expected a mapping of names to functions, a function or a module; "
                            "found int"),
    ("helpers:BAD_NAME", "1.5 is not a Tav name (a str, or an int from 0 to 2**64 - 1)"),
    ("helpers:NOT_CALLABLE", "'f' is not callable"),
])
def test_functions_that_cannot_be_loaded_exit_2(helpers, capsys, entry, message):
    assert call(capsys, "run", "fn.tav", "--functions", entry) == (
        2, "", [f"tavtext: --functions {entry}: {message}"])


def test_a_function_is_left_out_of_the_default_results_and_refused_by_name(helpers, capsys):
    (helpers / "p.tav").write_text("let d = double(price);\nfn double;\n")
    assert call(capsys, "run", "p.tav", "--input", "order.json", "--functions", "helpers") == (
        0, '{"d": 8}\n', [])
    assert call(capsys, "run", "p.tav", "--input", "order.json", "--functions", "helpers",
                "--output", "d", "double") == (
        1, "", ["double: a function cannot be written as JSON"])
    (helpers / "p.tav").write_text("fn double;\nlet v = [1, [double]];\nlet d = 1;\n")
    assert call(capsys, "run", "p.tav", "--input", "order.json", "--functions", "helpers",
                "--output", "d", "v") == (1, "", ["v: a function cannot be written as JSON"])


# ---- the progress bar -------------------------------------------------------------


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.fixture
def many(here):
    write(here / "in.jsonl", '{"price": 1, "qty": 2}\n' * 50 + '{"price": 1}\n')
    return here


def test_a_progress_bar_on_a_terminal(many, capsys, monkeypatch):
    pytest.importorskip("tqdm")
    monkeypatch.setattr(cli_io, "PROGRESS_DELAY", 0)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    status = main(["run", "rules.tav", "--input", "in.jsonl", "--output", "total"])
    out, _ = capsys.readouterr()
    assert (status, out) == (1, '{"total": 2}\n' * 50)
    shown = terminal.getvalue()
    assert "%|" in shown and "/1.16k [" in shown  # the bar, in bytes of the input
    # the fault's report is written above the bar, not into its line
    assert f"\nin.jsonl:51: record 51: rules.tav:1:21: qty {NOT_BOUND}\n" in shown


@pytest.mark.parametrize("case", ["no tqdm", "stdout a terminal"])
def test_no_progress_bar(many, capsys, monkeypatch, case):
    monkeypatch.setattr(cli_io, "PROGRESS_DELAY", 0)
    if case == "no tqdm":
        monkeypatch.setitem(sys.modules, "tqdm", None)  # imports of it fail
    else:
        monkeypatch.setattr(sys, "stdout", Terminal())
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert main(["run", "rules.tav", "--input", "in.jsonl", "--output", "total"]) == 1
    assert "%" not in terminal.getvalue() and NOT_BOUND in terminal.getvalue()


# ---- format --diff ----------------------------------------------------------------


def test_format_check_diff_shows_the_change(here, capsys):
    write(here / "a.tav", "let a = 1;\nif a > 0 { let b = [1,2]; }")
    write(here / "ok.tav", "let a = 1;\n")
    diff = ("--- a.tav\n+++ a.tav (canonical)\n@@ -1,2 +1,4 @@\n let a = 1;\n"
            "-if a > 0 { let b = [1,2]; }\n\\ No newline at end of file\n"
            "+if a > 0 {\n+    let b = [1, 2];\n+}\n")
    assert call(capsys, "format", "--check", "--diff", "a.tav", "ok.tav") == (
        1, diff, ["a.tav: not in canonical form"])
    assert call(capsys, "format", "--diff", "ok.tav", "a.tav") == (0, diff, [])
    assert (here / "a.tav").read_text() == "let a = 1;\nif a > 0 { let b = [1,2]; }"


def test_format_diff_and_in_place_do_not_go_together(capsys):
    with pytest.raises(SystemExit) as info:
        main(["format", "--diff", "--in-place", "a.tav"])
    assert info.value.code == 2
    assert "not allowed with argument" in capsys.readouterr().err


# ---- exit statuses, each in a child process ----------------------------------------


def tavtext(*args, cwd, env=None, limit=None):
    setup = ""
    if limit is not None:  # an address-space limit, so that a large result fails fast
        setup = (f"import resource; resource.setrlimit(resource.RLIMIT_AS, ({limit}, "
                 "resource.RLIM_INFINITY)); ")
    code = setup + "import sys; from tavtext.__main__ import main; sys.exit(main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          encoding="utf-8", cwd=cwd, timeout=120,
                          env={**os.environ, **(env or {})})


def deep_program(depth):
    return "let v = 1;\n" + "let v = [v];\n" * depth


STATUSES = [
    # (name, files, arguments, environment, status, standard output, end of standard error)
    ("success", {}, ["--input", "in.jsonl"], None, 0,
     '{"total": 12, "big": true}\n{"total": 2, "big": false}\n', ""),
    ("fault", {"in.jsonl": '{"price": 4}\n{"price": 1, "qty": 2}\n'}, ["--input", "in.jsonl"],
     None, 1, '{"total": 2, "big": false}\n', "    let total = price * qty;\n" + " " * 24 + "^\n"),
    ("nested object", {"in.jsonl": '{"price": 4, "qty": {"n": 1}}\n'}, ["--input", "in.jsonl"],
     None, 2, "", "in.jsonl:1: record 1: qty: a nested object is not a Tav value\n"),
    ("lone surrogate", {"in.jsonl": '{"price": 4, "qty": "\\udc00"}\n'}, ["--input", "in.jsonl"],
     None, 2, "", "in.jsonl:1: record 1: qty: holds a lone surrogate (U+DC00), which is not "
                  "Unicode text\n"),
    ("standard output not UTF-8",
     {"rules.tav": 'let s = name;\n', "in.jsonl": '{"name": "plain"}\n{"name": "café"}\n'},
     ["--input", "in.jsonl"], {"PYTHONIOENCODING": "ascii"}, 1, '{"s": "plain"}\n',
     "in.jsonl:2: record 2: the results cannot be written in the encoding of standard output "
     "(ascii); JSON Lines are UTF-8: set PYTHONIOENCODING=utf-8\n"),
    ("result nested 20,000 deep", {"rules.tav": deep_program(20_000)}, [], None, 1, "",
     "v: nested too deeply to write as JSON\n"),
    ("record nested 20,000 deep", {"in.json": '{"price": ' + "[" * 20_000 + "]" * 20_000 + "}"},
     ["--input", "in.json"], None, 2, "", "in.json: nested too deeply to read\n"),
    ("interrupted", {"rules.tav": "let a = stop(1);\n",
                     "stopping.py": "import os, signal\ndef stop(x):\n"
                                    "    os.kill(os.getpid(), signal.SIGINT)\n    return x\n"},
     ["--input", "in.jsonl", "--functions", "stopping"], None, 130, "", "tavtext: interrupted\n"),
    ("wrong command line", {}, ["--format", "xml"], None, 2, "", "'jsonl', 'csv')\n"),
    ("values doubling 40 times", {"rules.tav": "let v = 0;\n" + "let v = [v, v];\n" * 40}, [],
     None, 1, "", "a value grew past max_size=1000000 elements\n    let v = [v, v];\n"
                  "            ^\n"),
    ("a condition that is a literal", {"rules.tav": "if 1 {\n}\n"}, [], None, 1, "",
     "rules.tav:1:4: the condition must be true or false, not 1\n    if 1 {\n       ^\n"),
]


@pytest.mark.parametrize("name, files, args, env, status, out, err_end", STATUSES,
                         ids=[s[0] for s in STATUSES])
def test_exit_statuses(tmp_path, name, files, args, env, status, out, err_end):
    files = {"rules.tav": RULES, "in.jsonl": '{"price": 4, "qty": 3}\n{"price": 1, "qty": 2}\n',
             **files}
    for file, text in files.items():
        (tmp_path / file).write_text(text, encoding="utf-8")
    done = tavtext("run", "rules.tav", *args, cwd=tmp_path, env=env)
    assert (done.returncode, done.stdout) == (status, out), done.stderr[-2000:]
    assert done.stderr.endswith(err_end)
    assert "\nTraceback" not in "\n" + done.stderr


def test_exit_1_quietly_when_standard_output_closes_early(tmp_path):
    (tmp_path / "rules.tav").write_text(RULES)
    (tmp_path / "in.jsonl").write_text('{"price": 4, "qty": 3}\n' * 20_000)
    child = subprocess.Popen([sys.executable, "-m", "tavtext", "run", "rules.tav", "--input",
                              "in.jsonl"], cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    child.stdout.close()  # as `| head -0` does
    assert (child.wait(timeout=120), child.stderr.read()) == (1, b"")


@pytest.mark.skipif(SANITIZED, reason="address-space limits mean nothing under the sanitizer "
                                      "runtime")
def test_exit_1_for_results_too_large_to_build(tmp_path):
    # a string of 2**31 characters, under an address space of 1.5 GiB
    (tmp_path / "big.tav").write_text('let s = "x";\n' + "let s = s + s;\n" * 31 + "let n = 1;\n")
    (tmp_path / "in.jsonl").write_text("{}\n{}\n")
    done = tavtext("run", "big.tav", "--input", "in.jsonl", "--output", "n", cwd=tmp_path,
                   limit=3 * 2**29)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == ["in.jsonl:1: record 1: the results are too large to build",
                                        "in.jsonl:2: record 2: the results are too large to build"]


def test_the_help_lists_the_exit_statuses():
    done = subprocess.run([sys.executable, "-m", "tavtext", "run", "--help"], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0
    assert textwrap.dedent("""\
        Exit status:
            0    success
            1    a syntax error;""") in done.stdout
    assert "\n    2    a wrong command line;" in done.stdout
    assert "\n    130  interrupted\n" in done.stdout


def test_the_documented_session(tmp_path):
    """The shell session of docs/text.md, command by command, standard error
    with standard output."""
    got, shown = documented_session(tmp_path, "$ tavtext run pay.tav")
    assert got == shown
