"""Construction: the six attributes, their order, globals, arithmetic and failures."""

import builtins
import types

import numpy
import pytest
import scipy.signal

from binding_cases import INIT_CASES, caller
from conftest import entries

ATTRIBUTES = ["rate", "NFT", "Nout", "Nstep", "window", "f"]


@pytest.mark.parametrize("args, kwargs, NFT, Nout, Nstep", [
    ((1, 1000), {}, 1000, 501, 500),
    ((3, 1000), {}, 333, 167, 166),
    ((1, 100), {"ftstep": 0.29}, 100, 51, 28),       # 28.999999999999996 truncated
    ((1, 100), {"ftstep": 1}, 100, 51, 100),
    ((0.5, 48000, ("kaiser", 8.0)), {}, 96000, 48001, 48000),
    ((2.5, 1000.0, "box", 0.25), {}, 400, 201, 100),
    ((), {"rate": 1000, "rbw": 1}, 1000, 501, 500),
])
def test_set_up(Tarvex, args, kwargs, NFT, Nout, Nstep):
    est = Tarvex(*args, **kwargs)
    assert list(vars(est)) == ATTRIBUTES
    assert (est.NFT, est.Nout, est.Nstep) == (NFT, Nout, Nstep)
    assert all(type(getattr(est, n)) is int for n in ("NFT", "Nout", "Nstep"))
    rate = kwargs.get("rate", args[1] if len(args) > 1 else None)
    assert est.rate is rate
    numpy.testing.assert_array_equal(est.f, numpy.fft.rfftfreq(NFT, 1.0 / rate))
    assert len(est.f) == Nout


def test_default_window_is_the_periodic_hann_window_scaled_to_mean_one(Tarvex):
    est = Tarvex(1, 1000)
    numpy.testing.assert_allclose(est.window, scipy.signal.get_window("hann", 1000) * 2)
    assert est.window.mean() == pytest.approx(1.0)
    numpy.testing.assert_array_equal(est.f, numpy.arange(501, dtype=float))


def test_box_window_is_the_int_one_without_the_window_factory(Tarvex, module, monkeypatch):
    monkeypatch.delitem(vars(module), "signal")
    est = Tarvex(3, 1000, "box")
    assert est.window == 1 and type(est.window) is int
    assert est.f[-1] == pytest.approx(498.498, abs=1e-3)
    assert est.f[1] == pytest.approx(1000 / 333)


def test_other_names_go_through_the_factory(Tarvex):
    est = Tarvex(10, 1000, "boxcar")
    assert isinstance(est.window, numpy.ndarray) and len(est.window) == 100


def test_rate_keeps_the_callers_object(Tarvex):
    rate = numpy.float32(1000)
    assert Tarvex(1, rate, "box").rate is rate


def test_signal_and_numpy_are_looked_up_at_each_use(Tarvex, module, monkeypatch):
    calls = []

    def get_window(spec, n):
        calls.append((spec, n))
        return numpy.ones(n) * 4

    monkeypatch.setitem(vars(module), "signal", types.SimpleNamespace(get_window=get_window))
    spec = ("tukey", 0.3)
    est = Tarvex(10, 1000, spec)
    assert calls == [(spec, 100)] and calls[0][0] is spec
    numpy.testing.assert_array_equal(est.window, numpy.ones(100))


def test_numpy_falls_back_to_the_builtins(Tarvex, module, monkeypatch):
    monkeypatch.delitem(vars(module), "numpy")
    with pytest.raises(NameError, match=r"^name 'numpy' is not defined$") as excinfo:
        Tarvex(1, 100)
    assert entries(excinfo, module) == [(module.__name__ + ".Tarvex.__init__", 28)]
    with pytest.raises(NameError, match=r"^name 'numpy' is not defined$") as excinfo:
        Tarvex(1, 100, "box")
    assert entries(excinfo, module) == [(module.__name__ + ".Tarvex.__init__", 30)]
    monkeypatch.setattr(builtins, "numpy", numpy, raising=False)
    assert Tarvex(1, 100).Nout == 51


class Loud:
    """A window choice whose comparison fails."""

    def __eq__(self, other):
        raise LookupError("no comparison")


class Falsy:
    def __bool__(self):
        raise LookupError("no truth value")


class BadTruth:
    def __eq__(self, other):
        return Falsy()


@pytest.mark.parametrize("args, error, message, line, stored", [
    ((0, 1000), ZeroDivisionError, "division by zero", 20, ["rate"]),
    (("a", 1000), TypeError, None, 20, ["rate"]),
    ((1, float("inf")), OverflowError, None, 20, ["rate"]),
    ((1, float("nan")), ValueError, None, 20, ["rate"]),
    ((1, 100, "box", "x"), ValueError, None, 22, ["rate", "NFT", "Nout"]),
    ((1, 100, "box", None), TypeError, None, 22, ["rate", "NFT", "Nout"]),
    ((1, 100, Loud()), LookupError, "no comparison", 24, ["rate", "NFT", "Nout", "Nstep"]),
    ((1, 100, BadTruth()), LookupError, "no truth value", 24, ["rate", "NFT", "Nout", "Nstep"]),
    ((1, 100, "no such window"), ValueError, None, 27, ["rate", "NFT", "Nout", "Nstep"]),
    ((1, 0, "box"), ZeroDivisionError, "float division by zero", 30, ATTRIBUTES[:-1]),
    ((1, 0.0, "box"), ZeroDivisionError, "float division by zero", 30, ATTRIBUTES[:-1]),
    ((1, -0.0, "box"), ZeroDivisionError, "float division by zero", 30, ATTRIBUTES[:-1]),
])
def test_failing_steps_keep_what_was_stored(Tarvex, module, args, error, message, line, stored):
    with pytest.raises(error) as excinfo:
        Tarvex(*args)
    if message is not None:
        assert str(excinfo.value) == message
    assert entries(excinfo, module) == [(module.__name__ + ".Tarvex.__init__", line)]
    obj = types.SimpleNamespace()
    with pytest.raises(error):
        Tarvex.__init__(obj, *args)
    assert list(vars(obj)) == stored


def test_zero_rate_stores_everything_but_f(Tarvex):
    obj = types.SimpleNamespace()
    with pytest.raises(ZeroDivisionError):
        Tarvex.__init__(obj, 1, 0, "box")
    assert vars(obj) == {"rate": 0, "NFT": 0, "Nout": 1, "Nstep": 0, "window": 1}


def test_negative_values_are_stored_as_computed(Tarvex):
    obj = types.SimpleNamespace()
    try:
        Tarvex.__init__(obj, -1, 3, "box")
    except Exception:
        pass  # what rfftfreq makes of -3 is NumPy's business
    assert (obj.NFT, obj.Nout, obj.Nstep) == (-3, -1, -1)


def test_failures_in_the_normalisation_keep_the_unnormalised_window(Tarvex, module, monkeypatch):
    def mean(x):
        raise ArithmeticError("no mean")

    monkeypatch.setitem(vars(module), "numpy", types.SimpleNamespace(mean=mean))
    obj = types.SimpleNamespace()
    with pytest.raises(ArithmeticError) as excinfo:
        Tarvex.__init__(obj, 1, 100)
    assert entries(excinfo, module) == [(module.__name__ + ".Tarvex.__init__", 28)]
    numpy.testing.assert_array_equal(obj.window, scipy.signal.get_window("hann", 100))


def test_init_can_be_called_on_any_object_and_returns_none(Tarvex):
    obj = types.SimpleNamespace(extra=1)
    assert Tarvex.__init__(obj, 1, 100, "box") is None
    assert list(vars(obj)) == ["extra"] + ATTRIBUTES


def test_repeated_construction_overwrites_in_order(Tarvex):
    est = Tarvex(1, 100)
    est.__init__(2, 100, "box")
    assert (est.NFT, est.window) == (50, 1)
    est.__init__(1, 100)
    assert len(est.window) == 100
    f_before = est.f
    with pytest.raises(ZeroDivisionError):
        est.__init__(1, 0, "box")
    assert (est.rate, est.NFT, est.window) == (0, 0, 1)
    assert est.f is f_before


def recording_subclass(Tarvex, events, change_nft=None, refuse=None):
    class Recording(Tarvex):
        def __setattr__(self, name, value):
            events.append(("store", name))
            if refuse is not None and refuse(name, value):
                raise PermissionError(name)
            if name == "NFT" and change_nft is not None:
                value = change_nft
            object.__setattr__(self, name, value)

        def __getattribute__(self, name):
            if name in ATTRIBUTES:
                events.append(("read", name))
            return object.__getattribute__(self, name)

    return Recording


def test_attribute_hooks_see_every_store_and_read_back_in_order(Tarvex):
    events = []
    recording_subclass(Tarvex, events)(1, 100)
    assert events == [
        ("store", "rate"), ("store", "NFT"),
        ("read", "NFT"), ("store", "Nout"),
        ("read", "NFT"), ("store", "Nstep"),
        ("read", "NFT"), ("store", "window"),
        ("read", "window"), ("read", "window"), ("store", "window"),
        ("read", "NFT"), ("store", "f"),
    ]
    events.clear()
    recording_subclass(Tarvex, events)(1, 100, "box")
    assert events == [
        ("store", "rate"), ("store", "NFT"), ("read", "NFT"), ("store", "Nout"),
        ("read", "NFT"), ("store", "Nstep"), ("store", "window"), ("read", "NFT"), ("store", "f"),
    ]


def test_later_steps_use_what_the_hooks_return(Tarvex):
    est = recording_subclass(Tarvex, [], change_nft=64)(1, 1000)
    assert (est.NFT, est.Nout, est.Nstep, len(est.window), len(est.f)) == (64, 33, 32, 64, 33)
    assert est.f[1] == pytest.approx(1000 / 64)


@pytest.mark.parametrize("refused, window, line, stored", [
    ("rate", "box", 18, []),
    ("window", "box", 25, ["rate", "NFT", "Nout", "Nstep"]),
])
def test_refused_stores_fail_at_their_step(Tarvex, module, refused, window, line, stored):
    events = []
    cls = recording_subclass(Tarvex, events, refuse=lambda name, value: name == refused)
    with pytest.raises(PermissionError) as excinfo:
        cls(1, 100, window)
    assert entries(excinfo, module) == [(module.__name__ + ".Tarvex.__init__", line)]
    assert [name for kind, name in events if kind == "store"] == stored + [refused]


@pytest.mark.parametrize("case", INIT_CASES, ids=[c[0] for c in INIT_CASES])
def test_binding_failures(Tarvex, module, case):
    call = caller("__init__", case, Tarvex, lambda: Tarvex.__new__(Tarvex), ())
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == case[-1]
    assert entries(excinfo, module) == [(module.__name__ + ".Tarvex.__init__", 17)]


def test_binding_through_the_class_counts_self(Tarvex):
    obj = types.SimpleNamespace()
    with pytest.raises(TypeError, match=r"\(1 given\)"):
        Tarvex.__init__(obj)
    Tarvex.__init__(self=obj, rbw=1, rate=100, window="box", ftstep=1)
    assert obj.Nstep == 100
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at least 3 positional arguments \(0 given\)$"):
        Tarvex.__init__(rbw=1, rate=100)


def test_traceback_printer_shows_no_source_line(Tarvex):
    import traceback

    try:
        Tarvex(0, 1)
    except ZeroDivisionError as error:
        text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    lines = text.splitlines()
    entry = [i for i, line in enumerate(lines) if ".Tarvex.__init__" in line][0]
    assert lines[entry].strip().startswith('File "<')
    assert lines[entry].strip().endswith(", line 20, in %s.Tarvex.__init__" % Tarvex.__module__)
    assert lines[entry + 1].startswith("ZeroDivisionError")
