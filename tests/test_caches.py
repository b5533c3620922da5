"""The lookup caches (src/estimator/caches.hpp): what a call reads through
them is what a plain lookup reads at that moment, whatever changed since the
last call, and whatever changes during the lookup itself."""

import builtins
import types

import numpy
import pytest
import scipy.signal

U = numpy.zeros(3)


class Rebinding:
    """A key of the module namespace with the hash of "numpy" whose
    comparison, run while the lookup of "numpy" probes past it, rebinds
    "numpy" in the same namespace."""

    def __init__(self, namespace, value):
        self.namespace, self.value, self.armed = namespace, value, False

    def __hash__(self):
        return hash("numpy")

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.namespace["numpy"] = self.value
        return False


def test_a_rebinding_during_the_lookup_is_seen_by_the_next_call(module, monkeypatch):
    est = module.Tarvex(1, 100, "box")
    for _ in range(3):
        est.cross(U, U)
    ns = vars(module)
    calls = []
    counting = types.SimpleNamespace(
        zeros=lambda n, dtype: calls.append(dtype) or numpy.zeros(n, dtype=dtype),
        float64=numpy.float64, complex128=numpy.complex128)
    # "numpy" is re-entered after the colliding key, so the lookup meets the
    # key's comparison first.
    monkeypatch.delitem(ns, "numpy")
    key = Rebinding(ns, counting)
    ns[key] = None
    ns["numpy"] = numpy
    key.armed = True
    try:
        est.cross(U, U)
        assert not key.armed  # the comparison ran, inside the call
        calls.clear()
        est.cross(U, U)
        assert calls == [numpy.float64, numpy.float64, numpy.complex128]
    finally:
        del ns[key]
        ns["numpy"] = numpy


def test_a_global_found_in_the_builtins_follows_both_dictionaries(module, monkeypatch):
    est = module.Tarvex(1, 100, "box")
    monkeypatch.delitem(vars(module), "numpy")
    seen = []

    def stand_in(label):
        def zeros(n, dtype):
            seen.append(label)
            return numpy.zeros(n, dtype=dtype)
        return types.SimpleNamespace(zeros=zeros, float64=numpy.float64,
                                     complex128=numpy.complex128)

    for label in ("first builtin", "second builtin"):
        monkeypatch.setattr(builtins, "numpy", stand_in(label), raising=False)
        for _ in range(2):
            est.cross(U, U)
    monkeypatch.setitem(vars(module), "numpy", stand_in("namespace"))
    est.cross(U, U)
    assert seen == ["first builtin"] * 6 + ["second builtin"] * 6 + ["namespace"] * 3


@pytest.mark.parametrize("kind", ["module subclass", "module __getattr__", "plain module"])
def test_module_attributes_are_read_afresh_from_any_module(module, monkeypatch, kind):
    reads = []

    def zeros(n, dtype):
        return numpy.zeros(n, dtype=dtype)

    if kind == "module subclass":
        class Module(types.ModuleType):
            @property
            def zeros(self):
                reads.append("zeros")
                return zeros
        fake = Module("numpy")
    else:
        fake = types.ModuleType("numpy")
        if kind == "module __getattr__":
            fake.__getattr__ = lambda name: reads.append(name) or zeros
        else:
            fake.zeros = zeros
    fake.float64, fake.complex128 = numpy.float64, numpy.complex128
    est = module.Tarvex(1, 100, "box")
    monkeypatch.setitem(vars(module), "numpy", fake)
    for _ in range(3):
        est.cross(U, U)
    if kind == "plain module":
        fake.zeros = lambda n, dtype: reads.append("rebound") or zeros(n, dtype)
        est.cross(U, U)
        assert reads == ["rebound"] * 3
    else:
        assert reads == ["zeros"] * 9


def test_attributes_of_the_real_modules_are_fetched_afresh(Tarvex, monkeypatch):
    # Warm calls first, so that anything remembered between calls would show.
    for _ in range(3):
        Tarvex(1, 100)
    calls = []
    real_get_window, real_mean, real_rfftfreq = (
        scipy.signal.get_window, numpy.mean, numpy.fft.rfftfreq)
    monkeypatch.setattr(scipy.signal, "get_window",
                        lambda *a: calls.append("get_window") or real_get_window(*a))
    monkeypatch.setattr(numpy, "mean", lambda *a: calls.append("mean") or real_mean(*a))
    monkeypatch.setattr(numpy.fft, "rfftfreq",
                        lambda *a: calls.append("rfftfreq") or real_rfftfreq(*a))
    Tarvex(1, 100)
    assert calls == ["get_window", "mean", "rfftfreq"]
    monkeypatch.undo()
    Tarvex(1, 100)
    assert calls == ["get_window", "mean", "rfftfreq"]


def test_attributes_of_the_real_numpy_are_fetched_afresh(Tarvex, monkeypatch):
    est = Tarvex(1, 100, "box")
    for _ in range(3):
        est.cross(U, U)
    calls = []
    real_zeros = numpy.zeros
    monkeypatch.setattr(numpy, "zeros", lambda *a, **k: calls.append(k["dtype"]) or real_zeros(*a, **k))
    monkeypatch.setattr(numpy, "float64", numpy.float64)  # rebinding to the same object
    est.cross(U, U)
    assert calls == [numpy.float64, numpy.float64, numpy.complex128]
    monkeypatch.undo()
    est.cross(U, U)
    assert len(calls) == 3
    monkeypatch.delattr(numpy, "complex128")
    with pytest.raises(AttributeError, match="complex128"):
        est.cross(U, U)
