"""Faults: FaultException, the report on standard error, resuming across Python code,
and what survives a fault."""

import re
import sys

import pytest

from support import (
    BACKTRACE_HINT,
    CALL_FAILED,
    NOT_FOUND,
    FaultException,
    RESUME_LINE,
    RESUME_TRACE_LINE,
    SANITIZED,
    Expr,
    Statement,
    Tav,
    callback_error,
    fault_message,
    lit,
    python_error_debug,
    run_python,
)

REPORT = re.compile(r"\nTav fault in thread '([^'\n]*)' at ([^\n]+):(\d+):(\d+):\n")

MISSING_X = NOT_FOUND + 'S("x")'


def test_fault_exception_class():
    assert FaultException.__name__ == "FaultException"
    assert FaultException.__qualname__ == "FaultException"
    assert FaultException.__module__ == "tavcore"
    assert FaultException.__bases__ == (BaseException,)
    assert not issubclass(FaultException, Exception)
    assert isinstance(FaultException.__doc__, str)
    assert "BaseException" in FaultException.__doc__ and "SystemExit" in FaultException.__doc__


def test_every_fault_raises_the_same_class():
    errors = []
    for action in (
        lambda: Tav().get("x"),
        lambda: Tav().run([Statement.let("y", Expr.binary_op(lit(1), "/", lit(0)))]),
        lambda: Tav().run([Statement.if_(lit(1), [], [])]),
    ):
        try:
            action()
        except BaseException as e:  # noqa: BLE001
            errors.append(e)
    assert [type(e) for e in errors] == [FaultException] * 3
    assert [e.args for e in errors] == [
        (MISSING_X,),
        ("attempt to divide by zero",),
        ("Expected deduced condition to be a bool, got other type",),
    ]


def test_except_exception_does_not_catch_a_fault():
    reached = []
    with pytest.raises(FaultException):
        try:
            Tav().get("x")
        except Exception:  # noqa: BLE001 - the point of the test
            reached.append("caught as Exception")
    assert reached == []


def test_fault_exception_has_no_cause_or_context():
    with pytest.raises(FaultException) as info:
        Tav().get("x")
    assert info.value.__cause__ is None
    assert info.value.__context__ is None


@pytest.mark.parametrize(
    ("action", "message"),
    [
        (lambda: Tav().get("x"), MISSING_X),
        (lambda: Tav().get(7), NOT_FOUND + "U(7)"),
        (lambda: Tav().run([Statement.let("y", Expr.not_(lit(1)))]),
         "The not expression must be used on a boolean value"),
        (lambda: Tav().run([Statement.let("y", Expr.ident('a"\nb'))]), NOT_FOUND + 'S("a\\"\\nb")'),
    ],
)
def test_report_on_standard_error(capfd, action, message):
    capfd.readouterr()
    fault_message(action)
    err = capfd.readouterr().err
    match = REPORT.match(err)
    assert match, err
    assert match.group(1) != ""
    assert int(match.group(3)) > 0 and int(match.group(4)) > 0
    rest = err[match.end():]
    assert rest in (message + "\n", message + "\n" + BACKTRACE_HINT + "\n")


def test_backtrace_hint_is_written_with_the_first_fault_only():
    proc = run_python(
        """
        import sys
        from tavexec import Tav
        for name in ("a", "b", "c"):
            try:
                Tav().get(name)
            except BaseException as e:
                print(type(e).__name__, e, flush=True)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f'FaultException {NOT_FOUND}S("{n}")' for n in "abc"]
    reports = REPORT.split(proc.stderr)
    assert reports[0] == ""
    # split() yields, per report: thread, file, line, column, then the text after it.
    texts = reports[5::5]
    assert texts == [
        f'{NOT_FOUND}S("a")\n{BACKTRACE_HINT}\n',
        f'{NOT_FOUND}S("b")\n',
        f'{NOT_FOUND}S("c")\n',
    ]
    threads = set(reports[1::5])
    assert len(threads) == 1 and "" not in threads


def test_no_hint_when_backtraces_are_enabled():
    proc = run_python(
        """
        from tavexec import Tav
        try:
            Tav().get("a")
        except BaseException as e:
            print(type(e).__name__)
        """,
        env={"TAVEXEC_BACKTRACE": "1"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "FaultException\n"
    assert REPORT.match(proc.stderr)
    assert f'{NOT_FOUND}S("a")\n' in proc.stderr
    assert "note: set TAVEXEC_BACKTRACE" not in proc.stderr


def test_a_fault_in_another_thread_is_reported_there():
    proc = run_python(
        """
        import threading
        from tavexec import Tav
        out = []
        def work():
            try:
                Tav().get("in-thread")
            except BaseException as e:
                out.append(type(e).__name__)
        th = threading.Thread(target=work)
        th.start()
        th.join(60)
        print(out)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "['FaultException']\n"
    match = REPORT.match(proc.stderr)
    assert match and match.group(1) != ""
    assert proc.stderr[match.end():].startswith(f'{NOT_FOUND}S("in-thread")\n')


def inner_fault_program(t):
    """A callback that runs a faulting statement on the same interpreter, uncaught."""

    def f(v):
        t.run([Statement.let("z", Expr.ident("missing"))])
        return v

    return [Statement.fn("f", f), Statement.let("y", Expr.call("f", lit(1)))]


def test_a_nested_fault_resumes_with_its_own_message(capfd):
    t = Tav()
    capfd.readouterr()
    with pytest.raises(FaultException) as info:
        t.run(inner_fault_program(t))
    assert str(info.value) == NOT_FOUND + 'S("missing")'
    assert info.value.__context__ is None and info.value.__cause__ is None
    err = capfd.readouterr().err
    assert len(REPORT.findall(err)) == 1
    assert f"{RESUME_LINE}\n{RESUME_TRACE_LINE}\n" in err
    assert "Traceback (most recent call last):\n" in err
    assert f"tavcore.FaultException: {NOT_FOUND}S(\"missing\")\n" in err
    # The interpreter is still usable and y was never bound.
    assert fault_message(t.get, "y") == NOT_FOUND + 'S("y")'


def test_resume_report_in_order():
    proc = run_python(
        """
        from tavexec import Expr, Statement, Tav
        t = Tav()
        def f(v):
            t.run([Statement.let("z", Expr.ident("missing"))])
            return v
        try:
            t.run([Statement.fn("f", f), Statement.let("y", Expr.call("f", Expr.literal(1)))])
        except BaseException as e:
            print(type(e).__name__, e)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f'FaultException {NOT_FOUND}S("missing")\n'
    err = proc.stderr
    match = REPORT.match(err)
    assert match, err
    rest = err[match.end():]
    head = f'{NOT_FOUND}S("missing")\n{BACKTRACE_HINT}\n{RESUME_LINE}\n{RESUME_TRACE_LINE}\n'
    assert rest.startswith(head), rest
    trace = rest[len(head):]
    assert trace.startswith("Traceback (most recent call last):\n")
    assert ', in f\n' in trace
    assert trace.endswith(f'tavcore.FaultException: {NOT_FOUND}S("missing")\n')
    assert len(REPORT.findall(err)) == 1


def test_a_fault_resumes_through_two_levels(capfd):
    t = Tav()

    def inner(v):
        t.get("deep")
        return v

    def outer(v):
        t.run([Statement.fn("inner", inner), Statement.let("i", Expr.call("inner", lit(v)))])
        return v

    capfd.readouterr()
    with pytest.raises(FaultException) as info:
        t.run([Statement.fn("outer", outer), Statement.let("o", Expr.call("outer", lit(1)))])
    assert str(info.value) == NOT_FOUND + 'S("deep")'
    err = capfd.readouterr().err
    assert len(REPORT.findall(err)) == 1
    assert err.count(RESUME_LINE + "\n") == 2


def test_a_fault_exception_raised_by_python_code_is_resumed(capfd):
    def f(v):
        raise FaultException("raised by hand")

    capfd.readouterr()
    message = fault_message(
        Tav().run, [Statement.fn("f", f), Statement.let("y", Expr.call("f", lit(1)))]
    )
    assert message == "raised by hand"
    err = capfd.readouterr().err
    assert RESUME_LINE in err
    assert REPORT.findall(err) == []


def test_a_fault_exception_subclass_is_an_ordinary_error(capfd):
    class Sub(FaultException):
        pass

    def f(v):
        raise Sub("subclass")

    error, traceback_text = callback_error(f, 1)
    capfd.readouterr()
    message = fault_message(
        Tav().run, [Statement.fn("f", f), Statement.let("y", Expr.call("f", lit(1)))]
    )
    assert message == CALL_FAILED + python_error_debug(error, traceback_text)
    assert RESUME_LINE not in capfd.readouterr().err


def test_a_fault_exception_whose_text_fails_still_resumes():
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    def f(v):
        raise FaultException(NoText())

    with pytest.raises(FaultException) as info:
        Tav().run([Statement.fn("f", f), Statement.let("y", Expr.call("f", lit(1)))])
    assert isinstance(str(info.value), str) and str(info.value) != ""


# --- what survives a fault ----------------------------------------------------------


def test_binds_before_the_fault_stay_and_later_statements_do_not_run():
    t = Tav()
    t.run([Statement.let("b", lit("old"))])
    program = [
        Statement.let("a", lit(1)),
        Statement.let("b", Expr.ident("missing")),
        Statement.let("c", lit(3)),
    ]
    assert fault_message(t.run, program) == NOT_FOUND + 'S("missing")'
    assert t.get("a") == 1
    assert t.get("b") == "old"
    assert fault_message(t.get, "c") == NOT_FOUND + 'S("c")'
    # The same statement objects run normally once the name exists.
    t.run([Statement.let("missing", lit("now"))])
    t.run(program)
    assert (t.get("b"), t.get("c")) == ("now", 3)


def test_binds_inside_branches_before_a_fault_stay():
    t = Tav()
    program = [
        Statement.if_(lit(True), [
            Statement.let("outer", lit(1)),
            Statement.if_(lit(False), [], [
                Statement.let("inner", lit(2)),
                Statement.let("bad", Expr.binary_op(lit("s"), "-", lit("t"))),
                Statement.let("never", lit(3)),
            ]),
            Statement.let("never_outer", lit(4)),
        ], []),
        Statement.let("never_after", lit(5)),
    ]
    assert fault_message(t.run, program) == "Unknown binary operation for Value::String"
    assert (t.get("outer"), t.get("inner")) == (1, 2)
    for name in ("bad", "never", "never_outer", "never_after"):
        assert fault_message(t.get, name) == f'{NOT_FOUND}S("{name}")'


def test_side_effects_before_a_fault_stand_and_the_call_result_is_not_bound():
    t = Tav()
    log = []

    def f(v):
        log.append(v)
        return v

    program = [
        Statement.fn("f", f),
        Statement.let("r", Expr.equals(Expr.call("f", lit("x")), lit(1))),
    ]
    assert fault_message(t.run, program) == "Expected other item to be Value::String"
    assert log == ["x"]
    assert fault_message(t.get, "r") == NOT_FOUND + 'S("r")'


# --- deep structures (in separate processes: a crash must not take the suite down) --

DEEP_PROGRAM = """
import threading
from tavexec import Expr, Statement, Tav

DEPTH = 4000
tree = Expr.literal(True)
for _ in range(DEPTH):
    tree = Expr.not_(tree)
branches = [Statement.let("b", Expr.literal(1))]
for _ in range(DEPTH):
    branches = [Statement.if_(Expr.literal(True), branches, [])]
value = None
for _ in range(DEPTH):
    value = [value]


def attempts(results):
    def attempt(name, fn):
        try:
            fn()
            results[name] = "ok"
        except BaseException as e:
            results[name] = type(e).__name__

    t = Tav()
    attempt("build", lambda: Expr.not_(tree))
    attempt("run-tree", lambda: t.run([Statement.let("x", tree)]))
    attempt("run-branches", lambda: t.run(branches))
    attempt("literal", lambda: Expr.literal(value))
    t.run([Statement.fn("f", lambda v: value)])
    attempt("callback-result", lambda: t.run([Statement.let("y", Expr.call("f", Expr.literal(0)))]))
    attempt("callback-argument",
            lambda: t.run([Statement.fn("g", lambda v: 0),
                           Statement.let("z", Expr.call("g", Expr.ident("y")))]))
    attempt("get", lambda: t.get("y"))
    attempt("repr", lambda: repr(t))
    return t


main_results = {}
t = attempts(main_results)
print("main", sorted(main_results.items()))
print("x", t.get("x"), "b", t.get("b"), "y-depth", repr(t.get("y")).count("["))

threading.stack_size(256 * 1024)
thread_results = {}
th = threading.Thread(target=attempts, args=(thread_results,))
th.start()
th.join(120)
print("thread", sorted(thread_results.items()))
"""


# A depth that fits the main thread's stack; sanitizers make frames larger.
MAIN_STACK_DEPTH = 1000 if SANITIZED else 4000


def test_deep_structures_never_crash():
    program = DEEP_PROGRAM.replace("DEPTH = 4000", f"DEPTH = {MAIN_STACK_DEPTH}")
    proc = run_python(program, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    names = ["build", "callback-argument", "callback-result", "get", "literal", "repr",
             "run-branches", "run-tree"]
    # This depth fits the main thread's stack: everything works there.
    assert lines[0] == "main " + str([(n, "ok") for n in names])
    assert lines[1] == f"x True b 1 y-depth {MAIN_STACK_DEPTH}"
    # On a small thread stack each attempt either works or fails cleanly.
    outcomes = dict(eval(lines[2][len("thread "):]))
    assert set(outcomes) == set(names)
    assert set(outcomes.values()) <= {"ok", "RecursionError", "FaultException"}, outcomes


INNER_FAULTS = []


def inner_fault(tav=None):
    """Faults inside the module and lets the FaultException travel on, noting it:
    by reading an unbound name on a new interpreter, or by running a statement
    that reads it on `tav`."""
    try:
        if tav is None:
            Tav().get("inside-a-conversion")
        else:
            tav.run([Statement.let("q", Expr.ident("inside-a-conversion"))])
    except BaseException as e:  # noqa: BLE001
        INNER_FAULTS.append(e)
        raise


class FaultingIndex:
    """An __index__ that faults (see inner_fault)."""

    def __init__(self, tav=None):
        self.tav = tav

    def __index__(self):
        inner_fault(self.tav)
        return 0


class FaultingSequence:
    def __getitem__(self, i):
        raise IndexError(i)

    def __len__(self):
        return 1

    def __iter__(self):
        inner_fault()
        return iter([])


def result_needing_conversion(v):
    return FaultingIndex()


# Each action gets a new interpreter `t`, which it may call and fault on.
@pytest.mark.parametrize(
    "action",
    [
        lambda t: Expr.literal(FaultingIndex()),
        lambda t: Expr.literal([1, FaultingIndex()]),
        lambda t: Expr.ident(FaultingIndex()),
        lambda t: t.get(FaultingIndex()),
        lambda t: Expr.vector(FaultingSequence()),
        lambda t: t.run(FaultingSequence()),
        lambda t: Tav().run([Statement.fn("f", result_needing_conversion),
                             Statement.let("r", Expr.call("f", lit(0)))]),
        lambda t: Expr.literal(FaultingIndex(t)),
        lambda t: Expr.ident(FaultingIndex(t)),
        lambda t: t.get(FaultingIndex(t)),
    ],
    ids=["literal", "literal-item", "ident", "get", "vector-items", "run-stmts", "call-result",
         "literal, run faulting", "ident, run faulting", "get, run faulting on the same"],
)
def test_a_fault_met_during_a_conversion_is_resumed(capfd, action):
    t = Tav()
    INNER_FAULTS.clear()
    capfd.readouterr()
    with pytest.raises(BaseException) as info:
        action(t)
    assert type(info.value) is FaultException
    assert info.value.args == (str(info.value),)
    assert str(info.value) == NOT_FOUND + 'S("inside-a-conversion")'
    # The outer boundary raises a new exception for the resumed fault.
    assert len(INNER_FAULTS) == 1 and info.value is not INNER_FAULTS[0]
    err = capfd.readouterr().err
    assert len(REPORT.findall(err)) == 1
    assert f"{RESUME_LINE}\n{RESUME_TRACE_LINE}\n" in err
    assert repr(t) == "Machine { vars: {} }"


class RaisingStream:
    """A standard error stream whose write raises `error`."""

    def __init__(self, error):
        self.error = error
        self.calls = 0

    def write(self, text):
        self.calls += 1
        raise self.error

    def flush(self):
        pass


@pytest.mark.parametrize(("error", "ends_with"), [
    (KeyboardInterrupt("in the report"), KeyboardInterrupt),
    (SystemExit(4), SystemExit),
    (ValueError("stream closed"), FaultException),
    (OSError("disk full"), FaultException),
])
def test_an_error_of_the_reports_write(monkeypatch, error, ends_with):
    # An interrupt raised while the report is written ends the call as itself;
    # any other error of the write drops the report and the fault goes on.
    stream = RaisingStream(error)
    monkeypatch.setattr(sys, "stderr", stream)
    with pytest.raises(BaseException) as info:
        Tav().get("missing")
    monkeypatch.undo()
    assert stream.calls == 1
    assert type(info.value) is ends_with
    if ends_with is FaultException:
        assert str(info.value) == NOT_FOUND + 'S("missing")'
    else:
        assert info.value is error


# ---- the kind of a fault ------------------------------------------------------


def _kinds_documented():
    """The kinds of the table in docs/reference.md's FaultException section."""
    from pathlib import Path
    text = (Path(__file__).resolve().parent.parent / "docs" / "reference.md").read_text()
    section = text.split("### `FaultException`", 1)[1].split("\n## ", 1)[0]
    rows = [line.split("|")[1] for line in section.splitlines() if line.startswith('| `"')]
    return {k for row in rows for k in re.findall(r'`"([a-z_]+)"`', row)}


def _nested(depth):
    e = lit(1)
    for _ in range(depth):
        e = Expr.vector([e])
    return e


def _give_back(value):
    return lambda v: value


def _raises(value):
    raise ValueError("no")


# (kind, what raises it)
KINDS = [
    ("unbound", lambda: Tav().get("x")),
    ("condition", lambda: Tav().run([Statement.if_(lit(1), [], [])])),
    ("operand", lambda: Tav().run([Statement.let("r", Expr.binary_op(lit("s"), "*", lit(1)))])),
    ("string_operator", lambda: Tav().run([Statement.let("r", Expr.binary_op(lit("s"), "-",
                                                                             lit("t")))])),
    ("divide_by_zero", lambda: Tav().run([Statement.let("r", Expr.binary_op(lit(1), "/", lit(0)))])),
    ("divide_overflow", lambda: Tav().run([Statement.let("r", Expr.binary_op(
        lit(-2**63), "/", lit(-1)))])),
    ("not_boolean", lambda: Tav().run([Statement.let("r", Expr.not_(lit(1)))])),
    ("compare_numbers", lambda: Tav().run([Statement.let("r", Expr.less_than(lit("a"), lit(1)))])),
    ("not_callable", lambda: Tav().run([Statement.let("f", lit(1)),
                                        Statement.let("r", Expr.call("f", lit(1)))])),
    ("equality_kinds", lambda: Tav().run([Statement.let("r", Expr.equals(lit("a"), lit(1)))])),
    ("equality_function", lambda: Tav().run([Statement.fn("f", _raises), Statement.let(
        "r", Expr.equals(Expr.ident("f"), Expr.ident("f")))])),
    ("too_deep", lambda: Tav().run([Statement.let("r", _nested(1_000_000))])),
    ("max_steps", lambda: Tav().prepare([Statement.let("r", lit(1))] * 5, [],
                                        max_steps=1).evaluate({})),
    ("max_size", lambda: Tav().prepare([Statement.let("r", Expr.vector([lit(1)] * 5))], [],
                                       max_size=2).evaluate({})),
    ("call_failed", lambda: Tav().run([Statement.fn("f", _raises),
                                       Statement.let("r", Expr.call("f", lit(1)))])),
    ("result_not_value", lambda: Tav().run([Statement.fn("f", _give_back({})),
                                            Statement.let("r", Expr.call("f", lit(1)))])),
    ("function_value", lambda: Tav().run([Statement.fn("f", _give_back(1)), Statement.let(
        "r", Expr.call("f", Expr.vector([Expr.ident("f")])))])),
]


@pytest.mark.parametrize("kind, make", KINDS, ids=[k for k, _ in KINDS])
def test_each_fault_has_its_kind(kind, make):
    with pytest.raises(FaultException) as info:
        make()
    assert info.value.kind == kind


def test_every_kind_is_documented_and_a_resumed_fault_keeps_its_kind():
    # timeout and host_failed need a slow call and an exhausted host: documented, not raised here
    assert _kinds_documented() == {k for k, _ in KINDS} | {"timeout", "host_failed", "other"}

    def inner(v):
        Tav().get("inner")

    with pytest.raises(FaultException) as info:
        Tav().run([Statement.fn("f", inner), Statement.let("r", Expr.call("f", lit(1)))])
    assert (info.value.kind, str(info.value)) == ("unbound", NOT_FOUND + 'S("inner")')
    assert FaultException("made by hand").kind == "other"
