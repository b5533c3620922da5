"""`tarvex_welch.Welch`: the sums and estimates against SciPy and a plain
loop, streaming in chunks, segments, accumulate, and what a refused set-up
or feed leaves behind.  What Welch shares with WelchMatrix (pickling, merge,
states, threads, Ctrl-C) is tested for both in test_accumulators.py."""

import multiprocessing
import os
import pickle
import shutil
import subprocess
import sys
import threading
import types

import numpy
import pytest
import scipy.signal
from hypothesis import given, settings
from hypothesis import strategies as st

import morvane
import tarvex
import tarvex_welch
from conftest import run_python
from tarvex_welch import Welch, accumulate, segments

MODULES = {"tarvex": tarvex, "morvane": morvane}


def signals(n, seed=0):
    """Two related noise signals (y is x delayed, filtered and noisier), with offsets
    and a slope so that detrending matters."""
    rng = numpy.random.default_rng(seed)
    x = rng.standard_normal(n) + 0.3
    y = 0.8 * numpy.roll(x, 5) + 0.4 * rng.standard_normal(n) + numpy.linspace(0, 2, n)
    return x, y


def window_of(est):
    return numpy.broadcast_to(numpy.asarray(est.window, dtype=float), (est.NFT,))


def relative(ours, theirs):
    return numpy.abs(ours - theirs).max() / numpy.abs(theirs).max()


def state(w):
    """Everything a Welch object holds, as plain values."""
    return pickle.dumps(w.__reduce__()[2])


# The table: odd and even NFT, "box", "hann", ("kaiser", 8.0), overlap 0 %,
# 50 %, 75 % and an uneven one, estimators of both modules.
SETUPS = [
    ("tarvex", (4, 1000, "box")),                   # NFT 250, 50 %
    ("morvane", (3, 1000, "hann")),                 # NFT 333 (odd), 50 %
    ("tarvex", (4, 1000, ("kaiser", 8.0), 1)),      # 0 %
    ("morvane", (4, 1000, "hann", 0.25)),           # 75 %
    ("tarvex", (4, 1000, "blackman", 0.3)),         # 70 %, frames not on a half
    ("morvane", (1000 / 7, 1000, ("kaiser", 8.0), 0.6)),  # NFT 7 (odd), tiny frames
]
DETRENDS = ["constant", "linear", False, None]


@pytest.mark.parametrize("module, args", SETUPS, ids=[str(s) for s in SETUPS])
@pytest.mark.parametrize("detrend", DETRENDS, ids=str)
def test_estimates_match_scipy(module, args, detrend):
    est = MODULES[module].Tarvex(*args)
    x, y = signals(6000)
    w = Welch(est, detrend=detrend)
    assert w.feed(x, y) == w.frames == (len(x) - est.NFT) // est.Nstep + 1
    common = dict(fs=est.rate, window=window_of(est), nperseg=est.NFT,
                  noverlap=est.NFT - est.Nstep, detrend=detrend)
    for scaling in ("density", "spectrum"):
        f, pxy = w.csd(scaling=scaling)
        f_ref, pxy_ref = scipy.signal.csd(x, y, scaling=scaling, **common)
        assert numpy.array_equal(f, f_ref) and numpy.array_equal(f, est.f)
        assert relative(pxy, pxy_ref) <= 1e-12
        f, pxx, pyy = w.welch(scaling)
        assert relative(pxx, scipy.signal.welch(x, scaling=scaling, **common)[1]) <= 1e-12
        assert relative(pyy, scipy.signal.welch(y, scaling=scaling, **common)[1]) <= 1e-12
    f, cxy = w.coherence()
    cxy_ref = scipy.signal.coherence(x, y, **common)[1]
    # Bins that detrending empties (DC of a flat window) are 0/0 in both.
    kept = scipy.signal.welch(x, **common)[1] > 1e-20
    assert kept.sum() >= est.Nout - 1
    assert relative(cxy[kept], cxy_ref[kept]) <= 1e-12


def plain_sums(x, y, nft, nstep, window, detrend):
    """Welch's loop written out, one frame at a time."""
    xx = yy = 0.0
    xy = 0j
    starts = range(0, len(x) - nft + 1, nstep)
    for start in starts:
        fx, fy = x[start:start + nft], y[start:start + nft]
        if detrend:
            fx, fy = scipy.signal.detrend(fx, type=detrend), scipy.signal.detrend(fy, type=detrend)
        X, Y = numpy.fft.rfft(fx * window), numpy.fft.rfft(fy * window)
        xx, yy, xy = xx + abs(X) ** 2, yy + abs(Y) ** 2, xy + X.conj() * Y
    return len(starts), xx, yy, xy


@pytest.mark.parametrize("detrend", DETRENDS[:3], ids=str)
def test_a_step_longer_than_a_frame_skips_the_gap_across_chunks(detrend):
    est = tarvex.Tarvex(10, 1000, "hann", 2.5)  # NFT 100, Nstep 250
    assert est.Nstep > est.NFT
    x, y = signals(5321)
    frames, xx, yy, xy = plain_sums(x, y, est.NFT, est.Nstep, est.window, detrend)
    w = Welch(est, detrend=detrend)
    # Chunk edges inside frames and inside gaps, and chunks wholly in a gap.
    edges = [0, 30, 120, 130, 260, 300, 999, 1000, 1001, 4000, 5321]
    added = [w.feed(x[a:b], y[a:b]) for a, b in zip(edges, edges[1:])]
    assert sum(added) == w.frames == frames
    for ours, theirs in ((w.XX, xx), (w.YY, yy), (w.XY, xy)):
        assert relative(ours, theirs) <= 1e-13


SMALL = [tarvex.Tarvex(50, 1000, "hann"), tarvex.Tarvex(50, 1000, "box", 1.7),
         morvane.Tarvex(1000 / 9, 1000, "hamming", 0.4)]


@settings(max_examples=60, deadline=None)
@given(setup=st.sampled_from(SMALL), detrend=st.sampled_from(DETRENDS),
       cuts=st.lists(st.integers(0, 700), max_size=12), seed=st.integers(0, 3))
def test_any_chunking_gives_the_frames_of_one_feed(setup, detrend, cuts, seed):
    x, y = signals(700, seed)
    whole = Welch(setup, detrend=detrend)
    total = whole.feed(x, y)
    w = Welch(setup, detrend=detrend)
    edges = [0] + sorted(cuts) + [len(x)]
    assert sum(w.feed(x[a:b], y[a:b]) for a, b in zip(edges, edges[1:])) == total == w.frames
    if total:
        for name in ("XX", "YY", "XY"):
            assert relative(getattr(w, name), getattr(whole, name)) <= 1e-13


def feed_range(args):
    w, x, y = args
    w.feed(x, y)
    return w


def test_parts_fed_in_worker_processes_merge_into_one_feed():
    est = morvane.Tarvex(4, 1000, "hann", 0.3)
    x, y = signals(9000)
    whole = Welch(est)
    whole.feed(x, y)
    ranges = segments(len(x), 3, est)
    jobs = [(Welch(est), x[a:b], y[a:b]) for a, b in ranges]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        parts = pool.map(feed_range, jobs)
    merged = parts[0].merge(parts[1]).merge(parts[2])
    assert merged.frames == whole.frames
    assert relative(merged.csd()[1], whole.csd()[1]) <= 1e-13


@pytest.mark.parametrize("n, parts, expected", [
    (1000, 3, [(0, 500), (375, 750), (625, 1000)]),  # 7 frames: 3, 2, 2
    (1000, 1, [(0, 1000)]),
    (1000, 9, [(k * 125, k * 125 + 250) for k in range(7)]),  # no more parts than frames
    (400, 5, [(0, 250), (125, 375)]),                # the last 25 samples are in no frame
    (100, 4, [(0, 100)]),                            # no frame: one range that adds none
    (0, 2, [(0, 0)]),
])
def test_segments_share_out_the_frames(n, parts, expected):
    assert segments(n, parts, tarvex.Tarvex(4, 1000)) == expected  # NFT 250, Nstep 125


def estimator(**changes):
    """An object with the attributes Welch reads (NFT 8, Nstep 4, Hann)."""
    values = dict(NFT=8, Nstep=4, Nout=5, window=scipy.signal.get_window("hann", 8), rate=100.0)
    values.update(changes)
    return types.SimpleNamespace(**values)


@pytest.mark.parametrize("changes, kwargs, error, message", [
    ({"NFT": 0, "Nout": 1}, {}, ValueError, "NFT must be at least 1, not 0"),
    ({"Nstep": 0}, {}, ValueError, "Nstep must be at least 1, not 0"),
    ({"Nout": 4}, {}, ValueError, "Nout must be NFT // 2 + 1 = 5, not 4"),
    ({"window": numpy.ones(7)}, {}, ValueError, "window must have NFT = 8 samples, not 7"),
    ({"window": numpy.ones((2, 4))}, {}, ValueError, "window must have one dimension, not 2"),
    ({"window": 2}, {}, ValueError, "window must be an array of NFT samples or the int 1, not 2"),
    ({"window": numpy.ones(8) * 1j}, {}, TypeError, "window must be real, not complex (dtype complex128)"),
    ({"rate": 0.0}, {}, ValueError, "rate must be positive and finite, not 0.0"),
    ({"rate": float("nan")}, {}, ValueError, "rate must be positive and finite, not nan"),
    ({"rate": 2 ** 2000}, {}, OverflowError, "rate must be positive and finite, not an int too large "
                                             "for a float"),
    ({"rate": "1"}, {}, TypeError, "rate must be a real number, not str"),
    ({"window": True}, {}, ValueError, "window must be an array of NFT samples or the int 1, not True"),
    ({"window": numpy.array([0, 1, 2, numpy.nan, 2, 1, 0, 0])}, {}, ValueError,
     "window must have finite entries, not nan at sample 3"),
    ({"window": numpy.array([0, 1, 2, 3, 2, 1, 0, -numpy.inf])}, {}, ValueError,
     "window must have finite entries, not -inf at sample 7"),
    ({"NFT": 8.0}, {}, TypeError, "NFT must be an integer, not float"),
    ({}, {"detrend": "quadratic"}, ValueError,
     "detrend must be 'constant', 'linear', False, None or a callable, not 'quadratic'"),
    ({}, {"detrend": True}, ValueError, "detrend must be 'constant', 'linear', False, None or a callable, not True"),
    ({}, {"workers": 0}, ValueError, "workers must not be 0"),
    ({}, {"workers": -10 ** 6}, ValueError, None),
    ({}, {"workers": 1.5}, TypeError, "workers must be an integer, not float"),
])
def test_refused_set_ups_name_the_value(changes, kwargs, error, message):
    with pytest.raises(error) as excinfo:
        Welch(estimator(**changes), **kwargs)
    if message is not None:
        assert str(excinfo.value) == message
    with pytest.raises(error):
        accumulate(estimator(**changes), [0.0], [0.0], numpy.zeros(5), numpy.zeros(5),
                   numpy.zeros(5, complex), **kwargs)


@pytest.mark.parametrize("changes", [
    {"NFT": 2 ** 62, "Nout": 2 ** 61 + 1, "window": 1},
    {"NFT": 2 ** 63 - 1, "Nout": 2 ** 62, "window": 1},
])
def test_a_huge_frame_is_a_memory_error(changes):
    with pytest.raises(MemoryError):
        Welch(estimator(**changes))


def test_frame_counts_cannot_overflow():
    w = Welch(estimator())
    w.feed(numpy.ones(8), numpy.ones(8))
    big = w.__reduce__()[2]
    w.__setstate__((2 ** 62,) + big[1:])
    with pytest.raises(OverflowError, match=r"^merge\(\): more than 2\*\*62 frames$"):
        w.merge(w)
    with pytest.raises(OverflowError, match=r"^Welch.feed: more than 2\*\*62 frames$"):
        w.feed(numpy.ones(8), numpy.ones(8))
    assert w.frames == 2 ** 62
    with pytest.raises(ValueError, match=r"^state: frames must not exceed 2\*\*62, not 4611686018427387905$"):
        w.__setstate__((2 ** 62 + 1,) + big[1:])


def test_a_tiny_step_fraction_is_refused():
    with pytest.raises(ValueError, match="^Nstep must be at least 1, not 0$"):
        Welch(tarvex.Tarvex(1, 1000, "hann", 0.0001))


def test_the_estimator_is_read_once_and_its_conversions_run_before_anything_is_kept():
    reads = []

    class Counting:
        def __getattr__(self, name):
            reads.append(name)
            return getattr(base, name)

    class Index:
        def __index__(self):
            reads.append("__index__")
            return 8

    base = estimator(NFT=Index())
    w = Welch(Counting())
    assert sorted(reads) == sorted(["NFT", "Nstep", "Nout", "window", "rate", "nfft", "__index__"])
    assert (w.NFT, w.Nstep, w.Nout, w.rate, w.detrend, w.workers) == (8, 4, 5, 100.0, "constant", 1)
    assert numpy.array_equal(w.f, numpy.fft.rfftfreq(8, 1 / 100.0))
    # "box" is the int 1: a flat window.
    box = Welch(estimator(window=1), detrend=None)
    box.feed(numpy.ones(8), numpy.arange(8.0))
    assert box.XX[0] == 64.0 and box.XY[0] == 8 * 28


@pytest.fixture
def fed():
    """A Welch object with frames added and samples pending."""
    w = Welch(tarvex.Tarvex(50, 1000, "hann", 0.4))  # NFT 20, Nstep 8
    x, y = signals(105)
    w.feed(x, y)
    assert len(w.__reduce__()[2][4]) > 0
    return w


class Exploding:
    def __array__(self, dtype=None):
        raise ZeroDivisionError("from __array__")


@pytest.mark.parametrize("x, y, error, message", [
    (numpy.ones(30) * 1j, numpy.ones(30), TypeError, "x must be real, not complex (dtype complex128)"),
    (numpy.ones(30), [1j] * 30, TypeError, "y must be real, not complex (dtype complex128)"),
    (numpy.ones(30), numpy.ones(31), ValueError, "x and y must have equal lengths, not 30 and 31"),
    (numpy.ones((2, 15)), numpy.ones((2, 15)), ValueError, "x must have one dimension, not 2"),
    (3.0, 3.0, ValueError, "x must have one dimension, not 0"),
    (["a"] * 30, numpy.ones(30), TypeError, "x must hold real numbers, not dtype <U1"),
    (numpy.array(["1.5"] * 30, dtype=object), numpy.ones(30), TypeError,
     "x must hold real numbers, not str (in an array of dtype object)"),
    (numpy.ones(30), numpy.array([1.0] * 29 + [b"2"], dtype=object), TypeError,
     "y must hold real numbers, not bytes (in an array of dtype object)"),
    (numpy.ones(30), Exploding(), ZeroDivisionError, "from __array__"),
    ([1.0, object()], [1.0, 2.0], TypeError, None),
])
def test_refused_feeds_change_nothing(fed, x, y, error, message):
    before = state(fed)
    with pytest.raises(error) as excinfo:
        fed.feed(x, y)
    if message is not None:
        assert str(excinfo.value) == message
    assert state(fed) == before


def test_merge_adds_sums_and_holds_nothing_pending(fed):
    other = Welch(tarvex.Tarvex(50, 1000, "hann", 0.4), detrend="constant", workers=3)
    x, y = signals(50, 7)
    other.feed(x, y)
    merged = fed.merge(other)
    assert merged.frames == fed.frames + other.frames
    assert numpy.array_equal(merged.XY, fed.XY + other.XY)
    frames, *_, px, py, skip = merged.__reduce__()[2]
    assert len(px) == len(py) == skip == 0
    # False and None both mean no detrending, so they merge.
    Welch(estimator(), detrend=False).merge(Welch(estimator(), detrend=None))


@pytest.mark.parametrize("convert", [
    list,
    lambda a: (a * 4).astype(numpy.int64),
    lambda a: a.astype(numpy.float32),
    lambda a: numpy.repeat(a, 3)[::3],
    lambda a: a[::-1].copy()[::-1],
    lambda a: memoryview(a),
], ids=["list", "int64", "float32", "strided", "reversed", "memoryview"])
def test_inputs_are_whatever_asarray_makes_real_and_computed_in_float64(convert):
    x, y = signals(301)
    x = numpy.round(x * 4) / 4  # exact in every type converted to here
    est = morvane.Tarvex(50, 1000, "hann")
    expected = Welch(est)
    expected.feed(numpy.asarray(convert(x), dtype=float), y)
    w = Welch(est)
    w.feed(convert(x), y)
    assert numpy.array_equal(w.XY, expected.XY) and w.frames == expected.frames


def test_nan_and_inf_propagate_into_the_sums():
    w = Welch(tarvex.Tarvex(50, 1000, "box", 1))  # NFT 20, frames apart
    x, y = signals(60)
    x[25] = numpy.nan
    y[45] = numpy.inf
    assert w.feed(x, y) == 3
    XX, YY = w.XX, w.YY
    assert numpy.isnan(XX).all() and numpy.isnan(YY).all()  # sums over all frames
    assert numpy.isnan(w.XY).all()
    assert w.csd()[1].shape == (11,)


@pytest.mark.parametrize("est", [tarvex.Tarvex(4, 1000, "hann"), tarvex.Tarvex(4, 1000, "box", 1.7)])
@pytest.mark.parametrize("workers", [2, 3, -1])
def test_workers_give_the_sums_of_one_worker_but_for_rounding(workers, est):
    x, y = signals(100000)
    one = Welch(est)
    one.feed(x, y)
    w = Welch(est, workers=workers)
    assert w.workers == workers
    # Pending samples (or a gap) carried into a call shared out between threads.
    for part in (slice(0, 777), slice(777, 60000), slice(60000, None)):
        w.feed(x[part], y[part])
    assert w.frames == one.frames
    assert relative(w.XY, one.XY) <= 1e-13 and relative(w.XX, one.XX) <= 1e-13
    # The threads' sums are added in a fixed order: the same bits every time.
    again = Welch(est, workers=workers)
    for part in (slice(0, 777), slice(777, 60000), slice(60000, None)):
        again.feed(x[part], y[part])
    assert again.XY.tobytes() == w.XY.tobytes() and again.YY.tobytes() == w.YY.tobytes()


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no affinity mask to set here")
@pytest.mark.parametrize("cores, workers", [(1, 10 ** 6), (2, 10 ** 6), (2, -1), (2, 3), (3, 2)])
def test_a_call_starts_threads_for_at_most_the_cores_it_may_use(cores, workers):
    if len(os.sched_getaffinity(0)) < cores:
        pytest.skip("this process may use fewer than %d cores" % cores)
    # The pool's threads live as long as the process: counted in a fresh one,
    # whose mask allows `cores` cores, as the tasks of /proc/self.
    done = run_python("""
        import os, numpy
        from tarvex_welch import Framing, Welch, WelchMatrix, accumulate
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:%d])
        x = numpy.random.default_rng(0).standard_normal(200000)
        WelchMatrix(Framing(64), 3).feed(numpy.stack([x[:1000]] * 3))  # the BLAS's own threads, if it starts any
        before = len(os.listdir("/proc/self/task"))
        w = Welch(Framing(64), workers=%d)
        w.feed(x, x)
        WelchMatrix(Framing(64), 3, workers=w.workers).feed(numpy.stack([x, x, x]))
        accumulate(Framing(64), x, x, numpy.zeros(33), numpy.zeros(33), numpy.zeros(33, complex), workers=w.workers)
        print(w.workers, len(os.listdir("/proc/self/task")) - before)
    """ % (cores, workers))
    asked, started = map(int, done.stdout.split())
    threads = workers if workers > 0 else os.cpu_count() + 1 + workers
    assert asked == workers and started == min(threads, cores) - 1


@pytest.fixture(params=["tarvex", "morvane"])
def crossed(request):
    est = MODULES[request.param].Tarvex(4, 1000, "hann", 0.3)
    return est, est.cross(numpy.zeros(0), numpy.zeros(0))


def test_accumulate_fills_the_accumulators_of_cross(crossed):
    est, (XX, YY, XY) = crossed
    x, y = signals(3000)
    w = Welch(est, detrend="linear")
    w.feed(x, y)
    assert accumulate(est, x, y, XX, YY, XY, detrend="linear") == w.frames
    assert accumulate(est, x, y, XX, YY, XY, "linear", 2) == w.frames
    for target, sums in ((XX, w.XX), (YY, w.YY), (XY, w.XY)):
        assert relative(numpy.asarray(target), 2 * sums) <= 1e-13


@pytest.mark.parametrize("which, bad, error, message", [
    (0, numpy.zeros(125), ValueError, "XX must have 126 elements, not 125"),
    (1, numpy.zeros(126, numpy.float32), TypeError, "YY must hold float64, not elements of format 'f'"),
    (2, numpy.zeros(126), TypeError, "XY must hold complex128, not elements of format 'd'"),
    (2, numpy.zeros(126, complex).view(), None, None),
    (0, bytes(126 * 8), TypeError, "XX must be a writable one-dimensional buffer of float64, not bytes"),
    (1, [0.0] * 126, TypeError, "YY must be a writable one-dimensional buffer of float64, not list"),
    (2, numpy.zeros((126, 1), complex), ValueError, "XY must have one dimension, not 2"),
    (1, numpy.lib.stride_tricks.as_strided(numpy.zeros(126), writeable=False), TypeError,
     "YY must be a writable one-dimensional buffer of float64, not numpy.ndarray"),
])
def test_accumulate_checks_all_three_before_writing_any(which, bad, error, message):
    est = tarvex.Tarvex(4, 1000)
    targets = [numpy.zeros(126), numpy.zeros(126), numpy.zeros(126, complex)]
    targets[which] = bad
    x, y = signals(1000)
    if error is None:
        assert accumulate(est, x, y, *targets) == 7
        return
    with pytest.raises(error) as excinfo:
        accumulate(est, x, y, *targets)
    assert str(excinfo.value) == message
    assert not any(numpy.asarray(t).any() for i, t in enumerate(targets) if i != which)


@pytest.mark.parametrize("workers", [1, -1])
def test_another_thread_runs_while_a_long_signal_is_fed(workers):
    est = tarvex.Tarvex(1, 1000, "hann")
    x, y = signals(2_000_000)
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(None)

    thread = threading.Thread(target=count)
    thread.start()
    try:
        while len(ticks) < 100:
            pass
        w = Welch(est, workers=workers)
        before = len(ticks)
        for _ in range(10):  # long enough, with every core, for the other thread to be scheduled
            w.feed(x, y)
        during = len(ticks) - before
    finally:
        stop.set()
        thread.join()
    assert w.frames == 39999 and during > 1000


EXITING = """
import sys, threading, time, numpy, tarvex, tarvex_welch
x = numpy.random.default_rng(0).standard_normal(1_000_000)
started = threading.Barrier(4)

def feed():
    w = tarvex_welch.Welch(tarvex.Tarvex(1, 1000, "hann"), workers=int(sys.argv[1]))
    started.wait()
    while True:
        w.feed(x, x)

for _ in range(3):
    threading.Thread(target=feed, daemon=True).start()
started.wait()
time.sleep(float(sys.argv[2]))
"""


@pytest.mark.parametrize("workers", [1, -1])
def test_the_interpreter_exits_while_daemon_threads_feed(workers):
    # Threads that want the lock back while the interpreter finalizes must
    # not be ended inside the module (that stops the process).
    runs = [subprocess.Popen([sys.executable, "-c", EXITING, str(workers), delay], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for delay in ("0", "0.005", "0.02")]
    for run in runs:
        _, err = run.communicate(timeout=120)
        assert (run.returncode, err) == (0, "")


FORKING = """
import os, sys, threading, time, numpy, tarvex, tarvex_welch
x = numpy.random.default_rng(0).standard_normal(4_000_000)
w = tarvex_welch.Welch(tarvex.Tarvex(1, 1000, "hann"), workers=int(sys.argv[1]))
feeding = threading.Event()

def feed():
    while True:
        feeding.set()
        w.feed(x, x)

threading.Thread(target=feed, daemon=True).start()
feeding.wait()
time.sleep(0.01)
if os.fork() == 0:
    sys.exit(0)  # an ordinary exit: the hooks at exit run in the child
for _ in range(600):
    pid, status = os.waitpid(-1, os.WNOHANG)
    if pid:
        sys.exit(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status)
    time.sleep(0.05)
sys.exit("the child did not exit")
"""


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded")
@pytest.mark.parametrize("workers", [1, -1])
def test_a_child_forked_while_another_thread_feeds_exits(workers):
    # The feed running in the parent does not run in the child, whose exit
    # must not wait for it.
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", FORKING, str(workers)],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_the_library_exports_only_its_initialiser():
    out = subprocess.run(["nm", "-D", "--defined-only", tarvex_welch._core.__file__],
                         capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__core"]


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded")
def test_the_pool_serves_a_forked_child():
    est = tarvex.Tarvex(4, 1000, "hann")
    x, y = signals(50000)
    parent = Welch(est, workers=4)
    parent.feed(x, y)  # the pool's threads exist now; a forked child has none of them
    context = multiprocessing.get_context("fork")
    with context.Pool(1) as pool:
        child = pool.apply_async(feed_range, [(Welch(est, workers=4), x, y)]).get(timeout=60)
    assert relative(child.XY, parent.XY) <= 1e-13


def test_the_example_draws_the_cross_spectrum_and_its_difference_from_scipys(tmp_path):
    pytest.importorskip("matplotlib")
    import importlib.util
    from pathlib import Path
    spec = importlib.util.spec_from_file_location(
        "estimators_example", str(Path(__file__).resolve().parent.parent / "examples" / "estimators.py"))
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    path = tmp_path / "nested" / "csd.png"
    example.save_csd_picture(path, n=20000)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_tracemalloc_sees_the_memory_an_object_holds():
    import tracemalloc
    nft = 2 ** 16
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        big = Welch(estimator(NFT=nft, Nstep=nft // 2, Nout=nft // 2 + 1, window=1))
        held = tracemalloc.get_traced_memory()[0] - before
        del big
        kept = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # The window, the frequencies and the three sums: NFT + 5 Nout numbers.
    assert held >= (nft + 5 * (nft // 2 + 1)) * 8 and kept < 2 ** 12


def test_memory_does_not_grow_with_the_signal():
    import tracemalloc
    est = tarvex.Tarvex(1, 1000, "hann")
    peaks = []
    for n in (300_000, 1_500_000):  # many blocks of frames each
        x, y = signals(n)
        w = Welch(est)
        tracemalloc.start()
        try:
            w.feed(x, y)
            w.csd()
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
    # A block of frames and its spectra, whatever the length: about 2 MiB.
    assert peaks[1] <= 4 * 2 ** 20 and peaks[1] <= peaks[0] + 2 ** 16


@pytest.mark.parametrize("nfft", [None, 33])
def test_two_sided_estimates_of_a_pair_and_a_matrix_are_scipys(nfft):
    # onesided=False: every bin of the nfft, in fftfreq order, from the same
    # one-sided sums; it pickles mid-stream and merges only with its like.
    x, y = signals(5003, seed=4)
    framing = tarvex_welch.Framing(30, 11, fs=50.0, window="hamming", nfft=nfft)
    common = dict(fs=50.0, window="hamming", nperseg=30, noverlap=11, nfft=nfft, return_onesided=False)
    f0, pxy = scipy.signal.csd(x, y, **common)
    _, pxx = scipy.signal.welch(x, **common)
    pair = Welch(framing, onesided=False)
    pair.feed(x[:1234], y[:1234])
    pair = pickle.loads(pickle.dumps(pair))  # mid-stream, pending samples held
    pair.feed(x[1234:], y[1234:])
    matrix = tarvex_welch.WelchMatrix(framing, 2, onesided=numpy.False_)
    matrix.feed(numpy.stack([x, y]))
    assert pair.onesided is False and matrix.onesided is False
    f, p = pair.csd()
    assert numpy.array_equal(f, f0) and numpy.array_equal(matrix.f, f0)
    assert numpy.abs(p - pxy).max() <= 1e-12 * numpy.abs(pxy).max()
    assert numpy.abs(pair.welch()[1] - pxx).max() <= 1e-12 * pxx.max()
    fm, P = matrix.csd()
    assert P.shape == (2, 2, f0.size) and numpy.abs(P[0, 1] - pxy).max() <= 1e-12 * numpy.abs(pxy).max()
    assert numpy.abs(matrix.welch()[1][0] - pxx).max() <= 1e-12 * pxx.max()
    coh = pair.coherence()[1]
    assert coh.shape == f0.shape and numpy.abs(coh - matrix.coherence()[1][0, 1]).max() <= 1e-12
    assert pair.XX.shape == ((nfft or 30) // 2 + 1,)  # the sums stay one-sided
    with pytest.raises(ValueError, match="the same onesided, not False and True"):
        pair.merge(Welch(framing))
    assert pickle.loads(pickle.dumps(Welch(framing))).onesided is True
    assert Welch(framing).__reduce__()[0] is Welch  # one-sided pickles as before
