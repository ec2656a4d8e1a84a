"""tavtext: Tav programs written as text.

Parses source text into a syntax tree (tree.py), or lists every syntax
error of a text (`syntax_errors`), checks a program against the names and
functions a caller will give (`check`, in checks.py), prints a tree back as
canonical text, stores it as JSON, compiles it to tavexec trees and runs it
with faults located at the expression that raised them.

Parsing and printing never import tavexec, the native module: the names that
run programs (`compile`, `run`, `Compiled`, `fault_class`) are imported from
compiler.py and runtime.py when first used.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING

from .checks import Finding, check, program_names
from .errors import TavRunError, TavSyntaxError
from .formatter import format_expression, format_program
from .grammar import MAX_DEPTH, MAX_NESTING
from .jsonform import dump, load
from .parser import parse, parse_expression, syntax_errors
from .tree import TreeError

if TYPE_CHECKING:
    from .compiler import Compiled, compile, run
    from .runtime import fault_class

__all__ = ["parse", "parse_expression", "syntax_errors", "check", "program_names", "Finding",
           "TavSyntaxError", "TavRunError", "MAX_DEPTH", "MAX_NESTING", "fault_class", "compile", "run", "Compiled", "format_program",
           "format_expression", "dump", "load", "TreeError"]

# The names that need tavexec, and the module of each.
_RUNNING = {"compile": ".compiler", "run": ".compiler", "Compiled": ".compiler",
            "fault_class": ".runtime"}


def __getattr__(name: str) -> object:
    """A name of `_RUNNING`, imported (with tavexec) on first use."""
    module = _RUNNING.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_RUNNING})
