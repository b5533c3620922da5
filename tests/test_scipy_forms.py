"""The one-call functions take SciPy's argument forms and give SciPy's
dtypes: nperseg, noverlap, nfft and axis as SciPy's int() reads them, NumPy
booleans and strings as SciPy reads them, float32 results for float32 input,
a real csd(x, x); SciPy's own checks raise SciPy's exceptions, and what the
matrix lacks is refused naming the argument and the rule."""

import re
import warnings

import numpy
import pytest
import scipy.signal

from tarvex_welch import coherence, csd, csd_matrix, welch
from test_welch import relative


def pair(n=500, dtype=numpy.float64, seed=1):
    rng = numpy.random.default_rng(seed)
    x = rng.standard_normal(n) * 100 + 3
    y = 0.7 * numpy.roll(x, 3) + 50 * rng.standard_normal(n)
    return x.astype(dtype), y.astype(dtype)


# Each function as one call on (module, x, y, options); "csd(x, x)" passes
# the very same array twice, which SciPy answers with a real spectrum.
CALLS = {
    "csd": lambda m, x, y, **kw: m.csd(x, y, **kw),
    "csd(x, x)": lambda m, x, y, **kw: m.csd(x, x, **kw),
    "welch": lambda m, x, y, **kw: m.welch(x, **kw),
    "coherence": lambda m, x, y, **kw: m.coherence(x, y, **kw),
    "csd_matrix": lambda m, x, y, **kw: (csd_matrix(numpy.stack([x, y]), **kw) if m is None else
                                         m.csd(numpy.stack([x, y])[:, None], numpy.stack([x, y])[None], **kw)),
}
OURS = type("ours", (), {"csd": staticmethod(csd), "welch": staticmethod(welch),
                         "coherence": staticmethod(coherence)})


def call(name, scipy_side, x, y, **kw):
    module = scipy.signal if scipy_side else (None if name == "csd_matrix" else OURS)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return CALLS[name](module, x, y, **kw)


# (our form, the plain form SciPy is given where a SciPy release refuses ours)
FORMS = [
    (dict(nperseg=2 * 50.0), None),                          # the fs-times-seconds idiom
    (dict(nperseg=100.7), None),                             # int() truncates
    (dict(nperseg=numpy.float32(100)), None),
    (dict(nperseg=numpy.int16(100)), None),
    (dict(nperseg="100"), None),
    (dict(nperseg=100, noverlap=30.0), None),
    (dict(nperseg=100, noverlap=numpy.float64(-20.5)), None),  # gaps between frames
    (dict(nperseg=100, nfft=100.0), None),
    (dict(nperseg=100, nfft=numpy.int64(100)), None),
    (dict(nperseg=100, nfft=numpy.float32(160.5)), None),   # frames zero-padded
    (dict(axis=-1.0), None),
    (dict(axis=numpy.int64(-1)), None),
    (dict(return_onesided=numpy.True_), None),
    (dict(return_onesided=2), None),                          # read by its truth
    (dict(scaling=numpy.str_("spectrum")), None),
    (dict(detrend=numpy.False_), dict(detrend=False)),        # SciPy 1.17 refuses NumPy's False
    (dict(nperseg=400, noverlap=0, average="median"), None),  # one frame: no average to take
    (dict(nperseg=400, noverlap=0, average="other"), None),
]
ONLY_CROSS = {"return_onesided", "scaling", "average"}  # what coherence does not take


@pytest.mark.parametrize("name", sorted(CALLS))
@pytest.mark.parametrize("form, plain", FORMS, ids=lambda v: None if v is None else repr(v))
def test_scipy_argument_forms_give_scipy_results(name, form, plain):
    if name == "coherence" and ONLY_CROSS & set(form):
        pytest.skip("coherence takes no %s" % "/".join(sorted(ONLY_CROSS & set(form))))
    x, y = pair()
    f0, p0 = call(name, True, x, y, **(plain or form))
    f, p = call(name, False, x, y, **form)
    assert numpy.array_equal(f, f0)
    assert p.shape == p0.shape and p.dtype == p0.dtype
    assert relative(p, p0) <= 1e-12


DTYPES = [("float32",) * 2, ("float64",) * 2, ("float16",) * 2, ("int16",) * 2, ("int32",) * 2, ("uint8",) * 2,
          ("float32", "float64"), ("float32", "int16"), ("int32", "float32"), ("float64", "int8"),
          ("complex64",) * 2, ("complex128",) * 2, ("complex64", "float32"), ("complex64", "float64")]


@pytest.mark.parametrize("name", sorted(CALLS))
@pytest.mark.parametrize("dtypes", DTYPES, ids="-".join)
def test_results_have_scipys_dtypes(name, dtypes):
    if "complex" in dtypes[0] and name == "csd_matrix":
        pytest.skip("the matrix takes real channels")
    if ("complex" in dtypes[0]) != ("complex" in dtypes[1]) and name == "coherence":
        pytest.skip("SciPy's coherence of a complex and a real signal fails: two- and one-sided spectra")
    x, _ = pair(dtype=dtypes[0])
    _, y = pair(dtype=dtypes[1])
    kw = dict(nperseg=64)
    _, p0 = call(name, True, x, y, **kw)
    f, p = call(name, False, x, y, **kw)
    assert p.shape == p0.shape and p.dtype == p0.dtype, (p.dtype, p0.dtype)
    # Computed in float64 and rounded once at the end: as SciPy's on the
    # float64 values of the input, to the result's own precision.
    widest = [numpy.complex128 if a.dtype.kind == "c" else numpy.float64 for a in (x, y)]
    _, wide = call(name, True, x.astype(widest[0]), y.astype(widest[1]), **kw)
    bound = 1e-12 if p.real.dtype.itemsize >= 8 else 4 * numpy.finfo(p.real.dtype).eps
    assert relative(p.astype(wide.dtype), wide) <= bound


def test_csd_of_one_array_with_itself_is_real_and_empty_input_is_float64():
    x, _ = pair(dtype=numpy.float32)
    f0, p0 = scipy.signal.csd(x, x, nperseg=64)
    f, p = csd(x, x, nperseg=64)
    assert p.dtype == p0.dtype == numpy.float32 and relative(p, p0) <= 1e-5
    # Equal values in two arrays are not the same data: complex, as in SciPy.
    assert csd(x, x.copy(), nperseg=64)[1].dtype == scipy.signal.csd(x, x.copy(), nperseg=64)[1].dtype
    for ours, theirs in ((csd(x[:0], x[:0]), scipy.signal.csd(x[:0], x[:0])), (welch([]), scipy.signal.welch([]))):
        assert [a.dtype for a in ours] == [a.dtype for a in theirs] and ours[1].shape == theirs[1].shape


# SciPy's own checks: SciPy's exception type, and the newest SciPy's text
# (which its tests match), wherever the check fires first.
SCIPY_CHECKS = [
    (dict(nperseg=0), ValueError, r"^Parameter nperseg=0 is not a positive integer!$"),
    (dict(nperseg=-3.5), ValueError, r"^Parameter nperseg=-3 is not a positive integer!$"),
    (dict(nperseg=8, noverlap=8.0), ValueError, r"^noverlap=8 must be less than nperseg=8!$"),
    (dict(noverlap=300), ValueError, r"^noverlap=300 must be less than nperseg=256!$"),
    (dict(nperseg=4, nfft=3), ValueError, r"^nfft=3 must be greater than or equal to nperseg=4!$"),
    (dict(scaling="psd"), ValueError, r"^Parameter scaling='psd' not in \{'spectrum': 'magnitude', "
                                      r"'density': 'psd'\}!$"),
    (dict(average="mode"), ValueError, r"^Parameter average='mode' must be 'median' or 'mean'!$"),
    (dict(nperseg=float("nan")), ValueError, r"^nperseg=nan: cannot convert float NaN to integer$"),
    (dict(nfft=float("inf")), OverflowError, r"^nfft=inf: cannot convert float infinity to integer$"),
    (dict(noverlap=[1]), TypeError, r"^noverlap=\[1\]: int\(\) argument must be"),
    (dict(axis="last"), ValueError, r"^axis='last': invalid literal for int\(\)"),
]


@pytest.mark.parametrize("name", ["csd", "welch", "csd_matrix"])
@pytest.mark.parametrize("kwargs, error, message", SCIPY_CHECKS, ids=lambda v: repr(v) if isinstance(v, dict) else "")
def test_scipys_checks_raise_scipys_errors(name, kwargs, error, message):
    x, y = pair()
    with pytest.raises(error):
        call(name, True, x, y, **kwargs)
    with pytest.raises(error, match=message):
        call(name, False, x, y, **kwargs)


X2 = numpy.stack(pair())
# What the matrix lacks: refused naming the argument and the rule, and
# pointing only to a SciPy function that exists.
LACKS = [
    (csd_matrix, (X2,), dict(detrend=scipy.signal.detrend), ValueError,
     r"^csd_matrix: a callable detrend \(the matrix detrends by .*\(scipy\.signal\.csd\(X\[:, None\], X\[None\]\) "
     r"computes it\)$"),
    (csd_matrix, (X2,), dict(average="median"), ValueError, r"^csd_matrix: average='median' \(the matrix is the mean"),
    (csd_matrix, (X2[None],), {}, ValueError, r"^csd_matrix takes X of shape \(channels, samples\), not 3-dim"),
    (csd_matrix, (X2 + 1j,), {}, TypeError, r"^X must be real, not complex"),
    (csd_matrix, (X2,), dict(axis=2), numpy.AxisError if hasattr(numpy, "AxisError") else ValueError, "axis 2"),
    (welch, (X2[0],), dict(nperseg=100, nfft=128, window=numpy.ones(100), detrend=lambda d: d[:1]), ValueError,
     r"^detrend must return its segments' shape"),
]


@pytest.mark.parametrize("function, args, kwargs, error, message", LACKS,
                         ids=lambda v: v.__name__ if callable(v) and hasattr(v, "__name__") else None)
def test_what_we_lack_is_refused_naming_the_rule(function, args, kwargs, error, message):
    with pytest.raises(error, match=message) as excinfo:
        function(*args, **kwargs)
    text = str(excinfo.value)
    for named in re.findall(r"scipy\.signal\.(\w+)", text):
        assert hasattr(scipy.signal, named), text
    assert "one-dimensional" not in text, text


def test_csd_matrix_takes_the_samples_axis_first_or_last():
    f, p = csd_matrix(X2, nperseg=64, axis=1)
    assert numpy.array_equal(p, csd_matrix(X2, nperseg=64)[1])
    samples_first = numpy.ascontiguousarray(X2.T)
    for axis in (0, -2, numpy.int8(0), 0.0):
        assert numpy.array_equal(csd_matrix(samples_first, nperseg=64, axis=axis)[1], p)
