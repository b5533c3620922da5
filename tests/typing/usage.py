# Ordinary use of both modules, as a type checker sees it: mypy must accept
# every line of this file.
from __future__ import annotations

import copy
import pickle
from typing import List, Tuple

import numpy
from numpy.typing import NDArray

import morvane
import tarvex

x = numpy.zeros(64)
y = numpy.ones(64)

est = tarvex.Tarvex(1, 1000)
named = tarvex.Tarvex(rbw=0.5, rate=48000.0, window=("kaiser", 8.0), ftstep=0.25)
boxed = morvane.Tarvex(3, 1000, "box")

nft: int = est.NFT + est.Nout + est.Nstep
rate: float = named.rate
freqs: NDArray[numpy.float64] = est.f
window = boxed.window
if isinstance(window, int):
    unit: int = window
else:
    total: float = float(window.sum())

XX, YY, XY = est.cross(x, y)
first: float = XX[0]
last: complex = XY[-1]
XX[0] = 1.5
XY[1] = 2 + 1j
XY[2] = 3.0
part = XY[1:10:2]
part[:] = [0j] * len(part)
YY[:] = 0.0
values: List[complex] = [v for v in part]
geometry: Tuple[int] = XX.shape
counts = (XX.ndim, XX.itemsize, XX.nbytes, XX.size, XX.strides[0], XX.suboffsets[0])
base: NDArray[numpy.float64] = XX.base
again: tarvex.MemoryView[float] = XX.T.copy()
flags: bool = XX.is_c_contig() and XY.copy_fortran().is_f_contig()
raw = memoryview(XY)
as_array = numpy.asarray(memoryview(XX))
XY2 = copy.deepcopy(pickle.loads(pickle.dumps(XY)))
tarvex.Tarvex(1, 1000).cross([1, 2], "ab")

AA, BB, AB = boxed.cross(x, x)
spectrum: NDArray[numpy.float64] = AA + BB + AB.real
kind = AB.dtype
