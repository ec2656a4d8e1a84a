"""errors.py: the two exceptions of tavtext and the fixed texts of its
syntax errors. Below the lexer, so it imports nothing: tavexec's own fault
class, which only running needs, is found in runtime.py.

`TavSyntaxError` reports text that is not a Tav program; `TavRunError`
reports a fault of a running program at the expression that raised it. Both
survive pickle and copy with every field, so they cross process pools.
"""

from __future__ import annotations

from collections.abc import Callable

# Message texts, one place for all.
EXPECTED = "expected {what}, found {found}"
END_OF_TEXT = "end of text"
TOO_DEEP = "nesting deeper than {limit} levels"
TOO_NESTED = "parentheses, operands and blocks nested deeper than {limit} levels"
INT_RANGE = "integer literal out of the 64-bit range"
NAME_RANGE = "integer name out of range (0 to 18446744073709551615)"
FLOAT_RANGE = "float literal out of range"
UNTERMINATED = "expected {quote} to close the {what} before the end of the line"
BAD_ESCAPE = "expected an escape: \\\\, \\\", \\`, \\n, \\t, \\r, \\0 or \\u{hex}"
BAD_CODE_POINT = "expected a Unicode scalar value in \\u{...}"
UNKNOWN_CHARACTER = "unexpected character {char}"
RESERVED_NAME = "names beginning with '.' are kept for temporaries"
CHAINED = "comparisons do not chain: add parentheses"
NO_FUNCTION = "expected a function for {name} in the functions given"
NO_SOURCE = "<text>"
# Hints added to an error where another language's spelling was found.
HINT_AND = "write 'and' for '&&'"
HINT_OR = "write 'or' for '||'"
HINT_NOT = "write 'not' for '!'"
HINT_EQUALS = "write '==' to compare"


class TavSyntaxError(SyntaxError):
    """Text that does not follow the grammar.

    Carries Python's SyntaxError fields: `filename`, `lineno`, `offset` (the
    1-based column, in code points), `text` (the whole source line) and `msg`
    (what was expected). `report()` gives the caret display."""

    def __init__(self, msg: str, filename: str, lineno: int, offset: int, text: str) -> None:
        super().__init__(msg, (filename, lineno, offset, text, lineno, offset + 1))

    def __reduce__(self) -> tuple[object, ...]:
        # Rebuilt from the fields this class takes (SyntaxError's own
        # reduction passes Python's six-field tuple instead), with anything
        # set on the instance since (notes, for one): pickle and copy keep it all.
        return (type(self), (self.msg, self.filename, self.lineno, self.offset, self.text),
                self.__dict__ or None)

    def report(self) -> str:
        """`file:line:column: message`, the source line, and a caret under the column."""
        line = (self.text or "").expandtabs(1)
        return f"{self.filename}:{self.lineno}:{self.offset}: {self.msg}\n    {line}\n    {' ' * ((self.offset or 1) - 1)}^"


class TavRunError(Exception):
    """A fault of a running program, located at the expression that raised it.

    `filename`, `lineno`, `offset` and `text` (the source line of that place)
    say where; `message` says what went wrong in plain words, with the kinds
    and values involved; `fault` is tavexec's own fault message. The original
    FaultException is the `__cause__`. Its text is `file:line:column:
    message`, the source line, and a caret under the column."""

    def __init__(self, fault: str, filename: str, lineno: int, offset: int, text: str,
                 message: str | Callable[[], str] | None = None) -> None:
        super().__init__(fault, filename, lineno, offset, text)
        self.fault = fault
        self.filename = filename
        self.lineno = lineno
        self.offset = offset
        self.text = text
        # The plain words, or the function that finds them when first needed
        # (a record's error may be collected and never shown).
        self._message = message

    @property
    def message(self) -> str:
        """What went wrong, in plain words."""
        m = self._message
        if callable(m):
            try:
                m = m()
            except Exception:  # the error must stay printable, picklable and copyable
                m = None
            self._message = m
        return self.fault if m is None else m

    def __str__(self) -> str:
        line = self.text.rstrip("\r\n").expandtabs(1)
        return (f"{self.filename}:{self.lineno}:{self.offset}: {self.message}\n    {line}\n    "
                f"{' ' * (self.offset - 1)}^")

    def __reduce__(self) -> tuple[object, ...]:
        # Rebuilt from its fields, with the rest of the instance's state:
        # pickle and copy keep every field, so the error crosses processes.
        fields = ("fault", "filename", "lineno", "offset", "text", "_message")
        state = {k: v for k, v in self.__dict__.items() if k not in fields}
        return (type(self), (self.fault, self.filename, self.lineno, self.offset, self.text,
                             self.message), state or None)
