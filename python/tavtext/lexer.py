"""lexer.py: splits Tav source text into tokens, in one pass and without
recursion. Positions are 0-based offsets; the parser turns them into lines
and columns only for an error or a node. Each word and punctuation mark
carries its binding power as an infix operator (grammar.INFIX_POWERS), which
the parser's loop over operators reads from the token.
"""

from __future__ import annotations

import re

from . import errors
from .grammar import INFIX_POWERS
from .grammar import KEYWORDS as KEYWORDS  # re-exported: tavtext.lexer.KEYWORDS
from .grammar import PUNCTUATION as PUNCTUATION

_PLAIN = {'"': re.compile(r'[^"\\\n\r]*'), "`": re.compile(r"[^`\\\n\r]*")}
_HEX = re.compile(r"\{([0-9A-Fa-f]{1,6})\}")
_ESCAPES = {"\\": "\\", '"': '"', "`": "`", "n": "\n", "t": "\t", "r": "\r", "0": "\0"}


class Token:
    """kind: "word" (keyword or bare name), "qname" (a `quoted` name),
    "intname" ($7), "int", "float", "string", a punctuation mark, or "end"."""

    __slots__ = ("kind", "text", "value", "start", "bp")

    def __init__(self, kind: str, text: str, value: str | int | float | None, start: int,
                 bp: int = 0) -> None:
        self.kind = kind
        self.text = text  # the exact source text
        self.value = value  # the decoded value of a literal or name
        self.start = start
        self.bp = bp  # binding power as an infix operator (0: none)


class LexError(Exception):
    def __init__(self, message: str, offset: int) -> None:
        super().__init__(message)
        self.message = message
        self.offset = offset


def describe(tok: Token) -> str:
    """How an error message names a token."""
    if tok.kind == "end":
        return errors.END_OF_TEXT
    text = tok.text if len(tok.text) <= 20 else tok.text[:17] + "..."
    return repr(text)


def _quoted(src: str, pos: int) -> tuple[str, int]:
    """Decodes the string or quoted name opening at `pos`; returns it and the
    offset after the closing quote."""
    quote = src[pos]
    plain = _PLAIN[quote]
    what = "string" if quote == '"' else "name"
    parts = []
    i = pos + 1
    while True:
        m = plain.match(src, i)
        assert m is not None  # the pattern matches the empty text
        parts.append(m.group())
        i = m.end()
        if i >= len(src) or src[i] in "\n\r":
            raise LexError(errors.UNTERMINATED.format(quote=repr(quote), what=what), i)
        if src[i] == quote:
            return "".join(parts), i + 1
        # a backslash
        nxt = src[i + 1] if i + 1 < len(src) else ""
        if nxt in _ESCAPES and nxt:
            parts.append(_ESCAPES[nxt])
            i += 2
        elif nxt == "u":
            h = _HEX.match(src, i + 2)
            if h is None:
                raise LexError(errors.BAD_ESCAPE, i)
            code = int(h.group(1), 16)
            if code > 0x10FFFF or 0xD800 <= code <= 0xDFFF:
                raise LexError(errors.BAD_CODE_POINT, i)
            parts.append(chr(code))
            i = h.end()
        else:
            raise LexError(errors.BAD_ESCAPE, i)


# The punctuation marks of grammar.py: the longer ones, longest first, then
# one class of all the single characters (which the regular expression
# engine tests at once, where it tries alternatives one by one).
_PUNCT = "|".join([*(re.escape(p) for p in sorted(PUNCTUATION, key=len, reverse=True) if len(p) > 1),
                   "[" + "".join(re.escape(p) for p in PUNCTUATION if len(p) == 1) + "]"])

# One pattern for every token, each with the blanks before it; the last
# alternative takes any other character, so that no text is ever skipped.
# The blanks are taken possessively and blanks at the end of the text are a
# match of their own ("tail"): a failed match never rescans them, so lexing
# is linear in the length of the text.
_TOKEN = re.compile(
    r"[ \t\r\n]*+(?:"
    r"(?P<word>[A-Za-z_][A-Za-z0-9_]*)"
    r"|(?P<punct>" + _PUNCT + ")"
    r"|(?P<float>[0-9]+(?:\.[0-9]+(?:[eE][+-]?[0-9]+)?|[eE][+-]?[0-9]+))"
    r"|(?P<int>[0-9]+)"
    r'|(?P<string>"(?:[^"\\\n\r]|\\.)*")'
    r"|(?P<qname>`(?:[^`\\\n\r]|\\.)*`)"
    r"|(?P<comment>#[^\r\n]*)"
    r"|(?P<intname>\$[0-9]+)"
    r"|(?P<other>[^ \t\r\n])"
    r"|(?P<tail>\Z))"
)
# A line ends at CR LF, a lone CR or a lone LF, everywhere: comments,
# strings, line numbers and the source lines shown in reports.
LINE_END = re.compile(r"\r\n?|\n")


def line_starts(src: str) -> list[int]:
    """The offsets at which the lines of `src` start."""
    return [0, *(m.end() for m in LINE_END.finditer(src))]


def lines(src: str) -> list[str]:
    """The lines of `src`, without their line ends."""
    return LINE_END.split(src)


# Longer digit strings are out of every range; converting them is refused by
# Python's own limit on int() of huge strings, so they are not converted.
_LONGEST_NUMBER = 30


def tokenize(src: str, comments: list[tuple[int, str]] | None = None) -> list[Token]:
    """Every token of `src`, ending with an "end" token; raises LexError.
    Comments are appended to `comments` as (offset, text without the line end)."""
    out: list[Token] = []
    append = out.append
    power = INFIX_POWERS.get
    for m in _TOKEN.finditer(src):
        kind = m.lastgroup
        assert kind is not None  # every alternative is a named group
        text = m.group(kind)
        pos = m.start(kind)
        if kind == "word":
            append(Token("word", text, text, pos, power(text, 0)))
        elif kind == "punct":
            append(Token(text, text, None, pos, power(text, 0)))
        elif kind == "int":
            append(Token("int", text, _number(text), pos))
        elif kind == "string" or kind == "qname":
            value = text[1:-1] if "\\" not in text else _quoted(src, pos)[0]
            _no_surrogate(text, pos)
            append(Token(kind, text, value, pos))
        elif kind == "comment":
            _no_surrogate(text, pos)
            if comments is not None:
                comments.append((pos, text))
        elif kind == "tail":
            break
        elif kind == "float":
            value = float(text)
            if value == float("inf"):
                raise LexError(errors.FLOAT_RANGE, pos)
            append(Token("float", text, value, pos))
        elif kind == "intname":
            number = _number(text[1:])
            if number > (1 << 64) - 1:
                raise LexError(errors.NAME_RANGE, pos)
            append(Token("intname", text, number, pos))
        elif text == '"' or text == "`":
            _quoted(src, pos)  # an unclosed string or name: raises the error
        elif text == "$":
            raise LexError(errors.EXPECTED.format(what="digits after '$'",
                                                  found=_found_char(src, pos + 1)), pos + 1)
        else:
            raise LexError(errors.UNKNOWN_CHARACTER.format(char=_char(text)), pos)
    append(Token("end", "", None, len(src)))
    return out


def _number(digits: str) -> int:
    """The value of a digit string; one out of every range (1 << 100) when it
    has too many digits to convert, leading zeros aside."""
    significant = digits.lstrip("0")
    return int(significant or "0") if len(significant) < _LONGEST_NUMBER else 1 << 100


# A lone surrogate cannot be encoded, printed or passed to the module.
SURROGATE = re.compile("[\ud800-\udfff]")


def _no_surrogate(text: str, pos: int) -> None:
    """Raises the error for a lone surrogate in the token `text` at `pos`."""
    m = SURROGATE.search(text)
    if m is not None:
        raise LexError(errors.UNKNOWN_CHARACTER.format(char=_char(m.group())), pos + m.start())


def _char(ch: str) -> str:
    return repr(ch) if ch.isprintable() else f"U+{ord(ch):04X}"


def _found_char(src: str, pos: int) -> str:
    return errors.END_OF_TEXT if pos >= len(src) else _char(src[pos])
