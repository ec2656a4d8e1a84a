"""Every program in examples/ runs and prints exactly its expected output.

Only standard output is compared: faults also write reports to standard error.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

EXPECTED = {
    "columns_parquet.py": """\
['pay', 'bulk', 'error']
A-1: pay 25.00, bulk False
A-2: pay 108.00, bulk False
A-3: Binary operator for unknown type
A-4: pay 108.00, bulk True
A-5: pay 99.00, bulk False
A-6: pay 87.00, bulk True
""",
    "pricing.py": """\
Order A-4 gives its quantity as text and is meant to be rejected; the module
also writes a report of that fault to standard error.
order A-1: 30.78
order A-2: 21.39
order A-3: 17.10
order A-4: rejected: Binary operator for unknown type
""",
    "dates.py": """\
ana: age 15 (adult: False), renews Friday 2024-03-01, last order 27 days ago
bo: age 33 (adult: True), renews Tuesday 2024-03-05, last order 72 days ago
""",
    "feature_flags.py": """\
anna: new_checkout
ben: new_checkout, senior_discount, trial_banner
chloe: dark_mode, senior_discount
dev: dark_mode
""",
    "loan_payments.py": """\
10000 at 4.5% over 36 months: 297.47 a month, 708.92 interest (rate float, payment int)
250000 at 3.2% over 300 months: 1211.70 a month, 113510.00 interest (rate float, payment int)
1200 at 0.5% over 12 months: 100.27 a month, 3.24 interest (rate float, payment int)
callbacks: power 3, round_cents 3
""",
    "reading_values.py": """\
    none: None                     -> None (NoneType)
    flag: True                     -> True (bool)
    text: 'grüße\\n'                -> 'grüße\\n' (str)
   count: 42                       -> 42 (int)
   ratio: 0.25                     -> 0.25 (float)
    huge: 1180591620717411303424   -> 1.1805916207174113e+21 (float)
fraction: Fraction(1, 8)           -> 0.125 (float)
    pair: ('a', 1)                 -> ['a', 1] (list)
  nested: [[1, 2], [], [None]]     -> [[1, 2], [], [None]] (list)
 letters: b'AB'                    -> [65, 66] (list)
    span: range(0, 3)              -> [0, 1, 2] (list)
sum: 42.25 wrapped: -9223372036854775808 row: [True, ['a', 1]]
get(1): number one | get('1'): text one | get(True): number one
distinct lists: True | snapshot kept: [[1, 2], [], [None]] | now: replaced
Machine { vars: {S("x"): Vector([Number(Int(1)), Number(Float(2.0)), String("three")])} }
""",
    "rules_from_text.py": """\
{'customer': 'gold', 'total': 120}: pay 108, free shipping
{'customer': 'new', 'total': 600}: pay 570, free shipping
{'customer': 'new', 'total': 40}: pay 40, standard
{'customer': 'gold', 'total': '120'}: line 3: Both left-hand and right-hand side values must be a number
""",
    "handling_faults.py": """\
class: tavcore.FaultException | is an Exception: False
ValueError: Expected one of: +, -, *, /
TypeError: argument 'pxpr': 'int' object cannot be converted to 'Expr'
TypeError: argument 'value': failed to extract enum PyValue ('Null | Boolean | String | I64 | F64 | Vector')
fault: attempt to divide by zero
a = 1 | reading b: Value cannot be found: S("b")
outer handler got: FaultException - Value cannot be found: S("c")
if on a number: Expected deduced condition to be a bool, got other type
not of a string: The not expression must be used on a boolean value
text minus text: Unknown binary operation for Value::String
compare strings: Both left-hand and right-hand side values must be a number
int equals null: Expected other item to be Value::Number
call a number: An optional result was empty when its value was taken
callback raised: Failed while executing Python function with Tav: \
PythonError { type: <class 'ValueError'>, value: ValueError('cannot handle 7'), ...}
after all that, d = 6
""",
}


def test_every_example_has_its_expected_output():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_example_output(name, tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / name)],
        capture_output=True,
        cwd=tmp_path,
        env=dict(os.environ, PYTHONIOENCODING="utf-8"),
        timeout=120,
    )
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
    assert done.stdout.decode("utf-8") == EXPECTED[name]
