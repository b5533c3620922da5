"""The objects that the pickle tests carry between NumPy versions, and a
snapshot of everything one holds as plain JSON values (base64 for the
bytes of its arrays), the same for every release of the pickled form.

tests/data/pickles-numpy1.json and pickles-numpy2.json hold pickles of
these objects as the module wrote them when its states held NumPy arrays,
made on NumPy 1.24 (CPython 3.8) and NumPy 2.4 (CPython 3.13), each with
the snapshot of the object pickled."""

import base64
import types

import numpy
import scipy.signal

from tarvex_welch import Framing, Welch, WelchMatrix

PROTOCOLS = [2, 3, 4, 5]


def samples(n, seed):
    """n samples that every float type holds exactly (quarters)."""
    k = numpy.arange(n)
    return ((k * (37 + seed) + 5 * seed) % 23 - 11) / 4.0


def objects():
    """{name: object}: a pair and a matrix with samples pending, a pair with
    a gap to skip (Nstep > NFT), and a Framing."""
    pair = Welch(Framing(16, 10, 250.0, ("tukey", 0.3)), "linear", 2)
    pair.feed(samples(50, 0), samples(50, 1))
    gap = Welch(types.SimpleNamespace(NFT=8, Nstep=12, Nout=5, window=scipy.signal.get_window("hann", 8),
                                      rate=100.0), False)
    gap.feed(samples(22, 2), samples(22, 3))  # frames at 0 and 12: 2 of the 4 samples to skip are left
    matrix = WelchMatrix(Framing(8, 3, 1000.0, "hann"), 3, "constant", -1)
    matrix.feed(numpy.stack([samples(23, s) for s in (4, 5, 6)]))
    return {"Welch": pair, "Welch-gap": gap, "WelchMatrix": matrix, "Framing": Framing(16, 4, 250.0, ("kaiser", 8.0))}


def _text(values):
    return base64.b64encode(numpy.ascontiguousarray(values).tobytes()).decode("ascii")


def snapshot(obj):
    """Everything `obj` holds, as plain values: its set-up, its sums and
    every item of its state (the bytes of each array, whatever type holds
    them)."""
    if isinstance(obj, Framing):
        return dict(NFT=obj.NFT, Nstep=obj.Nstep, rate=obj.rate, window=_text(obj.window))
    args, state = obj.__reduce__()[1:]
    setup = args[0]
    sums = (obj.XX, obj.YY, obj.XY) if isinstance(obj, Welch) else (obj.S,)
    return dict(NFT=setup.NFT, Nstep=setup.Nstep, rate=setup.rate,
                window=_text(numpy.asarray(setup.window, dtype=numpy.float64)),
                detrend=obj.detrend, workers=obj.workers, frames=obj.frames,
                sums=[_text(s) for s in sums],
                state=[item if isinstance(item, int) else _text(numpy.asarray(item)) for item in state])
