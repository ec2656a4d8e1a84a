"""The interpreter class Tav: construction, run, get, repr and use from several threads."""

import re

import pytest

from support import (
    NOT_FOUND,
    STR_REFUSAL,
    Expr,
    FaultException,
    Statement,
    Tav,
    StrSub,
    fault_message,
    finished,
    ident_refusal,
    lit,
)

EMPTY = "Machine { vars: {} }"


def entries(t):
    """The entries of repr(t), which come in no defined order."""
    text = repr(t)
    assert text.startswith("Machine { vars: {") and text.endswith("} }"), text
    body = text[len("Machine { vars: {"):-len("} }")]
    return set(re.split(r", (?=[SU]\()", body)) if body else set()


def test_new_interpreter_is_empty():
    t = Tav()
    assert type(t) is Tav
    assert repr(t) == EMPTY
    assert Tav() is not t


@pytest.mark.parametrize("stmts", [[], (), range(0)], ids=repr)
def test_running_nothing(stmts):
    t = Tav()
    assert t.run(stmts) is None
    assert repr(t) == EMPTY


def test_run_returns_none_and_bindings_persist_across_runs():
    t = Tav()
    assert t.run([Statement.let("a", lit(1))]) is None
    assert t.run((Statement.let("b", Expr.binary_op(Expr.ident("a"), "+", lit(1))),)) is None
    t.run([Statement.let(0, lit(None))])
    assert (t.get("a"), t.get("b"), t.get(0)) == (1, 2, None)
    assert entries(t) == {
        'S("a"): Number(Int(1))',
        'S("b"): Number(Int(2))',
        "U(0): Null",
    }


def test_rebinding_keeps_one_entry_with_the_last_value():
    t = Tav()
    t.run([Statement.let("x", lit(1)), Statement.let("x", lit("two"))])
    assert repr(t) == 'Machine { vars: {S("x"): String("two")} }'


def test_interpreters_are_independent():
    a, b = Tav(), Tav()
    a.run([Statement.let("x", lit("a"))])
    b.run([Statement.let("x", lit("b")), Statement.let("y", lit(1))])
    assert (a.get("x"), b.get("x")) == ("a", "b")
    assert fault_message(a.get, "y") == NOT_FOUND + 'S("y")'


@pytest.mark.parametrize(
    ("stmts", "message"),
    [
        ("", f"argument 'stmts': {STR_REFUSAL}"),
        ("abc", f"argument 'stmts': {STR_REFUSAL}"),
        (StrSub("x"), f"argument 'stmts': {STR_REFUSAL}"),
        (5, "argument 'stmts': 'int' object cannot be converted to 'Sequence'"),
        (None, "argument 'stmts': 'NoneType' object cannot be converted to 'Sequence'"),
        ({}, "argument 'stmts': 'dict' object cannot be converted to 'Sequence'"),
        (set(), "argument 'stmts': 'set' object cannot be converted to 'Sequence'"),
        ((s for s in ()), "argument 'stmts': 'generator' object cannot be converted to 'Sequence'"),
        (Statement.let("x", lit(1)),
         "argument 'stmts': 'Statement' object cannot be converted to 'Sequence'"),
        ([Expr.literal(1)], "argument 'stmts': 'Expr' object cannot be converted to 'Statement'"),
        ([Statement.let("x", lit(1)), 5],
         "argument 'stmts': 'int' object cannot be converted to 'Statement'"),
        ([[Statement.let("x", lit(1))]],
         "argument 'stmts': 'list' object cannot be converted to 'Statement'"),
    ],
    ids=repr,
)
def test_run_refuses_what_is_not_a_sequence_of_statements(stmts, message):
    t = Tav()
    with pytest.raises(TypeError) as info:
        t.run(stmts)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.__cause__ is None
    # Nothing ran, not even the statements before the bad item.
    assert repr(t) == EMPTY


@pytest.mark.parametrize("ident", [-1, 2**64, 1.0, None, [0], b"x"], ids=repr)
def test_get_refuses_bad_identifiers(ident):
    with pytest.raises(TypeError) as info:
        Tav().get(ident)
    assert str(info.value) == "argument 'ident': " + ident_refusal(ident)


def test_get_by_keyword_and_bool_identifier():
    t = Tav()
    t.run([Statement.let(1, lit("one")), Statement.let("1", lit("text one"))])
    assert t.get(ident=1) == t.get(True) == "one"
    assert t.get(ident="1") == "text one"
    assert t.run(stmts=[]) is None


def test_get_of_an_unbound_name_is_a_fault_not_a_key_error():
    with pytest.raises(FaultException) as info:
        Tav().get("nothing")
    assert not isinstance(info.value, (KeyError, LookupError, Exception))
    assert str(info.value) == NOT_FOUND + 'S("nothing")'


def test_repr_of_several_entries_of_each_form():
    t = Tav()
    t.run([
        Statement.let("s", lit("text")),
        Statement.let(2**64 - 1, lit([1.5, None])),
        Statement.let("", lit(False)),
    ])
    assert entries(t) == {
        'S("s"): String("text")',
        "U(18446744073709551615): Vector([Number(Float(1.5)), Null])",
        'S(""): Boolean(false)',
    }


# --- several threads on one interpreter (each program runs in its own process, so
# that a hang is cut off by the timeout instead of stopping the suite) -------------


def test_threads_run_and_read_one_interpreter_concurrently():
    lines = finished(
        """
        import threading, time
        from tavexec import Expr, Statement, Tav

        t = Tav()

        def slow_inc(v):
            time.sleep(0)
            return v + 1

        t.run([Statement.fn("inc", slow_inc), Statement.let("shared", Expr.literal(0))])
        THREADS, ROUNDS = 4, 300
        barrier = threading.Barrier(THREADS)
        failures = []

        def work(k):
            try:
                barrier.wait(timeout=30)
                name = f"w{k}"
                for i in range(ROUNDS):
                    t.run([
                        Statement.let(name, Expr.call("inc", Expr.literal(i))),
                        Statement.let("shared", Expr.literal(k * 1000 + i)),
                    ])
                    got = t.get(name)
                    if got != i + 1:
                        failures.append((name, i, got))
                    shared = t.get("shared")
                    if not (isinstance(shared, int) and shared % 1000 < ROUNDS):
                        failures.append(("shared", shared))
                    repr(t)
            except BaseException as e:
                failures.append(repr(e))

        threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(120)
        assert not any(th.is_alive() for th in threads), "a thread did not finish"
        assert failures == [], failures[:5]
        for k in range(THREADS):
            assert t.get(f"w{k}") == ROUNDS
        print("ok")
        """,
        timeout=180,
    )
    assert lines[-1] == "ok"


def test_a_call_in_progress_does_not_block_other_threads():
    lines = finished(
        """
        import threading
        from tavexec import Expr, Statement, Tav

        t = Tav()
        entered, proceed = threading.Event(), threading.Event()

        def wait(v):
            entered.set()
            if not proceed.wait(60):
                raise RuntimeError("never released")
            return t.get("from_other_thread")

        def caller():
            t.run([Statement.fn("wait", wait),
                   Statement.let("x", Expr.call("wait", Expr.literal(0)))])

        th = threading.Thread(target=caller)
        th.start()
        assert entered.wait(60), "the call did not start"
        # The call is still running in the other thread: this interpreter stays usable.
        t.run([Statement.let("from_other_thread", Expr.literal("seen"))])
        assert t.get("from_other_thread") == "seen"
        proceed.set()
        th.join(60)
        assert not th.is_alive()
        assert t.get("x") == "seen"
        print("ok")
        """,
        timeout=180,
    )
    assert lines[-1] == "ok"


def test_faults_in_threads_leave_the_shared_interpreter_usable():
    lines = finished(
        """
        import threading
        from tavexec import Expr, Statement, Tav

        t = Tav()
        outcomes = []

        def work(k):
            for i in range(50):
                try:
                    t.run([Statement.let(f"ok{k}", Expr.literal(i)),
                           Statement.let("bad", Expr.ident(f"missing{k}"))])
                except BaseException as e:
                    outcomes.append(type(e).__name__)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(120)
        assert not any(th.is_alive() for th in threads)
        assert outcomes == ["FaultException"] * 150, set(outcomes)
        assert [t.get(f"ok{k}") for k in range(3)] == [49, 49, 49]
        print("ok")
        """,
        timeout=180,
    )
    assert lines[-1] == "ok"


def test_get_reads_each_name_right_through_many_names_and_rebinding():
    # get remembers where it found a name object; many names share few places,
    # and equal names in different str objects are one name.
    t = Tav()
    names = [f"name{i}" for i in range(40)]
    t.run([Statement.let(n, lit(i)) for i, n in enumerate(names)])
    for _ in range(2):
        assert [t.get(n) for n in names] == list(range(40))
    t.run([Statement.let(n, lit(n.upper())) for n in names[::3]])
    assert [t.get(n) for n in names] == [n.upper() if i % 3 == 0 else i
                                         for i, n in enumerate(names)]
    fresh = "".join(["name", "7"])  # an equal name in another object
    assert fresh is not names[7] and t.get(fresh) == 7 and t.get(StrSub("name7")) == 7


def test_get_of_a_name_first_unbound_then_bound():
    t = Tav()
    name = "later"
    with pytest.raises(FaultException) as info:
        t.get(name)
    assert str(info.value) == NOT_FOUND + 'S("later")'
    t.run([Statement.let(name, lit(1))])
    assert t.get(name) == 1
    other = Tav()  # another interpreter never answers from this one's places
    with pytest.raises(FaultException):
        other.get(name)
    other.run([Statement.let("x", lit(2)), Statement.let(name, lit(3))])
    assert (t.get(name), other.get(name)) == (1, 3)


@pytest.mark.parametrize("padding", [0, 100], ids=["short list", "long list"])
def test_run_is_not_disturbed_by_a_callback_that_empties_the_list(padding):
    prog = []

    def empty_it(x):
        prog.clear()
        return x + 1

    prog += [Statement.fn("f", empty_it), Statement.let("a", Expr.call("f", lit(1))),
             *[Statement.let(f"pad{i}", lit(i)) for i in range(padding)],
             Statement.let("b", lit(2))]
    t = Tav()
    t.run(prog)
    assert prog == [] and (t.get("a"), t.get("b")) == (2, 2)


def test_get_after_rebinding_gives_each_new_number_with_its_type():
    t = Tav()
    name = "n"
    seen = []
    for value in [2, 2.0, 2, -0.0, 0.0, 0, 2**63 - 1, -(2**63), float("inf"), "2", 2]:
        t.run([Statement.let(name, lit(value))])
        for _ in range(2):  # a second read of the same value
            got = t.get(name)
            seen.append((type(got), repr(got)))
    assert seen[::2] == seen[1::2]
    assert seen[::2] == [(int, "2"), (float, "2.0"), (int, "2"), (float, "-0.0"),
                         (float, "0.0"), (int, "0"), (int, str(2**63 - 1)), (int, str(-(2**63))),
                         (float, "inf"), (str, "'2'"), (int, "2")]
