"""Welch accumulation: the auto- and cross-spectra of signals, summed frame
by frame in constant memory, with the set-up of an estimator.

`Welch` reads `NFT`, `Nstep`, `Nout`, `window` and `rate` from an estimator
(a `tarvex` or `morvane` `Tarvex`, or any object with those attributes) and
accumulates the real FFTs of the detrended, windowed frames of the signals it
is fed; `csd`, `welch` and `coherence` give the averaged one-sided estimates,
scaled as `scipy.signal` scales them.  `WelchMatrix` does the same for the
whole cross-spectral matrix of C channels.  `Framing` is a set-up in SciPy's
terms, and `csd`, `welch`, `coherence` and `csd_matrix` are one-call
functions with scipy.signal's parameters that stream their input.
"""

from typing import Any, Callable, List, Literal, Optional, Protocol, Tuple, Union, final, type_check_only

import numpy
from numpy.typing import ArrayLike, NDArray

__all__ = ["Framing", "Welch", "WelchMatrix", "accumulate", "coherence", "csd", "csd_matrix",
           "segments", "welch"]

@type_check_only
class _Estimator(Protocol):
    """What the module reads of an estimator (read-only attributes suffice)."""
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

_Detrend = Union[Literal["constant", "linear", False], None]
_Scaling = Literal["density", "spectrum"]
_Floats = NDArray[numpy.float64]
_Complex = NDArray[numpy.complex128]
# A window as scipy.signal.get_window takes it, or its samples.
_Window = Union[str, Tuple[Any, ...], ArrayLike]

@final
class Welch:
    """Welch accumulator over frames k·Nstep … k·Nstep+NFT−1 of a stream.

    Pickles mid-stream, pending samples included."""
    def __new__(cls, estimator: _Estimator, detrend: _Detrend = "constant",
                workers: int = 1) -> Welch: ...
    def feed(self, x: ArrayLike, y: ArrayLike) -> int:
        """Adds every frame that the samples fed so far complete; returns how many."""
    def csd(self, scaling: _Scaling = "density") -> Tuple[_Floats, NDArray[numpy.complex128]]:
        """(f, Pxy): the averaged one-sided cross spectral density."""
    def welch(self, scaling: _Scaling = "density") -> Tuple[_Floats, _Floats, _Floats]:
        """(f, Pxx, Pyy): the averaged one-sided power spectra."""
    def coherence(self) -> Tuple[_Floats, _Floats]:
        """(f, Cxy): the magnitude-squared coherence."""
    def merge(self, other: Welch, /) -> Welch:
        """A new accumulator holding both sums and frame counts, nothing pending."""
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...], /) -> None: ...
    @property
    def frames(self) -> int: ...
    @property
    def XX(self) -> _Floats: ...
    @property
    def YY(self) -> _Floats: ...
    @property
    def XY(self) -> NDArray[numpy.complex128]: ...
    @property
    def NFT(self) -> int: ...
    @property
    def Nstep(self) -> int: ...
    @property
    def Nout(self) -> int: ...
    @property
    def rate(self) -> float: ...
    @property
    def detrend(self) -> _Detrend: ...
    @property
    def workers(self) -> int: ...
    @property
    def f(self) -> _Floats: ...

def segments(n_samples: int, parts: int, estimator: _Framing) -> List[Tuple[int, int]]:
    """Sample ranges whose frames split the frames of a signal of n_samples
    samples into `parts` nearly equal parts."""

def accumulate(estimator: _Estimator, X: ArrayLike, Y: ArrayLike, XX: Any, YY: Any, XY: Any,
               detrend: _Detrend = "constant", workers: int = 1) -> int:
    """Adds the frames of one whole pair into the accumulators XX, YY, XY;
    returns how many."""

@final
class WelchMatrix:
    """Welch accumulator of the cross-spectral matrix of `channels` signals.

    Pickles mid-stream, pending samples included."""
    def __new__(cls, estimator: _Estimator, channels: int, detrend: _Detrend = "constant",
                workers: int = 1) -> WelchMatrix: ...
    def feed(self, X: ArrayLike) -> int:
        """Adds every frame that the samples fed so far complete (X of shape
        (channels, n)); returns how many."""
    def csd(self, scaling: _Scaling = "density") -> Tuple[_Floats, _Complex]:
        """(f, P): P[i, j] the averaged one-sided CSD of rows i and j, shape (C, C, Nout)."""
    def welch(self, scaling: _Scaling = "density") -> Tuple[_Floats, _Floats]:
        """(f, P): the power spectrum of every channel, shape (C, Nout)."""
    def coherence(self) -> Tuple[_Floats, _Floats]:
        """(f, Coh): the magnitude-squared coherence of every pair, shape (C, C, Nout)."""
    def merge(self, other: WelchMatrix, /) -> WelchMatrix:
        """A new accumulator holding both sums and frame counts, nothing pending."""
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...], /) -> None: ...
    @property
    def S(self) -> _Complex: ...
    @property
    def frames(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def NFT(self) -> int: ...
    @property
    def Nstep(self) -> int: ...
    @property
    def Nout(self) -> int: ...
    @property
    def rate(self) -> float: ...
    @property
    def detrend(self) -> _Detrend: ...
    @property
    def workers(self) -> int: ...
    @property
    def f(self) -> _Floats: ...

class Framing:
    """A set-up in SciPy's terms, usable wherever an estimator is."""
    def __init__(self, nperseg: int = 256, noverlap: Optional[int] = None, fs: float = 1.0,
                 window: _Window = "hann") -> None: ...
    @property
    def NFT(self) -> int: ...
    @property
    def Nstep(self) -> int: ...
    @property
    def Nout(self) -> int: ...
    @property
    def rate(self) -> float: ...
    @property
    def window(self) -> _Floats: ...
    @property
    def nperseg(self) -> int: ...
    @property
    def noverlap(self) -> int: ...
    @property
    def fs(self) -> float: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]
    def __reduce__(self) -> Tuple[Any, ...]: ...

# The one-call functions take scipy.signal's parameters in its order; those
# that the accumulators lack (nfft other than nperseg, return_onesided=False,
# axis other than -1, average other than "mean") are refused with ValueError.
_DetrendArg = Union[Literal["constant", "linear", False], None, Callable[[Any], Any]]

def csd(x: ArrayLike, y: ArrayLike, fs: float = 1.0, window: _Window = "hann", nperseg: Optional[int] = None,
        noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
        return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1, average: str = "mean", *,
        workers: int = 1, progress: bool = False) -> Tuple[_Floats, _Complex]:
    """(f, Pxy) as scipy.signal.csd gives them for one-dimensional input."""

def welch(x: ArrayLike, fs: float = 1.0, window: _Window = "hann", nperseg: Optional[int] = None,
          noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
          return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1, average: str = "mean", *,
          workers: int = 1, progress: bool = False) -> Tuple[_Floats, _Floats]:
    """(f, Pxx) as scipy.signal.welch gives them for one-dimensional input."""

def coherence(x: ArrayLike, y: ArrayLike, fs: float = 1.0, window: _Window = "hann",
              nperseg: Optional[int] = None, noverlap: Optional[int] = None, nfft: Optional[int] = None,
              detrend: _DetrendArg = "constant", axis: int = -1, *, workers: int = 1,
              progress: bool = False) -> Tuple[_Floats, _Floats]:
    """(f, Cxy) as scipy.signal.coherence gives them for one-dimensional input."""

def csd_matrix(X: ArrayLike, fs: float = 1.0, window: _Window = "hann", nperseg: Optional[int] = None,
               noverlap: Optional[int] = None, nfft: Optional[int] = None, detrend: _DetrendArg = "constant",
               return_onesided: bool = True, scaling: _Scaling = "density", axis: int = -1,
               average: str = "mean", *, workers: int = 1,
               progress: bool = False) -> Tuple[_Floats, _Complex]:
    """(f, P) of the rows of X: P[i, j] = scipy.signal.csd(X[i], X[j]), shape (C, C, Nout)."""
