"""Welch accumulation: the auto- and cross-spectra of two signals, summed
frame by frame in constant memory, with the set-up of an estimator.

`Welch` reads `NFT`, `Nstep`, `Nout`, `window` and `rate` from an estimator
(a `tarvex` or `morvane` `Tarvex`, or any object with those attributes) and
accumulates the real FFTs of the detrended, windowed frames of the signals it
is fed; `csd`, `welch` and `coherence` give the averaged one-sided estimates,
scaled as `scipy.signal` scales them.
"""

from typing import Any, List, Literal, Protocol, Tuple, Union, final, type_check_only

import numpy
from numpy.typing import ArrayLike, NDArray

@type_check_only
class _Estimator(Protocol):
    """What the module reads of an estimator."""
    NFT: int
    Nstep: int
    Nout: int
    window: Any
    rate: float

@type_check_only
class _Framing(Protocol):
    """What `segments` reads of an estimator."""
    NFT: int
    Nstep: int

_Detrend = Union[Literal["constant", "linear", False], None]
_Scaling = Literal["density", "spectrum"]
_Floats = NDArray[numpy.float64]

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
