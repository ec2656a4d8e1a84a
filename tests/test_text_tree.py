"""Syntax trees built by hand: the check that refuses what no text can
spell, the canonical text of expressions, the JSON loader's refusals, and
the names a program surely binds."""

import pytest

from tavexec import Expr, Statement, Tav
from tavtext import (
    MAX_DEPTH,
    TavRunError,
    TreeError,
    compile,
    format_expression,
    load,
    parse,
    parse_expression,
)
from tavtext.tree import (
    Binary,
    Call,
    Conditional,
    Fn,
    If,
    Let,
    Literal,
    Member,
    Name,
    Program,
    Unary,
    Vector,
    check,
    surely_bound,
)

a, b, c = Name("a"), Name("b"), Name("c")
one = Literal(1)


def let(value):
    return Program((Let(a, value),))


# Levels count from 1 for a statement of the program, and each node held by
# another is one level further: `let a = - ... -a;` with levels - 2 minus
# signs, and `let a = 1;` in levels - 2 nested ifs, are `levels` deep.
def deep_let(levels):
    e = a
    for _ in range(levels - 2):
        e = Unary("-", e)
    return let(e)


def deep_if(levels):
    s = Let(a, one)
    for _ in range(levels - 2):
        s = If(Literal(True), (s,), ())
    return Program((s,))


@pytest.mark.parametrize(
    ("tree", "message"),
    [
        ("let a = 1;", "expected a Program of a tuple of statements"),
        (Program([Let(a, one)]), "expected a Program of a tuple of statements"),
        (Program((one,)), "expected a statement, got Literal"),
        (Program((None,)), "expected a statement, got NoneType"),
        (Program((Let("a", one),)), "expected a Name, got str"),
        (Program((Fn(Name(-1)),)), "integer name out of range: -1"),
        (Program((Fn(Name(2**64)),)), "integer name out of range: 18446744073709551616"),
        (Program((Fn(Name(True)),)), "a name is an int or a str, got bool"),
        (Program((Fn(Name(1.5)),)), "a name is an int or a str, got float"),
        (Program((Fn(Name(".t1")),)), "reserved name: '.t1'"),
        (Program((Fn(Name("a\ud800")),)), "text with a lone surrogate: 'a\\ud800'"),
        (let(Literal(2**63)), "Int literal out of range: 9223372036854775808"),
        (let(Literal(-(2**63) - 1)), "Int literal out of range: -9223372036854775809"),
        (let(Literal(float("inf"))), "float literal not finite: inf"),
        (let(Literal(float("nan"))), "float literal not finite: nan"),
        (let(Literal([1])), "a literal is None, a bool, an int, a float or a str, got list"),
        (let(Literal("\udc00")), "text with a lone surrogate: '\\udc00'"),
        (let(Let(a, one)), "expected an expression, got Let"),
        (let("a"), "expected an expression, got str"),
        (let(Unary("+", a)), "unknown unary operator: '+'"),
        (let(Binary("%", a, b)), "unknown binary operator: '%'"),
        (let(Binary("in", a, b)), "unknown binary operator: 'in'"),
        (let(Conditional(a, b, Fn(c))), "expected an expression, got Fn"),
        (let(Member(a, ())), "a Member has a non-empty tuple of Literals and a bool"),
        (let(Member(a, [one])), "a Member has a non-empty tuple of Literals and a bool"),
        (let(Member(a, (one,), 1)), "a Member has a non-empty tuple of Literals and a bool"),
        (let(Member(a, (b,))), "expected a Literal, got Name"),
        (let(Member(Literal(2**63), (one,))), "Int literal out of range: 9223372036854775808"),
        (let(Call("f", a)), "expected a Name, got str"),
        (let(Vector([a])), "the items of a Vector are a tuple"),
        (let(Vector((a, Literal(float("-inf"))))), "float literal not finite: -inf"),
        (Program((If(a, [Let(a, one)]),)), "the blocks of an If are tuples of statements"),
        (Program((If(a, (), (one,)),)), "expected a statement, got Literal"),
        (Program((If(Fn(a), ()),)), "expected an expression, got Fn"),
        (deep_let(MAX_DEPTH + 1), "nesting deeper than 100 levels"),
        (deep_if(MAX_DEPTH + 1), "nesting deeper than 100 levels"),
    ],
)
def test_check_refuses_a_hand_built_tree_with_its_message(tree, message):
    with pytest.raises(TreeError) as info:
        check(tree)
    assert str(info.value) == message
    assert isinstance(info.value, ValueError)


def test_check_accepts_the_deepest_trees():
    check(deep_let(MAX_DEPTH))
    check(deep_if(MAX_DEPTH))


E = Literal  # short for the table below


@pytest.mark.parametrize(
    ("tree", "text"),
    [
        (Binary("-", a, Binary("-", b, c)), "a - (b - c)"),
        (Binary("-", Binary("-", a, b), c), "a - b - c"),
        (Binary("*", Binary("+", a, b), c), "(a + b) * c"),
        (Binary("+", a, Binary("*", b, c)), "a + b * c"),
        (Binary("<", Binary("<", a, b), c), "(a < b) < c"),
        (Binary("==", a, Binary("!=", b, c)), "a == (b != c)"),
        (Binary("or", Binary("and", a, b), Binary("or", b, c)), "a and b or (b or c)"),
        (Unary("-", E(5)), "-(5)"),
        (Unary("-", E(0.5)), "-(0.5)"),
        (Unary("-", E(-5)), "--5"),
        (Unary("-", E(True)), "-true"),
        (Unary("-", Unary("-", a)), "--a"),
        (Unary("-", Binary("*", a, b)), "-(a * b)"),
        (Unary("not", Binary("and", a, b)), "not (a and b)"),
        (Unary("not", Binary("==", a, b)), "not a == b"),
        (Binary("and", Unary("not", a), b), "not a and b"),
        (Conditional(a, b, Conditional(c, a, b)), "a if b else c if a else b"),
        (Conditional(Conditional(a, b, c), a, b), "(a if b else c) if a else b"),
        (Conditional(a, Conditional(a, b, c), b), "a if (a if b else c) else b"),
        (Member(Binary("+", a, b), (E(1), E("x"), E(None)), True), 'a + b not in [1, "x", null]'),
        (Member(Member(a, (E(1),)), (E(True),)), "(a in [1]) in [true]"),
        (Call(Name("f"), Vector((a, E(None)))), "f(a, null)"),
        (Call(Name(3), Unary("not", a)), "$3(not a)"),
        (Vector(()), "[]"),
        (Name("total price"), "`total price`"),
        (Name("if"), "`if`"),
        (Name("a`b"), "`a\\`b`"),
        (Name(7), "$7"),
        (E('a"b\n\u0007`'), '"a\\"b\\n\\u{7}`"'),
        (E(-0.0), "-0.0"),
        (E(1e300), "1e+300"),
        (E(-(2**63)), "-9223372036854775808"),
    ],
)
def test_format_expression_gives_the_canonical_text(tree, text):
    assert format_expression(tree) == text
    assert parse_expression(text) == tree


def test_format_expression_checks_the_tree():
    with pytest.raises(TreeError) as info:
        format_expression(Binary("**", a, b))
    assert str(info.value) == "unknown binary operator: '**'"


LITERAL = '{"kind": "literal", "value": 1}'


@pytest.mark.parametrize(
    ("statement", "message"),
    [
        ('{"name": "x", "value": ' + LITERAL + "}", 'statements[0]: expected an object with a "kind"'),
        ('{"kind": 1, "name": "x"}', 'statements[0]: expected an object with a "kind"'),
        ("[]", 'statements[0]: expected an object with a "kind"'),
        ('{"kind": "print", "value": ' + LITERAL + "}", "statements[0]: unknown statement kind 'print'"),
        (LITERAL, "statements[0]: unknown statement kind 'literal'"),
        ('{"kind": "let", "name": "x", "value": {"value": 1}}',
         'statements[0].value: expected an object with a "kind"'),
        ('{"kind": "let", "name": "x", "value": {"kind": "lambda"}}',
         "statements[0].value: unknown expression kind 'lambda'"),
        ('{"kind": "let", "name": "x", "value": {"kind": "let", "name": "y", "value": ' + LITERAL + "}}",
         "statements[0].value: unknown expression kind 'let'"),
        ('{"kind": "let", "name": "x", "value": {"kind": "vector", "items": [' + LITERAL + ", 2]}}",
         'statements[0].value.items[1]: expected an object with a "kind"'),
        ('{"kind": "if", "condition": ' + LITERAL + ', "then": [{"kind": "while"}], "otherwise": []}',
         "statements[0].then[0]: unknown statement kind 'while'"),
        ('{"kind": "if", "condition": ' + LITERAL + ', "then": [], "otherwise": [{}]}',
         'statements[0].otherwise[0]: expected an object with a "kind"'),
    ],
)
def test_load_names_an_unknown_or_missing_kind_and_where(statement, message):
    with pytest.raises(TreeError) as info:
        load('{"statements": [' + statement + "]}")
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("source", "names"),
    [
        ("let a = 1; fn f; let a = 2; let $1 = 0; let `a b` = 1;", ["a", "f", 1, "a b"]),
        ("if c { let x = 1; }", []),
        ("if c { } else { let x = 1; }", []),
        ("if c { let x = 1; let y = 1; } else { let y = 2; let z = 1; let x = 2; }", ["x", "y"]),
        ("if c { let x = 1; } else if d { let x = 2; } else { let x = 3; }", ["x"]),
        ("if c { let x = 1; } else if d { let x = 2; }", []),
        ("if c { if d { let x = 1; } else { fn x; } } else { let x = 3; }", ["x"]),
        ("if c { if d { let x = 1; } } else { let x = 3; }", []),
        ("let y = 0; if c { let x = 1; } else { let x = 2; } let w = x;", ["y", "x", "w"]),
    ],
)
def test_surely_bound_counts_an_if_only_for_names_both_branches_bind(source, names):
    assert list(surely_bound(parse(source).statements)) == names


@pytest.mark.parametrize(
    ("source", "inputs", "line"),
    [
        # x is the program's own after the if, so rebinding it on line 3 does
        # not end the group that read it: the fault is found by a replay that
        # binds x as the if did.
        ("if flag { let x = 1; } else { let x = 2; }\nlet y = 10 / x;\nlet x = 0;\nlet z = y / x;",
         {"flag": True}, 4),
        ("if flag { let x = 1; } else { let x = 2; }\nlet y = 10 / x;\nlet x = 0;\nlet z = y / x;",
         {"flag": 1}, 1),
        # The else block reads x only after its if bound it, so the outer if
        # does not read a name it rebinds: it is replayed, and the fault
        # found in its then block.
        ("if true {\n    let x = y;\n} else {\n    if c { let x = 1; } else { let x = 2; }\n"
         "    let x = x + 1;\n}", {}, 2),
    ],
)
def test_a_name_both_branches_bind_is_the_programs_own_when_locating(source, inputs, line):
    program = compile(source)
    for _ in range(2):
        tav = Tav()
        tav.run([Statement.let(k, Expr.literal(v)) for k, v in inputs.items()])
        with pytest.raises(TavRunError) as info:
            program.run(tav)
        assert info.value.lineno == line
