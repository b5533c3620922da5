"""Welch's options complex= and average= (beside onesided=): its estimates
against SciPy's csd, welch and coherence for each, and the state rules that
come with them: refused mixes, merge of unlike options, pickles mid-stream
of each (the default options' byte for byte as before), a complex feed of a
real array, and a median feed that fails leaving its frames as they were.
What every option shares with the other accumulators runs in
tests/test_accumulators.py."""

import array
import base64
import functools
import io
import pickle
import types

import numpy
import pytest
import scipy.signal

from conftest import close, noise, seconds_to_stop_on_ctrl_c
from tarvex_welch import Framing, Welch

FS = 50.0


def pair(n, seed=0, complex=False):
    x = noise(n, seed, complex)
    y = 0.7 * numpy.roll(x, 3) + noise(n, seed + 100, complex)
    return x, y


class Case:
    """One row of the table: a set-up, Welch's options, the signals SciPy is
    given and the arrays a feed gets for them."""

    def __init__(self, name, nperseg=64, noverlap=None, nfft=None, window="hann", detrend="constant", n=1000,
                 complex=False, onesided=True, average="mean", scaling="density", signals=None, feed=None):
        self.name = name
        self.framing = Framing(nperseg, noverlap, FS, window, nfft)
        self.scipy = dict(fs=FS, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend)
        self.options = dict(onesided=onesided, complex=complex, average=average)
        self.detrend, self.scaling = detrend, scaling
        self.signals = pair(n, 1, complex) if signals is None else signals
        self.feed = feed or (lambda s: s)

    def __repr__(self):
        return self.name

    def reference(self, call, *signals, average=None):
        kwargs = dict(self.scipy)
        if call is not scipy.signal.coherence:
            kwargs.update(scaling=self.scaling, return_onesided=self.options["onesided"],
                          average=average or self.options["average"])
        return call(*signals, **kwargs)


# Zeros for most frames: a median among many equal values.
TIED = tuple(numpy.where(numpy.arange(19208) < 12000, 0.0, s) for s in pair(19208, 6))

MIXED = pair(900, 4, complex=True)
MIXED = (MIXED[0].astype(numpy.complex64).astype(numpy.complex128), MIXED[1].real.copy())

CASES = [
    Case("mean"),
    Case("mean-two-sided-odd", nperseg=63, onesided=False),
    Case("median-odd-frames", average="median", n=1024),  # 31 frames
    Case("median-even-frames", average="median", n=1056, detrend="linear", scaling="spectrum"),  # 32 frames
    Case("median-two-sided", average="median", onesided=False, window=("tukey", 0.25)),
    Case("median-one-frame", average="median", n=64),
    Case("median-nfft", average="median", nperseg=50, nfft=81, detrend=False),
    # 1024 frames and more: the medians bracketed by a sample of each bin's values.
    Case("median-many-odd-frames", average="median", nperseg=16, n=8 * 2601 + 8),
    Case("median-many-even-frames", average="median", nperseg=16, n=8 * 2600 + 8, onesided=False),
    Case("median-many-tied", average="median", nperseg=16, n=8 * 2400 + 8, signals=TIED),
    Case("complex", complex=True, onesided=False),
    Case("complex-spectrum-linear", complex=True, onesided=False, scaling="spectrum", detrend="linear"),
    Case("complex-nfft", complex=True, onesided=False, nperseg=40, nfft=100, detrend=None),
    Case("complex-median", complex=True, onesided=False, average="median", n=1056),
    # complex64 x and a real y, fed as they are (y with a zero imaginary part).
    Case("complex64-and-real", complex=True, onesided=False, signals=MIXED,
         feed=lambda s: (s[0].astype(numpy.complex64), s[1])),
    # Strided and byte-swapped complex input, read where it lies.
    Case("complex-strided", complex=True, onesided=False, average="median",
         signals=tuple(s[::2] for s in pair(2000, 5, complex=True)),
         feed=lambda s: (pair(2000, 5, complex=True)[0][::2], pair(2000, 5, complex=True)[1].astype(">c16")[::2])),
]


@pytest.mark.parametrize("case", CASES, ids=repr)
@pytest.mark.parametrize("workers", [1, 3])
def test_estimates_are_scipys(case, workers):
    w = Welch(case.framing, case.detrend, workers, **case.options)
    assert (w.onesided, w.complex, w.average) == tuple(case.options.values())
    x, y = case.signals
    assert w.feed(*case.feed(case.signals)) == w.frames > 0
    f, pxy = w.csd(case.scaling)
    ref_f, ref_pxy = case.reference(scipy.signal.csd, x, y)
    assert pxy.dtype == numpy.complex128 and pxy.shape == ref_pxy.shape == (w.Nout,)
    close(f, ref_f)
    close(pxy, ref_pxy)
    _, pxx, pyy = w.welch(case.scaling)
    assert pxx.dtype == pyy.dtype == numpy.float64
    close(pxx, case.reference(scipy.signal.welch, x)[1])
    close(pyy, case.reference(scipy.signal.welch, y)[1])
    # The coherence of the means, whatever the average, as SciPy's coherence.
    _, coh = w.coherence()
    means = [case.reference(call, *s, average="mean")[1] for call, s in
             [(scipy.signal.csd, (x, y)), (scipy.signal.welch, (x,)), (scipy.signal.welch, (y,))]]
    close(coh, numpy.abs(means[0]) ** 2 / means[1] / means[2])
    if case.options["onesided"]:
        close(coh, case.reference(scipy.signal.coherence, x, y)[1])
    # The sums: two-sided (nfft bins) for complex signals, one-sided for real
    # ones; the median's are the sums over the frames it keeps.
    bins = w.nfft if w.complex else w.nfft // 2 + 1
    mean = Welch(case.framing, case.detrend, **dict(case.options, average="mean"))
    mean.feed(*case.feed(case.signals))
    for ours, theirs in zip((w.XX, w.YY, w.XY), (mean.XX, mean.YY, mean.XY)):
        assert ours.shape == (bins,)
        close(ours, theirs)


def test_a_complex_accumulator_fed_real_arrays_gives_the_real_estimates():
    x, y = pair(700, 2)
    real = Welch(Framing(32, 10, FS), onesided=False)
    real.feed(x, y)
    taken = Welch(Framing(32, 10, FS), onesided=False, complex=True)
    taken.feed(x.astype(numpy.float32).astype(numpy.float64), y.astype(">i2"))  # any real element type
    again = Welch(Framing(32, 10, FS), onesided=False)
    again.feed(x.astype(numpy.float32), y.astype(">i2"))
    assert taken.XX.shape == (32,) and again.XX.shape == (17,)
    for ours, theirs in zip(taken.csd()[1:] + taken.welch()[1:] + taken.coherence()[1:],
                            again.csd()[1:] + again.welch()[1:] + again.coherence()[1:]):
        numpy.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=1e-13 * numpy.abs(theirs).max())


# Arguments and refused feeds ---------------------------------------------------

FRAMING = Framing(32, 12, FS, "hann")  # Nstep 20

ARGUMENT_ERRORS = [
    (dict(complex=True), ValueError, "complex signals have two-sided spectra: complex=True needs onesided=False"),
    (dict(complex=numpy.True_, onesided=numpy.True_), ValueError,
     "complex signals have two-sided spectra: complex=True needs onesided=False"),
    (dict(average="mode"), ValueError, "average must be \"median\" or \"mean\", not 'mode'"),
    (dict(average=b"median"), ValueError, "average must be \"median\" or \"mean\", not b'median'"),
    (dict(average=None), ValueError, "average must be \"median\" or \"mean\", not None"),
    (dict(means=True), TypeError, None),
]


@pytest.mark.parametrize("kwargs, error, message", ARGUMENT_ERRORS)
def test_arguments_are_checked(kwargs, error, message):
    with pytest.raises(error) as excinfo:
        Welch(FRAMING, **kwargs)
    assert message is None or str(excinfo.value) == message


def test_the_options_are_keyword_only_and_read_by_their_truth():
    with pytest.raises(TypeError):
        Welch(FRAMING, "constant", 1, True)
    w = Welch(FRAMING, complex=numpy.bool_(True), onesided=0, average="median")
    assert (w.onesided, w.complex, w.average) == (False, True, "median")
    assert (Welch(FRAMING).complex, Welch(FRAMING).average) == (False, "mean")


OPTIONS = {
    "mean": dict(),
    "two-sided": dict(onesided=False),
    "median": dict(average="median"),
    "complex": dict(complex=True, onesided=False),
    "complex-median": dict(complex=True, onesided=False, average="median"),
}


@pytest.fixture(params=sorted(OPTIONS))
def options(request):
    return OPTIONS[request.param]


def data(options, n, seed=0):
    return pair(n, seed, options.get("complex", False))


with_nan = pair(400, 3)
with_nan[0][350] = numpy.nan

REFUSED_FEEDS = [
    # (feeds of real accumulators, of complex ones, error, message)
    ((numpy.zeros(40), numpy.zeros(39)), (numpy.zeros(40), numpy.zeros(39)), ValueError, None),
    ((numpy.zeros((2, 40)), numpy.zeros(40)), (numpy.zeros((2, 40)), numpy.zeros((0, 40))), ValueError, None),
    ((numpy.zeros(40), numpy.array(["a"] * 40)), (numpy.zeros(40), numpy.array(["a"] * 40)), TypeError, None),
    ((numpy.zeros(40), numpy.zeros(40, complex)), None, TypeError, "y must be real, not complex (dtype complex128)"),
    # The linear detrend refuses a frame that is not finite, in the run (the
    # median's frames before it are written past those kept).
    (with_nan, with_nan, ValueError, None),
]


@pytest.mark.parametrize("real, complex, error, message", REFUSED_FEEDS)
def test_a_refused_feed_changes_nothing(options, real, complex, error, message):
    arrays = complex if options.get("complex") else real
    if arrays is None:
        return
    w = Welch(FRAMING, "linear", **options)
    w.feed(*data(options, 250))  # frames kept and samples pending
    before = pickle.dumps(w)
    with pytest.raises(error) as excinfo:
        w.feed(*arrays)
    assert message is None or str(excinfo.value) == message
    assert pickle.dumps(w) == before
    w.feed(*data(options, 300, seed=1))  # and it goes on as it would have
    again = pickle.loads(before)
    again.feed(*data(options, 300, seed=1))
    assert pickle.dumps(w) == pickle.dumps(again)


def test_complex_feeds_take_one_dimension_and_name_it():
    w = Welch(FRAMING, complex=True, onesided=False)
    with pytest.raises(ValueError, match=r"^x must have one dimension, not 2$"):
        w.feed(numpy.zeros((2, 40), complex), numpy.zeros((0, 40)))  # two signals in all, but not x and y
    with pytest.raises(ValueError, match=r"^y must have one dimension, not 2$"):
        w.feed(numpy.zeros(40), numpy.zeros((1, 40), complex))
    assert w.frames == 0 and w.__reduce__()[2][2] == w.__reduce__()[2][2][:0]


# Merge and pickles --------------------------------------------------------------

def test_merge_of_segments_equals_one_feed_and_refuses_other_options(options):
    x, y = data(options, 2000)
    whole = Welch(FRAMING, **options)
    whole.feed(x, y)
    merged = None
    for a, b in [(0, 712), (700, 1420), (1400, 2000)]:  # frames [0, 35), [35, 71), [70, 99)
        part = Welch(FRAMING, **options)
        part.feed(x[a:b], y[a:b])
        merged = part if merged is None else merged.merge(part)
    assert (merged.frames, merged.onesided, merged.complex, merged.average) == (
        whole.frames, whole.onesided, whole.complex, whole.average)
    ours = merged.csd()[1:] + merged.welch()[1:] + merged.coherence()[1:] + (merged.XX, merged.XY)
    theirs = whole.csd()[1:] + whole.welch()[1:] + whole.coherence()[1:] + (whole.XX, whole.XY)
    if options.get("average") == "median":  # every frame kept, self's first: the same bits
        assert merged.__reduce__()[2][1] == whole.__reduce__()[2][1]
        assert all(numpy.array_equal(a, b) for a, b in zip(ours, theirs))
    else:  # sums added in another order
        assert all(numpy.allclose(a, b, rtol=1e-13, atol=0) for a, b in zip(ours, theirs))
    others = [dict(options, average="mean" if options.get("average") else "median")]
    if not options.get("onesided", True):
        others.append(dict(options, complex=not options.get("complex", False)))
    for other in others:
        with pytest.raises(ValueError, match=r"^merge\(\) needs accumulators of the same onesided, complex and "
                                             r"average$"):
            whole.merge(Welch(FRAMING, **other))


@pytest.mark.parametrize("cut", [0, 17, 31, 32, 45, 333])
def test_pickling_mid_stream_carries_the_frames_and_the_pending_samples(options, cut):
    x, y = data(options, 900)
    first = Welch(FRAMING, "linear", 2, **options)
    first.feed(x[:cut], y[:cut])
    make = first.__reduce__()[0]
    if options.get("complex") or options.get("average"):
        assert isinstance(make, functools.partial) and make.func is Welch and make.keywords == dict(
            onesided=first.onesided, complex=first.complex, average=first.average)
    for protocol in (2, 5):
        copy = pickle.loads(pickle.dumps(first, protocol))
        assert type(copy) is Welch and pickle.dumps(copy) == pickle.dumps(first)
        assert (copy.onesided, copy.complex, copy.average, copy.detrend, copy.workers) == (
            first.onesided, first.complex, first.average, "linear", 2)
        copy.feed(x[cut:], y[cut:])
        going_on = pickle.loads(pickle.dumps(first))
        going_on.feed(x[cut:], y[cut:])
        assert copy.frames == (900 - 32) // 20 + 1
        assert pickle.dumps(copy) == pickle.dumps(going_on)
        assert all(numpy.array_equal(a, b) for a, b in zip(copy.csd()[1:] + copy.welch()[1:],
                                                           going_on.csd()[1:] + going_on.welch()[1:]))


def test_a_median_state_carries_every_frames_products():
    w = Welch(FRAMING, average="median")
    w.feed(*data({}, 2000))
    # XX and YY, then XY as complex values, of 17 bins: one set a frame.
    state = w.__reduce__()[2]
    assert len(state) == 4 and len(state[1]) == w.frames * 4 * 17
    summed = functools.reduce(numpy.add, numpy.asarray(state[1]).reshape(w.frames, 4 * 17))  # frame after frame
    assert numpy.array_equal(summed[:17], w.XX) and numpy.array_equal(summed[17:34], w.YY)
    assert numpy.array_equal(summed[34:].view(complex), w.XY)
    assert "memory grows with the frames" in " ".join(Welch.__doc__.split())


STATE_ERRORS = [
    (lambda s: s[:3], TypeError, "state must be a tuple of 4 items"),
    (lambda s: (s[0], s[1][:-1]) + s[2:], ValueError, "state: sums must hold 1920 doubles, not 1919"),
    (lambda s: (s[0] + 1,) + s[1:], ValueError, "state: sums must hold 2048 doubles, not 1920"),
    (lambda s: s[:2] + (s[2][:-1],) + s[3:], ValueError,
     "state: the pending samples must be 4 runs of fewer than NFT = 32 samples"),
    (lambda s: s[:3] + (1,), ValueError,
     "state: skip must be 0 while samples are pending and at most max(0, Nstep - NFT) = 0, not 1"),
]


@pytest.mark.parametrize("change, error, message", STATE_ERRORS)
def test_a_refused_state_changes_nothing(change, error, message):
    w = Welch(FRAMING, complex=True, onesided=False, average="median")
    w.feed(*data(dict(complex=True), 325))  # 15 frames of 4 * 32 doubles each, and 25 samples pending
    before = pickle.dumps(w)
    with pytest.raises(error) as excinfo:
        w.__setstate__(change(w.__reduce__()[2]))
    assert str(excinfo.value) == message
    assert pickle.dumps(w) == before


# A default Welch and a two-sided one, made before complex= and average=, as
# they pickled (protocol 4, CPython 3.13): Welch(ESTIMATOR, None, 2) and the
# same with onesided=False, each fed OLD_X and OLD_X reversed (sums that any
# transform gives exactly: frames of 4 samples of quarters, a flat window).
ESTIMATOR = types.SimpleNamespace(NFT=4, Nstep=3, Nout=3, window=1, rate=100.0)
OLD_X = numpy.array([1.0, -2.0, 0.5, 3.0, 0.25, -1.0, 2.0, 0.75, -0.5, 1.5, 2.25, -3.0, 0.0, 4.0])
OLD_PICKLES = {
    True: (
        "gASVuwEAAAAAAACMDHRhcnZleF93ZWxjaJSMBVdlbGNolJOUjAV0eXBlc5SMD1NpbXBsZU5hbWVzcGFjZZSTlClSlH2UKIwDTkZU"
        "lEsEjAVOc3RlcJRLA4wETm91dJRLA4wEbmZmdJRLBIwGd2luZG93lIwFYXJyYXmUjBRfYXJyYXlfcmVjb25zdHJ1Y3RvcpSTlCiM"
        "BWFycmF5lIwFYXJyYXmUk5SMAWSUSxBDIAAAAAAAAPA/AAAAAAAA8D8AAAAAAADwPwAAAAAAAPA/lHSUUpSMBHJhdGWUR0BZAAAA"
        "AAAAdWJOSwKHlFKUKEsEaA8oaBJoE0sQQxgAAAAAAHhDQAAAAAAAHFNAAAAAAADgLUCUdJRSlGgPKGgSaBNLEEMYAAAAAADQQEAA"
        "AAAAAFhXQAAAAAAAQCBAlHSUUpRoDyhoEmgTSxBDMAAAAAAA+EBAAAAAAAAAAAAAAAAAANBCQAAAAAAAnFHAAAAAAACAAkAAAAAA"
        "AAAAAJR0lFKUaA8oaBJoE0sQQxAAAAAAAAAAAAAAAAAAABBAlHSUUpRoDyhoEmgTSxBDEAAAAAAAAADAAAAAAAAA8D+UdJRSlEsA"
        "dJRiLg=="),
    False: (
        "gASV7gEAAAAAAACMCWZ1bmN0b29sc5SMB3BhcnRpYWyUk5SMDHRhcnZleF93ZWxjaJSMBVdlbGNolJOUhZRSlChoBSl9lIwIb25l"
        "c2lkZWSUiXNOdJRijAV0eXBlc5SMD1NpbXBsZU5hbWVzcGFjZZSTlClSlH2UKIwDTkZUlEsEjAVOc3RlcJRLA4wETm91dJRLA4wE"
        "bmZmdJRLBIwGd2luZG93lIwFYXJyYXmUjBRfYXJyYXlfcmVjb25zdHJ1Y3RvcpSTlCiMBWFycmF5lIwFYXJyYXmUk5SMAWSUSxBD"
        "IAAAAAAAAPA/AAAAAAAA8D8AAAAAAADwPwAAAAAAAPA/lHSUUpSMBHJhdGWUR0BZAAAAAAAAdWJOSwKHlFKUKEsEaBcoaBpoG0sQ"
        "QxgAAAAAAHhDQAAAAAAAHFNAAAAAAADgLUCUdJRSlGgXKGgaaBtLEEMYAAAAAADQQEAAAAAAAFhXQAAAAAAAQCBAlHSUUpRoFyho"
        "GmgbSxBDMAAAAAAA+EBAAAAAAAAAAAAAAAAAANBCQAAAAAAAnFHAAAAAAACAAkAAAAAAAAAAAJR0lFKUaBcoaBpoG0sQQxAAAAAA"
        "AAAAAAAAAAAAABBAlHSUUpRoFyhoGmgbSxBDEAAAAAAAAADAAAAAAAAA8D+UdJRSlEsAdJRiLg=="),
}
# array.array("d", [0.5]) as that CPython pickles it: where the running one
# pickles it alike, the whole stream must be the same.
ARRAY_PICKLE = (
    "gASVSgAAAAAAAACMBWFycmF5lIwUX2FycmF5X3JlY29uc3RydWN0b3KUk5QojAVhcnJheZSMBWFycmF5lJOUjAFklEsQQwgAAAAA"
    "AADgP5R0lFKULg==")


class Recorded:
    """What a pickle calls the type with and the state it gives it."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs

    def __setstate__(self, state):
        self.state = state


class Recording(pickle.Unpickler):
    def find_class(self, module, name):
        return Recorded if (module, name) == ("tarvex_welch", "Welch") else super().find_class(module, name)


def plain(value):
    """A value of a pickle's arguments or state, comparable across
    interpreters: arrays as their bytes, a namespace as its items."""
    if isinstance(value, (tuple, list)):
        return tuple(plain(v) for v in value)
    if isinstance(value, types.SimpleNamespace):
        return sorted((k, plain(v)) for k, v in vars(value).items())
    if isinstance(value, (array.array, numpy.ndarray)):
        return (value.typecode if isinstance(value, array.array) else value.dtype.str, value.tobytes())
    return value


@pytest.mark.parametrize("onesided", [True, False])
def test_default_options_pickle_as_before(onesided):
    w = Welch(ESTIMATOR, None, 2, onesided=onesided)
    w.feed(OLD_X, OLD_X[::-1].copy())
    stream = base64.b64decode(OLD_PICKLES[onesided])
    # What the old pickle called the type with, and the state it gave it, are
    # what the object gives today: the type itself (a partial holding
    # onesided=False where two-sided), the same arguments, the same state.
    old = Recording(io.BytesIO(stream)).load()
    make, args, state = w.__reduce__()
    if onesided:
        assert make is Welch and old.kwargs == {}
    else:
        assert isinstance(make, functools.partial) and make.func is Welch and make.args == ()
        assert make.keywords == old.kwargs == dict(onesided=False)
    assert plain(args) == plain(old.args) and plain(state) == plain(old.state)
    if pickle.dumps(array.array("d", [0.5]), 4) == base64.b64decode(ARRAY_PICKLE):
        assert pickle.dumps(w, 4) == stream
    again = pickle.loads(stream)
    assert (again.onesided, again.complex, again.average, again.frames) == (onesided, False, "mean", w.frames)
    assert all(numpy.array_equal(a, b) for a, b in zip(again.csd() + again.welch(), w.csd() + w.welch()))


@pytest.mark.parametrize("options", [OPTIONS["median"], OPTIONS["complex-median"]], ids=["median", "complex-median"])
def test_ctrl_c_stops_a_median_feed_and_leaves_its_frames(options):
    # A long feed (samples that take no memory: one value, a stride of 0)
    # stopped while it writes its frames past those kept: nothing is counted.
    w = Welch(Framing(2048, 0), "linear", **options)
    w.feed(*data(options, 3000))
    before = pickle.dumps(w)
    frames = 8000 if not options.get("complex") else 4000
    x = numpy.broadcast_to(numpy.array(1.5 + 0.5j if options.get("complex") else 1.5), (2048 * frames,))
    assert seconds_to_stop_on_ctrl_c(lambda: w.feed(x, x), after=0.05) < 0.25
    assert pickle.dumps(w) == before
    again = pickle.loads(before)
    for acc in (w, again):
        acc.feed(*data(options, 5000, seed=2))
    assert pickle.dumps(w) == pickle.dumps(again)
