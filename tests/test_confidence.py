"""Error bars: the degrees of freedom of each bin against Welch's formula
worked by hand (overlap, DC and Nyquist, two-sided and complex), the
intervals' coverage in small (benchmarks/coverage.py runs it at 10,000
trials), the result's shape and its agreement with the estimates, the
accumulators' `window`, and what is refused."""

import pickle

import numpy
import pytest
import scipy.signal

import tarvex_welch
from tarvex_welch import Confidence, Framing, Welch, WelchChannels, WelchMatrix, confidence, dof

N = 32


def make(name, framing, channels=2, **options):
    if name == "Welch":
        return Welch(framing, "constant", 1, **options)
    if name == "WelchMatrix":
        return WelchMatrix(framing, channels, "constant", 1, **options)
    return WelchChannels(framing, channels, [(0, 1)], "constant", 1, **options)


def feed(acc, x):
    """x of shape (2, n): the pair, or two channels."""
    return acc.feed(x[0], x[1]) if isinstance(acc, Welch) else acc.feed(x)


def signals(n, seed=0, rows=2):
    return numpy.random.default_rng(seed).standard_normal((rows, n))


@pytest.fixture(params=["Welch", "WelchMatrix", "WelchChannels"])
def kind(request):
    return request.param


def test_window_is_the_set_ups_window_in_a_new_array_each_read(kind):
    framing = Framing(N, 8, 10.0, ("tukey", 0.3))
    acc = make(kind, framing)
    w = acc.window
    assert w.dtype == numpy.float64 and numpy.array_equal(w, framing.window)
    assert acc.window is not w
    w[:] = 7
    assert numpy.array_equal(acc.window, framing.window)
    with pytest.raises(AttributeError):
        acc.window = w
    assert numpy.array_equal(pickle.loads(pickle.dumps(acc)).window, framing.window)


# Degrees of freedom ----------------------------------------------------------

# Hann's overlap with itself half a frame on, over sum(h**2): 1/6; boxcar's
# frames do not overlap.
HANN_RHO2 = 1 / 36


@pytest.mark.parametrize("window, noverlap, rho2", [("boxcar", 0, 0.0), ("hann", N // 2, HANN_RHO2)])
@pytest.mark.parametrize("frames", [1, 2, 7])
@pytest.mark.parametrize("options", [{}, {"onesided": False}, {"onesided": False, "complex": True}],
                         ids=["one-sided", "two-sided", "complex"])
def test_dof_is_welchs_formula_halved_at_dc_and_nyquist_of_real_signals(window, noverlap, rho2, frames, options):
    acc = WelchChannels(Framing(N, noverlap, 1.0, window), 2, [(0, 1)], **options)
    acc.feed(signals((frames - 1) * (N - noverlap) + N))
    assert acc.frames == frames
    full = 2 * frames / (1 + 2 * (1 - 1 / frames) * rho2 * (frames > 1))
    nu = dof(acc)
    j = numpy.arange(nu.shape[0])
    edges = (j == 0) | (j == N // 2)
    # Bins two or more from DC and Nyquist (a Hann frame's products reach
    # the next bin: their own formula, checked by the coverage).
    interior = (numpy.minimum(j, N - j) >= 2) & (abs(j - N // 2) >= 2)
    assert nu.shape == acc.f.shape
    numpy.testing.assert_allclose(nu[interior], full, rtol=1e-12)
    numpy.testing.assert_allclose(nu[edges], full if options.get("complex") else full / 2, rtol=1e-12)
    if not acc.onesided:  # bins k and nfft - k alike
        numpy.testing.assert_array_equal(nu[1:], nu[1:][::-1])
    numpy.testing.assert_array_equal(dof(acc, "coherence"), nu)


def white_noise_dof(h, nstep, nfft, frames):
    """2 E[P]**2 / Var[P] at each bin of the mean of `frames` periodograms of
    white Gaussian noise, from the frames' covariances: for frames a and b,
    cov(|X_a|**2, |X_b|**2) = |E X_a conj(X_b)|**2 + |E X_a X_b|**2."""
    t = numpy.arange(h.shape[0])
    out = []
    for j in range(nfft):
        e = numpy.exp(-2j * numpy.pi * j * t / nfft)
        total = 0.0
        for a in range(frames):
            for b in range(frames):
                d = (b - a) * nstep  # sample t of frame a is sample t - d of frame b
                s = t[(t - d >= 0) & (t - d < t.shape[0])]
                total += abs(numpy.sum(h[s] * h[s - d] * e[s] * e[s - d].conj())) ** 2
                total += abs(numpy.sum(h[s] * h[s - d] * e[s] * e[s - d])) ** 2
        out.append(2 * (frames * numpy.dot(h, h)) ** 2 / total)
    return numpy.array(out)


@pytest.mark.parametrize("nperseg, noverlap, nfft, frames", [(20, 17, 27, 9), (16, 11, 16, 4), (12, -8, 12, 5)],
                         ids=["odd nfft", "overlap", "gaps"])
def test_dof_is_that_of_white_noise_worked_from_the_frames_covariances(nperseg, noverlap, nfft, frames):
    window = numpy.random.default_rng(1).random(nperseg) + 0.1
    acc = WelchChannels(Framing(nperseg, noverlap, 1.0, window, nfft), 1, onesided=False, detrend=None)
    acc.feed(signals((frames - 1) * (nperseg - noverlap) + nperseg, rows=1))
    assert acc.frames == frames
    numpy.testing.assert_allclose(dof(acc), white_noise_dof(window, nperseg - noverlap, nfft, frames), rtol=1e-12)


def test_dof_is_the_same_for_every_accumulator_and_its_one_call_function(kind):
    x = signals(700)
    framing = Framing(N, 20, 1.0, "hann", nfft=48)
    acc = make(kind, framing)
    feed(acc, x)
    expected = dof(acc)
    r = tarvex_welch.welch(x, nperseg=N, noverlap=20, nfft=48, confidence=0.9)
    numpy.testing.assert_allclose(r.dof, expected, rtol=1e-12)
    # A callable detrend feeds its frames one after another: the dof is still
    # that of frames 12 samples apart.
    called = tarvex_welch.welch(x, nperseg=N, noverlap=20, nfft=48, detrend=lambda d: d, confidence=0.9)
    numpy.testing.assert_allclose(called.dof, expected, rtol=1e-12)


# Coverage in small -----------------------------------------------------------

def check_coverage(r, truth):
    """The (trial, bin) cases whose interval holds the truth: about 95 % of
    them, and of DC and Nyquist alone (half the degrees of freedom); the
    misses about evenly below and above (a bias left out of an interval
    moves them to one side)."""
    inside = (r.lower <= truth) & (truth <= r.upper)
    edges = (r.f == 0) | (r.f == 0.5)
    below, above = (truth < r.lower).mean(), (r.upper < truth).mean()
    share, edge = inside.mean(), inside[:, edges].mean()
    assert 0.935 <= share <= 0.965 and 0.91 <= edge <= 0.99, (share, edge)
    assert 0.013 <= below <= 0.037 and 0.013 <= above <= 0.037, (below, above)


@pytest.mark.parametrize("window, noverlap", [("hann", N // 2), ("boxcar", 0)])
def test_intervals_hold_the_true_spectrum_and_coherence_at_their_level(window, noverlap):
    # 300 trials of 8 frames (benchmarks/coverage.py runs 10,000): the mean's
    # spectra, the median's and the coherence.
    rng = numpy.random.default_rng(3)
    n = 7 * (N - noverlap) + N
    x = rng.standard_normal((300, n + 100))
    r = tarvex_welch.welch(x[:, 100:], nperseg=N, noverlap=noverlap, window=window, detrend=False, confidence=0.95)
    truth = numpy.where((r.f == 0) | (r.f == 0.5), 1.0, 2.0)  # one-sided, as SciPy scales it
    check_coverage(r, truth)
    # The median over 64 frames: SciPy's bias, the exponential's, would leave
    # DC and Nyquist (chi-squared(1)) a third low, far outside their bounds.
    m = rng.standard_normal((300, 63 * (N - noverlap) + N))
    check_coverage(tarvex_welch.welch(m, nperseg=N, noverlap=noverlap, window=window, detrend=False,
                                      average="median", confidence=0.95), truth)
    # y = h * x + noise: gamma^2 = |H|^2 / (|H|^2 + 1), from 0.31 to 0.8.
    y = scipy.signal.lfilter([1.0], [1.0, -0.5], x, axis=-1)[:, 100:] + rng.standard_normal((300, n))
    c = tarvex_welch.coherence(x[:, 100:], y, nperseg=N, noverlap=noverlap, window=window, detrend=False,
                               confidence=0.95)
    g = 1 / numpy.abs(1 - 0.5 * numpy.exp(-2j * numpy.pi * c.f)) ** 2
    check_coverage(c, g / (g + 1))
    assert numpy.all((0 <= c.lower) & (c.lower <= c.estimate) & (c.upper <= 1))


# The result ------------------------------------------------------------------

@pytest.mark.parametrize("axis", [-1, 0])
def test_a_one_call_result_unpacks_as_the_estimate_and_bounds_it_along_axis(axis):
    x = signals(900, rows=3).astype(numpy.float32)
    x = x if axis == -1 else x.T
    f, p = tarvex_welch.welch(x, nperseg=N, axis=axis)
    r = tarvex_welch.welch(x, nperseg=N, axis=axis, confidence=0.99)
    rf, rp = r
    assert isinstance(r, tuple) and len(r) == 2 and isinstance(r, Confidence)
    numpy.testing.assert_array_equal(rf, f)
    numpy.testing.assert_array_equal(rp, p)
    assert r.f is rf and r.estimate is rp and r.level == 0.99
    assert r.lower.shape == r.upper.shape == p.shape and r.lower.dtype == p.dtype == numpy.float32
    assert r.dof.shape == f.shape
    assert numpy.all((r.lower < p) & (p < r.upper))
    # Each bin's bounds are the estimate times the same two factors.
    ratio = numpy.moveaxis(r.lower / p, axis, -1)
    numpy.testing.assert_allclose(ratio, numpy.broadcast_to(ratio[:1], ratio.shape), rtol=1e-5)  # float32's rounding
    wider = tarvex_welch.welch(x, nperseg=N, axis=axis, confidence=0.5)
    assert numpy.all((r.lower < wider.lower) & (wider.upper < r.upper))
    again = pickle.loads(pickle.dumps(r))
    assert isinstance(again, Confidence) and numpy.array_equal(again.upper, r.upper) and again.level == 0.99
    with pytest.raises(AttributeError):
        r.lower = None


def test_confidence_of_an_accumulator_is_its_estimate_and_that_of_the_one_call_functions(kind):
    x = signals(1000)
    framing = Framing(N)
    acc = make(kind, framing)
    feed(acc, x)
    r = confidence(acc, 0.95, "welch", "spectrum")
    p = acc.welch("spectrum")
    numpy.testing.assert_array_equal(r.estimate, p[1] if len(p) == 2 else numpy.stack(p[1:]))
    assert r.estimate.shape == (2, N // 2 + 1)
    numpy.testing.assert_allclose(r.lower, tarvex_welch.welch(x, nperseg=N, scaling="spectrum",
                                                              confidence=0.95).lower, rtol=1e-12)
    c = confidence(acc, estimate="coherence")
    numpy.testing.assert_array_equal(c.estimate, acc.coherence()[1])
    one = tarvex_welch.coherence(x[0], x[1], nperseg=N, confidence=0.95)
    pair = c.lower[0, 1] if kind == "WelchMatrix" else c.lower.reshape(-1, c.f.shape[0])[0]
    numpy.testing.assert_allclose(pair, one.lower, rtol=1e-12)
    if kind == "WelchMatrix":  # a channel with itself: coherence 1, its bounds 1
        numpy.testing.assert_allclose(c.lower[0, 0], 1.0)
        numpy.testing.assert_allclose(c.upper[1, 1], 1.0)
    assert numpy.all((0 <= c.lower) & (c.lower <= c.upper) & (c.upper <= 1))


def test_one_frame_gives_a_coherence_interval_of_0_to_1_and_nan_stays_nan():
    acc = WelchChannels(Framing(N, 0, 1.0, "boxcar"), 3, [(0, 1), (0, 2)], detrend=None)
    acc.feed(numpy.concatenate([signals(N), numpy.zeros((1, N))]))
    # One frame: the coherence is 1 whatever the signals, its interval all
    # of [0, 1]; with a silent channel 0 / 0.
    c = confidence(acc, estimate="coherence")
    numpy.testing.assert_allclose(c.estimate[0], 1.0)
    numpy.testing.assert_array_equal(c.lower[0], 0.0)
    numpy.testing.assert_array_equal(c.upper[0], 1.0)
    assert numpy.all(numpy.isnan(c.estimate[1]) & numpy.isnan(c.lower[1]) & numpy.isnan(c.upper[1]))


def test_the_median_has_its_own_dof_and_bounds():
    x = signals(33 * 16 + 16)
    framing = Framing(N)
    mean, median = (WelchChannels(framing, 2, [(0, 1)], average=a) for a in ("mean", "median"))
    mean.feed(x)
    median.feed(x)
    nu, mu = dof(mean), dof(median)
    assert numpy.all(mu < nu)
    r = confidence(median)
    assert numpy.all((r.lower < r.estimate) & (r.estimate < r.upper))
    numpy.testing.assert_array_equal(dof(median, "coherence"), nu)  # coherence() takes the means
    one = tarvex_welch.welch(x, nperseg=N, average="median", confidence=0.95)
    numpy.testing.assert_allclose(one.upper, r.upper, rtol=1e-12)


@pytest.mark.parametrize("frames", [3, 4, 9, 32])
def test_the_medians_moments_at_dc_and_nyquist_are_those_of_chi_squared_1(frames):
    # SciPy's bias is the exponential's; the median of chi-squared(1)
    # periodograms (DC, Nyquist) has its own mean and variance.
    from tarvex_welch._confidence import _edge_median_moments

    draws = numpy.median(numpy.random.default_rng(frames).chisquare(1, (40000, frames)), axis=1)
    mean, variance, _ = _edge_median_moments(frames)
    assert abs(mean - draws.mean()) < 4 * draws.std() / 200
    assert abs(variance / draws.var() - 1) < 0.04


def test_empty_input_gives_empty_bounds():
    r = tarvex_welch.welch(numpy.zeros((3, 0)), confidence=0.95)
    assert r.lower.shape == r.estimate.shape == (3, 0) and r.dof.shape == (0,)


@pytest.mark.parametrize("call, error, message", [
    (lambda acc: confidence(acc, estimate="csd"), ValueError, "the distribution of |Pxy| depends on the true"),
    (lambda acc: confidence(acc, estimate="median"), ValueError, "estimate must be 'welch' or 'coherence', not"),
    (lambda acc: confidence(acc, 1.0), ValueError, "confidence level must lie in (0, 1), not 1.0"),
    (lambda acc: confidence(acc, 0), ValueError, "confidence level must lie in (0, 1), not 0"),
    (lambda acc: confidence(acc, "high"), TypeError, "confidence level must be a number in (0, 1), not 'high'"),
    (lambda acc: confidence(acc, scaling="power"), ValueError, "scaling must be 'density' or 'spectrum'"),
    (lambda acc: dof(acc, "csd2"), ValueError, "estimate must be 'welch' or 'coherence'"),
    (lambda acc: tarvex_welch.welch(numpy.ones(100), confidence=2), ValueError, "confidence level must lie in"),
    (lambda acc: tarvex_welch.coherence(numpy.ones(100), numpy.ones(90), nperseg=16, confidence=0.9), ValueError,
     "coherence(confidence=...) needs x and y of the same length along axis, not 100 and 90"),
])
def test_refused_calls_say_which_rule(call, error, message):
    acc = WelchChannels(Framing(N), 2, [(0, 1)])
    acc.feed(signals(100))
    with pytest.raises(error) as e:
        call(acc)
    assert message in str(e.value)


def test_no_frame_yet_is_refused_as_the_estimates_refuse_it(kind):
    acc = make(kind, Framing(N))
    for call in (lambda: dof(acc), lambda: confidence(acc), lambda: confidence(acc, estimate="coherence")):
        with pytest.raises(ValueError, match="no complete frame has been fed"):
            call()
