"""Properties of Tav text over generated trees and junk input: printing and
parsing, dumping and loading give back the same tree; any text parses or
raises TavSyntaxError, and any JSON loads or raises TreeError."""

import re
import string

from hypothesis import given, settings
from hypothesis import strategies as st

from tavexec import Expr, Statement, Tav
from tavtext import (
    MAX_DEPTH,
    TavRunError,
    TavSyntaxError,
    TreeError,
    compile,
    dump,
    format_program,
    load,
    parse,
)
from tavtext.grammar import BINARY_OPERATORS, UNARY_OPERATORS
from tavtext.tree import (
    INT_MAX,
    INT_MIN,
    NAME_MAX,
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
)

texts = st.text(st.characters(exclude_categories=("Cs",)), max_size=8)
constants = st.one_of(
    st.none(), st.booleans(), st.integers(INT_MIN, INT_MAX),
    st.floats(allow_nan=False, allow_infinity=False), texts,
)
literals = constants.map(Literal)
names = st.one_of(
    st.integers(0, NAME_MAX),
    st.sampled_from(["a", "b", "total", "let", "x y", "_1", "", "é"]),
    texts.filter(lambda s: not s.startswith(".")),
).map(Name)
# Every operator of the grammar's table, so that a new one is generated too.
ops = st.sampled_from(BINARY_OPERATORS)

expressions = st.recursive(
    st.one_of(literals, names),
    lambda inner: st.one_of(
        st.builds(Unary, st.sampled_from(UNARY_OPERATORS), inner),
        st.builds(Binary, ops, inner, inner),
        st.builds(Conditional, inner, inner, inner),
        st.builds(Member, inner, st.lists(literals, min_size=1, max_size=3).map(tuple), st.booleans()),
        st.builds(Call, names, inner),
        st.lists(inner, max_size=3).map(tuple).map(Vector),
    ),
    max_leaves=12,
)
statements = st.recursive(
    st.one_of(st.builds(Let, names, expressions), st.builds(Fn, names)),
    lambda inner: st.builds(If, expressions, st.lists(inner, max_size=3).map(tuple),
                            st.lists(inner, max_size=3).map(tuple)),
    max_leaves=6,
)
programs = st.lists(statements, max_size=5).map(lambda s: Program(tuple(s)))


@settings(max_examples=150)
@given(programs)
def test_parsing_the_printed_text_gives_back_the_tree(program):
    text = format_program(program)
    assert parse(text) == program
    assert format_program(parse(text)) == text


@settings(max_examples=150)
@given(programs)
def test_loading_the_dumped_json_gives_back_the_tree(program):
    assert load(dump(program)) == program
    assert load(dump(program, indent=2).encode()) == program


def _without_fn(s):
    if type(s) is Fn:
        return Let(s.name, Literal(None))
    if type(s) is If:
        return If(s.condition, tuple(map(_without_fn, s.then)), tuple(map(_without_fn, s.otherwise)))
    return s


def _compiled_on(program, inputs):
    """`program` without its fn statements, an interpreter holding `inputs`,
    and the program compiled with the function `a`."""
    program = Program(tuple(map(_without_fn, program.statements)))
    tav = Tav()
    tav.run([Statement.let(k, Expr.literal(v)) for k, v in inputs.items()])
    return program, tav, compile(program, "gen.tav", functions={"a": lambda x: x})


@settings(max_examples=100)
@given(programs, st.dictionaries(st.sampled_from(["a", "b", "total"]),
                                 st.one_of(st.booleans(), st.integers(-3, 3)), max_size=3))
def test_any_program_runs_or_raises_a_located_fault(program, inputs):
    program, tav, compiled = _compiled_on(program, inputs)
    try:
        compiled.run(tav)
    except TavRunError as e:
        assert type(e.__cause__).__name__ == "FaultException"
        assert e.filename == "gen.tav" and e.lineno >= 1
        assert e.text == format_program(program).split("\n")[e.lineno - 1]


tokens = st.sampled_from(
    ["let", "if", "else", "fn", "not", "and", "or", "in", "x", "$1", "`n`", "1", "-", "2.5",
     '"s"', "(", ")", "[", "]", "{", "}", ",", ";", "=", "==", "<=", "+", "*", "#c\n", "\n", " "]
)


@settings(max_examples=300)
@given(st.one_of(st.text(), st.text(string.printable), st.lists(tokens).map(" ".join)))
def test_any_text_parses_or_raises_the_syntax_error(text):
    try:
        program = parse(text)
    except TavSyntaxError as e:
        assert e.lineno >= 1 and e.offset >= 1
        # CR LF, a lone CR and a lone LF each end a line
        assert e.text == re.split(r"\r\n|\r|\n", text)[e.lineno - 1]
        assert e.report().startswith(f"<text>:{e.lineno}:{e.offset}: {e.msg}")
    else:
        assert parse(format_program(program)) == program


@settings(max_examples=300)
@given(st.one_of(st.text(), st.binary(), st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=6)),
    lambda inner: st.one_of(st.lists(inner, max_size=3),
                            st.dictionaries(st.sampled_from(["kind", "name", "value", "statements", "op"]),
                                            inner, max_size=4)),
).map(lambda v: __import__("json").dumps(v))))
def test_any_json_loads_or_raises_tree_error(text):
    try:
        load(text)
    except TreeError:
        pass


def test_deep_json_is_refused():
    deep = ('{"statements": [{"kind": "let", "name": "x", "value": '
            + '{"kind": "unary", "op": "not", "operand": ' * 300
            + '{"kind": "literal", "value": true}' + "}" * 301 + "]}")
    try:
        load(deep)
    except TreeError as e:
        assert f"nesting deeper than {MAX_DEPTH} levels" in str(e)
    else:
        raise AssertionError("loaded")
    try:
        load("[" * 100_000)
    except TreeError:
        pass
    else:
        raise AssertionError("loaded")


@settings(max_examples=200, deadline=None)
@given(programs, st.dictionaries(st.sampled_from(["a", "b", "total"]),
                                 st.one_of(st.booleans(), st.integers(-3, 3), texts), max_size=3))
def test_a_fault_is_located_at_an_expression_that_alone_faults_the_same_way(program, inputs):
    # Run on an interpreter, a faulting program leaves it as it was when the
    # fault came: the expression it names, evaluated alone there, raises the
    # same fault (or, named for a condition that is not true or false, gives
    # such a value).
    program, tav, compiled = _compiled_on(program, inputs)
    try:
        compiled.run(tav)
    except TavRunError as e:
        node = compiled._source_of(compiled._notes_for(True), e.__cause__.path)
        if type(node) in (Let, If, Fn) or node is None:
            return  # named at a statement: nothing below it faulted
        alone = compile(Program((Let(Name("alone"), node),)), "alone.tav")  # binds nothing else
        condition = e.fault == "Expected deduced condition to be a bool, got other type"
        try:
            alone.run(tav)
        except TavRunError as again:
            assert again.fault == e.fault
        else:
            assert condition
