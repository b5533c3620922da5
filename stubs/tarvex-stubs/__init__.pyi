"""Short-time spectral analysis set-up; `cross` returns typed views.

The estimator class `Tarvex` derives the set-up of a short-time transform
analysis from a resolution bandwidth, a sampling rate, a window choice and a
frame-step fraction, and hands out zero-filled result accumulators for a pair
of signals.  In this module the accumulators come back as one-dimensional
views (`MemoryView`) over NumPy arrays; the module `morvane` returns the
arrays themselves.
"""

from types import ModuleType
from typing import (Any, Dict, Generic, Iterable, Iterator, Literal, Sized, Tuple, TypeVar, Union,
                    overload, type_check_only, SupportsIndex)

import numpy as numpy
from numpy.typing import NDArray

signal: ModuleType
"""SciPy's `signal` module, whose `get_window` makes the analysis window.
Looked up by name at every construction, so rebinding it takes effect."""

__test__: Dict[str, Any]

_WindowSpec = Union[str, Tuple[Any, ...], float]
_E = TypeVar("_E", float, complex)

@type_check_only
class MemoryView(Generic[_E]):
    """A one-dimensional, writable view of `float` ("double") or `complex`
    ("double complex") elements over a NumPy array.

    Not bound in the module namespace: reach the type as `type(view)`, which
    names itself `tarvex.MemoryView`.  The view keeps its array (`base`)
    alive, and a cycle through the array is collected.  It exports its buffer, so
    `memoryview(view)` and `numpy.asarray(view)` wrap it without copying
    (NumPy's own annotations do not yet accept buffer objects, so for a
    type-checked array write `numpy.asarray(memoryview(view))`).  A view
    pickles, copies and deep-copies to a view over a new array holding the
    same values.
    """

    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_E]:
        """The elements in order (iteration goes through indexing)."""
    @overload
    def __getitem__(self, index: SupportsIndex) -> _E:
        """Element `index` (negative counts from the end), or a view of the
        elements a slice selects, sharing this view's memory."""
    @overload
    def __getitem__(self, index: slice) -> MemoryView[_E]: ...
    @overload
    def __setitem__(self, index: SupportsIndex, value: _E) -> None:
        """Converts `value` and writes it into the array.  A slice takes one
        number for all its elements or a sequence of exactly its length; it
        converts every value before it writes any, so a value that fails to
        convert leaves the array as it was."""
    @overload
    def __setitem__(self, index: slice, value: Union[_E, Iterable[_E]]) -> None: ...
    def __buffer__(self, flags: int, /) -> memoryview:
        """The view's memory, one dimension of its element format."""
    @property
    def base(self) -> NDArray[Any]:
        """The array this view is over."""
    @property
    def shape(self) -> Tuple[int]:
        """(length,)"""
    @property
    def strides(self) -> Tuple[int]:
        """(bytes from one element to the next,)"""
    @property
    def suboffsets(self) -> Tuple[int]:
        """(-1,): the memory is never indirect."""
    @property
    def ndim(self) -> int:
        """Always 1."""
    @property
    def itemsize(self) -> int:
        """Bytes per element: 8 for float, 16 for complex."""
    @property
    def nbytes(self) -> int:
        """length * itemsize"""
    @property
    def size(self) -> int:
        """The number of elements."""
    @property
    def T(self) -> MemoryView[_E]:
        """The view itself (transposing one dimension changes nothing)."""
    def copy(self) -> MemoryView[_E]:
        """A view over a new contiguous array holding the same values."""
    def copy_fortran(self) -> MemoryView[_E]:
        """The same as `copy` (one dimension has a single memory order)."""
    def is_c_contig(self) -> bool:
        """Whether the elements lie next to each other in memory."""
    def is_f_contig(self) -> bool:
        """The same as `is_c_contig` for one dimension."""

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
    def cross(self, X: Sized, Y: Sized) -> Tuple[MemoryView[float], MemoryView[float], MemoryView[complex]]:
        """Checks that `X` and `Y` have the same length (RuntimeError
        otherwise) and returns the accumulators (XX, YY, XY) of `Nout` bins,
        all zero: views of float, float and complex elements over three new
        arrays.  The signals' elements are not read."""
