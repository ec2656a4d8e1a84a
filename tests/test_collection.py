"""Garbage collection of interpreters: a reference cycle through a Tav (a bound
callback that refers to the interpreter that holds it) is collected. Each
session's callback also holds a marker object; a weak reference to it tells
whether the session was freed. Child processes, so a leak stays there.
"""

from support import run_python


def collected_sessions(body, *, sessions=300):
    proc = run_python(
        f"""
        import gc, weakref
        from tavexec import Expr, Statement, Tav

        class Marker:
            pass

        def session():
            marker = Marker()
        {body}
            return weakref.ref(marker)

        gc.disable()
        markers = [session() for _ in range({sessions})]
        gc.collect()
        print(sum(1 for m in markers if m() is not None))
        """
    )
    assert proc.returncode == 0, proc.stderr
    return int(proc.stdout.split()[-1])


def test_callback_closing_over_its_interpreter_is_collected():
    # The pattern of the guide: a callback that reads its own interpreter.
    body = """
            tav = Tav()
            def lookup(name):
                return tav.get(name) if marker else None
            tav.run([Statement.fn("lookup", lookup),
                     Statement.let("big", Expr.literal(list(range(1000))))])
    """
    assert collected_sessions(body) == 0


def test_cycle_through_functions_held_in_shared_vectors_is_collected():
    # The callback is reachable only through vectors that share their parts,
    # 40 levels deep: each distinct value is visited once, so this is quick.
    body = """
            tav = Tav()
            tav.run([Statement.fn("f", lambda x: (tav, marker)), Statement.let("v", Expr.ident("f"))])
            for _ in range(40):
                tav.run([Statement.let("v", Expr.vector([Expr.ident("v"), Expr.ident("v")]))])
            tav.run([Statement.let("f", Expr.literal(0))])
    """
    assert collected_sessions(body, sessions=50) == 0


def test_interpreter_still_reachable_keeps_its_functions():
    # The collector must not clear a live interpreter: after collection the
    # callbacks of reachable interpreters still run.
    proc = run_python(
        """
        import gc
        from tavexec import Expr, Statement, Tav

        keep = []
        for i in range(50):
            tav = Tav()
            tav.run([Statement.fn("f", lambda x, tav=tav: x + 1),
                     Statement.let("v", Expr.vector([Expr.ident("f"), Expr.literal(i)]))])
            keep.append(tav)
        del tav
        gc.collect()
        for i, tav in enumerate(keep):
            tav.run([Statement.let("r", Expr.call("f", Expr.literal(i)))])
            assert tav.get("r") == i + 1
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ok"]
