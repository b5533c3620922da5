"""The one-call functions `csd`, `welch`, `coherence` and `csd_matrix`, in
SciPy's terms: the same parameters, in the same order, as scipy.signal's,
and the same results, in SciPy's dtypes, for one-dimensional input.  They
take the argument forms that SciPy takes (nperseg, noverlap, nfft and axis
as int() reads them: a float such as 2 * 250.0, a NumPy scalar; flags by
their truth, numpy.True_ too), and SciPy's own checks raise SciPy's
exceptions with its texts.  They feed an accumulator in blocks, so that a
recording far larger than memory (a memory map of any dtype) costs a few MiB
beyond its own pages; `progress=True` shows a tqdm bar.  `workers` is as for
the accumulators: as scipy.fft takes it, a call running on at most the cores
that this process may use.

SciPy's arguments that the accumulators do not serve (nfft > nperseg, the
median average over two or more frames, two-sided spectra, another axis, a
callable detrend) are refused with a ValueError that names the argument and
the rule, never ignored; complex input is a TypeError."""

# The names this module imports are not its exports: without this line,
# older mypy releases take them as exported, and stubtest checks them too.
# mypy: no-implicit-reexport
from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, Literal, NoReturn, Optional, Tuple, Union, cast

import numpy

from ._core import Welch, WelchMatrix
from ._framing import Framing

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._core import _Complex, _Detrend, _Floats, _Scaling
    from ._framing import _Window

    # The detrend arguments of scipy.signal; a callable is refused.
    _DetrendArg = Union[Literal["constant", "linear", False], None, Callable[[Any], Any]]

# The size of one block, counted as if its samples (every channel's together)
# were float64: a block is a slice of the input, read by the engine in the
# input's own type, so this bounds the zero padding and the progress steps.
_BLOCK_BYTES = 1 << 21


def csd(x: ArrayLike, y: ArrayLike, fs: float = 1.0, window: _Window = "hann", nperseg: Optional[int] = None,
        noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
        return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1, average: str = "mean", *,
        workers: int = 1, progress: bool = False) -> Tuple[_Floats, _Complex]:
    """(f, Pxy) as `scipy.signal.csd(x, y, ...)` gives them for one-dimensional
    x and y, in SciPy's dtype, numpy.result_type(x, y, numpy.complex64):
    complex64 for float32, float16 and integers of up to 16 bits, complex128
    for float64 and wider integers; real (float32 or float64) where y is the
    very object x, as in SciPy.  The sums are float64 whatever the input."""
    if y is x:  # SciPy's csd(x, x): the real auto-spectrum
        x = _vector(x, "x", "csd")
        f, pxx = _auto(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis, average,
                       workers, progress, "csd")
        return f, _cast(pxx, _real_of(_result_type(x)))
    x, y, n = _pair(x, y, "csd")
    f, p = _cross(x, y, n, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis, average,
                  workers, progress, "csd")
    return f, _cast(p, _result_type(x, y))


def welch(x: ArrayLike, fs: float = 1.0, window: _Window = "hann", nperseg: Optional[int] = None,
          noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
          return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1, average: str = "mean", *,
          workers: int = 1, progress: bool = False) -> Tuple[_Floats, _Floats]:
    """(f, Pxx) as `scipy.signal.welch(x, ...)` gives them for one-dimensional
    x, in SciPy's dtype: float32 for float32, float16 and integers of up to
    16 bits, float64 for float64 and wider integers."""
    x = _vector(x, "x", "welch")
    f, p = _auto(x, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis, average,
                 workers, progress, "welch")
    return f, _cast(p, _real_of(_result_type(x)))


def coherence(x: ArrayLike, y: ArrayLike, fs: float = 1.0, window: _Window = "hann",
              nperseg: Optional[int] = None, noverlap: Optional[int] = None, nfft: Optional[int] = None,
              detrend: _DetrendArg = "constant", axis: int = -1, *, workers: int = 1,
              progress: bool = False) -> Tuple[_Floats, _Floats]:
    """(f, Cxy) as `scipy.signal.coherence(x, y, ...)` gives them for
    one-dimensional x and y, in SciPy's dtype: float32 where both are float32,
    float16 or integers of up to 16 bits, float64 otherwise."""
    x, y, n = _pair(x, y, "coherence")
    dtype = _real_of(_result_type(x, y))
    if n and x.shape[0] != y.shape[0]:
        # As SciPy computes it: each auto-spectrum from its own signal at its
        # own length, the cross-spectrum from the pair with the shorter padded.
        common: Dict[str, Any] = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                                      detrend=detrend, return_onesided=True, scaling="density", axis=axis,
                                      average="mean", workers=workers, progress=progress, call="coherence")
        f, pxx = _auto(x, **common)
        _, pyy = _auto(y, **common)
        _, pxy = _cross(x, y, n, **common)
        return f, _cast(numpy.abs(pxy) ** 2 / pxx / pyy, dtype)
    framing = _framing(n, fs, window, nperseg, noverlap, nfft, True, "density", axis, "mean", detrend,
                       "coherence", stacklevel=3)
    if framing is None:
        return _empty(), _empty()
    acc = Welch(framing, _detrend(detrend), workers)
    _feed_pair(acc, x, y, n, progress)
    f, c = acc.coherence()
    return f, _cast(c, dtype)


def csd_matrix(X: ArrayLike, fs: float = 1.0, window: _Window = "hann", nperseg: Optional[int] = None,
               noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
               return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1,
               average: str = "mean", *, workers: int = 1,
               progress: bool = False) -> Tuple[_Floats, _Complex]:
    """(f, P) of the C channels in the rows of X (shape (C, n)): P[i, j] is
    `scipy.signal.csd(X[i], X[j], ...)`, P of shape (C, C, Nout), in the dtype
    that csd gives for X.  `axis` is the samples' axis of X: -1 (or 1)."""
    X = numpy.asarray(X)
    if X.ndim != 2:
        raise ValueError("csd_matrix takes X of shape (channels, samples), not %d-dimensional input" % X.ndim)
    _real(X, "X")
    channels, n = X.shape
    framing = _framing(n, fs, window, nperseg, noverlap, nfft, return_onesided, scaling, axis, average, detrend,
                       "csd_matrix", stacklevel=3)
    if framing is None:
        return _empty(), cast("_Complex", numpy.empty((channels, channels, 0)))
    acc = WelchMatrix(framing, channels, _detrend(detrend), workers)
    _feed_rows(acc, X, n, progress)
    f, p = acc.csd(scaling)
    return f, _cast(p, _result_type(X))


def _auto(x: NDArray[Any], fs: float, window: _Window, nperseg: Optional[int], noverlap: Optional[int],
          nfft: Optional[int], detrend: _DetrendArg, return_onesided: bool, scaling: _Scaling, axis: int,
          average: str, workers: int, progress: bool, call: str) -> Tuple[_Floats, _Floats]:
    """(f, Pxx) of one signal x, in float64."""
    n = x.shape[0]
    framing = _framing(n, fs, window, nperseg, noverlap, nfft, return_onesided, scaling, axis, average, detrend,
                       call)
    if framing is None:
        return _empty(), _empty()
    acc = WelchMatrix(framing, 1, _detrend(detrend), workers)
    _feed_rows(acc, x[numpy.newaxis, :], n, progress)
    f, p = acc.welch(scaling)
    return f, p[0]


def _cross(x: NDArray[Any], y: NDArray[Any], n: int, fs: float, window: _Window, nperseg: Optional[int],
           noverlap: Optional[int], nfft: Optional[int], detrend: _DetrendArg, return_onesided: bool,
           scaling: _Scaling, axis: int, average: str, workers: int, progress: bool,
           call: str) -> Tuple[_Floats, _Complex]:
    """(f, Pxy) of the pair x, y taken as n samples long, in complex128."""
    framing = _framing(n, fs, window, nperseg, noverlap, nfft, return_onesided, scaling, axis, average, detrend,
                       call)
    if framing is None:
        return _empty(), cast("_Complex", _empty())  # SciPy's empty results are float64
    acc = Welch(framing, _detrend(detrend), workers)
    _feed_pair(acc, x, y, n, progress)
    return acc.csd(scaling)


# Checks ----------------------------------------------------------------------

def _refuse(call: str, what: str) -> NoReturn:
    # scipy.signal has no csd_matrix: its csd computes every pair at once
    # when given the channels broadcast against each other.
    where = "scipy.signal.csd(X[:, None], X[None]) computes it" if call == "csd_matrix" else \
        "use scipy.signal.%s for it" % call
    raise ValueError("%s: %s is not supported here (%s)" % (call, what, where))


def _int(value: Any, name: str) -> int:
    """int(value), as SciPy reads nperseg, noverlap, nfft and axis (a float
    such as 2 * 250.0 truncated, a NumPy scalar, a numeric string); what
    int() refuses is refused with int()'s exception, naming the argument."""
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError) as e:
        raise type(e)("%s=%r: %s" % (name, value, e)) from None


def _framing(n: int, fs: float, window: _Window, nperseg: Optional[int], noverlap: Optional[int],
             nfft: Optional[int], return_onesided: bool, scaling: str, axis: int, average: str,
             detrend: _DetrendArg, call: str, stacklevel: int = 4) -> Optional[Framing]:
    """The Framing that SciPy would use on n samples, or None for no samples.
    SciPy's own checks come first, in SciPy's order, with its exception
    types and texts; then SciPy's arguments that the accumulators lack are
    refused."""
    axis = _int(axis, "axis")
    if n == 0:
        return None  # SciPy gives empty results for empty input
    # As SciPy reads window and nperseg: a named window takes nperseg (256
    # when not given, shortened to the input's length with SciPy's warning);
    # an array gives nperseg its length.
    if isinstance(window, (str, tuple)):
        length = 256 if nperseg is None else _int(nperseg, "nperseg")
        if length < 1:
            raise ValueError("Parameter nperseg=%d is not a positive integer!" % length)
        if length > n:
            warnings.warn("nperseg = {0:d} is greater than the input length {1:d}: using nperseg = {1:d}"
                          .format(length, n), stacklevel=stacklevel)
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
    if (n - overlap) // (length - overlap) > 1 and not (isinstance(average, str) and average == "mean"):
        if not (isinstance(average, str) and average == "median"):
            raise ValueError("Parameter average=%r must be 'median' or 'mean'!" % (average,))
        _refuse(call, "average='median' (only the mean over frames)")
    if call == "csd_matrix":
        if axis not in (-1, 1):
            _refuse(call, "axis=%r (only the samples' axis, -1 or 1, of X of shape (channels, samples))" % axis)
    elif axis != -1:
        _refuse(call, "axis=%r (only axis=-1, the last)" % axis)
    if not return_onesided:  # read as SciPy reads it, by its truth
        _refuse(call, "return_onesided=%r (only one-sided spectra of real input)" % (return_onesided,))
    if points != length:
        _refuse(call, "nfft=%d other than nperseg=%d (frames zero-padded beyond nperseg)" % (points, length))
    if callable(detrend):
        _refuse(call, "a callable detrend (only 'constant', 'linear', False or None)")
    return Framing(length, overlap, fs, window)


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


def _cast(result: NDArray[Any], dtype: numpy.dtype[Any]) -> NDArray[Any]:
    """result in SciPy's dtype; SciPy's empty results are float64 whatever
    the input."""
    return result if result.size == 0 else result.astype(dtype, copy=False)


def _real(a: NDArray[Any], name: str) -> None:
    if a.dtype.kind == "c":
        raise TypeError("%s must be real, not complex (dtype %s): complex input, which SciPy answers "
                        "with two-sided spectra, is not supported" % (name, a.dtype))
    if a.dtype.kind not in "biuf":
        raise TypeError("%s must hold real numbers, not dtype %s" % (name, a.dtype))


def _vector(x: ArrayLike, name: str, call: str) -> NDArray[Any]:
    x = numpy.asarray(x)
    if x.ndim != 1:
        raise ValueError("%s takes one-dimensional %s, not %d-dimensional input%s" % (
            call, name, x.ndim, " (csd_matrix takes many channels)" if x.ndim == 2 else ""))
    _real(x, name)
    return x


def _pair(x: ArrayLike, y: ArrayLike, call: str) -> Tuple[NDArray[Any], NDArray[Any], int]:
    x = _vector(x, "x", call)
    y = _vector(y, "y", call)
    # As SciPy does, the shorter signal is taken as padded with zeros.
    n = max(x.shape[0], y.shape[0]) if x.shape[0] and y.shape[0] else 0
    return x, y, n


def _empty() -> _Floats:
    return numpy.empty(0, dtype=numpy.float64)


# Feeding in blocks -------------------------------------------------------------

def _bar(progress: bool, total: int) -> Any:
    if not progress:
        return None
    try:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise ImportError("progress=True needs tqdm: install the 'progress' extra (pip install tarvex[progress])") \
            from None
    return tqdm(total=total, unit="sample", unit_scale=True)


def _blocks(n: int, channels: int, progress: bool) -> Iterator[Tuple[int, int]]:
    """Yields (start, stop) over [0, n) in blocks of _BLOCK_BYTES worth of
    float64 samples, advancing the progress bar after each block is fed."""
    size = max(1, _BLOCK_BYTES // (8 * channels))
    bar = _bar(progress, n)
    try:
        for start in range(0, n, size):
            stop = min(n, start + size)
            yield start, stop
            if bar is not None:
                bar.update(stop - start)
    finally:
        if bar is not None:
            bar.close()


def _part(x: NDArray[Any], start: int, stop: int) -> NDArray[Any]:
    """x[start:stop], padded with zeros beyond the end of x."""
    if stop <= x.shape[0]:
        return x[start:stop]
    block = numpy.zeros(stop - start)
    if start < x.shape[0]:
        block[:x.shape[0] - start] = x[start:]
    return block


def _feed_pair(acc: Welch, x: NDArray[Any], y: NDArray[Any], n: int, progress: bool) -> None:
    for start, stop in _blocks(n, 2, progress):
        acc.feed(_part(x, start, stop), _part(y, start, stop))


def _feed_rows(acc: WelchMatrix, X: NDArray[Any], n: int, progress: bool) -> None:
    for start, stop in _blocks(n, X.shape[0], progress):
        acc.feed(X[:, start:stop])
