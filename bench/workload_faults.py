"""workload_faults.py: the cost of a faulting run with its report on standard
error and without it (TAVEXEC_REPORT=0).

The report mode is read once, at import, so each mode is timed in a child
process of its own; the report goes to a null device there, so the row
measures the module's work of writing it, not a terminal's.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import timing
from report import Row, fmt_time

CHILD = """
import json, os, sys
sys.path.insert(0, {bench!r})
import timing
from timing import Case, compare
from tavexec import Expr, Statement, Tav
timing.SETTINGS.update({settings!r})
sys.stderr = open(os.devnull, "w")
t = Tav()
program = [Statement.let("x", Expr.ident("missing"))]
def fault():
    try:
        t.run(program)
    except BaseException:
        pass
res = compare({{"fault": Case("fault()", {{"fault": fault}})}})
print(json.dumps(res["fault"].as_json()))
"""


def _time_faults(report: bool) -> dict[str, Any]:
    env = dict(os.environ)
    env.pop("TAVEXEC_BACKTRACE", None)
    env["TAVEXEC_REPORT"] = "1" if report else "0"
    code = CHILD.format(bench=str(Path(__file__).parent), settings=dict(timing.SETTINGS))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def workload_faults() -> list[Row]:
    loud = _time_faults(report=True)
    quiet = _time_faults(report=False)
    with_report, without = loud["median_s"], quiet["median_s"]
    return [Row("Faults", "faulting run, report vs TAVEXEC_REPORT=0", fmt_time(with_report),
                fmt_time(without), with_report / without, None,
                note="one run whose only statement faults, the fault caught in Python; "
                     "report written to a null device",
                data={"report": loud, "quiet": quiet})]
