"""Checks before running: tavtext.check, program_names and `tavtext check`
with names, functions and results."""

import json
import pickle

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support import documented_session
from test_text_properties import _without_fn, programs

from tavexec import Expr, Statement, Tav
from tavtext import (
    Finding,
    TavRunError,
    check,
    compile,
    format_program,
    parse,
    program_names,
    run,
    syntax_errors,
)
from tavtext.__main__ import main
from tavtext.tree import Binary, Call, Fn, If, Let, Literal, Name, Program

UNBOUND = "{name} is read here, but it is not given and nothing binds it before"
MAYBE = "{name} may be unbound here: not every path before this read binds it"
NOT_GIVEN = "{name} is called, but no function of that name is given"
INT_FLOAT = ("{op} between {a} and {b} is always {always}: an Int and a Float are never equal "
             "(<= and >= treat them as equal)")
NULL_RIGHT = ("{x} {op} null faults when {x} is {kind}: equality takes the kind of its left value, "
              "and only null compares with null; write null {op} {x}")
NULL_RIGHT_ANY = ("{x} {op} null faults unless {x} is null: equality takes the kind of its left "
                  "value; write null {op} {x}")
MIXED = ("the choices of {word} mix the kinds {kinds}: the value is compared with each of them, "
         "which faults for any value but null")

# (source, names, functions, results) -> [(severity, line, column, message)]
CASES = [
    # names read
    ("let pay = total - 1;", {"total": "int"}, (), None, []),
    ("let pay = totl - 1;", ["total"], (), None,
     [("error", 1, 11, UNBOUND.format(name="totl") + "; did you mean total?")]),
    ("let a = 1;\nlet b = a + x;", [], (), None, [("error", 2, 13, UNBOUND.format(name="x"))]),
    ("let b = later;\nlet latter = 1;", [], (), None,
     [("error", 1, 9, UNBOUND.format(name="later") + "; did you mean latter?")]),
    ("let n = n + 1;", [], (), None, [("error", 1, 9, UNBOUND.format(name="n"))]),
    ("let a = `total price` + $7;", [], (), None,
     [("error", 1, 9, UNBOUND.format(name="`total price`")),
      ("error", 1, 25, UNBOUND.format(name="$7"))]),
    ("if c {\n    let r = 1;\n} else {\n    let r = 2;\n}\nlet s = r;", {"c": "bool"}, (), None, []),
    ("if c {\n    let r = 1;\n}\nlet s = r;", {"c": "bool"}, (), None,
     [("warning", 4, 9, MAYBE.format(name="r"))]),
    ("if c { let r = 1; } else if d { let q = 2; } else { let r = 3; }\nlet s = r + q;",
     ["c", "d"], (), None,
     [("warning", 2, 9, MAYBE.format(name="r")), ("warning", 2, 13, MAYBE.format(name="q"))]),
    ("let a = 1;\r\nlet b = 2;\rlet c = zz;", [], (), None, [("error", 3, 9, UNBOUND.format(name="zz"))]),
    # functions
    ("let cents = round_cents(price);", ["price"], ["round_cents"], None, []),
    ("let cents = round_cent(price);", ["price"], ["round_cents"], None,
     [("error", 1, 13, NOT_GIVEN.format(name="round_cent")
       + "; did you mean round_cents or round?")]),
    ("let cents = price(1);", ["price"], (), None, [("error", 1, 13, NOT_GIVEN.format(name="price"))]),
    ("fn f;\nlet a = f(1);", [], ["f"], None, []),
    ("fn f;\nlet a = f(1);", [], (), None,
     [("error", 1, 1, "expected a function for 'f' in the functions given")]),
    ("let g = f;\nlet a = g(1);", [], ["f"], None, []),
    # results
    ("let a = 1;\nif c { let b = 2; }\n", ["c"], (), ["a", "b", "c", "d", "bb"],
     [("error", 2, 20, "result b is not bound on every path"),
      ("error", 2, 20, "result d is never bound"),
      ("error", 2, 20, "result bb is never bound; did you mean b?")]),
    ("", [], (), ["a"], [("error", 1, 1, "result a is never bound")]),
    # x != null and x == null
    ("let ok = coupon != null;", {"coupon": "str"}, (), None,
     [("error", 1, 17, NULL_RIGHT.format(x="coupon", op="!=", kind="a str"))]),
    ("let ok = coupon == null;", {"coupon": "int"}, (), None,
     [("error", 1, 17, NULL_RIGHT.format(x="coupon", op="==", kind="an int"))]),
    ("let ok = coupon != null;", ["coupon"], (), None,
     [("warning", 1, 17, NULL_RIGHT_ANY.format(x="coupon", op="!="))]),
    ("let ok = f(coupon) != null;", ["coupon"], ["f"], None,
     [("warning", 1, 20, NULL_RIGHT_ANY.format(x="f(coupon)", op="!="))]),
    ("let ok = (a or b) != null;", ["a", "b"], (), None,
     [("error", 1, 19, "!= null faults when the left operand is a bool: equality takes the kind of "
                       "its left value, and only null compares with null; put null on the left")]),
    ("let ok = null != coupon;", {"coupon": "str"}, (), None, []),
    ("let ok = coupon != null;", {"coupon": "null"}, (), None, []),
    # kinds that equality refuses
    ("let ok = tier == 5;", {"tier": "str"}, (), None,
     [("error", 1, 15, "== between a str and an int faults: equality takes the kind of its left value")]),
    ("let ok = tier == \"gold\";", {"tier": "str"}, (), None, []),
    # mixed kinds in `in [...]`
    ("let vip = tier in [\"gold\", 5];", ["tier"], (), None,
     [("error", 1, 16, MIXED.format(word="in", kinds="str and int"))]),
    ("let vip = tier not in [\"gold\", null];", ["tier"], (), None,
     [("error", 1, 20, MIXED.format(word="not in", kinds="str and null"))]),
    ("let vip = tier in [1, 2];", {"tier": "str"}, (), None,
     [("error", 1, 16, "in compares a str with int choices: it faults")]),
    ("let vip = tier in [1.0, 2.0];", {"tier": "int"}, (), None,
     [("warning", 1, 16, "in compares an int with float choices: an Int and a Float are never equal")]),
    ("let vip = tier in [\"gold\", \"silver\"];", {"tier": "str"}, (), None, []),
    ("let vip = tier in [1, 2.5];", ["tier"], (), None, []),
    ("let vip = null in [\"gold\", 5];\nlet v = tier in [1, \"a\"];", {"tier": "null"}, (), None, []),
    # == between an Int and a Float
    ("let even = total == 100;", {"total": "float"}, (), None,
     [("warning", 1, 18, INT_FLOAT.format(op="==", a="a float", b="an int", always="false"))]),
    ("let odd = 1 != 1.0;", [], (), None,
     [("warning", 1, 13, INT_FLOAT.format(op="!=", a="an int", b="a float", always="true"))]),
    ("let t = price * 2;\nlet even = t == 10;", {"price": "float"}, (), None,
     [("warning", 2, 14, INT_FLOAT.format(op="==", a="a float", b="an int", always="false"))]),
    ("let t = x if c else 1.5;\nlet even = t == 10;", {"c": "bool", "x": "int"}, (), None, []),
    ("let even = total <= 100 and total >= 100;", {"total": "float"}, (), None, []),
    ("let even = total == 100.0;", {"total": "float"}, (), None, []),
]


@pytest.mark.parametrize("source, names, functions, results, expected", CASES)
def test_findings(source, names, functions, results, expected):
    found = check(source, names=names, functions=functions, results=results, filename="r.tav")
    assert [(f.severity, f.lineno, f.offset, f.message) for f in found] == expected
    assert all(f.filename == "r.tav" for f in found)


@pytest.mark.parametrize("source, names, values", [
    ("let ok = coupon != null;", {"coupon": "str"}, {"coupon": "SAVE"}),
    ("let vip = tier in [\"gold\", 5];", {"tier": "str"}, {"tier": "gold"}),
    ("let ok = tier == 5;", {"tier": "str"}, {"tier": "gold"}),
    ("let a = 1;\nlet b = a + x;", [], {}),
])
def test_what_check_calls_an_error_faults_at_its_line(source, names, values):
    [finding] = check(source, names=names)
    tav = Tav()
    tav.run([Statement.let(k, Expr.literal(v)) for k, v in values.items()])
    with pytest.raises(TavRunError) as caught:
        run(source, tav)
    assert finding.severity == "error" and caught.value.lineno == finding.lineno


def test_what_check_passes_runs():
    source = ("let ok = null != coupon;\nif ok { let r = 1; } else { let r = 2; }\n"
              "let vip = tier in [\"gold\", \"silver\"];\nlet n = round_cents(r);")
    given = {"coupon": "str", "tier": "str"}
    functions = {"round_cents": lambda x: x * 10}  # the mapping compile takes will do
    assert check(source, names=given, functions=functions, results=["r", "vip", "n"]) == []
    tav = Tav()
    tav.run([Statement.let("coupon", Expr.literal("SAVE")), Statement.let("tier", Expr.literal("x"))])
    run(source, tav, functions=functions)
    assert (tav.get("ok"), tav.get("r"), tav.get("vip"), tav.get("n")) == (True, 1, False, 10)


def test_report_prints_like_a_syntax_error():
    [warning] = check("if c {\n\tlet r = 1;\n}\nlet s = r;", names=["c"], filename="w.tav")
    assert warning.report() == (
        "w.tav:4:9: warning: r may be unbound here: not every path before this read binds it\n"
        "    let s = r;\n            ^")
    source = "let a = ;\nlet b = (1;\nlet c = zz;"
    found = check(source, names=[], filename="s.tav")
    errors = syntax_errors(source, "s.tav")
    assert [f.report() for f in found] == [e.report() for e in errors]
    assert len(found) == 2 and all(f.severity == "error" for f in found)


def test_without_names_functions_or_results_only_syntax_errors():
    assert check("let b = x == 1.0;\nlet c = y in [1, \"a\"];") == []
    assert [f.message for f in check("let a = ;")] == ["expected an expression, found ';'"]
    assert check("let a = x;", names=[]) != []
    assert check("let a = x;", functions=["f"]) != []


def test_a_tree_is_checked_placed_or_as_its_canonical_text():
    tree = parse("# note\nlet a =\n    q + 1;", "p.tav")
    assert [(f.filename, f.lineno, f.offset) for f in check(tree, names=[])] == [("p.tav", 3, 5)]
    built = Program((Let(Name("a"), Binary("!=", Name("q"), Literal(None))),))
    found = check(built, names={"q": "str"}, filename="b.tav")
    assert [(f.filename, f.lineno, f.offset, f.text) for f in found] == [
        ("b.tav", 1, 11, "let a = q != null;")]


def test_long_chains_are_walked_in_loops():
    total = "let s = " + " + ".join(["a"] * 10000) + " + b;"
    assert [(f.lineno, f.offset) for f in check(total, names={"a": "int"})] == [(1, 4 * 10000 + 9)]
    chain = ("if c { let r = 0; }" + "".join(f" else if c {{ let r = {i}; }}" for i in range(3000))
             + " else { let r = 1; }\nlet z = r == 1.0;")
    [finding] = check(chain, names={"c": "bool"}, results=["r", "z"])
    assert (finding.severity, finding.lineno) == ("warning", 2)


def test_bad_arguments():
    with pytest.raises(TypeError, match="names: expected names"):
        check("let a = 1;", names="total")
    with pytest.raises(TypeError, match="functions: a name is a str or an int, got float"):
        check("let a = 1;", functions=[1.5])
    with pytest.raises(ValueError, match=r"names: 'a': expected a kind \(str, int, float, bool, "
                                         r"null, vector, any\), got 'number'"):
        check("let a = 1;", names={"a": "number"})
    with pytest.raises(TypeError, match="expected source text or a Program"):
        check(b"let a = 1;", names=[])


def test_findings_compare_and_pickle():
    f = Finding("warning", "m", "f.tav", 1, 2, "line")
    assert pickle.loads(pickle.dumps(f)) == f


# ---- program_names -------------------------------------------------------------


@pytest.mark.parametrize("source, expected", [
    ("let a = f(b) + a;\nfn g;\nif c { let d = 1; } else { let d = 2; let e = d; }\nlet h = e + d;",
     (("b", "a", "c", "e"), ("a", "g", "d", "h"), ("f", "g"))),
    ("let $3 = `x y`;\nlet z = $3;", (("x y",), ("z",), ())),
    ("", ((), (), ())),
])
def test_program_names(source, expected):
    assert program_names(parse(source)) == expected


# ---- the command line ----------------------------------------------------------


@pytest.fixture
def rules(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "pay.tav").write_text(
        "let pay = total - discount(totl);\nif tier != null {\n    let vip = true;\n}\n")
    (tmp_path / "clean.tav").write_text("let pay = total - discount(total);\n")
    (tmp_path / "maybe.tav").write_text("if c {\n    let r = 1;\n}\nlet s = r;\n")
    (tmp_path / "kinds.json").write_text(json.dumps({"total": "int", "tier": "str"}))
    (tmp_path / "names.json").write_text(json.dumps(["total", "tier", "c"]))
    return tmp_path


def call(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


TOTL = ("pay.tav:1:28: totl is read here, but it is not given and nothing binds it before; "
        "did you mean total?\n    let pay = total - discount(totl);\n"
        "                               ^\n")


def test_cli_names_from_a_json_file_of_kinds(rules, capsys):
    assert call(capsys, "check", "pay.tav", "clean.tav", "--names", "kinds.json",
                "--functions", "discount") == (1, "", TOTL + (
        "pay.tav:2:9: tier != null faults when tier is a str: equality takes the kind of its left "
        "value, and only null compares with null; write null != tier\n"
        "    if tier != null {\n            ^\n"))


def test_cli_names_given_by_name_or_in_a_json_array(rules, capsys):
    warning = ("pay.tav:2:9: warning: tier != null faults unless tier is null: equality takes the "
               "kind of its left value; write null != tier\n    if tier != null {\n            ^\n")
    expected = (1, "", TOTL + warning)
    assert call(capsys, "check", "pay.tav", "--names", "total", "tier", "--functions", "discount") == expected
    assert call(capsys, "check", "pay.tav", "--names", "names.json", "--functions", "discount") == expected


def test_cli_exit_statuses(rules, capsys):
    assert call(capsys, "check", "clean.tav", "--names", "total", "--functions", "discount") == (0, "", "")
    status, out, err = call(capsys, "check", "maybe.tav", "--names", "c")
    assert (status, out) == (0, "") and err.startswith("maybe.tav:4:9: warning: r may be unbound")
    status, out, err = call(capsys, "check", "maybe.tav", "--names", "c", "--results", "r")
    assert (status, out) == (1, "") and err.endswith(
        "maybe.tav:4:11: result r is not bound on every path\n    let s = r;\n              ^\n")
    assert call(capsys, "check", "clean.tav", "--names", "total")[0] == 1  # discount not given
    assert call(capsys, "check", "pay.tav") == (0, "", "")  # syntax errors only
    assert call(capsys, "check", "missing.tav", "clean.tav", "--names", "total",
                "--functions", "discount")[0] == 2


@pytest.mark.parametrize("content, message", [
    ("{not json", "tavtext: bad.json: not JSON: "),
    ("[1]", "tavtext: bad.json: expected names as JSON strings, found 1\n"),
    ('"total"', "tavtext: bad.json: expected a JSON object of names and kinds, or a JSON array of names\n"),
    ('{"total": "number"}', "tavtext: bad.json: 'total': expected a kind (str, int, float, bool, "
                            "null, vector, any), found \"number\"\n"),
    ("[" * 100000, "tavtext: bad.json: nested too deeply to read\n"),
])
def test_cli_a_bad_names_file_exits_2(rules, capsys, content, message):
    (rules / "bad.json").write_text(content)
    status, out, err = call(capsys, "check", "clean.tav", "--names", "bad.json")
    assert (status, out) == (2, "") and err.startswith(message)


def test_cli_a_missing_names_file_exits_2(rules, capsys):
    status, out, err = call(capsys, "check", "clean.tav", "--names", "nowhere.json")
    assert (status, out) == (2, "") and "No such file or directory: 'nowhere.json'" in err


# ---- over generated programs ---------------------------------------------------

_AT_NAME = (" is read here", " may be unbound here", " is called")


@settings(max_examples=150)
@given(programs, st.sets(st.sampled_from(["a", "b", "total"])))
def test_every_finding_points_at_its_token(program, given_names):
    text = format_program(program)
    lines = text.split("\n")
    for f in check(program, names=given_names, functions=["a"], filename="gen.tav"):
        assert f.text == lines[f.lineno - 1]
        at = f.text[f.offset - 1:]
        for cut in _AT_NAME:
            if cut in f.message:
                assert at.startswith(f.message.split(cut)[0])
        if f.message.startswith(("==", "!=", "the choices of", "in ", "not in ")) or " null faults " in f.message:
            assert at.startswith(("==", "!=", "in"))


@settings(max_examples=150)
@given(programs, st.dictionaries(st.sampled_from(["a", "b", "total"]),
                                 st.one_of(st.booleans(), st.integers(-3, 3)), max_size=3))
def test_a_program_without_unbound_findings_finds_every_name(program, inputs):
    program = Program(tuple(map(_without_fn, program.statements)))
    found = check(program, names=list(inputs), functions=["a"])
    tav = Tav()
    tav.run([Statement.let(k, Expr.literal(v)) for k, v in inputs.items()])
    try:
        compile(program, "gen.tav", functions={"a": lambda x: x}).run(tav)
    except TavRunError as e:
        if e.fault.startswith("Value cannot be found"):
            assert any(cut in f.message for f in found for cut in _AT_NAME)


def _fn_names(statements):
    out = []
    for s in statements:
        if type(s) is If:
            out += _fn_names(s.then) + _fn_names(s.otherwise)
        elif type(s) is Fn:
            out.append(s.name.ident)
    return out


@settings(max_examples=150, deadline=None)
@given(programs)
def test_the_names_found_agree_with_the_compiled_program(program):
    # the same names; the text's order (`then if condition`) is not the order of a run
    inputs, _, called = program_names(program)
    fns = dict.fromkeys(_fn_names(program.statements), abs)
    compiled = compile(program, "gen.tav", functions=fns)
    assert set(compiled.inputs) == set(inputs) - set(fns)
    calls = {c.function.ident for c in _calls(program)}
    assert set(compiled.functions) == calls
    assert set(called) == calls | set(fns)  # and the names of fn statements, which need one


def _calls(program):
    work = [e for s in _fn_free(program.statements) for e in s]
    while work:
        e = work.pop()
        if type(e) is Call:
            yield e
        work += [v for v in (getattr(e, f, None) for f in (
            "left", "right", "operand", "item", "then", "condition", "otherwise", "argument"))
                 if v is not None and not isinstance(v, tuple)]
        work += list(getattr(e, "items", ()))


def _fn_free(statements):
    for s in statements:
        if type(s) is Let:
            yield [s.value]
        elif type(s) is If:
            yield [s.condition]
            yield from _fn_free(s.then)
            yield from _fn_free(s.otherwise)


def test_the_documented_session(tmp_path):
    """The `tavtext check` session of docs/text.md, as a shell runs it."""
    got, shown = documented_session(tmp_path, "$ tavtext check pay.tav")
    assert got == shown
