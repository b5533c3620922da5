"""The one-call functions against scipy.signal over a table: shapes and
axes (n-D, broadcasting, unequal lengths zero-padded) x dtypes x SciPy's
options, comparing values, shapes, dtypes and f; and SciPy's refusals, with
SciPy's exception types and texts.

Values: within 1e-12 relative to the largest of SciPy's, where SciPy
computes in float64.  Where it computes in float32 (float32, complex64 and
16-bit integer input) its own rounding is some 1e-6, so we are compared
with SciPy's result for the same samples in float64, within float32
precision; the dtypes are those of SciPy's float32 result."""

import warnings

import numpy
import pytest
import scipy.signal

import tarvex_welch
from test_welch import relative

N = 1000

# (id, x's shape, y's shape, axis[, transposed]): C-ordered arrays, or the
# transposes of C-ordered ones.
SHAPES = [
    ("1-D", (N,), (N,), -1),
    ("(C,n) axis -1", (3, N), (3, N), -1),
    ("(C,n) axis -1, transposed", (3, N), (3, N), -1, True),
    ("(n,C) axis 0", (N, 3), (N, 3), 0),
    ("3-D axis 1", (2, N, 3), (2, N, 3), 1),
    ("3-D axis -2", (2, N, 3), (2, N, 3), -2),
    ("x (C,n) with y (n,)", (3, N), (N,), -1),
    ("x (n,) with y (C,n)", (N,), (3, N), -1),
    ("(3,1,n) with (1,4,n)", (3, 1, 600), (1, 4, 600), -1),
    ("unequal lengths 1-D", (N,), (700,), -1),
    ("unequal lengths, y shorter than a frame", (N,), (200,), -1),
    ("unequal lengths (n,C) axis 0", (700, 3), (N, 3), 0),
    ("unequal lengths 3-D axis 1", (2, N, 3), (2, 700, 3), 1),
]
# Rows that SciPy itself refuses: its coherence takes Pyy with nperseg cut
# to y's length, which no longer matches Pxy's bins (and SciPy cannot pad
# the shorter signal where x and y also broadcast, so no row does both).
SCIPY_FAILS = {("coherence", "unequal lengths, y shorter than a frame")}

DTYPES = ["float32", "float64", "int16", "complex64", "complex128"]


def _minus_first(segments):
    """A detrend that SciPy's named ones are not: each segment less its
    first sample, along the last axis (as SciPy calls it)."""
    return segments - segments[..., :1]


# (id, options), all run on the (n, C) layout along axis 0.
OPTIONS = [
    ("nfft > nperseg", dict(nperseg=100, nfft=256)),
    ("odd nfft > nperseg", dict(nperseg=100, nfft=129)),
    ("two-sided", dict(return_onesided=False)),
    ("two-sided, odd nfft", dict(nperseg=100, nfft=151, return_onesided=False)),
    ("median, even frames", dict(average="median")),
    ("median, odd frames", dict(nperseg=100, average="median")),
    ("median, two-sided, nfft", dict(nperseg=100, nfft=128, average="median", return_onesided=False)),
    ("callable detrend", dict(detrend=_minus_first, nperseg=100)),
    ("SciPy's detrend as a callable", dict(detrend=scipy.signal.detrend)),
    ("scaling spectrum", dict(scaling="spectrum", nperseg=128)),
    ("detrend linear", dict(detrend="linear")),
    ("detrend False", dict(detrend=False)),
    ("fs, tukey, noverlap", dict(fs=250.0, window=("tukey", 0.25), nperseg=128, noverlap=100)),
    ("window array", dict(window=numpy.hamming(90), noverlap=20)),
]

# The calls, on (module, x, y, options); "csd(x, x)" passes the very same
# array twice (SciPy's real auto-spectrum).  welch and csd(x, x) take only x.
CALLS = {
    "welch": lambda m, x, y, **kw: m.welch(x, **kw),
    "csd": lambda m, x, y, **kw: m.csd(x, y, **kw),
    "csd(x, x)": lambda m, x, y, **kw: m.csd(x, x, **kw),
    "coherence": lambda m, x, y, **kw: m.coherence(x, y, **kw),
}
ONE_SIGNAL = {"welch", "csd(x, x)"}
# SciPy's coherence takes neither return_onesided, scaling nor average.
COHERENCE_LACKS = {"return_onesided", "scaling", "average"}


# Ours, computed in float64 and rounded once to float32, is within some 1e-7
# of SciPy's float64 result; SciPy's own float32 results are up to 1e-5 off.
TOLERANCE_32 = 1e-6


def _data(shape, axis, dtype, seed, transposed=False):
    """A C-ordered signal of `shape` whose samples run along `axis`, with a
    linear trend along them (so that the detrends differ); or, transposed,
    the transpose of a C-ordered array (the samples read with a stride)."""
    if transposed:
        return _data(shape[::-1], -1 - axis % len(shape), dtype, seed).T
    rng = numpy.random.default_rng(seed)
    trend = numpy.linspace(0, 2, shape[axis]).reshape([-1 if i == axis % len(shape) else 1 for i in range(len(shape))])
    x = rng.standard_normal(shape) * 3 + 1 + trend
    if dtype.startswith("complex"):
        x = x + 1j * rng.standard_normal(shape)
    if dtype == "int16":
        x = numpy.round(x * 1000)
    return x.astype(dtype)


def _wide(a):
    """a in the dtype in which SciPy computes in float64."""
    return a.astype(numpy.complex128 if a.dtype.kind == "c" else numpy.float64)


def _quiet(function, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return function(*args, **kwargs)


def check_against_scipy(name, x, y, **kwargs):
    """Our (f, P) of the call `name` on x and y against SciPy's: shapes and
    dtypes as SciPy gives them for x and y, values as SciPy computes them
    (in float64 where it computes in float32)."""
    call = CALLS[name]
    f, p = _quiet(call, tarvex_welch, x, y, **kwargs)
    f0, p0 = _quiet(call, scipy.signal, x, y, **kwargs)
    assert (f.shape, p.shape) == (f0.shape, p0.shape)
    assert (f.dtype, p.dtype) == (f0.dtype, p0.dtype)
    if p0.dtype in (numpy.float64, numpy.complex128):
        tolerance, f1, p1 = 1e-12, f0, p0
    else:
        # The same samples in float64 (float32 and int16 are exact there).
        tolerance, (f1, p1) = TOLERANCE_32, _quiet(call, scipy.signal, _wide(x), _wide(y), **kwargs)
    assert relative(f, f1) <= 1e-12
    assert relative(p, p1) <= tolerance


SHAPE_ROWS = [pytest.param(name, case, id="%s-%s" % (name, case[0]))
              for name in CALLS for case in SHAPES
              if (name not in ONE_SIGNAL or case[1] == case[2]) and (name, case[0]) not in SCIPY_FAILS]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name, case", SHAPE_ROWS)
def test_shapes_and_axes_as_scipy(name, case, dtype):
    _, xshape, yshape, axis, *transposed = case
    x = _data(xshape, axis, dtype, 1, *transposed)
    y = _data(yshape, axis, dtype, 2, *transposed)
    check_against_scipy(name, x, y, axis=axis)


OPTION_ROWS = [pytest.param(name, options, id="%s-%s" % (name, label))
               for name in CALLS for label, options in OPTIONS
               if name != "coherence" or not COHERENCE_LACKS & set(options)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name, options", OPTION_ROWS)
def test_options_as_scipy(name, options, dtype):
    x = _data((N, 3), 0, dtype, 1)
    y = _data((N, 3), 0, dtype, 2)
    check_against_scipy(name, x, y, axis=0, **options)


# SciPy's refusals: each check raises ValueError, with one of SciPy's texts
# for it (SciPy 1.10's or the newest; the window's texts differ between
# them, and the newest names ShortTimeFFT's internals).  Run on n-D input,
# the channels along axis -1 or 0.
X = numpy.ones((3, 64))
REFUSALS = [
    ("nperseg < 1", (X, X), dict(nperseg=0),
     ["Parameter nperseg=0 is not a positive integer!", "nperseg must be a positive integer"]),
    ("noverlap >= nperseg", (X.T, X.T), dict(nperseg=8, noverlap=8, axis=0),
     ["noverlap=8 must be less than nperseg=8!", "noverlap must be less than nperseg."]),
    ("nfft < nperseg", (X, X), dict(nperseg=8, nfft=4),
     ["nfft=4 must be greater than or equal to nperseg=8!", "nfft must be greater than or equal to nperseg."]),
    ("window not 1-D", (X, X), dict(window=numpy.ones((2, 8))),
     ["window must be 1-D", "Parameter win must be 1d, but win.shape=(2, 8)!"]),
    ("window longer than the input", (X.T, X.T), dict(window=numpy.ones(65), axis=0),
     ["window is longer than input signal",
      "Invalid Parameter p0=0, p1=0, i.e., self.p_min=0 <= p0 < p1 <= p_max=3 does not hold for signal length n=64!"]),
    ("window other than nperseg", (X, X), dict(window=numpy.ones(8), nperseg=4),
     ["value specified for nperseg is different from length of window", "nperseg=4 does not equal len(win)=8"]),
    ("shapes that do not broadcast", (X, numpy.ones((2, 64))), {}, ["x and y cannot be broadcast together."]),
    ("shapes that do not broadcast, SciPy's case", (numpy.ones((1, 8, 1)), numpy.ones((2, 8))), dict(nperseg=4),
     ["x and y cannot be broadcast together."]),
]
REFUSAL_ROWS = [pytest.param(name, args, kwargs, texts, id="%s-%s" % (name, label))
                for name in CALLS for label, args, kwargs, texts in REFUSALS
                if not (name in ONE_SIGNAL and args[0].shape != args[1].shape)]


@pytest.mark.parametrize("name, args, kwargs, texts", REFUSAL_ROWS)
def test_scipys_refusals(name, args, kwargs, texts):
    for module in (scipy.signal, tarvex_welch):  # SciPy first: the table holds its texts
        with pytest.raises(ValueError) as excinfo:
            _quiet(CALLS[name], module, *args, **kwargs)
        assert type(excinfo.value) is ValueError and str(excinfo.value) in texts, (module.__name__, excinfo.value)
