"""What a user would write instead of `tarvex_welch`, in NumPy and SciPy: the
baseline of the allocation-failure sweep (tools/nomemory.py) for its Welch
actions.  The same steps as the module: the set-up read once, the frames
transformed by scipy.fft.rfft in blocks, the sums computed into locals and
stored at the end, pickling by the instance dictionary."""

import numpy
import scipy.fft
import scipy.signal

BLOCK = 64  # frames per call of the transform


def _frames(samples, nft, nstep):
    if len(samples) < nft:
        return numpy.zeros((0, nft))
    count = (len(samples) - nft) // nstep + 1
    return numpy.lib.stride_tricks.as_strided(
        samples, (count, nft), (nstep * samples.strides[0], samples.strides[0]))


def _sums(est, x, y, detrend):
    """(frames, XX, YY, XY, consumed) of the whole frames of x and y."""
    nft, nstep, nout = est["NFT"], est["Nstep"], est["Nout"]
    fx, fy = _frames(x, nft, nstep), _frames(y, nft, nstep)
    xx, yy, xy = numpy.zeros(nout), numpy.zeros(nout), numpy.zeros(nout, complex)
    for start in range(0, len(fx), BLOCK):
        bx, by = fx[start:start + BLOCK], fy[start:start + BLOCK]
        if detrend:
            bx = scipy.signal.detrend(bx, type=detrend)
            by = scipy.signal.detrend(by, type=detrend)
        X = scipy.fft.rfft(bx * est["window"])
        Y = scipy.fft.rfft(by * est["window"])
        xx += (abs(X) ** 2).sum(axis=0)
        yy += (abs(Y) ** 2).sum(axis=0)
        xy += (X.conj() * Y).sum(axis=0)
    return len(fx), xx, yy, xy, len(fx) * nstep


def _set_up(estimator):
    nft = int(estimator.NFT)
    window = numpy.broadcast_to(numpy.asarray(estimator.window, dtype=float), (nft,)).copy()
    return {"NFT": nft, "Nstep": int(estimator.Nstep), "Nout": int(estimator.Nout),
            "window": window, "rate": float(estimator.rate)}


class PyWelch:
    def __init__(self, estimator, detrend="constant", workers=1):
        self.est = _set_up(estimator)
        self.detrend, self.workers = detrend, workers
        self.f = numpy.fft.rfftfreq(self.est["NFT"], 1.0 / self.est["rate"])
        nout = self.est["Nout"]
        self.frames, self.XX, self.YY = 0, numpy.zeros(nout), numpy.zeros(nout)
        self.XY = numpy.zeros(nout, complex)
        self.pending = (numpy.zeros(0), numpy.zeros(0))

    def feed(self, x, y):
        x = numpy.concatenate([self.pending[0], numpy.asarray(x, dtype=float)])
        y = numpy.concatenate([self.pending[1], numpy.asarray(y, dtype=float)])
        if len(x) != len(y):
            raise ValueError("x and y must have equal lengths")
        frames, xx, yy, xy, used = _sums(self.est, x, y, self.detrend)
        self.frames, self.XX, self.YY, self.XY = (self.frames + frames, self.XX + xx,
                                                  self.YY + yy, self.XY + xy)
        self.pending = (x[used:].copy(), y[used:].copy())
        return frames

    def _scale(self, scaling):
        if self.frames == 0:
            raise ValueError("no complete frame has been fed")
        w = self.est["window"]
        scale = 1 / (self.est["rate"] * (w * w).sum()) if scaling == "density" else 1 / w.sum() ** 2
        double = numpy.full(self.est["Nout"], 2.0)
        double[0] = 1.0
        if self.est["NFT"] % 2 == 0:
            double[-1] = 1.0
        return double * scale / self.frames

    def csd(self, scaling="density"):
        return self.f.copy(), self.XY * self._scale(scaling)

    def welch(self, scaling="density"):
        s = self._scale(scaling)
        return self.f.copy(), self.XX * s, self.YY * s

    def coherence(self):
        self._scale("density")
        return self.f.copy(), abs(self.XY) ** 2 / self.XX / self.YY

    def merge(self, other):
        merged = PyWelch.__new__(PyWelch)
        merged.__dict__.update(self.__dict__)
        merged.frames, merged.XX = self.frames + other.frames, self.XX + other.XX
        merged.YY, merged.XY = self.YY + other.YY, self.XY + other.XY
        merged.pending = (numpy.zeros(0), numpy.zeros(0))
        return merged


def accumulate(estimator, X, Y, XX, YY, XY, detrend="constant", workers=1):
    est = _set_up(estimator)
    frames, xx, yy, xy, _ = _sums(est, numpy.asarray(X, dtype=float),
                                  numpy.asarray(Y, dtype=float), detrend)
    XX += xx
    YY += yy
    XY += xy
    return frames


def segments(n_samples, parts, estimator):
    nft, nstep = int(estimator.NFT), int(estimator.Nstep)
    frames = 0 if n_samples < nft else (n_samples - nft) // nstep + 1
    if frames == 0:
        return [(0, n_samples)]
    parts = min(parts, frames)
    each, extra = divmod(frames, parts)
    first = [i * each + min(i, extra) for i in range(parts + 1)]
    return [(first[i] * nstep, (first[i + 1] - 1) * nstep + nft) for i in range(parts)]
