"""tavtext: Tav programs written as text.

Parses source text into a syntax tree (tree.py), prints a tree back as
canonical text, stores it as JSON, compiles it to tavexec trees and runs it
with faults located at the statement that raised them.
"""

from .errors import TavRunError, TavSyntaxError, fault_class
from .parser import parse, parse_expression
from .tree import MAX_DEPTH, MAX_NESTING

__all__ = ["parse", "parse_expression", "TavSyntaxError", "TavRunError", "MAX_DEPTH",
           "MAX_NESTING", "fault_class"]

from .compiler import Compiled, compile, run  # noqa: E402
from .formatter import format_expression, format_program  # noqa: E402
from .jsonform import dump, load  # noqa: E402
from .tree import TreeError  # noqa: E402

__all__ += ["compile", "run", "Compiled", "format_program", "format_expression", "dump", "load",
            "TreeError"]
