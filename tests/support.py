"""Shared helpers for the tavexec test suite: the module's fixed texts, the
fault class, builders and comparisons, host texts, objects that convert
oddly, and the runner of child processes.

The module's texts are written out here as literals, never read back from the
module. Host texts (messages of CPython's own conversions) are never written
out: they are obtained by provoking the same error through another path of the
host.
"""

import math
import operator
import os
import resource
import subprocess
import sys
import textwrap

import pytest

from tavexec import Expr, Statement, Tav

# Set by tools/asan-pytest: the module runs under AddressSanitizer and UBSan.
SANITIZED = os.environ.get("TAVEXEC_SANITIZED") == "1"

VALUE_VARIANTS = ("Null", "Boolean", "String", "I64", "F64", "Vector")
IDENT_VARIANTS = ("U", "S")

STR_REFUSAL = "a str is not accepted as a sequence of items"
FUNCTION_REFUSAL = "a Tav function value cannot be converted to a Python object"
CALL_FAILED = "Failed while executing Python function with Tav: "
UNWRAPPED = "Unwrapped a failed conversion result: "
LOCKED_CALL_FAILED = "The call of a Python function under the interpreter lock did not succeed: "
NOT_CALLABLE = "An optional result was empty when its value was taken"
NOT_FOUND = "Value cannot be found: "
BACKTRACE_HINT = "note: set TAVEXEC_BACKTRACE=1 to print a native backtrace of a fault"
RESUME_LINE = "Resuming a Tav fault carried by a FaultException raised in Python code"
RESUME_TRACE_LINE = "Python stack trace below:"
TOO_DEEP = "Tav structure is nested too deeply for the native stack"


def enum_head(enum, variants):
    """The first line of a conversion's refusal after it tried every variant."""
    return f"failed to extract enum {enum} ('{' | '.join(variants)}')"


VALUE_ENUM = enum_head("PyValue", VALUE_VARIANTS)
IDENT_ENUM = enum_head("PyIdentifier", IDENT_VARIANTS)


def _find_fault_exception():
    try:
        Tav().get("__never_bound__")
    except BaseException as e:  # noqa: BLE001 - the class is only reachable this way
        return type(e)
    raise AssertionError("reading an unbound name did not fault")


FaultException = _find_fault_exception()


# --- building and running -------------------------------------------------


def lit(value):
    return Expr.literal(value)


def var(name):
    return Expr.ident(name)


def let(name, expr):
    return Statement.let(name, expr)


def evaluate(expr, *, t=None):
    """Runs `r = expr` on an interpreter and reads r back."""
    t = Tav() if t is None else t
    t.run([Statement.let("__r", expr)])
    return t.get("__r")


def fault_message(fn, *args, **kwargs):
    """Calls fn and returns the message of the FaultException it must raise."""
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert type(info.value) is FaultException, repr(info.value)
    assert info.value.args == (str(info.value),)
    return str(info.value)


def same_float(a, b):
    """Equality of floats that also tells NaN, the sign of zero and NaN signs apart."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b) and math.copysign(1, a) == math.copysign(1, b)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


def same_value(got, expected):
    """Deep comparison that also checks exact types (1 is not 1.0, [] is not ())."""
    if type(got) is not type(expected):
        return False
    if isinstance(expected, float):
        return same_float(got, expected)
    if isinstance(expected, list):
        return len(got) == len(expected) and all(map(same_value, got, expected))
    return got == expected


# --- host texts, derived ----------------------------------------------------


def host_error(fn, *args, **kwargs):
    """The exception the host raises for fn(*args)."""
    try:
        fn(*args, **kwargs)
    except BaseException as e:  # noqa: BLE001
        return e
    raise AssertionError(f"{fn!r}{args!r} did not fail")


def _int_error(obj, signed):
    try:
        value = operator.index(obj)
    except BaseException as e:  # noqa: BLE001
        return e
    return host_error(value.to_bytes, 8, "little", signed=signed)


def i64_error(obj):
    """The error of the host's signed 64-bit integer conversion of obj."""
    return _int_error(obj, True)


def u64_error(obj):
    """The error of the host's unsigned 64-bit integer conversion of obj."""
    return _int_error(obj, False)


def f64_error(obj):
    """The error of the host's conversion of obj to a double."""
    return host_error(math.fabs, obj)


def utf8_error(text):
    """The error of the host's strict UTF-8 encoding of text."""
    return host_error(text.encode, "utf-8")


def render(exc):
    name = type(exc).__qualname__
    try:
        text = str(exc)
    except BaseException:  # noqa: BLE001
        return name + ": <exception str() failed>"
    return f"{name}: {text}"


def flatten(exc):
    text = render(exc)
    cause = exc.__cause__
    while cause is not None:
        text += ", caused by " + render(cause)
        cause = cause.__cause__
    return text


def mismatch(obj, kind):
    """Flattened standard type-mismatch error."""
    return f"TypeError: '{type(obj).__qualname__}' object cannot be converted to '{kind}'"


def combined(enum, variants, causes):
    """The combined message of a conversion that tried every variant."""
    lines = [enum_head(enum, variants)]
    for variant, cause in zip(variants, causes, strict=True):
        lines.append(
            f"- variant {variant} ({variant}): TypeError: failed to extract field "
            f"{enum}::{variant}.0, caused by {cause}"
        )
    return "\n".join(lines)


def value_refusal(obj, *, boolean=None, string=None, i64=None, f64=None, vector=None):
    """The combined PyValue message for obj; each line defaults to the plain refusal."""
    return combined(
        "PyValue",
        VALUE_VARIANTS,
        [
            mismatch(obj, "NoneType"),
            boolean or mismatch(obj, "PyBool"),
            string or mismatch(obj, "PyString"),
            i64 or flatten(i64_error(obj)),
            f64 or flatten(f64_error(obj)),
            vector or mismatch(obj, "Sequence"),
        ],
    )


def ident_refusal(obj, *, string=None):
    """The combined PyIdentifier message for obj."""
    return combined(
        "PyIdentifier",
        IDENT_VARIANTS,
        [flatten(u64_error(obj)), string or mismatch(obj, "PyString")],
    )


# --- debug texts ------------------------------------------------------------


def escape(text):
    """Escapes text as the debug texts of strings and identifiers do (ASCII subset)."""
    out = []
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\0":
            out.append("\\0")
        else:
            out.append(ch)
    return "".join(out)


def python_error_debug(exc, traceback_text=None):
    """Debug form of a Python error; traceback_text None means no traceback."""
    tb = "absent" if traceback_text is None else f'present("{escape(traceback_text)}")'
    return f"PythonError {{ type: {type(exc)!r}, value: {exc!r}, traceback: {tb} }}"


def native_traceback_text(exc):
    """What the host's traceback printer writes for the frames of a function that
    raised exc when called from native code: the frames below the caller's own."""
    import linecache

    lines = ["Traceback (most recent call last):\n"]
    tb = exc.__traceback__.tb_next  # skip the frame of the test that made the call
    while tb is not None:
        code = tb.tb_frame.f_code
        lines.append(f'  File "{code.co_filename}", line {tb.tb_lineno}, in {code.co_name}\n')
        source = linecache.getline(code.co_filename, tb.tb_lineno).strip()
        if source:
            lines.append(f"    {source}\n")
        tb = tb.tb_next
    return "".join(lines)


def callback_error(fn, *args):
    """Calls fn(*args) directly and returns (exception, traceback text), the text being
    what the host prints for the frames of fn, or None when fn never ran a frame."""
    try:
        fn(*args)
    except BaseException as e:  # noqa: BLE001
        if e.__traceback__ is None or e.__traceback__.tb_next is None:
            return e, None
        return e, native_traceback_text(e)
    raise AssertionError("the callback did not raise")


# --- objects that convert oddly ---------------------------------------------


class StrSub(str):
    """A str subclass."""


class IntSub(int):
    """An int subclass."""


class FloatSub(float):
    """A float subclass, as numpy's float64 is."""


class _Hook:
    """An object whose conversion hook (the method named in the subclass) gives
    `result`, or raises it when it is an exception."""

    def __init__(self, result):
        self.result = result

    def _give(self):
        result = self.result
        if not isinstance(result, BaseException):
            return result
        try:
            raise result
        finally:
            # The error's traceback holds this frame, and through `self` and
            # `result` the frame would hold the error: a cycle that keeps the
            # callers' frames (and what they hold) alive until a collection.
            del self, result


class Index(_Hook):
    """An object whose __index__ gives `result`, or raises it when it is an exception."""

    __index__ = _Hook._give


class AsFloat(_Hook):
    """An object whose __float__ gives `result`, or raises it when it is an exception."""

    __float__ = _Hook._give


class InterruptingIndex:
    """An __index__ that raises `stop` (an interrupt such as KeyboardInterrupt), with
    a __float__ of 2.5 beside it that a conversion taking the interrupt for a refusal
    would go on to. With once=True it raises the first time only, and gives 7 after."""

    def __init__(self, stop, *, once=False):
        self.stop, self.once = stop, once

    def __index__(self):
        stop = self.stop
        if self.once:
            self.stop = None
        if stop is not None:
            raise stop
        return 7

    def __float__(self):
        return 2.5


class BadStr(Exception):
    """An exception whose text cannot be had: its __str__ raises."""

    def __str__(self):
        raise RuntimeError("no text")


class GetitemSeq:
    """A sequence that is not a list, with no __iter__: it is iterated through
    __getitem__ (the old sequence protocol)."""

    def __init__(self, items):
        self.items = list(items)

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


class Seq(GetitemSeq):
    """A sequence that is not a list, with its own __iter__ and __len__, each of
    which can be made to fail: `iter_error` is raised by iter() itself,
    `item_error` by the iterator when it comes to item `fail_at` (0: before the
    first), `len_error` by len()."""

    def __init__(self, items, *, iter_error=None, item_error=None, fail_at=0, len_error=None):
        super().__init__(items)
        self.iter_error, self.item_error, self.fail_at = iter_error, item_error, fail_at
        self.len_error = len_error

    def __len__(self):
        if self.len_error is not None:
            raise self.len_error
        return len(self.items)

    def __iter__(self):
        if self.iter_error is not None:
            raise self.iter_error
        return self._items()

    def _items(self):
        for i, item in enumerate(self.items):
            if i == self.fail_at and self.item_error is not None:
                raise self.item_error
            yield item


class ListFailingAtTheEnd(list):
    """A list whose iteration yields its items and then raises a new
    error_type("iteration broke"); a new one each time, so that the error
    holds no reference to the list."""

    def __init__(self, items, error_type):
        super().__init__(items)
        self.error_type = error_type

    def __iter__(self):
        yield from list.__iter__(self)
        raise self.error_type("iteration broke")


class ListWithBadIter(list):
    """A list whose __iter__ returns something that is not an iterator."""

    def __iter__(self):
        return 5


# --- messages -------------------------------------------------------------------


def argument_refusal(param, enum, *fragments):
    """The start of a parameter's conversion refusal (argument name and the enum's
    first line) and fragments its text must contain, for check_message."""
    return (f"argument '{param}': {enum}", *fragments)


def check_message(message, expected):
    """expected: the exact message, or a tuple of a prefix and fragments it contains."""
    if isinstance(expected, str):
        assert message == expected
    else:
        prefix, *fragments = expected
        assert message.startswith(prefix), message
        for fragment in fragments:
            assert fragment in message, (fragment, message)


# --- child processes ------------------------------------------------------------


def _child_env(env):
    full_env = dict(os.environ)
    full_env.pop("TAVEXEC_BACKTRACE", None)
    if env:
        full_env.update(env)
    return full_env


def run_python(code, *, env=None, timeout=120, stack_bytes=None):
    """Runs code (dedented) in a fresh interpreter of the same Python, with
    TAVEXEC_BACKTRACE unset and `env` added to the environment; `stack_bytes`
    limits the native stack of its main thread. Returns the finished process."""

    def limit_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (stack_bytes, stack_bytes))

    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=_child_env(env),
        preexec_fn=limit_stack if stack_bytes else None,
    )


def finished(code, **options):
    """run_python(code, **options), asserting that the child exited normally;
    returns the lines of its standard output."""
    proc = run_python(code, **options)
    assert proc.returncode == 0, (
        f"child exited with status {proc.returncode}\n--- stdout (tail)\n{proc.stdout[-2000:]}"
        f"\n--- stderr (tail)\n{proc.stderr[-4000:]}"
    )
    return proc.stdout.splitlines()


def start_python(code):
    """Starts code (dedented) in a fresh interpreter of the same Python, its
    standard output and error on pipes; returns the running process."""
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=_child_env(None),
    )


def documented_session(tmp_path, marker):
    """The shell session of docs/text.md that holds `marker`, run by a shell
    in `tmp_path` command by command (standard error with standard output):
    (what each command printed, what the document shows after it)."""
    import re
    from pathlib import Path

    doc = (Path(__file__).resolve().parent.parent / "docs" / "text.md").read_text(encoding="utf-8")
    session = next(m.group(1) for m in re.finditer(r"^```sh\n(.*?)^```$", doc, re.M | re.S)
                   if marker in m.group(1))
    commands, shown = [], []
    for line in session.splitlines():
        if line.startswith("$ "):
            commands.append(line[2:])
            shown.append("")
        else:
            shown[-1] += line + "\n"
    script = "".join(f"{c} 2>&1; s=$?; echo @@@; (exit $s)\n" for c in commands)
    env = {**os.environ, "PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"}
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, cwd=tmp_path,
                          env=env, timeout=120)
    return done.stdout.split("@@@\n")[:-1], shown
