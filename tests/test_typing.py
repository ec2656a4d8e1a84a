"""The type stub against the built module and against typed code.

The wheel ships the stub as the stub-only package tavexec-stubs, which type
checkers find in site-packages with no configuration. mypy runs here on the
environment the suite runs in, and once more in a fresh virtual environment
that holds nothing but a wheel built from this tree and mypy.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

import tavtext

ROOT = Path(__file__).resolve().parent.parent
USAGE = Path(__file__).parent / "typing" / "usage.py"

USAGE_OUTPUT = (
    "6.5 6 True True 0.5\n"
    "3.5 3.5 [None, 's', [False]]\n"
    "FaultException\n"
)

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None, reason="mypy is needed to check the stub"
)


def clean_env(cache):
    """The environment minus anything that could point mypy at a stub."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYPY")}
    env["MYPY_CACHE_DIR"] = str(cache)
    return env


def run_in(python, args, tmp_path):
    # The working directory holds no configuration, so mypy uses its defaults.
    return subprocess.run(
        [python, "-m", *args],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=clean_env(tmp_path / "mypy-cache"),
        timeout=600,
    )


@needs_mypy
def test_stubtest_finds_no_difference(tmp_path):
    done = run_in(sys.executable, ["mypy.stubtest", "tavexec"], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found in 1 module" in done.stdout


@needs_mypy
def test_usage_passes_mypy_strict(tmp_path):
    # --strict includes --warn-unused-ignores: every expected error in usage.py
    # (each marked with its `type: ignore[code]`) must still be reported.
    done = run_in(sys.executable, ["mypy", "--strict", str(USAGE)], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_usage_runs_as_typed():
    done = subprocess.run(
        [sys.executable, str(USAGE)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == USAGE_OUTPUT


@needs_mypy
@pytest.mark.skipif(
    os.environ.get("TAVEXEC_SANITIZED") == "1",
    reason="builds a plain wheel; the sanitized run checks memory, not packaging",
)
def test_wheel_alone_gives_mypy_the_types_in_a_fresh_environment(tmp_path):
    # The wheel is built with the build tools of this environment and reuses
    # its build directory, so only changed sources compile again.
    wheels = tmp_path / "wheels"
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
         "-w", wheels, ROOT],
        check=True,
        timeout=900,
    )
    (wheel,) = wheels.glob("tavexec-*.whl")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    # The same mypy as here, so pip takes it from its cache when it can.
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", python, "install", "-q",
         wheel, f"mypy=={metadata.version('mypy')}"],
        check=True,
        timeout=600,
    )
    usage = tmp_path / "usage.py"
    shutil.copy(USAGE, usage)

    done = run_in(python, ["mypy", "--strict", "usage.py"], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success: no issues found in 1 source file")

    ran = subprocess.run([python, "usage.py"], capture_output=True, text=True, cwd=tmp_path,
                         timeout=120)
    assert (ran.returncode, ran.stdout) == (0, USAGE_OUTPUT), ran.stderr


@needs_mypy
def test_the_text_package_passes_mypy_strict(tmp_path):
    # tavtext ships py.typed: its own sources, as installed, type-check strictly.
    package = Path(tavtext.__file__).parent
    done = run_in(sys.executable, ["mypy", "--strict", "-p", "tavtext"], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (package / "py.typed").is_file()
