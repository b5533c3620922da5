"""The one-call functions `csd`, `welch`, `coherence` and `csd_matrix`, in
SciPy's terms: the same parameters, in the same order, as scipy.signal's,
and the same results for one-dimensional input.  They feed an accumulator in
blocks, so that a recording far larger than memory (a memory map of any
dtype) costs a few MiB beyond its own pages; `progress=True` shows a tqdm bar.
`workers` is as for the accumulators: as scipy.fft takes it, a call running
on at most the cores that this process may use.

SciPy's arguments that the accumulators do not serve (zero-padded frames,
the median average, two-sided spectra, another axis, a callable detrend) are
refused with a ValueError that says so, never ignored."""

# The names this module imports are not its exports: without this line,
# older mypy releases take them as exported, and stubtest checks them too.
# mypy: no-implicit-reexport
from __future__ import annotations

import operator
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
    x and y (float64 and complex128, whatever the input's dtype)."""
    x, y, n = _pair(x, y, "csd")
    framing = _framing(n, fs, window, nperseg, noverlap, nfft, return_onesided, axis, average, detrend, "csd")
    if framing is None:
        return _empty(), numpy.empty(0, dtype=numpy.complex128)
    acc = Welch(framing, cast("_Detrend", detrend), workers)
    _feed_pair(acc, x, y, n, progress)
    return acc.csd(scaling)


def welch(x: ArrayLike, fs: float = 1.0, window: _Window = "hann", nperseg: Optional[int] = None,
          noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
          return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1, average: str = "mean", *,
          workers: int = 1, progress: bool = False) -> Tuple[_Floats, _Floats]:
    """(f, Pxx) as `scipy.signal.welch(x, ...)` gives them for one-dimensional x."""
    x = _vector(x, "x", "welch")
    n = x.shape[0]
    framing = _framing(n, fs, window, nperseg, noverlap, nfft, return_onesided, axis, average, detrend, "welch")
    if framing is None:
        return _empty(), _empty()
    acc = WelchMatrix(framing, 1, cast("_Detrend", detrend), workers)
    _feed_rows(acc, x[numpy.newaxis, :], n, progress)
    f, p = acc.welch(scaling)
    return f, p[0]


def coherence(x: ArrayLike, y: ArrayLike, fs: float = 1.0, window: _Window = "hann",
              nperseg: Optional[int] = None, noverlap: Optional[int] = None, nfft: Optional[int] = None,
              detrend: _DetrendArg = "constant", axis: int = -1, *, workers: int = 1,
              progress: bool = False) -> Tuple[_Floats, _Floats]:
    """(f, Cxy) as `scipy.signal.coherence(x, y, ...)` gives them for
    one-dimensional x and y."""
    x, y, n = _pair(x, y, "coherence")
    if n and x.shape[0] != y.shape[0]:
        # As SciPy computes it: each auto-spectrum from its own signal at its
        # own length, the cross-spectrum from the pair with the shorter padded.
        common: Dict[str, Any] = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                                      detrend=detrend, axis=axis, workers=workers, progress=progress)
        f, pxx = welch(x, **common)
        _, pyy = welch(y, **common)
        _, pxy = csd(x, y, **common)
        return f, numpy.abs(pxy) ** 2 / pxx / pyy
    framing = _framing(n, fs, window, nperseg, noverlap, nfft, True, axis, "mean", detrend, "coherence")
    if framing is None:
        return _empty(), _empty()
    acc = Welch(framing, cast("_Detrend", detrend), workers)
    _feed_pair(acc, x, y, n, progress)
    return acc.coherence()


def csd_matrix(X: ArrayLike, fs: float = 1.0, window: _Window = "hann", nperseg: Optional[int] = None,
               noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
               return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1,
               average: str = "mean", *, workers: int = 1,
               progress: bool = False) -> Tuple[_Floats, _Complex]:
    """(f, P) of the C channels in the rows of X (shape (C, n)): P[i, j] is
    `scipy.signal.csd(X[i], X[j], ...)`, P of shape (C, C, Nout)."""
    X = numpy.asarray(X)
    if X.ndim != 2:
        raise ValueError("csd_matrix takes X of shape (channels, samples), not %d-dimensional input" % X.ndim)
    _real(X, "X")
    channels, n = X.shape
    framing = _framing(n, fs, window, nperseg, noverlap, nfft, return_onesided, axis, average, detrend,
                       "csd_matrix")
    if framing is None:
        return _empty(), numpy.empty((channels, channels, 0), dtype=numpy.complex128)
    acc = WelchMatrix(framing, channels, cast("_Detrend", detrend), workers)
    _feed_rows(acc, X, n, progress)
    return acc.csd(scaling)


# Checks ----------------------------------------------------------------------

def _refuse(call: str, what: str) -> NoReturn:
    raise ValueError("%s: %s is not supported here (use scipy.signal.%s for it)" % (call, what, call))


def _framing(n: int, fs: float, window: _Window, nperseg: Optional[int], noverlap: Optional[int],
             nfft: Optional[int], return_onesided: bool, axis: int, average: str, detrend: _DetrendArg,
             call: str) -> Optional[Framing]:
    """The Framing that SciPy would use on n samples, or None for no samples;
    SciPy's arguments that the accumulators lack are refused first."""
    if not _is(axis, -1):
        _refuse(call, "axis=%r (only the last axis, -1, of one-dimensional input)" % (axis,))
    if return_onesided is not True and not _is(return_onesided, 1):
        _refuse(call, "return_onesided=%r (only one-sided spectra of real input)" % (return_onesided,))
    if not (isinstance(average, str) and average == "mean"):
        _refuse(call, "average=%r (only the mean over frames)" % (average,))
    if callable(detrend):
        _refuse(call, "a callable detrend (only 'constant', 'linear' or False)")
    if n == 0:
        return None  # SciPy gives empty results for empty input
    # As SciPy reads window and nperseg: a named window takes nperseg (256
    # when not given, shortened to the input's length with SciPy's warning);
    # an array gives nperseg its length.
    if isinstance(window, (str, tuple)):
        length = 256 if nperseg is None else operator.index(nperseg)
        if length < 1:
            raise ValueError("nperseg must be at least 1, not %d" % length)
        if length > n:
            warnings.warn("nperseg = {0:d} is greater than the input length {1:d}: using nperseg = {1:d}"
                          .format(length, n), stacklevel=3)
            length = n
    else:
        samples = numpy.asarray(window)
        if samples.ndim != 1:
            raise ValueError("window must be 1-D")
        if n < samples.shape[0]:
            raise ValueError("window is longer than input signal")
        length = samples.shape[0] if nperseg is None else operator.index(nperseg)
        if length != samples.shape[0]:
            raise ValueError("value specified for nperseg is different from length of window")
    if nfft is not None and operator.index(nfft) != length:
        _refuse(call, "nfft=%r other than nperseg=%d (zero-padded frames)" % (nfft, length))
    return Framing(length, noverlap, fs, window)


def _is(value: Any, number: int) -> bool:
    try:
        return not isinstance(value, bool) and operator.index(value) == number
    except TypeError:
        return False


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
