"""Prepared programs under hostile callers: mappings whose items() misbehave,
functions the rules call that change the records, re-enter the program, look
at every object the collector tracks, rebind the interpreter's names or drop
the last references, and threads. Each case
runs in a child process, where a crash would end the child instead of the
runner, and must print exactly the outcome shown.

The children allocate Python objects with the system allocator, so that a
build with AddressSanitizer sees an object read after it was freed.
"""

import textwrap

import pytest

from support import finished

PRELUDE = """
import gc, sys, threading
from collections.abc import Mapping
from types import MappingProxyType
from tavexec import Expr, Statement, Tav

let, lit, ident, call = Statement.let, Expr.literal, Expr.ident, Expr.call

def prepare(t, stmts, results):
    if WALKER:  # too many instructions for the flat form: the tree walker runs it
        stmts = [let(f"pad{i}", lit(i)) for i in range(70_000)] + list(stmts)
    return t.prepare(stmts, results)

def show(action):
    try:
        print(action())
    except BaseException as e:
        print(type(e).__name__, str(e).splitlines()[0] if str(e) else "")

class Items(Mapping):
    # A mapping whose items() gives whatever `make` returns.
    def __init__(self, make):
        self.make = make
    def __getitem__(self, key):
        raise KeyError(key)
    def __iter__(self):
        return iter(())
    def __len__(self):
        return 0
    def items(self):
        return self.make()
"""

CASES = {
    "columns whose items() are not pairs": (
        """
        p = prepare(Tav(), [let("r", ident("x"))], ["r"])
        show(lambda: p.evaluate_many(Items(lambda: [5])))
        show(lambda: p.evaluate_many(Items(lambda: [("x",)])))
        show(lambda: p.evaluate_many(Items(lambda: [("x", [1]), ("y", [2], 3)])))
        """,
        ["TypeError 'Items' object cannot be converted to 'Mapping'"] * 3,
    ),
    "columns whose items() list is emptied by a column's iteration": (
        """
        kept = []
        class Column:
            def __len__(self):
                return 2
            def __getitem__(self, i):
                return [1, 2][i]
            def __iter__(self):
                kept.clear()
                return iter([1, 2])
        def items():
            kept[:] = [("x", Column()), ("y", [3, 4])]
            return kept
        p = prepare(Tav(), [let("r", ident("x"))], ["r"])
        show(lambda: p.evaluate_many(Items(items)))
        class Columns(dict):
            def items(self):
                return items()
        show(lambda: p.evaluate_many(Columns()))
        """,
        ["[(1,), (2,)]"] * 2,
    ),
    "a record whose items() list is emptied by a value's conversion": (
        """
        kept = []
        class Value:
            __index__ = kept.clear  # no Python frame holds the value meanwhile
        def items():
            kept[:] = [("x", Value()), ("y", 2)]
            return kept
        p = prepare(Tav(), [let("r", ident("x"))], ["r"])
        show(lambda: p.evaluate(MappingProxyType(Items(items))))
        show(lambda: p.evaluate_many([MappingProxyType(Items(items))]))
        """,
        ["TypeError failed to extract enum PyValue ('Null | Boolean | String | I64 | F64 | Vector')"]
        * 2,
    ),
    "functions the rules call change the records while they are read": (
        """
        records = [{"x": i, "y": [i]} for i in range(6)]
        def change(v):
            records[0].clear()
            records[-1]["z"] = 1
            del records[3:]
            return v
        t = Tav()
        t.run([Statement.fn("f", change)])
        p = prepare(t, [let("r", call("f", ident("x")))], ["r", "y"])
        show(lambda: p.evaluate(records[0]))
        show(lambda: p.evaluate_many(records, faults="collect")[1:])
        record = {}
        class Shaker(list):
            def __iter__(self):  # run while the record is being bound
                record.clear()
                record.update({f"k{i}": i for i in range(100)})
                return list.__iter__(self)
        record.update({"y": Shaker([1]), "x": 1})
        show(lambda: p.evaluate(record))
        columns = {"x": [1, 2, 3], "y": [[1], [2], [3]]}
        ys = columns["y"]
        def replace(v):
            ys[:] = ["new"] * 3
            columns["y"] = None
            return v
        t.run([Statement.fn("f", replace)])
        show(lambda: p.evaluate_many(columns))
        """,
        [
            "(0, [0])",
            "[(1, [1]), (2, [2])]",
            "FaultException Value cannot be found: S(\"x\")",
            "[(1, [1]), (2, 'new'), (3, 'new')]",
        ],
    ),
    "functions the rules call evaluate the same program again": (
        """
        depth = 0
        def again(v):
            global depth
            if depth >= 3:
                return v
            depth += 1
            try:
                inner = p.evaluate({"x": v + 1})
                got = p.evaluate_many([{"x": v}, {"x": "bad"}], faults="collect")
                assert type(got[1]).__name__ == "FaultException"
                assert len(p.evaluate_many({"x": [v, v]})) == 2
                try:
                    p.evaluate({"x": "bad"})
                except BaseException as e:
                    assert type(e).__name__ == "FaultException"
                return inner[0]
            finally:
                depth -= 1
        t = Tav()
        t.run([Statement.fn("f", again)])
        p = prepare(t, [let("r", call("f", ident("x"))),
                        let("s", Expr.binary_op(ident("r"), "+", lit(1)))], ["r", "s"])
        show(lambda: p.evaluate({"x": 1}))
        show(lambda: p.evaluate_many([{"x": 1}, {"x": "bad"}, {"x": 10}], faults="collect")[2])
        show(lambda: p.evaluate_many({"x": [1, 10]}))
        """,
        ["(4, 5)", "(13, 14)", "[(4, 5), (13, 14)]"],
    ),
    "functions the rules call look at every object the collector tracks": (
        """
        def look(v):
            for o in gc.get_objects():
                if type(o) is list:
                    for item in o:  # every list a function can reach is whole
                        pass
            return v
        t = Tav()
        t.run([Statement.fn("f", look)])
        p = prepare(t, [let("r", call("f", ident("x")))], ["r"])
        show(lambda: p.evaluate_many([{"x": 1}, {"x": 2}]))
        show(lambda: p.evaluate_many({"x": (1, 2)}))
        """,
        ["[(1,), (2,)]", "[(1,), (2,)]"],
    ),
    "functions the rules call rebind the interpreter's names": (
        """
        t = Tav()
        calls = 0
        def rebind(v):
            global calls
            calls += 1
            t.run([Statement.fn("f", lambda x: x * 100), let("k", lit("changed"))])
            t.run([let(f"more{calls}_{i}", lit([i])) for i in range(300)])  # the table grows
            return v + 1
        t.run([Statement.fn("f", rebind), let("k", lit(10))])
        p = prepare(t, [let("a", call("f", ident("x"))), let("b", ident("k")),
                        let("c", call("f", ident("a")))], ["a", "b", "c"])
        show(lambda: p.evaluate({"x": 1}))
        t.run([Statement.fn("f", rebind), let("k", lit(10))])
        show(lambda: p.evaluate_many([{"x": 1}, {"x": 2}]))
        """,
        ["(2, 'changed', 200)", "[(2, 'changed', 200), (200, 'changed', 20000)]"],
    ),
    "functions the rules call drop the last references to the program": (
        """
        def made(action):
            t = Tav()
            holder = {}
            def drop(v):
                holder.clear()
                gc.collect()
                return v
            t.run([Statement.fn("f", drop)])
            holder["p"] = prepare(t, [let("r", call("f", ident("x")))], ["r"])
            return getattr(holder["p"], action)
        show(lambda: made("evaluate")({"x": 3}))
        show(lambda: made("evaluate_many")([{"x": 3}, {"x": 4}]))
        show(lambda: made("evaluate_many")({"x": [3, 4]}))
        def in_a_cycle():  # the program reaches itself through the function's closure
            t = Tav()
            box = []
            def drop(v):
                box.clear()
                gc.collect()
                return v
            t.run([Statement.fn("f", drop)])
            box.append(prepare(t, [let("r", call("f", ident("x")))], ["r"]))
            return box[0].evaluate
        show(lambda: in_a_cycle()({"x": 5}))
        gc.collect()
        """,
        ["(3,)", "[(3,), (4,)]", "[(3,), (4,)]", "(5,)"],
    ),
    "threads evaluate while another rebinds the names": (
        """
        import time
        sys.setswitchinterval(1e-6)
        t = Tav()
        def slow(v):
            time.sleep(0)  # other threads run here
            return v + 1
        t.run([Statement.fn("f", slow), let("k", lit(0))])
        p = prepare(t, [let("a", call("f", ident("x"))),
                        let("b", Expr.binary_op(ident("a"), "*", ident("k"))),
                        let("c", call("f", ident("a")))], ["a", "b", "c"])
        stop = threading.Event()
        wrong = []
        def rebind():
            i = 0
            while not stop.is_set():
                i += 1
                t.run([Statement.fn("f", slow), let("k", lit(0)), let(f"n{i % 2000}", lit([i]))])
        def work():
            for x in range(150):
                if p.evaluate({"x": x}) != (x + 1, 0, x + 2):
                    wrong.append(x)
                if p.evaluate_many({"x": [x, x]}) != [(x + 1, 0, x + 2)] * 2:
                    wrong.append(x)
        threads = [threading.Thread(target=work) for _ in range(3)]
        rebinder = threading.Thread(target=rebind)
        for th in [rebinder, *threads]:
            th.start()
        for th in threads:
            th.join()
        stop.set()
        rebinder.join()
        show(lambda: wrong)
        """,
        ["[]"],
    ),
}


@pytest.mark.parametrize("form", ["flat", "walker"])
@pytest.mark.parametrize("case", CASES)
def test_hostile_callers_of_a_prepared_program(case, form):
    code, want = CASES[case]
    lines = finished(
        PRELUDE + f"WALKER = {form == 'walker'}\n" + textwrap.dedent(code),
        env={"PYTHONMALLOC": "malloc"},
    )
    assert lines == want
