"""Identifiers: the two forms, their conversion from int and str, and their debug form."""

import pytest
from hypothesis import given, settings, strategies as st

from support import (
    Expr,
    Statement,
    Tav,
    BadStr,
    Index,
    IntSub,
    StrSub,
    NOT_FOUND,
    fault_message,
    flatten,
    ident_refusal,
    lit,
    utf8_error,
)

MAX_U64 = 2**64 - 1


def bound(name, value=1):
    t = Tav()
    t.run([Statement.let(name, lit(value))])
    return t


@pytest.mark.parametrize(
    ("written", "read"),
    [
        (0, 0),
        (1, 1),
        (True, 1),
        (1, True),
        (False, 0),
        (MAX_U64, MAX_U64),
        (Index(7), 7),
        (7, Index(7)),
        (IntSub(9), 9),
        ("x", "x"),
        ("x", StrSub("x")),
        (StrSub("y"), "y"),
        ("", ""),
        ("a\"b\n\0", "a\"b\n\0"),
        ("é名🙂", "é名🙂"),
    ],
)
def test_same_identifier_when_written_and_read(written, read):
    t = bound(written, "value")
    assert t.get(read) == "value"
    t.run([Statement.let("copy", Expr.ident(read))])
    assert t.get("copy") == "value"


@pytest.mark.parametrize(
    ("written", "read", "debug"),
    [
        (0, "0", 'S("0")'),
        ("0", 0, "U(0)"),
        (1, "1", 'S("1")'),
        ("x", "X", 'S("X")'),
        (True, "True", 'S("True")'),
        (5, 6, "U(6)"),
    ],
)
def test_different_identifiers_never_meet(written, read, debug):
    t = bound(written)
    assert fault_message(t.get, read) == NOT_FOUND + debug
    assert fault_message(t.run, [Statement.let("y", Expr.ident(read))]) == NOT_FOUND + debug


@pytest.mark.parametrize(
    ("ident", "debug"),
    [
        (0, "U(0)"),
        (42, "U(42)"),
        (True, "U(1)"),
        (MAX_U64, "U(18446744073709551615)"),
        ("x", 'S("x")'),
        ("", 'S("")'),
        ('say "hi"', 'S("say \\"hi\\"")'),
        ("back\\slash", 'S("back\\\\slash")'),
        ("line\nfeed", 'S("line\\nfeed")'),
        ("tab\tcr\r", 'S("tab\\tcr\\r")'),
        ("nul\0", 'S("nul\\0")'),
        ("é名🙂", 'S("é名🙂")'),
        ("\x01\x7f", 'S("\\u{1}\\u{7f}")'),
        ("e\u0301", 'S("e\\u{301}")'),
    ],
)
def test_not_found_message_shows_the_identifier_debug_form(ident, debug):
    assert fault_message(Tav().get, ident) == NOT_FOUND + debug


OVERSIZED = [2**64, -1, -(2**64), 2**200]


@pytest.mark.parametrize(
    ("obj", "string_line"),
    [
        (1.5, None),
        (1.0, None),
        (None, None),
        ([1], None),
        (b"x", None),
        (Expr.literal(1), None),
        *[(n, None) for n in OVERSIZED],
        (Index(-1), None),
        (Index(2**64), None),
        (Index("7"), None),
        (Index(ValueError("no index")), None),
        (Index(BadStr()), None),
        ("\ud800", flatten(utf8_error("\ud800"))),
        ("ok\udfffok", flatten(utf8_error("ok\udfffok"))),
    ],
    ids=repr,
)
def test_refused_identifiers_give_the_combined_message(obj, string_line):
    message = ident_refusal(obj, string=string_line)
    for call, param in [
        (lambda: Expr.ident(obj), "id"),
        (lambda: Tav().get(obj), "ident"),
        (lambda: Statement.let(obj, lit(1)), "ident"),
        (lambda: Statement.fn(obj, lambda v: v), "ident"),
        (lambda: Expr.call(obj, lit(1)), "ident"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert type(info.value) is TypeError
        assert str(info.value) == f"argument '{param}': {message}"
        assert info.value.__cause__ is None


def test_combined_identifier_message_for_a_float_in_full():
    with pytest.raises(TypeError) as info:
        Expr.ident(1.5)
    lines = str(info.value).split("\n")
    assert lines[0] == "argument 'id': failed to extract enum PyIdentifier ('U | S')"
    assert lines[1].startswith(
        "- variant U (U): TypeError: failed to extract field PyIdentifier::U.0, caused by TypeError: "
    )
    assert lines[2] == (
        "- variant S (S): TypeError: failed to extract field PyIdentifier::S.0, "
        "caused by TypeError: 'float' object cannot be converted to 'PyString'"
    )
    assert len(lines) == 3


def test_identifier_forms_agree_across_let_fn_call_and_get():
    t = Tav()
    t.run([
        Statement.fn(True, lambda v: v * 2),
        Statement.let(MAX_U64, Expr.call(1, lit(21))),
        Statement.let("", Expr.call(Index(1), Expr.ident(Index(MAX_U64)))),
    ])
    assert t.get(MAX_U64) == 42
    assert t.get("") == 84


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.integers(min_value=0, max_value=MAX_U64),
                 st.text(alphabet=st.characters(blacklist_categories=("Cs",)))),
       st.integers())
def test_any_identifier_binds_and_reads_back(ident, value):
    t = Tav()
    t.run([Statement.let(ident, lit(str(value)))])
    assert t.get(ident) == str(value)
    other = str(ident) if isinstance(ident, int) else None
    if other is not None:
        assert fault_message(t.get, other) == f'{NOT_FOUND}S("{other}")'


@pytest.mark.parametrize("width", [1, 15, 16, 40], ids="{}-character names".format)
def test_names_built_again_and_again_stay_apart(width):
    # Builders remember the identifiers of str objects they saw last; many
    # names (more than are remembered, many in the same place), each built
    # several times and by several builders, must each stay its own name.
    names = [f"{i:x}".rjust(width, "n") for i in range(700)]
    t = Tav()
    for round_ in range(3):
        t.run([Statement.let(n, lit(i + round_)) for i, n in enumerate(names)])
        t.run([Statement.let(n, Expr.binary_op(Expr.ident(n), "*", lit(2)))
               for n in names[::7]])
        assert [t.get(n) for n in names] == [
            (i + round_) * (2 if i % 7 == 0 else 1) for i in range(len(names))]
    dropped = "".join(["z", "z"]).rjust(width, "n")
    t.run([Statement.let(dropped, lit("first"))])
    del dropped  # a name object gone; a new object with the same text is the same name
    assert t.get("zz".rjust(width, "n")) == "first"
