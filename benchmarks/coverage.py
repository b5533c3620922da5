"""The coverage of the error bars: over many independent trials of signals
whose true spectrum (coherence) is known, the fraction of (trial, bin) cases
whose interval holds the truth, against the level asked for.

Cases: the auto-spectrum of white noise and of AR(1) noise
(x_t = 0.5 x_{t-1} + e_t), by the mean and by the median, of complex white
noise (two-sided: no bin with fewer degrees of freedom), and the coherence of a linear system with noise
(y = h * x + n: x and n white of unit variance, h the AR(1) filter above, so
gamma^2(f) = |H|^2 / (|H|^2 + 1), from 0.31 to 0.8); each at "hann" 50 %
overlap and "boxcar" 0 %, nperseg 64, over a few frame counts.  Every trial
is an independent signal (a row of the arrays given to the one-call
functions, welch(..., confidence=level) and coherence(..., confidence=level)),
with detrend=False: a detrend takes power out of the lowest bins, so that the
estimate there is of something other than the true spectrum.

Target (the rows marked so): the coverage within 0.95 +- 0.01 of
(trials x bins) cases.  Fisher's z-interval of the coherence is an
approximation for many degrees of freedom: at 4 frames (about 8 degrees of
freedom) it is conservative, and that row is shown without a target.  The
"edges" column is the DC and Nyquist bins alone, whose periodograms have
half the degrees of freedom (no target: fewer cases).  Exits 1 when a
target is missed.

    python benchmarks/coverage.py [--trials 10000] [--level 0.95] [--seed 1]
"""

import argparse
import sys
import time

import numpy
import scipy.signal

import tarvex_welch

NPERSEG = 64
PHI = 0.5  # the AR(1) coefficient
BURN = 200  # samples dropped before each trial's signal: the filter's start forgotten (0.5**200)
CHUNK = 500  # trials per call
CASES = [("hann", NPERSEG // 2), ("boxcar", 0)]
FRAMES = [4, 9, 32, 128]
TOLERANCE = 0.01


def ar1(e):
    """The AR(1) filter of PHI applied along the last axis, its first BURN samples dropped."""
    return scipy.signal.lfilter([1.0], [1.0, -PHI], e, axis=-1)[..., BURN:]


def gain(f):
    """|H(f)|^2 of the AR(1) filter, f in cycles per sample."""
    return 1.0 / numpy.abs(1.0 - PHI * numpy.exp(-2j * numpy.pi * f)) ** 2


def one_sided(f, two_sided):
    """The true one-sided density (fs = 1), as SciPy scales it: doubled but at DC and Nyquist."""
    edge = (f == 0) | (f == 0.5)
    return numpy.where(edge, 1.0, 2.0) * two_sided


def run(kind, window, noverlap, frames, trials, level, rng):
    hop = NPERSEG - noverlap
    n = (frames - 1) * hop + NPERSEG
    held = total = edge_held = edge_total = 0
    for first in range(0, trials, CHUNK):
        rows = min(CHUNK, trials - first)
        if kind == "coherence":
            x = rng.standard_normal((rows, n + BURN))
            y = ar1(x) + rng.standard_normal((rows, n))
            r = tarvex_welch.coherence(x[:, BURN:], y, nperseg=NPERSEG, noverlap=noverlap, window=window,
                                       detrend=False, confidence=level)
            g = gain(r.f)
            truth = g / (g + 1.0)
        elif kind == "complex":
            x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))) / numpy.sqrt(2.0)
            r = tarvex_welch.welch(x, nperseg=NPERSEG, noverlap=noverlap, window=window, detrend=False,
                                   return_onesided=False, confidence=level)
            truth = 1.0  # two-sided, of unit variance
        else:
            e = rng.standard_normal((rows, n + BURN))
            x = e[:, BURN:] if kind.startswith("white") else ar1(e)
            r = tarvex_welch.welch(x, nperseg=NPERSEG, noverlap=noverlap, window=window, detrend=False,
                                   average="median" if kind.endswith("median") else "mean", confidence=level)
            truth = one_sided(r.f, 1.0 if kind.startswith("white") else gain(r.f))
        edges = (r.f == 0) | (abs(r.f) == 0.5)
        counted = numpy.isfinite(r.dof)
        assert r.estimate.shape[-1] == r.f.shape[0] and numpy.all(r.lower[:, counted] <= r.upper[:, counted])
        inside = (r.lower <= truth) & (truth <= r.upper)
        held += int(inside[:, counted].sum())
        total += inside[:, counted].size
        edge_held += int(inside[:, edges & counted].sum())
        edge_total += inside[:, edges & counted].size
    return held / total, edge_held / edge_total if edge_total else float("nan"), float(numpy.nanmedian(r.dof))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=10000)
    parser.add_argument("--level", type=float, default=0.95)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = numpy.random.default_rng(args.seed)
    print("coverage of %g intervals over %d trials, nperseg %d (bins: %d), detrend=False"
          % (args.level, args.trials, NPERSEG, NPERSEG // 2 + 1))
    print("%-10s %-7s %8s %6s %8s %8s  %s" % ("estimate", "window", "overlap", "frames", "dof", "all bins",
                                             "edges   target"))
    missed = []
    start = time.perf_counter()
    for kind in ("white", "ar1", "white median", "ar1 median", "complex", "coherence"):
        for window, noverlap in CASES:
            for frames in FRAMES:
                share, edges, nu = run(kind, window, noverlap, frames, args.trials, args.level, rng)
                target = kind != "coherence" or frames >= 8
                ok = abs(share - args.level) <= TOLERANCE
                mark = ("met" if ok else "MISSED") if target else "(none: too few frames)"
                name = {"white": "white PSD", "ar1": "AR(1) PSD", "white median": "white med",
                        "ar1 median": "AR(1) med", "complex": "cplx PSD", "coherence": "coherence"}[kind]
                print("%-10s %-7s %7d%% %6d %8.1f %8.4f %8.4f  %s" % (name, window, round(100 * noverlap / NPERSEG),
                                                                     frames, nu, share, edges, mark))
                sys.stdout.flush()
                if target and not ok:
                    missed.append((kind, window, frames, share))
    print("(%.0f s)" % (time.perf_counter() - start))
    if missed:
        print("MISSED: %d case(s) outside %g +- %g" % (len(missed), args.level, TOLERANCE))
        return 1
    print("every target met: %g +- %g" % (args.level, TOLERANCE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
