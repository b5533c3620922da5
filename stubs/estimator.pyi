# The text that the stubs of the estimator modules, tarvex and morvane, share:
# the build makes each module's stub (tarvex-stubs/__init__.pyi) of its own
# text (tarvex.pyi, morvane.pyi) and this, which ends with the class Tarvex,
# its docstring and the members that both modules' classes have; each
# module's own text declares the class again with only its own members.

from types import ModuleType
from typing import Any, Dict, Literal, Tuple, Union

import numpy as numpy
from numpy.typing import NDArray

signal: ModuleType
"""SciPy's `signal` module, whose `get_window` makes the analysis window.
Looked up by name at every construction, so rebinding it takes effect."""

__test__: Dict[str, Any]

_WindowSpec = Union[str, Tuple[Any, ...], float]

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
