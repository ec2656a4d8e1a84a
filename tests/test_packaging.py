"""What the installed distribution holds: the module, its stub package, its
metadata, and a warning-free import; and the committed Unicode table. (The wheel
in a fresh environment is checked in test_typing.py; the sdist is checked by
hand: `python -m build --sdist`.)"""

import subprocess
import sys
import tomllib
from importlib import metadata
from pathlib import Path

import pytest

import tavexec

ROOT = Path(__file__).resolve().parent.parent
MODULE = Path(tavexec.__file__)


def test_stub_package_installed_from_the_wheel():
    stub = MODULE.parent / "tavexec-stubs" / "__init__.pyi"
    assert stub.is_file(), f"no stub package beside {MODULE}"
    # Stale installs are caught: the installed stub is the one in the source tree.
    assert stub.read_text(encoding="utf-8") == (ROOT / "src" / "tavexec.pyi").read_text(
        encoding="utf-8"
    )
    # Both files belong to the distribution (they came from the wheel's RECORD),
    # and the stub is installed once.
    recorded = {Path(f.locate()).resolve() for f in metadata.files("tavexec")}
    assert {MODULE.resolve(), stub.resolve()} <= recorded
    assert [p.name for p in recorded if p.suffix == ".pyi"] == ["__init__.pyi"]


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


PROPLIST = Path("/usr/share/unicode/PropList.txt")
# The PropList.txt the committed table was made from (Debian 12's unicode-data).
TABLE_PROPLIST = "# PropList-15.0.0.txt"


def proplist_version():
    if not PROPLIST.is_file():
        return None
    with PROPLIST.open(encoding="utf-8") as lines:
        return lines.readline().strip()


@pytest.mark.skipif(
    proplist_version() != TABLE_PROPLIST,
    reason=f"needs the Unicode Character Database file {TABLE_PROPLIST[2:]}",
)
def test_committed_unicode_table_is_what_its_generator_makes(tmp_path):
    # The build compiles the committed table; this catches an edit of either
    # the table or the generator that the other did not follow.
    made = tmp_path / "unicode_tables.inc"
    subprocess.run(
        [sys.executable, ROOT / "core" / "tools" / "gen_unicode.py", made, PROPLIST],
        check=True,
        timeout=300,
    )
    committed = ROOT / "core" / "src" / "unicode_tables.inc"
    assert made.read_bytes() == committed.read_bytes()


def test_the_text_package_and_its_command_come_with_the_distribution():
    import tavtext

    package = Path(tavtext.__file__).resolve().parent
    recorded = {Path(f.locate()).resolve() for f in metadata.files("tavexec")}
    assert {package / n for n in ("__init__.py", "__main__.py", "py.typed")} <= recorded
    scripts = metadata.entry_points(group="console_scripts", name="tavtext")
    assert [s.value for s in scripts] == ["tavtext.__main__:main"]
