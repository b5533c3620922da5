"""The one-call functions on Dask arrays: lazy results, one task per time
chunk, the partial accumulators merged in a tree by Dask's own scheduler.

Frame k covers samples k*Nstep to k*Nstep + NFT - 1, whatever the chunks.
A task owns the frames that start in its chunk (chunks shorter than a frame
are taken together, in order, until they span one): it feeds a fresh
accumulator with its chunk from the first frame's start on, then with the
head of the chunks after it, as far as its last frame ends (at most NFT - 1
samples, each head a slice of its own chunk, so that only those samples
move): the accumulator keeps the samples pending between feeds, so a frame
that straddles a boundary is read where it lies, and nothing is copied or
rechunked.  The accumulators are merged pairwise, level by level, and the
estimate of the last is the result.  Every task is pure: a task lost with its
worker is rerun.

Chunks along the other axes: welch keeps them (an accumulator per block of
signals, and the result chunked as the input); csd, coherence and
csd_matrix need every signal of a time chunk in one accumulator, so their
tasks put the blocks of a time chunk together (a copy of that chunk only
where it is split along the other axes).

This module imports dask; the one-call functions import it only when given
a Dask array."""

# The names this module imports are not its exports: without this line,
# older mypy releases take them as exported, and stubtest checks them too.
# mypy: no-implicit-reexport
from __future__ import annotations

import math
from typing import Any, List, Optional, Sequence, Tuple

import dask
import dask.array as da
import numpy

from . import _calls
from ._calls import _detrend, _outer, _pairs, _real_of, _result_type, _Setup, _setup
from ._core import Welch, WelchChannels, WelchMatrix

__all__ = ["coherence", "csd", "csd_matrix", "welch"]


# The calls ---------------------------------------------------------------------

def csd(x: Any, y: Any, fs: float, window: Any, nperseg: Optional[int], noverlap: Optional[int],
        nfft: Optional[int], detrend: Any, return_onesided: bool, scaling: Any, axis: int, average: str,
        workers: int, progress: bool, stacklevel: int = 1) -> Tuple[Any, Any]:
    _no_progress(progress)
    same = y is x
    x = _input(x, "x")
    y = x if same else _input(y, "y")
    f, p, dtype = _spectra(x, y, same, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                           _calls._int(axis, "axis"), average, workers, "csd", stacklevel + 1)
    return f, p.astype(dtype)


def welch(x: Any, fs: float, window: Any, nperseg: Optional[int], noverlap: Optional[int], nfft: Optional[int],
          detrend: Any, return_onesided: bool, scaling: Any, axis: int, average: str, workers: int,
          progress: bool, stacklevel: int = 1) -> Tuple[Any, Any]:
    _no_progress(progress)
    x = _input(x, "x")
    f, p, dtype = _spectra(x, x, True, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                           _calls._int(axis, "axis"), average, workers, "welch", stacklevel + 1)
    return f, p.astype(dtype)


def coherence(x: Any, y: Any, fs: float, window: Any, nperseg: Optional[int], noverlap: Optional[int],
              nfft: Optional[int], detrend: Any, axis: int, workers: int, progress: bool,
              stacklevel: int = 1) -> Tuple[Any, Any]:
    _no_progress(progress)
    x, y = _input(x, "x"), _input(y, "y")
    dtype = _real_of(_result_type(x, y))
    axis = _calls._int(axis, "axis")
    xm, ym = da.moveaxis(x, axis, -1), da.moveaxis(y, axis, -1)
    if x.size and y.size and xm.shape[-1] == ym.shape[-1]:
        outer = _outer(xm, ym)
        setup = _setup(xm.shape[-1], fs, window, nperseg, noverlap, nfft, detrend, True, "density", "mean",
                       x.dtype.kind == "c" or y.dtype.kind == "c", axis, "coherence", stacklevel=stacklevel + 1)
        plan = _Plan("channels", setup, [xm, ym], _pairs(xm, ym, outer), workers)
        f = _frequencies(setup)
        c = _reduce([xm, ym], plan, ("coherence",), outer + f.shape, dtype)
        return f, da.moveaxis(c, -1, axis)
    # As SciPy computes it: three estimates, broadcast against each other.
    args = (fs, window, nperseg, noverlap, nfft, detrend, True, "density", axis, "mean", workers, "coherence",
            stacklevel + 1)
    f, pxx, _ = _spectra(x, x, True, *args)
    _, pyy, _ = _spectra(y, y, True, *args)
    _, pxy, _ = _spectra(x, y, False, *args)
    return f, (abs(pxy) ** 2 / pxx / pyy).astype(dtype)


def csd_matrix(X: Any, fs: float, window: Any, nperseg: Optional[int], noverlap: Optional[int],
               nfft: Optional[int], detrend: Any, return_onesided: bool, scaling: Any, axis: int, average: str,
               workers: int, progress: bool, stacklevel: int = 1) -> Tuple[Any, Any]:
    _no_progress(progress)
    X = _input(X, "X")
    if X.ndim != 2 or X.dtype.kind == "c" or X.size == 0:  # the checks and results of NumPy input
        f, p = _calls.csd_matrix(numpy.empty(X.shape, X.dtype), fs, window, nperseg, noverlap, nfft, detrend,
                                 return_onesided, scaling, axis, average)
        return f, da.from_array(p)
    rows = da.moveaxis(X, _calls._int(axis, "axis"), -1)
    channels, n = rows.shape
    setup = _setup(n, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, average, False, -1,
                   "csd_matrix", stacklevel=stacklevel + 1)
    f = _frequencies(setup)
    p = _reduce([rows], _Plan("matrix", setup, [rows], None, workers), ("csd", scaling),
                (channels, channels) + f.shape, _result_type(X))
    return f, p


def _spectra(x: Any, y: Any, same: bool, fs: float, window: Any, nperseg: Optional[int],
             noverlap: Optional[int], nfft: Optional[int], detrend: Any, return_onesided: bool, scaling: Any,
             axis: int, average: str, workers: int, call: str, stacklevel: int) -> Tuple[Any, Any, Any]:
    """(f, P, SciPy's dtype of P) of csd(x, y) (welch where `same`), P a lazy
    float64 or complex128 array in SciPy's shape."""
    xm = da.moveaxis(x, axis, -1)
    if same:
        dtype = _real_of(_result_type(x))
        if x.size == 0:
            return numpy.empty(x.shape), da.from_array(numpy.empty(x.shape)), dtype
        setup = _setup(xm.shape[-1], fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                       average, x.dtype.kind == "c", axis, call, stacklevel=stacklevel + 1)
        f = _frequencies(setup)
        # An accumulator for each block of signals: the result keeps the
        # input's chunks along the other axes.
        starts = [numpy.cumsum((0,) + c)[:-1] for c in xm.chunks[:-1]]
        blocks = numpy.empty(xm.numblocks[:-1], dtype=object)
        for index in numpy.ndindex(*xm.numblocks[:-1]):
            part = xm[tuple(slice(s[i], s[i] + c[i]) for s, c, i in zip(starts, xm.chunks, index))]
            blocks[index] = _reduce([part], _Plan("channels", setup, [part], None, workers),
                                    ("welch", scaling), part.shape[:-1] + f.shape, numpy.dtype(numpy.float64))
        # da.block joins its innermost lists along the last axis, the
        # frequencies': one entry each, the blocks joined along the others.
        p = da.block(numpy.expand_dims(blocks, -1).tolist()) if blocks.ndim else blocks[()]
        return f, da.moveaxis(p, -1, axis), dtype
    ym = da.moveaxis(y, axis, -1)
    outer = _outer(xm, ym)
    if x.size == 0 or y.size == 0:
        empty = numpy.moveaxis(numpy.empty(outer + (min(xm.shape[-1], ym.shape[-1]),)), -1, axis)
        return empty, da.from_array(empty), _result_type(x, y)
    setup = _setup(max(xm.shape[-1], ym.shape[-1]), fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                   scaling, average, x.dtype.kind == "c" or y.dtype.kind == "c", axis, call,
                   stacklevel=stacklevel + 1)
    f = _frequencies(setup)
    plan = _Plan("channels", setup, [xm, ym], _pairs(xm, ym, outer), workers)
    p = _reduce([xm, ym], plan, ("csd", scaling), outer + f.shape, numpy.dtype(numpy.complex128))
    return f, da.moveaxis(p, -1, axis), _result_type(x, y)


def _no_progress(progress: bool) -> None:
    if progress:
        raise ValueError("progress=True is for NumPy input: a Dask computation shows its progress with Dask's "
                         "own tools (dask.diagnostics.ProgressBar, distributed.progress)")


def _input(x: Any, name: str) -> Any:
    a = da.asarray(x)
    _calls._numbers(a, name)
    if any(math.isnan(c) for chunks in a.chunks for c in chunks):
        raise ValueError("%s has chunks of unknown size: call its compute_chunk_sizes() first" % name)
    return a


def _frequencies(setup: _Setup) -> Any:
    """The frequencies of the estimates, as an accumulator of one frame of
    zeros gives them (so exactly the one-process f)."""
    acc = WelchChannels(setup.framing, 1, onesided=setup.onesided, complex=setup.complex)
    acc.feed(numpy.zeros(setup.framing.NFT))
    return acc.welch()[0]


# The plan of the tasks ---------------------------------------------------------

class _Plan:
    """What a task needs to make its accumulator: picklable, small."""

    def __init__(self, kind: str, setup: _Setup, arrays: Sequence[Any], pairs: Optional[List[Tuple[int, int]]],
                 workers: int) -> None:
        self.kind = kind
        self.framing = setup.framing
        self.onesided = setup.onesided
        self.complex = setup.complex
        self.average = setup.average
        self.detrend = setup.function if setup.function is not None else setup.detrend
        self.axis = setup.axis
        self.frames = setup.frames
        self.workers = workers
        self.pairs = pairs
        self.shapes = [tuple(a.shape[:-1]) for a in arrays]
        self.channels = sum(math.prod(s) for s in self.shapes)
        # As the one-process call chooses (_calls._accumulate): Welch's
        # fused reduction for one real pair of one-dimensional signals.
        self.pair = (kind == "channels" and pairs == [(0, 1)] and self.shapes == [(), ()] and self.onesided
                     and not self.complex and self.average == "mean" and setup.function is None)

    def setup(self, n: int, frames: int) -> _Setup:
        return _Setup(self.framing, n, frames, self.onesided, self.complex, self.average,  # type: ignore[arg-type]
                      self.detrend, self.axis)

    def accumulator(self) -> Any:
        detrend = _detrend(self.detrend)
        if self.kind == "matrix":
            return WelchMatrix(self.framing, self.channels, detrend, self.workers, onesided=self.onesided)
        if self.pair:
            return Welch(self.framing, detrend, self.workers)
        return WelchChannels(self.framing, self.channels, self.pairs, detrend, self.workers,
                             onesided=self.onesided, complex=self.complex, average=self.average)


def _ranges(bounds: Any, frames: int, nft: int, hop: int) -> List[Tuple[int, int, int]]:
    """(frame count, first sample, stop sample) of each task:
    the frames that start in a chunk (chunks taken together until they span
    a frame), the samples that those frames cover."""
    out = []
    begin = 0
    for i in range(1, len(bounds)):
        stop = int(bounds[i])
        if stop - begin < nft and i < len(bounds) - 1:
            continue
        first = -(-begin // hop)
        last = min(frames, -(-stop // hop))  # one past the last frame that starts before stop
        if last > first:
            out.append((last - first, first * hop, (last - 1) * hop + nft))
        begin = stop
    return out


def _pieces(a: Any, blocks: Any, bounds: Any, start: int, stop: int) -> List[Tuple[int, int, int, Any]]:
    """Samples start to stop of `a` (samples last) as (start, stop, offset
    in its chunk, the blocks of that chunk along the other axes, as nested
    lists) for each chunk they touch, and (start, stop, 0, None) for the
    zeros past its end.  A block of which less than half is wanted is sliced
    in a task of its own, where it lies, so that only that part travels."""
    out = []
    n = a.shape[-1]
    first = max(0, int(numpy.searchsorted(bounds, start, "right")) - 1)
    last = min(len(bounds) - 1, int(numpy.searchsorted(bounds, stop, "left")))
    for t in range(first, last):
        lo, hi = max(start, int(bounds[t])), min(stop, int(bounds[t + 1]))
        if lo >= hi:
            continue
        offset, length = lo - int(bounds[t]), int(bounds[t + 1] - bounds[t])
        column = blocks[..., t]
        if 2 * (hi - lo) < length:
            part = numpy.empty(column.shape, dtype=object)
            for index in numpy.ndindex(*column.shape):
                part[index] = column[index][..., offset:offset + hi - lo]
            column, offset = part, 0
        # One block is passed as itself, several as the nested lists of the grid.
        out.append((lo, hi, offset, column.reshape(-1)[0] if column.size == 1 else column.tolist()))
    if stop > n:
        out.append((max(start, n), stop, 0, None))
    return out


def _reduce(arrays: List[Any], plan: _Plan, estimate: Tuple[Any, ...], shape: Tuple[int, ...],
            dtype: numpy.dtype[Any]) -> Any:
    """The lazy estimate (estimate[0] the accumulator's method, called with
    estimate[1:]) of the accumulators fed with `arrays` (samples last, of
    any lengths: the shorter ones taken as padded with zeros), an array of
    `shape` and `dtype`."""
    lead = max(range(len(arrays)), key=lambda i: (arrays[i].shape[-1], len(arrays[i].chunks[-1]), -i))
    bounds = [numpy.cumsum((0,) + a.chunks[-1]) for a in arrays]
    blocks = [a.to_delayed() for a in arrays]
    token = dask.base.tokenize(*(a.name for a in arrays), plan.kind, estimate, plan.framing.NFT,
                               plan.framing.Nstep, plan.framing.nfft, plan.framing.rate, plan.framing.window,
                               plan.onesided, plan.complex, plan.average, repr(plan.detrend), plan.pairs,
                               plan.workers, str(dtype))
    feed = dask.delayed(_part, pure=True)
    partial = []
    for i, (frames, start, stop) in enumerate(_ranges(bounds[lead], plan.frames, plan.framing.NFT,
                                                             plan.framing.Nstep)):
        pieces = [_pieces(a, b, s, start, stop) for a, b, s in zip(arrays, blocks, bounds)]
        partial.append(feed(plan, stop - start, frames, pieces, dask_key_name="tarvex-feed-%s-%d" % (token, i)))
    merge = dask.delayed(_merge, pure=True)
    level, depth = partial, 0
    while len(level) > 1:
        merged = [merge(level[i], level[i + 1], dask_key_name="tarvex-merge-%s-%d-%d" % (token, depth, i // 2))
                  for i in range(0, len(level) - 1, 2)]
        level = merged + level[len(merged) * 2:]
        depth += 1
    result = dask.delayed(_estimate, pure=True)(level[0], estimate, shape, dtype,
                                                dask_key_name="tarvex-estimate-%s" % token)
    return da.from_delayed(result, shape, dtype=dtype)


# The tasks ---------------------------------------------------------------------

def _columns(piece: Tuple[int, int, int, Any], start: int, stop: int, shape: Tuple[int, ...]) -> Any:
    """Samples start to stop of one input, from its piece that holds them: a
    view of one block, the blocks put together, or zeros."""
    lo, _, offset, column = piece
    if column is None:
        return numpy.broadcast_to(numpy.float64(0.0), shape + (stop - start,))
    begin, end = offset + start - lo, offset + stop - lo
    if not isinstance(column, list):
        return column[..., begin:end]

    def cut(nested: Any) -> Any:
        return [cut(n) for n in nested] if isinstance(nested, list) else [nested[..., begin:end]]

    # numpy.block joins the innermost lists along the last axis: each block
    # is the one entry of a list of its own for the samples' axis, and the
    # lists of blocks join along the axes before it.
    return numpy.block(cut(column))


def _part(plan: _Plan, n: int, frames: int, pieces: List[List[Tuple[int, int, int, Any]]]) -> Any:
    """A fresh accumulator fed with the n samples of its frames."""
    edges = sorted({p[0] for ps in pieces for p in ps} | {p[1] for ps in pieces for p in ps})
    spans = list(zip(edges, edges[1:]))

    def arrays(start: int, stop: int) -> List[Any]:
        out = []
        for shape, ps in zip(plan.shapes, pieces):
            piece = next(p for p in ps if p[0] <= start and stop <= p[1])
            out.append(_columns(piece, start, stop, shape))
        return out

    if callable(plan.detrend):
        # The segments for the function are cut from the whole of the samples.
        whole = [numpy.concatenate(parts, axis=-1)
                 for parts in zip(*(arrays(start, stop) for start, stop in spans))]
        return _calls._accumulate(whole, plan.pairs, plan.setup(n, frames), plan.workers, False)
    acc = plan.accumulator()
    for start, stop in spans:
        parts = arrays(start, stop)
        if plan.kind == "matrix":
            acc.feed(parts[0])
        else:
            acc.feed(*parts)
    if acc.frames != frames:  # the plan and the feeds disagree: never so
        raise AssertionError("a task fed %d frames, not %d" % (acc.frames, frames))
    return acc


def _merge(left: Any, right: Any) -> Any:
    return left.merge(right)


def _estimate(acc: Any, estimate: Tuple[Any, ...], shape: Tuple[int, ...], dtype: numpy.dtype[Any]) -> Any:
    out = getattr(acc, estimate[0])(*estimate[1:])
    # Welch.welch gives (f, Pxx, Pyy); every other estimate (f, P).
    return numpy.asarray(out[1]).reshape(shape).astype(dtype, copy=False)
