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


class PyWelchChannels:
    """The baseline of WelchChannels: C channels' powers and the cross
    products of given pairs, by the mean or kept frame by frame for the
    median, complex or two-sided as asked."""

    def __init__(self, estimator, channels, pairs=None, detrend="constant", workers=1, *, onesided=True,
                 complex=False, average="mean"):
        if complex and onesided:
            raise ValueError("complex signals have two-sided spectra: complex=True needs onesided=False")
        if average not in ("mean", "median"):
            raise ValueError("average must be \"median\" or \"mean\", not %r" % (average,))
        self.est = _set_up(estimator)
        self.channels, self.detrend, self.workers = int(channels), detrend, workers
        self.pairs = None if pairs is None else tuple((int(i), int(j)) for i, j in pairs)
        self.onesided, self.complex, self.average = bool(onesided), bool(complex), average
        nft = self.est["NFT"]
        self.f = (numpy.fft.rfftfreq(nft, 1.0 / self.est["rate"]) if onesided
                  else numpy.fft.fftfreq(nft, 1.0 / self.est["rate"]))
        self.frames, self.kept = 0, []
        self.pending = numpy.zeros((self.channels, 0), dtype=numpy.complex128 if complex else float)

    def _products(self, frames):
        """Per frame, the powers of the channels and the pairs' products."""
        if self.detrend:
            frames = scipy.signal.detrend(frames, type=self.detrend)
        frames = frames * self.est["window"]
        S = scipy.fft.fft(frames) if self.complex else scipy.fft.rfft(frames)
        powers = (S.conj() * S).real
        cross = [S[:, i].conj() * S[:, j] for i, j in (self.pairs or ())]
        return powers, numpy.stack(cross, axis=1) if cross else numpy.zeros((len(S), 0, S.shape[-1]), complex)

    def feed(self, *arrays):
        dtype = numpy.complex128 if self.complex else float
        rows = numpy.concatenate([numpy.asarray(a, dtype=dtype).reshape(-1, numpy.shape(a)[-1]) for a in arrays])
        if rows.shape[0] != self.channels:
            raise ValueError("feed needs %d channels, not %d" % (self.channels, rows.shape[0]))
        stream = numpy.concatenate([self.pending, rows], axis=1)
        nft, nstep = self.est["NFT"], self.est["Nstep"]
        count = 0 if stream.shape[1] < nft else (stream.shape[1] - nft) // nstep + 1
        frames = numpy.stack([stream[:, k * nstep:k * nstep + nft] for k in range(count)]) if count else None
        if frames is not None:
            self.kept = self.kept + [self._products(frames)]
        self.frames += count
        self.pending = stream[:, count * nstep:].copy()
        return count

    def _each(self):
        if self.frames == 0:
            raise ValueError("no complete frame has been fed")
        powers = numpy.concatenate([p for p, _ in self.kept])
        cross = numpy.concatenate([c for _, c in self.kept])
        return powers, cross

    def _average(self, values):
        if self.average == "mean":
            return values.mean(axis=0)
        return numpy.median(values.real, axis=0) + 1j * numpy.median(values.imag, axis=0)

    def welch(self, scaling="density"):
        return self.f.copy(), self._average(self._each()[0]).real

    def csd(self, scaling="density"):
        if self.pairs is None:
            raise ValueError("csd() needs pairs")
        return self.f.copy(), self._average(self._each()[1])

    def coherence(self):
        powers, cross = self._each()
        if self.pairs is None:
            raise ValueError("coherence() needs pairs")
        p, c = powers.mean(axis=0), cross.mean(axis=0)
        return self.f.copy(), numpy.stack([abs(c[k]) ** 2 / p[i] / p[j] for k, (i, j) in enumerate(self.pairs)])

    def merge(self, other):
        merged = PyWelchChannels.__new__(PyWelchChannels)
        merged.__dict__.update(self.__dict__)
        merged.frames, merged.kept = self.frames + other.frames, self.kept + other.kept
        merged.pending = self.pending[:, :0].copy()
        return merged
