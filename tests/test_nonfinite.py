"""Infinities, overflow and NaN in the input give SciPy's estimates on every
path (Welch, WelchMatrix of one channel, the one-call functions), and the
linear detrend of a frame that holds one is SciPy's ValueError, which leaves
the object as it was."""

import pickle

import numpy
import pytest
import scipy
import scipy.fft
import scipy.signal

import tarvex_welch
from tarvex_welch import Framing, Welch, WelchMatrix, accumulate

NFT, N, AT = 256, 1024, 300  # 7 frames; sample AT lies in frames 1 and 2
WINDOW = scipy.signal.get_window("hann", NFT)

# From 1.16 on, scipy.signal.welch scales each frame's spectrum and sums
# its real squares; before, it took conj(X) X as a complex product and
# scaled that, so a square that overflows, or an infinite spectrum whose
# imaginary part is 0, came out NaN (inf - inf, inf * 0).  The estimates
# here follow the newer arithmetic on every SciPy.
SQUARES = tuple(int(p) for p in scipy.__version__.split(".")[:2]) >= (1, 16)


def signal_with(value):
    x = numpy.random.default_rng(1).standard_normal(N)
    x[AT] = value
    return x


def squares_of_scaled_spectra(x, detrend):
    """welch(x) as SciPy 1.16 and newer compute it."""
    step = NFT // 2
    frames = numpy.stack([x[s:s + NFT] for s in range(0, N - NFT + 1, step)])
    with numpy.errstate(all="ignore"):
        if detrend == "constant":
            frames = frames - frames.mean(axis=1, keepdims=True)
        spectra = scipy.fft.rfft(frames * (WINDOW / numpy.sqrt(numpy.sum(WINDOW ** 2))), axis=1)
        power = spectra.real ** 2 + spectra.imag ** 2
        power[:, 1:-1] *= 2
        return power.mean(axis=0)


def expected_welch(x, detrend):
    if SQUARES:
        with numpy.errstate(all="ignore"):
            return scipy.signal.welch(x, window=WINDOW, detrend=detrend)[1]
    return squares_of_scaled_spectra(x, detrend)


def assert_same_values(ours, theirs):
    assert numpy.array_equal(numpy.isnan(ours), numpy.isnan(theirs))
    assert numpy.array_equal(numpy.isposinf(ours), numpy.isposinf(theirs))
    assert numpy.array_equal(numpy.isneginf(ours), numpy.isneginf(theirs))
    finite = numpy.isfinite(theirs)
    assert numpy.allclose(ours[finite], theirs[finite], rtol=1e-12, atol=0)


def welch_of_welch(x, detrend):
    w = Welch(Framing(NFT, window=WINDOW), detrend)
    w.feed(x, numpy.zeros(N))
    return w.welch()[1]


def welch_of_one_channel(x, detrend, workers=1):
    m = WelchMatrix(Framing(NFT, window=WINDOW), 1, detrend, workers)
    m.feed(x[numpy.newaxis])
    return m.welch()[1][0]


def welch_of_the_call(x, detrend, workers=1):
    with numpy.errstate(all="ignore"):
        return tarvex_welch.welch(x, window=WINDOW, detrend=detrend, workers=workers)[1]


@pytest.mark.parametrize("value, detrend", [
    (numpy.inf, False),       # bins of an infinite spectrum: inf, NaN, inf, ... (NaN 1e-300 ...)
    (-numpy.inf, False),
    (1e300, "constant"),      # finite spectra whose squares overflow: inf in every bin
    (1e300, False),
    (numpy.nan, "constant"),
    (numpy.inf, "constant"),  # the mean is infinite: NaN everywhere
], ids=str)
@pytest.mark.parametrize("path", [welch_of_welch, welch_of_one_channel, welch_of_the_call],
                         ids=lambda f: f.__name__)
def test_welch_of_non_finite_input_is_scipys(value, detrend, path):
    x = signal_with(value)
    assert_same_values(path(x, detrend), expected_welch(x, detrend))


def test_the_reference_is_scipys_arithmetic():
    # On SciPy 1.16 and newer the table above compares with SciPy itself;
    # here, with finite input, the reference agrees with every SciPy.
    x = signal_with(3.0)
    theirs = scipy.signal.welch(x, window=WINDOW)[1]
    assert numpy.allclose(squares_of_scaled_spectra(x, "constant"), theirs, rtol=1e-12, atol=0)


@pytest.mark.parametrize("workers", [2, -1])
def test_one_channel_gives_the_bits_of_one_thread_and_scipys_values(workers):
    # One channel's sums take no BLAS; each bin's are added batch after
    # batch, so the thread count changes no bit.
    x = numpy.random.default_rng(2).standard_normal(200_000) * 5 + 2
    one = welch_of_the_call(x, "linear")
    assert numpy.array_equal(welch_of_the_call(x, "linear", workers), one)
    theirs = scipy.signal.welch(x, window=WINDOW, detrend="linear")[1]
    assert numpy.abs(one - theirs).max() <= 1e-14 * theirs.max()


# The linear detrend ------------------------------------------------------------

def scipys_message():
    with pytest.raises(ValueError) as excinfo:
        scipy.signal.welch(signal_with(numpy.nan), window=WINDOW, detrend="linear")
    return str(excinfo.value)


# Each call's first feed (of FIRST samples) completes frame 0 alone, which
# holds no bad sample; the next completes the frames that hold it.
FIRST = 290


def welch_feed(x):
    w = Welch(Framing(NFT, window=WINDOW), "linear")
    w.feed(x[:FIRST], x[:FIRST][::-1])
    return w, lambda: w.feed(x[FIRST:], numpy.zeros(N - FIRST))


def welch_feed_of_y(x):
    w = Welch(Framing(NFT, window=WINDOW), "linear", 3)
    return w, lambda: w.feed(numpy.zeros(N), x)


def matrix_feed(channels, workers):
    def make(x):
        m = WelchMatrix(Framing(NFT, window=WINDOW), channels, "linear", workers)
        X = numpy.random.default_rng(3).standard_normal((channels, N))
        X[-1] = x
        m.feed(X[:, :FIRST])
        return m, lambda: m.feed(X[:, FIRST:])
    make.__name__ = "matrix_feed_%d_%d" % (channels, workers)
    return make


def accumulate_call(x):
    sums = (numpy.zeros(NFT // 2 + 1), numpy.zeros(NFT // 2 + 1), numpy.zeros(NFT // 2 + 1, complex))
    return sums, lambda: accumulate(Framing(NFT, window=WINDOW), x, x, *sums, detrend="linear")


def one_call(name, channels=None):
    def make(x):
        call = getattr(tarvex_welch, name)
        args = (numpy.stack([x] * channels),) if channels else (x,) if name == "welch" else (x, -x)
        return None, lambda: call(*args, window=WINDOW, detrend="linear")
    make.__name__ = name
    return make


CALLS = [welch_feed, welch_feed_of_y, matrix_feed(1, 1), matrix_feed(3, 1), matrix_feed(3, -1), accumulate_call,
         one_call("welch"), one_call("csd"), one_call("coherence"), one_call("csd_matrix", 2)]


def snapshot(target):
    if target is None:
        return None
    if isinstance(target, tuple):
        return pickle.dumps([numpy.asarray(a).copy() for a in target])
    return pickle.dumps(target)


@pytest.mark.parametrize("value", [numpy.nan, numpy.inf, -numpy.inf], ids=str)
@pytest.mark.parametrize("make", CALLS, ids=lambda f: f.__name__)
def test_the_linear_detrend_of_a_non_finite_frame_is_scipys_error(make, value):
    target, call = make(signal_with(value))
    before = snapshot(target)
    with pytest.raises(ValueError) as excinfo:
        call()
    assert str(excinfo.value) == scipys_message()
    assert snapshot(target) == before


def test_a_non_finite_sample_outside_every_frame_is_no_error():
    # SciPy fits its line to the frames only; a sample after the last one
    # waits as pending, and the feed that puts it in a frame refuses.
    x = signal_with(1.0)[:1000]
    x[950] = numpy.nan  # after the last frame's end (896)
    theirs = scipy.signal.welch(x, window=WINDOW, detrend="linear")[1]
    assert numpy.allclose(welch_of_the_call(x, "linear"), theirs, rtol=1e-12, atol=0)
    w = Welch(Framing(NFT, window=WINDOW), "linear")
    assert w.feed(x, x) == 6
    kept = pickle.dumps(w)
    with pytest.raises(ValueError):
        w.feed(numpy.ones(NFT), numpy.ones(NFT))
    assert pickle.dumps(w) == kept
    assert w.feed(numpy.ones(10), numpy.ones(10)) == 0


def test_finite_samples_whose_fit_overflows_are_no_error():
    # The fit's sums overflow, but every sample is finite: SciPy computes on
    # (its results are not finite either), and so do these.
    x = numpy.full(N, 1.5e308)
    with numpy.errstate(all="ignore"):
        scipy.signal.welch(x, window=WINDOW, detrend="linear")
    welch_of_the_call(x, "linear")
    w = Welch(Framing(NFT, window=WINDOW), "linear")
    assert w.feed(x, x) == 7
