"""The tavtext command line, run as a child process: check, format and run."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest


def tavtext(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tavtext", *args], capture_output=True,
                          text=True, cwd=cwd, timeout=120)


@pytest.fixture
def files(tmp_path):
    (tmp_path / "good.tav").write_text("let total = price * qty;\nif total > 10 { let big = true; } else { let big = false; }\n")
    (tmp_path / "bad.tav").write_text("let a = 1;\nlet b = (2;\n")
    (tmp_path / "worse.tav").write_text("let c = ;\n")
    (tmp_path / "order.json").write_text(json.dumps({"price": 4, "qty": 3}))
    return tmp_path


def test_check_prints_every_error_with_its_caret(files):
    done = tavtext("check", "good.tav", "bad.tav", "worse.tav", cwd=files)
    assert done.returncode == 1
    assert done.stderr == (
        "bad.tav:2:11: expected ')' to close the parenthesis, found ';'\n"
        "    let b = (2;\n"
        "              ^\n"
        "worse.tav:1:9: expected an expression, found ';'\n"
        "    let c = ;\n"
        "            ^\n"
    )
    assert tavtext("check", "good.tav", cwd=files).returncode == 0


def test_format_prints_checks_and_rewrites(files):
    canonical = ("let total = price * qty;\nif total > 10 {\n    let big = true;\n} else {\n"
                 "    let big = false;\n}\n")
    done = tavtext("format", "good.tav", cwd=files)
    assert (done.returncode, done.stdout) == (0, canonical)
    assert tavtext("format", "--check", "good.tav", cwd=files).returncode == 1
    assert tavtext("format", "--in-place", "good.tav", cwd=files).returncode == 0
    assert (files / "good.tav").read_text() == canonical
    assert tavtext("format", "--check", "good.tav", cwd=files).returncode == 0


def test_run_prints_the_bound_results_as_json(files):
    done = tavtext("run", "good.tav", "--input", "order.json", cwd=files)
    assert (done.returncode, done.stdout) == (0, '{"total": 12, "big": true}\n')
    done = tavtext("run", "good.tav", "--input", "order.json", "--output", "big", cwd=files)
    assert (done.returncode, done.stdout) == (0, '{"big": true}\n')


def test_run_reports_a_located_fault(files):
    done = tavtext("run", "good.tav", cwd=files)
    assert done.returncode == 1
    assert 'good.tav:1:1: Value cannot be found: S("price")\n    let total = price * qty;\n' in done.stderr


def test_the_readme_command_line_example(tmp_path):
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
    rules = re.search(r"^```tav\n(.*?)^```$", readme, re.MULTILINE | re.DOTALL).group(1)
    shell = re.search(r"^```sh\n(\$ echo .*?)^```$", readme, re.MULTILINE | re.DOTALL).group(1)
    assert rules in readme.split("```python", 2)[2]  # the Python example runs the same text
    lines = shell.splitlines()
    record = re.match(r"\$ echo '(.*)' > order.json", lines[0]).group(1)
    assert lines[1] == "$ tavtext run discounts.tav --input order.json"
    (tmp_path / "discounts.tav").write_text(rules)
    (tmp_path / "order.json").write_text(record)
    done = tavtext("run", "discounts.tav", "--input", "order.json", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, lines[2] + "\n")
    assert tavtext("check", "discounts.tav", cwd=tmp_path).returncode == 0
    assert tavtext("format", "--check", "discounts.tav", cwd=tmp_path).returncode == 0


def test_unreadable_files_and_records_exit_2(files):
    (files / "bad.json").write_text("{not json")
    (files / "list.json").write_text("[1, 2]")
    for args in (("check", "missing.tav"), ("run", "good.tav", "--input", "bad.json"),
                 ("run", "good.tav", "--input", "list.json")):
        done = tavtext(*args, cwd=files)
        assert done.returncode == 2, done.stderr
        assert "Traceback" not in done.stderr


def test_the_console_script_is_installed(files):
    script = Path(sys.executable).with_name("tavtext")
    done = subprocess.run([str(script), "check", "good.tav"], capture_output=True, text=True,
                          cwd=files, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
