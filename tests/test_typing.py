"""The type stub tavexec.pyi against the built module and against typed code.

mypy does not look for a stub beside a single-file module in site-packages, so
the installed stub is copied into a directory of its own that is given to mypy
as MYPYPATH: what is checked is the file that the wheel installed.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tavexec
import tavtext

pytest.importorskip("mypy", reason="mypy is needed to check the stub")

USAGE = Path(__file__).parent / "typing" / "usage.py"

USAGE_OUTPUT = (
    "6.5 6 True True 0.5\n"
    "3.5 3.5 [None, 's', [False]]\n"
    "FaultException\n"
)


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    """Environment in which mypy finds the installed stub and nothing else of ours."""
    installed = Path(tavexec.__file__).with_name("tavexec.pyi")
    if not installed.is_file():
        pytest.fail(f"no stub installed beside {tavexec.__file__}")
    root = tmp_path_factory.mktemp("mypy")
    (root / "stubs").mkdir()
    shutil.copy(installed, root / "stubs" / "tavexec.pyi")
    env = dict(os.environ, MYPYPATH=str(root / "stubs"), MYPY_CACHE_DIR=str(root / "cache"))
    return root, env


def run_mypy_tool(args, mypy_env):
    root, env = mypy_env
    return subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True,
        text=True,
        cwd=root,
        env=env,
        timeout=600,
    )


def test_stubtest_finds_no_difference(mypy_env):
    done = run_mypy_tool(["mypy.stubtest", "tavexec"], mypy_env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found in 1 module" in done.stdout


def test_usage_passes_mypy_strict(mypy_env):
    # --strict includes --warn-unused-ignores: every expected error in usage.py
    # (each marked with its `type: ignore[code]`) must still be reported.
    done = run_mypy_tool(["mypy", "--strict", str(USAGE)], mypy_env)
    assert done.returncode == 0, done.stdout + done.stderr


def test_usage_runs_as_typed():
    done = subprocess.run(
        [sys.executable, str(USAGE)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == USAGE_OUTPUT


def test_the_text_package_passes_mypy_strict(mypy_env):
    # tavtext ships py.typed: its own sources, as installed, type-check strictly.
    package = Path(tavtext.__file__).parent
    done = run_mypy_tool(["mypy", "--strict", "-p", "tavtext"], mypy_env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (package / "py.typed").is_file()
