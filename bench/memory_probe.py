"""memory_probe.py: memory per bound Int variable, and per interpreter,
measured in a fresh process.

    python memory_probe.py tav N     # N Int variables bound on one Tav interpreter
    python memory_probe.py dict N    # N entries of a Python dict, each with its int
    python memory_probe.py tav-interpreter N   # N new Tav() kept alive
    python memory_probe.py dict-empty N        # N new empty dicts kept alive

Prints one JSON object with the growth of the resident set size per variable,
and, for Tav, the growth of the bytes allocated through malloc (mallinfo2),
which also counts allocated memory that was never touched.
The names (str objects v0 .. vN-1) exist before the first measurement, in both
cases: the Python dict holds references to them, while Tav copies each name
into its own table, which is counted as part of Tav's cost. Freed memory is
handed back to the system (malloc_trim) before each reading, so the temporary
Statement objects used to bind the variables do not count. The two object
counts print the same figures per object; the list that keeps the objects
alive is made beforehand and does not count.
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import sys
from typing import Callable

VALUE_BASE = 10**12  # values above the small-int cache: each int is its own object
CHUNK = 10_000


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def malloc_bytes() -> int | None:
    """Bytes handed out by malloc and still in use, or None without glibc."""
    try:
        fn = ctypes.CDLL("libc.so.6").mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = _MallInfo2
    info = fn()
    return info.uordblks + info.hblkhd


def settle() -> int:
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    return rss_bytes()


def per_object(make: Callable[[], object], n: int) -> None:
    """Prints the growth per object of n objects made by `make()`, kept alive."""
    keep: list = [None] * n
    make()  # whatever is made once per process (types, seeds) is made before
    before = settle()
    heap_before = malloc_bytes()
    for i in range(n):
        keep[i] = make()
    after = settle()
    heap_after = malloc_bytes()
    heap = None if heap_before is None or heap_after is None else heap_after - heap_before
    print(json.dumps({"n": n, "bytes": after - before, "bytes_per_object": (after - before) / n,
                      "malloc_bytes_per_object": None if heap is None else heap / n}))


def main() -> None:
    system, n = sys.argv[1], int(sys.argv[2])
    if system == "tav-interpreter":
        from tavexec import Tav

        return per_object(Tav, n)
    if system == "dict-empty":
        return per_object(dict, n)
    names = [f"v{i}" for i in range(n)]
    if system == "tav":
        from tavexec import Expr, Statement, Tav

        t = Tav()
        # one chunk in advance, so the pools the temporaries use already exist
        t.run([Statement.let("warm", Expr.literal(VALUE_BASE)) for _ in range(CHUNK)])
        before = settle()
        heap_before = malloc_bytes()
        for start in range(0, n, CHUNK):
            chunk = [Statement.let(names[i], Expr.literal(VALUE_BASE + i))
                     for i in range(start, min(n, start + CHUNK))]
            t.run(chunk)
            del chunk
        after = settle()
        heap_after = malloc_bytes()
        assert t.get(names[-1]) == VALUE_BASE + n - 1
    elif system == "dict":
        before = settle()
        heap_before = heap_after = None  # Python objects live mostly outside malloc
        d = {}
        for i in range(n):
            d[names[i]] = VALUE_BASE + i
        after = settle()
        assert d[names[-1]] == VALUE_BASE + n - 1
    else:
        raise SystemExit(f"unknown system {system!r}")
    heap = None if heap_before is None or heap_after is None else heap_after - heap_before
    print(json.dumps({"system": system, "n": n, "bytes": after - before,
                      "bytes_per_var": (after - before) / n,
                      "malloc_bytes_per_var": None if heap is None else heap / n}))


if __name__ == "__main__":
    main()
