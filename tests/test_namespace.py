"""The module namespace, the class and its method objects."""

import builtins
import inspect

import numpy
import pytest
import scipy.signal

from conftest import run_python


@pytest.mark.parametrize("name", ["tarvex", "morvane"])
def test_namespace_binds_the_module_level_names_in_order(name):
    # In a fresh process: other tests rebind names, which moves them to the end.
    run_python("""
        import {0}
        tail = ["__builtins__", "numpy", "signal", "Tarvex", "__test__", "_unpickle_view"]
        assert [n for n in vars({0}) if n in tail] == tail, list(vars({0}))
    """.format(name))


def test_namespace_values(module):
    names = list(vars(module))
    assert module.numpy is numpy
    assert module.signal is scipy.signal
    assert module.__builtins__ is builtins
    assert type(module.__test__) is dict and module.__test__ == {}
    assert "scipy" not in names
    assert module.__doc__ is None


def test_class_is_a_plain_type_with_fixed_module(module):
    cls = module.Tarvex
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert cls.__name__ == cls.__qualname__ == "Tarvex"
    assert cls.__module__ == module.__name__
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == ["__init__", "cross"]
    assert list(vars(cls))[:3] == ["__module__", "__init__", "cross"]


@pytest.mark.parametrize("method, name, defaults", [
    ("__init__", "__init__", ("hann", 0.5)),
    ("cross", "cross", None),
])
def test_method_objects_report_python_function_attributes(module, method, name, defaults):
    func = vars(module.Tarvex)[method]
    assert func.__name__ == name
    assert func.__qualname__ == "Tarvex." + name
    assert func.__module__ == module.__name__
    assert func.__defaults__ == defaults
    assert func.__doc__ is None
    assert func.__globals__ is vars(module)
    assert not isinstance(func, (staticmethod, classmethod))


SIGNATURES = [
    ("class", lambda m: m.Tarvex, "(rbw, rate, window='hann', ftstep=0.5)"),
    ("__init__", lambda m: m.Tarvex.__init__, "(self, rbw, rate, window='hann', ftstep=0.5)"),
    ("cross", lambda m: m.Tarvex.cross, "(self, X, Y)"),
    ("bound cross", lambda m: m.Tarvex(1, 100, "box").cross, "(X, Y)"),
]


@pytest.mark.parametrize("of, expected", [s[1:] for s in SIGNATURES],
                         ids=[s[0] for s in SIGNATURES])
def test_signatures_are_introspectable(module, of, expected):
    assert str(inspect.signature(of(module))) == expected


def test_methods_bind_the_instance(module):
    est = module.Tarvex(1, 100, "box")
    bound = est.cross
    assert bound.__self__ is est
    assert bound.__func__ is module.Tarvex.cross


# What each module has of its own: the objects differ between the two, and
# the methods point at their own module.
OWN = [
    ("namespace", vars),
    ("class", lambda m: m.Tarvex),
    ("__init__", lambda m: m.Tarvex.__init__),
    ("cross", lambda m: m.Tarvex.cross),
    ("__test__", lambda m: m.__test__),
    ("view unpickler", lambda m: m._unpickle_view),
]


@pytest.mark.parametrize("of", [o[1] for o in OWN], ids=[o[0] for o in OWN])
def test_the_two_modules_share_no_objects(of):
    import morvane
    import tarvex

    assert of(tarvex) is not of(morvane)


def test_each_modules_objects_point_at_their_own_module(module):
    cls = module.Tarvex
    assert cls.__name__ == "Tarvex" and cls.__module__ == module.__name__
    for method in (cls.__init__, cls.cross):
        assert method.__globals__ is vars(module) and method.__module__ == module.__name__
    assert module._unpickle_view.__module__ == module.__name__
    assert cls.__init__.__defaults__ == ("hann", 0.5)


def test_method_objects_survive_the_collectors_clear():
    # The collector clears the objects of an unreachable cycle one by one, so
    # a method object can be cleared while code running in the same
    # collection still reaches it.  Calling the type's clear directly, as the
    # collector does, must leave an object that repr, pickling and the
    # attribute getters can still use.
    run_python("""
        import ctypes, pickle, sys
        import numpy, tarvex, morvane

        def tp_clear(obj):
            # The pointer-sized fields of a type object after its header,
            # up to tp_clear, the 22nd; tp_name (the 1st) and tp_basicsize
            # (the 2nd) confirm it.  The header is measured here: an object's
            # own head (object's instance size, larger in a free-threaded
            # build or one that traces references), then ob_size.
            head = (object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)) // ctypes.sizeof(ctypes.c_void_p)
            fields = (ctypes.c_void_p * (head + 22)).from_address(id(type(obj)))[head:]
            assert ctypes.cast(fields[0], ctypes.c_char_p).value == b"estimator_function"
            assert fields[1] == type(obj).__basicsize__
            clear = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(fields[21])
            assert clear(obj) == 0

        for module in (tarvex, morvane):
            for method, name in ((module.Tarvex.__init__, "__init__"),
                                 (module.Tarvex.cross, "cross")):
                tp_clear(method)
                assert repr(method).startswith("<function Tarvex.%s at " % name)
                assert method.__name__ == name
                assert method.__qualname__ == "Tarvex." + name
                assert method.__module__ == module.__name__
                assert method.__code__.co_varnames[0] == "self"
                assert method.__globals__ is None and method.__defaults__ is None
                assert pickle.loads(pickle.dumps(method)) is method
            est = module.Tarvex(1, 100)
            assert len(est.cross(numpy.zeros(2), numpy.zeros(2))[0]) == 51
    """)
