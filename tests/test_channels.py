"""WelchChannels: the spectra of many channels and of given pairs against
SciPy's welch, csd and coherence (real and complex signals, one- and
two-sided, zero padding, the median, n-D and strided inputs, element
types), and the rules of its state that are its own: feeds in blocks of any
size, merge and pickling of the median's frames, refused feeds, the lock
held through a feed, its arguments.  The rules it shares with Welch and
WelchMatrix run in tests/test_accumulators.py."""

import pickle
import threading

import numpy
import pytest
import scipy.signal

from conftest import close, noise
from tarvex_welch import Framing, WelchChannels

FS = 50.0


class Case:
    """One row of the table: a set-up, the accumulator's options, the
    channels' signals (the reference SciPy is given, float64 or complex128,
    shape (C, n)) and the arrays a feed gets for them."""

    def __init__(self, name, nperseg=64, noverlap=None, nfft=None, window="hann", detrend="constant", pairs=None,
                 n=1000, complex=False, onesided=True, average="mean", scaling="density", signals=None, feed=None):
        self.name = name
        self.framing = Framing(nperseg, noverlap, FS, window, nfft)
        self.scipy = dict(fs=FS, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                          scaling=scaling)
        self.options = dict(onesided=onesided, complex=complex, average=average)
        self.detrend, self.pairs, self.scaling = detrend, pairs, scaling
        self.signals = noise((4, n), 1, complex) if signals is None else signals
        self.feed = feed or (lambda s: (s,))

    def __repr__(self):
        return self.name

    def make(self, workers=1):
        return WelchChannels(self.framing, self.signals.shape[0], self.pairs, self.detrend, workers, **self.options)

    def reference(self, call, *signals, average=None):
        kwargs = dict(self.scipy)
        if call is scipy.signal.coherence:
            del kwargs["scaling"]
        else:
            kwargs.update(return_onesided=self.options["onesided"], average=average or self.options["average"])
        return call(*signals, **kwargs)


def stacked(*shapes):
    """A feed of several arrays of these leading shapes, their signals in C order."""
    def feed(signals):
        arrays, at = [], 0
        for shape in shapes:
            count = int(numpy.prod(shape, dtype=int))
            arrays.append(signals[at:at + count].reshape(tuple(shape) + (signals.shape[-1],)))
            at += count
        return tuple(arrays)
    return feed


REAL3 = numpy.round(noise((3, 900), 3) * 4)  # integers that float16 and int16 hold exactly
MIXED = noise((3, 1200), 4, complex=True)
MIXED[2] = MIXED[2].real  # fed as a real array into the complex accumulator
COMPLEX3 = noise((3, 700), 9, complex=True)
COMPLEX3[0] = COMPLEX3[0].astype(numpy.complex64)  # what complex64 holds
LAYOUT = numpy.ascontiguousarray(noise((4, 1000), 5).T)  # (n, C), as files hold recordings

CASES = [
    Case("auto-spectra"),
    Case("pairs", pairs=[(0, 1), (1, 0), (2, 2), (3, 1)]),
    Case("spectrum-linear-tukey", pairs=[(0, 3)], scaling="spectrum", detrend="linear", window=("tukey", 0.25)),
    Case("no-detrend-odd", nperseg=45, noverlap=11, detrend=False, pairs=[(2, 1)]),
    Case("two-sided-even", onesided=False, pairs=[(0, 1), (3, 3)]),
    Case("two-sided-odd", nperseg=63, onesided=False, pairs=[(1, 2)]),
    Case("complex", complex=True, onesided=False, pairs=[(0, 1), (2, 2), (3, 0)], signals=noise((4, 1000), 2, True)),
    Case("complex64-and-real", complex=True, onesided=False, pairs=[(2, 0)], signals=MIXED.astype(numpy.complex64)
         .astype(numpy.complex128), feed=lambda s: (s[:2].astype(numpy.complex64), s[2].real.copy())),
    Case("nfft-even", nperseg=50, nfft=128, pairs=[(0, 1)]),
    Case("nfft-odd-two-sided", nperseg=50, nfft=81, onesided=False, pairs=[(1, 0)]),
    Case("nfft-complex", nperseg=40, nfft=100, complex=True, onesided=False, pairs=[(0, 1)],
         signals=noise((2, 800), 6, True)),
    Case("median-odd-frames", average="median", pairs=[(0, 1), (2, 2)], n=1024),  # 31 frames
    Case("median-even-frames", average="median", pairs=[(3, 2)], n=1056),  # 32 frames
    Case("median-two-sided", average="median", onesided=False, pairs=[(0, 2)]),
    Case("median-complex", average="median", complex=True, onesided=False, pairs=[(1, 0)],
         signals=noise((3, 700), 7, True)),
    Case("median-one-frame", average="median", pairs=[(0, 1)], n=64),
    # axis=0 of an (n, C) recording: its transpose, a strided view, fed as it lies.
    Case("strided-(n, C).T", pairs=[(0, 3)], signals=LAYOUT.T, feed=lambda s: (LAYOUT.T,)),
    Case("n-D-and-several", pairs=[(0, 6), (4, 5)], signals=noise((7, 900), 8), feed=stacked((2, 3), ())),
    Case("element-types", pairs=[(0, 2)], signals=REAL3,
         feed=lambda s: (s[0].astype(numpy.float32), s[1:2].astype(">i2"), s[2].astype(numpy.float16))),
    Case("complex-element-types", complex=True, onesided=False, pairs=[(0, 2), (1, 0)], signals=COMPLEX3,
         feed=lambda s: (s[0].astype(numpy.complex64), s[1:2].astype(">c16"), s[2].astype(numpy.clongdouble))),
]


@pytest.mark.parametrize("case", CASES, ids=repr)
@pytest.mark.parametrize("workers", [1, 3])
def test_estimates_are_scipys(case, workers):
    obj = case.make(workers)
    signals = case.signals
    frames = obj.feed(*case.feed(signals))
    assert frames == obj.frames > 0
    f, p = obj.welch(case.scaling)
    ref_f, ref_p = case.reference(scipy.signal.welch, signals)
    assert p.dtype == numpy.float64 and p.shape == ref_p.shape == (signals.shape[0], obj.Nout)
    close(f, ref_f)
    close(p, ref_p)
    if case.pairs is None:
        return
    f, p = obj.csd(case.scaling)
    assert p.dtype == numpy.complex128 and p.shape == (len(case.pairs), obj.Nout)
    for k, (i, j) in enumerate(case.pairs):
        close(p[k], case.reference(scipy.signal.csd, signals[i], signals[j])[1])
    # The coherence of the means, whatever the average, as SciPy's coherence.
    _, coh = obj.coherence()
    for k, (i, j) in enumerate(case.pairs):
        pxy = case.reference(scipy.signal.csd, signals[i], signals[j], average="mean")[1]
        pxx = case.reference(scipy.signal.welch, signals[i], average="mean")[1]
        pyy = case.reference(scipy.signal.welch, signals[j], average="mean")[1]
        close(coh[k], numpy.abs(pxy) ** 2 / pxx / pyy)
        if case.options["onesided"]:
            close(coh[k], case.reference(scipy.signal.coherence, signals[i], signals[j])[1])


# The state -------------------------------------------------------------------

KINDS = {
    "mean": dict(),
    "median": dict(average="median"),
    "complex-median": dict(complex=True, onesided=False, average="median"),
    "two-sided": dict(onesided=False),
}
FRAMING = Framing(32, 12, FS, "hann")  # Nstep 20


def make(options, channels=3, pairs=((0, 1), (2, 1)), **more):
    return WelchChannels(FRAMING, channels, list(pairs), **dict(options, **more))


def estimates(obj):
    return [obj.welch()[1], obj.csd()[1], obj.coherence()[1]]


def equal(a, b):
    return all(numpy.array_equal(x, y) for x, y in zip(estimates(a), estimates(b)))


def near(a, b):
    return all(numpy.allclose(x, y, rtol=1e-13, atol=0) for x, y in zip(estimates(a), estimates(b)))


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    """The options of each kind of accumulator: the mean's sums, the
    median's frames, complex signals, a two-sided estimate."""
    return KINDS[request.param]


def data(options, n, seed=0):
    return noise((3, n), seed, options.get("complex", False))


def same_result(options, a, b):
    """The median keeps each frame's products, the same bits however the
    frames came; the mean's sums are added in another order."""
    return equal(a, b) if options.get("average") == "median" else near(a, b)


@pytest.mark.parametrize("seed", range(4))
def test_feeds_in_blocks_of_any_size_give_one_feeds_result(kind, seed):
    x = data(kind, 1500, seed)
    whole = make(kind)
    whole.feed(x)
    rng = numpy.random.default_rng(seed)
    cuts = numpy.sort(rng.integers(0, 1500, 12))
    cuts[:2] = cuts[0]  # an empty block too
    blocks = make(kind)
    added = sum(blocks.feed(x[:, a:b]) for a, b in zip([0, *cuts], [*cuts, 1500]))
    assert added == blocks.frames == whole.frames == (1500 - 32) // 20 + 1
    assert same_result(kind, blocks, whole)


def test_merge_of_segments_equals_one_feed_and_refuses_other_layouts(kind):
    x = data(kind, 2000)
    whole = make(kind)
    whole.feed(x)
    merged = None
    for a, b in [(0, 712), (700, 1420), (1400, 2000)]:  # frames [0, 35), [35, 71), [70, 99)
        part = make(kind)
        part.feed(x[:, a:b])
        merged = part if merged is None else merged.merge(part)
    assert merged.frames == whole.frames
    assert same_result(kind, merged, whole)
    for other in [make(kind, channels=4), make(kind, pairs=[(1, 0), (2, 1)]),
                  make(dict(kind, average="mean" if kind.get("average") else "median"))]:
        with pytest.raises(ValueError, match="^merge.. needs accumulators of the same channels, pairs, onesided, "
                                             "complex and average$"):
            whole.merge(other)


@pytest.mark.parametrize("cut", [0, 17, 31, 32, 45, 333])
def test_pickling_mid_stream_carries_the_frames_and_the_pending_samples(kind, cut):
    x = data(kind, 900)
    whole = make(kind, workers=2)
    whole.feed(x)
    first = make(kind, workers=2)
    first.feed(x[:, :cut])
    for protocol in (2, 5):
        copy = pickle.loads(pickle.dumps(first, protocol))
        assert type(copy) is WelchChannels and pickle.dumps(copy.__reduce__()[2]) == pickle.dumps(
            first.__reduce__()[2])
        assert (copy.pairs, copy.onesided, copy.complex, copy.average, copy.workers) == (
            first.pairs, first.onesided, first.complex, first.average, 2)
        copy.feed(x[:, cut:])
        assert copy.frames == whole.frames and same_result(kind, copy, whole)


class Exploding:
    def __array__(self, dtype=None, copy=None):
        raise ZeroDivisionError("from __array__")


with_nan = data({}, 400)
with_nan[1, 350] = numpy.nan

REFUSED_FEEDS = [
    ((data({}, 400)[:2],), ValueError, "feed() needs arrays whose leading dimensions make 3 channels in all, not 2"),
    ((data({}, 400), data({}, 400)[0]), ValueError,
     "feed() needs arrays whose leading dimensions make 3 channels in all, not 4"),
    ((numpy.zeros((2 ** 28, 2 ** 28, 0)),), ValueError,  # sizes past any integer, of no samples
     "feed() needs arrays whose leading dimensions make 3 channels in all, not more than 1048576"),
    ((data({}, 400)[:2], numpy.zeros(399)), ValueError,
     "feed() needs arrays of the same length along their last axis, not 400 (argument 1) and 399 (argument 2)"),
    ((data({}, 400)[:2], numpy.float64(1.0)), ValueError,
     "feed() argument 2 must have a dimension at least (time along its last)"),
    ((), TypeError, "feed() needs at least one array (3 channels in all)"),
    ((data({}, 400)[:2], Exploding()), ZeroDivisionError, "from __array__"),
    ((numpy.array([["a"] * 40] * 3),), TypeError, "feed() argument 1 must hold real numbers, not dtype <U1"),
    ((with_nan,), ValueError, None),  # the linear detrend's refusal of a frame that is not finite, in the run
]


@pytest.mark.parametrize("arrays, error, message", REFUSED_FEEDS)
def test_a_refused_feed_changes_nothing(kind, arrays, error, message):
    obj = make(kind, detrend="linear")
    obj.feed(data(kind, 250))  # frames kept and samples pending
    before = pickle.dumps(obj)
    with pytest.raises(error) as excinfo:
        obj.feed(*arrays)
    assert message is None or str(excinfo.value) == message
    assert pickle.dumps(obj) == before
    obj.feed(data(kind, 100))  # and it goes on as it would have
    again = pickle.loads(before)
    again.feed(data(kind, 100))
    assert pickle.dumps(obj) == pickle.dumps(again)


def test_complex_input_needs_a_complex_accumulator():
    obj = make(KINDS["mean"])
    with pytest.raises(TypeError, match=r"^feed\(\) argument 1 must be real, not complex \(dtype complex128\): "
                                        r"complex signals need WelchChannels\(complex=True\)$"):
        obj.feed(data({"complex": True}, 100))
    assert obj.frames == 0


def test_a_call_from_another_thread_waits_for_the_feed_that_holds_the_object(kind):
    obj = make(kind)
    obj.feed(data(kind, 300))
    rest = data(kind, 400, seed=1)
    entered, release, seen = threading.Event(), threading.Event(), []

    class Slow:  # the feed holds the object while it converts its input
        def __array__(self, dtype=None, copy=None):
            entered.set()
            release.wait(10)
            return rest

    feeding = threading.Thread(target=obj.feed, args=(Slow(),))
    reading = threading.Thread(target=lambda: seen.append((obj.frames, estimates(obj))))
    feeding.start()
    assert entered.wait(10)
    reading.start()
    reading.join(0.2)
    assert reading.is_alive() and not seen  # waiting for the feed
    release.set()
    feeding.join(10)
    reading.join(10)
    assert seen and seen[0][0] == obj.frames == (700 - 32) // 20 + 1
    assert all(numpy.array_equal(a, b) for a, b in zip(seen[0][1], estimates(obj)))


def test_a_median_keeps_every_frames_products_and_says_so():
    obj = make(KINDS["median"])
    obj.feed(data({}, 2000))
    # Three powers and two cross products of 17 bins, one set a frame.
    assert len(obj.__reduce__()[2][1]) == obj.frames * (3 + 2 * 2) * 17
    assert "memory grows with the frames" in " ".join(WelchChannels.__doc__.split())


def test_attributes():
    obj = WelchChannels(Framing(10, 5, FS, "hann", nfft=16), 2, [(1, 0)], None, 2, onesided=False,
                        average="median")
    assert (obj.channels, obj.pairs, obj.onesided, obj.complex, obj.average) == (2, ((1, 0),), False, False, "median")
    assert (obj.NFT, obj.Nstep, obj.nfft, obj.Nout, obj.rate, obj.detrend, obj.workers, obj.frames) == (
        10, 5, 16, 16, FS, None, 2, 0)
    assert numpy.array_equal(obj.f, numpy.fft.fftfreq(16, 1 / FS))
    plain = WelchChannels(Framing(10), 1)
    assert (plain.pairs, plain.Nout, plain.average, plain.detrend) == (None, 6, "mean", "constant")
    plain.feed(numpy.ones(30))
    for call in (plain.csd, plain.coherence):
        with pytest.raises(ValueError, match="needs pairs: this accumulator was made with pairs=None$"):
            call()


ARGUMENT_ERRORS = [
    ((FRAMING, 0), {}, ValueError, "channels must be at least 1, not 0"),
    ((FRAMING, 2 ** 20 + 1), {}, ValueError, "channels must be at most 1048576, not 1048577"),
    ((FRAMING, True), {}, ValueError, "channels must be an int of at least 1, not bool"),
    ((FRAMING, 2, [(0, 2)]), {}, ValueError, "pairs[0][1] must be a channel index below channels = 2, not 2"),
    ((FRAMING, 2, [(0, -1)]), {}, ValueError, "pairs[0][1] must not be negative, not -1"),
    ((FRAMING, 2, [(0, 1), (0, 1, 1)]), {}, ValueError,
     "pairs[1] must be a pair (i, j) of channel indices, not (0, 1, 1)"),
    ((FRAMING, 2, [3]), {}, ValueError, "pairs[0] must be a pair (i, j) of channel indices, not 3"),
    ((FRAMING, 2, "01"), {}, TypeError, "pairs must be None or a sequence of (i, j) channel pairs, not str"),
    ((FRAMING, 2, 5), {}, TypeError, "pairs must be None or a sequence of (i, j) channel pairs, not int"),
    ((FRAMING, 2, [(0, 1.0)]), {}, TypeError, "pairs[0][1] must be an integer, not float"),
    ((FRAMING, 2, None, "quadratic"), {}, ValueError,
     "detrend must be 'constant', 'linear', False, None or a callable, not 'quadratic'"),
    ((FRAMING, 2), dict(average="mode"), ValueError, "average must be \"median\" or \"mean\", not 'mode'"),
    ((FRAMING, 2), dict(complex=True), ValueError,
     "complex signals have two-sided spectra: complex=True needs onesided=False"),
    ((FRAMING, 2, None, "constant", 1, True), {}, TypeError, None),  # the options are keyword-only
]


@pytest.mark.parametrize("args, kwargs, error, message", ARGUMENT_ERRORS)
def test_arguments_are_checked(args, kwargs, error, message):
    with pytest.raises(error) as excinfo:
        WelchChannels(*args, **kwargs)
    assert message is None or str(excinfo.value) == message


@pytest.mark.parametrize("channels", [3, 4, 10, 17])
def test_columns_of_a_recording_read_in_place_as_scipy_reads_them(channels):
    # welch(X, axis=0) of a C-ordered (n, C) recording: each group of frames
    # is copied out row by row (adjacent columns a vector's worth at a time,
    # the others one by one), and frames that start among the samples held
    # from an earlier feed are read channel by channel as before.
    XT = numpy.random.default_rng(channels).standard_normal((20011, channels))
    # A group's rows are not always a whole number of vectors (1000, 499).
    for nperseg, noverlap in ((1000, 500), (1000, 499), (257, 101), (64, 0)):
        _, expected = scipy.signal.welch(XT, nperseg=nperseg, noverlap=noverlap, axis=0)
        one = WelchChannels(Framing(nperseg, noverlap), channels)
        one.feed(XT.T)
        blocks = WelchChannels(Framing(nperseg, noverlap), channels)
        for start in range(0, XT.shape[0], 3001):
            blocks.feed(XT[start:start + 3001].T)
        for acc in (one, blocks):
            p = acc.welch()[1]
            assert numpy.abs(p - expected.T).max() <= 1e-12 * numpy.abs(expected).max(), (nperseg, acc is one)
