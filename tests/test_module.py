"""The module object, its three classes and what every class shares."""

import gc
import importlib
import sys
import weakref

import pytest

import tavexec
from support import Expr, Statement, Tav, host_error, run_python

CLASSES = [Tav, Statement, Expr]

METHOD_SIGNATURES = [
    (Statement, "let", "(ident, pxpr)"),
    (Statement, "if_", "(pxpr, then, otherwise)"),
    (Statement, "fn", "(ident, item)"),
    (Expr, "literal", "(value)"),
    (Expr, "ident", "(id)"),
    (Expr, "binary_op", "(a, o, b)"),
    (Expr, "equals", "(a, b)"),
    (Expr, "not_", "(item)"),
    (Expr, "greater_than", "(a, b)"),
    (Expr, "less_than", "(a, b)"),
    (Expr, "call", "(ident, args)"),
    (Expr, "vector", "(items)"),
    (Tav, "run", "($self, stmts)"),
    (Tav, "get", "($self, ident)"),
]


def instances():
    return [Tav(), Statement.let("x", Expr.literal(1)), Expr.literal(1)]


def test_namespace_holds_the_three_classes_and_nothing_else():
    assert tavexec.__all__ == ["Tav", "Statement", "Expr"]
    assert type(tavexec.__all__) is list
    assert tavexec.__doc__ == ""
    assert tavexec.__name__ == "tavexec"
    assert (tavexec.Tav, tavexec.Statement, tavexec.Expr) == (Tav, Statement, Expr)
    host_attributes = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(vars(tavexec)) == host_attributes | {"__all__", "Tav", "Statement", "Expr"}


def test_module_has_no_fault_exception_attribute():
    assert not hasattr(tavexec, "FaultException")
    with pytest.raises(ImportError):
        exec("from tavexec import FaultException", {})


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_names(cls):
    name = cls.__name__
    assert name in ("Tav", "Statement", "Expr")
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)


def test_class_docs_and_signatures():
    assert Tav.__text_signature__ == "()"
    assert Tav.__doc__ == ""
    for cls in (Expr, Statement):
        assert cls.__doc__ is None
        assert cls.__text_signature__ is None


@pytest.mark.parametrize(("cls", "name", "signature"), METHOD_SIGNATURES,
                         ids=lambda x: x if isinstance(x, str) else None)
def test_method_signatures(cls, name, signature):
    method = getattr(cls, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None
    assert method.__name__ == name


def test_class_members_are_exactly_the_documented_methods():
    def own(cls):
        return {k for k in vars(cls) if not (k.startswith("__") and k.endswith("__"))}

    assert own(Statement) == {"let", "if_", "fn"}
    assert own(Expr) == {"literal", "ident", "binary_op", "equals", "not_",
                         "greater_than", "less_than", "call", "vector"}
    assert own(Tav) == {"run", "get", "prepare", "bind_standard", "bind_table",
                        "standard_functions"}


@pytest.mark.parametrize("cls", [Expr, Statement], ids=lambda c: c.__name__)
def test_builders_are_static_methods(cls):
    for name, member in vars(cls).items():
        if name.startswith("__"):
            continue
        assert isinstance(member, staticmethod)
        method = getattr(cls, name)
        assert method.__self__ is None
        assert method.__name__ == name
    # Called through an instance, a builder takes no receiver either.
    assert isinstance(Expr.literal(1).literal(2), Expr)
    assert isinstance(Expr.literal(1).not_(Expr.literal(True)), Expr)


@pytest.mark.parametrize(
    ("cls", "args", "kwargs"),
    [
        (Expr, (), {}),
        (Expr, (1,), {}),
        (Expr, (1, 2), {"x": 3}),
        (Statement, (), {}),
        (Statement, ("x", Expr.literal(1)), {}),
        (Statement, (), {"ident": "x"}),
    ],
)
def test_refusing_constructors(cls, args, kwargs):
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == f"No constructor defined for {cls.__name__}"
    assert type(info.value) is TypeError
    with pytest.raises(TypeError) as info:
        cls.__new__(cls)
    assert str(info.value) == f"No constructor defined for {cls.__name__}"


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_subclassing_is_refused_with_the_host_error(cls):
    expected = str(host_error(type, "X", (bool,), {})).replace("'bool'", f"'builtins.{cls.__name__}'")
    with pytest.raises(TypeError) as info:
        type("X", (cls,), {})
    assert str(info.value) == expected


@pytest.mark.parametrize("obj", instances(), ids=lambda o: type(o).__name__)
def test_instances_take_no_attributes_and_no_weak_references(obj):
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    # An interpreter holds Python functions and takes part in collection;
    # trees hold no Python object that could make a cycle.
    assert gc.is_tracked(obj) == (type(obj) is Tav)


@pytest.mark.parametrize("obj", instances()[1:], ids=lambda o: type(o).__name__)
def test_tree_objects_have_default_identity_semantics(obj):
    name = type(obj).__name__
    assert repr(obj) == f"<builtins.{name} object at {hex(id(obj))}>"
    assert str(obj) == repr(obj)
    assert obj == obj
    assert bool(obj) is True
    assert hash(obj) == hash(obj)
    with pytest.raises(TypeError):
        len(obj)
    with pytest.raises(TypeError):
        iter(obj)


def test_equal_trees_are_different_objects():
    a, b = Expr.ident("x"), Expr.ident("x")
    assert a != b
    assert not (a == b)
    assert a == a and b == b


def test_tav_str_is_its_repr():
    t = Tav()
    assert str(t) == repr(t) == "Machine { vars: {} }"


def test_reimport_after_removal_gives_the_same_module():
    original = sys.modules["tavexec"]
    classes = (original.Tav, original.Statement, original.Expr)
    try:
        del sys.modules["tavexec"]
        again = importlib.import_module("tavexec")
        assert again is original
        assert (again.Tav, again.Statement, again.Expr) == classes
        assert again.__all__ == ["Tav", "Statement", "Expr"]
    finally:
        sys.modules["tavexec"] = original


def test_reimport_in_a_fresh_process_keeps_registration_single():
    proc = run_python(
        """
        import sys, tavexec
        first = tavexec
        for _ in range(3):
            del sys.modules["tavexec"]
            import tavexec
            assert tavexec is first
        assert tavexec.__all__ == ["Tav", "Statement", "Expr"], tavexec.__all__
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


def test_second_interpreter_is_refused():
    proc = run_python(
        """
        import _interpreters
        import tavexec

        interp = _interpreters.create(_interpreters.new_config("legacy"))
        failure = _interpreters.run_string(interp, '''
        try:
            import tavexec
        except ImportError as e:
            raise SystemExit("refused:" + str(e))
        raise SystemExit("imported")
        ''')
        print(failure.type.__name__, failure.msg, sep="|")
        again = _interpreters.run_string(interp, '''
        try:
            import tavexec
        except ImportError as e:
            raise SystemExit("refused:" + str(e))
        ''')
        print(again.type.__name__, again.msg, sep="|")
        _interpreters.destroy(interp)
        t = tavexec.Tav()
        t.run([tavexec.Statement.let("x", tavexec.Expr.literal(5))])
        print(t.get("x"))
        """
    )
    assert proc.returncode == 0, proc.stderr
    refused = "SystemExit|refused:tavexec does not support sub-interpreters"
    assert proc.stdout.splitlines() == [refused, refused, "5"]
