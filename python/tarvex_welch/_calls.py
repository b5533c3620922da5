"""The one-call functions `csd`, `welch`, `coherence` and `csd_matrix`, in
SciPy's terms: the same parameters, in the same order, as scipy.signal's,
and the same results, in SciPy's shapes and dtypes, for input of any shape
along any axis: x and y broadcast against each other over every other axis
(the shorter zero-padded along `axis`), complex input and two-sided
spectra, frames zero-padded to nfft, the median average and a callable
detrend.  They take the argument forms that SciPy takes (nperseg, noverlap,
nfft and axis as int() reads them: a float such as 2 * 250.0, a NumPy
scalar; flags by their truth, numpy.True_ too), and SciPy's own checks
raise SciPy's exceptions with its texts.

Each call feeds one accumulator (`WelchChannels`; `Welch` for a plain pair
of one-dimensional signals, `WelchMatrix` for `csd_matrix`) with the input
as it lies: the samples' axis moved last is a view, read in place in its
own dtype and strides, so a recording far larger than memory (a memory map
of any dtype) costs a few MiB beyond its own pages, and one feed does the
whole of it.  `progress=True` shows a tqdm bar.
`workers` is as for the accumulators: as scipy.fft takes it, a call running
on at most the cores that this process may use."""

# The names this module imports are not its exports: without this line,
# older mypy releases take them as exported, and stubtest checks them too.
# mypy: no-implicit-reexport
from __future__ import annotations

import math
import sys
import threading
import warnings
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Iterator,
    List,
    Literal,
    NoReturn,
    Optional,
    Sequence,
    Tuple,
    Union,
    cast,
)

import numpy

from ._confidence import Confidence, _level
from ._confidence import interval as _interval
from ._core import Welch, WelchChannels, WelchMatrix
from ._framing import Framing

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._core import _Complex, _Detrend, _Floats, _Scaling
    from ._framing import _Window

    # The detrend arguments of scipy.signal: a name, False or None, or a
    # function of an array of segments.
    _DetrendArg = Union[Literal["constant", "linear", False], None, Callable[[Any], Any]]

# What one batch of segments for a callable detrend holds, counted as
# float64 samples of every channel: it bounds the memory of those calls.
_BLOCK_BYTES = 1 << 21
# The number of feeds a call with progress=True makes, so that its bar moves.
_PROGRESS_STEPS = 40


class _Rate(float):
    """fs's default: 1.0, as SciPy's, but an object of its own, so that a
    DataArray's rate comes from its time coordinate unless fs is given,
    which `fs is _FS` tells.  (A default written 1.0 would not do: a 1.0
    that the caller writes can be the very same object, as the interpreter
    may share equal constants between code objects, as the free-threaded
    build does.)"""

    __slots__ = ()


_FS: float = _Rate(1.0)


def csd(x: ArrayLike, y: ArrayLike, fs: float = _FS, window: _Window = "hann", nperseg: Optional[int] = None,
        noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
        return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1, average: str = "mean", *,
        workers: int = 1, progress: bool = False, dim: Optional[str] = None) -> Tuple[_Floats, _Complex]:
    """(f, Pxy) as `scipy.signal.csd(x, y, ...)` gives them.

    x, y: the signals, of any shape, with their samples along `axis`; the
        other axes broadcast against each other as NumPy broadcasts them, and
        the shorter signal is taken as padded with zeros along `axis`.  Any
        real or complex dtype, read in place (memory maps too).
    fs: the sampling rate.
    window: a name or tuple for scipy.signal.get_window, or the window's
        samples (whose length is then nperseg).
    nperseg: the frame length (256 when None; shortened, with a warning, to
        a shorter input).  noverlap: the samples that frames share
        (nperseg // 2 when None; a negative one leaves gaps).  nfft: the
        transform length, >= nperseg: frames are zero-padded to it.
    detrend: "constant", "linear", False or None, or a function that takes
        an array of segments (along its last axis) and returns them
        detrended, called as the installed SciPy calls it (on a batch of
        frames at a time, in float64 or complex128), with the interpreter
        lock held; the window, transform and sums stay on the engine.
    return_onesided: one-sided spectra of real input (two-sided, in
        numpy.fft.fftfreq order, when false or for complex input).
    scaling: "density" (V**2/Hz) or "spectrum" (V**2).
    axis: the samples' axis of x and y (negative too); the frequencies take
        its place in the result.
    average: "mean" (constant memory) or "median" (SciPy's median of the
        frames' periodograms, real and imaginary parts apart, over its bias:
        this keeps every frame's products, so its memory grows with the
        frames, as SciPy's does, but stays below SciPy's peak).
    workers: threads, as scipy.fft takes them (a count, or -1 for every
        core).  progress: show a tqdm bar (the `progress` extra).
    dim: the time dimension of xarray DataArrays x and y ("time" when
        None), whose rate comes from its coordinate unless fs is given; the
        result is then a DataArray (a `frequency` coordinate, the other
        dimensions kept, units and the set-up in attrs).  Dask arrays (and
        Dask-backed DataArrays) give lazy results, a task per time chunk.

    Pxy is numpy.result_type(x, y, numpy.complex64): complex64 for float32,
    float16 and integers of up to 16 bits, complex128 for float64 and wider;
    real (float32 or float64) where y is the very object x, as in SciPy.
    The sums are float64 whatever the input."""
    if dim is not None or _elsewhere(x, y):
        return _hand_over("csd", (x, y), fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                          axis, average, workers, progress, dim=dim)
    same = y is x  # SciPy's csd(x, x): the real auto-spectrum
    xa = _array(x, "x")
    ya = xa if same else _array(y, "y")
    f, p, dtype, _ = _spectra(xa, ya, same, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                              axis, average, workers, progress, "csd")
    return f, _cast(p, dtype)


def welch(x: ArrayLike, fs: float = _FS, window: _Window = "hann", nperseg: Optional[int] = None,
          noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
          return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1, average: str = "mean", *,
          workers: int = 1, progress: bool = False, dim: Optional[str] = None,
          confidence: Optional[float] = None) -> Tuple[_Floats, _Floats]:
    """(f, Pxx) as `scipy.signal.welch(x, ...)` gives them: the power
    spectrum of each signal of x (any shape, its samples along `axis`, which
    the frequencies take in the result), one product per bin per signal.

    The parameters are csd's (x for x and y): fs, window, nperseg, noverlap,
    nfft, detrend, return_onesided, scaling, axis, average, workers,
    progress and dim (DataArrays and Dask arrays as for csd).  Pxx is
    float32 for float32, float16, complex64 and integers of up to 16 bits,
    float64 otherwise.

    confidence: a level in (0, 1), e.g. 0.95, or None (the default).  When
    given, the result is a `Confidence`, which unpacks as (f, Pxx) too and
    holds `lower` and `upper` (of Pxx's shape: chi-squared bounds of the
    true spectrum) and `dof` (each bin's equivalent degrees of freedom),
    as `tarvex_welch.confidence` computes them (NumPy input only)."""
    if dim is not None or _elsewhere(x):
        if confidence is not None:
            _no_interval("welch")
        return _hand_over("welch", (x,), fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                          axis, average, workers, progress, dim=dim)
    xa = _array(x, "x")
    level = None if confidence is None else _level(confidence)
    f, p, dtype, made = _spectra(xa, xa, True, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                                 scaling, axis, average, workers, progress, "welch")
    if level is None:
        return f, _cast(p, dtype)
    return _with_interval(f, _cast(p, dtype), made, level, "welch", axis)


def coherence(x: ArrayLike, y: ArrayLike, fs: float = _FS, window: _Window = "hann",
              nperseg: Optional[int] = None, noverlap: Optional[int] = None, nfft: Optional[int] = None,
              detrend: _DetrendArg = "constant", axis: int = -1, *, workers: int = 1,
              progress: bool = False, dim: Optional[str] = None,
              confidence: Optional[float] = None) -> Tuple[_Floats, _Floats]:
    """(f, Cxy) as `scipy.signal.coherence(x, y, ...)` gives them:
    |Pxy|**2 / (Pxx Pyy) from the mean one-sided densities.

    The parameters are csd's: x and y (broadcast over every axis but
    `axis`), fs, window, nperseg, noverlap, nfft, detrend, axis, workers,
    progress and dim (DataArrays and Dask arrays as for csd).  As SciPy
    computes it, Pxx and Pyy of signals of unequal lengths are each from its
    own signal at its own length, Pxy from the pair with the shorter padded.
    Cxy is float32 where both are float32, float16, complex64 or integers of
    up to 16 bits, float64 otherwise.

    confidence: a level in (0, 1), e.g. 0.95, or None (the default).  When
    given, the result is a `Confidence`, which unpacks as (f, Cxy) too and
    holds `lower` and `upper` (of Cxy's shape, in [0, 1]: bounds of the true
    coherence by Fisher's z-transform with its bias) and `dof`, as
    `tarvex_welch.confidence` computes them; x and y must then have the
    same length along `axis` (NumPy input only)."""
    if dim is not None or _elsewhere(x, y):
        if confidence is not None:
            _no_interval("coherence")
        return _hand_over("coherence", (x, y), fs, window, nperseg, noverlap, nfft, detrend, axis, workers,
                          progress, dim=dim)
    xa, ya = _array(x, "x"), _array(y, "y")
    level = None if confidence is None else _level(confidence)
    dtype = _real_of(_result_type(xa, ya))
    axis = _int(axis, "axis")
    xm, ym = numpy.moveaxis(xa, axis, -1), numpy.moveaxis(ya, axis, -1)
    if level is not None and xa.size and ya.size and xm.shape[-1] != ym.shape[-1]:
        raise ValueError("coherence(confidence=...) needs x and y of the same length along axis, not %d and %d"
                         % (xm.shape[-1], ym.shape[-1]))
    if xa.size and ya.size and xm.shape[-1] == ym.shape[-1]:
        outer = _outer(xm, ym)
        setup = _setup(xm.shape[-1], fs, window, nperseg, noverlap, nfft, detrend, True, "density", "mean",
                       xa.dtype.kind == "c" or ya.dtype.kind == "c", axis, "coherence", stacklevel=3)
        acc = _accumulate([xm, ym], _pairs(xm, ym, outer), setup, workers, progress)
        f, c = acc.coherence()
        cxy = _cast(numpy.moveaxis(c.reshape(outer + c.shape[-1:]), -1, axis), dtype)
        if level is None:
            return f, cxy
        return _with_interval(f, cxy, (setup, acc), level, "coherence", axis)
    # As SciPy computes it: three estimates, broadcast against each other.
    f, pxx, _, _ = _spectra(xa, xa, True, fs, window, nperseg, noverlap, nfft, detrend, True, "density", axis,
                            "mean", workers, progress, "coherence")
    _, pyy, _, _ = _spectra(ya, ya, True, fs, window, nperseg, noverlap, nfft, detrend, True, "density", axis,
                            "mean", workers, progress, "coherence")
    _, pxy, _, _ = _spectra(xa, ya, False, fs, window, nperseg, noverlap, nfft, detrend, True, "density", axis,
                            "mean", workers, progress, "coherence")
    cxy = _cast(numpy.abs(pxy) ** 2 / pxx / pyy, dtype)
    if level is None:
        return f, cxy
    return _with_interval(f, cxy, None, level, "coherence", axis)


def csd_matrix(X: ArrayLike, fs: float = _FS, window: _Window = "hann", nperseg: Optional[int] = None,
               noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
               return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1,
               average: str = "mean", *, workers: int = 1,
               progress: bool = False, dim: Optional[str] = None) -> Tuple[_Floats, _Complex]:
    """(f, P) of the C channels of X: P[i, j] is `scipy.signal.csd(X[i],
    X[j], ...)` (of the channels i and j), P of shape (C, C, Nout) whatever
    the axis, in the dtype that csd gives for X.

    X: real, of shape (C, n) with axis=-1 (or 1), or (n, C) with axis=0 (or
    -2), as files and pandas store recordings: read in place either way.
    fs, window, nperseg, noverlap, nfft (frames zero-padded to it), detrend,
    scaling, return_onesided (two-sided spectra in numpy.fft.fftfreq order),
    workers, progress and dim are csd's (a DataArray's matrix has the axes
    "channel" and "channel_" for a channels' dimension "channel").  The matrix is the mean over frames of
    real channels: complex X, average="median" over two or more frames and a
    callable detrend are refused saying so (csd with the channels broadcast
    against each other, scipy.signal.csd(X[:, None], X[None]), computes
    those)."""
    if dim is not None or _elsewhere(X):
        return _hand_over("csd_matrix", (X,), fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                          scaling, axis, average, workers, progress, dim=dim)
    X = numpy.asarray(X)
    if X.ndim != 2:
        raise ValueError("csd_matrix takes X of shape (channels, samples), not %d-dimensional input "
                         "(or of shape (samples, channels), with axis=0)" % X.ndim)
    if X.dtype.kind == "c":
        raise TypeError("X must be real, not complex (dtype %s): csd_matrix gives the one-sided spectra of real "
                        "channels (scipy.signal.csd(X[:, None], X[None]) computes two-sided ones)" % X.dtype)
    _numbers(X, "X")
    rows = numpy.moveaxis(X, _int(axis, "axis"), -1)  # X.T for axis 0: a view
    channels, n = rows.shape
    if n == 0:
        return _empty(), cast("_Complex", numpy.empty((channels, channels, 0)))
    setup = _setup(n, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, average, False, -1,
                   "csd_matrix", stacklevel=3)
    acc = WelchMatrix(setup.framing, channels, _detrend(detrend), workers, onesided=setup.onesided)
    _feed(acc, [rows], n, progress)
    f, p = acc.csd(scaling)
    del acc  # its sums, before a cast to a narrower dtype copies P
    return f, _cast(p, _result_type(X))




# Dask arrays and DataArrays: their own modules, imported only for them -------

def _elsewhere(*arrays: Any) -> bool:
    """Whether an input is a DataArray or a Dask array: neither can be one
    unless its package is imported already."""
    xarray, dask = sys.modules.get("xarray"), sys.modules.get("dask.array")
    return any((xarray is not None and isinstance(a, xarray.DataArray)) or
               (dask is not None and isinstance(a, dask.Array)) for a in arrays)


def _hand_over(call: str, arrays: Tuple[Any, ...], *args: Any, dim: Optional[str]) -> Any:
    xarray = sys.modules.get("xarray")
    if xarray is not None and any(isinstance(a, xarray.DataArray) for a in arrays):
        from . import _xarray

        return getattr(_xarray, call)(*arrays, *args, dim=dim, stacklevel=4)
    if dim is not None:
        raise TypeError("dim=%r names the time dimension of an xarray DataArray: the samples of other input "
                        "lie along axis" % (dim,))
    from . import _dask

    return getattr(_dask, call)(*arrays, *args, stacklevel=4)


# The estimates ---------------------------------------------------------------

def _spectra(x: NDArray[Any], y: NDArray[Any], same: bool, fs: float, window: _Window, nperseg: Optional[int],
             noverlap: Optional[int], nfft: Optional[int], detrend: _DetrendArg, return_onesided: bool,
             scaling: _Scaling, axis: int, average: str, workers: int, progress: bool,
             call: str) -> Tuple[_Floats, NDArray[Any], numpy.dtype[Any], Optional[Tuple[_Setup, Any]]]:
    """(f, P, SciPy's dtype of P, (the set-up, the accumulator fed) or None
    for empty input) of csd(x, y) (welch where `same`), P in float64 or
    complex128, in SciPy's shape."""
    axis = _int(axis, "axis")
    xm = numpy.moveaxis(x, axis, -1)
    if same:
        dtype = _real_of(_result_type(x))
        if x.size == 0:  # SciPy's empty results are float64, of the input's shape
            return cast("_Floats", numpy.empty(x.shape)), numpy.empty(x.shape), dtype, None
        setup = _setup(xm.shape[-1], fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                       average, x.dtype.kind == "c", axis, call)
        acc = _accumulate([xm], None, setup, workers, progress)
        f, p = acc.welch(scaling)
        return f, numpy.moveaxis(p.reshape(xm.shape[:-1] + p.shape[-1:]), -1, axis), dtype, (setup, acc)
    ym = numpy.moveaxis(y, axis, -1)
    outer = _outer(xm, ym)
    if x.size == 0 or y.size == 0:
        empty = numpy.moveaxis(numpy.empty(outer + (min(xm.shape[-1], ym.shape[-1]),)), -1, axis)
        return cast("_Floats", empty), empty, _result_type(x, y), None
    setup = _setup(max(xm.shape[-1], ym.shape[-1]), fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                   scaling, average, x.dtype.kind == "c" or y.dtype.kind == "c", axis, call)
    acc = _accumulate([xm, ym], _pairs(xm, ym, outer), setup, workers, progress)
    f, p = acc.csd(scaling)
    return f, numpy.moveaxis(p.reshape(outer + p.shape[-1:]), -1, axis), _result_type(x, y), (setup, acc)


def _with_interval(f: _Floats, value: NDArray[Any], made: Optional[Tuple[_Setup, Any]], level: float,
                   estimate: str, axis: int) -> Confidence:
    """The Confidence of a one-call estimate, of the set-up's own framing (a
    callable detrend feeds its frames one after another, as if they did
    not overlap)."""
    if made is None:  # empty input: empty bounds
        return Confidence(f, value, value.copy(), value.copy(), _empty(), level)
    setup, acc = made
    framing = setup.framing
    shape = _Shape(framing.window, framing.Nstep, framing.nfft, setup.onesided, setup.complex, setup.average)
    return _interval(shape, acc.frames, f, value, level, estimate, axis)


class _Shape:
    """What the degrees of freedom read of a set-up."""

    __slots__ = ("window", "Nstep", "nfft", "onesided", "complex", "average")

    def __init__(self, window: _Floats, nstep: int, nfft: int, onesided: bool, complex: bool, average: str) -> None:
        self.window, self.Nstep, self.nfft = window, nstep, nfft
        self.onesided, self.complex, self.average = onesided, complex, average


def _outer(xm: NDArray[Any], ym: NDArray[Any]) -> Tuple[int, ...]:
    """The broadcast shape of every axis but the samples'."""
    try:
        return tuple(numpy.broadcast_shapes(xm.shape[:-1], ym.shape[:-1]))
    except ValueError as e:
        raise ValueError("x and y cannot be broadcast together.") from e


def _pairs(xm: NDArray[Any], ym: NDArray[Any], outer: Tuple[int, ...]) -> List[Tuple[int, int]]:
    """The pairs (row of x, row of y) of the broadcast result, in C order,
    as indices into the channels fed: x's rows, then y's."""
    rows = math.prod(xm.shape[:-1])
    ix = numpy.broadcast_to(numpy.arange(rows).reshape(xm.shape[:-1]), outer).ravel()
    iy = numpy.broadcast_to(numpy.arange(rows, rows + math.prod(ym.shape[:-1])).reshape(ym.shape[:-1]),
                            outer).ravel()
    return list(zip(ix.tolist(), iy.tolist()))


class _Setup:
    """What SciPy's arguments come to: the framing, the accumulator's
    options, and the callable detrend if there is one."""

    __slots__ = ("framing", "n", "frames", "onesided", "complex", "average", "detrend", "function", "axis")

    def __init__(self, framing: Framing, n: int, frames: int, onesided: bool, complex: bool,
                 average: Literal["mean", "median"], detrend: _DetrendArg, axis: int) -> None:
        self.framing = framing
        self.n = n
        self.frames = frames
        self.onesided = onesided
        self.complex = complex
        self.average = average
        self.function: Optional[Callable[[Any], Any]] = detrend if callable(detrend) else None
        self.detrend: _Detrend = False if callable(detrend) else _detrend(detrend)
        self.axis = axis  # as given: SciPy's older detrend wrapper reads it so


def _accumulate(arrays: List[NDArray[Any]], pairs: Optional[Sequence[Tuple[int, int]]], setup: _Setup,
                workers: int, progress: bool) -> Any:
    """An accumulator (WelchChannels, or Welch for one real pair) fed with
    the channels of `arrays` (each of shape (..., length), samples last), the
    shorter ones zero-padded to setup.n."""
    channels = sum(math.prod(a.shape[:-1]) for a in arrays)
    framing = setup.framing
    if setup.function is not None:
        # The segments come detrended, one after another: frames that
        # neither overlap nor leave gaps, on the same window and transform.
        framing = Framing(framing.NFT, 0, framing.rate, framing.window, nfft=framing.nfft)
    if pairs == [(0, 1)] and arrays[0].ndim == arrays[1].ndim == 1 and setup.onesided and not setup.complex \
            and setup.average == "mean" and setup.function is None:
        # One real pair: Welch's reduction, fused with the transform, is the faster.
        acc: Any = Welch(framing, setup.detrend, workers)
    else:
        acc = WelchChannels(framing, channels, pairs, setup.detrend, workers, onesided=setup.onesided,
                            complex=setup.complex, average=setup.average)
    if setup.function is None:
        _feed(acc, arrays, setup.n, progress)
    else:
        _feed_detrended(acc, arrays, setup, progress)
    return acc


# Checks ----------------------------------------------------------------------

def _refuse(call: str, what: str) -> NoReturn:
    # scipy.signal has no csd_matrix: its csd computes every pair at once
    # when given the channels broadcast against each other.
    raise ValueError("%s: %s is not supported here (scipy.signal.csd(X[:, None], X[None]) computes it)"
                     % (call, what))


def _no_interval(call: str) -> NoReturn:
    # The intervals are computed from one accumulator at the end; the lazy
    # results of Dask arrays and DataArrays are merged on the cluster.
    raise ValueError("%s: confidence= takes NumPy input (array-likes); not a Dask array or an xarray DataArray"
                     % call)


def _int(value: Any, name: str) -> int:
    """int(value), as SciPy reads nperseg, noverlap, nfft and axis (a float
    such as 2 * 250.0 truncated, a NumPy scalar, a numeric string); what
    int() refuses is refused with int()'s exception, naming the argument."""
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError) as e:
        raise type(e)("%s=%r: %s" % (name, value, e)) from None


def _setup(n: int, fs: float, window: _Window, nperseg: Optional[int], noverlap: Optional[int],
           nfft: Optional[int], detrend: _DetrendArg, return_onesided: bool, scaling: str, average: str,
           complex_input: bool, axis: int, call: str, stacklevel: int = 4) -> _Setup:
    """The set-up that SciPy would use on n > 0 samples.  SciPy's own checks
    come first, in SciPy's order, with its exception types and texts;
    stacklevel is that of the public function's caller, seen from here."""
    # As SciPy reads window and nperseg: a named window takes nperseg (256
    # when not given, shortened to the input's length with SciPy's warning);
    # an array gives nperseg its length.
    if isinstance(window, (str, tuple)):
        length = 256 if nperseg is None else _int(nperseg, "nperseg")
        if length < 1:
            raise ValueError("Parameter nperseg=%d is not a positive integer!" % length)
        if length > n:
            category, text = _shortened_text(length, n)
            warnings.warn(text, category, stacklevel=stacklevel)
            length = n
    else:
        samples = numpy.asarray(window)
        if samples.ndim != 1:
            raise ValueError("window must be 1-D")
        if n < samples.shape[0]:
            raise ValueError("window is longer than input signal")
        length = samples.shape[0] if nperseg is None else _int(nperseg, "nperseg")
        if length < 1:
            raise ValueError("Parameter nperseg=%d is not a positive integer!" % length)
        if length != samples.shape[0]:
            raise ValueError("value specified for nperseg is different from length of window")
    points = length if nfft is None else _int(nfft, "nfft")
    if points < length:
        raise ValueError("nfft=%d must be greater than or equal to nperseg=%d!" % (points, length))
    overlap = length // 2 if noverlap is None else _int(noverlap, "noverlap")
    if overlap >= length:
        raise ValueError("noverlap=%d must be less than nperseg=%d!" % (overlap, length))
    scales = {"spectrum": "magnitude", "density": "psd"}
    if not (isinstance(scaling, str) and scaling in scales):
        raise ValueError("Parameter scaling=%r not in %r!" % (scaling, scales))
    # SciPy's frames: (n - noverlap) // hop of them; the average is read
    # only where there are two or more.
    frames = (n - overlap) // (length - overlap)
    mean = frames < 2 or (isinstance(average, str) and average == "mean")
    if not mean and not (isinstance(average, str) and average == "median"):
        raise ValueError("Parameter average=%r must be 'median' or 'mean'!" % (average,))
    onesided = bool(return_onesided)  # read as SciPy reads it, by its truth
    if onesided and complex_input:
        _complex_warning(stacklevel + 1)
        onesided = False
    if call == "csd_matrix":
        if not mean:
            _refuse(call, "average='median' (the matrix is the mean over frames)")
        if callable(detrend):
            _refuse(call, "a callable detrend (the matrix detrends by 'constant', 'linear', False or None)")
    return _Setup(Framing(length, overlap, fs, window, nfft=points), n, frames, onesided, complex_input,
                  "mean" if mean else "median", detrend, axis)


def _detrend(detrend: _DetrendArg) -> _Detrend:
    # NumPy's False is False, as SciPy's `not detrend` takes it.
    if isinstance(detrend, numpy.bool_) and not detrend:
        return False
    return cast("_Detrend", detrend)


def _result_type(*arrays: NDArray[Any]) -> numpy.dtype[Any]:
    """SciPy's dtype of a cross-spectrum of these inputs."""
    return numpy.result_type(*(a.dtype for a in arrays), numpy.complex64)


def _real_of(dtype: numpy.dtype[Any]) -> numpy.dtype[Any]:
    """The real dtype of a complex one (complex64 -> float32)."""
    return numpy.finfo(dtype).dtype


def _cast(result: NDArray[Any], dtype: numpy.dtype[Any]) -> Any:
    """result in SciPy's dtype; SciPy's empty results are float64 whatever
    the input."""
    return result if result.size == 0 else result.astype(dtype, copy=False)


def _numbers(a: NDArray[Any], name: str) -> None:
    if a.dtype.kind not in "biufc":
        raise TypeError("%s must hold real or complex numbers, not dtype %s" % (name, a.dtype))


def _array(x: ArrayLike, name: str) -> NDArray[Any]:
    a = numpy.asarray(x)
    _numbers(a, name)
    return a


def _empty() -> _Floats:
    return numpy.empty(0, dtype=numpy.float64)


# What the installed SciPy does -----------------------------------------------
# SciPy releases differ in things that a result does not show: whether
# complex input with return_onesided=True warns as it switches to two-sided
# spectra, and how a callable detrend is called (on the array of every
# segment, its segments' axis moved to `axis`, or on one segment at a time,
# samples last); one small call of SciPy's csd tells both.  And the text of
# the warning that shortens nperseg to a shorter input, which another small
# call gives (_shortened_text).

_ways_lock = threading.Lock()
_ways: List[Tuple[Optional[Tuple[type, str]], bool]] = []
_shortened: List[Tuple[type, str]] = []

# The nperseg and input length of the call that shows SciPy's text: numbers
# that no other part of the text holds.
_PROBE_NPERSEG, _PROBE_LENGTH = 7919, 7907


def _shortened_text(nperseg: int, n: int) -> Tuple[type, str]:
    """SciPy's warning (category, text) as it shortens nperseg to an input
    of n samples, in the installed release's words."""
    with _ways_lock:
        if not _shortened:
            import scipy.signal  # type: ignore[import-untyped, unused-ignore]

            found: Tuple[type, str] = (UserWarning, "nperseg = {0} is greater than the input length {1}: "
                                                    "using nperseg = {1}")
            try:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    scipy.signal.welch(numpy.zeros(_PROBE_LENGTH), nperseg=_PROBE_NPERSEG, window="boxcar")
                for w in caught:
                    text = str(w.message)
                    if str(_PROBE_NPERSEG) in text and "{" not in text:
                        found = (w.category, text.replace(str(_PROBE_NPERSEG), "{0}")
                                 .replace(str(_PROBE_LENGTH), "{1}"))
                        break
            except Exception:  # our own words, then
                pass
            _shortened.append(found)
    category, text = _shortened[0]
    return category, text.format(nperseg, n)


def _scipy_ways() -> Tuple[Optional[Tuple[type, str]], bool]:
    """(the warning's (category, text) or None, whether detrend takes every
    segment at once) of the installed SciPy."""
    with _ways_lock:
        if not _ways:
            import scipy.signal  # type: ignore[import-untyped, unused-ignore]

            shapes: List[Tuple[int, ...]] = []

            def probe(d: Any) -> Any:
                shapes.append(numpy.shape(d))
                return d

            x = numpy.ones((6, 3), dtype=numpy.complex128)
            warning: Optional[Tuple[type, str]] = None
            try:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    scipy.signal.csd(x, x.copy(), nperseg=2, noverlap=0, window="boxcar", axis=0, detrend=probe)
                for w in caught:
                    if "complex" in str(w.message):
                        warning = (w.category, str(w.message))
                        break
            except Exception:  # the newest releases' ways, then
                pass
            _ways.append((warning, bool(shapes) and len(shapes[0]) == 3))
        return _ways[0]


def _complex_warning(stacklevel: int) -> None:
    warning = _scipy_ways()[0]
    if warning is not None:
        warnings.warn(warning[1], warning[0], stacklevel=stacklevel + 1)


# Feeding ---------------------------------------------------------------------

def _bar(progress: bool, total: int) -> Any:
    if not progress:
        return None
    try:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise ImportError("progress=True needs tqdm: install the 'progress' extra (pip install tarvex[progress])") \
            from None
    return tqdm(total=total, unit="sample", unit_scale=True)


def _spans(n: int, lengths: Sequence[int], progress: bool) -> Iterator[Tuple[int, int]]:
    """(start, stop) over [0, n): one span, or _PROGRESS_STEPS of them with
    progress, split where a signal ends (beyond which it is zeros),
    advancing the bar after each span is fed."""
    edges = {0, n, *lengths}
    bar = _bar(progress, n)
    if bar is not None:
        edges.update(range(0, n, -(-n // _PROGRESS_STEPS)))
    ordered = sorted(e for e in edges if e <= n)
    try:
        for start, stop in zip(ordered, ordered[1:]):
            yield start, stop
            if bar is not None:
                bar.update(stop - start)
    finally:
        if bar is not None:
            bar.close()


def _part(a: NDArray[Any], start: int, stop: int) -> NDArray[Any]:
    """a[..., start:stop], or zeros where a ends before stop (start is then at
    or beyond its end): a broadcast zero, no memory."""
    if stop <= a.shape[-1]:
        return a[..., start:stop]
    return numpy.broadcast_to(numpy.float64(0.0), a.shape[:-1] + (stop - start,))


def _feed(acc: Any, arrays: List[NDArray[Any]], n: int, progress: bool) -> None:
    for start, stop in _spans(n, [a.shape[-1] for a in arrays], progress):
        acc.feed(*(_part(a, start, stop) for a in arrays))


def _segments(a: NDArray[Any], first: int, last: int, nperseg: int, hop: int) -> NDArray[Any]:
    """A new array of the frames first to last - 1 of a (samples last, zeros
    beyond its end), of shape a.shape[:-1] + (last - first, nperseg), in
    float64 or complex128: the detrend is computed in them, as the rest is."""
    start, stop = first * hop, (last - 1) * hop + nperseg
    have = a[..., start:min(stop, a.shape[-1])]
    if have.shape[-1] < stop - start:
        zeros = numpy.zeros(a.shape[:-1] + (stop - start - have.shape[-1],), dtype=a.dtype)
        have = numpy.concatenate([have, zeros], axis=-1)
    frames = numpy.lib.stride_tricks.sliding_window_view(have, nperseg, axis=-1)[..., ::hop, :]
    # A copy: the function's own, whatever it does with it.
    return numpy.array(frames, dtype=numpy.complex128 if a.dtype.kind == "c" else numpy.float64)


def _detrended(function: Callable[[Any], Any], segments: NDArray[Any], axis: int, every: bool) -> NDArray[Any]:
    """function applied to segments (..., frames, nperseg) as the installed
    SciPy applies it: to all of them at once, their samples' axis moved to
    `axis` where that is not -1, or to one segment at a time."""
    if every:
        if axis != -1:
            out = numpy.moveaxis(numpy.asarray(function(numpy.moveaxis(segments, -1, axis))), axis, -1)
        else:
            out = numpy.asarray(function(segments))
    else:
        out = numpy.stack([numpy.asarray(function(segments[..., k, :])) for k in range(segments.shape[-2])],
                          axis=-2)
    if out.shape != segments.shape:
        raise ValueError("detrend must return its segments' shape %r, not %r" % (segments.shape, out.shape))
    return out


def _feed_detrended(acc: Any, arrays: List[NDArray[Any]], setup: _Setup, progress: bool) -> None:
    """Feeds the frames of `arrays` detrended by setup.function, a batch of
    frames at a time, one after another (the accumulator frames them with
    no overlap)."""
    function = cast("Callable[[Any], Any]", setup.function)
    nperseg, hop = setup.framing.NFT, setup.framing.Nstep
    every = _scipy_ways()[1]
    channels = sum(math.prod(a.shape[:-1]) for a in arrays)
    batch = max(1, _BLOCK_BYTES // (8 * max(1, channels) * nperseg))
    bar = _bar(progress, setup.n)
    try:
        for first in range(0, setup.frames, batch):
            last = min(setup.frames, first + batch)
            parts = []
            for a in arrays:
                out = _detrended(function, _segments(a, first, last, nperseg, hop), setup.axis, every)
                parts.append(numpy.ascontiguousarray(out).reshape(out.shape[:-2] + (-1,)))
            acc.feed(*parts)
            if bar is not None:
                # The samples after the last frame's start count with it.
                bar.update((setup.n if last == setup.frames else min(setup.n, last * hop)) -
                           min(setup.n, first * hop))
    finally:
        if bar is not None:
            bar.close()
