"""The twelve builders and the argument binding shared by every method."""

import functools
import gc
import sys

import pytest

from support import (
    Expr,
    Statement,
    Tav,
    IDENT_ENUM,
    STR_REFUSAL,
    VALUE_ENUM,
    BadStr,
    AsFloat,
    Index,
    ListFailingAtTheEnd,
    ListWithBadIter,
    Seq,
    StrSub,
    argument_refusal,
    check_message,
    evaluate,
    lit,
    utf8_error,
)

X = Expr.literal(1)
B = Expr.literal(True)
S = Statement.let("s", Expr.literal(1))


def f(v):
    return v


def _bound_getter():
    t = Tav()
    t.run([Statement.let(0, Expr.literal(1))])
    return t.get


# name, callable, parameter names, valid arguments in parameter order
METHODS = [
    ("Statement.let", Statement.let, ["ident", "pxpr"], ["x", X]),
    ("Statement.if_", Statement.if_, ["pxpr", "then", "otherwise"], [B, [S], []]),
    ("Statement.fn", Statement.fn, ["ident", "item"], ["f", f]),
    ("Expr.literal", Expr.literal, ["value"], [1]),
    ("Expr.ident", Expr.ident, ["id"], ["x"]),
    ("Expr.binary_op", Expr.binary_op, ["a", "o", "b"], [X, "+", X]),
    ("Expr.equals", Expr.equals, ["a", "b"], [X, X]),
    ("Expr.not_", Expr.not_, ["item"], [B]),
    ("Expr.greater_than", Expr.greater_than, ["a", "b"], [X, X]),
    ("Expr.less_than", Expr.less_than, ["a", "b"], [X, X]),
    ("Expr.call", Expr.call, ["ident", "args"], ["f", X]),
    ("Expr.vector", Expr.vector, ["items"], [[X]]),
    ("Tav.__new__", Tav, [], []),
    ("Tav.run", Tav().run, ["stmts"], [[]]),
    ("Tav.get", _bound_getter(), ["ident"], [0]),
]
METHOD_IDS = [m[0] for m in METHODS]


def name_list(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) == 1:
        return quoted[0]
    if len(quoted) == 2:
        return f"{quoted[0]} and {quoted[1]}"
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def missing_message(full, names):
    word = "argument" if len(names) == 1 else "arguments"
    return f"{full}() missing {len(names)} required positional {word}: {name_list(names)}"


def raises_type_error(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert type(info.value) is TypeError
    return str(info.value)


@pytest.mark.parametrize(("full", "fn", "params", "args"), METHODS, ids=METHOD_IDS)
def test_valid_calls_by_position_and_by_keyword(full, fn, params, args):
    by_position = fn(*args)
    by_keyword = fn(**dict(zip(params, args)))
    by_reversed_keyword = fn(**dict(reversed(list(zip(params, args)))))
    assert type(by_position) is type(by_keyword) is type(by_reversed_keyword)
    assert observe(by_position) == observe(by_keyword) == observe(by_reversed_keyword)


def observe(result):
    """What a builder's or method's result does, in a comparable form."""
    if isinstance(result, Expr):
        t = Tav()
        t.run([Statement.fn("f", f), Statement.let("x", Expr.literal(1))])
        return ("value", evaluate(result, t=t))
    if isinstance(result, Statement):
        t = Tav()
        t.run([result])
        return ("bindings", repr(t))
    if isinstance(result, Tav):
        return ("interpreter", repr(result))
    return ("result", result)


@pytest.mark.parametrize(("full", "fn", "params", "args"), METHODS, ids=METHOD_IDS)
def test_too_many_positional_arguments(full, fn, params, args):
    n = len(params)
    assert raises_type_error(fn, *args, 0) == (
        f"{full}() takes {n} positional arguments but {n + 1} "
        f"{'was' if n + 1 == 1 else 'were'} given"
    )
    assert raises_type_error(fn, *args, 0, 0) == (
        f"{full}() takes {n} positional arguments but {n + 2} were given"
    )
    # Too many positional arguments wins over every keyword problem.
    assert raises_type_error(fn, *args, 0, nope=1).startswith(f"{full}() takes {n} positional")


@pytest.mark.parametrize(("full", "fn", "params", "args"), METHODS, ids=METHOD_IDS)
def test_unexpected_keyword(full, fn, params, args):
    assert raises_type_error(fn, *args, zz=1) == (
        f"{full}() got an unexpected keyword argument 'zz'"
    )
    # Matching is exact and case-sensitive.
    if params:
        upper = params[0].upper()
        assert raises_type_error(fn, *args[1:], **{upper: args[0]}) == (
            f"{full}() got an unexpected keyword argument '{upper}'"
        )


@pytest.mark.parametrize(("full", "fn", "params", "args"),
                         [m for m in METHODS if m[2]], ids=[m[0] for m in METHODS if m[2]])
def test_multiple_values(full, fn, params, args):
    last = params[-1]
    assert raises_type_error(fn, *args, **{last: args[-1]}) == (
        f"{full}() got multiple values for argument '{last}'"
    )
    # Keywords are examined in the order given: the first problem is reported.
    assert raises_type_error(fn, *args, **{last: args[-1], "zz": 1}) == (
        f"{full}() got multiple values for argument '{last}'"
    )
    assert raises_type_error(fn, *args, **{"zz": 1, last: args[-1]}) == (
        f"{full}() got an unexpected keyword argument 'zz'"
    )


@pytest.mark.parametrize(("full", "fn", "params", "args"),
                         [m for m in METHODS if m[2]], ids=[m[0] for m in METHODS if m[2]])
def test_missing_arguments(full, fn, params, args):
    assert raises_type_error(fn) == missing_message(full, params)
    if len(params) > 1:
        # Only the empty parameters are listed, in parameter order.
        assert raises_type_error(fn, args[0]) == missing_message(full, params[1:])
        assert raises_type_error(fn, **{params[-1]: args[-1]}) == missing_message(full, params[:-1])
        # A multiple-values problem is reported before a missing parameter.
        assert raises_type_error(fn, args[0], **{params[0]: args[0]}) == (
            f"{full}() got multiple values for argument '{params[0]}'"
        )


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: Expr.not_(X, X), "Expr.not_() takes 1 positional arguments but 2 were given"),
        (lambda: Expr.not_(), "Expr.not_() missing 1 required positional argument: 'item'"),
        (lambda: Expr.equals(X), "Expr.equals() missing 1 required positional argument: 'b'"),
        (lambda: Statement.if_(),
         "Statement.if_() missing 3 required positional arguments: 'pxpr', 'then', and 'otherwise'"),
        (lambda: Expr.binary_op(X),
         "Expr.binary_op() missing 2 required positional arguments: 'o' and 'b'"),
        (lambda: Expr.ident(1, id=1), "Expr.ident() got multiple values for argument 'id'"),
        (lambda: Expr.ident(ident=1), "Expr.ident() got an unexpected keyword argument 'ident'"),
        (lambda: Expr.binary_op(X, "+", X, X),
         "Expr.binary_op() takes 3 positional arguments but 4 were given"),
        (lambda: Expr.binary_op(X, "+", X, b=X),
         "Expr.binary_op() got multiple values for argument 'b'"),
        (lambda: Tav(1), "Tav.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: Tav(x=1), "Tav.__new__() got an unexpected keyword argument 'x'"),
        (lambda: Tav().run([], []), "Tav.run() takes 1 positional arguments but 2 were given"),
        (lambda: Tav().run([], stmts=[]), "Tav.run() got multiple values for argument 'stmts'"),
        (lambda: Tav().run(x=[]), "Tav.run() got an unexpected keyword argument 'x'"),
        (lambda: Tav().run(), "Tav.run() missing 1 required positional argument: 'stmts'"),
        (lambda: Tav().get(), "Tav.get() missing 1 required positional argument: 'ident'"),
    ],
)
def test_argument_error_examples(call, message):
    assert_refused_leaving_operands_alone(call, TypeError, message)


def test_argument_errors_come_before_conversion():
    # Both arguments are unconvertible, but the count is checked first.
    assert raises_type_error(Expr.equals, 1, 2, 3).startswith("Expr.equals() takes 2")
    assert raises_type_error(Expr.equals, 1, c=2).startswith("Expr.equals() got an unexpected")
    assert raises_type_error(Expr.equals, 1) == (
        "Expr.equals() missing 1 required positional argument: 'b'"
    )


class Holder:
    def method(self, v):
        return v

    def __call__(self, v):
        return v


def _value_of_s(stmt):
    t = Tav()
    t.run([stmt])
    return t.get("s")


def assert_refused_leaving_operands_alone(call, error, expected):
    """call() raises exactly `error` with the expected message (see check_message)
    and no cause, and neither keeps a reference to the operands X and S nor
    changes them."""
    gc.collect()  # references held by earlier tests' garbage would be counted too
    counts = (sys.getrefcount(X), sys.getrefcount(S))
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is error, repr(info.value)
    check_message(str(info.value), expected)
    assert info.value.__cause__ is None
    del info
    assert (sys.getrefcount(X), sys.getrefcount(S)) == counts
    assert _value_of_s(S) == 1
    assert _value_of_s(Statement.let("s", X)) == 1


def cannot_convert(param, type_name, kind):
    return f"argument '{param}': '{type_name}' object cannot be converted to '{kind}'"


# name: (call, exception type, text); the text is the exact message, or a tuple of
# a prefix and fragments the message must contain.
CONVERSION_ERRORS = {
    # Expr parameters
    "binary_op a int": (lambda: Expr.binary_op(1, 2, 3), TypeError,
                        cannot_convert("a", "int", "Expr")),
    "binary_op a list": (lambda: Expr.binary_op([X], "+", X), TypeError,
                         cannot_convert("a", "list", "Expr")),
    "binary_op b int": (lambda: Expr.binary_op(X, "%", 5), TypeError,
                        cannot_convert("b", "int", "Expr")),
    "binary_op b int by keyword": (lambda: Expr.binary_op(b=5, o="%", a=X), TypeError,
                                   cannot_convert("b", "int", "Expr")),
    "equals b Statement": (lambda: Expr.equals(X, S), TypeError,
                           cannot_convert("b", "Statement", "Expr")),
    "equals b class": (lambda: Expr.equals(X, Expr), TypeError,
                       cannot_convert("b", "type", "Expr")),
    "not_ None": (lambda: Expr.not_(None), TypeError, cannot_convert("item", "NoneType", "Expr")),
    "not_ str": (lambda: Expr.not_("x"), TypeError, cannot_convert("item", "str", "Expr")),
    "greater_than a Statement": (lambda: Expr.greater_than(S, X), TypeError,
                                 cannot_convert("a", "Statement", "Expr")),
    "greater_than a float": (lambda: Expr.greater_than(1.5, X), TypeError,
                             cannot_convert("a", "float", "Expr")),
    "less_than b str": (lambda: Expr.less_than(X, "x"), TypeError,
                        cannot_convert("b", "str", "Expr")),
    "less_than b Tav": (lambda: Expr.less_than(X, Tav()), TypeError,
                        cannot_convert("b", "Tav", "Expr")),
    "call args list": (lambda: Expr.call("f", [X]), TypeError,
                       cannot_convert("args", "list", "Expr")),
    "call args generator": (lambda: Expr.call("f", (e for e in [X])), TypeError,
                            cannot_convert("args", "generator", "Expr")),
    "let pxpr Statement": (lambda: Statement.let("x", S), TypeError,
                           cannot_convert("pxpr", "Statement", "Expr")),
    "let pxpr Tav": (lambda: Statement.let("x", Tav()), TypeError,
                     cannot_convert("pxpr", "Tav", "Expr")),
    "let pxpr None": (lambda: Statement.let("x", None), TypeError,
                      cannot_convert("pxpr", "NoneType", "Expr")),
    "if_ pxpr Statement": (lambda: Statement.if_(S, [], []), TypeError,
                           cannot_convert("pxpr", "Statement", "Expr")),
    # statement and expression lists
    "if_ then holds an int": (lambda: Statement.if_(X, [S, 5], []), TypeError,
                              cannot_convert("then", "int", "Statement")),
    "if_ then holds an Expr": (lambda: Statement.if_(X, [S, X], []), TypeError,
                               cannot_convert("then", "Expr", "Statement")),
    "if_ otherwise holds an Expr": (lambda: Statement.if_(X, [], [X]), TypeError,
                                    cannot_convert("otherwise", "Expr", "Statement")),
    "if_ then str": (lambda: Statement.if_(X, "abc", []), TypeError,
                     f"argument 'then': {STR_REFUSAL}"),
    "if_ otherwise empty str": (lambda: Statement.if_(X, [], ""), TypeError,
                                f"argument 'otherwise': {STR_REFUSAL}"),
    "if_ otherwise str subclass": (lambda: Statement.if_(X, [], StrSub("ab")), TypeError,
                                   f"argument 'otherwise': {STR_REFUSAL}"),
    "if_ then set": (lambda: Statement.if_(X, {S}, []), TypeError,
                     cannot_convert("then", "set", "Sequence")),
    "if_ otherwise dict": (lambda: Statement.if_(X, [], {0: S}), TypeError,
                           cannot_convert("otherwise", "dict", "Sequence")),
    "if_ then generator": (lambda: Statement.if_(X, (s for s in [S]), []), TypeError,
                           cannot_convert("then", "generator", "Sequence")),
    "if_ then iterator": (lambda: Statement.if_(X, iter([S]), []), TypeError,
                          cannot_convert("then", "list_iterator", "Sequence")),
    "if_ otherwise iteration raises": (
        lambda: Statement.if_(X, [], ListFailingAtTheEnd([S], ValueError)),
        ValueError, "iteration broke"),
    "if_ then not an iterator": (lambda: Statement.if_(X, ListWithBadIter(), []), TypeError,
                                 "argument 'then': iter() returned non-iterator of type 'int'"),
    "vector items hold an int": (lambda: Expr.vector([X, 5]), TypeError,
                                 cannot_convert("items", "int", "Expr")),
    "vector items hold a Statement": (lambda: Expr.vector((X, S)), TypeError,
                                      cannot_convert("items", "Statement", "Expr")),
    "vector items set": (lambda: Expr.vector({X}), TypeError,
                         cannot_convert("items", "set", "Sequence")),
    "vector items dict": (lambda: Expr.vector({0: X}), TypeError,
                          cannot_convert("items", "dict", "Sequence")),
    "vector items None": (lambda: Expr.vector(None), TypeError,
                          cannot_convert("items", "NoneType", "Sequence")),
    "vector items iterator": (lambda: Expr.vector(iter([X])), TypeError,
                              cannot_convert("items", "list_iterator", "Sequence")),
    "vector items int": (lambda: Expr.vector(5), TypeError,
                         cannot_convert("items", "int", "Sequence")),
    "vector items str": (lambda: Expr.vector("ab"), TypeError, f"argument 'items': {STR_REFUSAL}"),
    "vector items empty str": (lambda: Expr.vector(""), TypeError,
                               f"argument 'items': {STR_REFUSAL}"),
    "vector items iteration raises TypeError": (
        lambda: Expr.vector(ListFailingAtTheEnd([X], TypeError)),
        TypeError, "argument 'items': iteration broke"),
    # identifiers
    "ident float": (lambda: Expr.ident(1.0), TypeError,
                    argument_refusal("id", IDENT_ENUM,
                                     "'float' object cannot be converted to 'PyString'")),
    "ident negative": (lambda: Expr.ident(-1), TypeError,
                       argument_refusal("id", IDENT_ENUM, "caused by OverflowError: ")),
    "ident 2**64": (lambda: Expr.ident(2**64), TypeError,
                    argument_refusal("id", IDENT_ENUM, "caused by OverflowError: ")),
    "let ident lone surrogate": (lambda: Statement.let("\ud800", X), TypeError,
                                 argument_refusal("ident", IDENT_ENUM,
                                                  "caused by UnicodeEncodeError: ")),
    "call ident bytes": (lambda: Expr.call(b"f", X), TypeError,
                         argument_refusal("ident", IDENT_ENUM,
                                          "'bytes' object cannot be converted to 'PyString'")),
    "fn ident Expr": (lambda: Statement.fn(X, lambda x: x), TypeError,
                      argument_refusal("ident", IDENT_ENUM,
                                       "'Expr' object cannot be converted to 'PyString'")),
    "ident __index__ raises": (lambda: Expr.ident(Index(ValueError("no index here"))), TypeError,
                               argument_refusal("id", IDENT_ENUM,
                                                "caused by ValueError: no index here")),
    "ident __index__ nonsense": (lambda: Expr.ident(Index("seven")), TypeError,
                                 argument_refusal("id", IDENT_ENUM,
                                                  "__index__ returned non-int (type str)")),
    "ident __index__ huge": (lambda: Expr.ident(Index(2**64)), TypeError,
                             argument_refusal("id", IDENT_ENUM, "caused by OverflowError: ")),
    "ident error without text": (lambda: Expr.ident(Index(BadStr())), TypeError,
                                 argument_refusal("id", IDENT_ENUM,
                                                  "caused by BadStr: <exception str() failed>")),
    # values
    "literal dict": (lambda: Expr.literal({}), TypeError,
                     argument_refusal("value", VALUE_ENUM,
                                      "'dict' object cannot be converted to 'Sequence'")),
    "literal 10**400": (lambda: Expr.literal(10**400), TypeError,
                        argument_refusal("value", VALUE_ENUM, "caused by OverflowError: ")),
    "literal lone surrogate": (lambda: Expr.literal("a\udfffb"), TypeError,
                               argument_refusal("value", VALUE_ENUM,
                                                "caused by UnicodeEncodeError: ")),
    "literal generator": (lambda: Expr.literal(x for x in [1]), TypeError,
                          argument_refusal("value", VALUE_ENUM,
                                           "'generator' object cannot be converted to 'Sequence'")),
    "literal nested bad item": (
        lambda: Expr.literal([1, [2, object()]]), TypeError,
        argument_refusal("value", VALUE_ENUM, "'object' object cannot be converted to 'Sequence'")),
    "literal iteration raises": (
        lambda: Expr.literal(ListFailingAtTheEnd([1, 2], ValueError)),
        TypeError, argument_refusal("value", VALUE_ENUM, "caused by ValueError: iteration broke")),
    "literal not an iterator": (lambda: Expr.literal(ListWithBadIter()), TypeError,
                                argument_refusal("value", VALUE_ENUM,
                                                 "iter() returned non-iterator of type 'int'")),
    "literal __index__ raises": (lambda: Expr.literal(Index(ValueError("no index here"))),
                                 TypeError,
                                 argument_refusal("value", VALUE_ENUM,
                                                  "caused by ValueError: no index here")),
    "literal __index__ nonsense": (lambda: Expr.literal(Index("seven")), TypeError,
                                   argument_refusal("value", VALUE_ENUM,
                                                    "__index__ returned non-int (type str)")),
    "literal __float__ raises": (lambda: Expr.literal(AsFloat(ZeroDivisionError("no float here"))),
                                 TypeError,
                                 argument_refusal("value", VALUE_ENUM,
                                                  "caused by ZeroDivisionError: no float here")),
    "literal __float__ nonsense": (lambda: Expr.literal(AsFloat("1.5")), TypeError,
                                   argument_refusal("value", VALUE_ENUM,
                                                    "__float__ returned non-float (type str)")),
    "literal error without text": (lambda: Expr.literal([Index(BadStr())]), TypeError,
                                   argument_refusal("value", VALUE_ENUM,
                                                    "<exception str() failed>")),
    # operator
    "binary_op o int": (lambda: Expr.binary_op(X, 1, X), TypeError,
                        cannot_convert("o", "int", "PyString")),
    "binary_op o int before b": (lambda: Expr.binary_op(X, 2, 3), TypeError,
                                 cannot_convert("o", "int", "PyString")),
    "binary_op o lone surrogate": (lambda: Expr.binary_op(X, "\ud800", X), UnicodeEncodeError,
                                   ("'utf-8' codec can't encode character '\\ud800'",)),
    "binary_op o two chars": (lambda: Expr.binary_op(X, "++", X), ValueError,
                              "Expected one of: +, -, *, /"),
    "binary_op o non-ASCII": (lambda: Expr.binary_op(X, "\u2212", X), ValueError,
                              "Expected one of: +, -, *, /"),
    # functions
    "fn builtin": (lambda: Statement.fn("f", len), TypeError,
                   cannot_convert("item", "builtin_function_or_method", "PyFunction")),
    "fn builtin method": (lambda: Statement.fn("f", Tav().run), TypeError,
                          cannot_convert("item", "builtin_function_or_method", "PyFunction")),
    "fn str method": (lambda: Statement.fn("f", "abc".upper), TypeError,
                      cannot_convert("item", "builtin_function_or_method", "PyFunction")),
    "fn exception method": (lambda: Statement.fn("f", Exception().with_traceback), TypeError,
                            cannot_convert("item", "builtin_function_or_method", "PyFunction")),
    "fn type": (lambda: Statement.fn("f", dict), TypeError,
                cannot_convert("item", "type", "PyFunction")),
    "fn class": (lambda: Statement.fn("f", Holder), TypeError,
                 cannot_convert("item", "type", "PyFunction")),
    "fn None": (lambda: Statement.fn("f", None), TypeError,
                cannot_convert("item", "NoneType", "PyFunction")),
    "fn bound method": (lambda: Statement.fn("f", Holder().__call__), TypeError,
                        cannot_convert("item", "method", "PyFunction")),
    "fn partial": (lambda: Statement.fn("f", functools.partial(lambda x, y: x, 1)), TypeError,
                   cannot_convert("item", "partial", "PyFunction")),
    "fn callable instance": (lambda: Statement.fn("f", Holder()), TypeError,
                             cannot_convert("item", "Holder", "PyFunction")),
}


@pytest.mark.parametrize("case", CONVERSION_ERRORS)
def test_conversion_errors_name_the_parameter_and_change_nothing(case):
    assert_refused_leaving_operands_alone(*CONVERSION_ERRORS[case])


@pytest.mark.parametrize(
    ("item", "type_name"),
    [
        (Holder().method, "method"),
        (Holder(), "Holder"),
        (Holder, "type"),
        (staticmethod(f), "staticmethod"),
        (functools.partial(f), "partial"),
    ],
    ids=["bound-method", "callable-instance", "class", "staticmethod", "partial"],
)
def test_fn_refuses_every_callable_but_a_plain_function(item, type_name):
    assert raises_type_error(Statement.fn, "f", item) == (
        f"argument 'item': '{type_name}' object cannot be converted to 'PyFunction'"
    )


def test_fn_accepts_any_plain_function_without_inspecting_it():
    def gen(v):
        yield v

    async def coro(v):
        return v

    def no_params():
        return 1

    for item in (f, lambda v: v, gen, coro, no_params, Holder.method):
        assert type(Statement.fn("f", item)) is Statement


@pytest.mark.parametrize(("symbol", "expected"), [("+", 9), ("-", 5), ("*", 14), ("/", 3)])
def test_binary_op_symbols(symbol, expected):
    assert evaluate(Expr.binary_op(lit(7), symbol, lit(2))) == expected


def test_binary_op_accepts_a_str_subclass():
    assert evaluate(Expr.binary_op(lit(7), StrSub("-"), lit(2))) == 5


@pytest.mark.parametrize("symbol", ["%", "", "**", "++", "+ ", " +", "x", "÷", "\0", "//"])
def test_binary_op_refuses_other_operators(symbol):
    with pytest.raises(ValueError) as info:
        Expr.binary_op(X, symbol, X)
    assert type(info.value) is ValueError
    assert str(info.value) == "Expected one of: +, -, *, /"


def test_binary_op_operator_with_lone_surrogate_raises_the_host_error_unchanged():
    with pytest.raises(UnicodeEncodeError) as info:
        Expr.binary_op(X, "\ud800", X)
    assert str(info.value) == str(utf8_error("\ud800"))


class Boom(Exception):
    pass


class TypeErrorSub(TypeError):
    pass


def chained_type_error():
    try:
        raise ValueError("inner")
    except ValueError as inner:
        error = TypeError("outer")
        error.__cause__ = inner
        return error


@pytest.mark.parametrize(
    ("call", "param", "item"),
    [
        (lambda seq: Expr.vector(seq), "items", X),
        (lambda seq: Statement.if_(X, seq, []), "then", S),
        (lambda seq: Statement.if_(X, [], seq), "otherwise", S),
        (lambda seq: Tav().run(seq), "stmts", S),
    ],
    ids=["vector", "if_-then", "if_-otherwise", "run"],
)
def test_errors_of_a_sequence_iterator(call, param, item):
    # A TypeError exactly is reworded with the parameter name; its own cause is kept.
    with pytest.raises(TypeError) as info:
        call(Seq([item], iter_error=TypeError("no iteration")))
    assert str(info.value) == f"argument '{param}': no iteration"
    assert info.value.__cause__ is None
    source = chained_type_error()
    with pytest.raises(TypeError) as info:
        call(Seq([item], iter_error=source))
    assert str(info.value) == f"argument '{param}': outer"
    assert info.value is not source
    assert type(info.value.__cause__) is ValueError
    assert str(info.value.__cause__) == "inner"
    # Any other type, TypeError subclasses included, is raised unchanged.
    for error in (Boom("boom"), TypeErrorSub("sub"), KeyError("k")):
        with pytest.raises(type(error)) as info:
            call(Seq([item], iter_error=error))
        assert info.value is error


@pytest.mark.parametrize("len_error", [RuntimeError("no length"), TypeError("no length")])
def test_failing_length_only_loses_the_reservation(len_error):
    e = Expr.vector(Seq([lit(1), lit(2)], len_error=len_error))
    assert evaluate(e) == [1, 2]
    s = Statement.if_(lit(True), Seq([Statement.let("y", lit(3))], len_error=len_error), [])
    t = Tav()
    t.run(Seq([s], len_error=len_error))
    assert t.get("y") == 3


def test_list_parameters_take_any_sequence_in_iteration_order():
    a, b, c = lit(1), lit("two"), lit(None)
    assert evaluate(Expr.vector((a, b, c))) == [1, "two", None]
    assert evaluate(Expr.vector([c, b, a])) == [None, "two", 1]
    assert evaluate(Expr.vector(Seq([b, a]))) == ["two", 1]
    assert evaluate(Expr.vector([])) == []
    assert evaluate(Expr.vector(())) == []
    t = Tav()
    t.run([Statement.if_(lit(True), (Statement.let("y", lit(1)),), ())])
    assert t.get("y") == 1


def test_identifier_conversion_error_of_an_expr_ident():
    e = lit(1)
    with pytest.raises(TypeError) as info:
        Statement.let(e, e)
    assert str(info.value).startswith(
        "argument 'ident': failed to extract enum PyIdentifier ('U | S')\n"
    )
    assert str(info.value).endswith("'Expr' object cannot be converted to 'PyString'")


def test_builders_work_through_an_instance():
    e = Expr.literal(1)
    ident = e.ident("x")
    assert type(ident) is Expr
    s = Statement.let("x", lit(4))
    t = Tav()
    t.run([s, s.let("y", e.binary_op(ident, "*", e.literal(2)))])
    assert t.get("y") == 8


def test_builders_copy_their_arguments():
    e = Expr.binary_op(lit(2), "+", lit(3))
    twice = Expr.equals(e, e)
    vec = Expr.vector([e, e, e])
    stmt = Statement.let("x", e)
    del e
    assert evaluate(twice) is True
    assert evaluate(vec) == [5, 5, 5]
    t = Tav()
    t.run([stmt, stmt])
    assert t.get("x") == 5
    # Used trees are not consumed.
    assert evaluate(twice) is True
    assert evaluate(vec) == [5, 5, 5]


def test_trees_built_after_dropped_ones_read_back_intact():
    # Each round drops the last round's tree, whose node memory the next
    # builds reuse; 3,000 nodes is more than is kept for reuse, so a round
    # also takes fresh memory. Every operand's object is dropped as soon as
    # the next node links it: the nodes live on in the tree alone.
    for start in range(4):
        tree = Expr.literal(start)
        for i in range(1500):
            tree = Expr.binary_op(tree, "+", Expr.ident(f"v{i % 3}"))
        t = Tav()
        t.run([Statement.let(f"v{k}", lit(k)) for k in range(3)])
        assert evaluate(tree, t=t) == start + 1500


def test_a_failing_builder_leaves_its_arguments_usable():
    e = lit(4)
    with pytest.raises(ValueError):
        Expr.binary_op(e, "%", e)
    with pytest.raises(TypeError):
        Expr.vector([e, 5])
    assert evaluate(Expr.binary_op(e, "+", e)) == 8
