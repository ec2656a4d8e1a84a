"""Hostile and careless use of the module from Python: every case runs in a child
process and must end with the sound outcome (a Python exception, a clean exit),
never a crash, a hang or a leak.
"""

import os
import signal
import sys

import pytest

from support import run_python

SANITIZED = os.environ.get("TAVEXEC_SANITIZED") == "1"
needs_plain_build = pytest.mark.skipif(
    SANITIZED, reason="address-space limits mean nothing under the sanitizer runtime"
)


def finished(code, *, env=None, timeout=120):
    """Runs code in a child; asserts it exited normally and returns its stdout lines."""
    proc = run_python(code, env=env, timeout=timeout)
    assert proc.returncode == 0, (
        f"child exited with status {proc.returncode}\n--- stdout\n{proc.stdout[-2000:]}"
        f"\n--- stderr\n{proc.stderr[-4000:]}"
    )
    return proc.stdout.splitlines()


def test_daemon_threads_in_callbacks_at_exit():
    # At exit the host ends daemon threads that want the interpreter lock by
    # unwinding them; the unwind must pass through the module untouched.
    for _ in range(3):
        lines = finished(
            """
            import threading, time
            from tavexec import Expr, Statement, Tav

            def work():
                t = Tav()
                prog = [Statement.fn("f", lambda x: x + 1),
                        Statement.let("x", Expr.call("f", Expr.literal(1)))]
                while True:
                    t.run(prog)

            for _ in range(4):
                threading.Thread(target=work, daemon=True).start()
            time.sleep(0.2)
            print("main done")
            """
        )
        assert lines == ["main done"]


def test_classes_are_immutable_and_instances_always_built():
    lines = finished(
        """
        from tavexec import Expr, Statement, Tav
        for cls in (Expr, Statement, Tav):
            try:
                cls.__new__ = staticmethod(lambda c: object.__new__(c))
            except TypeError:
                print(cls.__name__, "attribute refused")
            try:
                object.__new__(cls)
            except TypeError:
                print(cls.__name__, "bare object refused")
            try:
                type("Sub", (cls,), {})
            except TypeError:
                print(cls.__name__, "subclass refused")
        Tav().run([Statement.let("x", Expr.literal(1))])
        print("usable")
        """
    )
    assert lines == [
        f"{name} {what} refused"
        for name in ("Expr", "Statement", "Tav")
        for what in ("attribute", "bare object", "subclass")
    ] + ["usable"]


def test_handled_nested_fault_does_not_run_excepthook():
    proc = run_python(
        """
        import sys
        from tavexec import Expr, Statement, Tav
        sys.excepthook = lambda *exc: sys.exit(7)

        def inner(x):
            return Tav().get("missing")

        try:
            Tav().run([Statement.fn("f", inner), Statement.let("x", Expr.call("f", Expr.literal(1)))])
        except BaseException as e:
            print("caught", type(e).__name__)
        print("went on")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["caught FaultException", "went on"]
    assert "Traceback (most recent call last):" in proc.stderr
    assert 'return Tav().get("missing")' in proc.stderr


TOO_DEEP = "Tav structure is nested too deeply for the native stack"


def test_stack_limit_lowered_after_the_first_run():
    lines = finished(
        """
        import resource
        from tavexec import Expr, Statement, Tav
        t = Tav()
        t.run([Statement.let("a", Expr.literal(1))])
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (2 * 2**20, hard))
        e = Expr.literal(True)
        for _ in range(1_000_000):
            e = Expr.not_(e)
        try:
            t.run([Statement.let("r", e)])
        except BaseException as ex:
            print(type(ex).__name__, ex)
        print(t.get("a"))
        """
    )
    assert lines == [f"FaultException {TOO_DEEP}", "1"]


def test_callback_at_the_bottom_of_a_deep_tree_gets_the_stack_python_may_use():
    # Just above the deepest tree the stack takes, the callback (Python work
    # nested as deep as Python allows at top level) either runs to its end or
    # the run faults with the depth message before calling it.
    lines = finished(
        """
        from tavexec import Expr, Statement, Tav
        nested = []
        for _ in range(1500):
            nested = [nested]
        def f(v):
            return len(repr(nested))
        def chain(bottom, depth):
            chains = [bottom]
            for _ in range(depth):
                chains.append(Expr.not_(chains[-1]))
            return chains
        plain = chain(Expr.literal(True), 60_000)
        calling = chain(Expr.equals(Expr.call("f", Expr.literal(1)), Expr.literal(3001)), 60_000)
        t = Tav()
        t.run([Statement.fn("f", f)])
        def outcome(e):
            try:
                t.run([Statement.let("r", e)])
                return "ok"
            except BaseException as ex:
                return f"{type(ex).__name__} {ex}"
        low, high = 0, len(plain) - 1   # the deepest plain chain that runs
        assert outcome(plain[high]) != "ok"
        while low + 1 < high:
            mid = (low + high) // 2
            low, high = (mid, high) if outcome(plain[mid]) == "ok" else (low, mid)
        print(outcome(calling[100]))
        seen = {outcome(calling[depth]) for depth in range(low, max(low - 2000, 0), -25)}
        for each in sorted(seen):
            print(each)
        """,
        env={"TAVEXEC_REPORT": "0"},
    )
    assert lines == ["ok", f"FaultException {TOO_DEEP}"]
