"""WelchMatrix's options beside onesided: complex signals (two-sided sums of
every bin) and the median (every frame's products kept), against SciPy's
csd of every pair at once, and the rules of their state: merge, pickles
mid-stream (the default options' pickle as it always was), the same bits
for any workers, refused options and feeds that change nothing."""

import functools
import pickle

import numpy
import pytest
import scipy.signal

from conftest import close, noise, seconds_to_stop_on_ctrl_c
from tarvex_welch import Framing, WelchMatrix

FS = 50.0


class Case:
    """A row of the table: a set-up, the options, the signals SciPy is given
    (C rows) and the array the feed gets for them."""

    def __init__(self, name, nperseg=64, nfft=None, detrend="constant", n=1000, signals=None, feed=None, **options):
        self.name, self.nperseg, self.nfft, self.detrend = name, nperseg, nfft, detrend
        self.options = dict(dict(onesided=True, complex=False, average="mean"), **options)
        self.signals = noise((3, n), 1, self.options["complex"]) if signals is None else signals
        self.feed = feed or (lambda s: s)

    def __repr__(self):
        return self.name

    def make(self, channels, workers=1):
        return WelchMatrix(Framing(self.nperseg, None, FS, "hann", self.nfft), channels, self.detrend, workers,
                           **self.options)

    def scipy(self, call, *signals, average=None):
        kwargs = dict(fs=FS, window="hann", nperseg=self.nperseg, nfft=self.nfft, detrend=self.detrend,
                      return_onesided=self.options["onesided"], average=average or self.options["average"])
        return call(*signals, **kwargs)[1]


MIXED = noise((3, 900), 4, complex=True).astype(numpy.complex64).astype(numpy.complex128)
MIXED[1] = MIXED[1].real  # fed as a real row of a complex array

CASES = [
    Case("two-sided", onesided=False),
    Case("complex", complex=True, onesided=False),
    Case("complex-nfft-odd", complex=True, onesided=False, nperseg=40, nfft=101, detrend="linear"),
    Case("complex64", complex=True, onesided=False, signals=MIXED, feed=lambda s: s.astype(numpy.complex64)),
    Case("complex-fed-real", complex=True, onesided=False, signals=noise((3, 800), 5).astype(complex),
         feed=lambda s: s.real.copy()),
    Case("median-odd-frames", average="median", n=1024),  # 31 frames
    Case("median-even-frames", average="median", n=1056, nfft=80),  # 32 frames
    Case("median-two-sided", average="median", onesided=False),
    Case("median-complex", average="median", complex=True, onesided=False, detrend=False),
    Case("median-one-frame", average="median", n=64),
    Case("median-many-frames", average="median", nperseg=16, n=8 * 2200 + 8),  # bracketed medians
]


@pytest.mark.parametrize("case", CASES, ids=repr)
@pytest.mark.parametrize("channels", [1, 3])
def test_estimates_are_scipys_for_every_pair(case, channels):
    X = case.signals[:channels]
    obj = case.make(channels)
    assert obj.feed(case.feed(X)) == obj.frames > 0
    assert (obj.onesided, obj.complex, obj.average) == tuple(case.options.values())
    bins = obj.nfft if case.options["complex"] else obj.nfft // 2 + 1
    assert obj.S.shape == (channels, channels, bins)
    f, P = obj.csd()
    assert P.shape == (channels, channels, obj.Nout) and P.dtype == numpy.complex128
    numpy.testing.assert_array_equal(f, scipy.signal.csd(X[0], X[0], fs=FS, nperseg=case.nperseg, nfft=case.nfft,
                                                         return_onesided=case.options["onesided"])[0])
    close(P, case.scipy(scipy.signal.csd, X[:, None], X[None]))
    close(obj.csd("spectrum")[1], case.scipy(functools.partial(scipy.signal.csd, scaling="spectrum"),
                                             X[:, None], X[None]))
    close(obj.welch()[1], case.scipy(scipy.signal.welch, X))
    # The coherence of the means, whatever the average, as SciPy's coherence.
    pxy = case.scipy(scipy.signal.csd, X[:, None], X[None], average="mean")
    pxx = case.scipy(scipy.signal.welch, X, average="mean")
    close(obj.coherence()[1], numpy.abs(pxy) ** 2 / pxx[:, None] / pxx[None])
    # S: the sums over the frames (a median's kept ones), two-sided for complex signals.
    if not case.options["complex"] and case.options["average"] == "mean":
        return
    mean = WelchMatrix(Framing(case.nperseg, None, FS, "hann", case.nfft), channels, case.detrend,
                       onesided=case.options["onesided"], complex=case.options["complex"])
    mean.feed(case.feed(X))
    numpy.testing.assert_allclose(obj.S, mean.S, rtol=1e-13, atol=1e-13 * numpy.abs(mean.S).max())
    if case.options["complex"]:
        # S[i, j] bin k is conj(F_i) F_j summed, in the FFT's order.
        scale = FS * (scipy.signal.get_window("hann", case.nperseg) ** 2).sum() * obj.frames
        mean_csd = case.scipy(scipy.signal.csd, X[:, None], X[None], average="mean")
        close(mean.S / scale, mean_csd)


# The state -------------------------------------------------------------------

KINDS = {
    "complex": dict(complex=True, onesided=False),
    "median": dict(average="median"),
    "complex-median": dict(complex=True, onesided=False, average="median"),
    "two-sided-median": dict(onesided=False, average="median"),
}
FRAMING = Framing(32, 12, FS, "hann")  # Nstep 20


def make(options, channels=3, **more):
    return WelchMatrix(FRAMING, channels, **dict(options, **more))


def data(options, n, seed=0, channels=3):
    return noise((channels, n), seed, options.get("complex", False))


def estimates(obj):
    return [obj.S, obj.csd()[1], obj.welch()[1], obj.coherence()[1]]


def same_result(options, a, b):
    """The median keeps each frame's products: the same bits however the
    frames came; the mean's sums are added in another order."""
    if options.get("average") == "median":
        return all(numpy.array_equal(x, y) for x, y in zip(estimates(a), estimates(b)))
    return all(numpy.allclose(x, y, rtol=1e-13, atol=1e-13 * abs(y).max()) for x, y in zip(estimates(a), estimates(b)))


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    return KINDS[request.param]


def test_feeds_in_blocks_and_merged_segments_give_one_feeds_result(kind):
    x = data(kind, 2000)
    whole = make(kind)
    whole.feed(x)
    blocks = make(kind)
    cuts = [0, 5, 5, 333, 1000, 1013, 2000]
    assert sum(blocks.feed(x[:, a:b]) for a, b in zip(cuts, cuts[1:])) == whole.frames == (2000 - 32) // 20 + 1
    assert same_result(kind, blocks, whole)
    merged = None
    for a, b in [(0, 712), (700, 1420), (1400, 2000)]:  # frames [0, 35), [35, 71), [70, 99)
        part = make(kind)
        part.feed(x[:, a:b])
        merged = part if merged is None else merged.merge(part)
    assert merged.frames == whole.frames and same_result(kind, merged, whole)
    assert (merged.complex, merged.average, merged.onesided) == (whole.complex, whole.average, whole.onesided)


@pytest.mark.parametrize("other", [
    dict(),
    dict(onesided=False),
    dict(onesided=False, complex=True),
    dict(average="median"),
    dict(onesided=False, average="median"),
    dict(onesided=False, complex=True, average="median"),
], ids=str)
def test_merge_refuses_other_options(kind, other):
    a, b = make(kind), make(other)
    if other == kind:
        return
    message = "same onesided, not" if a.onesided != b.onesided else "same channels, onesided, complex and average$"
    with pytest.raises(ValueError, match="^merge.. needs accumulators of the " + message):
        a.merge(b)


@pytest.mark.parametrize("cut", [0, 17, 31, 45, 333])
def test_pickling_mid_stream_carries_the_options_frames_and_pending_samples(kind, cut):
    x = data(kind, 900)
    whole = make(kind, workers=2)
    whole.feed(x)
    first = make(kind, workers=2)
    first.feed(x[:, :cut])
    make_it = first.__reduce__()[0]
    assert isinstance(make_it, functools.partial) and make_it.func is WelchMatrix
    assert make_it.keywords == dict(onesided=first.onesided, complex=first.complex, average=first.average)
    for protocol in (2, 5):
        copy = pickle.loads(pickle.dumps(first, protocol))
        assert pickle.dumps(copy.__reduce__()[2]) == pickle.dumps(first.__reduce__()[2])
        assert (copy.onesided, copy.complex, copy.average, copy.workers) == (
            first.onesided, first.complex, first.average, 2)
        copy.feed(x[:, cut:])
        assert copy.frames == whole.frames and same_result(kind, copy, whole)


def test_the_default_options_pickle_as_they_always_did():
    obj = WelchMatrix(FRAMING, 2)
    obj.feed(data({}, 100, channels=2))
    make_it, args, state = obj.__reduce__()
    assert make_it is WelchMatrix and len(args) == 4 and len(state) == 4
    # The state in the NumPy form of earlier pickles still loads.
    copy = WelchMatrix(*args)
    copy.__setstate__((state[0], obj.S, numpy.asarray(state[2]).reshape(2, -1), state[3]))
    assert pickle.dumps(copy) == pickle.dumps(obj)


@pytest.mark.parametrize("options", [dict(complex=True, onesided=False),
                                     dict(complex=True, onesided=False, average="median"), dict(average="median")],
                         ids=str)
def test_the_bits_do_not_depend_on_workers(options):
    x = data(options, 20000, channels=5)
    one, every = make(options, 5, workers=1), make(options, 5, workers=-1)
    one.feed(x)
    every.feed(x)
    assert all(numpy.array_equal(a, b) for a, b in zip(estimates(one), estimates(every)))


def test_a_state_is_checked_whole_before_anything_changes(kind):
    obj = make(kind)
    obj.feed(data(kind, 250))
    before = pickle.dumps(obj)
    pending = obj.__reduce__()[2][2]
    other = make(kind)
    other.feed(data(kind, 400, seed=3))
    frames, s, _, skip = other.__reduce__()[2]  # other sums, taken with a bad part
    assert len(pending) % (6 if kind.get("complex") else 3) == 0 and len(pending) > 0
    bad = [
        (frames + 1, s, pending, skip),          # a median's frames must match its products
        (frames, s[:-2], pending, skip),
        (frames, s, pending[:-1], skip),         # whole rows of every engine channel
        (frames, s, pending, 1),                 # no gap while samples are pending
    ]
    for state in bad[0 if kind.get("average") == "median" else 1:]:
        with pytest.raises(ValueError):
            obj.__setstate__(state)
        assert pickle.dumps(obj) == before
    obj.__setstate__((frames, s, pending, skip))
    assert obj.frames == other.frames and numpy.array_equal(obj.S, other.S)


REFUSED = [
    (dict(complex=True), ValueError, "complex signals have two-sided spectra: complex=True needs onesided=False"),
    (dict(average="mode"), ValueError, "average must be \"median\" or \"mean\", not 'mode'"),
    (dict(average=b"mean"), ValueError, "average must be \"median\" or \"mean\", not b'mean'"),
    (dict(complex=numpy.True_, onesided=numpy.True_), ValueError,
     "complex signals have two-sided spectra: complex=True needs onesided=False"),
]


@pytest.mark.parametrize("options, error, message", REFUSED)
def test_refused_options(options, error, message):
    with pytest.raises(error) as excinfo:
        WelchMatrix(FRAMING, 2, **options)
    assert str(excinfo.value) == message


def test_the_flags_are_read_by_their_truth():
    obj = WelchMatrix(FRAMING, 2, onesided=numpy.False_, complex=1)
    assert obj.complex is True and obj.onesided is False and obj.average == "mean"


def test_a_real_matrix_refuses_complex_signals():
    obj = make({})
    with pytest.raises(TypeError, match="^X must be real, not complex"):
        obj.feed(data({"complex": True}, 100))
    assert obj.frames == 0


@pytest.mark.parametrize("X, message", [
    (noise((3, 1, 100), 0, True), "X must have two dimensions (channels, samples), not 3"),
    (noise((100,), 0, True), "X must have two dimensions (channels, samples), not 1"),
    (noise((2, 100), 0, True), "X must have 3 rows (channels), not 2"),
])
def test_a_complex_matrix_takes_rows_as_a_real_one_does(X, message):
    for obj, fed in [(make({}), X.real.copy()), (make(KINDS["complex"]), X), (make(KINDS["complex"]), X.real)]:
        with pytest.raises(ValueError) as excinfo:
            obj.feed(fed)
        assert str(excinfo.value) == message and obj.frames == 0


with_nan = data({}, 400)
with_nan[1, 350] = numpy.nan


@pytest.mark.parametrize("options", [dict(average="median"), dict(complex=True, onesided=False, average="median"),
                                     dict(complex=True, onesided=False)], ids=str)
def test_a_feed_that_fails_in_the_run_leaves_the_frames_kept(options):
    obj = make(options, detrend="linear")
    obj.feed(data(options, 250))  # frames kept and samples pending
    before = pickle.dumps(obj)
    with pytest.raises(ValueError, match="^array must not contain infs or NaNs$"):
        obj.feed(with_nan)  # its first frames are computed, into the room after the frames kept
    assert pickle.dumps(obj) == before
    obj.feed(data(options, 300, seed=1))
    again = pickle.loads(before)
    again.feed(data(options, 300, seed=1))
    assert pickle.dumps(obj) == pickle.dumps(again)


@pytest.mark.parametrize("options", [dict(average="median"), dict(complex=True, onesided=False)], ids=str)
def test_ctrl_c_stops_a_long_feed_and_changes_nothing(options):
    obj = WelchMatrix(Framing(1024), 1, "linear", **options)
    obj.feed(numpy.ones((1, 3000)))
    before = pickle.dumps(obj)
    X = numpy.broadcast_to(numpy.array(3, dtype=numpy.longdouble), (1, 10 ** 7))
    assert seconds_to_stop_on_ctrl_c(lambda: obj.feed(X), after=0.05) < 0.25
    assert pickle.dumps(obj) == before
