"""Infinities, overflow and NaN in the input give SciPy's estimates on every
path (Welch, WelchMatrix of one channel, the one-call functions)."""

import numpy
import pytest
import scipy
import scipy.fft
import scipy.signal

import tarvex_welch
from tarvex_welch import Framing, Welch, WelchMatrix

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
    if detrend == "constant":
        frames = frames - frames.mean(axis=1, keepdims=True)
    with numpy.errstate(all="ignore"):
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
