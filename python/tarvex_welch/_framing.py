"""`Framing`: an analysis set-up given in SciPy's terms (nperseg, noverlap, fs,
window, nfft), with the attributes that the accumulators read of an estimator."""

# The names this module imports are not its exports: without this line,
# older mypy releases take them as exported, and stubtest checks them too.
# mypy: no-implicit-reexport
from __future__ import annotations

import array
import math
import operator
import sys
from typing import TYPE_CHECKING, Any, Optional, Tuple, Union

import numpy
import scipy.signal  # type: ignore[import-untyped, unused-ignore]

if TYPE_CHECKING:
    from numpy.typing import ArrayLike

    from ._core import _Floats

    # A window as scipy.signal.get_window takes it, or its samples.
    _Window = Union[str, Tuple[Any, ...], ArrayLike]


class Framing:
    """A set-up in SciPy's terms, usable wherever an estimator is.

    Frames of `nperseg` samples, `nperseg - noverlap` apart (noverlap defaults
    to nperseg // 2; a negative one leaves gaps between frames, as SciPy
    takes it), sampled at `fs`, windowed by
    `scipy.signal.get_window(window, nperseg)` (or by `window` itself where it
    is an array of nperseg samples), each frame transformed zero-padded to
    `nfft` points (at least nperseg; None: nperseg).  `NFT`, `Nstep`, `Nout`,
    `nfft`, `rate` and `window` are read-only attributes, as the accumulators
    read them."""

    __slots__ = ("_nft", "_nstep", "_rate", "_window", "_given", "_nfft")

    def __init__(self, nperseg: int = 256, noverlap: Optional[int] = None, fs: float = 1.0,
                 window: _Window = "hann", nfft: Optional[int] = None) -> None:
        nft = _integer(nperseg, "nperseg")
        if nft < 1:
            raise ValueError("nperseg must be at least 1, not %d" % nft)
        overlap = nft // 2 if noverlap is None else _integer(noverlap, "noverlap")
        if overlap >= nft:
            raise ValueError("noverlap must be less than nperseg = %d, not %d" % (nft, overlap))
        if nft - overlap > sys.maxsize:  # frames farther apart than an accumulator counts
            raise ValueError("noverlap must be at least nperseg - sys.maxsize = %d, not %d"
                             % (nft - sys.maxsize, overlap))
        points = nft if nfft is None else _integer(nfft, "nfft")
        if points < nft:
            raise ValueError("nfft must be greater than or equal to nperseg.")
        rate = float(fs)
        if not (rate > 0.0 and math.isfinite(rate)):
            raise ValueError("fs must be positive and finite, not %r" % (fs,))
        if isinstance(window, (str, tuple)):
            samples = scipy.signal.get_window(window, nft)
        else:
            samples = numpy.asarray(window)
            if samples.ndim != 1 or samples.shape[0] != nft:
                raise ValueError("window must be a name, a tuple or an array of nperseg = %d samples, "
                                 "not an array of shape %r" % (nft, samples.shape))
            if samples.dtype.kind not in "biuf":
                raise TypeError("window must hold real numbers, not dtype %s" % samples.dtype)
        samples = numpy.array(samples, dtype=numpy.float64)
        samples.setflags(write=False)
        self._nft = nft
        self._nstep = nft - overlap
        self._rate = rate
        self._window = samples
        self._given = window
        self._nfft = points

    @property
    def NFT(self) -> int:
        """The frame length, nperseg."""
        return self._nft

    @property
    def Nstep(self) -> int:
        """The hop between frame starts, nperseg - noverlap."""
        return self._nstep

    @property
    def Nout(self) -> int:
        """The number of one-sided bins, nfft // 2 + 1."""
        return self._nfft // 2 + 1

    @property
    def nfft(self) -> int:
        """The transform length: each frame's NFT samples zero-padded to nfft."""
        return self._nfft

    @property
    def rate(self) -> float:
        """The sampling rate, fs."""
        return self._rate

    @property
    def window(self) -> _Floats:
        """The window's NFT samples (read-only float64)."""
        return self._window

    @property
    def nperseg(self) -> int:
        """As SciPy names NFT."""
        return self._nft

    @property
    def noverlap(self) -> int:
        """NFT - Nstep."""
        return self._nft - self._nstep

    @property
    def fs(self) -> float:
        """As SciPy names rate."""
        return self._rate

    def __repr__(self) -> str:
        return "Framing(nperseg=%d, noverlap=%d, fs=%r, window=%r, nfft=%d)" % (
            self._nft, self._nft - self._nstep, self._rate,
            self._given if isinstance(self._given, (str, tuple)) else "<array>", self._nfft)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Framing):
            return NotImplemented
        return (self._nft, self._nstep, self._rate, self._nfft) == \
            (other._nft, other._nstep, other._rate, other._nfft) and \
            numpy.array_equal(self._window, other._window)

    __hash__ = None  # type: ignore[assignment]

    def __reduce__(self) -> Tuple[Any, ...]:
        # The window travels as its samples, so that an unpickled Framing
        # has the very same window whatever SciPy the other side runs, in an
        # array.array: a NumPy array's pickle names NumPy's private modules,
        # which NumPy 2 renamed, so that NumPy 1 could not load it.  (A
        # pickle of four arguments, made before nfft, loads with nfft None.)
        return (Framing, (self._nft, self._nft - self._nstep, self._rate, array.array("d", self._window.tobytes()),
                          self._nfft))


def _integer(value: Any, name: str) -> int:
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__)) from None
