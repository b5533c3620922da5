"""Both modules used from several threads at once, and kept apart from each other.

The modules take no locks of their own and keep no state between calls, so
threads that construct estimators and call `cross` in both modules at the
same time must each get exactly what a single thread gets.  The switch
interval is made tiny and the attribute hooks of a subclass yield the
interpreter lock between steps, so that the threads interleave inside
construction, not only between calls.
"""

import sys
import threading
import time

import numpy
import pytest
import scipy.signal

import morvane
import tarvex
from conftest import entries

THREADS = 8
ITERATIONS = 150
SAME_LENGTH = "can only do cross correlation on same length arrays"


# progress[0] counts the steps of all workers; interleaved[0] the stores
# during which another worker made progress.
progress = [0]
interleaved = [0]


def yielding(Tarvex):
    """A subclass whose every attribute store gives up the interpreter lock."""

    class Yielding(Tarvex):
        def __setattr__(self, name, value):
            before = progress[0]
            time.sleep(0)
            if progress[0] != before:
                interleaved[0] += 1
            object.__setattr__(self, name, value)

    return Yielding


# One set-up per (rbw, rate, window) that the workers use, computed here once.
CASES = [(rbw, rate, window) for rbw in (1, 2, 3) for rate in (64, 96) for window in
         ("hann", "box", ("kaiser", 4.0))]


def expected_setup(rbw, rate, window):
    nft = int(rate / rbw)
    win = 1 if window == "box" else scipy.signal.get_window(window, nft)
    if window != "box":
        win = win / numpy.mean(win)
    return nft, nft // 2 + 1, int(nft * 0.5), win, numpy.fft.rfftfreq(nft, 1.0 / rate)


EXPECTED = {case: expected_setup(*case) for case in CASES}


def check_estimator(est, case):
    nft, nout, nstep, window, f = EXPECTED[case]
    assert list(vars(est)) == ["rate", "NFT", "Nout", "Nstep", "window", "f"]
    assert (est.rate, est.NFT, est.Nout, est.Nstep) == (case[1], nft, nout, nstep)
    if case[2] == "box":
        assert est.window == 1
    else:
        numpy.testing.assert_array_equal(est.window, window)
    numpy.testing.assert_array_equal(est.f, f)


def check_results(module, results, nout):
    assert type(results) is tuple and len(results) == 3
    for item, itemsize in zip(results, (8, 8, 16)):
        assert len(item) == nout and item.itemsize == itemsize
        if module is morvane:
            assert isinstance(item, numpy.ndarray)
            assert not item.any()
        else:
            assert not isinstance(item, numpy.ndarray)
            assert not numpy.asarray(item).any()


def worker(k, barrier, failures):
    classes = {m: (m.Tarvex, yielding(m.Tarvex)) for m in (tarvex, morvane)}
    try:
        barrier.wait()
        for i in range(ITERATIONS):
            progress[0] += 1
            module = (tarvex, morvane)[(k + i) % 2]
            case = CASES[(k * 7 + i) % len(CASES)]
            cls = classes[module][i % 3 == 0]
            est = cls(*case)
            check_estimator(est, case)
            n = (k + i) % 5
            x = numpy.zeros(n)
            check_results(module, est.cross(x, numpy.ones(n)), est.Nout)
            if i % 4 == 0:
                with pytest.raises(RuntimeError) as excinfo:
                    est.cross(x, numpy.zeros(n + 1))
                assert excinfo.value.args == (SAME_LENGTH,)
                assert entries(excinfo, module) == [("%s.Tarvex.cross" % module.__name__, 34)]
            if i % 5 == 0:
                # Construct again on the same instance: the attributes follow
                # the new arguments alone.
                other = CASES[(k + i + 1) % len(CASES)]
                type(est).__init__(est, *other)
                check_estimator(est, other)
    except BaseException as exc:  # reported by the main thread
        failures.append((k, exc))


@pytest.fixture
def busy_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_construct_and_cross_in_both_modules_at_once(busy_switching):
    barrier = threading.Barrier(THREADS, timeout=60)
    failures = []
    threads = [threading.Thread(target=worker, args=(k, barrier, failures))
               for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a worker did not finish"
    assert failures == [], failures[0]
    # The workers did run inside each other's constructions.
    assert interleaved[0] > 0


# -- two modules in one process -----------------------------------------------------
# (That they share no objects: tests/test_namespace.py.)

class Refusing:
    """A stand-in module global that fails at any use."""

    class Used(Exception):
        pass

    def __getattr__(self, name):
        raise Refusing.Used(name)


@pytest.mark.parametrize("name", ["numpy", "signal"])
@pytest.mark.parametrize("changed, other", [(tarvex, morvane), (morvane, tarvex)], ids=str)
def test_rebinding_a_global_in_one_module_leaves_the_other_alone(monkeypatch, name, changed,
                                                                 other):
    monkeypatch.setattr(changed, name, Refusing())
    with pytest.raises(Refusing.Used):
        changed.Tarvex(1, 64)
    est = other.Tarvex(1, 64)
    check_estimator(est, (1, 64, "hann"))
    check_results(other, est.cross(numpy.zeros(3), numpy.zeros(3)), 33)
    if name == "numpy":
        # The view unpickler of each module allocates through its own numpy.
        with pytest.raises(Refusing.Used):
            changed._unpickle_view("d", 2, bytes(16))
        assert len(other._unpickle_view("d", 2, bytes(16))) == 2


@pytest.mark.parametrize("changed, other", [(tarvex, morvane), (morvane, tarvex)], ids=str)
def test_deleting_numpy_in_one_module_leaves_the_other_alone(monkeypatch, changed, other):
    monkeypatch.delattr(changed, "numpy")
    with pytest.raises(NameError, match="^name 'numpy' is not defined$") as excinfo:
        changed.Tarvex(1, 64, "box")
    assert entries(excinfo, changed) == [("%s.Tarvex.__init__" % changed.__name__, 30)]
    assert entries(excinfo, other) == []
    est = other.Tarvex(1, 64, "box")
    check_results(other, est.cross(numpy.zeros(3), numpy.zeros(3)), 33)


def test_an_estimator_of_each_module_keeps_to_its_own_module():
    a, b = tarvex.Tarvex(1, 64), morvane.Tarvex(2, 64, "box")
    assert type(a) is tarvex.Tarvex and type(b) is morvane.Tarvex
    assert (a.NFT, b.NFT) == (64, 32) and b.window == 1 and len(a.window) == 64
    x = numpy.zeros(4)
    # Each method is its module's variant whatever instance it is given:
    # module A's cross returns views, module B's arrays, and each reads only
    # the instance's Nout.
    views = tarvex.Tarvex.cross(b, x, x)
    arrays = morvane.Tarvex.cross(a, x, x)
    check_results(tarvex, views, b.Nout)
    check_results(morvane, arrays, a.Nout)
    with pytest.raises(RuntimeError) as excinfo:
        morvane.Tarvex.cross(a, x, numpy.zeros(4, numpy.float32))
    assert excinfo.value.args == ("dtypes must be the same",)
    assert entries(excinfo, morvane) == [("morvane.Tarvex.cross", 36)]
    assert entries(excinfo, tarvex) == []
    # Constructing a module-B instance with module A's constructor stores the
    # same attributes, and a failure names module A alone.
    tarvex.Tarvex.__init__(b, 1, 64, "box")
    assert (b.NFT, b.Nout) == (64, 33)
    with pytest.raises(ZeroDivisionError) as excinfo:
        tarvex.Tarvex.__init__(b, 0, 64)
    assert entries(excinfo, tarvex) == [("tarvex.Tarvex.__init__", 20)]
    assert entries(excinfo, morvane) == []
    assert vars(a)["NFT"] == 64 and len(vars(a)) == 6
