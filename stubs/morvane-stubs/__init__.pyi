"""Short-time spectral analysis set-up; `cross` returns NumPy arrays.

The estimator class `Tarvex` derives the set-up of a short-time transform
analysis from a resolution bandwidth, a sampling rate, a window choice and a
frame-step fraction, and hands out zero-filled result accumulators for a pair
of signals of one element type.  In this module the accumulators come back as
NumPy arrays; the module `tarvex` returns views over them.
"""

from types import ModuleType
from typing import Any, Dict, Literal, Protocol, Tuple, Union, type_check_only

import numpy as numpy
from numpy.typing import NDArray

signal: ModuleType
"""SciPy's `signal` module, whose `get_window` makes the analysis window.
Looked up by name at every construction, so rebinding it takes effect."""

__test__: Dict[str, Any]

_WindowSpec = Union[str, Tuple[Any, ...], float]

@type_check_only
class _Signal(Protocol):
    """What `cross` needs of a signal: a length and an element type."""
    def __len__(self) -> int: ...
    @property
    def dtype(self) -> Any: ...

class Tarvex:
    """Set-up of a short-time spectral analysis.

    Construction stores six attributes and nothing else: `rate`, the
    transform length `NFT` = int(rate / rbw), the number of one-sided bins
    `Nout` = NFT // 2 + 1, the hop `Nstep` = int(NFT * ftstep), the window
    `window` (SciPy's `get_window(window, NFT)` scaled to mean 1, or the int 1
    for the choice "box") and the bin frequencies
    `f` = numpy.fft.rfftfreq(NFT, 1.0 / rate).
    """

    rate: float
    """The sampling rate, as passed."""
    NFT: int
    """Transform length in samples."""
    Nout: int
    """Number of one-sided frequency bins; the length of `cross`'s results."""
    Nstep: int
    """Hop between consecutive transform frames, in samples."""
    window: Union[Literal[1], NDArray[numpy.float64]]
    """The analysis window with mean 1, or the int 1 for "box"."""
    f: NDArray[numpy.float64]
    """Frequency of each one-sided bin, in the unit of `rate`."""

    def __init__(self, rbw: float, rate: float, window: _WindowSpec = "hann",
                 ftstep: float = 0.5) -> None:
        """Derives the set-up from the resolution bandwidth `rbw`, the
        sampling rate `rate`, the window choice `window` (a name, a tuple of
        a name and its parameters such as ("kaiser", 8.0), or anything else
        `scipy.signal.get_window` accepts) and the frame-step fraction
        `ftstep`.  A zero `rate` makes `NFT` 0: SciPy 1.17 and newer then
        refuse the window length with their ValueError; with "box", or an
        older SciPy (after NumPy's "Mean of empty slice." warning), the
        frequency step raises ZeroDivisionError "float division by zero"
        once every attribute but `f` is set."""
    def cross(self, X: _Signal, Y: _Signal) -> Tuple[NDArray[numpy.float64], NDArray[numpy.float64],
                                                     NDArray[numpy.complex128]]:
        """Checks that `X` and `Y` have the same length and then the same
        `dtype` (RuntimeError otherwise) and returns the accumulators
        (XX, YY, XY) of `Nout` bins, all zero: new arrays of float64, float64
        and complex128.  The signals' elements are not read."""
