"""timing.py: side-by-side timing with timeit.

All systems of one comparison are timed in the same process, interleaved: each
repetition times every system once (in a rotating order), so drift of the
shared machine touches all of them alike and their ratio holds even when
absolute times do not. Results are medians over the repetitions.

The clock is the process's CPU time, not the wall clock: on a machine shared
by more runnable processes than it has cores, wall time mostly measures how
long the scheduler kept this process waiting.
"""

from __future__ import annotations

import gc
import statistics
import time
import timeit
from dataclasses import dataclass, field
from typing import Any

CLOCK = time.process_time

# Settings of the whole run; run.py lowers them for a quick run.
SETTINGS = {"repeat": 9, "target_seconds": 0.05}


@dataclass
class Timing:
    """Seconds per operation of one system, one sample per repetition."""

    samples: list[float] = field(default_factory=list)
    number: int = 0  # operations per sample

    @property
    def median(self) -> float:
        return statistics.median(self.samples)

    def as_json(self) -> dict[str, Any]:
        return {"median_s": self.median, "samples_s": self.samples, "number": self.number}


@dataclass
class Case:
    """One system's operation: a timeit statement and its namespace. `per_op`
    divides one execution of `stmt` into that many operations (for a statement
    that runs a loop of look-ups, say)."""

    stmt: str
    namespace: dict[str, Any]
    per_op: int = 1


def _calibrate(timer: timeit.Timer, target: float) -> int:
    """Executions per sample so that one sample takes about `target` seconds."""
    timer.timeit(1)  # warm-up: caches, lazily made objects
    number = 1
    while True:
        t = timer.timeit(number)
        if t >= target / 4 or number >= 1 << 24:
            break
        number *= 4 if t < target / 40 else 2
    return max(1, round(number * target / max(t, 1e-9)))


def compare(cases: dict[str, Case], repeat: int | None = None) -> dict[str, Timing]:
    """Times every case `repeat` times, interleaved; seconds per operation."""
    repeat = repeat or SETTINGS["repeat"]
    target = SETTINGS["target_seconds"]
    timers = {name: timeit.Timer(c.stmt, timer=CLOCK, globals=c.namespace)
              for name, c in cases.items()}
    numbers = {name: _calibrate(timer, target) for name, timer in timers.items()}
    results = {name: Timing(number=numbers[name]) for name in cases}
    names = list(cases)
    for r in range(repeat):
        order = names[r % len(names):] + names[: r % len(names)]
        for name in order:
            gc.collect()
            seconds = timers[name].timeit(numbers[name])
            results[name].samples.append(seconds / numbers[name] / cases[name].per_op)
    return results


def once(fn: Any) -> float:
    """Seconds taken by one call of `fn` (for set-up costs reported as notes)."""
    start = CLOCK()
    fn()
    return CLOCK() - start
