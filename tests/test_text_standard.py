"""The standard functions and tables in text programs: bound by compile unless
left out, shadowed as any binding is, several arguments written as such,
checked before a run, and their faults in plain words (one row for each fault
of the table in docs/text.md)."""

import itertools
import json
import pickle
import re
from pathlib import Path

import pytest

from tavexec import Expr, Statement, Tav
from tavtext import (
    TavRunError,
    TavSyntaxError,
    check,
    compile,
    dump,
    format_program,
    load,
    parse,
    parse_expression,
    run,
)
from tavtext.__main__ import main
from tavtext.distributed import Rules, evaluate_partition
from tavtext.tree import Call, Literal, Name, Vector

ROOT = Path(__file__).resolve().parent.parent
NOT_BOUND_CALL = "is not bound: no function given, field of the record or earlier let or fn gives it"


def shout(value):
    return f"{value}!"


# ---- binding ------------------------------------------------------------------


def test_compile_binds_the_standard_functions_unless_left_out():
    source = "let r = round_half_up(price, 2);\nlet m = max(a, b, 3);\nlet d = date_text(date(on));"
    record = {"price": 2.675, "a": 1, "b": 7.5, "on": "2024-02-29"}
    assert compile(source).evaluate(record) == (2.68, 7.5, "2024-02-29")
    assert run(source, _record_tav(record)).get("m") == 7.5
    with pytest.raises(TavRunError) as info:
        compile(source, "rules.tav", standard=False).evaluate(record)
    assert info.value.message == f"round_half_up {NOT_BOUND_CALL}"
    with pytest.raises(TypeError, match="standard must be True or False"):
        compile(source, standard=None)


@pytest.mark.parametrize(("source", "record", "functions", "expected"), [
    # a function given, the program's let and a record's field each shadow one
    ("let r = round(2.5);", {}, {"round": shout}, ("2.5!",)),
    ("let count = 3;\nlet r = count + 1;", {}, {}, (3, 4)),
    ("let r = count + 1;", {"count": 7}, {}, (8,)),
    ("let r = upper(s);", {"s": "a", "upper": 1}, {}, TavRunError),
])
def test_a_binding_shadows_a_standard_function(source, record, functions, expected):
    program = compile(source, functions=functions)
    if expected is TavRunError:
        with pytest.raises(TavRunError, match="cannot call upper: it is an Int, 1"):
            program.evaluate(record)
    else:
        assert program.evaluate(record) == expected


def _record_tav(record):
    tav = Tav()
    tav.run([Statement.let(k, Expr.literal(v)) for k, v in record.items()])
    return tav


def test_run_keeps_what_the_interpreter_holds_under_a_standard_name():
    # `count` and `len` are standard functions: the interpreter's values stay
    tav = _record_tav({"count": 5, "len": "mine", "s": "abc"})
    compile("let n = count + 1;\nlet k = lower(upper(s));").run(tav)
    assert (tav.get("n"), tav.get("len"), tav.get("k")) == (6, "mine", "abc")
    # an interpreter given nothing gets the standard functions the program calls
    assert compile("let f = trim;\nlet t = f(\"  x \");").run().get("t") == "x"


def test_tables_are_bound_with_or_without_a_default():
    rates = {"gold": 0.1, "silver": 0.05}
    program = compile("let r = tier_rate(tier);\nlet v = vat(country);", "rules.tav",
                      tables={"tier_rate": (rates, 0.0), "vat": {"FR": 0.2, 1: 0.5}})
    assert program.evaluate({"tier": "gold", "country": "FR"}) == (0.1, 0.2)
    assert program.evaluate({"tier": "tin", "country": 1}) == (0.0, 0.5)
    with pytest.raises(TavRunError) as info:
        program.evaluate({"tier": "gold", "country": 1.0})
    assert (info.value.lineno, info.value.offset) == (2, 9)
    assert info.value.fault == "no entry for 1.0 in table vat"
    assert info.value.message == "vat of country (a Float, 1.0): no entry for 1.0 in table vat"
    # the tables are copied when compiled; they are neither inputs nor lost by run()
    rates["gold"] = 9.0
    assert program.evaluate({"tier": "gold", "country": "FR"}) == (0.1, 0.2)
    assert program.inputs == ("tier", "country")
    assert program.run(_record_tav({"tier": "silver", "country": "FR"})).get("r") == 0.05


def test_a_table_shadows_a_standard_function_of_its_name():
    assert compile("let r = round(x);", tables={"round": {1: "one"}}).evaluate({"x": 1}) == ("one",)


@pytest.mark.parametrize(("tables", "functions", "error", "text"), [
    ({"t": {}}, {"t": abs}, ValueError, "'t' is given both as a function and as a table"),
    ([("t", {})], {}, TypeError, "tables must be a mapping of names to tables, not list"),
    ({"t": [("a", 1)]}, {}, TypeError, "the table given for 't' must be a mapping"),
    ({"t": ({}, 1, 2)}, {}, TypeError, "the table given for 't' must be a mapping"),
    ({1.5: {}}, {}, TypeError, "a table's name is a str or an int, not float"),
    ({"t": {(1,): 2}}, {}, TypeError, "a table's key must be None, a bool, an int, a float or a str"),
    ({"t": {"a": object()}}, {}, TypeError, "object"),
])
def test_tables_refused_whole_at_compile(tables, functions, error, text):
    with pytest.raises(error, match=re.escape(text)):
        compile("let r = t(1);", functions=functions, tables=tables)


# ---- several arguments ----------------------------------------------------------


@pytest.mark.parametrize(("text", "tree", "canonical"), [
    ("f(a, b)", Call(Name("f"), Vector((Name("a"), Name("b")))), "f(a, b)"),
    ("f([a, b])", Call(Name("f"), Vector((Name("a"), Name("b")))), "f(a, b)"),
    ("f(1, [2], g(3, 4))", Call(Name("f"), Vector((Literal(1), Vector((Literal(2),)),
                                                    Call(Name("g"), Vector((Literal(3), Literal(4))))))),
     "f(1, [2], g(3, 4))"),
    ("f([a])", Call(Name("f"), Vector((Name("a"),))), "f([a])"),
    ("f([])", Call(Name("f"), Vector(())), "f([])"),
    ("f((a))", Call(Name("f"), Name("a")), "f(a)"),
    ("f([[a, b]])", Call(Name("f"), Vector((Vector((Name("a"), Name("b"))),))), "f([[a, b]])"),
])
def test_several_arguments_are_one_vector(text, tree, canonical):
    assert parse_expression(text) == tree
    program = parse(f"let r = {text};")
    printed = format_program(program)
    assert printed == f"let r = {canonical};\n"
    assert parse(printed) == program == load(dump(program))
    assert format_program(parse(printed)) == printed


@pytest.mark.parametrize(("source", "column", "message"), [
    ("let r = f(1 2);", 13, "expected ',' or ')' after an argument of the call, found '2'"),
    ("let r = f(1, );", 14, "expected an expression, found ')'"),
    ("let r = f(1,, 2);", 13, "expected an expression, found ','"),
    ("let r = f();", 11, "expected an expression, found ')'"),
])
def test_argument_lists_refused(source, column, message):
    with pytest.raises(TavSyntaxError) as info:
        parse(source)
    assert (info.value.offset, info.value.msg) == (column, message)


def test_a_fault_in_an_argument_is_placed_at_it():
    with pytest.raises(TavRunError) as info:
        compile("let r = max(1,\n  x * 2);").evaluate({"x": "s"})
    assert (info.value.lineno, info.value.offset) == (2, 5)


# ---- check --------------------------------------------------------------------

# (source, the messages of check given the name x)
CHECKED = [
    ("let r = round(1, 2, 3);", ["round is given 3 arguments, but it takes 1 or 2 arguments"]),
    ("let r = mod(5);", ["mod is given 1 argument, but it takes 2 arguments"]),
    ("let r = upper(x, 1);", ["upper is given 2 arguments, but it takes 1 argument"]),
    ("let r = substring(\"abc\");",
     ["substring is given 1 argument, but it takes 2 or 3 arguments"]),
    ('let r = round("x", 1);', ['round needs a number as its first argument, not "x" (a str)']),
    ("let r = add_months(x, 1.5);",
     ["add_months needs an int as its second argument, not 1.5 (a float)"]),
    ("let r = len(5);", ["len needs a str or a vector as its argument, not 5 (an int)"]),
    ("let r = min(5);", ["min needs a vector as its argument, not 5 (an int)"]),
    ('let r = max(1, "a");', ['max needs a number as its second argument, not "a" (a str)']),
    ("let r = trim(null);", ["trim needs a str as its argument, not null"]),
    ("let r = contains(1, x);", ["contains needs a str or a vector as its first argument, "
                                 "not 1 (an int)"]),
    ("let r = rond(x);",
     ["rond is called, but no function of that name is given; did you mean round?"]),
    ("let r = tier_rat(x);",
     ["tier_rat is called, but no function of that name is given; did you mean tier_rate?"]),
    # what can be right is not reported: a vector as the one argument, null
    # for the end of substring, a value that may be a vector, any value
    ("let r = sum(1, 2, 3) + len(x, x) + min([1, 2]);", []),
    ('let r = substring("abc", 1, null);', []),
    ("let r = round(x) + max(x) + coalesce(5) + is_null(1, 2);", []),
    ("let r = tier_rate(1, 2);", []),
    # a binding of the program or a declared name shadows the standard one
    ("let r = mod(5);\nlet mod = 1;", []),
    ("let r = date(1, 2);", []),
]


@pytest.mark.parametrize(("source", "messages"), CHECKED, ids=[c[0] for c in CHECKED])
def test_check_knows_the_standard_functions(source, messages):
    found = check(source, names={"x": "any", "date": "any"}, tables=["tier_rate"],
                  functions=["unused"])
    assert [f.message for f in found] == messages


def test_check_places_argument_findings_and_leaves_them_out_on_request():
    found = check('let r = round(\n  "x", 1);', names=[])
    assert [(f.lineno, f.offset) for f in found] == [(2, 3)]
    # without the standard functions a call of one is a function not given
    found = check("let r = round(1, 2, 3);", names=[], standard=False)
    assert [f.message for f in found] == [
        "round is called, but no function of that name is given"]
    # a function given of the same name is the one called: nothing is said
    assert check("let r = round(1, 2, 3);", functions=["round"]) == []


@pytest.mark.parametrize("source", ["fn round;\nlet r = round(1.5);", "fn rate;\nlet r = rate(1);"])
def test_check_reports_a_fn_of_a_standard_function_or_a_table(source):
    # `fn` binds a function given to compile: neither kind of name is one
    found = check(source, names=[], tables=["rate"])
    name = source[3:source.index(";")]
    assert [(f.lineno, f.message) for f in found] == [
        (1, f"expected a function for {name!r} in the functions given")]
    with pytest.raises(TavSyntaxError, match=re.escape(found[0].message)):
        compile(source, tables={"rate": {}})


def test_check_reports_only_what_faults():
    """Every call of a standard function with literal arguments that check
    reports faults when it runs: none of its findings is a false alarm."""
    from tavtext.checks import standard_shapes

    pool = ["1", "2.5", '"a"', "true", "null", "[1]"]
    reported = 0
    for name in sorted(standard_shapes()):
        for count in (1, 2, 3):
            for args in itertools.product(pool, repeat=count):
                source = f"let r = {name}({', '.join(args)});"
                if not check(source, names=[]):
                    continue
                reported += 1
                with pytest.raises(TavRunError):
                    compile(source).evaluate({})
    assert reported > 1000  # the grid does reach the checks


# ---- faults in plain words ---------------------------------------------------------


def _documented_rows():
    """(source, fault, message) of each row of the table of standard
    functions' faults in docs/text.md."""
    text = (ROOT / "docs" / "text.md").read_text(encoding="utf-8")
    start = text.index("| Call | Fault | In plain words |")
    rows = []
    for line in text[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        source, fault, message = (c.strip("`").replace(r"\|", "|") for c in cells)
        rows.append(pytest.param(source, fault, message, id=source))
    return rows


DOCUMENTED = _documented_rows()


def test_every_standard_fault_of_the_reference_has_a_row():
    reference = (ROOT / "docs" / "reference.md").read_text(encoding="utf-8")
    table = reference[reference.index("### Faults of the standard functions"):]
    examples = re.findall(r"^\| .* \| `([^`]*)` \|$", table, re.M)
    # the reference writes its examples as Python does
    as_text = {e.replace("None", "null").replace("True", "true").replace("2 ** 62", str(2**62))
               for e in examples}
    assert len(as_text) > 40
    assert as_text <= {row.values[0] for row in DOCUMENTED}


@pytest.mark.parametrize(("source", "fault", "message"), DOCUMENTED)
@pytest.mark.parametrize("how", ["evaluate", "run"])
def test_each_standard_fault_in_plain_words(source, fault, message, how):
    record = {"x": float("nan"), "s": "a,b", "v": [1, 2]}
    program = compile(f"let r = {source};", "rules.tav", tables={"vat": {"FR": 0.2}})
    with pytest.raises(TavRunError) as info:
        if how == "run":
            program.run(_record_tav(record))
        else:
            program.evaluate(record)
    e = info.value
    assert (e.fault, e.message) == (fault, message)
    assert (e.lineno, e.offset) == (1, 9)
    assert e.__cause__ is not None and str(e.__cause__) == fault


def test_faults_of_long_and_unshown_arguments():
    program = compile("let r = get(v, 500) + lower(w);", "rules.tav")
    with pytest.raises(TavRunError) as info:
        program.evaluate({"v": list(range(100)), "w": 1})
    # a vector of 100 items is not shown: its text stands alone
    assert info.value.message == ("get of v and 500 (an Int): get: index 500 is out of range "
                                  "for a Vector of 100 items")
    with pytest.raises(TavRunError) as info:
        program.evaluate({"v": [1], "w": ["x" * 300]})
    assert info.value.message == "get of v (a Vector, [1]) and 500 (an Int): get: index 500 is " \
                                 "out of range for a Vector of 1 item"


# ---- command line and rules elsewhere -----------------------------------------------


@pytest.fixture
def tables_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rules.tav").write_text(
        "let rate = tier_rate(tier);\nlet net = round_half_up(price * (1 - rate), 2);\n")
    (tmp_path / "tables.json").write_text(json.dumps({"tier_rate": [{"gold": 0.1}, 0.0]}))
    (tmp_path / "in.jsonl").write_text('{"tier": "gold", "price": 10.005}\n'
                                       '{"tier": "new", "price": 2.675}\n')
    return tmp_path


def test_run_binds_the_tables_of_a_file(tables_file, capsys):
    assert main(["run", "rules.tav", "--input", "in.jsonl", "--tables", "tables.json"]) == 0
    assert capsys.readouterr().out == ('{"rate": 0.1, "net": 9.0}\n'
                                       '{"rate": 0.0, "net": 2.68}\n')
    assert main(["run", "rules.tav", "--input", "in.jsonl", "--tables", "tables.json",
                 "--no-standard"]) == 1
    err = capsys.readouterr().err
    assert f"rules.tav:2:11: round_half_up {NOT_BOUND_CALL}" in err


@pytest.mark.parametrize(("content", "error"), [
    ("[1]", "tables.json: expected a JSON object of table names and tables"),
    ('{"t": 1}', "tables.json: 't': expected a table: a JSON object of keys and values, or a "
                 "pair [object, default]"),
    ('{"t": [{"a": 1}]}', "tables.json: 't': expected a table"),
    ('{"t": {"a": {"b": 1}}}', "tables.json: a table cannot be bound: "),
    ("{", "tables.json: not JSON: "),
])
def test_run_refuses_a_tables_file(tables_file, capsys, content, error):
    (tables_file / "tables.json").write_text(content)
    assert main(["run", "rules.tav", "--input", "in.jsonl", "--tables", "tables.json"]) == 2
    captured = capsys.readouterr()
    assert captured.err.startswith(f"tavtext: {error}") and captured.out == ""


def test_check_command_knows_tables_and_the_standard_functions(tables_file, capsys):
    assert main(["check", "rules.tav", "--names", "tier", "price", "--tables",
                 "tables.json"]) == 0
    assert main(["check", "rules.tav", "--names", "tier", "price"]) == 1
    assert "tier_rate is called, but no function" in capsys.readouterr().err
    assert main(["check", "rules.tav", "--names", "tier", "price", "--tables", "tables.json",
                 "--no-standard"]) == 1
    assert "round_half_up is called, but no function" in capsys.readouterr().err


def test_rules_carry_tables_as_plain_data():
    rules = Rules("let rate = tier_rate(tier);\nlet net = round_half_up(price * (1 - rate), 2);",
                  tables={"tier_rate": ({"gold": 0.1, 1: 0.5}, 0.0)})
    copy = pickle.loads(pickle.dumps(rules))
    assert copy == rules and copy.key == rules.key
    records = [{"tier": "gold", "price": 10.005}, {"tier": 1.0, "price": 2.675}]
    assert evaluate_partition(records, copy) == [(0.1, 9.0), (0.0, 2.68)]
    # the key tells tables apart by their keys' kinds, and standard by its value
    other = Rules(rules.source, tables={"tier_rate": ({"gold": 0.1, 1.0: 0.5}, 0.0)})
    assert other.key != rules.key and other != rules
    assert Rules(rules.source, tables=rules.tables, standard=False).key != rules.key
    with pytest.raises(TypeError, match="the table given for 't' must be a mapping"):
        Rules("let r = 1;", tables={"t": [1]})
    left_out = Rules(rules.source, tables=rules.tables, standard=False)
    faults = evaluate_partition(records, left_out)
    assert [e.message for e in faults] == [f"round_half_up {NOT_BOUND_CALL}"] * 2


def test_rules_with_tables_over_a_data_frame():
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    rules = Rules("let rate = tier_rate(tier);", tables={"tier_rate": ({"gold": 0.1}, 0.0)})
    frame = evaluate_partition(pd.DataFrame({"tier": ["gold", "tin"]}), rules)
    assert frame["rate"].tolist() == [0.1, 0.0]
