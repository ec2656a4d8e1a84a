"""The binary wheel of dist/ (made by `make wheel`) as a user gets it: its
manylinux tag, a module that needs nothing of the system but glibc and GCC's
unwinder (the C++ runtime is linked in), and an install by pip into a fresh
environment where no compiler can be reached, in which the README's
examples, `tavtext run` and mypy's use of the stub work."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tomllib
import zipfile
from importlib import metadata
from pathlib import Path

import pytest

from test_docs import python_blocks, shown_output

ROOT = Path(__file__).resolve().parent.parent
DIST = ROOT / "dist"
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]
WHEEL_NAME = re.compile(
    rf"tavexec-{re.escape(VERSION)}-cp313-cp313-manylinux_(\d+)_(\d+)_x86_64\.whl")
# What the module may need at run time: glibc's libraries, and libgcc_s, which
# glibc itself loads to unwind a cancelled thread; no C++ runtime.
SYSTEM = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
          "ld-linux-x86-64.so.2", "libgcc_s.so.1"}
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++")

if os.environ.get("TAVEXEC_SANITIZED") == "1":
    pytest.skip("the wheel is a plain build; the sanitized run checks memory, not packaging",
                allow_module_level=True)


def the_wheel():
    wheels = sorted(DIST.glob("tavexec-*.whl"))
    if not wheels:
        # CI builds the wheel before the suite (make test), so there it must be.
        if os.environ.get("CI"):
            pytest.fail("no wheel in dist/: `make wheel` builds it")
        pytest.skip("no wheel in dist/: `make wheel` builds it")
    assert len(wheels) == 1, f"more than one wheel in dist/: {wheels}"
    return wheels[0]


@pytest.fixture(scope="module")
def wheel():
    return the_wheel()


def test_the_wheel_is_named_for_cpython_313_and_a_manylinux_of_glibc_2_34_or_older(wheel):
    found = WHEEL_NAME.fullmatch(wheel.name)
    assert found, wheel.name
    assert (int(found[1]), int(found[2])) <= (2, 34)
    # The sdist is made beside it, from which the wheel itself was built.
    assert (DIST / f"tavexec-{VERSION}.tar.gz").is_file()


def test_the_wheel_is_not_older_than_the_sources(wheel):
    built = wheel.stat().st_mtime
    sources = [p for d in ("src", "core/src", "core/include", "python")
               for p in (ROOT / d).rglob("*") if p.is_file() and "__pycache__" not in p.parts]
    sources += [ROOT / "CMakeLists.txt", ROOT / "pyproject.toml"]
    newer = [str(p.relative_to(ROOT)) for p in sources if p.stat().st_mtime > built]
    assert not newer, f"dist/{wheel.name} is older than {newer[:5]}: run `make wheel`"


def needed_libraries(elf):
    """The DT_NEEDED entries of a 64-bit little-endian ELF shared object."""
    assert elf[:6] == b"\x7fELF\x02\x01", "not a 64-bit little-endian ELF file"
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    (dynamic,) = [s for s in sections if s[1] == 6]  # SHT_DYNAMIC
    strtab = sections[dynamic[6]]  # sh_link: the dynamic string table
    names = []
    for at in range(dynamic[4], dynamic[4] + dynamic[5], 16):
        tag, value = struct.unpack_from("<qQ", elf, at)
        if tag == 0:
            break
        if tag == 1:  # DT_NEEDED
            start = strtab[4] + value
            names.append(elf[start:elf.index(b"\0", start)].decode())
    return names


def test_the_module_needs_nothing_but_glibc_and_libgcc_s(wheel):
    with zipfile.ZipFile(wheel) as archive:
        (module,) = [n for n in archive.namelist() if n.endswith(".so")]
        assert re.fullmatch(r"tavexec\.cpython-313-x86_64-linux-gnu\.so", module)
        needed = needed_libraries(archive.read(module))
        # auditwheel grafts no library in: the runtime is linked in statically.
        assert not [n for n in archive.namelist() if ".libs/" in n]
    assert "libc.so.6" in needed
    assert set(needed) <= SYSTEM, needed


def test_auditwheel_agrees_with_the_tag(wheel):
    auditwheel = Path(sys.executable).parent / "auditwheel"
    if not auditwheel.exists():
        pytest.skip("auditwheel is installed by `make wheel`")
    shown = subprocess.run([auditwheel, "show", wheel], capture_output=True, text=True,
                           timeout=300)
    print(shown.stdout)  # in the test log
    assert shown.returncode == 0, shown.stderr
    tag = WHEEL_NAME.fullmatch(wheel.name)
    words = " ".join(shown.stdout.split())
    assert f'consistent with the following platform tag: "manylinux_{tag[1]}_{tag[2]}_x86_64"' in words


# ---- installed by pip in a fresh environment with no compiler ------------------------


def no_compiler_env(venv, home):
    """The environment of a user without a compiler: PATH holds only the new
    environment's scripts and a directory of the few commands the shell
    examples use; CC and CXX name a command that fails."""
    tools = home / "tools"
    tools.mkdir()
    for name in ("echo", "cat", "bash", "sh", "env"):
        found = shutil.which(name)
        if found:
            (tools / name).symlink_to(found)
    path = os.pathsep.join([str(venv / "bin"), str(tools)])
    for compiler in COMPILERS:
        assert shutil.which(compiler, path=path) is None, compiler
    keep = {k: v for k, v in os.environ.items()
            if k.startswith(("PIP_", "LANG", "LC_", "SSL_", "REQUESTS_"))}
    fails = shutil.which("false") or "false"
    return {**keep, "PATH": path, "HOME": str(home), "CC": fails, "CXX": fails,
            "TAVEXEC_REPORT": "0", "PYTHONDONTWRITEBYTECODE": "1"}


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    home = tmp_path_factory.mktemp("user")
    venv = home / "venv"
    subprocess.run([sys.executable, "-m", "venv", venv], check=True, timeout=300)
    env = no_compiler_env(venv, home)
    python = str(venv / "bin" / "python")

    def pip(*args):
        done = subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                               "--only-binary=:all:", *args], capture_output=True, text=True,
                              cwd=home, env=env, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr

    pip("--no-index", "--find-links", str(DIST), "tavexec")
    # mypy, and pyarrow for the README's example of a table, come from the
    # index, each the version of this environment when it has one.
    for extra in ("mypy", "pyarrow"):
        try:
            pip(f"{extra}=={metadata.version(extra)}")
        except metadata.PackageNotFoundError:
            pip(extra)
    return python, env, home


def run(installed, args, cwd=None, **kw):
    python, env, home = installed
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd or home, env=env,
                          timeout=600, **kw)


def test_pip_installed_the_wheel_and_no_build(installed):
    python, _, home = installed
    done = run(installed, [python, "-c",
                           "import tavexec, tavtext; print(tavexec.__file__); print(tavtext.__file__)"])
    assert done.returncode == 0, done.stderr
    venv = Path(python).parent.parent
    assert all(Path(line).is_relative_to(venv) for line in done.stdout.splitlines())
    listed = run(installed, [python, "-m", "pip", "list", "--format=freeze"])
    assert f"tavexec=={VERSION}" in listed.stdout.splitlines()


@pytest.mark.parametrize(("line", "code"), [
    pytest.param(line, code, id=f"README.md:{line}")
    for line, code in python_blocks(ROOT / "README.md")])
def test_readme_python_example_runs_in_the_users_environment(installed, line, code, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    python = installed[0]
    done = run(installed, [python, script], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = shown_output(code)
    if expected:
        assert done.stdout.splitlines() == expected


def readme_shell_session():
    """The README's `tav` file (named by its first comment) and the shell
    session that uses it: (file name, text, [(command, output lines)])."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    (tav,) = re.findall(r"^```tav\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)
    name = re.match(r"# (\S+)\n", tav)[1]
    sessions = [b for b in re.findall(r"^```sh\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)
                if f"tavtext run {name}" in b]
    assert len(sessions) == 1
    steps = []
    for line in sessions[0].splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            steps[-1][1].append(line)
    return name, tav, steps


def test_readme_shell_session_with_tavtext_run(installed, tmp_path):
    name, tav, steps = readme_shell_session()
    (tmp_path / name).write_text(tav, encoding="utf-8")
    assert any(command.startswith("tavtext run") for command, _ in steps)
    for command, output in steps:
        done = run(installed, ["bash", "-c", command], cwd=tmp_path)
        assert done.returncode == 0, (command, done.stderr)
        assert done.stdout.splitlines() == output, command


def test_tavtext_run_on_a_file_of_records(installed, tmp_path):
    (tmp_path / "pay.tav").write_text("let pay = price * qty;\nlet big = pay > 10;\n")
    (tmp_path / "orders.jsonl").write_text('{"price": 3, "qty": 2}\n{"price": 4, "qty": 5}\n')
    done = run(installed, ["tavtext", "run", "pay.tav", "--input", "orders.jsonl",
                           "--output", "pay", "big"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ['{"pay": 6, "big": false}', '{"pay": 20, "big": true}']


def test_mypy_finds_the_stub(installed, tmp_path):
    (tmp_path / "typed.py").write_text(
        "from tavexec import Expr, Tav\n"
        "reveal_type(Expr.literal(1))\n"
        "wrong: int = Tav()\n", encoding="utf-8")
    python = installed[0]
    done = run(installed, [python, "-m", "mypy", "--no-incremental", "typed.py"], cwd=tmp_path)
    out = done.stdout
    assert 'Revealed type is "tavexec.Expr"' in out, out
    # The stub's types are checked, not taken as Any: the wrong one is an error.
    assert 'expression has type "Tav", variable has type "int"' in out, out
    assert done.returncode == 1 and "missing library stubs" not in out, out
