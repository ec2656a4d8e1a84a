"""Compiling and running Tav text: each convenience against the Python
expression it mirrors, its faults, temporaries, evaluation order, and faults
located at the statement that raised them."""

import copy
import operator
import pickle

import pytest
from hypothesis import given
from hypothesis import strategies as st

from support import FaultException, FloatSub, StrSub
from tavexec import Expr, Statement, Tav
from tavtext import TavRunError, TavSyntaxError, compile, parse, run
from tavtext.tree import INT_MAX, INT_MIN

ints = st.integers(INT_MIN, INT_MAX)
bools = st.booleans()


def value(expr, **names):
    tav = Tav()
    tav.run([Statement.let(k, Expr.literal(v)) for k, v in names.items()])
    run(f"let r = {expr};", tav)
    return tav.get("r")


@pytest.mark.parametrize(
    ("text", "mirror"),
    [("a != b", operator.ne), ("a <= b", operator.le), ("a >= b", operator.ge),
     ("a < b", operator.lt), ("a > b", operator.gt), ("a == b", operator.eq)],
)
@given(a=ints, b=ints)
def test_comparisons_of_ints_agree_with_python(text, mirror, a, b):
    assert value(text, a=a, b=b) is mirror(a, b)


@pytest.mark.parametrize(
    ("text", "mirror"),
    [("a and b", lambda a, b: a and b), ("a or b", lambda a, b: a or b),
     ("not a", lambda a, b: not a), ("a if b else not a", lambda a, b: a if b else not a)],
)
@given(a=bools, b=bools)
def test_logic_on_booleans_agrees_with_python(text, mirror, a, b):
    assert value(text, a=a, b=b) is mirror(a, b)


@given(a=st.integers(INT_MIN + 1, INT_MAX), choices=st.lists(ints, min_size=1, max_size=4))
def test_membership_of_ints_agrees_with_python(a, choices):
    listed = ", ".join(map(str, choices))
    assert value(f"a in [{listed}]", a=a) is (a in choices)
    assert value(f"a not in [{listed}]", a=a) is (a not in choices)
    assert value(f"-a in [{listed}]", a=a) is (-a in choices)


@given(a=st.integers(INT_MIN + 1, INT_MAX))
def test_unary_minus_of_ints_agrees_with_python(a):
    assert value("-a", a=a) == -a


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("-a", INT_MIN),  # wraps at 64 bits, like every Int operation
        ("-f", -0.0),
        ("1 <= 1.0", True),  # an Int and a Float of one value are neither less nor greater
        ("1 != 1.0", True),  # ... nor equal
        ("1 in [1.0, 2]", False),
        ("null in [1, null]", True),
        ("\"b\" in [\"a\", \"b\"]", True),
        ("[1, 2] == [1, 2]", True),
        ("7 / 2 * 2 + 7 - 7 / 2 * 2", 7),
        ("1 if true else f(1)", 1),
        ("false and f(1)", False),  # short-circuits: f is not even bound
        ("true or f(1)", True),
        ("\"x\" + \"y\" if 1 > 0 else null", "xy"),
    ],
)
def test_exact_results(text, expected):
    got = value(text, a=INT_MIN, f=0.0)
    assert type(got) is type(expected) and got == expected
    if isinstance(expected, float):
        assert str(got) == str(expected)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("1 and true", "Expected deduced condition to be a bool, got other type"),
        ("true and 1", "Expected deduced condition to be a bool, got other type"),
        ("false or null", "Expected deduced condition to be a bool, got other type"),
        ("1 if 1 else 2", "Expected deduced condition to be a bool, got other type"),
        ("not 1", "The not expression must be used on a boolean value"),
        ("\"a\" <= \"b\"", "Both left-hand and right-hand side values must be a number"),
        ("1 != null", "Expected other item to be Value::Number"),
        ("1 in [1, \"a\"]", "Expected other item to be Value::Number"),  # every choice is compared
        ("-\"a\"", "Binary operator for unknown type"),
        ("-null", "Binary operator for unknown type"),
    ],
)
def test_faults_of_conveniences(text, message):
    with pytest.raises(TavRunError) as info:
        run(f"let r = {text};")
    assert info.value.fault == message
    assert type(info.value.__cause__) is FaultException
    assert str(info.value.__cause__) == message


def test_temporaries_show_under_reserved_names():
    tav = run("let r = a if c else b;\nlet s = c and c;", functions={},
              tav=_bound(a=1, b=2, c=True))
    assert tav.get(".t1") == 1 and tav.get(".t2") is True
    assert 'S(".t1"): Number(Int(1))' in repr(tav)


def test_operands_are_evaluated_left_to_right_once():
    calls = []

    def log(x):
        calls.append(x)
        return x

    tav = run("let r = log(1) + (log(2) if log(true) else 0) + log(3) * (log(4) if log(false) else 5);",
              functions={"log": log})
    assert tav.get("r") == 1 + 2 + 3 * 5
    assert calls == [1, True, 2, 3, False]
    calls.clear()
    run("let r = log(7) in [1, 7];", functions={"log": log})
    assert calls == [7]


def test_the_compiled_program_matches_the_builders():
    program = compile("let x = a + 1;\nif x > 2 { let y = 1; } else { let y = 2; }")
    tav = program.run(_bound(a=5))
    assert (tav.get("x"), tav.get("y")) == (6, 1)
    assert len(program.statements) == 2


def test_functions_are_bound_at_each_run_and_fn_rebinds():
    program = compile("let a = f(1);\nfn g;\nlet b = g(2);", functions={"f": lambda x: x + 1, "g": lambda x: x * 10})
    tav = program.run()
    assert (tav.get("a"), tav.get("b")) == (2, 20)
    with pytest.raises(TavSyntaxError) as info:
        compile("let a = 1;\n  fn h;", "r.tav", functions={"f": lambda x: x})
    assert (info.value.lineno, info.value.offset, info.value.msg) == (
        2, 3, "expected a function for 'h' in the functions given")


def _bound(**names):
    tav = Tav()
    tav.run([Statement.let(k, Expr.literal(v)) for k, v in names.items()])
    return tav


RULES = """\
let subtotal = price * qty;
let shipping = 0 if subtotal >= 100 else 5;
if country in ["DE", "FR"] {
    let vat = subtotal * 20 / 100;
    let label = "eu" + vat;
} else {
    let vat = 0;
}
let total = subtotal + shipping + vat;
"""


@pytest.mark.parametrize(
    ("inputs", "line", "column", "text", "fault", "message"),
    [
        # the name, the operator, the `in` whose comparison faulted
        ({"price": 2, "qty": 3}, 3, 4, 'if country in ["DE", "FR"] {', 'Value cannot be found: S("country")',
         "country is not bound: no field of the record, earlier let or function gives it"),
        ({"price": 2, "qty": 3, "country": "DE"}, 5, 22, '    let label = "eu" + vat;',
         "Binary operator for unknown type",
         'cannot add "eu" and vat (an Int, 1): + needs two numbers, or two Strings'),
        ({"price": "2", "qty": 3}, 1, 22, "let subtotal = price * qty;", "Binary operator for unknown type",
         'cannot multiply price (a String, "2") and qty (an Int, 3): * needs two numbers'),
        ({"price": 2.5, "qty": 1.0, "country": 1}, 3, 12, 'if country in ["DE", "FR"] {',
         "Expected other item to be Value::Number",
         'cannot compare country (an Int, 1) with the choice "DE": in compares its item with each '
         "choice by ==, which needs a number on both sides; give choices of one kind, the item's"),
    ],
)
def test_faults_name_the_innermost_expression(inputs, line, column, text, fault, message):
    program = compile(RULES, "order.tav")
    tav = _bound(**inputs)
    with pytest.raises(TavRunError) as info:
        program.run(tav)
    e = info.value
    assert (e.filename, e.lineno, e.offset, e.text, e.fault, e.message) == (
        "order.tav", line, column, text, fault, message)
    assert str(e) == f"order.tav:{line}:{column}: {message}\n    {text}\n    {' ' * (column - 1)}^"
    assert type(e.__cause__) is FaultException
    assert isinstance(e, Exception)


def test_faults_after_calls_and_rebinding_are_located():
    source = "let n = n + 1;\nlet m = check(n);\nlet n = n + 1;\nlet k = n / zero;\nlet z = 0;"
    program = compile(source, functions={"check": lambda x: x})
    tav = _bound(n=1, zero=0)
    with pytest.raises(TavRunError) as info:
        program.run(tav)
    assert info.value.lineno == 4 and info.value.fault == "attempt to divide by zero"
    assert tav.get("n") == 3  # the statements before the fault ran exactly once

    def fail(x):
        raise ValueError("no")

    with pytest.raises(TavRunError) as info:
        run("let a = 1;\nif a > 0 {\n    let b = fail(a);\n}", functions={"fail": fail})
    assert (info.value.lineno, info.value.offset) == (3, 13)  # the call
    assert info.value.fault.startswith("Failed while executing Python function with Tav: ")


@pytest.mark.parametrize("condition", ["[f]", "f", "[1, [f]] if true else false"])
def test_a_condition_that_python_cannot_read_is_located_at_its_if(condition):
    # locating the fault reads the condition back, and a function cannot be
    source = f"let b = 1;\nif {condition} {{\n    let c = 2;\n}}\nlet d = 3;"
    with pytest.raises(TavRunError) as info:
        run(source, functions={"f": lambda x: x})
    e = info.value
    assert (e.lineno, e.fault) == (2, "Expected deduced condition to be a bool, got other type")
    assert type(e.__cause__) is FaultException


@pytest.mark.parametrize("source, line, column, shown", [
    ("if 1 {\n}", 1, 4, "1"),
    ("if false {} else if 3 {}", 1, 21, "3"),
    ("let r = 1 if 3 else 2;", 1, 14, "3"),
    ("let r = 1 if null else 2;", 1, 14, "null"),
    ('let a = true;\nlet b = a and "s";', 2, 15, '"s"'),
    ("let a = false;\nlet b = a or 2.5;", 2, 14, "2.5"),
    ("let a = 1;\nif a {}", 2, 4, "a (an Int, 1)"),
], ids=["if", "else if", "conditional", "null", "and", "or", "name"])
def test_a_condition_that_is_not_a_boolean_is_placed_at_itself(source, line, column, shown):
    with pytest.raises(TavRunError) as info:
        run(source, filename="c.tav")
    e = info.value
    assert (e.lineno, e.offset) == (line, column)
    assert e.message == f"the condition must be true or false, not {shown}"
    assert str(e).startswith(f"c.tav:{line}:{column}: the condition must be")
    # The cause, tavexec's fault, does not pickle (its class cannot be
    # imported), and the pickling helpers some libraries install (Dask's,
    # once imported) would take it along: the error alone is pickled.
    e.__cause__ = e.__context__ = None
    for twin in (pickle.loads(pickle.dumps(e)), copy.copy(e), copy.deepcopy(e)):
        assert (str(twin), twin.message) == (str(e), e.message)


def test_a_tree_without_source_is_located_in_its_canonical_text():
    tree = parse("let a = 1;    let b = a + x;")
    bare = type(tree)(tree.statements)
    with pytest.raises(TavRunError) as info:
        compile(bare, "stored").run()
    assert (info.value.filename, info.value.lineno, info.value.text) == ("stored", 2, "let b = a + x;")


@pytest.mark.parametrize(
    ("source", "inputs", "line"),
    [
        # x is rebound after being read: a replay seeded with its new value
        # would blame line 1
        ("let y = 10 / x;\nlet x = 0;\nlet w = 1 / x;", {"x": 5}, 3),
        ("let y = 10 / x;\nlet x = 0;\nlet w = 1 / x;", {"x": 0}, 1),
        # x possibly bound by an if, then read
        ("if flag { let x = 10; }\nlet y = x + 1;\nlet z = y / zero;", {"flag": True, "zero": 0}, 3),
        ("if flag { let x = 10; }\nlet y = x + 1;\nlet z = y / zero;", {"flag": False, "zero": 0}, 2),
        ("if flag { let x = 10; }\nlet y = x + 1;\nlet z = y / zero;",
         {"flag": False, "zero": 0, "x": 1}, 3),
        # a self-update ends its group
        ("let n = n + 1;\nlet n = n + 1;\nlet m = n / k;", {"n": 1, "k": 0}, 3),
        ("let n = n + 1;\nif n > 1 { let n = n * 2; let q = n / k; }", {"n": 1, "k": 0}, 2),
    ],
)
def test_located_line_is_exact_whatever_the_program_rebinds(source, inputs, line):
    program = compile(source)
    for _ in range(2):  # a compiled program keeps nothing from one run to the next
        tav = _bound(**inputs)
        with pytest.raises(TavRunError) as info:
            program.run(tav)
        assert info.value.lineno == line, info.value


def test_fault_class_is_found_once_without_a_report(capfd):
    from tavexec import Tav
    from tavtext import fault_class

    found = fault_class()
    assert (found.__module__, found.__name__, found.__bases__) == (
        "tavcore", "FaultException", (BaseException,))
    assert fault_class() is found
    assert capfd.readouterr().err == ""
    with pytest.raises(found):
        Tav().get("unbound")


@pytest.mark.parametrize("value", [FloatSub(1.5), True, 7, "s", StrSub("s")], ids=repr)
def test_a_literal_of_a_subclass_is_refused_by_the_check_or_runs(value):
    from tavtext import TreeError, format_program
    from tavtext.tree import Let, Literal, Name, Program

    program = Program((Let(Name("a"), Literal(value)),))
    if type(value) is FloatSub:
        with pytest.raises(TreeError, match="got FloatSub"):
            compile(program)
        with pytest.raises(TreeError, match="got FloatSub"):
            format_program(program)
    else:
        assert compile(program).run().get("a") == value


def test_a_statement_added_by_hand_to_a_parsed_program_runs_and_is_located():
    import dataclasses

    from tavtext.tree import Let, Literal, Name

    parsed = parse("let a = 1;\nlet b = a + 1;\n")
    added = Let(Name("c"), Name("missing"))
    program = dataclasses.replace(parsed, statements=(*parsed.statements, added))
    with pytest.raises(TavRunError) as info:
        compile(program).run()
    assert (info.value.lineno, info.value.text) == (3, "let c = missing;")
    fine = dataclasses.replace(parsed, statements=(*parsed.statements, Let(Name("c"), Literal(2))))
    assert compile(fine).run().get("c") == 2


def test_a_parsed_program_is_located_in_its_own_layout():
    source = "let a = 1;\n\n\n   let b = [a,\n      missing];\n"
    for program in (source, parse(source, "rules.tav")):
        with pytest.raises(TavRunError) as info:
            compile(program, "rules.tav").run()
        assert (info.value.lineno, info.value.offset, info.value.text) == (5, 7, "      missing];")


def test_the_text_edges_in_a_child_process():
    # Line ends, surrogates, leading zeros, float subclasses and hand-made
    # statements, each as a fresh process meets them.
    from support import finished

    lines = finished(
        r"""
        import dataclasses
        from tavtext import TavRunError, TavSyntaxError, TreeError, compile, format_program, parse
        from tavtext.tree import Let, Literal, Name, Program

        cr = parse("let a = 1;  # checked by finance\rlet approved = false;\r")
        print(len(cr.statements), repr(format_program(cr)))
        try:
            parse('let s = "\ud800";')
        except TavSyntaxError as e:
            print(e.lineno, e.offset, e.msg)
        print(compile("let a = 0000000000000000000000000000001;").run().get("a"))
        try:
            compile(Program((Let(Name("f"), Literal(type("F", (float,), {})(1.5))),)))
        except TreeError as e:
            print("TreeError")
        parsed = parse("let a = 1;\n")
        added = dataclasses.replace(parsed, statements=(*parsed.statements, Let(Name("b"), Name("c"))))
        try:
            compile(added).run()
        except TavRunError as e:
            print(e.lineno, e.text)
        """,
        env={"TAVEXEC_REPORT": "0"},
    )
    assert lines == ["2 'let a = 1;  # checked by finance\\nlet approved = false;\\n'",
                     "1 10 unexpected character U+D800", "1", "TreeError", "2 let b = c;"]
