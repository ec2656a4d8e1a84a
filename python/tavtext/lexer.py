"""lexer.py: splits Tav source text into tokens, in one pass and without
recursion, going on after a lexical error (see `tokenize`). Positions are 0-based offsets; the parser turns them into lines
and columns only for an error or a node. Each word and punctuation mark
carries its binding power as an infix operator (grammar.INFIX_POWERS), which
the parser's loop over operators reads from the token.
"""

from __future__ import annotations

import re

from . import errors
from .grammar import INFIX_POWERS, INT_MAX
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


def _quoted(src: str, pos: int) -> tuple[str, tuple[int, str] | None]:
    """Decodes the string or quoted name opening at `pos`: its value and its
    first error as (offset, message), or None. Decoding stops at the first
    error."""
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
            return "", (i, errors.UNTERMINATED.format(quote=repr(quote), what=what))
        if src[i] == quote:
            return "".join(parts), None
        # a backslash
        nxt = src[i + 1] if i + 1 < len(src) else ""
        if nxt in _ESCAPES and nxt:
            parts.append(_ESCAPES[nxt])
            i += 2
        elif nxt == "u":
            h = _HEX.match(src, i + 2)
            if h is None:
                return "", (i, errors.BAD_ESCAPE)
            code = int(h.group(1), 16)
            if code > 0x10FFFF or 0xD800 <= code <= 0xDFFF:
                return "", (i, errors.BAD_CODE_POINT)
            parts.append(chr(code))
            i = h.end()
        else:
            return "", (i, errors.BAD_ESCAPE)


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


def tokenize(src: str, comments: list[tuple[int, str]] | None = None,
             problems: list[tuple[int, str]] | None = None) -> list[Token]:
    """Every token of `src`, ending with an "end" token. Comments are appended
    to `comments` as (offset, text without the line end).

    Lexing never stops: each lexical error is appended to `problems` as
    (offset, message), in order, and lexing goes on after it. A literal or
    name with an error still makes its token (with a stand-in value: "", 0 or
    0.0), an unclosed string or quoted name runs to the end of its line, and
    an unexpected character makes no token. Without `problems`, the first
    error raises LexError."""
    out: list[Token] = []
    append = out.append
    power = INFIX_POWERS.get
    match = _TOKEN.match

    def problem(offset: int, message: str) -> None:
        if problems is None:
            raise LexError(message, offset)
        problems.append((offset, message))

    pos = 0
    while True:
        m = match(src, pos)
        assert m is not None  # the last alternatives match any character and the end
        pos = m.end()
        kind = m.lastgroup
        assert kind is not None  # every alternative is a named group
        text = m.group(kind)
        start = m.start(kind)
        if kind == "word":
            append(Token("word", text, text, start, power(text, 0)))
        elif kind == "punct":
            append(Token(text, text, None, start, power(text, 0)))
        elif kind == "int":
            number = _number(text)
            if number > INT_MAX:
                # Out of range whatever the parser makes of it, except the
                # one magnitude a minus before it brings back into range:
                # checked here, so that it is reported in skipped text too,
                # and placed at a minus written against it, as the literal's.
                minus = out[-1] if out and out[-1].kind == "-" else None
                if minus is None or number > INT_MAX + 1:
                    joined = minus is not None and minus.start + 1 == start
                    problem(minus.start if joined and minus else start, errors.INT_RANGE)
            append(Token("int", text, number, start))
        elif kind == "string" or kind == "qname":
            value = text[1:-1]
            if "\\" in text:
                value, bad = _quoted(src, start)
                if bad is not None:
                    problem(*bad)
            at = _surrogate(text)
            if at is not None:
                problem(start + at, errors.UNKNOWN_CHARACTER.format(char=_char(text[at])))
            append(Token(kind, text, value, start))
        elif kind == "comment":
            at = _surrogate(text)
            if at is not None:
                problem(start + at, errors.UNKNOWN_CHARACTER.format(char=_char(text[at])))
            if comments is not None:
                comments.append((start, text))
        elif kind == "tail":
            break
        elif kind == "float":
            value = float(text)
            if value == float("inf"):
                problem(start, errors.FLOAT_RANGE)
                value = 0.0
            append(Token("float", text, value, start))
        elif kind == "intname":
            number = _number(text[1:])
            if number > (1 << 64) - 1:
                problem(start, errors.NAME_RANGE)
                number = 0
            append(Token("intname", text, number, start))
        elif text == '"' or text == "`":
            # An unclosed string or name: the rest of the line is its text.
            end = LINE_END.search(src, start)
            pos = end.start() if end is not None else len(src)
            _, bad = _quoted(src, start)
            assert bad is not None
            problem(*bad)
            append(Token("string" if text == '"' else "qname", src[start:pos], "", start))
        elif text == "$":
            problem(start + 1, errors.EXPECTED.format(what="digits after '$'",
                                                      found=_found_char(src, start + 1)))
            append(Token("intname", text, 0, start))
        else:
            message = errors.UNKNOWN_CHARACTER.format(char=_char(text))
            pair = src[start:start + 2]
            if pair in _HINTS:  # && or ||: one error for the two characters
                message += "; " + _HINTS[pair]
                pos = start + 2
            elif text in _HINTS:  # ! (as != is a token of its own)
                message += "; " + _HINTS[text]
            problem(start, message)
    append(Token("end", "", None, len(src)))
    return out


# What other languages spell differently, as a hint after the error.
_HINTS = {"&&": errors.HINT_AND, "||": errors.HINT_OR, "!": errors.HINT_NOT}


def _number(digits: str) -> int:
    """The value of a digit string; one out of every range (1 << 100) when it
    has too many digits to convert, leading zeros aside."""
    significant = digits.lstrip("0")
    return int(significant or "0") if len(significant) < _LONGEST_NUMBER else 1 << 100


# A lone surrogate cannot be encoded, printed or passed to the module.
SURROGATE = re.compile("[\ud800-\udfff]")


def _surrogate(text: str) -> int | None:
    """The index of the first lone surrogate in `text`, or None."""
    m = SURROGATE.search(text)
    return None if m is None else m.start()


def _char(ch: str) -> str:
    return repr(ch) if ch.isprintable() else f"U+{ord(ch):04X}"


def _found_char(src: str, pos: int) -> str:
    return errors.END_OF_TEXT if pos >= len(src) else _char(src[pos])
