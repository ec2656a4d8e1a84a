"""icount_probe.py: instructions per operation on the Run, Build, Get and Tav()
paths, counted by callgrind (valgrind) instead of timed.

    python bench/icount_probe.py            # every path, one table
    python bench/icount_probe.py run        # one path

Each path runs twice under callgrind in a fresh process, once with R repetitions
of its operation and once with 2R; the difference of the two totals divided by
R is the count of one operation, with start-up and set-up cancelled out.
Counts are the same from run to run on any load, so they judge a change where
wall times on a shared machine cannot.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# path -> (repetitions, what one operation is)
PATHS = {
    "run": (20, "one run of the 1,000-Let program"),
    "build": (20, "one builder call (1,000-node tree built per repetition)"),
    "get": (20_000, "one get of a bound Int"),
    "tav": (20_000, "one Tav() created and dropped"),
}
PER_OP_DIVISOR = {"build": 1000}


def child(path: str, reps: int) -> None:
    sys.path.insert(0, HERE)
    import programs
    from tavexec import Expr, Statement, Tav

    if path == "run":
        stmts = programs.make_run_program(1000)
        prog = programs.tav_statements(stmts, Expr, Statement)
        t = Tav()
        t.run(prog)
        for _ in range(reps):
            t.run(prog)
    elif path == "build":
        E = Expr
        build, _ = programs.compile_build_function(programs.make_tree(1000))
        c = (E.literal, E.ident, E.binary_op, E.equals, E.not_, E.greater_than,
             E.less_than, E.call, E.vector)
        build(*c)
        for _ in range(reps):
            build(*c)
    elif path == "get":
        t = Tav()
        t.run([Statement.let("i", Expr.literal(1_234_567_890_123))])
        g = t.get
        g("i")
        for _ in range(reps):
            g("i")
    elif path == "tav":
        Tav()
        for _ in range(reps):
            Tav()


def total(path: str, reps: int) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             sys.executable, os.path.abspath(__file__), "--child", path, str(reps)],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            m = re.search(r"^summary:\s+(\d+)", f.read(), re.M)
    assert m, "callgrind wrote no summary"
    return int(m.group(1))


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        # In a thread with a stack of known size: valgrind gives the main
        # thread a stack that the interpreter's stack check cannot measure.
        import threading
        threading.stack_size(64 << 20)
        failed = []

        def work() -> None:
            try:
                child(sys.argv[2], int(sys.argv[3]))
            except BaseException as e:  # reported by the exit status
                failed.append(e)

        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
        sys.exit(f"probe failed: {failed[0]!r}" if failed else 0)
    paths = sys.argv[1:] or list(PATHS)
    for path in paths:
        reps, what = PATHS[path]
        per = (total(path, 2 * reps) - total(path, reps)) / reps / PER_OP_DIVISOR.get(path, 1)
        print(f"{path:6s} {per:12.0f} instructions  ({what})", flush=True)


if __name__ == "__main__":
    main()
