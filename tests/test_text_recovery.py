"""Every syntax error of a text, and of every file given to `tavtext check`;
chains that are not nesting (sums, products, and/or, conditionals, else if)
at sizes far past the depth limit; callables that are not Python functions;
and the two errors of tavtext crossing pickle, copy and process pools."""

import copy
import functools
import multiprocessing
import pickle
import sys
from concurrent.futures import ProcessPoolExecutor

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support import run_python
from tavtext import (
    MAX_DEPTH,
    MAX_NESTING,
    TavRunError,
    TavSyntaxError,
    compile,
    dump,
    format_program,
    load,
    parse,
    parse_expression,
    run,
    syntax_errors,
)
from tavtext.__main__ import main

EXPRESSION = "expected an expression, found ';'"
CLOSE_BLOCK = "expected '}' to close the block, found end of text"
INT_RANGE = "integer literal out of the 64-bit range"

# ---- every error of a text, in order ---------------------------------------------


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param(
            "let a = ;\nlet b = 1;\nlet c = (2;\nlet d = 3 4;\n",
            [(1, 9, EXPRESSION), (3, 11, "expected ')' to close the parenthesis, found ';'"),
             (4, 11, "expected ';' after the value of 'let', found '4'")],
            id="one per statement"),
        pytest.param(
            "if a {\n    let x = ;\n    let y = 2 +;\n}\nlet z = ;\n",
            [(2, 13, EXPRESSION), (3, 16, EXPRESSION), (5, 9, EXPRESSION)],
            id="inside a block, up to its brace"),
        pytest.param(
            "if a + { let x = ; } else { let y = ; }\nlet z = 1 1;\n",
            [(1, 8, "expected an expression, found '{'"),
             (2, 11, "expected ';' after the value of 'let', found '1'")],
            id="a bad condition skips its blocks"),
        pytest.param(
            "}\nlet x = ;\n",
            [(1, 1, "expected a statement ('let', 'if' or 'fn'), found '}'"), (2, 9, EXPRESSION)],
            id="a stray brace"),
        pytest.param("if a {\n    let x = 1;\n", [(3, 1, CLOSE_BLOCK)], id="an unclosed block"),
        pytest.param(
            "if a { " * (MAX_NESTING // 2 + 1),
            [(1, 7 * (MAX_NESTING // 2) + 1,
              f"parentheses, operands and blocks nested deeper than {MAX_NESTING} levels"),
             (1, 7 * (MAX_NESTING // 2 + 1) + 1, CLOSE_BLOCK)],
            id="unclosed blocks end in one error"),
        pytest.param(
            'let s = "abc;\nlet t = 1 % 2;\nlet u = `.t`;\n',
            [(1, 14, "expected '\"' to close the string before the end of the line"),
             (2, 11, "unexpected character '%'"),
             (3, 9, "names beginning with '.' are kept for temporaries")],
            id="lexical errors, not what follows from them"),
        pytest.param(
            "let x = 99999999999999999999 + ;\nlet y = a < b < c;\n",
            [(1, 9, "integer literal out of the 64-bit range"), (1, 32, EXPRESSION),
             (2, 15, "comparisons do not chain: add parentheses")],
            id="errors that do not stop a statement"),
        pytest.param(
            'let a = "\ud800";  # \udc00\nlet b = x && y;\nif a = 1 { }\nlet c = !b;\n'
            "let d = a || b;\nlet e = a != b;\n",
            [(1, 10, "unexpected character U+D800"), (1, 17, "unexpected character U+DC00"),
             (2, 11, "unexpected character '&'; write 'and' for '&&'"),
             (3, 6, "expected '{' to open a block, found '='; write '==' to compare"),
             (4, 9, "unexpected character '!'; write 'not' for '!'"),
             (5, 11, "unexpected character '|'; write 'or' for '||'")],
            id="surrogates and other languages' spellings"),
        pytest.param(
            "let a = ) 9223372036854775808;\nlet b = ) -9223372036854775809 -9223372036854775808;\n"
            "let c = a - 9223372036854775808 - 99999999999999999999;\n",
            [(1, 9, "expected an expression, found ')'"), (1, 11, INT_RANGE),
             (2, 9, "expected an expression, found ')'"), (2, 11, INT_RANGE),
             (3, 13, INT_RANGE), (3, 35, INT_RANGE)],
            id="integers out of range, skipped or not"),
        pytest.param("let a = 1;\nif a == 1 { let b = [a, -a]; }\n", [], id="no error"),
    ],
)
def test_every_syntax_error_of_a_text_in_order(text, expected):
    found = syntax_errors(text, "rules.tav")
    assert [(e.lineno, e.offset, e.msg) for e in found] == expected
    lines = text.split("\n")
    for e in found:
        assert e.filename == "rules.tav"
        assert e.text == lines[e.lineno - 1].replace("\ud800", "\ufffd").replace("\udc00", "\ufffd")
        e.report().encode("utf-8")  # printable
    if expected:
        with pytest.raises(TavSyntaxError) as info:
            parse(text, "rules.tav")
        assert (info.value.lineno, info.value.offset, info.value.msg) == expected[0]
    else:
        parse(text)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("a = b", "expected the end of the expression, found '='; write '==' to compare"),
        ("let = 1", "expected an expression, found 'let'"),
        ("(a", "expected ')' to close the parenthesis, found end of text"),
        ("1 % x", "unexpected character '%'"),
    ],
)
def test_parse_expression_raises_the_first_error(text, message):
    with pytest.raises(TavSyntaxError) as info:
        parse_expression(text)
    assert info.value.msg == message


def test_a_hint_only_where_an_operand_ends():
    # `=` after a keyword or another operator is no comparison meant
    [e] = syntax_errors("let = 1;")
    assert e.msg == "expected a name after 'let', found '='"
    [e] = syntax_errors("let x = a + = 1;")
    assert e.msg == "expected an expression, found '='"
    [e] = syntax_errors("let x = f(a) = [1] = 2;")
    assert e.msg == "expected ';' after the value of 'let', found '='; write '==' to compare"


# ---- tavtext check -----------------------------------------------------------------


def test_check_reports_every_error_of_every_file(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "two.tav").write_text("let a = ;\nlet b = 1 +;\n")
    (tmp_path / "latin1.tav").write_bytes(b"let caf\xe9 = 1;\n")
    (tmp_path / "good.tav").write_text("let a = 1;\n")
    (tmp_path / "last.tav").write_text("let x = a && b;\n")
    status = main(["check", "two.tav", "latin1.tav", "missing.tav", "good.tav", "last.tav"])
    out, err = capsys.readouterr()
    assert (status, out) == (2, "")  # a file could not be read
    lines = err.splitlines()
    assert lines[0::3][:2] == ["two.tav:1:9: " + EXPRESSION, "two.tav:2:12: " + EXPRESSION]
    assert lines[6] == ("tavtext: 'utf-8' codec can't decode byte 0xe9 in position 7: "
                        "invalid continuation byte: 'latin1.tav'")
    assert lines[7] == "tavtext: [Errno 2] No such file or directory: 'missing.tav'"
    assert lines[8:] == ["last.tav:1:11: unexpected character '&'; write 'and' for '&&'",
                         "    let x = a && b;", "              ^"]
    assert main(["check", "two.tav", "good.tav"]) == 1
    assert main(["check", "good.tav"]) == 0


# ---- chains are not nesting ----------------------------------------------------------


def test_long_chains_go_every_way_in_a_child_process():
    # With the default recursion limit: sums and products of 10,000 terms,
    # and/or chains, 1,000 and 10,000 else-if branches and chained
    # conditionals parse, print, dump, load, compile and run; a fault deep
    # in a chain is located at its statement.
    done = run_python(
        """
        import sys
        sys.setrecursionlimit(1000)
        from tavexec import Expr, Statement, Tav
        from tavtext import TavRunError, compile, dump, format_program, load, parse
        N = 10_000
        texts = [
            "let sum = " + " + ".join(str(i) for i in range(N)) + ";",
            "let diff = " + " - ".join(["x"] * N) + ";",
            "let product = " + " * ".join(["1"] * N) + " * x / 2;",
            "let all = " + " and ".join(["x > 0"] * N) + ";",
            "let any = " + " or ".join(["x < 0"] * N) + ";",
            "let pick = " + " else ".join(f"{i} if x == {i}" for i in range(N)) + " else -1;",
        ]
        for n in (1_000, N):
            texts.append("if x == -1 { let branch = -1; }"
                         + "".join(f" else if x == {i} {{ let branch = {i}; }}" for i in range(n))
                         + " else { let branch = null; }")
        tav = Tav()
        tav.run([Statement.let("x", Expr.literal(7))])
        for text in texts:
            tree = parse(text)
            printed = format_program(tree)
            assert parse(printed) == tree and load(dump(tree)) == tree
            if not text.startswith("if"):
                assert printed == text + "\\n"
            compile(tree).run(tav)
            compile(printed).run(tav)
        print(*(tav.get(n) for n in ("sum", "diff", "product", "all", "any", "pick", "branch")))
        fault = "if x == -1 { let y = 1; }" + "".join(
            f"\\nelse if x == {i} {{ let y = {i}; }}" for i in range(10, 1009)) + " else { let y = nothing; }"
        try:
            compile(fault).run(tav)
        except TavRunError as e:
            print(e.lineno, e.offset, e.fault, e.text == fault.splitlines()[-1])
        """
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        f"{sum(range(10_000))} {7 - 7 * 9_999} 3 True False 7 7",
        # "else if x == 1008 { let y = 1008; } else { let y = nothing; }"
        '1000 52 Value cannot be found: S("nothing") True',
    ]


def test_a_chain_that_is_not_flat_is_nesting():
    # a right operand in parentheses, a conditional as the then-part, a block
    # holding more than the else-if: each of these is a level
    deep = f"nesting deeper than {MAX_DEPTH} levels"
    for text in ["let x = " + "a - -(" * (MAX_DEPTH // 2) + "a" + ")" * (MAX_DEPTH // 2) + ";",
                 "let x = " + "(" * MAX_DEPTH + "a" + " if b else c)" * MAX_DEPTH + ";",
                 "if a { } else { let y = 1; " * (MAX_DEPTH - 1) + "}" * (MAX_DEPTH - 1)]:
        assert [e.msg for e in syntax_errors(text)] == [deep]
    # the same shapes as chains, and a conditional in parentheses in the else
    # part of another, are flat
    for text in ["let x = " + "a - " * 5 * MAX_DEPTH + "a;",
                 "let x = " + "(a if b else " * (MAX_DEPTH - 1) + "c" + ")" * (MAX_DEPTH - 1) + ";",
                 "if a { } else { " * (MAX_DEPTH - 1) + "let y = 1; " + "}" * (MAX_DEPTH - 1)]:
        assert syntax_errors(text) == []


def test_text_at_the_nesting_limit_parses_within_400_frames_in_a_child_process():
    done = run_python(
        """
        import inspect, sys
        from tavtext import MAX_NESTING as N, parse
        texts = [
            "let x = " + "(" * (N - 1) + "1" + ")" * (N - 1) + ";",
            "let x = " + "-(" * ((N - 1) // 2) + "a" + ")" * ((N - 1) // 2) + ";",
            "let x = " + "f(" * (N - 1) + "1" + ")" * (N - 1) + ";",
            "if a { } else { " * (N // 2) + "}" * (N // 2),
            "if a { " * (N // 4) + "let x = " + "(" * (N // 2 - 1) + "1" + ")" * (N // 2 - 1) + ";"
            + "}" * (N // 4),
        ]
        sys.setrecursionlimit(len(inspect.stack()) + 400)
        for text in texts:
            try:
                parse(text)
                print("parsed")
            except SyntaxError as e:
                print(e.msg)
        """
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["parsed", "nesting deeper than 100 levels",
                                        "nesting deeper than 100 levels", "parsed", "parsed"]


# ---- callables as functions ------------------------------------------------------------


class Doubler:
    def __call__(self, value):
        return value * 2


@pytest.mark.parametrize(
    ("function", "result"),
    [(min, 1), (len, 3), (str, "[3, 1, 2]"), (functools.partial(max, default=0), 3),
     (Doubler(), [3, 1, 2, 3, 1, 2]), ([].count, 0), (lambda v: sorted(v), [1, 2, 3])],
    ids=["builtin", "len", "class", "partial", "callable object", "bound method", "lambda"],
)
def test_any_callable_works_as_a_function(function, result):
    tav = run("let y = f([3, 1, 2]);", functions={"f": function})
    assert tav.get("y") == result


def test_a_builtin_that_raises_is_a_located_fault(capfd):
    with pytest.raises(TavRunError) as info:
        run("let a = 1;\nlet y = f(a);", functions={"f": min}, filename="m.tav")
    assert (info.value.lineno, info.value.offset) == (2, 9)  # the call
    assert "TypeError(\"'int' object is not iterable\")" in info.value.fault
    capfd.readouterr()


def test_a_function_that_is_not_callable_is_refused():
    with pytest.raises(TypeError) as info:
        run("let y = 1;", functions={"f": 5})
    assert str(info.value) == "the function given for 'f' is not callable: 'int' object"


# ---- errors that travel -----------------------------------------------------------------


def syntax_error():
    return TavSyntaxError("expected an expression, found ';'", "r.tav", 2, 9, "let b = ;")


def run_error():
    return TavRunError('Value cannot be found: S("y")', "r.tav", 3, 5, "    let x = y;\n")


def fields(e):
    names = ("msg", "filename", "lineno", "offset", "text", "end_lineno", "end_offset") \
        if isinstance(e, SyntaxError) else ("fault", "filename", "lineno", "offset", "text")
    return type(e), e.args, str(e), {n: getattr(e, n) for n in names}, getattr(e, "__notes__", None)


@pytest.mark.parametrize("make", [syntax_error, run_error], ids=["syntax", "run"])
@pytest.mark.parametrize(
    "clone",
    [lambda e: pickle.loads(pickle.dumps(e)),
     lambda e: pickle.loads(pickle.dumps(e, protocol=0)),
     copy.copy, copy.deepcopy],
    ids=["pickle", "pickle protocol 0", "copy", "deepcopy"],
)
def test_errors_survive_pickle_and_copy_with_every_field(make, clone):
    e = make()
    e.add_note("while checking the discounts")
    e.extra = "kept"
    twin = clone(e)
    assert twin is not e
    assert fields(twin) == fields(e)
    assert twin.extra == "kept"
    if isinstance(e, TavSyntaxError):
        assert twin.report() == e.report()


def raise_syntax_error(_):
    parse("let a = 1;\nlet b = ;\n", "pool.tav")


def raise_run_error(_):
    run("let a = 1;\nlet b = nothing;\n", filename="pool.tav")


EXPECTED = [(raise_syntax_error, TavSyntaxError, "pool.tav:2:9: " + EXPRESSION),
            (raise_run_error, TavRunError,
             "pool.tav:2:9: nothing is not bound: no field of the record, earlier let or function "
             "gives it")]


@pytest.mark.parametrize(("task", "kind", "where"), EXPECTED, ids=["syntax", "run"])
def test_a_pool_task_raising_the_error_gives_it_to_the_parent(task, kind, where):
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        result = pool.apply_async(task, (None,))
        with pytest.raises(kind) as info:
            result.get(timeout=120)
    assert_located(info.value, where)


@pytest.mark.parametrize(("task", "kind", "where"), EXPECTED, ids=["syntax", "run"])
def test_a_process_pool_executor_task_raising_the_error_gives_it_to_the_parent(task, kind, where):
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        future = pool.submit(task, None)
        with pytest.raises(kind) as info:
            future.result(timeout=120)
    assert_located(info.value, where)


def assert_located(e, where):
    if isinstance(e, TavSyntaxError):
        assert e.report().splitlines()[0] == where
    else:
        assert str(e).splitlines()[0] == where
        assert e.message == where.split(": ", 1)[1]
        assert e.fault == 'Value cannot be found: S("nothing")'  # tavexec's own text
    assert sys.modules["tavtext"]  # the parent's own class
    assert type(e).__module__ == "tavtext.errors"


# ---- any text ---------------------------------------------------------------------------

pieces = st.sampled_from(
    ["let", "if", "else", "fn", "not", "and", "or", "in", "x", "$1", "`n`", "1", "-", "2.5",
     '"s"', "(", ")", "[", "]", "{", "}", ",", ";", "=", "==", "<", "+", "*", "#c\n", "\n",
     "&&", "!", "||", "%", "\ud800", '"\udc00"', '"open', r'"\q"', "`.t`", "1e999",
     "99999999999999999999", "let y = a + b;", "if a { let z = 1; } else if b { }"]
)


@settings(max_examples=300, deadline=None)
@given(st.lists(pieces, max_size=30).map(" ".join))
def test_any_text_has_its_errors_in_order_or_goes_every_way(text):
    found = syntax_errors(text)
    places = [(e.lineno, e.offset) for e in found]
    assert places == sorted(set(places))  # in order, one at each place
    if found:
        with pytest.raises(TavSyntaxError) as info:
            parse(text)
        assert (info.value.lineno, info.value.offset, info.value.msg) == (
            found[0].lineno, found[0].offset, found[0].msg)
        return
    program = parse(text)  # no TreeError nor TypeError for parsed text
    assert load(dump(program)) == program
    assert parse(format_program(program)) == program
    compile(program, functions={"x": abs, "n": abs, 1: abs})


def test_an_else_block_of_one_if_prints_as_else_if_with_its_comments_kept():
    source = ("if a {\n    let x = 1;\n} else # why b\nif b {\n    let x = 2;\n} else {\n"
              "    if c {\n        let x = 3;\n    }  # note c\n    # end of else\n}\n")
    text = format_program(parse(source))
    assert text == ("if a {\n    let x = 1;\n    # why b\n} else if b {\n    let x = 2;\n"
                    "    # note c\n    # end of else\n} else if c {\n    let x = 3;\n}\n")
    assert parse(text) == parse(source) and format_program(parse(text)) == text
