"""`tarvex_welch`'s one-call functions and `Framing`, in SciPy's terms:
the same results as scipy.signal for input of any shape, axis and option,
one feed of the input in place, constant memory, the progress bar and
Ctrl-C."""

import importlib.util
import pickle
import signal
import subprocess
import sys
import time
import tracemalloc
import warnings

import numpy
import pytest
import scipy.signal

import tarvex
import tarvex_welch._calls
from tarvex_welch import Framing, Welch, WelchMatrix, coherence, csd, csd_matrix, welch
from test_welch import relative

needs_tqdm = pytest.mark.skipif(importlib.util.find_spec("tqdm") is None,
                                reason="tqdm is not installed (the 'progress' extra installs it)")


def signals(n, seed=0):
    rng = numpy.random.default_rng(seed)
    x = rng.standard_normal(n) + 0.3
    y = 0.8 * numpy.roll(x, 5) + 0.4 * rng.standard_normal(n) + numpy.linspace(0, 2, n)
    return x, y


# nperseg 102, 3001 and 7 at fs 1000 are among those that rate/nperseg
# cannot express: Tarvex(1000 / 102, 1000).NFT is 101.
CASES = [
    dict(),                                                         # SciPy's defaults: 256, hann
    dict(fs=1000.0, nperseg=102),
    dict(fs=1000.0, nperseg=3001, noverlap=1000, window="blackman"),
    dict(fs=1000, nperseg=7, noverlap=6, window=("kaiser", 8.0), detrend="linear"),
    dict(fs=44100.0, nperseg=333, noverlap=0, window="boxcar", detrend=False, scaling="spectrum"),
    dict(fs=2.5, window=scipy.signal.get_window("hamming", 100), noverlap=25),
    dict(fs=8000.0, nperseg=20000),                                  # longer than the input: shortened
    # A negative noverlap: gaps between frames, across the blocks fed.
    dict(fs=1000.0, nperseg=64, noverlap=-1),
    dict(nperseg=100, noverlap=-37, window="boxcar", detrend="linear", scaling="spectrum"),
    dict(nperseg=256, noverlap=-10 ** 6),                            # one frame
    dict(fs=8000.0, nperseg=20000, noverlap=-3),                     # shortened, then one frame
    dict(nperseg=99, nfft=128, return_onesided=False),               # two-sided, the matrix's too
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: ",".join("%s=%s" % (k, v if k != "window" or
                                                                            not hasattr(v, "shape") else "array")
                                                                   for k, v in c.items()) or "defaults")
def test_the_calls_return_what_scipy_returns(case):
    x, y = signals(4007)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        f0, p0 = scipy.signal.csd(x, y, **case)
        f, p = csd(x, y, **case)
        assert numpy.array_equal(f, f0) and p.dtype == numpy.complex128
        assert relative(p, p0) <= 1e-12
        no_scaling = {k: v for k, v in case.items() if k not in ("scaling", "return_onesided")}
        f0, c0 = scipy.signal.coherence(x, y, **no_scaling)
        f, c = coherence(x, y, **no_scaling)
        assert numpy.array_equal(f, f0) and numpy.abs(c - c0)[1:].max() <= 1e-12
        f0, w0 = scipy.signal.welch(x, **case)
        f, w = welch(x, **case)
        assert numpy.array_equal(f, f0) and relative(w, w0) <= 1e-12
        X = numpy.stack([x, y, x - y])
        f, P = csd_matrix(X, **case)
        theirs = scipy.signal.csd(X[:, None, :], X[None, :, :], **case)[1]  # every pair in one call
        for i in range(3):
            for j in range(3):
                assert relative(P[i, j], theirs[i, j]) <= 1e-12


def test_nperseg_is_kept_where_rate_over_nperseg_would_lose_a_sample():
    assert tarvex.Tarvex(1000 / 102, 1000).NFT == 101
    framing = Framing(102, fs=1000)
    assert (framing.NFT, framing.Nstep, framing.Nout, framing.rate) == (102, 51, 52, 1000.0)
    assert framing.window.dtype == numpy.float64 and not framing.window.flags.writeable
    assert numpy.array_equal(framing.window, scipy.signal.get_window("hann", 102))


def test_a_framing_pickles_and_serves_as_an_estimator():
    framing = Framing(64, 16, 250.0, ("tukey", 0.3))
    again = pickle.loads(pickle.dumps(framing))
    assert again == framing and numpy.array_equal(again.window, framing.window)
    padded = Framing(64, 16, 250.0, ("tukey", 0.3), nfft=101)
    assert (padded.nfft, padded.Nout, framing.nfft) == (101, 51, 64) and padded != framing
    assert pickle.loads(pickle.dumps(padded)) == padded and repr(padded).endswith(", nfft=101)")
    x, y = signals(3000)
    w, m = Welch(again), WelchMatrix(again, 2)
    w.feed(x, y)
    m.feed(numpy.stack([x, y]))
    assert w.frames == m.frames == (3000 - 64) // 48 + 1 and w.NFT == 64 and w.Nstep == 48


@pytest.mark.parametrize("args, error, message", [
    ((0,), ValueError, "nperseg must be at least 1, not 0"),
    ((8, 8), ValueError, "noverlap must be less than nperseg = 8, not 8"),
    ((8, 7 - sys.maxsize), ValueError, r"noverlap must be at least nperseg - sys.maxsize = %d, not %d$"
     % (8 - sys.maxsize, 7 - sys.maxsize)),
    ((8, None, 0.0), ValueError, "fs must be positive and finite, not 0.0"),
    ((8, None, float("inf")), ValueError, "fs must be positive and finite, not inf"),
    ((8, None, float("nan")), ValueError, "fs must be positive and finite, not nan"),
    ((8.0,), TypeError, "nperseg must be an integer, not float"),
    ((8, None, 1.0, numpy.ones(7)), ValueError, "window must be a name, a tuple or an array of nperseg = 8"),
    ((8, None, 1.0, "no such window"), ValueError, None),                   # SciPy's own error
    ((8, None, 1.0, "hann", 7), ValueError, r"^nfft must be greater than or equal to nperseg\.$"),  # SciPy's text
    ((8, None, 1.0, "hann", 8.0), TypeError, "nfft must be an integer, not float"),
])
def test_framing_refuses_what_scipy_would_not_frame(args, error, message):
    with pytest.raises(error, match=message):
        Framing(*args)


def noisy(shape, seed, dtype=numpy.float64):
    rng = numpy.random.default_rng(seed)
    a = rng.standard_normal(shape) + 0.5
    if numpy.dtype(dtype).kind == "c":
        a = a + 1j * rng.standard_normal(shape)
    return a.astype(dtype)


# (shape of x, shape of y, axis, options): what SciPy takes beyond one
# dimension and the defaults, every function against SciPy's.  Where x and
# y differ in their number of dimensions the axis is -1, and signals of
# unequal lengths have equal other axes: SciPy's newer releases fail
# otherwise.
NEW_CASES = [
    ((1000,), (1000,), -1, dict(nfft=512)),
    ((1000,), (1000,), -1, dict(nperseg=100, noverlap=30, average="median")),
    ((1001,), (1001,), -1, dict(nperseg=99, return_onesided=False, scaling="spectrum")),
    ((3, 1000), (1000,), -1, dict(nperseg=128)),
    ((1000, 3), (1000, 1), 0, dict(nperseg=100, nfft=130, average="median", detrend="linear")),
    ((2, 1000, 3), (2, 700, 3), 1, dict(nperseg=64)),                     # unequal lengths, a middle axis
    ((2, 600, 3), (2, 1000, 3), -2, dict(nperseg=64, noverlap=-5)),
    ((2, 1, 1000), (3, 1000), -1, dict(nperseg=100, detrend=lambda d: d - d.mean(axis=-1, keepdims=True))),
    ((4, 1, 1000), (3, 1000), -1, dict(nperseg=50, window="boxcar", detrend=False)),
    ((5, 600), (5, 600), -1, dict(nperseg=64, nfft=100, average="median", dtype="complex128")),
    ((600, 2), (600, 2), 0, dict(nperseg=64, return_onesided=False, dtype="complex64")),
]


@pytest.mark.parametrize("xshape, yshape, axis, case", NEW_CASES,
                         ids=lambda v: ",".join("%s=%s" % (k, getattr(o, "__name__", o)) for k, o in v.items())
                         if isinstance(v, dict) else None)
def test_any_shape_axis_and_option_gives_scipys_result(xshape, yshape, axis, case):
    kw = dict(case)
    dtype = kw.pop("dtype", numpy.float64)
    x, y = noisy(xshape, 1, dtype), noisy(yshape, 2, dtype)
    bound = 1e-12 if numpy.dtype(dtype).itemsize >= 16 or numpy.dtype(dtype).kind == "f" else 1e-5
    coherent = {k: v for k, v in kw.items() if k not in ("average", "return_onesided", "scaling")}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for ours, theirs in (
                (csd(x, y, axis=axis, **kw), scipy.signal.csd(x, y, axis=axis, **kw)),
                (csd(x, x, axis=axis, **kw), scipy.signal.csd(x, x, axis=axis, **kw)),
                (welch(y, axis=axis, **kw), scipy.signal.welch(y, axis=axis, **kw)),
                (coherence(x, y, axis=axis, **coherent), scipy.signal.coherence(x, y, axis=axis, **coherent))):
            assert numpy.array_equal(ours[0], theirs[0])
            assert ours[1].shape == theirs[1].shape and ours[1].dtype == theirs[1].dtype
            assert relative(ours[1], theirs[1]) <= bound


def test_a_callable_detrend_is_called_as_the_installed_scipy_calls_it(monkeypatch):
    # Detrending along axis 0 of what it is given: the samples where SciPy
    # hands it every segment with their axis moved back, the channels where
    # it hands it one segment at a time.  Batches of a few frames each.
    monkeypatch.setattr(tarvex_welch._calls, "_BLOCK_BYTES", 8 * 3 * 30 * 4)
    X = noisy((300, 3), 3) + numpy.linspace(0, 5, 300)[:, None]
    by_axis_0 = lambda d: scipy.signal.detrend(d, axis=0, type="linear")  # noqa: E731
    kw = dict(nperseg=30, noverlap=10, axis=0, detrend=by_axis_0)
    for ours, theirs in ((welch(X, **kw), scipy.signal.welch(X, **kw)),
                         (csd(X, X[:, :1] ** 2, **kw), scipy.signal.csd(X, X[:, :1] ** 2, **kw)),
                         (csd(X[:, 0], X[:, 1], nfft=40, **kw), scipy.signal.csd(X[:, 0], X[:, 1], nfft=40, **kw))):
        assert ours[1].shape == theirs[1].shape and relative(ours[1], theirs[1]) <= 1e-12

    def failing(d):
        raise ZeroDivisionError("from the detrend")

    with pytest.raises(ZeroDivisionError, match="from the detrend"):
        welch(X, detrend=failing, axis=0, nperseg=30)
    with pytest.raises(ValueError, match="detrend must return its segments' shape"):
        welch(X[:, 0], detrend=lambda d: d[..., :-1], nperseg=30)


def test_complex_input_warns_as_scipy_warns_switching_to_two_sided():
    z = noisy(256, 4, numpy.complex128)
    found = []
    for function in (welch, scipy.signal.welch):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            found.append((function(z, nperseg=32)[1].shape,
                          [(w.category, str(w.message)) for w in caught if "complex" in str(w.message)]))
    assert found[0] == found[1]
    assert found[0][0] == (32,)


class Counting:
    """An accumulator that records what each feed is given."""

    def __init__(self, kind, fed):
        self.kind, self.fed = kind, fed

    def __call__(self, *args, **kwargs):
        acc = self.kind(*args, **kwargs)
        fed = self.fed

        class Proxy:
            def feed(self, *arrays):
                fed.append(arrays)
                return acc.feed(*arrays)

            def __getattr__(self, name):
                return getattr(acc, name)

        return Proxy()


X4 = noisy((4, 20000), 5)
T4 = numpy.ascontiguousarray(X4.T)  # as files store channels: (samples, channels), C order


@pytest.mark.parametrize("call, feeds", [
    (lambda: welch(X4), 1),
    (lambda: welch(T4, axis=0), 1),
    (lambda: csd(X4, X4[0]), 1),
    (lambda: csd(X4[0], X4[1], nfft=300), 1),
    (lambda: csd(T4, T4[:, :1], axis=0, nfft=300), 1),
    (lambda: coherence(X4, X4[::-1]), 1),
    (lambda: csd_matrix(T4, axis=0), 1),
    (lambda: csd(X4, X4[0, :15000]), 2),                      # the common part, then the tail against zeros
    (lambda: csd(X4[:, :999], X4[0], nperseg=100), 2),
], ids=["welch", "welch-axis0", "csd-broadcast", "csd-1-D", "csd-axis0-nfft", "coherence", "csd_matrix-axis0",
        "csd-shorter-y", "csd-shorter-x"])
def test_one_call_is_one_feed_of_the_input_in_place(call, feeds, monkeypatch):
    fed = []
    monkeypatch.setattr(tarvex_welch._calls, "WelchChannels", Counting(tarvex_welch._calls.WelchChannels, fed))
    monkeypatch.setattr(tarvex_welch._calls, "WelchMatrix", Counting(WelchMatrix, fed))
    monkeypatch.setattr(tarvex_welch._calls, "Welch", Counting(Welch, fed))
    call()
    assert len(fed) == feeds
    # What the feeds read is the input itself (or a broadcast zero), never a copy.
    for arrays in fed:
        for a in arrays:
            assert numpy.shares_memory(a, X4) or numpy.shares_memory(a, T4) or \
                (a.size and not a.strides[-1] and not a.any())


def test_nfft_equal_to_nperseg_is_served():
    x, y = signals(1000)
    assert numpy.array_equal(csd(x, y, nperseg=100, nfft=100)[1], csd(x, y, nperseg=100)[1])


@pytest.mark.parametrize("call, args, error, message", [
    (csd, (numpy.zeros(100), ["a"] * 100), TypeError, "y must hold real or complex numbers"),
    (csd, (numpy.zeros((2, 100)), numpy.zeros((3, 100))), ValueError, "x and y cannot be broadcast together"),
    (csd_matrix, (numpy.zeros(100),), ValueError, "csd_matrix takes X of shape"),
    (welch, (numpy.zeros(100), 1.0, numpy.ones((2, 4))), ValueError, "window must be 1-D"),
    (welch, (numpy.zeros(100), 1.0, numpy.ones(200)), ValueError, "window is longer than input signal"),
    (welch, (numpy.zeros(100), 1.0, numpy.ones(20), 10), ValueError, "different from length of window"),
])
def test_wrong_inputs_are_refused(call, args, error, message):
    with pytest.raises(error, match=message):
        call(*args)


def test_signals_of_unequal_lengths_and_empty_ones_as_scipy_takes_them():
    x, y = signals(5000)
    for a, b in ((x, y[:3000]), (x[:4321], y)):
        f0, p0 = scipy.signal.csd(a, b, nperseg=128)
        f, p = csd(a, b, nperseg=128)
        assert numpy.array_equal(f, f0) and relative(p, p0) <= 1e-12
        # SciPy's coherence takes each auto-spectrum at its signal's own length.
        f0, c0 = scipy.signal.coherence(a, b, nperseg=128)
        f, c = coherence(a, b, nperseg=128)
        assert numpy.array_equal(f, f0) and relative(c, c0) <= 1e-12
    f, p = csd(x[:0], y[:0])
    assert f.shape == p.shape == (0,)
    f, p = welch([])
    assert f.shape == p.shape == (0,)


def test_a_frame_longer_than_the_input_is_shortened_with_a_warning():
    # In the installed SciPy's words (its releases word it differently), so
    # that filters written for SciPy's warning take ours.
    x, y = signals(100)
    for ours, theirs in ((lambda: welch(x), lambda: scipy.signal.welch(x)),
                         (lambda: csd(x, y[:60]), lambda: scipy.signal.csd(x, y[:60]))):
        shown = []
        for call in (ours, theirs):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                call()
            shown.append([(w.category, str(w.message)) for w in caught if "nperseg" in str(w.message)])
        assert shown[0] == shown[1] and len(shown[0]) == 1, shown
    with pytest.warns(UserWarning, match="256"):
        f, p = welch(x)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert relative(p, scipy.signal.welch(x)[1]) <= 1e-12


@pytest.mark.parametrize("dtype", ["<i2", "<f2", "<f4", ">f8", ">i4", "g"])
def test_memory_stays_flat_for_memmaps_of_any_dtype(tmp_path, dtype):
    # The peak traced memory of a call on 4x the samples is the same, and a
    # few MiB, whatever the dtype.
    peaks = []
    for n in (1 << 20, 1 << 22):
        path = tmp_path / ("r%d.dat" % n)
        ramp = (numpy.arange(n) % 1000 - 500).astype(dtype)
        ramp.tofile(path)
        del ramp
        x = numpy.memmap(path, dtype=dtype, mode="r")
        tracemalloc.start()
        try:
            welch(x, nperseg=1000)
            csd(x, x, nperseg=1000)
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
        del x
    assert peaks[1] < peaks[0] + (1 << 20), peaks
    assert peaks[1] < 16 << 20, peaks


def test_memory_stays_flat_for_channels_along_axis_0_of_a_memmap(tmp_path):
    # (samples, channels) as files store them: read in place, no transposed copy.
    peaks = []
    for n in (1 << 18, 1 << 20):
        path = tmp_path / ("c%d.dat" % n)
        (numpy.arange(4 * n) % 999 - 499).astype("<i2").tofile(path)
        X = numpy.memmap(path, dtype="<i2", mode="r").reshape(n, 4)
        tracemalloc.start()
        try:
            welch(X, nperseg=1000, axis=0)
            csd(X, X[:, :1], nperseg=1000, axis=0, nfft=1024)
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
        del X
    assert peaks[1] < peaks[0] + (1 << 20), peaks
    assert peaks[1] < 16 << 20, peaks


@needs_tqdm
def test_progress_shows_a_bar_and_gives_the_same_result(capsys):
    x, y = signals(1 << 20)
    quiet = csd(x, y)
    shown = csd(x, y, progress=True)
    # A few dozen feeds in place of one: the same frames, summed feed by feed.
    assert relative(shown[1], quiet[1]) <= 1e-14
    err = capsys.readouterr().err
    assert "sample" in err and "100%" in err


def test_progress_without_tqdm_says_what_to_install():
    code = ("import sys; sys.modules['tqdm'] = None; sys.modules['tqdm.auto'] = None\n"
            "import tarvex_welch\n"
            "try:\n"
            "    tarvex_welch.welch([0.0] * 1000, progress=True)\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "progress=True needs tqdm" in out.stdout, out.stderr


# The child hears SIGINT even where it starts with SIGINT ignored (as a
# background job of a shell without job control does).
INTERRUPTED = """
import signal, sys, time, numpy, tarvex_welch
signal.signal(signal.SIGINT, signal.default_int_handler)
x = numpy.broadcast_to(numpy.float32(1.0), (10 ** 12,))   # hours of work, in no memory
print("started", flush=True)
try:
    tarvex_welch.csd(x, x, nperseg=1000)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child process")
def test_ctrl_c_stops_a_call_within_a_fraction_of_a_second():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
        waited = time.monotonic() - sent
    finally:
        child.kill()
    assert (child.returncode, out) == (3, "interrupted\n")
    assert waited < 0.5, waited
