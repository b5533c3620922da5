"""`Framing`: an analysis set-up given in SciPy's terms (nperseg, noverlap, fs,
window), with the five attributes that the accumulators read of an estimator."""

import array
import math
import operator
import sys

import numpy
import scipy.signal


class Framing:
    """A set-up in SciPy's terms, usable wherever an estimator is.

    Frames of `nperseg` samples, `nperseg - noverlap` apart (noverlap defaults
    to nperseg // 2; a negative one leaves gaps between frames, as SciPy
    takes it), sampled at `fs`, windowed by
    `scipy.signal.get_window(window, nperseg)` (or by `window` itself where it
    is an array of nperseg samples).  `NFT`, `Nstep`, `Nout`, `rate` and
    `window` are read-only attributes, as the accumulators read them."""

    __slots__ = ("_nft", "_nstep", "_rate", "_window", "_given")

    def __init__(self, nperseg=256, noverlap=None, fs=1.0, window="hann"):
        nft = _integer(nperseg, "nperseg")
        if nft < 1:
            raise ValueError("nperseg must be at least 1, not %d" % nft)
        overlap = nft // 2 if noverlap is None else _integer(noverlap, "noverlap")
        if overlap >= nft:
            raise ValueError("noverlap must be less than nperseg = %d, not %d" % (nft, overlap))
        if nft - overlap > sys.maxsize:  # frames farther apart than an accumulator counts
            raise ValueError("noverlap must be at least nperseg - sys.maxsize = %d, not %d"
                             % (nft - sys.maxsize, overlap))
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

    NFT = property(lambda self: self._nft, doc="The frame length, nperseg.")
    Nstep = property(lambda self: self._nstep, doc="The hop between frame starts, nperseg - noverlap.")
    Nout = property(lambda self: self._nft // 2 + 1, doc="The number of one-sided bins, NFT // 2 + 1.")
    rate = property(lambda self: self._rate, doc="The sampling rate, fs.")
    window = property(lambda self: self._window, doc="The window's NFT samples (read-only float64).")
    nperseg = property(lambda self: self._nft, doc="As SciPy names NFT.")
    noverlap = property(lambda self: self._nft - self._nstep, doc="NFT - Nstep.")
    fs = property(lambda self: self._rate, doc="As SciPy names rate.")

    def __repr__(self):
        return "Framing(nperseg=%d, noverlap=%d, fs=%r, window=%r)" % (
            self._nft, self._nft - self._nstep, self._rate,
            self._given if isinstance(self._given, (str, tuple)) else "<array>")

    def __eq__(self, other):
        if not isinstance(other, Framing):
            return NotImplemented
        return (self._nft, self._nstep, self._rate) == (other._nft, other._nstep, other._rate) and \
            numpy.array_equal(self._window, other._window)

    __hash__ = None

    def __reduce__(self):
        # The window travels as its samples, so that an unpickled Framing
        # has the very same window whatever SciPy the other side runs, in an
        # array.array: a NumPy array's pickle names NumPy's private modules,
        # which NumPy 2 renamed, so that NumPy 1 could not load it.
        return (Framing, (self._nft, self._nft - self._nstep, self._rate, array.array("d", self._window.tobytes())))


def _integer(value, name):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__)) from None
