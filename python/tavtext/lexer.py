"""lexer.py: splits Tav source text into tokens, in one pass and without
recursion. Positions are 0-based offsets; the parser turns them into lines
and columns only for an error or a node.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from . import errors

KEYWORDS = frozenset(
    {"let", "if", "else", "fn", "not", "and", "or", "in", "true", "false", "null"}
)
PUNCTUATION = ("==", "!=", "<=", ">=", "<", ">", "+", "-", "*", "/",
               "(", ")", "[", "]", "{", "}", ",", ";", "=")

_SPACE = re.compile(r"[ \t\r\n]+")
_COMMENT = re.compile(r"#[^\n]*")
_FLOAT = re.compile(r"[0-9]+(?:\.[0-9]+(?:[eE][+-]?[0-9]+)?|[eE][+-]?[0-9]+)")
_INT = re.compile(r"[0-9]+")
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_INT_NAME = re.compile(r"\$[0-9]+")
_PUNCT = re.compile("|".join(re.escape(p) for p in PUNCTUATION))
_PLAIN = {'"': re.compile(r'[^"\\\n\r]*'), "`": re.compile(r"[^`\\\n\r]*")}
_HEX = re.compile(r"\{([0-9A-Fa-f]{1,6})\}")
_ESCAPES = {"\\": "\\", '"': '"', "`": "`", "n": "\n", "t": "\t", "r": "\r", "0": "\0"}


@dataclass(frozen=True, slots=True)
class Token:
    """kind: "word" (keyword or bare name), "qname" (a `quoted` name),
    "intname" ($7), "int", "float", "string", a punctuation mark, or "end"."""

    kind: str
    text: str  # the exact source text
    value: object  # the decoded value of a literal or name
    start: int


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


def tokenize(src: str, comments: list[tuple[int, str]] | None = None) -> list[Token]:
    """Every token of `src`, ending with an "end" token; raises LexError.
    Comments are appended to `comments` as (offset, text without the line end)."""
    out: list[Token] = []
    pos = 0
    n = len(src)
    while True:
        while True:
            m = _SPACE.match(src, pos)
            if m:
                pos = m.end()
            m = _COMMENT.match(src, pos)
            if m is None:
                break
            if comments is not None:
                comments.append((pos, m.group().rstrip("\r")))
            pos = m.end()
        if pos >= n:
            out.append(Token("end", "", None, n))
            return out
        ch = src[pos]
        if ch.isascii() and ch.isdigit():
            m = _FLOAT.match(src, pos)
            if m:
                text = m.group()
                value = float(text)
                if value == float("inf"):
                    raise LexError(errors.FLOAT_RANGE, pos)
                out.append(Token("float", text, value, pos))
            else:
                m = _INT.match(src, pos)
                text = m.group()  # type: ignore[union-attr]
                # The range is checked by the parser, which knows whether a minus precedes.
                out.append(Token("int", text, int(text) if len(text) < 100 else 1 << 100, pos))
            pos += len(text)
        elif ch == "_" or (ch.isascii() and ch.isalpha()):
            m = _WORD.match(src, pos)
            text = m.group()  # type: ignore[union-attr]
            out.append(Token("word", text, text, pos))
            pos += len(text)
        elif ch == '"' or ch == "`":
            value, end = _quoted(src, pos)
            out.append(Token("string" if ch == '"' else "qname", src[pos:end], value, pos))
            pos = end
        elif ch == "$":
            m = _INT_NAME.match(src, pos)
            if m is None:
                raise LexError(errors.EXPECTED.format(what="digits after '$'", found=_found_char(src, pos + 1)), pos + 1)
            text = m.group()
            value = int(text[1:]) if len(text) < 100 else 1 << 100
            if value > (1 << 64) - 1:
                raise LexError(errors.NAME_RANGE, pos)
            out.append(Token("intname", text, value, pos))
            pos += len(text)
        else:
            m = _PUNCT.match(src, pos)
            if m is None:
                raise LexError(errors.UNKNOWN_CHARACTER.format(char=_char(ch)), pos)
            text = m.group()
            out.append(Token(text, text, None, pos))
            pos += len(text)


def _char(ch: str) -> str:
    return repr(ch) if ch.isprintable() else f"U+{ord(ch):04X}"


def _found_char(src: str, pos: int) -> str:
    return errors.END_OF_TEXT if pos >= len(src) else _char(src[pos])
