"""systems.py: bringing in what the workloads compare tavexec with: the
optional comparison systems (bench/requirements.txt, which `make bench`
installs) and the small C extensions of bench/ (compiled on first use), the
no-op builtin among them.

Shared by the entry scripts (run.py, icounts.py) and the workloads; it imports
none of them.
"""

from __future__ import annotations

import importlib
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path
from typing import Any, Callable

BENCH = Path(__file__).resolve().parent

# module name -> why it is missing, for every optional module asked for in vain
unavailable: dict[str, str] = {}


def optional_module(name: str) -> Any:
    """The module, or None with the reason recorded in `unavailable`: a
    comparison system that is missing leaves its rows marked unavailable and
    the rest of the suite running."""
    if name in unavailable:
        return None
    try:
        return importlib.import_module(name)
    except ImportError as e:
        unavailable[name] = f"not installed ({e}); pip install -r bench/requirements.txt"
        return None


def c_extension(source: str, module_name: str) -> Any:
    """The module compiled from bench/`source` into bench/.build/ (again when
    the source is newer); raises RuntimeError with the compiler's complaint."""
    src = BENCH / source
    out = BENCH / ".build" / f"{module_name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    if not out.exists() or out.stat().st_mtime < src.stat().st_mtime:
        out.parent.mkdir(exist_ok=True)
        cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
        cmd = [*cc, "-O2", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
               str(src), "-o", str(out)]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError(f"{source} did not compile: {proc.stderr.strip()[:120]}")
    if str(out.parent) not in sys.path:
        sys.path.insert(0, str(out.parent))
    return importlib.import_module(module_name)


def noop_builtin() -> tuple[Callable[..., None], str]:
    """The no-op C builtin (noop.c), compiled here on first use; `slice` (a C
    builtin that only stores its arguments) when no C compiler works."""
    try:
        return c_extension("noop.c", "_benchnoop").noop, "no-op C builtin"
    except RuntimeError as e:
        return slice, f"slice ({e})"
