"""The paths that the leak check drives through `tarvex_welch`: construction
and its refusals, feed (frames, pending samples, gaps, odd inputs, refusals),
the estimates, the attributes, merge, pickling, segments and accumulate, of
Welch and of WelchChannels (powers, pairs, complex signals, the median), and
WelchMatrix's complex signals and median.

Each path ends in a known way (see leak_paths.Path).  The objects the
module holds or passes through (the estimator, the inputs, the library
functions it calls) are tracked.
"""

import pickle
import types

import numpy
import scipy.fft
import scipy.signal

import morvane
import tarvex
import tarvex_welch
from leak_paths import Path

module = tarvex_welch
Welch = tarvex_welch.Welch


def shared_objects():
    """Objects that (nearly) every call borrows and must give back."""
    return [numpy, numpy.asarray, numpy.empty, numpy.float64, numpy.complex128,
            numpy.fft.rfftfreq, scipy.fft.rfft, types.SimpleNamespace, Welch,
            tarvex_welch.__dict__, None, True, False]


def paths_of(checked, all_paths):
    """The paths of `checked`: those below for this module, else the
    estimator modules' own."""
    return welch_paths() if checked is module else all_paths(checked)


class Exploding:
    def __array__(self, dtype=None):
        raise ZeroDivisionError("from __array__")


class Reentrant:
    """Feeds `w` again while a feed of `w` converts it."""

    def __init__(self, w, x):
        self.w, self.x = w, x

    def __array__(self, dtype=None):
        self.w.feed(self.x, self.x)
        return self.x


def centred(segments):
    """A callable detrend (a module function, so that it pickles)."""
    return segments - segments.mean(axis=-1, keepdims=True)


def shortening(inputs):
    """A callable detrend that shortens the arrays of `inputs` (a list) as it runs."""
    def detrend(segments):
        for a in inputs:
            a.resize(a.shape[:-1] + (a.shape[-1] // 2,), refcheck=False)
        return segments
    return detrend


def shortened_feed(acc_of, data):
    """Feeds a fresh copy of `data` into acc_of(detrend) whose detrend shortens it."""
    inputs = [numpy.array(d) for d in data]
    return acc_of(shortening(inputs)).feed(*inputs)


def welch_paths():
    est = tarvex.Tarvex(50, 1000, "hann", 0.4)      # NFT 20, Nstep 8, Nout 11
    gapped = tarvex.Tarvex(50, 1000, "box", 1.6)    # Nstep 32 > NFT 20
    rng = numpy.random.default_rng(0)
    x, y = rng.standard_normal(101), rng.standard_normal(101)
    short = numpy.ones(7)
    fed = Welch(est)
    fed.feed(x, y)
    other = Welch(est)
    other.feed(y, x)
    streaming = Welch(est, detrend="linear")
    in_gap = Welch(gapped)
    pooled = Welch(est, workers=3)
    empty = Welch(est)
    pickled = pickle.dumps(fed)
    state = fed.__reduce__()[2]
    arrays = morvane.Tarvex(50, 1000, "hann", 0.4).cross(x, y)
    views = est.cross(x, y)
    bad_setup = types.SimpleNamespace(NFT=20, Nstep=8, Nout=11, window=numpy.ones(19), rate=1.0)
    no_rate = types.SimpleNamespace(NFT=20, Nstep=8, Nout=11, window=1)
    nan_window = types.SimpleNamespace(NFT=8, Nstep=4, Nout=5, rate=1.0,
                                       window=numpy.array([0, 1, 2, numpy.nan, 2, 1, 0, 0]))
    text_rate = types.SimpleNamespace(NFT=8, Nstep=4, Nout=5, window=1, rate="1")
    strings = numpy.array(["1.5"] * 101, dtype=object)
    tracked = (est, gapped, x, y, short, fed, other, streaming, in_gap, pooled, empty)
    paths = []

    def P(label, call, **kw):
        kw.setdefault("tracked", tracked)
        paths.append(Path(label, call, **kw))

    def frames(n):
        def check(result):
            assert result == n, result
        return check

    # construction
    P("Welch(est)", lambda: Welch(est), check=lambda w: type(w) is Welch)
    P("Welch(namespace, box, None, -1)",
      lambda: Welch(types.SimpleNamespace(NFT=4, Nstep=2, Nout=3, window=1, rate=2), None, -1),
      check=lambda w: w.NFT == 4)
    P("Welch: window of the wrong length", lambda: Welch(bad_setup), raises=ValueError,
      text="window must have NFT = 20 samples, not 19")
    P("Welch: estimator without rate", lambda: Welch(no_rate), raises=AttributeError)
    P("Welch: bad detrend", lambda: Welch(est, "cubic"), raises=ValueError,
      text="detrend must be 'constant', 'linear', False, None or a callable, not 'cubic'")
    P("Welch: workers 0", lambda: Welch(est, workers=0), raises=ValueError,
      text="workers must not be 0")
    P("Welch: too many arguments", lambda: Welch(est, "linear", 1, 2), raises=TypeError)
    P("Welch: a NaN in the window", lambda: Welch(nan_window), raises=ValueError,
      text="window must have finite entries, not nan at sample 3")
    P("Welch: rate a string", lambda: Welch(text_rate), raises=TypeError,
      text="rate must be a real number, not str")

    # feed
    P("feed: frames, samples pending", lambda: streaming.feed(x, y), check=frames(11))
    P("feed: fewer samples than a frame", lambda: streaming.feed(short, short))
    P("feed: empty", lambda: streaming.feed([], []), check=frames(0))
    P("feed: across gaps", lambda: in_gap.feed(x[:45], y[:45]))
    P("feed: list, float32, reversed", lambda: streaming.feed(list(x[:30]),
                                                             y[:30].astype(numpy.float32)[::-1]))
    P("feed: threads of the pool", lambda: pooled.feed(x, y), check=frames(11))
    P("feed: complex", lambda: fed.feed(x * 1j, y), raises=TypeError,
      text="x must be real, not complex (dtype complex128)")
    P("feed: unequal lengths", lambda: fed.feed(x, short), raises=ValueError,
      text="x and y must have equal lengths, not 101 and 7")
    P("feed: two dimensions", lambda: fed.feed(x.reshape(1, -1), y), raises=ValueError,
      text="x must have one dimension, not 2")
    P("feed: __array__ raises", lambda: fed.feed(x, Exploding()), raises=ZeroDivisionError)
    P("feed: strings in an array of objects", lambda: fed.feed(x, strings), raises=TypeError,
      text="y must hold real numbers, not str (in an array of dtype object)")
    P("feed: re-entered from a conversion", lambda: fed.feed(Reentrant(fed, x), y), raises=RuntimeError,
      text="Welch.feed: re-entered from the same thread while it runs Welch.feed on the object")

    # estimates and attributes
    P("csd", lambda: fed.csd(), check=lambda r: r[1].shape == (11,))
    P("csd spectrum", lambda: fed.csd("spectrum"))
    P("welch", lambda: fed.welch(scaling="density"), check=lambda r: len(r) == 3)
    P("coherence", lambda: fed.coherence())
    P("csd: no frame", lambda: empty.csd(), raises=ValueError, text="no complete frame has been fed")
    P("csd: bad scaling", lambda: fed.csd("power"), raises=ValueError,
      text="scaling must be 'density' or 'spectrum', not 'power'")
    P("attributes", lambda: (fed.XX, fed.YY, fed.XY, fed.f, fed.detrend, fed.rate, fed.frames))

    # merge and pickling
    P("merge", lambda: fed.merge(other), check=lambda m: m.frames == fed.frames + other.frames)
    P("merge: not a Welch", lambda: fed.merge(est), raises=TypeError,
      text="merge() needs a Welch object, not Tarvex")
    P("merge: other set-up", lambda: fed.merge(in_gap), raises=ValueError)
    P("pickle dumps", lambda: pickle.dumps(fed))
    P("pickle loads", lambda: pickle.loads(pickled), check=lambda w: w.frames == fed.frames)
    P("__setstate__", lambda: empty.__setstate__(state[:1] + (numpy.zeros(11),) * 2 + state[3:4]
                                                 + (numpy.zeros(0), numpy.zeros(0), 0)))
    P("__setstate__: bad pending", lambda: fed.__setstate__(state[:4] + (numpy.zeros(3),
                                                                         numpy.zeros(2), 0)),
      raises=ValueError)
    P("__setstate__: complex XX", lambda: fed.__setstate__(state[:1] + (fed.XY,) + state[2:]),
      raises=TypeError, text="state: XX must be real, not complex (dtype complex128)")
    P("__setstate__: frames 2**64", lambda: fed.__setstate__((2 ** 64,) + state[1:]),
      raises=ValueError, text="state: frames must not exceed 2**62, not 18446744073709551616")
    P("__setstate__: a skip no feed leaves", lambda: fed.__setstate__(state[:4] + (numpy.zeros(0),
                                                                                 numpy.zeros(0), 1)),
      raises=ValueError)

    # Welch's options: complex signals, the median's store, both
    two_sided = dict(onesided=False, complex=True)
    cx, cy = x + 1j * y, (y - 1j * x).astype(numpy.complex64)
    complex_pair = Welch(est, **two_sided)
    complex_pair.feed(cx, cy)
    median_pair = Welch(est, average="median")
    median_pair.feed(x, y)
    complex_median = Welch(est, "linear", 2, average="median", **two_sided)
    complex_median.feed(cx, cy)
    option_states = [pickle.dumps(w) for w in (complex_pair, median_pair, complex_median)]
    median_state = median_pair.__reduce__()[2]
    with_nan = x.copy()
    with_nan[90] = numpy.nan
    option_tracked = (est, x, y, cx, cy, complex_pair, median_pair, complex_median, with_nan)

    def W(label, call, **kw):
        P(label, call, tracked=option_tracked, **kw)

    W("Welch(complex=True)", lambda: Welch(est, **two_sided), check=lambda w: w.complex)
    W("Welch(average='median')", lambda: Welch(est, average="median"), check=lambda w: w.average == "median")
    W("Welch: complex one-sided", lambda: Welch(est, complex=True), raises=ValueError,
      text="complex signals have two-sided spectra: complex=True needs onesided=False")
    W("Welch: bad average", lambda: Welch(est, average="mode"), raises=ValueError,
      text="average must be \"median\" or \"mean\", not 'mode'")
    W("Welch feed: complex", lambda: complex_pair.feed(cx, cy), check=lambda r: r in (11, 12))  # with what is pending
    W("Welch feed: complex and real", lambda: complex_pair.feed(cx[:45], y[:45]))
    W("Welch feed: complex, two dimensions", lambda: complex_pair.feed(numpy.stack([cx, cx]), numpy.zeros((0, 101))),
      raises=ValueError, text="x must have one dimension, not 2")
    W("Welch feed: complex, __array__ raises", lambda: complex_pair.feed(cx, Exploding()), raises=ZeroDivisionError)
    # (a fresh one each time: the store of one accumulator grows with its frames)
    W("Welch feed: the median's store", lambda: Welch(est, average="median").feed(x, y), check=frames(11))
    W("Welch feed: the complex median's store",
      lambda: Welch(est, average="median", **two_sided).feed(cx, cy), check=frames(11))
    W("Welch feed: a median run that fails", lambda: Welch(est, "linear", average="median").feed(with_nan, y),
      raises=ValueError)
    W("Welch feed: median, complex into real", lambda: median_pair.feed(cx, y), raises=TypeError)
    W("Welch estimates: complex", lambda: (complex_pair.csd(), complex_pair.welch("spectrum"),
                                           complex_pair.coherence()))
    W("Welch estimates: the median", lambda: (median_pair.csd(), median_pair.welch(), median_pair.coherence()))
    W("Welch estimates: the complex median", lambda: (complex_median.csd("spectrum"), complex_median.welch(),
                                                      complex_median.coherence()))
    W("Welch attributes: options", lambda: (median_pair.XX, median_pair.XY, complex_pair.YY, complex_median.XY,
                                            complex_pair.complex, median_pair.average))
    W("Welch merge: complex", lambda: complex_pair.merge(complex_pair),
      check=lambda m: m.frames == 2 * complex_pair.frames)
    W("Welch merge: the median's store", lambda: median_pair.merge(median_pair),
      check=lambda m: m.frames == 2 * median_pair.frames)
    W("Welch merge: other options", lambda: median_pair.merge(Welch(est)), raises=ValueError,
      text="merge() needs accumulators of the same onesided, complex and average")
    W("Welch pickle: complex", lambda: pickle.loads(pickle.dumps(complex_pair)),
      check=lambda m: m.frames == complex_pair.frames)
    W("Welch pickle: the median's store", lambda: pickle.loads(pickle.dumps(median_pair)),
      check=lambda m: m.frames == median_pair.frames)
    W("Welch pickle loads: options", lambda: [pickle.loads(s) for s in option_states])
    W("Welch __setstate__: the median's store, refused", lambda: median_pair.__setstate__(
        median_state[:1] + (median_state[1][:-1],) + median_state[2:]), raises=ValueError)

    # WelchChannels: powers, named pairs, complex signals, the median's store
    framing = tarvex_welch.Framing(20, 12)
    Channels = tarvex_welch.WelchChannels
    X = rng.standard_normal((3, 101))
    powers = Channels(framing, 3)
    powers.feed(X)
    paired = Channels(framing, 3, [(0, 1), (2, 0)])
    paired.feed(X)
    complex_acc = Channels(framing, 2, [(0, 1)], onesided=False, complex=True)
    median_framing = tarvex_welch.Framing(20, 12, nfft=24)
    median = Channels(median_framing, 2, [(0, 1)], average="median")
    median.feed(X[:2])
    channel_state = pickle.dumps(paired)
    channel_tracked = (framing, median_framing, X, powers, paired, complex_acc, median)

    def C(label, call, **kw):
        P(label, call, tracked=channel_tracked, **kw)

    C("WelchChannels(framing, 3)", lambda: Channels(framing, 3), check=lambda w: w.channels == 3)
    C("WelchChannels: pairs out of range", lambda: Channels(framing, 3, [(0, 3)]), raises=ValueError)
    C("WelchChannels: bad average", lambda: Channels(framing, 3, average="mode"), raises=ValueError)
    C("WelchChannels feed: rows", lambda: powers.feed(X))
    C("WelchChannels feed: several arrays, n-D", lambda: paired.feed(X[:2].reshape(2, 1, 101), X[2]))
    C("WelchChannels feed: columns, pending", lambda: powers.feed(X.T[:45].T))
    C("WelchChannels feed: complex and real", lambda: complex_acc.feed(X[0] + 1j * X[1], X[2]))
    # (a fresh one each time: the store of one accumulator grows with its frames)
    C("WelchChannels feed: the median's store",
      lambda: Channels(median_framing, 2, [(0, 1)], average="median").feed(X[:2]), check=frames(11))
    C("WelchChannels feed: complex into real", lambda: powers.feed(X * 1j), raises=TypeError)
    C("WelchChannels feed: wrong channels", lambda: powers.feed(X[:2]), raises=ValueError)
    C("WelchChannels feed: __array__ raises", lambda: powers.feed(Exploding()), raises=ZeroDivisionError)
    C("WelchChannels estimates", lambda: (powers.welch(), paired.csd("spectrum"), paired.coherence()))
    C("WelchChannels median estimates", lambda: (median.welch(), median.csd(), median.coherence()))
    C("WelchChannels csd: no pairs", lambda: powers.csd(), raises=ValueError)
    C("WelchChannels merge", lambda: paired.merge(paired), check=lambda m: m.frames == 2 * paired.frames)
    C("WelchChannels merge: other layout", lambda: paired.merge(powers), raises=ValueError)
    C("WelchChannels pickle", lambda: pickle.loads(pickle.dumps(paired)), check=lambda m: m.frames == paired.frames)
    C("WelchChannels pickle: the median's store", lambda: pickle.loads(pickle.dumps(median)),
      check=lambda m: m.frames == median.frames)
    C("WelchChannels pickle loads", lambda: pickle.loads(channel_state), check=lambda m: m.frames == 11)

    # WelchMatrix: complex signals and the median's store
    Matrix = tarvex_welch.WelchMatrix
    complex_matrix = Matrix(framing, 3, onesided=False, complex=True)
    complex_matrix.feed(X + 1j * X[::-1])
    median_matrix = Matrix(median_framing, 3, average="median")
    median_matrix.feed(X)
    matrix_complex_median = Matrix(framing, 2, onesided=False, complex=True, average="median")
    matrix_complex_median.feed(X[:2] * 1j)
    matrix_state = complex_matrix.__reduce__()[2]
    matrix_median_state = median_matrix.__reduce__()[2]
    matrix_tracked = (framing, median_framing, X, complex_matrix, median_matrix, matrix_complex_median)

    def M(label, call, **kw):
        P(label, call, tracked=matrix_tracked, **kw)

    M("WelchMatrix(complex=True)", lambda: Matrix(framing, 3, onesided=False, complex=True),
      check=lambda m: m.complex)
    M("WelchMatrix: complex one-sided", lambda: Matrix(framing, 3, complex=True), raises=ValueError,
      text="complex signals have two-sided spectra: complex=True needs onesided=False")
    M("WelchMatrix: bad average", lambda: Matrix(framing, 3, average="mode"), raises=ValueError)
    M("WelchMatrix feed: complex", lambda: complex_matrix.feed(X * 1j))
    M("WelchMatrix feed: complex, one channel",
      lambda: Matrix(framing, 1, onesided=False, complex=True).feed(X[:1] * 1j), check=frames(11))
    M("WelchMatrix feed: real into complex", lambda: complex_matrix.feed(X[:, :45]))
    M("WelchMatrix feed: complex, wrong channels", lambda: complex_matrix.feed(X[:2] * 1j), raises=ValueError)
    M("WelchMatrix feed: complex, __array__ raises", lambda: complex_matrix.feed(Exploding()),
      raises=ZeroDivisionError)
    # (a fresh one each time: the store of one accumulator grows with its frames)
    M("WelchMatrix feed: the median's store",
      lambda: Matrix(median_framing, 3, average="median").feed(X), check=frames(11))
    M("WelchMatrix feed: complex median",
      lambda: Matrix(framing, 2, onesided=False, complex=True, average="median").feed(X[:2] * 1j),
      check=frames(11))
    M("WelchMatrix estimates: complex", lambda: (complex_matrix.csd(), complex_matrix.welch("spectrum"),
                                                  complex_matrix.coherence(), complex_matrix.S))
    M("WelchMatrix estimates: median", lambda: (median_matrix.csd(), median_matrix.welch(),
                                                 median_matrix.coherence(), median_matrix.S,
                                                 matrix_complex_median.csd(), matrix_complex_median.welch()))
    M("WelchMatrix merge: median", lambda: median_matrix.merge(median_matrix),
      check=lambda m: m.frames == 2 * median_matrix.frames)
    M("WelchMatrix merge: other average", lambda: median_matrix.merge(Matrix(median_framing, 3)),
      raises=ValueError)
    M("WelchMatrix pickle: complex", lambda: pickle.loads(pickle.dumps(complex_matrix)),
      check=lambda m: m.frames == complex_matrix.frames)
    M("WelchMatrix pickle: the median's store", lambda: pickle.loads(pickle.dumps(median_matrix)),
      check=lambda m: m.frames == median_matrix.frames)
    M("WelchMatrix __setstate__: complex", lambda: Matrix(framing, 3, onesided=False, complex=True).__setstate__(
        matrix_state))
    M("WelchMatrix __setstate__: median, frames and store disagree",
      lambda: Matrix(median_framing, 3, average="median").__setstate__(
          (matrix_median_state[0] + 1,) + matrix_median_state[1:]),
      raises=ValueError)
    # a callable detrend: batches (frames of 2**16 samples, two a batch), its refusals, merge and pickles
    wide = types.SimpleNamespace(NFT=2 ** 16, Nstep=2 ** 15, Nout=2 ** 15 + 1, window=1, rate=1.0)
    long_x, long_y = rng.standard_normal(2 ** 18), rng.standard_normal(2 ** 18)
    called = Welch(wide, centred)
    called_channels = Channels(framing, 3, [(0, 1)], centred)
    called_complex = Channels(framing, 2, [(0, 1)], centred, onesided=False, complex=True)
    called_median = Channels(median_framing, 2, [(0, 1)], centred, average="median")
    called_channels.feed(X)
    called_median.feed(X[:2])
    called_pickle = pickle.dumps(called_channels)
    called_tracked = (wide, framing, median_framing, long_x, long_y, X, called, called_channels, called_complex,
                      called_median, centred)

    def D(label, call, **kw):
        P(label, call, tracked=called_tracked, **kw)

    D("Welch(est, callable)", lambda: Welch(est, centred), check=lambda w: w.detrend is centred)
    D("detrend callable feed: batches", lambda: called.feed(long_x, long_y))
    D("detrend callable feed: channels", lambda: called_channels.feed(X))
    D("detrend callable feed: complex", lambda: called_complex.feed(X[0] + 1j * X[1], X[2]))
    D("detrend callable feed: the median's store",
      lambda: Channels(median_framing, 2, [(0, 1)], centred, average="median").feed(X[:2]), check=frames(11))
    D("detrend callable feed: raises", lambda: Welch(est, lambda s: 1 / 0).feed(x, y), raises=ZeroDivisionError)
    D("detrend callable feed: another shape", lambda: Welch(est, lambda s: s[0]).feed(x, y), raises=ValueError,
      text="detrend must return its segments' shape (2, 11, 20), not (11, 20)")
    D("detrend callable feed: complex for real", lambda: Welch(est, lambda s: s * 1j).feed(x, y),
      raises=TypeError, text="detrend's result must be real, not complex (dtype complex128)")
    D("detrend callable feed: not numbers",
      lambda: Channels(framing, 2, [(0, 1)], lambda s: numpy.full(s.shape, "a", object), onesided=False,
                       complex=True).feed(X[:2]),
      raises=TypeError, text="detrend's result must hold numbers (in an array of dtype object)")
    D("detrend callable feed: an input shortened", lambda: shortened_feed(lambda d: Welch(wide, d), (long_x, long_y)),
      raises=ValueError, text="detrend changed the inputs' length while the feed ran (131072 samples, not 262144)")
    D("detrend callable feed: arrays shortened",
      lambda: shortened_feed(lambda d: Channels(framing, 3, None, d), (numpy.tile(X, 200),)), raises=ValueError)
    D("detrend callable estimates", lambda: (called_channels.welch(), called_median.csd()))
    D("detrend callable merge", lambda: called_channels.merge(called_channels), check=lambda m: m.detrend is centred)
    D("detrend callable merge: another function",
      lambda: called_channels.merge(Channels(framing, 3, [(0, 1)], centred.__call__)), raises=ValueError)
    D("detrend callable pickle", lambda: pickle.loads(called_pickle), check=lambda m: m.detrend is centred)
    D("detrend callable pickle: a lambda", lambda: pickle.dumps(Welch(est, lambda s: s)),
      raises=(pickle.PicklingError, AttributeError))

    # module functions
    P("segments", lambda: tarvex_welch.segments(1000, 7, est), check=lambda r: len(r) == 7)
    P("segments: zero parts", lambda: tarvex_welch.segments(1000, 0, est), raises=ValueError,
      text="parts must be at least 1, not 0")
    P("accumulate into arrays", lambda: tarvex_welch.accumulate(est, x, y, *arrays),
      check=frames(11))
    P("accumulate into views", lambda: tarvex_welch.accumulate(est, x, y, *views, "linear", 2),
      check=frames(11))
    P("accumulate: read-only target",
      lambda: tarvex_welch.accumulate(est, x, y, arrays[0], bytes(88), arrays[2]),
      raises=TypeError, text="YY must be a writable one-dimensional buffer of float64, not bytes")
    return paths
