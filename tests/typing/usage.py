# Ordinary use of both modules, as a type checker sees it: mypy must accept
# every line of this file.
from __future__ import annotations

import copy
import pickle
from typing import List, Optional, Tuple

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

# tarvex_welch: the matrix, Framing and the one-call functions.
import tarvex_welch  # noqa: E402

framing = tarvex_welch.Framing(32, 16, fs=1000.0, window=("tukey", 0.25))
hop: int = framing.Nstep + framing.noverlap
matrix = tarvex_welch.WelchMatrix(framing, 3, detrend="linear", workers=1)
added: int = matrix.feed(numpy.zeros((3, 256)))
sums: NDArray[numpy.complex128] = matrix.S
f_m, P_m = matrix.csd("spectrum")
f_d, D_m = matrix.welch()
f_c, C_m = matrix.coherence()
both: tarvex_welch.WelchMatrix = matrix.merge(pickle.loads(pickle.dumps(matrix)))
ranges: List[Tuple[int, int]] = tarvex_welch.segments(1000, 4, matrix)
padded = tarvex_welch.Framing(32, 16, 1000.0, "hann", nfft=64)
points: int = padded.nfft + matrix.nfft
many = tarvex_welch.WelchChannels(padded, 4, [(0, 1), (3, 2)], "constant", 1, onesided=False, average="median")
fed: int = many.feed(numpy.zeros((3, 256)), numpy.zeros(256))
f_w, P_w = many.welch("spectrum")
f_x, X_w = many.csd()
f_k, K_w = many.coherence()
given_pairs: Optional[Tuple[Tuple[int, int], ...]] = many.pairs
joined: tarvex_welch.WelchChannels = many.merge(pickle.loads(pickle.dumps(many)))
pair = tarvex_welch.Welch(framing)
pair.feed(x, y)
f1, pxy = tarvex_welch.csd(x, y, fs=1000.0, nperseg=16)
f2, pxx = tarvex_welch.welch(x, 1000.0, "hann", 16, 8, None, "constant", progress=False)
f3, cxy = tarvex_welch.coherence(x, y, nperseg=16, workers=2)
f4, P4 = tarvex_welch.csd_matrix(numpy.stack([x, y]), nperseg=16)
density: float = float(pxy.real[0] + pxx[0] + cxy[0] + P4.real[0, 0, 0] + P_m.real[0, 0, 0] + D_m[0, 0]
                       + C_m[0, 0, 0] + sums.real[0, 0, 0] + f1[0] + f2[0] + f3[0] + f4[0] + f_m[0] + f_d[0]
                       + f_c[0])
