"""The documentation runs: every ```python block of docs/*.md and README.md.

Conventions for writers of the documentation:

- Each block is self-contained: it runs on its own, in a fresh namespace, so a
  reader can copy any one block and run it. Blocks do not share definitions.
- Output shown in a block is checked. A `print(...)` statement whose last line
  ends in a comment declares the one line it prints: `print(x)  # 42`. When a
  block has such comments, its whole standard output must be exactly those
  lines, in order (so every print of that block carries one, and none runs in
  a loop). Blocks that show no output may check their results with `assert`.
- Faults write reports to standard error; those are not compared.
- A ```py block is a script: it runs as a program of its own (`python
  script.py`), for what needs one, such as worker processes that import the
  script again. Each line it prints is declared, in order, by a comment
  `# prints: LINE`, and its whole standard output must be those lines.

The reference must also document every member of the module with a section of
its own that holds an example using it.
"""

import ast
import contextlib
import io
import os
import re
import subprocess
import sys
import tokenize
import tomllib
import types
from pathlib import Path

import pytest

import tavexec

ROOT = Path(__file__).resolve().parent.parent
DOC_FILES = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md"]
FENCE = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
SCRIPT_FENCE = re.compile(r"^```py\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def python_blocks(path, fence=FENCE):
    """(first line number, code) of every python block of a Markdown file."""
    text = path.read_text(encoding="utf-8")
    return [
        (text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in fence.finditer(text)
    ]


BLOCKS = [
    pytest.param(path, line, code, id=f"{path.relative_to(ROOT)}:{line}")
    for path in DOC_FILES
    for line, code in python_blocks(path)
]


def shown_output(code):
    """The lines that the print comments of a block declare, in order."""
    comments = {
        tok.start[0]: tok.string[1:].strip()
        for tok in tokenize.generate_tokens(io.StringIO(code).readline)
        if tok.type == tokenize.COMMENT
    }
    prints = sorted(
        node.end_lineno
        for node in ast.walk(ast.parse(code))
        if isinstance(node, ast.Expr)
        and isinstance(node.value, ast.Call)
        and isinstance(node.value.func, ast.Name)
        and node.value.func.id == "print"
    )
    return [comments[line] for line in prints if line in comments]


def test_the_documentation_exists():
    names = {path.name for path in DOC_FILES}
    assert {"guide.md", "reference.md", "README.md"} <= names
    assert all(python_blocks(path) for path in DOC_FILES)


@pytest.mark.parametrize(("path", "line", "code"), BLOCKS)
def test_block_runs_and_prints_what_it_shows(path, line, code):
    # Padding keeps line numbers of tracebacks those of the Markdown file.
    compiled = compile("\n" * (line - 1) + code, str(path), "exec")
    out = io.StringIO()
    # The block runs as a module of its own, so that what it defines can be
    # pickled by reference (for worker processes), as a script's can.
    module = types.ModuleType("__doc_block__")
    sys.modules[module.__name__] = module
    try:
        with contextlib.redirect_stdout(out):
            exec(compiled, module.__dict__)
    finally:
        del sys.modules[module.__name__]
    expected = shown_output(code)
    if expected:
        assert out.getvalue().splitlines() == expected


def documented_members():
    """(heading prefix, text its example must contain) for every member of the
    module, read from the module itself so that a new member needs a section."""
    members = [("Tav()", "Tav()"), ("repr(", "repr(")]
    for cls in (tavexec.Tav, tavexec.Statement, tavexec.Expr):
        for name in vars(cls):
            if name.startswith("_"):
                continue
            call = f".{name}(" if cls is tavexec.Tav else f"{cls.__name__}.{name}("
            members.append((f"{cls.__name__}.{name}(", call))
    return members


SCRIPTS = [
    pytest.param(path, line, code, id=f"{path.relative_to(ROOT)}:{line}")
    for path in DOC_FILES
    for line, code in python_blocks(path, SCRIPT_FENCE)
]


@pytest.mark.skipif(os.environ.get("TAVEXEC_SANITIZED") == "1",
                    reason="the scripts start worker processes, which a sanitized build does not")
@pytest.mark.parametrize(("path", "line", "code"), SCRIPTS)
def test_script_runs_and_prints_what_it_shows(path, line, code, tmp_path):
    script = tmp_path / "script.py"
    # Padding keeps line numbers of tracebacks those of the Markdown file.
    script.write_text("\n" * (line - 1) + code, encoding="utf-8")
    # Servers the scripts start (Spark's) listen on the loopback only.
    env = {**os.environ, "SPARK_LOCAL_IP": "127.0.0.1"}
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    expected = re.findall(r"^ *# prints: (.*)$", code, re.MULTILINE)
    assert expected, "a script declares what it prints"
    assert done.stdout.splitlines() == expected


def test_every_block_of_the_scaling_page_is_checked():
    # Its examples run in other processes, the kind of code that goes stale
    # unseen: its python blocks and scripts run above, and its one shell block
    # installs the extras, whose contents it names as pyproject.toml has them.
    text = (ROOT / "docs" / "scaling.md").read_text(encoding="utf-8")
    languages = [f for f in re.findall(r"^```(\w*)$", text, re.MULTILINE) if f]
    assert sorted(set(languages)) == ["py", "python", "sh"]
    (shell,) = re.findall(r"^```sh\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))[
        "project"]["optional-dependencies"]
    lines = shell.splitlines()
    assert lines
    for line in lines:
        found = re.fullmatch(r"pip install 'tavexec\[(\w+)\]' +# ([^;]+)(;.*)?", line)
        assert found, line
        named = re.split(r", | and ", found[2].strip())
        assert named == [re.split(r"[<>=!~ ]", r)[0] for r in extras[found[1]]], line


def test_reference_has_a_section_with_an_example_for_every_member():
    text = (ROOT / "docs" / "reference.md").read_text(encoding="utf-8")
    sections = re.split(r"^### ", text, flags=re.MULTILINE)[1:]
    members = documented_members()
    assert len(members) == 2 + 3 + 3 + 9
    for heading, call in members:
        found = [s for s in sections if s.startswith(f"`{heading}")]
        assert len(found) == 1, f"no single section headed {heading}"
        examples = FENCE.findall(found[0])
        assert any(call in code for code in examples), f"no example of {heading} uses {call}"
