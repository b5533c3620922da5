"""SciPy's own tests of welch, csd and coherence, run against ours: the
classes TestWelch, TestCSD and TestCoherence of the installed
scipy.signal.tests.test_spectral (it ships with SciPy's wheels), collected
here as subclasses, with that module's names `welch`, `csd` and `coherence`
rebound to tarvex_welch's for the duration of each test.  Their methods
look those names up in their own module when they run, so the rebinding is
all it takes; `signal.csd` and its like, which some SciPy releases call
through `from scipy import signal`, are rebound as well.

    scripts/test.sh 3.13 tests/test_scipy_own.py     (or -k scipy_own)

A SciPy installed without its tests skips the whole file, saying so."""

import numpy
import pytest
import scipy
import scipy.signal

import tarvex_welch

try:
    from scipy.signal.tests import test_spectral as spectral
except ImportError as e:  # a SciPy built or packaged without its tests
    pytest.skip("SciPy %s has no tests installed (scipy.signal.tests.test_spectral: %s)" % (scipy.__version__, e),
                allow_module_level=True)

OURS = {name: getattr(tarvex_welch, name) for name in ("welch", "csd", "coherence")}


class _Signal:
    """scipy.signal as the tests see it through `signal.`: ours for the
    three functions, SciPy's for everything else (get_window, detrend)."""

    def __getattr__(self, name):
        return OURS[name] if name in OURS else getattr(scipy.signal, name)


@pytest.fixture(autouse=True)
def _ours(monkeypatch):
    for name, function in OURS.items():
        monkeypatch.setattr(spectral, name, function)
    if hasattr(spectral, "signal"):
        monkeypatch.setattr(spectral, "signal", _Signal())


@pytest.fixture
def xp(request):
    """The array namespace of SciPy's array-API tests, which newer SciPy
    releases take from their own conftest (not installed with the wheel):
    NumPy only, the one namespace our functions serve.  A test that SciPy
    marks to skip NumPy, or to run only on other namespaces, is skipped."""
    for mark in request.node.iter_markers("skip_xp_backends"):
        if "numpy" in mark.args or "numpy" in mark.kwargs.get("backends", ()):
            pytest.skip("SciPy skips this test on NumPy: %s" % mark.kwargs.get("reason", mark.args))
    return numpy


def _scipys(name):
    """SciPy's class `name`, or in its place one test that skips saying
    that this SciPy has no such class."""
    found = getattr(spectral, name, None)
    if found is not None:
        return found

    class Missing:
        def test_missing(self):
            pytest.skip("SciPy %s's test_spectral has no class %s" % (scipy.__version__, name))

    return Missing


class TestScipyOwnWelch(_scipys("TestWelch")):
    pass


class TestScipyOwnCSD(_scipys("TestCSD")):
    pass


class TestScipyOwnCoherence(_scipys("TestCoherence")):
    pass
