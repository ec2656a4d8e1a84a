"""Python functions bound with Statement.fn and called from Tav code."""

import gc
import sys
import warnings

import pytest

from support import (
    CALL_FAILED,
    FUNCTION_REFUSAL,
    FaultException,
    GetitemSeq,
    Index,
    InterruptingIndex,
    LOCKED_CALL_FAILED,
    NOT_FOUND,
    UNWRAPPED,
    Expr,
    Statement,
    Tav,
    callback_error,
    fault_message,
    lit,
    python_error_debug,
    run_python,
    same_value,
    value_refusal,
)


def call_with(fn, arg_expr, t=None):
    """Binds fn as f, evaluates f(arg) into r, returns (interpreter, r)."""
    t = Tav() if t is None else t
    t.run([Statement.fn("f", fn), Statement.let("r", Expr.call("f", arg_expr))])
    return t, t.get("r")


def run_call(fn, arg_expr=None, t=None):
    """Runs a call of fn and returns the fault message it must end in."""
    t = Tav() if t is None else t
    arg_expr = lit(None) if arg_expr is None else arg_expr
    return fault_message(
        t.run, [Statement.fn("f", fn), Statement.let("r", Expr.call("f", arg_expr))]
    )


@pytest.mark.parametrize(
    ("arg", "received"),
    [
        (lit(None), None),
        (lit(True), True),
        (lit("s\0é"), "s\0é"),
        (lit(5), 5),
        (lit(-(2**63)), -(2**63)),
        (lit(1.5), 1.5),
        (lit(2**63), float(2**63)),
        (lit((1, "a")), [1, "a"]),
        (Expr.vector([lit(1), Expr.vector([lit(None)])]), [1, [None]]),
        (Expr.vector([]), []),
        (Expr.binary_op(lit("a"), "+", lit("b")), "ab"),
    ],
    ids=repr,
)
def test_the_function_receives_one_converted_argument(arg, received):
    seen = []

    def f(*args, **kwargs):
        seen.append((args, kwargs))
        return None

    call_with(f, arg)
    assert len(seen) == 1
    args, kwargs = seen[0]
    assert type(args) is tuple and len(args) == 1 and kwargs == {}
    assert same_value(args[0], received)


@pytest.mark.parametrize(
    ("result", "expected"),
    [
        (None, None),
        (True, True),
        ("text", "text"),
        (7, 7),
        (2**63, float(2**63)),
        (0.25, 0.25),
        ((1, "x"), [1, "x"]),
        ([[]], [[]]),
        (b"AB", [65, 66]),
        (range(2), [0, 1]),
        (Index(3), 3),
        (GetitemSeq([1, GetitemSeq([2])]), [1, [2]]),
    ],
    ids=repr,
)
def test_results_are_converted_back(result, expected):
    _, got = call_with(lambda v: result, lit(0))
    assert same_value(got, expected)


def test_results_take_part_in_further_evaluation():
    t = Tav()
    t.run([
        Statement.fn("double", lambda v: v * 2),
        Statement.fn("pair", lambda v: [v, v]),
        Statement.let("x", Expr.binary_op(Expr.call("double", lit(20)), "+", lit(2))),
        Statement.let("p", Expr.call("pair", Expr.call("double", lit("ab")))),
        Statement.let("eq", Expr.equals(Expr.call("pair", lit(1)), lit([1, 1]))),
    ])
    assert t.get("x") == 42
    assert t.get("p") == ["abab", "abab"]
    assert t.get("eq") is True


def test_varargs_function_receives_a_one_element_tuple():
    _, got = call_with(lambda *args: [len(args), type(args).__name__], lit([1, 2]))
    assert got == [1, "tuple"]


class Custom(Exception):
    pass


def raise_value_error(v):
    raise ValueError("bad input")


def raise_custom(v):
    raise Custom(f'quote " and backslash \\ in {v!r}')


def helper_that_raises(v):
    raise KeyError(v)


def raise_from_helper(v):
    return helper_that_raises(v) + 1


def raise_keyboard_interrupt(v):
    raise KeyboardInterrupt


def raise_system_exit(v):
    raise SystemExit(3)


def exit_through_sys(v):
    sys.exit("leaving")


def no_parameters():
    return 1


def two_parameters(a, b):
    return a


@pytest.mark.parametrize(
    "fn",
    [
        raise_value_error,
        raise_custom,
        raise_from_helper,
        raise_keyboard_interrupt,
        raise_system_exit,
        exit_through_sys,
        no_parameters,
        two_parameters,
        lambda v: 1 / 0,
    ],
    ids=lambda fn: fn.__name__,
)
def test_a_raising_function_faults_with_the_error_debug_form(fn):
    error, traceback_text = callback_error(fn, "arg")
    message = run_call(fn, lit("arg"))
    assert message == CALL_FAILED + python_error_debug(error, traceback_text)


def test_value_error_message_in_full():
    message = run_call(raise_value_error, lit(1))
    head = (CALL_FAILED + "PythonError { type: <class 'ValueError'>, value: ValueError('bad input'), "
            'traceback: present("Traceback (most recent call last):\\n  File \\"')
    assert message.startswith(head)
    line = raise_value_error.__code__.co_firstlineno + 1
    assert message.endswith(
        f'", line {line}, in raise_value_error\\n    raise ValueError(\\"bad input\\")\\n") }}'
    )
    assert "\n" not in message


def test_arity_errors_carry_no_traceback():
    for fn in (no_parameters, two_parameters):
        message = run_call(fn, lit(1))
        assert message.startswith(CALL_FAILED + "PythonError { type: <class 'TypeError'>, value: TypeError(")
        assert message.endswith(", traceback: absent }")


def test_interrupts_are_consumed_into_faults():
    t = Tav()
    for fn, cls in [(raise_keyboard_interrupt, KeyboardInterrupt), (raise_system_exit, SystemExit)]:
        with pytest.raises(FaultException) as info:
            t.run([Statement.fn("f", fn), Statement.let("r", Expr.call("f", lit(0)))])
        assert str(info.value).startswith(
            f"{CALL_FAILED}PythonError {{ type: <class '{cls.__name__}'>, value: {cls.__name__}("
        )
    # The program goes on; nothing is left pending.
    t.run([Statement.let("after", lit(1))])
    assert t.get("after") == 1


def test_the_python_error_is_consumed_not_chained():
    with pytest.raises(FaultException) as info:
        Tav().run([Statement.fn("f", raise_value_error), Statement.let("r", Expr.call("f", lit(1)))])
    assert info.value.__cause__ is None
    assert info.value.__context__ is None
    assert info.value.__suppress_context__ is False


def test_side_effects_of_a_failing_function_stand():
    log = []

    def f(v):
        log.append(v)
        raise RuntimeError("after the side effect")

    run_call(f, lit("x"))
    assert log == ["x"]


def test_raised_exception_object_is_released():
    import weakref

    refs = []

    class Tracked(Exception):
        pass

    def f(v):
        error = Tracked("gone")
        refs.append(weakref.ref(error))
        raise error

    run_call(f, lit(1))
    gc.collect()
    assert refs[0]() is None


@pytest.mark.parametrize(
    "arg",
    [
        Expr.ident("g"),
        Expr.vector([lit(1), Expr.ident("g")]),
        Expr.vector([Expr.vector([Expr.ident("g")])]),
    ],
    ids=["function", "in-vector", "two-levels-down"],
)
def test_a_function_value_as_argument_faults_before_the_call(arg):
    calls = []

    def f(v):
        calls.append(v)
        return v

    t = Tav()
    t.run([Statement.fn("g", lambda v: v)])
    message = run_call(f, arg, t=t)
    assert message == UNWRAPPED + python_error_debug(TypeError(FUNCTION_REFUSAL))
    assert calls == []


def new_generator():
    yield 1


async def new_coroutine():
    return 1


def unextractable_results():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        coroutine = new_coroutine()
        coroutine.close()
    return [{}, {1: 2}, set(), object(), Custom("x"), new_generator(), coroutine, [1, {}]]


@pytest.mark.parametrize("result", unextractable_results(), ids=lambda r: type(r).__name__)
def test_an_unextractable_result_faults_with_the_lock_failure_text(result):
    if isinstance(result, list):
        expected_error = TypeError(value_refusal(result, vector="TypeError: " + value_refusal({})))
    else:
        expected_error = TypeError(value_refusal(result))
    message = run_call(lambda v: result, lit(0))
    assert message == LOCKED_CALL_FAILED + python_error_debug(expected_error)


def test_generator_and_coroutine_functions_are_called_and_their_results_refused():
    def gen(v):
        yield v

    async def coro(v):
        return v

    for fn, kind in [(gen, "generator"), (coro, "coroutine")]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            message = run_call(fn, lit(1))
            gc.collect()
        assert message.startswith(LOCKED_CALL_FAILED + "PythonError { type: <class 'TypeError'>, ")
        assert f"'{kind}' object cannot be converted to 'NoneType'" in message
        assert message.endswith(", traceback: absent }")


def test_argument_and_result_references_are_released():
    stash = []

    def f(v):
        stash.append(v)
        result = [v]
        stash.append(result)
        return result

    call_with(f, lit([1, 2]))
    assert stash[0] == [1, 2] and stash[1] == [[1, 2]]
    # Counted outside the asserts, whose rewriting keeps references of its own.
    argument_refs = sys.getrefcount(stash[0])
    result_refs = sys.getrefcount(stash[1])
    # The stash, the result list and getrefcount's argument; nothing else.
    assert argument_refs == 3
    # The stash and getrefcount's argument; nothing else.
    assert result_refs == 2


def test_function_references_follow_the_trees_and_bindings():
    def f(v):
        return v

    def refs():
        return sys.getrefcount(f)

    counts = [refs()]
    stmt = Statement.fn("f", f)
    counts.append(refs())
    branch = Statement.if_(lit(True), [stmt, stmt], [])
    counts.append(refs())
    t1, t2 = Tav(), Tav()
    t1.run([stmt])
    t2.run([stmt])
    counts.append(refs())
    t1.run([stmt, stmt])  # each run binds a fresh copy; the replaced ones are released
    counts.append(refs())
    t1.run([Statement.let("f", lit(0))])
    counts.append(refs())
    del t2
    counts.append(refs())
    del branch
    counts.append(refs())
    del stmt
    counts.append(refs())
    base = counts[0]
    # A tree shares the statements it is built from, so the branch adds no
    # reference; each binding holds its own.
    assert [c - base for c in counts] == [0, 1, 1, 3, 3, 2, 1, 1, 0]


def test_running_one_statement_twice_binds_the_same_python_function():
    def f(v):
        return v

    stmt = Statement.fn("f", f)
    expected = f'Machine {{ vars: {{S("f"): Function(PyTavFn {{ f: PyRef({hex(id(f))}) }})}} }}'
    t = Tav()
    t.run([stmt])
    assert repr(t) == expected
    t.run([stmt])
    assert repr(t) == expected


def test_reentering_run_get_and_repr_on_the_same_interpreter():
    t = Tav()
    seen = {}

    def f(v):
        seen["before"] = t.get("before")
        seen["repr"] = repr(t)
        t.run([Statement.let("inner", Expr.binary_op(lit(v), "+", Expr.ident("before")))])
        other = Tav()
        other.run([Statement.let("o", lit("other"))])
        return other.get("o")

    t.run([
        Statement.let("before", lit(10)),
        Statement.fn("f", f),
        Statement.let("r", Expr.call("f", lit(5))),
        Statement.let("after", Expr.ident("inner")),
    ])
    assert seen["before"] == 10
    assert 'S("before"): Number(Int(10))' in seen["repr"]
    assert t.get("inner") == 15
    assert t.get("after") == 15
    assert t.get("r") == "other"


def test_a_call_completes_with_the_function_it_started_with():
    t = Tav()

    def g(v):
        return "from g"

    def f(v):
        t.run([Statement.fn("f", g)])
        return "from f"

    t.run([
        Statement.fn("f", f),
        Statement.let("a", Expr.call("f", lit(0))),
        Statement.let("b", Expr.call("f", lit(0))),
    ])
    assert (t.get("a"), t.get("b")) == ("from f", "from g")


def test_a_caught_inner_fault_lets_the_outer_run_continue(capfd):
    t = Tav()
    caught = []

    def f(v):
        try:
            t.get("missing")
        except BaseException as e:  # noqa: BLE001
            caught.append(e)
            return "recovered"
        return "not reached"

    capfd.readouterr()
    t.run([Statement.fn("f", f), Statement.let("r", Expr.call("f", lit(0)))])
    assert t.get("r") == "recovered"
    assert type(caught[0]) is FaultException
    assert str(caught[0]) == NOT_FOUND + 'S("missing")'
    err = capfd.readouterr().err
    assert "Resuming" not in err
    assert err.count("\nTav fault in thread '") == 1


def test_self_containing_result_faults():
    proc = run_python(
        """
        from tavexec import Expr, Statement, Tav
        loop = []
        loop.append(loop)
        t = Tav()
        try:
            t.run([Statement.fn("f", lambda v: loop),
                   Statement.let("r", Expr.call("f", Expr.literal(0)))])
        except BaseException as e:
            print(type(e).__name__)
        t.run([Statement.let("x", Expr.literal(2))])
        print(t.get("x"))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["FaultException", "2"]


def test_deep_recursion_through_callbacks_never_crashes():
    proc = run_python(
        """
        import sys
        from tavexec import Expr, Statement, Tav
        sys.setrecursionlimit(100_000)
        t = Tav()
        depth = [0]

        def f(v):
            depth[0] += 1
            t.run([Statement.let("r", Expr.call("f", Expr.literal(v + 1)))])
            return v

        try:
            t.run([Statement.fn("f", f), Statement.let("r", Expr.call("f", Expr.literal(0)))])
        except RecursionError:
            print("RecursionError")
        except BaseException as e:
            print(type(e).__name__)
        print(depth[0] > 10)
        t.run([Statement.let("x", Expr.literal(3))])
        print(t.get("x"))
        """,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[0] in ("FaultException", "RecursionError")
    assert lines[1:] == ["True", "3"]


class BadRepr(Exception):
    def __repr__(self):
        raise RuntimeError("no repr")


def raise_bad_repr(v):
    raise BadRepr("x")


def test_an_unprintable_exception_is_named_by_its_type(monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    message = run_call(raise_bad_repr, lit(1))
    head = CALL_FAILED + "PythonError { type: <class 'test_callbacks.BadRepr'>, value: <unprintable BadRepr object>, "
    assert message.startswith(head), message
    assert message.endswith(") }") and ", traceback: present(" in message
    assert len(unraisable) == 1
    assert type(unraisable[0].exc_value) is RuntimeError


def stopping_result():
    return InterruptingIndex(KeyboardInterrupt("while converting the result"))


@pytest.mark.parametrize("result", [stopping_result(), [1, stopping_result()]],
                         ids=["alone", "in a list"])
def test_an_interrupt_while_converting_the_result_ends_the_run_as_itself(result):
    # Unlike an interrupt raised by the function itself, which the run consumes.
    t = Tav()
    with pytest.raises(KeyboardInterrupt, match="while converting the result"):
        t.run([Statement.let("before", lit(1)), Statement.fn("f", lambda v: result),
               Statement.let("r", Expr.call("f", lit(0)))])
    assert t.get("before") == 1
    with pytest.raises(BaseException) as info:
        t.get("r")
    assert type(info.value) is FaultException
