"""Short-time spectral analysis set-up; `cross` returns NumPy arrays.

The estimator class `Tarvex` derives the set-up of a short-time transform
analysis from a resolution bandwidth, a sampling rate, a window choice and a
frame-step fraction, and hands out zero-filled result accumulators for a pair
of signals of one element type.  In this module the accumulators come back as
NumPy arrays; the module `tarvex` returns views over them.
"""

# The build makes the stub of morvane of its own text (stubs/morvane.pyi, where the
# class Tarvex holds only its own members) and the text that it shares with
# tarvex (stubs/estimator.pyi: signal, __test__, and Tarvex's docstring,
# attributes and __init__).

from typing import Any, Protocol, Tuple, type_check_only

import numpy as numpy
from numpy.typing import NDArray

@type_check_only
class _Signal(Protocol):
    """What `cross` needs of a signal: a length and an element type."""
    def __len__(self) -> int: ...
    @property
    def dtype(self) -> Any: ...

class Tarvex:
    def cross(self, X: _Signal, Y: _Signal) -> Tuple[NDArray[numpy.float64], NDArray[numpy.float64],
                                                     NDArray[numpy.complex128]]:
        """Checks that `X` and `Y` have the same length and then the same
        `dtype` (RuntimeError otherwise) and returns the accumulators
        (XX, YY, XY) of `Nout` bins, all zero: new arrays of float64, float64
        and complex128.  The signals' elements are not read."""
