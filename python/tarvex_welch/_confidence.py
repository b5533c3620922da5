"""Error bars of the Welch estimates: the equivalent degrees of freedom of
each bin (`dof`) and confidence intervals at a given level (`confidence`,
and the `confidence=` of the one-call functions), computed at the estimate
from the set-up and the frame count, so that a feed costs nothing more.
The formulas and their sources are in confidence()'s docstring and in
docs/guide.md ("Error bars")."""

# The names this module imports are not its exports.
# mypy: no-implicit-reexport
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple, cast

import numpy

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._core import _Floats

# The most (lag, bin) values that the lags' transforms are computed in at once.
_CHUNK = 1 << 20


class Confidence(Tuple[Any, Any]):
    """An estimate with its confidence interval.  It unpacks as the estimate
    alone does, (f, estimate), so that `f, P = welch(x, confidence=0.95)`
    reads as `f, P = welch(x)`; the interval is in its attributes:

    f: the bin frequencies.
    estimate: the estimate (power spectra, or the magnitude-squared coherence).
    lower, upper: the bounds at each of the estimate's elements, of its shape.
    dof: the equivalent degrees of freedom of each bin (of f's shape).
    level: the confidence level, e.g. 0.95."""

    def __new__(cls, f: Any, estimate: Any, lower: Any, upper: Any, dof: Any, level: float) -> Confidence:
        self = super().__new__(cls, (f, estimate))
        self.__dict__.update(_lower=lower, _upper=upper, _dof=dof, _level=level)
        return self

    @property
    def f(self) -> _Floats:
        """The bin frequencies."""
        return cast("_Floats", self[0])

    @property
    def estimate(self) -> Any:
        """The estimate: power spectra, or the magnitude-squared coherence."""
        return self[1]

    @property
    def lower(self) -> Any:
        """The lower bounds, of the estimate's shape."""
        return self.__dict__["_lower"]

    @property
    def upper(self) -> Any:
        """The upper bounds, of the estimate's shape."""
        return self.__dict__["_upper"]

    @property
    def dof(self) -> _Floats:
        """The equivalent degrees of freedom of each bin, of f's shape."""
        return cast("_Floats", self.__dict__["_dof"])

    @property
    def level(self) -> float:
        """The confidence level."""
        return cast(float, self.__dict__["_level"])

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("Confidence is read-only")

    def __reduce__(self) -> Tuple[Any, ...]:
        return (Confidence, (self.f, self.estimate, self.lower, self.upper, self.dof, self.level))

    def __repr__(self) -> str:
        return "Confidence(level=%r, bins=%d)" % (self.level, len(self.dof))


def dof(acc: Any, estimate: str = "welch") -> _Floats:
    """The equivalent degrees of freedom of each bin of an accumulator's
    estimate (`Welch`, `WelchMatrix` or `WelchChannels`): of its
    welch() (and csd()) estimate, or (`estimate="coherence"`) of the means
    that its coherence() takes, whatever the average.  A new float64 array
    of the bins of f.  ValueError while no frame has been fed.  It takes a
    transform of nfft points for each pair of frames apart that overlap,
    min(frames - 1, (NFT - 1) // Nstep) of them (one at 50 % overlap)."""
    _estimate_name(estimate)
    frames = acc.frames
    return _dof_of(acc, frames, estimate)


def confidence(acc: Any, level: float = 0.95, estimate: str = "welch",
               scaling: str = "density") -> Confidence:
    """The estimate of an accumulator (`Welch`, `WelchMatrix`, `WelchChannels`)
    with its confidence interval at `level`, a `Confidence`.

    estimate: "welch", the power spectra of welch(scaling) (a Welch pair's
        Pxx and Pyy stacked into shape (2, bins)), or "coherence", those of
        coherence().  "csd" is refused: the distribution of |Pxy| depends on
        the true coherence (Goodman 1957), so |Pxy| has no interval of its
        own; coherence's and the two spectra's intervals bound it.

    Degrees of freedom (Welch 1967; Percival & Walden 1993, Sect. 6.17):
    of K frames of the window h (sum(h**2) = 1), Nstep apart, at bin j

        nu_j = 2 K / (1 + q_0**2 + 2 sum_{m=1}^{K-1} (1 - m/K) (rho_m**2 + q_m**2))

    with rho_m = sum_t h_t h_{t+m Nstep} and, for real signals,
    q_m = |sum_t h_t h_{t+m Nstep} exp(-2i w_j t)| at w_j = 2 pi j / nfft:
    q = rho at DC and Nyquist, whose periodograms are chi-squared with 1
    degree of freedom, so nu is halved there; q is small elsewhere (Welch's
    formula).  Complex (circular) signals: q = 0 at every bin.

    Spectra: nu P / S is chi-squared with nu degrees of freedom, so the true
    S lies in [nu P / chi2.ppf((1 + level) / 2, nu), nu P / chi2.ppf((1 -
    level) / 2, nu)].

    Coherence: w = arctanh(sqrt(C)) is about normal, of mean
    arctanh(|gamma|) + 1/(nu - 2) (its bias) and variance 1/(nu - 2)
    (Enochson & Goodman 1965; Bendat & Piersol, Random Data, 2010,
    Sect. 9.2.3, with nu = 2 n_d; overlapped frames by their nu, as Benignus
    1969 takes them); the bounds tanh(max(0, w - bias -+ z sigma))**2 stay
    in [0, 1], and are [0, 1] where nu <= 2 (one frame).  An approximation
    for many degrees of freedom and a coherence that is not small: below
    about 16 degrees of freedom or gamma**2 of about 0.3 it is conservative
    (96 to 97 %).

    average="median": the median of K independent exponential periodograms
    is a sum of independent exponentials (Renyi's representation of order
    statistics), of exact mean and variance, taken as chi-squared of the
    degrees of freedom that match them (Satterthwaite 1946), scaled by the
    mean's overlap factor nu / (2 K); the bounds correct SciPy's bias where
    it is not exact (an even K).  At DC and Nyquist of real signals the
    periodograms are chi-squared(1), whose median SciPy's bias (the
    exponential's) leaves biased low: there the median's mean and variance
    come by quadrature over the order statistics' densities, and the bounds
    correct that bias too.

    The bounds hold the true spectrum (coherence) in about `level` of the
    cases for Gaussian signals whose spectrum varies little across a bin
    (benchmarks/coverage.py).  The estimate's own bias is not in them: a
    detrend takes power out of DC (and, for a tapered window, the next bin
    or so), and leakage from strong peaks is not counted."""
    name = _estimate_name(estimate)
    if name == "csd":
        raise ValueError("confidence() gives intervals of 'welch' and 'coherence' estimates, not of 'csd': "
                         "the distribution of |Pxy| depends on the true coherence, so it has no interval of "
                         "its own (coherence's and the two spectra's intervals bound it)")
    a = _level(level)
    # An estimate and the frames it is of, read together: a feed in another
    # thread between the reads would pair them wrongly.
    for _ in range(100):
        frames = acc.frames
        result = acc.coherence() if name == "coherence" else acc.welch(scaling)
        if acc.frames == frames:
            break
    else:  # pragma: no cover - a stream fed without pause in another thread
        raise RuntimeError("confidence(): the accumulator was fed while its estimate was read")
    value = result[1] if len(result) == 2 else numpy.stack(result[1:])
    return interval(acc, frames, result[0], value, a, name)


def interval(setup: Any, frames: int, f: Any, value: Any, level: float, estimate: str, axis: int = -1) -> Confidence:
    """The Confidence of `value` (bins along `axis`), an estimate of `frames`
    frames of `setup` (an accumulator, or what has its window, Nstep, nfft,
    onesided, complex and average)."""
    nu = _dof_of(setup, frames, estimate)
    moved = numpy.moveaxis(numpy.asarray(value), axis, -1)
    if estimate == "coherence":
        lower, upper = coherence_bounds(moved, nu, level)
    else:
        lower, upper = spectrum_bounds(moved, nu, level, _median_shift(setup, frames))
    dtype = numpy.asarray(value).dtype
    lower = numpy.moveaxis(lower, -1, axis).astype(dtype, copy=False)
    upper = numpy.moveaxis(upper, -1, axis).astype(dtype, copy=False)
    return Confidence(f, value, lower, upper, nu, level)


# Bounds ----------------------------------------------------------------------

def spectrum_bounds(p: NDArray[Any], nu: NDArray[Any], level: float,
                    shift: Optional[NDArray[Any]] = None) -> Tuple[NDArray[Any], NDArray[Any]]:
    """Chi-squared bounds of the spectra p (bins last) of nu degrees of
    freedom per bin; `shift` divides p first (the median's bias where it is
    not SciPy's)."""
    from scipy.stats import chi2  # type: ignore[import-untyped, unused-ignore]

    tail = (1.0 - level) / 2.0
    with numpy.errstate(invalid="ignore", divide="ignore"):
        low = nu / chi2.ppf(1.0 - tail, nu)
        high = nu / chi2.ppf(tail, nu)
        if shift is not None:
            low, high = low / shift, high / shift
    return p * low, p * high


def coherence_bounds(c: NDArray[Any], nu: NDArray[Any], level: float) -> Tuple[NDArray[Any], NDArray[Any]]:
    """Fisher-z bounds of the magnitude-squared coherence c (bins last) of nu
    degrees of freedom per bin, in [0, 1]; [0, 1] where nu <= 2."""
    from scipy.stats import norm  # type: ignore[import-untyped, unused-ignore]

    z = norm.ppf(0.5 + level / 2.0)
    with numpy.errstate(invalid="ignore", divide="ignore"):
        spread = numpy.where(nu > 2.0, 1.0 / numpy.sqrt(numpy.maximum(nu - 2.0, 0.0)), numpy.inf)
        bias = spread * spread
        w = numpy.arctanh(numpy.sqrt(numpy.clip(c, 0.0, 1.0)))
        centre = w - bias
        lower = numpy.tanh(numpy.maximum(centre - z * spread, 0.0)) ** 2
        upper = numpy.tanh(numpy.maximum(centre + z * spread, 0.0)) ** 2
    wide = numpy.broadcast_to(~(nu > 2.0), numpy.shape(c))
    lower = numpy.where(wide, 0.0, lower)
    upper = numpy.where(wide, 1.0, upper)
    nan = numpy.isnan(c)
    return numpy.where(nan, numpy.nan, lower), numpy.where(nan, numpy.nan, upper)


# Degrees of freedom ----------------------------------------------------------

def _estimate_name(estimate: Any) -> str:
    if not (isinstance(estimate, str) and estimate in ("welch", "coherence", "csd")):
        raise ValueError("estimate must be 'welch' or 'coherence', not %r" % (estimate,))
    return estimate


def _level(level: Any) -> float:
    try:
        a = float(level)
    except (TypeError, ValueError):
        raise TypeError("confidence level must be a number in (0, 1), not %r" % (level,)) from None
    if not 0.0 < a < 1.0:
        raise ValueError("confidence level must lie in (0, 1), not %r" % (level,))
    return a


def _complex(acc: Any) -> bool:
    return bool(getattr(acc, "complex", False))


def _median(acc: Any) -> bool:
    return getattr(acc, "average", "mean") == "median"


def _bins(acc: Any) -> NDArray[Any]:
    """The bins j of the estimates (of 0 .. nfft - 1), in f's order."""
    return numpy.arange(acc.nfft // 2 + 1 if acc.onesided else acc.nfft)


def _dof_of(acc: Any, frames: int, estimate: str) -> _Floats:
    if frames < 1:
        raise ValueError("no complete frame has been fed")
    window = numpy.asarray(acc.window, dtype=numpy.float64)
    nu = frame_dof(window, acc.Nstep, acc.nfft, frames, _bins(acc), real=not _complex(acc))
    if estimate != "coherence" and _median(acc) and frames > 1:
        # The mean's overlap factor, nu over that of independent frames.
        nu = nu * (_median_moments(frames)[2] / (2.0 * frames))
        if not _complex(acc):
            edges = _edges(acc)
            nu[edges] *= _edge_median_moments(frames)[2] / _median_moments(frames)[2] * 2.0
    return nu


def _edges(acc: Any) -> NDArray[Any]:
    """Whether each bin is DC or Nyquist of a real signal."""
    j = _bins(acc)
    return cast("NDArray[Any]", (j == 0) | (2 * j == acc.nfft))


def frame_dof(window: NDArray[Any], nstep: int, nfft: int, frames: int, bins: NDArray[Any],
              real: bool = True) -> _Floats:
    """nu_j (confidence()'s docstring) of `frames` frames of `window`, `nstep`
    apart, transformed over nfft points, at the bins j."""
    h = window / math.sqrt(float(numpy.dot(window, window)))
    n = h.shape[0]
    lags = min(frames - 1, (n - 1) // nstep) if nstep > 0 else 0
    weights = 1.0 - numpy.arange(1, lags + 1) / frames
    rho = numpy.array([numpy.dot(h[: n - m * nstep], h[m * nstep:]) for m in range(1, lags + 1)])
    denominator = numpy.full(bins.shape, 1.0 + 2.0 * float(numpy.dot(weights, rho * rho)))
    if real:
        # q_m(j) = |sum_t h_t h_{t+m nstep} exp(-2i w_j t)|: the transform of the
        # lag's products at twice the bin's frequency, 2 j mod nfft (or its
        # mirror, of the same magnitude: the products are real).
        twice = (2 * bins) % nfft
        twice = numpy.minimum(twice, nfft - twice)
        per = max(1, _CHUNK // max(1, nfft))
        coefficients = numpy.concatenate([[1.0], 2.0 * weights])
        for first in range(0, lags + 1, per):
            ms = range(first, min(lags + 1, first + per))
            products = numpy.zeros((len(ms), n))
            for row, m in enumerate(ms):
                products[row, : n - m * nstep] = h[: n - m * nstep] * h[m * nstep:]
            q = numpy.abs(numpy.fft.rfft(products, nfft, axis=-1)[:, twice])
            denominator = denominator + coefficients[first:first + len(ms)] @ (q * q)
    return numpy.asarray(2.0 * frames / denominator, dtype=numpy.float64)


# The median ------------------------------------------------------------------

def _median_moments(frames: int) -> Tuple[float, float, float]:
    """(mean, variance, dof) of the median (numpy's: the mean of the two
    middle values for an even count) of `frames` independent exponentials
    of mean 1, exact by Renyi's representation: the i-th smallest of K is
    sum_{l<=i} E_l / (K - l + 1), E_l independent of mean 1."""
    k = frames
    scales = 1.0 / (k - numpy.arange(k))  # of E_1, E_2, ...
    if k % 2:
        c = numpy.zeros(k)
        c[: (k + 1) // 2] = 1.0
    else:
        c = numpy.zeros(k)
        c[: k // 2] = 1.0
        c[k // 2] = 0.5
    mean = float(numpy.dot(c, scales))
    variance = float(numpy.dot(c * c, scales * scales))
    return mean, variance, 2.0 * mean * mean / variance


def _scipy_bias(frames: int) -> float:
    """SciPy's median bias: 1 + sum_{k=1}^{(n-1)//2} 1/(2k+1) - 1/(2k)."""
    even = 2.0 * numpy.arange(1, (frames - 1) // 2 + 1)
    return 1.0 + float(numpy.sum(1.0 / (even + 1.0) - 1.0 / even))


def _median_shift(acc: Any, frames: int) -> Optional[NDArray[Any]]:
    """What the median estimate's mean is, over the true spectrum, for
    independent frames, at each bin: the exact median's mean over SciPy's
    bias (1 for an odd count but at DC and Nyquist of real signals); None
    for the mean."""
    if not _median(acc) or frames < 2:
        return None
    shift = numpy.full(_bins(acc).shape, _median_moments(frames)[0] / _scipy_bias(frames))
    if not _complex(acc):
        shift[_edges(acc)] = _edge_median_moments(frames)[0] / _scipy_bias(frames)
    return shift


# Past this count the DC and Nyquist median's moments are those of its
# normal limit (the quadrature's mean is within 2e-5 of it there).
_EDGE_EXACT = 100001
_NODES = 48  # Gauss-Legendre nodes of each integral


# Of the frame counts asked for (a few: an accumulator's count at each
# estimate); emptied when it grows past a few hundred.
_edge_moments: Dict[int, Tuple[float, float, float]] = {}


def _edge_median_moments(frames: int) -> Tuple[float, float, float]:
    """_edge_median_quadrature(frames), computed once per count."""
    found = _edge_moments.get(frames)
    if found is None:
        if len(_edge_moments) > 256:
            _edge_moments.clear()
        found = _edge_moments.setdefault(frames, _edge_median_quadrature(frames))
    return found


def _edge_median_quadrature(frames: int) -> Tuple[float, float, float]:
    """(mean, variance, dof) of the median of `frames` independent
    chi-squared(1) variables of mean 1 (the periodograms at DC and Nyquist
    of a real signal), by quadrature over the order statistics' densities
    (of uniforms U_(k) mapped through chi2(1).ppf); past _EDGE_EXACT frames,
    the median's normal limit, variance 1 / (4 K f(m)**2)."""
    from scipy.special import gammaln  # type: ignore[import-untyped, unused-ignore]
    from scipy.stats import beta, chi2  # type: ignore[import-untyped, unused-ignore]

    k = frames
    if k == 2:  # the mean of two
        return 1.0, 1.0, 2.0
    if k > _EDGE_EXACT:
        m = float(chi2.ppf(0.5, 1))
        variance = 1.0 / (4.0 * k * float(chi2.pdf(m, 1)) ** 2)
        return m, variance, 2.0 * m * m / variance
    nodes, weights = numpy.polynomial.legendre.leggauss(_NODES)
    tail = 1e-13

    def grid(a: Any, b: Any) -> Tuple[NDArray[Any], NDArray[Any]]:
        a, b = numpy.asarray(a, dtype=float), numpy.asarray(b, dtype=float)
        return (0.5 * (b - a)[..., None] * nodes + 0.5 * (b + a)[..., None],
                0.5 * (b - a)[..., None] * weights)

    def order(i: int) -> Tuple[float, float]:
        """(mean, variance) of the i-th smallest."""
        b = beta(i, k - i + 1)
        u, w = grid(b.ppf(tail), b.isf(tail))
        density, x = w * b.pdf(u), chi2.ppf(u, 1)
        mean = float(numpy.sum(density * x))
        return mean, float(numpy.sum(density * (x - mean) ** 2))

    if k % 2:
        mean, variance = order((k + 1) // 2)
    else:
        # The mean of the r-th and (r+1)-th smallest: their covariance from
        # the joint density C u**(r-1) (1 - v)**(k-r-1) of (U_(r), U_(r+1)),
        # u < v, v - u of the order of 1 / k.
        r = k // 2
        (m1, v1), (m2, v2) = order(r), order(r + 1)
        lower = beta(r, k - r + 1)
        u, wu = grid(lower.ppf(tail), lower.isf(tail))
        v, wv = grid(u, numpy.minimum(1.0 - tail, u + 60.0 * (1.0 - u) / (k - r)))
        log_c = gammaln(k + 1) - gammaln(r) - gammaln(k - r)
        density = numpy.exp(log_c + (r - 1) * numpy.log(u)[:, None] + (k - r - 1) * numpy.log1p(-v))
        both = (chi2.ppf(u, 1) - m1)[:, None] * (chi2.ppf(v, 1) - m2)
        covariance = float(numpy.sum(wu[:, None] * wv * density * both))
        mean, variance = (m1 + m2) / 2.0, (v1 + v2 + 2.0 * covariance) / 4.0
    return mean, variance, 2.0 * mean * mean / variance
