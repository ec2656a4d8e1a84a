"""The tavtext command line: check, format and run, called in-process
through `main(argv)` for each branch, and as a child process once for each
exit status."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tavtext.__main__ import main

GOOD = "let total = price * qty;\nif total > 10 { let big = true; } else { let big = false; }\n"
CANONICAL = ("let total = price * qty;\nif total > 10 {\n    let big = true;\n} else {\n"
             "    let big = false;\n}\n")
BAD_REPORT = ("bad.tav:2:11: expected ')' to close the parenthesis, found ';'\n"
              "    let b = (2;\n"
              "              ^\n")
WORSE_REPORT = ("worse.tav:1:9: expected an expression, found ';'\n"
                "    let c = ;\n"
                "            ^\n")


def tavtext(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tavtext", *args], capture_output=True,
                          text=True, cwd=cwd, timeout=120)


@pytest.fixture
def files(tmp_path, monkeypatch):
    (tmp_path / "good.tav").write_text(GOOD)
    (tmp_path / "bad.tav").write_text("let a = 1;\nlet b = (2;\n")
    (tmp_path / "worse.tav").write_text("let c = ;\n")
    (tmp_path / "order.json").write_text(json.dumps({"price": 4, "qty": 3}))
    monkeypatch.chdir(tmp_path)
    return tmp_path


def call(capsys, *argv):
    """(exit status, standard output, standard error) of main(argv)."""
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


# ---- one child process per exit status ----------------------------------------


def test_exit_0_from_the_installed_console_script(files):
    script = Path(sys.executable).with_name("tavtext")
    done = subprocess.run([str(script), "check", "good.tav"], capture_output=True, text=True,
                          cwd=files, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_exit_1_for_syntax_errors_reported_with_their_carets(files):
    done = tavtext("check", "good.tav", "bad.tav", "worse.tav", cwd=files)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", BAD_REPORT + WORSE_REPORT)


def test_exit_2_for_a_record_that_is_not_json(files):
    (files / "bad.json").write_text("{not json")
    done = tavtext("run", "good.tav", "--input", "bad.json", cwd=files)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith("tavtext: Expecting property name enclosed in double quotes")
    assert "Traceback" not in done.stderr


# ---- check ---------------------------------------------------------------------


def test_check(files, capsys):
    assert call(capsys, "check", "good.tav") == (0, "", "")
    assert call(capsys, "check", "bad.tav", "good.tav", "worse.tav") == (
        1, "", BAD_REPORT + WORSE_REPORT)


# ---- format --------------------------------------------------------------------


def test_format_prints_the_canonical_text(files, capsys):
    assert call(capsys, "format", "good.tav") == (0, CANONICAL, "")
    assert call(capsys, "format", "good.tav", "good.tav") == (0, CANONICAL * 2, "")


def test_format_check_and_in_place(files, capsys):
    assert call(capsys, "format", "--check", "good.tav") == (
        1, "", "good.tav: not in canonical form\n")
    assert call(capsys, "format", "--in-place", "good.tav") == (0, "", "")
    assert (files / "good.tav").read_text() == CANONICAL
    assert call(capsys, "format", "--check", "good.tav") == (0, "", "")
    modified = (files / "good.tav").stat().st_mtime_ns
    assert call(capsys, "format", "--in-place", "good.tav") == (0, "", "")
    assert (files / "good.tav").stat().st_mtime_ns == modified  # canonical: not rewritten


@pytest.mark.parametrize("mode", [(), ("--check",), ("--in-place",)], ids=["print", "check", "in-place"])
def test_format_reports_a_syntax_error_and_goes_on(files, capsys, mode):
    status, out, err = call(capsys, "format", *mode, "bad.tav", "good.tav")
    assert (status, err.startswith(BAD_REPORT)) == (1, True)
    assert (files / "bad.tav").read_text() == "let a = 1;\nlet b = (2;\n"


# ---- run -----------------------------------------------------------------------


def test_run_prints_the_names_every_run_binds_as_json(files, capsys):
    assert call(capsys, "run", "good.tav", "--input", "order.json") == (
        0, '{"total": 12, "big": true}\n', "")
    (files / "some.tav").write_text(
        "let `a b` = 1;\nlet $7 = 2;\nif `a b` > 0 { let only = 1; let both = [1, \"é\"]; }"
        " else { let both = null; }\n")
    assert call(capsys, "run", "some.tav") == (0, '{"a b": 1, "both": [1, "é"]}\n', "")


def test_run_prints_the_names_asked_for(files, capsys):
    assert call(capsys, "run", "good.tav", "--input", "order.json", "--output", "big", "price") == (
        0, '{"big": true, "price": 4}\n', "")


def test_run_refuses_an_unbound_name_asked_for(files, capsys):
    status, out, err = call(capsys, "run", "good.tav", "--input", "order.json",
                            "--output", "total", "missing")
    assert (status, out) == (1, "")
    assert err.endswith('\nmissing: Value cannot be found: S("missing")\n')


NOT_BOUND = "is not bound: no field of the record, earlier let or function gives it"


def test_run_reports_a_located_fault(files, capsys):
    status, out, err = call(capsys, "run", "good.tav")
    assert (status, out) == (1, "")
    assert err.endswith(f"good.tav:1:13: price {NOT_BOUND}\n"
                        "    let total = price * qty;\n"
                        "                ^\n")


def test_run_reports_a_syntax_error(files, capsys):
    assert call(capsys, "run", "worse.tav") == (1, "", WORSE_REPORT)
    (files / "fn.tav").write_text("let a = 1;\nfn f;\n")
    assert call(capsys, "run", "fn.tav") == (
        1, "", "fn.tav:2:1: expected a function for 'f' in the functions given\n    fn f;\n    ^\n")


def test_unreadable_files_and_records_exit_2(files, capsys):
    (files / "list.json").write_text("[1, 2]")
    (files / "latin1.tav").write_bytes(b"let caf\xe9 = 1;\n")
    assert call(capsys, "run", "good.tav", "--input", "list.json") == (
        2, "", "list.json: expected a JSON object of names and values\n")
    for argv in (("check", "missing.tav"), ("format", "missing.tav"), ("run", "missing.tav"),
                 ("run", "good.tav", "--input", "missing.json")):
        status, out, err = call(capsys, *argv)
        assert (status, out) == (2, "")
        assert re.fullmatch(r"tavtext: \[Errno 2\] No such file or directory: 'missing\.(tav|json)'\n", err)
    status, out, err = call(capsys, "check", "latin1.tav")
    assert (status, out) == (2, "")
    assert err.startswith("tavtext: 'utf-8' codec can't decode byte 0xe9")


@pytest.mark.parametrize("argv", [[], ["check"], ["format", "--check", "--in-place", "a.tav"],
                                  ["run", "a.tav", "--output"], ["lint", "a.tav"]])
def test_a_wrong_command_line_exits_2_with_the_usage(capsys, argv):
    with pytest.raises(SystemExit) as info:
        main(argv)
    assert info.value.code == 2
    assert capsys.readouterr().err.startswith("usage: tavtext")


def test_the_readme_command_line_example(files, capsys):
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
    rules = re.search(r"^```tav\n(.*?)^```$", readme, re.MULTILINE | re.DOTALL).group(1)
    shell = re.search(r"^```sh\n(\$ echo .*?)^```$", readme, re.MULTILINE | re.DOTALL).group(1)
    assert rules in readme.split("```python", 2)[2]  # the Python example runs the same text
    lines = shell.splitlines()
    record = re.match(r"\$ echo '(.*)' > order.json", lines[0]).group(1)
    assert lines[1] == "$ tavtext run discounts.tav --input order.json"
    (files / "discounts.tav").write_text(rules)
    (files / "order.json").write_text(record)
    assert call(capsys, "run", "discounts.tav", "--input", "order.json") == (0, lines[2] + "\n", "")
    assert call(capsys, "check", "discounts.tav") == (0, "", "")
    assert call(capsys, "format", "--check", "discounts.tav") == (0, "", "")
