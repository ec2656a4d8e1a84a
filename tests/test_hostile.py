"""Hostile and careless use of the module from Python: every case runs in a child
process and must end with the sound outcome (a Python exception, a clean exit),
never a crash, a hang or a leak.
"""

import signal
import textwrap
import time

import pytest

from support import SANITIZED, TOO_DEEP, finished, run_python, start_python

needs_plain_build = pytest.mark.skipif(
    SANITIZED, reason="address-space limits mean nothing under the sanitizer runtime"
)


DAEMON_WORK = {
    "callbacks": """
        t = Tav()
        prog = [Statement.fn("f", lambda x: x + 1),
                Statement.let("x", Expr.call("f", Expr.literal(1)))]
        while True:
            t.run(prog)
    """,
    # The host ends these threads inside the report's write.
    "fault reports": """
        while True:
            try:
                Tav().get("missing")
            except BaseException:
                pass
    """,
}


@pytest.mark.parametrize("work", DAEMON_WORK)
def test_daemon_threads_in_the_module_at_exit(work):
    # At exit the host ends daemon threads that want the interpreter lock by
    # unwinding them; the unwind must pass through the module untouched.
    body = textwrap.indent(textwrap.dedent(DAEMON_WORK[work]), "    ")
    for _ in range(5):
        lines = finished(
            "import threading, time\n"
            "from tavexec import Expr, Statement, Tav\n"
            f"def work():\n{body}\n"
            "for _ in range(4):\n"
            "    threading.Thread(target=work, daemon=True).start()\n"
            "time.sleep(0.3)\n"
            "print('main done')\n"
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
        plain = chain(Expr.literal(True), 200_000)
        calling = chain(Expr.equals(Expr.call("f", Expr.literal(1)), Expr.literal(3001)), 200_000)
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
    assert lines[0] == "ok"
    assert f"FaultException {TOO_DEEP}" in lines[1:]
    assert set(lines[1:]) <= {"ok", f"FaultException {TOO_DEEP}"}


@needs_plain_build
def test_fault_report_under_tight_memory():
    lines = finished(
        """
        import resource
        from tavexec import Tav
        name = "x" * (200 * 2**20)
        t = Tav()
        resource.setrlimit(resource.RLIMIT_AS, (950 * 2**20, resource.RLIM_INFINITY))
        try:
            t.get(name)
        except BaseException as e:
            kind = type(e).__name__
            del e
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(kind)
        """
    )
    assert lines[0] in ("FaultException", "MemoryError")


def test_blocked_standard_error_stops_only_the_faulting_thread():
    # The child's standard error is a pipe nobody reads: the thread that keeps
    # faulting blocks on it once it is full, and the main thread goes on.
    code = """
        import os, sys, threading, time
        from tavexec import Tav
        count = 0
        def fault_for_ever():
            global count
            t = Tav()
            while True:
                try:
                    t.get("missing")
                except BaseException:
                    count += 1
        threading.Thread(target=fault_for_ever, daemon=True).start()
        time.sleep(1.5)
        stalled = count
        for i in range(20):
            print("beat", i, flush=True)
            time.sleep(0.01)
        print(stalled > 100, count == stalled, flush=True)
        os._exit(0)
        """
    proc = start_python(code)
    try:
        assert proc.wait(timeout=60) == 0
    finally:
        proc.kill()
        out = proc.stdout.read()
        proc.stdout.close()
        proc.stderr.close()
    assert out.splitlines() == [f"beat {i}" for i in range(20)] + ["True True"]


def test_report_with_standard_streams_closed_leaves_fd_2_alone(tmp_path):
    data = tmp_path / "data.txt"
    lines = finished(
        f"""
        import os, sys
        from tavexec import Tav
        out = os.dup(1)
        sys.stdin.close(); sys.stdout.close(); sys.stderr.close()
        for fd in (0, 1, 2):
            os.close(fd)
        files = [open({str(data)!r}, "w") for _ in range(3)]
        assert files[2].fileno() == 2
        files[2].write("data\\n")
        files[2].flush()
        try:
            Tav().get("missing")
        except BaseException as e:
            os.write(out, f"{{type(e).__name__}} {{e}}\\n".encode())
        """
    )
    assert lines == ['FaultException Value cannot be found: S("missing")']
    assert data.read_text() == "data\n"


QUIET_RUN = """
    import sys
    from tavexec import Expr, Statement, Tav

    def inner(x):
        return Tav().get("missing")

    for program in (
        [Statement.let("x", Expr.ident("missing"))],
        [Statement.fn("f", inner), Statement.let("x", Expr.call("f", Expr.literal(1)))],
    ):
        try:
            Tav().run(program)
        except BaseException as e:
            print(type(e).__name__, repr(str(e)), e.__cause__, e.__context__)
    """


def test_quiet_mode_writes_no_report_and_keeps_the_exceptions():
    quiet = run_python(QUIET_RUN, env={"TAVEXEC_REPORT": "0"})
    loud = run_python(QUIET_RUN)
    assert quiet.returncode == loud.returncode == 0
    assert quiet.stderr == ""
    assert quiet.stdout == loud.stdout
    assert quiet.stdout.splitlines() == [
        """FaultException 'Value cannot be found: S("missing")' None None"""
    ] * 2
    assert loud.stderr.count("Tav fault in thread") == 2
    assert "Resuming a Tav fault" in loud.stderr and "note: set TAVEXEC_BACKTRACE" in loud.stderr


def test_report_goes_through_sys_stderr(capsys):
    from tavexec import Tav

    with pytest.raises(BaseException):
        Tav().get("missing")
    err = capsys.readouterr().err
    assert 'Value cannot be found: S("missing")\n' in err


def test_failing_repr_that_reenters_is_called_once_per_level():
    lines = finished(
        """
        from tavexec import Expr, Statement, Tav
        calls = 0

        class Unprintable(Exception):
            def __init__(self, level):
                self.level = level

            def __repr__(self):
                global calls
                calls += 1
                if self.level > 0:
                    try:
                        run_level(self.level - 1)
                    except BaseException:
                        pass
                raise RuntimeError("no repr")

        def run_level(level):
            def f(x):
                raise Unprintable(level)
            Tav().run([Statement.fn("f", f), Statement.let("x", Expr.call("f", Expr.literal(1)))])

        try:
            run_level(14)
        except BaseException as e:
            print(type(e).__name__)
        print(calls)
        """,
        env={"TAVEXEC_REPORT": "0"},
    )
    assert lines == ["FaultException", "15"]


@needs_plain_build
def test_length_that_cannot_be_met_fails_at_once():
    lines = finished(
        """
        import resource, time
        from tavexec import Expr, Statement, Tav
        resource.setrlimit(resource.RLIMIT_AS, (2 * 2**30, resource.RLIM_INFINITY))
        for build in (lambda: Expr.literal(range(10**12)),
                      lambda: Expr.vector(range(10**12)),
                      lambda: Tav().run(range(10**12))):
            start = time.monotonic()
            try:
                build()
            except BaseException as e:
                print(type(e).__name__, time.monotonic() - start < 1)
        """
    )
    assert lines == ["MemoryError True"] * 3


def test_long_walks_attend_to_signals_and_shared_values_compare_fast():
    lines = finished(
        """
        import signal, time
        from tavexec import Expr, Statement, Tav
        e = Expr.literal(1)
        for _ in range(64):
            e = Expr.binary_op(e, "+", e)          # 65 nodes, 2**64 evaluations
        t = Tav()
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        start = time.monotonic()
        signal.alarm(2)
        try:
            t.run([Statement.let("before", Expr.literal("kept")), Statement.let("r", e)])
        except BaseException as ex:
            print(type(ex).__name__, time.monotonic() - start < 10)
        print(t.get("before"), 'S("r")' not in repr(t))

        double = Statement.let("v", Expr.vector([Expr.ident("v"), Expr.ident("v")]))
        t.run([Statement.let("v", Expr.literal(0.5))] + [double] * 64)
        t.run([Statement.let("same", Expr.equals(Expr.ident("v"), Expr.ident("v")))])
        print(t.get("same"))

        class Stop(Exception):
            pass
        def stop(*args):
            raise Stop("stop")
        try:
            repr(t)                                  # 2**64 leaves: never buildable
        except MemoryError:
            print("MemoryError", time.monotonic() - start < 10)
        t2 = Tav()                                   # 2**28 leaves: long, but buildable
        t2.run([Statement.let("v", Expr.literal(0.5))] + [double] * 28)
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            repr(t2)
        except Stop as ex:
            print("Stop", ex)
        t2.run([Statement.let("after", Expr.literal(2))])
        print(t2.get("after"))
        """,
        env={"TAVEXEC_REPORT": "0"},
    )
    assert lines == ["KeyboardInterrupt True", "kept True", "True", "MemoryError True", "Stop stop",
                     "2"]


def test_conversion_error_of_deep_data_stays_small():
    # Deep enough for a message of quadratic size (the sanitized build's
    # frames are larger: its stack takes fewer levels).
    depth = 500 if SANITIZED else 8000
    lines = finished(
        """
        from tavexec import Expr, Statement, Tav
        x = {}
        for _ in range(DEPTH):
            x = [x]
        try:
            Expr.literal(x)
        except TypeError as e:
            text = str(e)
            print(len(text) < 200_000, text.count("failed to extract enum PyValue") > 10,
                  text.count(" more characters]"))
        t = Tav()
        t.run([Statement.fn("f", lambda v: x)])
        try:
            t.run([Statement.let("r", Expr.call("f", Expr.literal(1)))])
        except BaseException as e:
            print(type(e).__name__, len(str(e)) < 400_000)
        """.replace("DEPTH", str(depth)),
        env={"TAVEXEC_REPORT": "0"},
        timeout=60,
    )
    assert lines == ["True True 1", "FaultException True"]


def test_reference_cycles_through_an_interpreter_are_collected():
    lines = finished(
        """
        import gc, weakref
        from tavexec import Expr, Statement, Tav

        class Session:
            pass

        def session():
            tav = Tav()
            state = Session()
            def remember(x):
                tav.run([Statement.let("seen", Expr.literal(x))])   # closes over tav
                return state is not None
            tav.run([
                Statement.fn("remember", remember),
                Statement.let("alias", Expr.ident("remember")),
                Statement.let("nested", Expr.vector([Expr.ident("remember"), Expr.vector([
                    Expr.ident("alias"), Expr.literal(1)])])),
                Statement.let("ok", Expr.call("remember", Expr.literal(7))),
            ])
            assert tav.get("ok") is True and tav.get("seen") == 7
            return weakref.ref(state)

        refs = [session() for _ in range(500)]
        gc.collect()
        print(sum(r() is not None for r in refs))

        # A live interpreter keeps what it holds through a collection.
        def make():
            held = Session()
            return (lambda x: held is not None), weakref.ref(held)
        f, held = make()
        keep = Tav()
        keep.run([Statement.fn("f", f)])
        del f
        gc.collect()
        keep.run([Statement.let("r", Expr.call("f", Expr.literal(0)))])
        print(held() is not None, keep.get("r"))
        """
    )
    assert lines == ["0", "True True"]


def test_report_of_a_fault_deep_in_a_walk_has_the_callers_stack():
    # The stream's write needs Python's whole stack; the fault was raised with
    # only the guard's reserve left.
    lines = finished(
        """
        import sys
        from tavexec import Expr, Statement, Tav

        nested = []
        for _ in range(3000):
            nested = [nested]

        class Stream:
            written = []
            def write(self, text):
                self.written.append((text, len(repr(nested))))
            def flush(self):
                pass

        e = Expr.literal(True)
        for _ in range(10**6):
            e = Expr.not_(e)
        sys.stderr = stream = Stream()
        try:
            Tav().run([Statement.let("x", e)])
        except BaseException as ex:
            print(type(ex).__name__, ex)
        sys.stderr = sys.__stderr__
        print(any("nested too deeply" in text for text, _ in stream.written))
        """
    )
    assert lines == [f"FaultException {TOO_DEEP}", "True"]


@pytest.mark.parametrize("where", ["builder", "callback result"])
def test_ctrl_c_during_a_conversion_ends_it_as_keyboard_interrupt(where):
    # Each Fraction is converted through its Python __float__, where the
    # interrupt is raised: the conversion must not take it for a refusal.
    lines = finished(
        f"""
        import _thread, threading
        from fractions import Fraction
        from tavexec import Expr, Statement, Tav

        data = [Fraction(1, 3)] * 2_000_000
        t = Tav()
        t.run([Statement.fn("f", lambda v: data)])
        threading.Timer(0.2, _thread.interrupt_main).start()
        try:
            if {where!r} == "builder":
                Expr.literal(data)
            else:
                t.run([Statement.let("r", Expr.call("f", Expr.literal(0)))])
        except BaseException as e:
            print(type(e).__name__)
        """
    )
    assert lines == ["KeyboardInterrupt"]


def test_ctrl_c_ends_a_loop_blocked_on_its_fault_reports():
    # Standard error is a pipe nobody reads until Ctrl-C: the loop blocks in a
    # report's write, and the KeyboardInterrupt raised there ends it.
    code = """
        from tavexec import Tav
        from tavtext import fault_class
        FaultException = fault_class()
        print("started", flush=True)
        try:
            while True:
                try:
                    Tav().get("missing")
                except FaultException:
                    pass
        except KeyboardInterrupt:
            print("stopped", flush=True)
        """
    proc = start_python(code)
    try:
        assert proc.stdout.readline() == "started\n"
        time.sleep(1.0)  # long enough to fill the pipe
        assert proc.poll() is None
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert out == "stopped\n"
    assert proc.returncode == 0
