"""`cross`: binding, validation, allocation order, views and what the call leaves behind."""

import array
import builtins
import gc
import sys
import types

import numpy
import pytest

import morvane
import tarvex
from binding_cases import CROSS_CASES, caller
from conftest import entries


def values(result):
    return [numpy.asarray(r) for r in result]


@pytest.fixture
def est(Tarvex):
    return Tarvex(1, 100, "box")  # Nout 51


def call_name(module):
    return module.__name__ + ".Tarvex.cross"


U, V, W = numpy.zeros(3), numpy.ones(3), numpy.zeros(3)
E = numpy.zeros(0)


@pytest.mark.parametrize("case", CROSS_CASES, ids=[c[0] for c in CROSS_CASES])
def test_binding_failures(module, est, case):
    with pytest.raises(TypeError) as excinfo:
        caller("cross", case, type(est), lambda: est, (U, V, W))()
    assert str(excinfo.value) == case[-1]
    assert entries(excinfo, module) == [(call_name(module), 32)]


def test_keyword_forms_bind(module, est):
    for result in (est.cross(X=U, Y=V), est.cross(U, Y=V),
                   module.Tarvex.cross(self=est, X=U, Y=V), module.Tarvex.cross(est, U, V)):
        assert [len(r) for r in result] == [51, 51, 51]


def test_unbound_call_counts_self(module, est):
    with pytest.raises(TypeError, match=r"\(0 given\)$"):
        module.Tarvex.cross(X=U, Y=V)
    with pytest.raises(TypeError, match=r"\(2 given\)$"):
        module.Tarvex.cross(est, U)


@pytest.mark.parametrize("x, y", [
    ([], []),
    ([1, 2, 3], (4, 5, 6)),
    ("abc", "xyz"),
    (numpy.zeros(4, "f4"), numpy.zeros(4, "i8")),
    (numpy.zeros((4, 2)), numpy.zeros((4, 7))),
])
def test_tarvex_accepts_any_equal_length_pair(x, y):
    XX, YY, XY = tarvex.Tarvex(1, 100, "box").cross(x, y)
    assert [len(v) for v in (XX, YY, XY)] == [51, 51, 51]
    assert [v.itemsize for v in (XX, YY, XY)] == [8, 8, 16]
    assert all(not a.any() for a in values((XX, YY, XY)))
    assert [numpy.asarray(v).dtype for v in (XX, YY, XY)] == ["f8", "f8", "c16"]


@pytest.mark.parametrize("x, y", [
    (numpy.zeros(0), numpy.zeros(0)),
    (numpy.zeros(8), numpy.ones(8)),
    (numpy.zeros((4, 2), "f4"), numpy.zeros((4, 7), "f4")),
])
def test_morvane_returns_zeroed_arrays(x, y):
    XX, YY, XY = morvane.Tarvex(1, 100, "box").cross(x, y)
    assert [a.dtype for a in (XX, YY, XY)] == [numpy.float64, numpy.float64, numpy.complex128]
    assert all(type(a) is numpy.ndarray and a.shape == (51,) and not a.any() for a in (XX, YY, XY))


def test_morvane_accepts_one_array_as_both_signals():
    x = numpy.arange(5.0)
    assert len(morvane.Tarvex(1, 10, "box").cross(x, x)) == 3


@pytest.mark.parametrize("x, y, error, message, line", [
    ([1, 2, 3], [1, 2, 3, 4], RuntimeError, "can only do cross correlation on same length arrays", 34),
    (numpy.zeros(3), numpy.zeros(4, "f4"), RuntimeError,
     "can only do cross correlation on same length arrays", 34),
    (1, [1], TypeError, "object of type 'int' has no len()", 33),
    ([1], None, TypeError, "object of type 'NoneType' has no len()", 33),
])
def test_length_failures(module, est, x, y, error, message, line):
    with pytest.raises(error) as excinfo:
        est.cross(x, y)
    assert str(excinfo.value) == message
    if error is RuntimeError:
        assert excinfo.value.args == (message,)
    assert entries(excinfo, module) == [(call_name(module), line)]


@pytest.mark.parametrize("x, y, error, message, line", [
    ([1, 2], [3, 4], AttributeError, "'list' object has no attribute 'dtype'", 35),
    (numpy.zeros(4), numpy.zeros(4, "f4"), RuntimeError, "dtypes must be the same", 36),
])
def test_morvane_checks_element_types(x, y, error, message, line):
    with pytest.raises(error) as excinfo:
        morvane.Tarvex(1, 100, "box").cross(x, y)
    assert str(excinfo.value) == message
    assert entries(excinfo, morvane) == [("morvane.Tarvex.cross", line)]


def test_runtime_error_class_is_fetched_once_at_import(module, est, monkeypatch):
    class Other(Exception):
        pass

    real = builtins.RuntimeError
    monkeypatch.setattr(builtins, "RuntimeError", Other)
    with pytest.raises(Exception) as excinfo:
        est.cross(U, E)
    assert type(excinfo.value) is real


def test_dtype_comparison_failures_propagate():
    class Weird:
        def __ne__(self, other):
            raise KeyError("ne")

    class Signal(list):
        dtype = Weird()

    with pytest.raises(KeyError) as excinfo:
        morvane.Tarvex(1, 10, "box").cross(Signal([1]), Signal([2]))
    assert entries(excinfo, morvane) == [("morvane.Tarvex.cross", 35)]


@pytest.mark.parametrize("nout, lengths", [(0, [0, 0, 0]), (1, [1, 1, 1]), (numpy.int64(3), [3, 3, 3])])
def test_result_length_depends_on_nout_alone(module, est, nout, lengths):
    est.Nout = nout
    assert [len(r) for r in est.cross(E, E)] == lengths


def test_negative_nout_fails_in_numpy(module, est):
    est.Nout = -1
    with pytest.raises(ValueError, match="negative dimensions") as excinfo:
        est.cross(E, E)
    assert entries(excinfo, module) == [(call_name(module), 38)]


def test_results_are_new_on_every_call(module, est):
    first, second = values(est.cross(E, E)), values(est.cross(E, E))
    for a, b in zip(first, second):
        assert not numpy.shares_memory(a, b)
    numpy.asarray(est.cross(E, E)[0])[:] = 1
    assert not any(a.any() for a in values(est.cross(E, E)))


def test_cross_writes_nothing_and_reads_no_element(module, est):
    class Opaque:
        dtype = numpy.dtype("f8")

        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise AssertionError("element read")

        def __setattr__(self, name, value):
            raise AssertionError("signal written")

    state = dict(vars(est))
    est.cross(Opaque(), Opaque())
    assert vars(est) == state and all(vars(est)[k] is state[k] for k in state)


class RecordingNumpy:
    """Stands in for the module global `numpy` and records each fetch."""

    def __init__(self, events, zeros=None):
        self._events = events
        self._zeros = zeros or numpy.zeros

    def __getattr__(self, name):
        self._events.append("numpy." + name)
        if name == "zeros":
            def zeros(shape, dtype):
                self._events.append("zeros(%r, %s)" % (shape, numpy.dtype(dtype).name))
                return self._zeros(shape, dtype=dtype)
            return zeros
        return getattr(numpy, name)


def recording_estimator(module, events, nout):
    class Recording(module.Tarvex):
        def __getattribute__(self, name):
            if name == "Nout":
                events.append("self.Nout")
            return object.__getattribute__(self, name)

    est = Recording(1, 10, "box")
    est.Nout = nout
    return est


def allocation(nout, dtype):
    return ["numpy.zeros", "self.Nout", "numpy." + dtype, "zeros(%r, %s)" % (nout, dtype)]


def test_allocation_order(module, monkeypatch):
    events = []
    monkeypatch.setitem(vars(module), "numpy", RecordingNumpy(events))
    est = recording_estimator(module, events, 4)
    events.clear()
    est.cross(E, E)
    assert events == allocation(4, "float64") + allocation(4, "float64") + allocation(4, "complex128")


@pytest.mark.parametrize("module_name, allocated", [("tarvex", 1), ("morvane", 3)])
def test_a_shape_nout_fails_the_view_binding(module_name, allocated, monkeypatch):
    module = {"tarvex": tarvex, "morvane": morvane}[module_name]
    events = []
    monkeypatch.setitem(vars(module), "numpy", RecordingNumpy(events))
    est = recording_estimator(module, events, (2, 3))
    events.clear()
    with pytest.raises(ValueError) as excinfo:
        est.cross(numpy.zeros(1), numpy.zeros(1))
    assert str(excinfo.value) == "Buffer has wrong number of dimensions (expected 1, got 2)"
    assert entries(excinfo, module) == [(call_name(module), 39)]
    dtypes = ["float64", "float64", "complex128"][:allocated]
    assert events == sum((allocation((2, 3), d) for d in dtypes), [])


def exporting_zeros(made):
    """zeros() that makes array.array objects, which refuse to grow while exported."""

    def zeros(shape, dtype):
        if numpy.dtype(dtype) == numpy.complex128:
            result = numpy.zeros(shape, dtype)
        else:
            result = array.array("d", bytes(8 * shape))
        made.append(result)
        return result

    return zeros


def test_morvane_leaves_no_export_behind(monkeypatch):
    made = []
    monkeypatch.setitem(vars(morvane), "numpy", RecordingNumpy([], exporting_zeros(made)))
    XX, YY, XY = morvane.Tarvex(1, 10, "box").cross(numpy.zeros(1), numpy.zeros(1))
    assert XX is made[0] and YY is made[1] and XY is made[2]
    XX.append(1.0)
    YY.append(1.0)


def test_tarvex_views_hold_their_export_until_released(monkeypatch):
    made = []
    monkeypatch.setitem(vars(tarvex), "numpy", RecordingNumpy([], exporting_zeros(made)))
    result = tarvex.Tarvex(1, 10, "box").cross([], [])
    with pytest.raises(BufferError):
        made[0].append(1.0)
    assert result[0].base is made[0]
    del result
    made[0].append(1.0)
    made[1].append(1.0)


def held_once():
    """What sys.getrefcount reports, on the running interpreter, for an object
    that one container holds, read through a loop variable as the tests below
    read theirs: 3 up to 3.13 (the container, the variable and the argument),
    fewer where the interpreter counts no reference of a local's own."""
    for item in [object()]:
        return sys.getrefcount(item)


@pytest.mark.parametrize("module_name", ["tarvex", "morvane"])
def test_failed_calls_release_every_export(module_name, monkeypatch):
    module = {"tarvex": tarvex, "morvane": morvane}[module_name]
    made = []
    zeros = exporting_zeros(made)

    def failing_third(shape, dtype):
        if numpy.dtype(dtype) == numpy.complex128:
            raise MemoryError
        return zeros(shape, dtype)

    monkeypatch.setitem(vars(module), "numpy", RecordingNumpy([], failing_third))
    with pytest.raises(MemoryError) as excinfo:
        module.Tarvex(1, 10, "box").cross(numpy.zeros(1), numpy.zeros(1))
    assert entries(excinfo, module) == [(call_name(module), 42)]
    assert len(made) == 2
    for a in made:
        a.append(1.0)
        assert sys.getrefcount(a) == held_once()  # by `made` alone


@pytest.mark.parametrize("made, line, message", [
    ("f4", 39, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    ("i8", 39, "Buffer dtype mismatch, expected 'double' but got 'long'"),
])
def test_a_wrong_element_type_fails_the_view_binding(module, est, monkeypatch, made, line, message):
    monkeypatch.setitem(vars(module), "numpy", RecordingNumpy(
        [], lambda shape, dtype: numpy.zeros(shape, made)))
    with pytest.raises(ValueError) as excinfo:
        est.cross(numpy.zeros(1), numpy.zeros(1))
    assert str(excinfo.value) == message
    assert entries(excinfo, module) == [(call_name(module), line)]


def test_a_readonly_array_fails_with_the_exporters_error(module, est, monkeypatch):
    def readonly(shape, dtype):
        a = numpy.zeros(shape, dtype)
        a.flags.writeable = False
        return a

    monkeypatch.setitem(vars(module), "numpy", RecordingNumpy([], readonly))
    with pytest.raises(ValueError, match="read-only") as excinfo:
        est.cross(numpy.zeros(1), numpy.zeros(1))
    assert entries(excinfo, module) == [(call_name(module), 39)]


def test_missing_numpy_is_a_name_error(module, est, monkeypatch):
    monkeypatch.delitem(vars(module), "numpy")
    with pytest.raises(NameError, match=r"^name 'numpy' is not defined$") as excinfo:
        est.cross(E, E)
    assert entries(excinfo, module) == [(call_name(module), 38)]


def test_missing_nout_propagates(module):
    obj = types.SimpleNamespace()
    with pytest.raises(AttributeError, match="Nout"):
        module.Tarvex.cross(obj, E, E)


def test_reference_counts_stay_put(module, est):
    x, y = numpy.zeros(4), numpy.zeros(4)
    short = numpy.zeros(3)
    before = [sys.getrefcount(o) for o in (x, y, short, est)]
    for _ in range(200):
        result = est.cross(x, y)
        for r in result:
            assert sys.getrefcount(r) == held_once()  # by the tuple alone
        for bad in ((x, short), (x,), ([1], [2])):
            try:
                est.cross(*bad)
            except (RuntimeError, TypeError, AttributeError):
                pass
    del result, r
    gc.collect()
    assert [sys.getrefcount(o) for o in (x, y, short, est)] == before
