"""programs.py: the benchmark programs, generated once as plain node objects
(nodes.py), and their forms for each system: tavexec builders, Lua source,
Python source (and simpleeval's parsed expressions), and the straight-line
build function of the Build workload.

Every generator is deterministic (a fixed seed), so every run times the same
programs.
"""

from __future__ import annotations

import random
from typing import Any, Callable

from .nodes import (
    BinaryOp,
    Call,
    Equals,
    Fn,
    GreaterThan,
    Ident,
    If,
    LessThan,
    Let,
    Literal,
    Not,
    Vector,
    WalkerFault,
    evaluate,
)

# ---- the expression tree of the Build workload -------------------------------

TREE_INPUTS = {f"x{i}": 3 * i + 1 for i in range(10)}  # names a tree reads


def tree_function(x: int | float) -> int | float:
    """The function `f` that trees call."""
    return x + 1


class _TreeMaker:
    """Makes expression trees of an exact node count with a balanced shape and
    a mix of every expression kind; each tree evaluates without a fault when
    the names of TREE_INPUTS and the function `f` are bound."""

    def __init__(self, seed: int) -> None:
        self.rng = random.Random(seed)

    def number(self, n: int) -> Any:
        rng = self.rng
        if n == 1:
            r = rng.random()
            if r < 0.45:
                return Literal(rng.randint(1, 9))
            if r < 0.55:
                return Literal(rng.choice((0.5, 1.25, 2.5)))
            return Ident(f"x{rng.randrange(10)}")
        if n == 2:
            return Call("f", self.number(1))
        op = rng.choice("+-*/")
        if op == "/":  # a non-zero literal divisor: no fault
            return BinaryOp(self.number(n - 2), "/", Literal(rng.randint(1, 9)))
        left = (n - 1) // 2
        return BinaryOp(self.number(left), op, self.number(n - 1 - left))

    def boolean(self, n: int) -> Any:
        rng = self.rng
        if n == 1:
            return Literal(rng.random() < 0.5)
        if n == 2 or (n > 3 and rng.random() < 0.15):
            return Not(self.boolean(n - 1))
        kind = rng.choice((GreaterThan, LessThan, Equals))
        left = (n - 1) // 2
        return kind(self.number(left), self.number(n - 1 - left))

    def tree(self, n: int) -> Any:
        """A Vector of a number, a truth value, another number and a text."""
        if n < 8:
            return self.number(n)
        rest = n - 2  # the Vector node and the text literal
        a = rest // 2
        b = rest // 3
        c = rest - a - b
        return Vector([self.number(a), self.boolean(b), self.number(c), Literal("label")])


def make_tree(n_nodes: int, seed: int = 1) -> Any:
    return _TreeMaker(seed).tree(n_nodes)


def count_nodes(node: Any) -> int:
    t = type(node)
    if t in (Literal, Ident):
        return 1
    if t is BinaryOp or t is Equals or t is GreaterThan or t is LessThan:
        return 1 + count_nodes(node.left) + count_nodes(node.right)
    if t is Not:
        return 1 + count_nodes(node.operand)
    if t is Call:
        return 1 + count_nodes(node.argument)
    if t is Vector:
        return 1 + sum(count_nodes(i) for i in node.items)
    raise TypeError(node)


# The callee names of the straight-line build function, one per node kind.
BUILDER_NAMES = ("LIT", "ID", "BIN", "EQ", "NOT", "GT", "LT", "CALL", "VEC")


def build_function_source(root: Any) -> tuple[str, int]:
    """Python source of `build(LIT, ID, BIN, EQ, NOT, GT, LT, CALL, VEC)`, which
    makes `root` bottom-up with one call per node, and the number of calls.
    Every system runs this same function with its own callees."""
    lines: list[str] = []

    def emit(node: Any) -> str:
        t = type(node)
        if t is Literal:
            call = f"LIT({node.value!r})"
        elif t is Ident:
            call = f"ID({node.name!r})"
        elif t is BinaryOp:
            a, b = emit(node.left), emit(node.right)
            call = f"BIN({a}, {node.op!r}, {b})"
        elif t is Equals:
            call = f"EQ({emit(node.left)}, {emit(node.right)})"
        elif t is GreaterThan:
            call = f"GT({emit(node.left)}, {emit(node.right)})"
        elif t is LessThan:
            call = f"LT({emit(node.left)}, {emit(node.right)})"
        elif t is Not:
            call = f"NOT({emit(node.operand)})"
        elif t is Call:
            call = f"CALL({node.name!r}, {emit(node.argument)})"
        elif t is Vector:
            items = ", ".join(emit(i) for i in node.items)
            call = f"VEC([{items}])"
        else:
            raise TypeError(node)
        name = f"n{len(lines)}"
        lines.append(f"    {name} = {call}")
        return name

    result = emit(root)
    body = "\n".join(lines)
    return f"def build({', '.join(BUILDER_NAMES)}):\n{body}\n    return {result}\n", len(lines)


def compile_build_function(root: Any) -> tuple[Callable[..., Any], int]:
    source, calls = build_function_source(root)
    namespace: dict[str, Any] = {}
    exec(compile(source, "<build>", "exec"), namespace)
    return namespace["build"], calls


# ---- the statement program of the Run workload ------------------------------

# Values stay inside this bound, so no system overflows, and Int division is
# only used where rounding toward zero and rounding down agree.
_RUN_BOUND = 1 << 31


def make_run_program(n_lets: int = 1000, seed: int = 2) -> list:
    """`n_lets` Let statements executed per run: arithmetic on Ints, comparisons
    (greater, less, equals, not) binding truth values, and one If in the middle
    with one Let in each branch. Each candidate statement is kept only when
    Tav's rules and plain Python/Lua integer rules give the same value."""
    rng = random.Random(seed)
    env: dict[str, Any] = {}
    numbers: list[str] = []
    truths: list[str] = []
    stmts: list = []

    def num() -> Any:
        return Ident(rng.choice(numbers[-40:]))

    def small() -> Literal:
        return Literal(rng.randint(1, 9))

    def candidate() -> tuple[str, Any]:
        r = rng.random()
        if r < 0.72 or len(numbers) < 4:
            shape = rng.randrange(6)
            if shape == 0:
                e = BinaryOp(BinaryOp(num(), "+", num()), "*", small())
            elif shape == 1:
                e = BinaryOp(BinaryOp(num(), "*", small()), "-", num())
            elif shape == 2:
                e = BinaryOp(BinaryOp(num(), "+", num()), "/", small())
            elif shape == 3:
                e = BinaryOp(BinaryOp(num(), "-", num()), "+", Literal(rng.randint(10, 999)))
            elif shape == 4:
                e = BinaryOp(BinaryOp(BinaryOp(num(), "*", small()), "+", num()), "/", small())
            else:
                e = BinaryOp(num(), "-", BinaryOp(num(), "/", small()))
            return "v", e
        shape = rng.randrange(5)
        if shape == 0:
            e = GreaterThan(num(), num())
        elif shape == 1:
            e = LessThan(BinaryOp(num(), "+", small()), num())
        elif shape == 2:
            e = Equals(BinaryOp(num(), "/", small()), BinaryOp(num(), "/", small()))
        elif shape == 3:
            e = Not(GreaterThan(num(), num()))
        else:
            e = Not(Ident(rng.choice(truths))) if truths else GreaterThan(num(), num())
        return "b", e

    def accept(e: Any) -> Any:
        """The value of `e` when every system computes the same, else a marker."""
        try:
            value = evaluate(e, env)
        except WalkerFault:
            return _REJECT
        plain = eval(python_expr(e), {}, dict(env))  # noqa: S307 - our own text
        if type(value) is not type(plain) or value != plain:
            return _REJECT
        if type(value) is int and not -_RUN_BOUND < value < _RUN_BOUND:
            return _REJECT
        return value

    def add_let(counter: int) -> Let:
        while True:
            kind, e = candidate()
            value = accept(e)
            if value is not _REJECT:
                break
        name = f"{kind}{counter}"
        env[name] = value
        (numbers if kind == "v" else truths).append(name)
        return Let(name, e)

    for i in range(4):
        value = rng.randint(100, 9999)
        env[f"v{i}"] = value
        numbers.append(f"v{i}")
        stmts.append(Let(f"v{i}", Literal(value)))
    counter = 4
    middle = n_lets // 2
    while counter < n_lets - 1:
        if counter == middle:
            condition = GreaterThan(num(), num())
            then = [Let("y", BinaryOp(num(), "+", Literal(1)))]
            otherwise = [Let("y", BinaryOp(num(), "-", Literal(1)))]
            taken = then if evaluate(condition, env) else otherwise
            env["y"] = evaluate(taken[0].expr, env)
            stmts.append(If(condition, then, otherwise))
            numbers.append("y")
        stmts.append(add_let(counter))
        counter += 1
    return stmts


class _Reject:
    pass


_REJECT = _Reject()


def bound_names(stmts: list) -> list[str]:
    """Every name the program binds, in first-binding order."""
    out: dict[Any, None] = {}

    def walk(ss: list) -> None:
        for s in ss:
            if type(s) is If:
                walk(s.then)
                walk(s.otherwise)
            else:
                out[s.name] = None

    walk(stmts)
    return list(out)


def count_lets(stmts: list) -> int:
    return sum(count_lets(s.then) + count_lets(s.otherwise) if type(s) is If else 1 for s in stmts)


# ---- the forms for each system ------------------------------------------------

_PY_OPS = {"+": "+", "-": "-", "*": "*", "/": "//"}


def python_expr(e: Any) -> str:
    """Python text of an Int expression (Int division written //); also read by
    simpleeval and asteval."""
    t = type(e)
    if t is Literal:
        return repr(e.value)
    if t is Ident:
        return e.name
    if t is BinaryOp:
        return f"({python_expr(e.left)} {_PY_OPS[e.op]} {python_expr(e.right)})"
    if t is GreaterThan:
        return f"({python_expr(e.left)} > {python_expr(e.right)})"
    if t is LessThan:
        return f"({python_expr(e.left)} < {python_expr(e.right)})"
    if t is Equals:
        return f"({python_expr(e.left)} == {python_expr(e.right)})"
    if t is Not:
        return f"(not {python_expr(e.operand)})"
    if t is Call:
        return f"{e.name}({python_expr(e.argument)})"
    raise TypeError(e)


def python_source(stmts: list, indent: str = "") -> str:
    lines = []
    for s in stmts:
        if type(s) is Let:
            lines.append(f"{indent}{s.name} = {python_expr(s.expr)}")
        elif type(s) is If:
            lines.append(f"{indent}if {python_expr(s.condition)}:")
            lines.append(python_source(s.then, indent + "    ") or f"{indent}    pass")
            lines.append(f"{indent}else:")
            lines.append(python_source(s.otherwise, indent + "    ") or f"{indent}    pass")
        else:
            raise TypeError(s)
    return "\n".join(lines)


def lua_expr(e: Any) -> str:
    """Lua text of the same expression: the same operators (// is Lua's integer
    division), globals for variables."""
    t = type(e)
    if t is Literal:
        v = e.value
        if type(v) is bool:
            return "true" if v else "false"
        return repr(v)
    if t is Ident:
        return e.name
    if t is BinaryOp:
        return f"({lua_expr(e.left)} {_PY_OPS[e.op]} {lua_expr(e.right)})"
    if t is GreaterThan:
        return f"({lua_expr(e.left)} > {lua_expr(e.right)})"
    if t is LessThan:
        return f"({lua_expr(e.left)} < {lua_expr(e.right)})"
    if t is Equals:
        return f"({lua_expr(e.left)} == {lua_expr(e.right)})"
    if t is Not:
        return f"(not {lua_expr(e.operand)})"
    if t is Call:
        return f"{e.name}({lua_expr(e.argument)})"
    raise TypeError(e)


def lua_source(stmts: list) -> str:
    lines = []
    for s in stmts:
        if type(s) is Let:
            lines.append(f"{s.name} = {lua_expr(s.expr)}")
        elif type(s) is If:
            lines.append(f"if {lua_expr(s.condition)} then")
            lines.append(lua_source(s.then))
            lines.append("else")
            lines.append(lua_source(s.otherwise))
            lines.append("end")
        else:
            raise TypeError(s)
    return "\n".join(lines)


def tav_expr(e: Any, E: Any) -> Any:
    """The tavexec Expr of a node tree, made with the builders of class `E`."""
    t = type(e)
    if t is Literal:
        return E.literal(e.value)
    if t is Ident:
        return E.ident(e.name)
    if t is BinaryOp:
        return E.binary_op(tav_expr(e.left, E), e.op, tav_expr(e.right, E))
    if t is GreaterThan:
        return E.greater_than(tav_expr(e.left, E), tav_expr(e.right, E))
    if t is LessThan:
        return E.less_than(tav_expr(e.left, E), tav_expr(e.right, E))
    if t is Equals:
        return E.equals(tav_expr(e.left, E), tav_expr(e.right, E))
    if t is Not:
        return E.not_(tav_expr(e.operand, E))
    if t is Call:
        return E.call(e.name, tav_expr(e.argument, E))
    if t is Vector:
        return E.vector([tav_expr(i, E) for i in e.items])
    raise TypeError(e)


def tav_statements(stmts: list, E: Any, S: Any) -> list:
    out = []
    for s in stmts:
        if type(s) is Let:
            out.append(S.let(s.name, tav_expr(s.expr, E)))
        elif type(s) is If:
            out.append(
                S.if_(tav_expr(s.condition, E), tav_statements(s.then, E, S),
                      tav_statements(s.otherwise, E, S))
            )
        elif type(s) is Fn:
            out.append(S.fn(s.name, s.function))
        else:
            raise TypeError(s)
    return out


class SimpleEvalProgram:
    """The program run by simpleeval: each expression parsed once, evaluated
    per run into the names table; the If decided by evaluating its condition."""

    def __init__(self, simpleeval: Any, stmts: list,
                 functions: dict[str, Callable[[Any], Any]] | None = None) -> None:
        self.names: dict[str, Any] = {}
        self.evaluator = simpleeval.SimpleEval(names=self.names, functions=functions)
        self.plan = self._plan(stmts)

    def _plan(self, stmts: list) -> list:
        plan = []
        for s in stmts:
            if type(s) is Let:
                text = python_expr(s.expr)
                plan.append((s.name, text, self.evaluator.parse(text), None, None))
            else:
                text = python_expr(s.condition)
                plan.append((None, text, self.evaluator.parse(text), self._plan(s.then),
                             self._plan(s.otherwise)))
        return plan

    def run(self, plan: list | None = None) -> None:
        names, ev = self.names, self.evaluator.eval
        for name, text, parsed, then, otherwise in self.plan if plan is None else plan:
            if name is not None:
                names[name] = ev(text, parsed)
            else:
                self.run(then if ev(text, parsed) else otherwise)


# ---- the callback program ------------------------------------------------------


def callback_function(x: int) -> int:
    """The Python function every system calls in the Callbacks workload."""
    return x + 1


def make_callback_program(n_calls: int = 10_000) -> list:
    """`r = f(i)` for i = 0 .. n_calls-1: one call of `f` per statement."""
    return [Let("r", Call("f", Literal(i))) for i in range(n_calls)]
