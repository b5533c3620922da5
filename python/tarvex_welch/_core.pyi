"""Welch accumulation: the auto- and cross-spectra of two signals, summed
frame by frame in constant memory, with the set-up of an estimator.

`Welch` reads `NFT`, `Nstep`, `Nout`, `window` and `rate` from an estimator
(a `tarvex` or `morvane` `Tarvex`, or any object with those attributes; and
`nfft`, the transform length, where it has one) and accumulates the real FFTs
of the detrended, windowed frames of the signals it is fed, zero-padded to
nfft; `csd`, `welch` and `coherence` give the averaged estimates (one-sided,
or two-sided with onesided=False),
scaled as `scipy.signal` scales them.  `WelchMatrix` does the same for the
cross-spectral matrix of many channels, `WelchChannels` for the spectra of
many channels each on its own and of given pairs of them."""

# The one place where the API text of the C++ core is written: its types for
# type checkers, and its docstrings and signatures, from which the build
# makes the core's C++ docstrings (tools/apitext.py).  A signature line is
# the one written here without its annotations, `self` as `$self`; so a
# method that the core takes as METH_NOARGS or METH_O declares `self` (and
# its argument) positional-only, as inspect.signature shows them.

from typing import Any, Callable, List, Literal, Protocol, Sequence, Tuple, Union, final, type_check_only

import numpy
from numpy.typing import ArrayLike, NDArray

@type_check_only
class _Estimator(Protocol):
    """What the module reads of an estimator (read-only attributes suffice;
    an optional `nfft`, at least NFT, with Nout = nfft // 2 + 1, too)."""
    @property
    def NFT(self) -> int: ...
    @property
    def Nstep(self) -> int: ...
    @property
    def Nout(self) -> int: ...
    @property
    def window(self) -> Any: ...
    @property
    def rate(self) -> float: ...

@type_check_only
class _Framing(Protocol):
    """What `segments` reads of an estimator."""
    @property
    def NFT(self) -> int: ...
    @property
    def Nstep(self) -> int: ...

# A name, False, None, or a function of a batch of segments: (signals, frames, NFT)
# float64 (complex128 for complex signals) in, the detrended segments of that shape out.
_Detrend = Union[Literal["constant", "linear", False], None, Callable[[NDArray[Any]], ArrayLike]]
_Scaling = Literal["density", "spectrum"]
_Floats = NDArray[numpy.float64]
_Complex = NDArray[numpy.complex128]

@final
class Welch:
    """Accumulates the auto- and cross-spectra of two signals by Welch's method,
    frame by frame (frame k covers samples k*Nstep to k*Nstep+NFT-1 of the
    stream), with the set-up (NFT, Nstep, Nout, window, rate) of an estimator.

    `workers` is as scipy.fft takes it (a count, or -1 for every core); a call
    runs on at most the cores that this process may use.

    `onesided=False` gives two-sided estimates (every one of the nfft bins, in
    numpy.fft.fftfreq order, as SciPy's return_onesided=False); for real
    signals they are expanded from the same one-sided sums: XX, YY and XY
    keep Nout bins either way.  `complex=True` takes complex signals (a real
    array fed has a zero imaginary part) and needs onesided=False; its XX,
    YY and XY are two-sided, nfft bins in the FFT's order.

    `average="mean"` sums the frames' products in constant memory.
    `average="median"` gives SciPy's median for csd() and welch() (per bin,
    the median over frames, real and imaginary parts apart, divided by
    SciPy's bias for the frame count) and so keeps every frame's products:
    its memory grows with the frames, 32 * frames * bins bytes (bins: nfft //
    2 + 1, or nfft for complex signals).  The memory grows by half at least
    each time a feed needs more, and holds the old and the new at once while
    it moves; merge() and pickles copy it.  XX, YY and XY are then the sums
    over the frames kept, and coherence() averages by the mean, as SciPy's
    coherence does.

    Two threads may use one object: each call waits for the other's.  Pickles
    mid-stream, pending samples included."""
    def __new__(cls, estimator: _Estimator, detrend: _Detrend = "constant",
                workers: int = 1, *, onesided: bool = True, complex: bool = False,
                average: Literal["mean", "median"] = "mean") -> Welch: ...
    def feed(self, x: ArrayLike, y: ArrayLike) -> int:
        """Adds every frame that the samples fed so far complete; returns how many.
        x and y are one-dimensional, of equal lengths (complex where complex is
        True), read where they lie."""
    def csd(self, scaling: _Scaling = "density") -> Tuple[_Floats, NDArray[numpy.complex128]]:
        """The averaged (mean or median) cross spectral density (one-sided, or nfft bins
        where onesided is False): (f, Pxy)."""
    def welch(self, scaling: _Scaling = "density") -> Tuple[_Floats, _Floats, _Floats]:
        """The averaged (mean or median) power spectra (one-sided, or nfft bins where
        onesided is False): (f, Pxx, Pyy)."""
    def coherence(self, /) -> Tuple[_Floats, _Floats]:
        """The magnitude-squared coherence from the means: (f, Cxy)."""
    def merge(self, other: Welch, /) -> Welch:
        """A new accumulator holding the sums (or frames) of both, self's first, nothing
        pending; both of the same options."""
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...], /) -> None: ...
    @property
    def frames(self) -> int:
        """The number of frames added."""
    @property
    def XX(self) -> _Floats:
        """The sum over frames of |X_k|^2 (a copy)."""
    @property
    def YY(self) -> _Floats:
        """The sum over frames of |Y_k|^2 (a copy)."""
    @property
    def XY(self) -> NDArray[numpy.complex128]:
        """The sum over frames of conj(X_k) Y_k (a copy)."""
    @property
    def onesided(self) -> bool:
        """Whether the estimates are one-sided."""
    @property
    def complex(self) -> bool:
        """Whether the signals are complex."""
    @property
    def average(self) -> Literal["mean", "median"]:
        """'mean' or 'median'."""
    @property
    def NFT(self) -> int:
        """The frame length."""
    @property
    def Nstep(self) -> int:
        """The hop between frame starts."""
    @property
    def Nout(self) -> int:
        """The number of bins of the estimates: nfft // 2 + 1 one-sided, nfft two-sided."""
    @property
    def nfft(self) -> int:
        """The transform length: each frame's NFT samples zero-padded to nfft (the estimator's nfft, else NFT)."""
    @property
    def rate(self) -> float:
        """The sampling rate."""
    @property
    def detrend(self) -> _Detrend:
        """'constant', 'linear', False or None, or the function given: a feed calls it, holding the
        interpreter lock, on each batch of the frames it completes (about 2 MiB of segments, a frame
        at least), a new float64 array (complex128 for complex signals) of shape (signals, frames,
        NFT), and windows, transforms and sums what it returns (the same shape, else ValueError);
        an exception from it leaves the object unchanged.  merge needs the very same function;
        pickles hold it (by reference, as pickle pickles functions)."""
    @property
    def workers(self) -> int:
        """The workers argument as given; a call runs on at most the cores that this process may use."""
    @property
    def f(self) -> _Floats:
        """The bin frequencies (a copy)."""
    @property
    def window(self) -> _Floats:
        """The window's NFT samples, as read from the estimator (a copy)."""

def segments(n_samples: int, parts: int, estimator: _Framing) -> List[Tuple[int, int]]:
    """Sample ranges (start, stop) whose frames split the frames of a signal of n_samples
    samples into `parts` nearly equal parts (fewer when there are fewer frames)."""

def accumulate(estimator: _Estimator, X: ArrayLike, Y: ArrayLike, XX: Any, YY: Any, XY: Any,
               detrend: _Detrend = "constant", workers: int = 1) -> int:
    """Adds the frames of one whole pair into the accumulators XX, YY and XY; returns how many."""

@final
class WelchMatrix:
    """Accumulates the cross-spectral matrix of `channels` signals by Welch's method,
    frame by frame (frame k covers samples k*Nstep to k*Nstep+NFT-1 of each
    channel's stream), with the set-up (NFT, Nstep, Nout, window, rate) of an
    estimator.

    `workers` is as scipy.fft takes it (a count, or -1 for every core); a call
    runs on at most the cores that this process may use.

    `onesided=False` gives two-sided estimates (nfft bins, in numpy.fft.fftfreq
    order); for real signals they are expanded from the same one-sided sums: S
    keeps Nout bins.  `complex=True` takes complex signals (a real array fed
    has a zero imaginary part) and needs onesided=False; S then holds every
    one of the nfft bins, in numpy.fft.fftfreq order.

    `average="mean"` sums the frames' products in constant memory.
    `average="median"` gives SciPy's median (per bin, the median over frames,
    real and imaginary parts apart, divided by SciPy's bias for the frame
    count) and so keeps every frame's products: its memory grows with the
    frames, 8 * frames * channels**2 * bins bytes (bins: Nout, or nfft for
    complex signals).  The memory grows by half at least each time a feed
    needs more, and holds the old and the new at once while it moves; merge()
    and pickles copy it.  coherence() of a median accumulator averages by the
    mean, as SciPy's coherence does, and S holds the sums over the frames kept.

    Two threads may use one object: each call waits for the other's.  Pickles
    mid-stream, pending samples included."""
    def __new__(cls, estimator: _Estimator, channels: int, detrend: _Detrend = "constant",
                workers: int = 1, *, onesided: bool = True, complex: bool = False,
                average: Literal["mean", "median"] = "mean") -> WelchMatrix: ...
    def feed(self, X: ArrayLike) -> int:
        """Adds every frame that the samples fed so far complete (X of shape
        (channels, n), time along the last axis, real, or complex where complex
        is True); returns how many."""
    def csd(self, scaling: _Scaling = "density") -> Tuple[_Floats, _Complex]:
        """The averaged cross spectral densities of every pair: (f, P), P[i, j] that of
        channels i and j, P of shape (channels, channels, Nout), or (channels,
        channels, nfft) where onesided is False."""
    def welch(self, scaling: _Scaling = "density") -> Tuple[_Floats, _Floats]:
        """The averaged power spectra of every channel: (f, P), P of shape (channels,
        Nout), or (channels, nfft) where onesided is False."""
    def coherence(self, /) -> Tuple[_Floats, _Floats]:
        """The magnitude-squared coherence of every pair from the means: (f, Coh), Coh
        of shape (channels, channels, Nout)."""
    def merge(self, other: WelchMatrix, /) -> WelchMatrix:
        """A new accumulator holding the sums (or frames) of both, nothing pending."""
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...], /) -> None: ...
    @property
    def S(self) -> _Complex:
        """The sums over frames of conj(F_i) F_j, shape (channels, channels, Nout),
        or (channels, channels, nfft) for complex signals (a copy)."""
    @property
    def frames(self) -> int:
        """The number of frames added."""
    @property
    def channels(self) -> int:
        """The number of channels."""
    @property
    def onesided(self) -> bool:
        """Whether the estimates are one-sided."""
    @property
    def complex(self) -> bool:
        """Whether the signals are complex."""
    @property
    def average(self) -> Literal["mean", "median"]:
        """'mean' or 'median'."""
    @property
    def NFT(self) -> int:
        """The frame length."""
    @property
    def Nstep(self) -> int:
        """The hop between frame starts."""
    @property
    def Nout(self) -> int:
        """The number of one-sided bins, nfft // 2 + 1."""
    @property
    def nfft(self) -> int:
        """The transform length: each frame's NFT samples zero-padded to nfft (the estimator's nfft, else NFT)."""
    @property
    def rate(self) -> float:
        """The sampling rate."""
    @property
    def detrend(self) -> _Detrend:
        """'constant', 'linear', False or None, or the function given: a feed calls it, holding the
        interpreter lock, on each batch of the frames it completes (about 2 MiB of segments, a frame
        at least), a new float64 array (complex128 for complex signals) of shape (signals, frames,
        NFT), and windows, transforms and sums what it returns (the same shape, else ValueError);
        an exception from it leaves the object unchanged.  merge needs the very same function;
        pickles hold it (by reference, as pickle pickles functions)."""
    @property
    def workers(self) -> int:
        """The workers argument as given; a call runs on at most the cores that this process may use."""
    @property
    def f(self) -> _Floats:
        """The bin frequencies (a copy)."""
    @property
    def window(self) -> _Floats:
        """The window's NFT samples, as read from the estimator (a copy)."""

@final
class WelchChannels:
    """Accumulates the spectra of `channels` signals by Welch's method, each on its
    own (C powers per bin, not the C x C matrix), and the cross-spectra
    conj(X_i) X_j of the given `pairs` (i, j) of them, frame by frame (frame
    k covers samples k*Nstep to k*Nstep+NFT-1 of each channel's stream), with
    the set-up (NFT, Nstep, Nout, window, rate and nfft) of an estimator.

    `onesided=False` gives two-sided spectra (nfft bins, in
    numpy.fft.fftfreq's order); for real signals the sums stay one-sided and
    are put together at the estimate.  `complex=True` takes complex signals
    (a real array fed has a zero imaginary part) and needs onesided=False.

    `average="mean"` sums the frames' products in constant memory.
    `average="median"` gives SciPy's median (per bin, the median over frames,
    real and imaginary parts apart, divided by SciPy's bias for the frame
    count) and so keeps every frame's products: its memory grows with the
    frames, 8 * frames * (C + 2 * crossed pairs) * bins bytes (bins: nfft //
    2 + 1, or nfft for complex signals; a pair (i, i) is channel i's power).
    The memory grows by half at least each time a feed needs more, and holds
    the old and the new at once while it moves; merge() and pickles copy it.
    coherence() of a median accumulator averages by the mean, as SciPy's
    coherence does.

    `workers` is as scipy.fft takes it (a count, or -1 for every core); a call
    runs on at most the cores that this process may use.

    Two threads may use one object: each call waits for the other's.  Pickles
    mid-stream, pending samples included."""
    def __new__(cls, estimator: _Estimator, channels: int, pairs: Union[Sequence[Tuple[int, int]], None] = None,
                detrend: _Detrend = "constant", workers: int = 1, *, onesided: bool = True,
                complex: bool = False, average: Literal["mean", "median"] = "mean") -> WelchChannels: ...
    def feed(self, /, *arrays: ArrayLike) -> int:
        """Adds every frame that the samples fed so far complete; returns how many.
        Each array has shape (..., n), time along its last axis, the same n for
        all; their leading dimensions, flattened in C order, give the signals,
        one array's after another's, `channels` in all.  Read where they lie
        (any strides and byte order), never copied."""
    def welch(self, scaling: _Scaling = "density") -> Tuple[_Floats, _Floats]:
        """The averaged power spectra of every channel: (f, P), P of shape (channels, Nout)."""
    def csd(self, scaling: _Scaling = "density") -> Tuple[_Floats, _Complex]:
        """The averaged cross spectral densities of the pairs: (f, P), P[k] that of
        pairs[k] = (i, j), conj(X_i) X_j, P of shape (len(pairs), Nout)."""
    def coherence(self, /) -> Tuple[_Floats, _Floats]:
        """The magnitude-squared coherence of the pairs from the means: (f, Coh), of
        shape (len(pairs), Nout)."""
    def merge(self, other: WelchChannels, /) -> WelchChannels:
        """A new accumulator holding the sums (or frames) of both, nothing pending."""
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...], /) -> None: ...
    @property
    def frames(self) -> int:
        """The number of frames added."""
    @property
    def channels(self) -> int:
        """The number of signals."""
    @property
    def pairs(self) -> Union[Tuple[Tuple[int, int], ...], None]:
        """The pairs (i, j) of the cross-spectra, or None."""
    @property
    def onesided(self) -> bool:
        """Whether the estimates are one-sided."""
    @property
    def complex(self) -> bool:
        """Whether the signals are complex."""
    @property
    def average(self) -> Literal["mean", "median"]:
        """'mean' or 'median'."""
    @property
    def NFT(self) -> int:
        """The frame length."""
    @property
    def Nstep(self) -> int:
        """The hop between frame starts."""
    @property
    def Nout(self) -> int:
        """The number of bins of the estimates: nfft // 2 + 1 one-sided, nfft two-sided."""
    @property
    def nfft(self) -> int:
        """The transform length: each frame's NFT samples zero-padded to nfft (the estimator's nfft, else NFT)."""
    @property
    def rate(self) -> float:
        """The sampling rate."""
    @property
    def detrend(self) -> _Detrend:
        """'constant', 'linear', False or None, or the function given: a feed calls it, holding the
        interpreter lock, on each batch of the frames it completes (about 2 MiB of segments, a frame
        at least), a new float64 array (complex128 for complex signals) of shape (signals, frames,
        NFT), and windows, transforms and sums what it returns (the same shape, else ValueError);
        an exception from it leaves the object unchanged.  merge needs the very same function;
        pickles hold it (by reference, as pickle pickles functions)."""
    @property
    def workers(self) -> int:
        """The workers argument as given; a call runs on at most the cores that this process may use."""
    @property
    def f(self) -> _Floats:
        """The bin frequencies (a copy): numpy.fft.rfftfreq(nfft, 1 / rate), or fftfreq two-sided."""
    @property
    def window(self) -> _Floats:
        """The window's NFT samples, as read from the estimator (a copy)."""
