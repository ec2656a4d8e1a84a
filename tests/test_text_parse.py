"""Parsing Tav source text: accepted sources and their trees, rejected
sources with the exact position and message of the error, and deep input."""

import pytest

from support import run_python
from tavtext import MAX_DEPTH, MAX_NESTING, TavSyntaxError, parse, parse_expression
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
    Unary,
    Vector,
)

a, b, c = Name("a"), Name("b"), Name("c")


@pytest.mark.parametrize(
    ("text", "tree"),
    [
        ("null", Literal(None)),
        ("true", Literal(True)),
        ("0", Literal(0)),
        ("9223372036854775807", Literal(2**63 - 1)),
        ("-9223372036854775808", Literal(-(2**63))),
        ("1.5e3", Literal(1500.0)),
        ("2e-3", Literal(0.002)),
        ("-0.0", Literal(-0.0)),
        (r'"a\"b\\c\n\t\r\0\u{1F600}`"', Literal('a"b\\c\n\t\r\0\U0001F600`')),
        ("`total price`", Name("total price")),
        ("$18446744073709551615", Name(2**64 - 1)),
        ("$0", Name(0)),
        ("a + b * c", Binary("+", a, Binary("*", b, c))),
        ("a - b - c", Binary("-", Binary("-", a, b), c)),
        ("(a - b) * c", Binary("*", Binary("-", a, b), c)),
        ("-a * b", Binary("*", Unary("-", a), b)),
        ("- 5", Literal(-5)),
        ("-(5)", Unary("-", Literal(5))),
        ("--5", Unary("-", Literal(-5))),
        ("a - -5", Binary("-", a, Literal(-5))),
        ("not a == b", Unary("not", Binary("==", a, b))),
        ("not a and b", Binary("and", Unary("not", a), b)),
        ("a or b and c", Binary("or", a, Binary("and", b, c))),
        ("a != b", Binary("!=", a, b)),
        ("a <= b + 1", Binary("<=", a, Binary("+", b, Literal(1)))),
        ("a if b else c", Conditional(a, b, c)),
        ("a if b else c if a else b", Conditional(a, b, Conditional(c, a, b))),
        ("a in [1, -2, \"x\", null,]", Member(a, (Literal(1), Literal(-2), Literal("x"), Literal(None)))),
        ("a not in [true]", Member(a, (Literal(True),), True)),
        ("f(a, )" if False else "f([a, b])", Call(Name("f"), Vector((a, b)))),
        ("$3(1)", Call(Name(3), Literal(1))),
        ("[]", Vector(())),
        ("[[1], a,]", Vector((Vector((Literal(1),)), a))),
        ("a # comment\n", a),
    ],
)
def test_expressions(text, tree):
    assert parse_expression(text) == tree


def test_a_literal_keeps_its_exact_type():
    assert parse_expression("1") != Literal(1.0)
    assert parse_expression("1") != Literal(True)
    assert parse_expression("0.0") != Literal(-0.0)
    assert Name(1) != Name("1")


def test_statements():
    program = parse(
        "# rules\n"
        "let x = 1;\n"
        "fn f;\n"
        "if x > 0 { let y = 1; } else if x < 0 { let y = 2; } else { }\n"
        "if a {}\n",
        "r.tav",
    )
    assert program.statements == (
        Let(Name("x"), Literal(1)),
        Fn(Name("f")),
        If(Binary(">", Name("x"), Literal(0)), (Let(Name("y"), Literal(1)),),
           (If(Binary("<", Name("x"), Literal(0)), (Let(Name("y"), Literal(2)),), ()),)),
        If(a, (), ()),
    )
    assert [(s.at.line, s.at.column) for s in program.statements] == [(2, 1), (3, 1), (4, 1), (5, 1)]
    assert program.filename == "r.tav"


@pytest.mark.parametrize(
    ("text", "line", "column", "message"),
    [
        ("let x = ;", 1, 9, "expected an expression, found ';'"),
        ("let = 1;", 1, 5, "expected a name after 'let', found '='"),
        ("let x 1;", 1, 7, "expected '=' after the name, found '1'"),
        ("let x = 1", 1, 10, "expected ';' after the value of 'let', found end of text"),
        ("let x = 1;\nlet y = 2 3;", 2, 11, "expected ';' after the value of 'let', found '3'"),
        ("x = 1;", 1, 1, "expected a statement ('let', 'if' or 'fn'), found 'x'"),
        ("let if = 1;", 1, 5, "expected a name after 'let', found 'if'"),
        ("let x = a < b < c;", 1, 15, "comparisons do not chain: add parentheses"),
        ("let x = a == b in [1];", 1, 16, "comparisons do not chain: add parentheses"),
        ('let x = "abc;', 1, 14, "expected '\"' to close the string before the end of the line"),
        ("let x = `abc\n`;", 1, 13, "expected '`' to close the name before the end of the line"),
        (r'let x = "\q";', 1, 10, r"expected an escape: \\, \", \`, \n, \t, \r, \0 or \u{hex}"),
        (r'let x = "\u{D800}";', 1, 10, r"expected a Unicode scalar value in \u{...}"),
        ("let x = 9223372036854775808;", 1, 9, "integer literal out of the 64-bit range"),
        ("let x = -9223372036854775809;", 1, 9, "integer literal out of the 64-bit range"),
        ("let x = 1e400;", 1, 9, "float literal out of range"),
        ("let $18446744073709551616 = 1;", 1, 5, "integer name out of range (0 to 18446744073709551615)"),
        ("let $x = 1;", 1, 6, "expected digits after '$', found 'x'"),
        ("let x = 1 % 2;", 1, 11, "unexpected character '%'"),
        ("let x = \x01;", 1, 9, "unexpected character U+0001"),
        ("let x = `.t1`;", 1, 9, "names beginning with '.' are kept for temporaries"),
        ("let x = f();", 1, 11, "expected an expression, found ')'"),
        ("let x = f(1 2);", 1, 13, "expected ',' or ')' after an argument of the call, found '2'"),
        ("let x = a in [];", 1, 15, "expected a literal (null, true, false, a number or a string), found ']'"),
        ("let x = a in [b];", 1, 15, "expected a literal (null, true, false, a number or a string), found 'b'"),
        ("let x = a in 1;", 1, 14, "expected '[' to open the list of literals after 'in', found '1'"),
        ("let x = a not b;", 1, 15, "expected 'in' after 'not', found 'b'"),
        ("let x = a if b;", 1, 15, "expected 'else' in the conditional expression, found ';'"),
        ("let x = [1 2];", 1, 12, "expected ',' or ']' in the vector, found '2'"),
        ("let x = (1;", 1, 11, "expected ')' to close the parenthesis, found ';'"),
        ("if x let y = 1;", 1, 6, "expected '{' to open a block, found 'let'"),
        ("if x { let y = 1;", 1, 18, "expected '}' to close the block, found end of text"),
        ("\tlet x = ;", 1, 10, "expected an expression, found ';'"),
    ],
)
def test_rejected_sources(text, line, column, message):
    with pytest.raises(TavSyntaxError) as info:
        parse(text, "rules.tav")
    e = info.value
    assert (e.filename, e.lineno, e.offset, e.msg) == ("rules.tav", line, column, message)
    assert e.text == text.split("\n")[line - 1]
    assert isinstance(e, SyntaxError)


def test_report_shows_the_line_and_a_caret():
    with pytest.raises(TavSyntaxError) as info:
        parse("let a = 1;\n\tlet b = 2 +;\n", "r.tav")
    assert info.value.report() == (
        "r.tav:2:13: expected an expression, found ';'\n"
        "     let b = 2 +;\n"
        "                ^"
    )


DEEP = f"nesting deeper than {MAX_DEPTH} levels"
NESTED = f"parentheses, operands and blocks nested deeper than {MAX_NESTING} levels"


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("let x = " + "-" * MAX_DEPTH + "a;", DEEP),
        ("let x = " + "not " * MAX_DEPTH + "a;", DEEP),
        ("let x = " + "[" * MAX_DEPTH + "]" * MAX_DEPTH + ";", DEEP),
        ("let x = " + "(" * MAX_NESTING + "1" + ")" * MAX_NESTING + ";", NESTED),
        ("let x = " + "-(" * MAX_NESTING + "a" + ")" * MAX_NESTING + ";", NESTED),
        ("if a { " * (MAX_NESTING // 2 + 1) + "}" * (MAX_NESTING // 2 + 1), NESTED),
        ("if a { " * MAX_DEPTH + "}" * MAX_DEPTH, DEEP),
    ],
)
def test_nesting_past_the_limits_is_a_syntax_error(text, message):
    with pytest.raises(TavSyntaxError) as info:
        parse(text)
    assert info.value.msg == message


def test_trees_up_to_the_limit_go_every_way_in_a_child_process():
    # The deepest trees, with the default recursion limit: their canonical text
    # (parentheses at every level) parses, and they dump, load, compile and run.
    done = run_python(
        """
        import sys
        from tavtext import MAX_DEPTH, compile, dump, format_program, load, parse
        from tavtext.tree import Binary, If, Let, Literal, Name, Program
        sys.setrecursionlimit(1000)
        e = Literal(1)
        for _ in range(MAX_DEPTH - 2):
            e = Binary("-", Literal(2), e)       # printed as 2 - (2 - (2 - ...))
        s = Let(Name("x"), Literal(1))
        for _ in range(MAX_DEPTH - 2):
            s = If(Literal(True), (s,), ())
        tree = Program((Let(Name("y"), e), s))
        text = format_program(tree)
        assert parse(text) == tree and load(dump(tree)) == tree
        tav = compile(tree).run()
        print(tav.get("x"), tav.get("y"), text.count("("))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "1", "97"]


def test_huge_and_deep_inputs_end_in_the_error_in_a_child_process():
    done = run_python(
        """
        import sys
        from tavtext import TavSyntaxError, parse, MAX_DEPTH
        sys.setrecursionlimit(1000)
        for text in ["(" * 200_000, "let x = " + "[" * 200_000, "if a {" * 50_000,
                     "let x = " + "-" * 200_000 + "1;"]:
            try:
                parse(text)
            except TavSyntaxError as e:
                print(e.msg)
        many = "let x = 1;\\n" * 50_000
        print(len(parse(many).statements))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "expected a statement ('let', 'if' or 'fn'), found '('",
        "parentheses, operands and blocks nested deeper than 200 levels",
        "parentheses, operands and blocks nested deeper than 200 levels",
        "parentheses, operands and blocks nested deeper than 200 levels",
        "50000",
    ]


def test_comments_are_kept_by_the_formatter():
    from tavtext import format_program

    source = (
        "# rules\n"
        "let a = 1;  # why a\n"
        "if a > 0 {\n"
        "    # inside\n"
        "    let b = 2;\n"
        "    # end of then\n"
        "} else {\n"
        "    # nothing else\n"
        "}\n"
        "let c = 1 +  # split\n"
        "    2;\n"
        "# the end\n"
    )
    text = format_program(parse(source))
    assert text == source.replace("let c = 1 +  # split\n    2;\n", "# split\nlet c = 1 + 2;\n")
    assert format_program(parse(text)) == text
    assert parse(text) == parse("let a = 1; if a > 0 { let b = 2; } let c = 1 + 2;")


@pytest.mark.parametrize("end", ["\n", "\r\n", "\r"], ids=["LF", "CRLF", "CR"])
def test_every_line_end_ends_comments_strings_and_lines(end):
    from tavtext import format_program

    source = end.join(["let a = 1;  # checked by finance", "let approved = false;", "let b = ;", ""])
    with pytest.raises(TavSyntaxError) as info:
        parse(source)
    assert (info.value.lineno, info.value.offset, info.value.text) == (3, 9, "let b = ;")
    program = parse(source.replace("let b = ;", ""))
    assert program.statements == (Let(a, Literal(1)), Let(Name("approved"), Literal(False)))
    assert format_program(program) == "let a = 1;  # checked by finance\nlet approved = false;\n"
    with pytest.raises(TavSyntaxError) as info:
        parse(f'let x = "abc{end}let y = 1;')
    assert (info.value.lineno, info.value.offset, info.value.text) == (1, 13, 'let x = "abc')


@pytest.mark.parametrize(
    ("text", "column"),
    [
        ('let x = "a\ud800";', 11),
        ("let `x\udfff` = 1;", 7),
        ("let x = 1;  # note \udc80", 20),
        ("let x = \ud800;", 9),
    ],
    ids=["string", "quoted name", "comment", "bare"],
)
def test_a_lone_surrogate_is_a_syntax_error_at_its_place(text, column):
    with pytest.raises(TavSyntaxError) as info:
        parse(text)
    e = info.value
    code = ord(text[column - 1])
    assert (e.lineno, e.offset, e.msg) == (1, column, f"unexpected character U+{code:04X}")
    assert e.text == text.replace(chr(code), "\ufffd")  # printable as UTF-8
    e.report().encode("utf-8")


@pytest.mark.parametrize(
    ("text", "tree"),
    [
        ("0000000000000000000000000000001", Literal(1)),
        ("-00000000000000000000000000000000009223372036854775808", Literal(-(2**63))),
        ("$000000000000000000000000000000000018446744073709551615", Name(2**64 - 1)),
    ],
)
def test_leading_zeros_do_not_count_towards_the_range(text, tree):
    assert parse_expression(text) == tree


def test_lexing_is_linear_in_a_child_process():
    # Each of these took quadratic time in the length of the blanks: hours.
    lines = run_python(
        """
        from tavtext import parse
        for tail in (" " * 400_000, "\\r\\n" * 200_000, "\\n\\t# c\\r" * 60_000):
            print(len(parse("let a = 1;" + tail).statements))
        """,
        timeout=120,
    )
    assert lines.returncode == 0, lines.stderr
    assert lines.stdout.split() == ["1", "1", "1"]


def test_parsing_printing_and_json_never_import_the_native_module():
    # Only running needs tavexec; tavtext's own __init__ imports it on first
    # use of compile, run, Compiled or fault_class.
    done = run_python(
        """
        import sys
        from tavtext.formatter import format_program
        from tavtext.jsonform import dump, load
        from tavtext.parser import parse
        import tavtext
        program = parse("let a = 1;\\nif a > 0 { let b = [a, `c d`]; } else { let b = a in [1]; }\\n")
        text = format_program(program)
        assert load(dump(program)) == program and parse(text) == program
        assert "tavexec" not in sys.modules, sorted(sys.modules)
        sys.stdout.write(text)
        tavtext.compile
        assert "tavexec" in sys.modules
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "let a = 1;\n"
        "if a > 0 {\n"
        "    let b = [a, `c d`];\n"
        "} else {\n"
        "    let b = a in [1];\n"
        "}\n"
    )
