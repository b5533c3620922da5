"""Short-time spectral analysis set-up; `cross` returns typed views.

The estimator class `Tarvex` derives the set-up of a short-time transform
analysis from a resolution bandwidth, a sampling rate, a window choice and a
frame-step fraction, and hands out zero-filled result accumulators for a pair
of signals.  In this module the accumulators come back as one-dimensional
views (`MemoryView`) over NumPy arrays; the module `morvane` returns the
arrays themselves.
"""

# The build makes the stub of tarvex of its own text (stubs/tarvex.pyi, where the
# class Tarvex holds only its own members) and the text that it shares with
# morvane (stubs/estimator.pyi: signal, __test__, and Tarvex's docstring,
# attributes and __init__).

from typing import (
    Any,
    Generic,
    Iterable,
    Iterator,
    Sized,
    SupportsIndex,
    Tuple,
    TypeVar,
    Union,
    overload,
    type_check_only,
)

from numpy.typing import NDArray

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
    def cross(self, X: Sized, Y: Sized) -> Tuple[MemoryView[float], MemoryView[float], MemoryView[complex]]:
        """Checks that `X` and `Y` have the same length (RuntimeError
        otherwise) and returns the accumulators (XX, YY, XY) of `Nout` bins,
        all zero: views of float, float and complex elements over three new
        arrays.  The signals' elements are not read."""
