"""The three modules used from many threads at once on shared objects.

Each row of the table below runs in a fresh interpreter (`python
tests/test_free_threading.py ROW`, so that a crash fails its row and nothing
else): THREADS threads start together at a barrier and each does ROUNDS
rounds of work on objects they all share, and what they get must equal what
one thread gets.  On a free-threaded interpreter the suite runs with the
interpreter lock off (PYTHON_GIL=0, as scripts/test.sh sets it there), which
is where the rows mean most; with the lock they still run, with a tiny
switch interval so that the threads interleave inside the calls.

Elements of one view written by one thread and read by another race as they
do in a NumPy array, which is the caller's business; the rows give each
element one writer and check everything else about a view shared by all.
"""

import os
import pickle
import subprocess
import sys
import sysconfig
import threading
import types

import numpy
import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 8
ROUNDS = 2000
WELCH_ROUNDS = 400
CASES = [(rbw, rate, window) for rbw in (1, 2, 3) for rate in (64, 96)
         for window in ("hann", "box", ("kaiser", 4.0))]


def hammer(work, threads=THREADS):
    """Runs work(i) on `threads` threads started together; returns their
    results in order, or raises the first exception one of them raised."""
    barrier = threading.Barrier(threads)
    results = [None] * threads
    errors = []

    def run(i):
        try:
            barrier.wait()
            results[i] = work(i)
        except BaseException as e:  # handed to the main thread
            errors.append(e)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    if errors:
        raise errors[0]
    return results


def setup_of(est):
    window = est.window if isinstance(est.window, int) else numpy.array(est.window)
    return (list(vars(est)), est.rate, est.NFT, est.Nout, est.Nstep, window, numpy.array(est.f))


def same_setup(a, b):
    assert a[:5] == b[:5]
    for x, y in zip(a[5:], b[5:]):
        numpy.testing.assert_array_equal(x, y)


# Rows: tarvex and morvane ---------------------------------------------------

def row_estimators_constructed():
    """Estimators made at once by all threads: each equals one made alone."""
    import morvane
    import tarvex
    expected = {(m.__name__, c): setup_of(m.Tarvex(*c)) for m in (tarvex, morvane) for c in CASES}

    def work(i):
        for r in range(ROUNDS // 4):
            module = (tarvex, morvane)[r % 2]
            case = CASES[(i + r) % len(CASES)]
            same_setup(setup_of(module.Tarvex(*case)), expected[module.__name__, case])

    hammer(work)


def row_one_estimator_shared():
    """One estimator per module called by all threads, and initialised again
    with its own arguments by some of them while the others call it."""
    import morvane
    import tarvex
    shared = {m: m.Tarvex(2, 64) for m in (tarvex, morvane)}
    before = {m: setup_of(est) for m, est in shared.items()}
    x, y = numpy.arange(8.0), numpy.ones(8)

    def work(i):
        for r in range(ROUNDS):
            module = (tarvex, morvane)[(i + r) % 2]
            est = shared[module]
            if i % 4 == 0:
                module.Tarvex.__init__(est, 2, 64)
            result = est.cross(x, y)
            assert type(result) is tuple and len(result) == 3
            for item, itemsize in zip(result, (8, 8, 16)):
                assert len(item) == 17 and item.itemsize == itemsize
                assert not numpy.asarray(item).any()

    hammer(work)
    for m, est in shared.items():
        same_setup(setup_of(est), before[m])


def row_one_view_shared():
    """One view object of each element type used by all threads: each thread
    writes its own elements (by index, by slice, through NumPy) and reads
    them back, and all of them slice, export and read the attributes of the
    shared view, and copy and pickle their slices of it."""
    import tarvex
    n = THREADS * 16
    XX, _, XY = tarvex.Tarvex(1, 2 * (n - 1), "box").cross([], [])
    assert len(XX) == len(XY) == n
    views = (XX, XY)

    def value(view, i, r, k):
        return complex(r, -k) if view is XY else float(r * n + k)

    def work(i):
        mine = range(i, n, THREADS)
        for r in range(ROUNDS // 4):
            view = views[r % 2]
            how = r % 3
            if how == 0:
                for k in mine:
                    view[k] = value(view, i, r, k)
            elif how == 1:
                view[i::THREADS] = tuple(value(view, i, r, k) for k in mine)
            else:
                a = numpy.asarray(view)
                for k in mine:
                    a[k] = value(view, i, r, k)
            assert [view[k] for k in mine] == [value(view, i, r, k) for k in mine]
            part = view[i::THREADS]
            assert (len(part), part.strides, part.base is view.base) == (
                len(mine), (view.itemsize * THREADS,), True)
            assert list(part) == [value(view, i, r, k) for k in mine]
            assert (view.shape, view.strides, view.ndim, view.nbytes) == (
                (n,), (view.itemsize,), 1, n * view.itemsize)
            with memoryview(view) as m:
                assert (m.shape, m.format) == ((n,), "d" if view is XX else "Zd")
            # Copies read the elements: of this thread's own slice, so that
            # each element keeps one writer and no reader besides it.
            assert list(part.copy()) == list(pickle.loads(pickle.dumps(part))) == list(part)

    hammer(work)
    # The last round of each thread wrote XX if it was even, XY if odd.
    rounds = ROUNDS // 4
    for which, view in enumerate(views):
        r = rounds - 1 if (rounds - 1) % 2 == which else rounds - 2
        assert [view[k] for k in range(n)] == [value(view, k % THREADS, r, k) for k in range(n)]


def row_module_globals_rebound():
    """`numpy` and `signal` rebound in each module's namespace by some
    threads, each time to a new object that the old binding's only holder
    then drops, while the others construct estimators and call `cross`."""
    import scipy.signal

    import morvane
    import tarvex

    def numpy_like():
        return types.SimpleNamespace(zeros=numpy.zeros, float64=numpy.float64,
                                     complex128=numpy.complex128, mean=numpy.mean,
                                     fft=types.SimpleNamespace(rfftfreq=numpy.fft.rfftfreq))

    def signal_like():
        return types.SimpleNamespace(get_window=scipy.signal.get_window)

    expected = {m: setup_of(m.Tarvex(2, 64, "hann")) for m in (tarvex, morvane)}
    x = numpy.zeros(4)

    def work(i):
        for r in range(ROUNDS):
            module = (tarvex, morvane)[(i + r) % 2]
            if i < 2:
                vars(module)["numpy"] = numpy_like() if r % 3 else numpy
                vars(module)["signal"] = signal_like() if r % 2 else scipy.signal
            else:
                same_setup(setup_of(module.Tarvex(2, 64, "hann")), expected[module])
                assert [len(a) for a in module.Tarvex(2, 64).cross(x, x)] == [17] * 3

    try:
        hammer(work)
    finally:
        for m in (tarvex, morvane):
            vars(m)["numpy"] = numpy
            vars(m)["signal"] = scipy.signal


# Rows: tarvex_welch ---------------------------------------------------------

NFT, NSTEP = 64, 32


def signals(seed=0, n=NFT * 4):
    rng = numpy.random.default_rng(seed)
    x = rng.standard_normal(n)
    return x, numpy.roll(x, 3) + 0.5 * rng.standard_normal(n)


def welch_state(w):
    return (w.frames, w.XX.tobytes(), w.YY.tobytes(), w.XY.tobytes())


def row_welch_separate_objects(workers=1):
    """One Welch object per thread, each fed its own signal in chunks at the
    same time as the others: each holds the sums one thread alone makes."""
    import tarvex
    import tarvex_welch
    est = tarvex.Tarvex(1, NFT)

    def feed_all(i):
        w = tarvex_welch.Welch(est, workers=workers)
        x, y = signals(i)
        for r in range(WELCH_ROUNDS // 4):
            s = (r * 37) % len(x)
            w.feed(numpy.roll(x, s)[:100], numpy.roll(y, s)[:100])
        return welch_state(w)

    alone = [feed_all(i) for i in range(THREADS)]
    assert hammer(feed_all) == alone


def row_welch_separate_objects_pool():
    """As above, every object transforming on the worker threads."""
    row_welch_separate_objects(workers=-1)


def row_welch_one_object_fed():
    """One Welch object fed by all threads at once, each feed the same chunk
    of a whole number of steps, so that the stream is the same in any order:
    every feed waits for the one before it to finish, and no frame is lost
    or counted twice."""
    import tarvex
    import tarvex_welch
    est = tarvex.Tarvex(1, NFT)
    x, y = signals(1, n=NSTEP * 3)
    feeds = THREADS * WELCH_ROUNDS
    alone = tarvex_welch.Welch(est)
    for _ in range(feeds):
        alone.feed(x, y)
    w = tarvex_welch.Welch(est)

    def work(i):
        return sum(w.feed(x, y) for _ in range(WELCH_ROUNDS))

    counted = hammer(work)
    assert sum(counted) == w.frames == alone.frames == (feeds * len(x) - NFT) // NSTEP + 1
    assert welch_state(w) == welch_state(alone)


def row_welch_one_object_read():
    """One Welch object fed by two threads while the others read its
    estimates, sums, attributes and pickle it: every frame is the same, so
    every estimate read at any moment is that of one frame, and a read never
    sees the sums of one moment with the frame count of another."""
    import tarvex
    import tarvex_welch
    est = tarvex.Tarvex(1, NFT)
    # A chunk of two steps of a signal of one step's period: every frame of
    # any stream of such chunks is the same.
    chunk = numpy.tile(signals(2, n=NSTEP)[0], 2)
    one = tarvex_welch.Welch(est)
    one.feed(chunk, chunk)
    f, pxx, pyy = one.welch()
    _, cxy = one.coherence()
    w = tarvex_welch.Welch(est)
    w.feed(chunk, chunk)

    def work(i):
        for r in range(WELCH_ROUNDS):
            if i < 2:
                w.feed(chunk, chunk)
                continue
            how = r % 4
            if how == 0:
                _, got_xx, got_yy = w.welch()
                numpy.testing.assert_allclose(got_xx, pxx, rtol=1e-9)
                numpy.testing.assert_allclose(got_yy, pyy, rtol=1e-9)
            elif how == 1:
                numpy.testing.assert_allclose(w.coherence()[1], cxy, rtol=1e-9)
            elif how == 2:
                frames, xx = w.frames, w.XX
                assert frames >= 1 and len(xx) == est.Nout
                numpy.testing.assert_array_equal(w.f, f)
            else:
                copy = pickle.loads(pickle.dumps(w))
                numpy.testing.assert_allclose(copy.welch()[1], pxx, rtol=1e-9)
                numpy.testing.assert_allclose(w.merge(copy).welch()[1], pxx, rtol=1e-9)

    hammer(work)
    assert w.frames == 1 + 2 * WELCH_ROUNDS * NFT // NSTEP


def row_welch_matrix_separate_objects():
    """One WelchMatrix per thread fed at the same time: each holds the sums
    one thread alone makes."""
    import tarvex
    import tarvex_welch
    est = tarvex.Tarvex(1, NFT)

    def feed_all(i):
        w = tarvex_welch.WelchMatrix(est, 3)
        X = numpy.stack(signals(i) + (signals(i + 100)[0],))
        for r in range(WELCH_ROUNDS // 8):
            s = (r * 37) % X.shape[1]
            w.feed(numpy.roll(X, s, axis=1)[:, :100])
        return w.frames, w.S.tobytes()

    alone = [feed_all(i) for i in range(THREADS)]
    assert hammer(feed_all) == alone


def row_welch_matrix_one_object_fed():
    """One WelchMatrix fed by all threads at once with the same chunk of a
    whole number of steps: no frame lost or counted twice."""
    import tarvex
    import tarvex_welch
    est = tarvex.Tarvex(1, NFT)
    X = numpy.stack(signals(3, n=NSTEP * 3))
    feeds = THREADS * (WELCH_ROUNDS // 4)
    alone = tarvex_welch.WelchMatrix(est, 2)
    for _ in range(feeds):
        alone.feed(X)
    w = tarvex_welch.WelchMatrix(est, 2)
    hammer(lambda i: [w.feed(X) for _ in range(WELCH_ROUNDS // 4)])
    assert (w.frames, w.S.tobytes()) == (alone.frames, alone.S.tobytes())


ROWS = sorted(name[4:] for name in list(globals()) if name.startswith("row_"))
# The rows that need a class that not every build of tarvex_welch has.
@pytest.mark.parametrize("row", ROWS)
def test_threads_share_objects(row):
    result = subprocess.run([sys.executable, "-X", "faulthandler", os.path.abspath(__file__), row],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, "row %s:\n%s\n%s" % (row, result.stdout, result.stderr)
    lock_off = FREE_THREADED and os.environ.get("PYTHON_GIL") != "1"
    assert result.stdout == "ok %s, lock %s\n" % (row, "off" if lock_off else "on")


# Import ---------------------------------------------------------------------

@pytest.mark.skipif(not FREE_THREADED, reason="the interpreter lock is always on in this build")
def test_import_leaves_the_interpreter_lock_off():
    # Nothing in the environment forces the lock either way, and a module
    # that did not declare itself safe would switch it back on with a
    # RuntimeWarning, an error here.
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    result = subprocess.run([sys.executable, "-W", "error", "-c", """if 1:
        import sys
        import numpy, scipy.signal, scipy.fft
        assert not sys._is_gil_enabled(), "numpy or scipy switched the lock on"
        import tarvex, morvane, tarvex_welch
        tarvex_welch.Welch(tarvex.Tarvex(1, 64)).feed(numpy.zeros(64), numpy.zeros(64))
        morvane.Tarvex(1, 64).cross(numpy.zeros(0), numpy.zeros(0))
        print(sys._is_gil_enabled())
    """], capture_output=True, text=True, env=env, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, "False\n", "")


if __name__ == "__main__":
    row = sys.argv[1]
    if not FREE_THREADED or sys._is_gil_enabled():
        sys.setswitchinterval(1e-6)
    globals()["row_" + row]()
    lock = "on" if not FREE_THREADED or sys._is_gil_enabled() else "off"
    print("ok %s, lock %s" % (row, lock))
