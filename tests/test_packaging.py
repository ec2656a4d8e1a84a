"""What the installed distribution holds: the module, its stub beside it, its
metadata, and a warning-free import. (Building the wheel and the sdist is slow
and is checked by hand: `pip wheel .` and `python -m build --sdist`.)"""

import subprocess
import sys
import tomllib
from importlib import metadata
from pathlib import Path

import tavexec

ROOT = Path(__file__).resolve().parent.parent
MODULE = Path(tavexec.__file__)


def test_stub_installed_beside_module_from_the_wheel():
    stub = MODULE.with_name("tavexec.pyi")
    assert stub.is_file(), f"no stub beside {MODULE}"
    # Stale installs are caught: the installed stub is the one in the source tree.
    assert stub.read_text(encoding="utf-8") == (ROOT / "src" / "tavexec.pyi").read_text(
        encoding="utf-8"
    )
    # Both files belong to the distribution (they came from the wheel's RECORD).
    recorded = {Path(f.locate()).resolve() for f in metadata.files("tavexec")}
    assert {MODULE.resolve(), stub.resolve()} <= recorded


def test_installed_metadata_is_that_of_the_project():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    meta = metadata.metadata("tavexec")
    assert meta["Name"] == project["name"]
    assert meta["Version"] == project["version"]
    assert meta["Summary"] == project["description"]
    assert meta["Requires-Python"] == project["requires-python"] == ">=3.13"
    assert meta["License"] == project["license"]["text"]
    assert meta.get_all("Classifier") == project["classifiers"]
    assert "Programming Language :: Python :: 3.13" in project["classifiers"]
    assert "Typing :: Typed" in project["classifiers"]
    assert meta.get_all("Project-URL") is None and meta.get("Home-page") is None


def test_import_is_silent_in_development_mode_with_warnings_as_errors(tmp_path):
    done = subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error", "-c", "import tavexec"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_the_text_package_and_its_command_come_with_the_distribution():
    import tavtext

    package = Path(tavtext.__file__).resolve().parent
    recorded = {Path(f.locate()).resolve() for f in metadata.files("tavexec")}
    assert {package / n for n in ("__init__.py", "__main__.py", "py.typed")} <= recorded
    scripts = metadata.entry_points(group="console_scripts", name="tavtext")
    assert [s.value for s in scripts] == ["tavtext.__main__:main"]
