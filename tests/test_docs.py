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

The reference must also document every member of the module with a section of
its own that holds an example using it.
"""

import ast
import contextlib
import io
import re
import sys
import tokenize
import types
from pathlib import Path

import pytest

import tavexec

ROOT = Path(__file__).resolve().parent.parent
DOC_FILES = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md"]
FENCE = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def python_blocks(path):
    """(first line number, code) of every python block of a Markdown file."""
    text = path.read_text(encoding="utf-8")
    return [
        (text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)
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


def test_reference_has_a_section_with_an_example_for_every_member():
    text = (ROOT / "docs" / "reference.md").read_text(encoding="utf-8")
    sections = re.split(r"^### ", text, flags=re.MULTILINE)[1:]
    members = documented_members()
    assert len(members) == 2 + 6 + 3 + 9
    for heading, call in members:
        found = [s for s in sections if s.startswith(f"`{heading}")]
        assert len(found) == 1, f"no single section headed {heading}"
        examples = FENCE.findall(found[0])
        assert any(call in code for code in examples), f"no example of {heading} uses {call}"
