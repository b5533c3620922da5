"""A callable detrend in the streaming accumulators (Welch, WelchMatrix,
WelchChannels): the function is called on batches of segments (signals,
frames, NFT) while a feed runs, and the engine does the rest.  SciPy's csd
and welch with the same function on the same signal are the oracle, whatever
the blocks the signal is fed in; then what the function may do to a feed
under way (resize an input, re-enter the object, raise, return something
else, keep its argument, Ctrl-C), and the object's state: the attribute,
merge, pickles, garbage collection."""

import gc
import pickle
import signal
import types
import weakref

import numpy
import pytest
import scipy.signal

import tarvex_welch
from conftest import seconds_to_stop_on_ctrl_c

BATCH_BYTES = 2 << 20  # a batch of segments holds about this much (feed.hpp)


def estimator(nft=256, nstep=128, nfft=None):
    nfft = nfft or nft
    return types.SimpleNamespace(NFT=nft, Nstep=nstep, nfft=nfft, Nout=nfft // 2 + 1,
                                 window=scipy.signal.get_window("hann", nft), rate=100.0)


def scipy_args(est):
    return dict(fs=est.rate, window=est.window, nperseg=est.NFT, noverlap=max(0, est.NFT - est.Nstep),
                nfft=est.nfft)


def linear(segments):
    """SciPy's linear detrend along the last axis (a module function: it pickles)."""
    return scipy.signal.detrend(segments, type="linear", axis=-1)


def tilted(segments):
    """Something no named detrend does: each segment less its first sample,
    times a ramp."""
    return (segments - segments[..., :1]) * numpy.linspace(0.5, 1.5, segments.shape[-1])


def relative(ours, theirs):
    return numpy.max(numpy.abs(ours - theirs)) / numpy.max(numpy.abs(theirs))


class Kind:
    """One accumulator and its options: how it is made and fed, the
    estimates it gives and SciPy's for the same signals."""

    def __init__(self, name, signals, complex=False, median=False):
        self.name, self.signals, self.complex, self.median = name, signals, complex, median
        self.family = name.split()[0]  # the type

    def __repr__(self):
        return self.name

    def make(self, est, detrend, workers=1):
        options = dict(onesided=not self.complex, complex=self.complex, average="median" if self.median else "mean")
        if self.family == "Welch":
            return tarvex_welch.Welch(est, detrend, workers, **options)
        if self.family == "WelchMatrix":
            return tarvex_welch.WelchMatrix(est, self.signals, detrend, workers, **options)
        return tarvex_welch.WelchChannels(est, self.signals, [(0, 1), (2, 0)] if self.signals > 2 else [(0, 1)],
                                          detrend, workers, **options)

    def data(self, n, seed=0):
        rng = numpy.random.default_rng(seed)
        x = rng.standard_normal((self.signals, n)).cumsum(axis=1)  # a trend to take off
        if self.complex:
            x = x + 1j * rng.standard_normal((self.signals, n)).cumsum(axis=1)
        return x

    def feed(self, obj, x):
        return obj.feed(x[0], x[1]) if self.family == "Welch" else obj.feed(x)

    def ours(self, obj):
        if self.family == "Welch":
            return [obj.csd()[1], *obj.welch()[1:]]
        return [obj.csd()[1], obj.welch()[1]]

    def theirs(self, x, est, detrend):
        if est.Nstep > est.NFT:  # gaps, which SciPy has not: its frames put end to end
            starts = range(0, x.shape[-1] - est.NFT + 1, est.Nstep)
            x = numpy.concatenate([x[..., s:s + est.NFT] for s in starts], axis=-1)
        args = dict(scipy_args(est), detrend=detrend, return_onesided=not self.complex,
                    average="median" if self.median else "mean")
        if self.family == "Welch":
            return [scipy.signal.csd(x[0], x[1], **args)[1], scipy.signal.welch(x[0], **args)[1],
                    scipy.signal.welch(x[1], **args)[1]]
        if self.family == "WelchMatrix":
            return [scipy.signal.csd(x[:, None], x[None], **args)[1], scipy.signal.welch(x, **args)[1]]
        pairs = ([0, 2], [1, 0]) if self.signals > 2 else ([0], [1])
        return [scipy.signal.csd(x[pairs[0]], x[pairs[1]], **args)[1], scipy.signal.welch(x, **args)[1]]

    def state(self, obj):
        """Everything a feed may change: the pickle's state (sums, stored
        frames, pending samples, gap)."""
        return pickle.dumps(obj.__reduce__()[2])


KINDS = [Kind("Welch", 2), Kind("Welch complex", 2, complex=True), Kind("Welch median", 2, median=True),
         Kind("WelchMatrix", 3), Kind("WelchMatrix complex", 3, complex=True),
         Kind("WelchMatrix median", 2, median=True), Kind("WelchChannels", 3),
         Kind("WelchChannels complex", 2, complex=True), Kind("WelchChannels median", 3, median=True)]


@pytest.fixture(params=KINDS, ids=repr)
def kind(request):
    return request.param


class Recorder:
    """Calls `function`, keeping what each call was given."""

    def __init__(self, function):
        self.function, self.given = function, []

    def __call__(self, segments):
        self.given.append(segments)
        return self.function(segments)


# SciPy's results -----------------------------------------------------------------

@pytest.mark.parametrize("est", [estimator(), estimator(100, 150), estimator(200, 50, nfft=300)],
                         ids=["overlap", "gaps", "padded"])
@pytest.mark.parametrize("block", [None, 4099, 61])
def test_the_estimates_are_scipys_with_the_same_function_for_any_blocks(kind, est, block):
    x = kind.data({None: 250000, 4099: 60000, 61: 6000}[block])
    function = Recorder(tilted)
    obj = kind.make(est, function, workers=3 if block is None else 1)
    n = x.shape[-1]
    for a in range(0, n, block or n):
        kind.feed(obj, x[..., a:a + (block or n)])
    for ours, theirs in zip(kind.ours(obj), kind.theirs(x, est, tilted)):
        assert ours.shape == theirs.shape and relative(ours, theirs) <= 1e-12
    # Called on new arrays of (signals, frames, NFT) of float64 (complex128),
    # in batches of about BATCH_BYTES, every frame once.
    dtype = numpy.complex128 if kind.complex else numpy.float64
    per_frame = kind.signals * est.NFT * numpy.dtype(dtype).itemsize
    assert all(type(s) is numpy.ndarray and s.dtype == dtype and s.shape[::2] == (kind.signals, est.NFT)
               and 1 <= s.shape[1] <= BATCH_BYTES // per_frame for s in function.given)
    assert sum(s.shape[1] for s in function.given) == obj.frames
    assert len({id(s) for s in function.given}) == len(function.given)
    if block is None:  # one feed: full batches, the last one short
        assert len(function.given) == -(-obj.frames // (BATCH_BYTES // per_frame)) > 1


def test_scipys_own_detrend_as_the_callable_and_the_frames_of_a_named_detrend(kind):
    """SciPy's linear detrend as a callable gives the named 'linear''s
    estimates, and the same frames and pending samples."""
    est = estimator()
    x = kind.data(20000, seed=3)
    called, named = kind.make(est, linear), kind.make(est, "linear")
    for a, b in [(0, 300), (300, 7001), (7001, 20000)]:
        assert kind.feed(called, x[..., a:b]) == kind.feed(named, x[..., a:b])
        assert called.__reduce__()[2][-1] == named.__reduce__()[2][-1]  # the gap
    for ours, theirs in zip(kind.ours(called), kind.ours(named)):
        assert relative(ours, theirs) <= 1e-12
    for ours, theirs in zip(kind.ours(called), kind.theirs(x, est, linear)):
        assert relative(ours, theirs) <= 1e-12


# What the function may do while a feed runs ---------------------------------------

def resize(x, n):
    x.resize(n, refcheck=False)


@pytest.mark.parametrize("then", ["reallocated", "shortened"])
def test_an_input_resized_by_the_function_is_read_again_never_through_its_old_memory(kind, then):
    """ndarray.resize(refcheck=False) frees an array's memory whatever exports
    of it are held: after each call the inputs are taken again.  Moved to
    new memory (the same samples), the feed reads them there; shortened, the
    feed is refused and changes nothing.  (Under ASan the old memory, freed,
    would be reported if it were read.)"""
    est = estimator()
    x = kind.data(150000)
    inputs = [x[0, 1000:].copy(), x[1, 1000:].copy()] if kind.family == "Welch" else [x[:, 1000:].copy()]

    def moving(segments):
        for a in inputs:
            shape = a.shape
            a.resize(a.size * 4, refcheck=False)  # new memory; the old is freed
            a.resize(shape, refcheck=False)
        return tilted(segments)

    def shortening(segments):  # the first input only: a pair's lengths then differ
        a = inputs[0]
        a.resize(a.shape[:-1] + (a.shape[-1] // 2,), refcheck=False)
        return tilted(segments)

    obj = kind.make(est, moving if then == "reallocated" else shortening)
    kind.feed(obj, x[..., :1000])
    before = kind.state(obj)
    if then == "reallocated":
        kind.feed(obj, inputs if kind.family == "Welch" else inputs[0])
        for ours, theirs in zip(kind.ours(obj), kind.theirs(x, est, tilted)):
            assert relative(ours, theirs) <= 1e-12
    else:
        with pytest.raises(ValueError) as excinfo:
            kind.feed(obj, inputs if kind.family == "Welch" else inputs[0])
        assert "length" in str(excinfo.value)
        assert kind.state(obj) == before


def test_the_function_cannot_feed_the_object_it_runs_for_and_reads_it_as_it_was(kind):
    est = estimator()
    x = kind.data(3000)
    seen = []

    def reentering(segments):
        for call in (lambda: kind.feed(obj, x), lambda: obj.__setstate__(obj.__reduce__()[2])):
            with pytest.raises(RuntimeError) as excinfo:
                call()
            seen.append(str(excinfo.value))
        # Reads see the object as it was before the feed: nothing is written
        # until every batch is done.
        assert obj.frames == 22 and kind.state(obj) == before and obj.merge(obj).frames == 44
        return segments

    obj = kind.make(est, reentering)
    obj_first = kind.make(est, None)
    kind.feed(obj_first, x)
    obj.__setstate__(obj_first.__reduce__()[2])
    before = kind.state(obj)
    kind.feed(obj, x)
    assert len(seen) == 2 and all("re-entered from the same thread while it runs" in s for s in seen)
    assert obj.frames == (6000 - 256) // 128 + 1  # the pending samples of the first feed too


class Odd(Exception):
    pass


def raising(segments):
    raise Odd("from detrend")


def of_shape(shape):
    return lambda segments: numpy.zeros(shape)


@pytest.mark.parametrize("function, error, message", [
    (raising, Odd, "from detrend"),
    (lambda s: s[..., :-1], ValueError, r"detrend must return its segments' shape \(S, F, 256\), not \(S, F, 255\)"),
    (lambda s: s[0], ValueError, r"detrend must return its segments' shape \(S, F, 256\), not \(F, 256\)"),
    (lambda s: None, ValueError, r"detrend must return its segments' shape \(S, F, 256\), not \(\)"),
    (lambda s: 3.0, ValueError, r"detrend must return its segments' shape \(S, F, 256\), not \(\)"),
    (lambda s: s.astype(str), TypeError, r"detrend's result must hold (real )?numbers"),
    (lambda s: s.astype(object).tolist() and numpy.full(s.shape, "x", dtype=object), TypeError, "detrend's result"),
])
def test_a_function_that_raises_or_returns_another_shape_or_kind_changes_nothing(kind, function, error, message):
    est = estimator()
    x = kind.data(60000)
    obj = kind.make(est, function)
    before = kind.state(obj)
    with pytest.raises(error, match=message.replace("S", str(kind.signals)).replace("F", r"\d+")):
        kind.feed(obj, x)
    assert kind.state(obj) == before and obj.frames == 0


def test_complex_segments_of_real_signals_are_refused_and_real_ones_of_complex_are_taken(kind):
    est = estimator()
    x = kind.data(3000)
    obj = kind.make(est, lambda s: s * (1 + 1j) if not kind.complex else s.real)
    if kind.complex:
        kind.feed(obj, x)
        for ours, theirs in zip(kind.ours(obj), kind.theirs(x, est, lambda s: s.real)):
            assert relative(ours, theirs) <= 1e-12
    else:
        with pytest.raises(TypeError, match="detrend's result must be real, not complex"):
            kind.feed(obj, x)
        assert obj.frames == 0


def test_what_the_function_keeps_or_returns_is_read_once_when_it_returns(kind):
    """Its argument returned detrended in place, a list returned, its
    arguments kept and spoilt afterwards, one array returned each time: each
    result is copied as it comes back."""
    est = estimator()
    x = kind.data(60000)
    kept = []

    def in_place(segments):
        segments -= segments.mean(axis=-1, keepdims=True)
        for old in kept:
            old[...] = numpy.nan
        kept.append(segments)
        return segments

    shared = []

    def one_array(segments):
        if not shared or shared[0].shape != segments.shape:
            shared[:] = [numpy.empty_like(segments)]
        shared[0][...] = scipy.signal.detrend(segments, type="constant", axis=-1)
        return shared[0]

    for function in (in_place, one_array, lambda s: linear(s).tolist()):
        obj = kind.make(est, function)
        kind.feed(obj, x)
        reference = kind.make(est, "linear" if function not in (in_place, one_array) else "constant")
        kind.feed(reference, x)
        for ours, theirs in zip(kind.ours(obj), kind.ours(reference)):
            assert relative(ours, theirs) <= 1e-12


def test_ctrl_c_during_a_long_detrended_feed_stops_it_and_changes_nothing(kind):
    est = estimator()
    obj = kind.make(est, linear)
    kind.feed(obj, kind.data(1000))
    before = kind.state(obj)
    one = numpy.ones((), dtype=numpy.complex128 if kind.complex else numpy.float64)
    x = numpy.broadcast_to(one, (kind.signals, 10 ** 8))
    assert seconds_to_stop_on_ctrl_c(lambda: kind.feed(obj, x)) < 0.5
    assert kind.state(obj) == before


def test_ctrl_c_whose_handler_does_not_raise_lets_the_feed_end_as_if_none_came(kind):
    est = estimator()
    x = kind.data(150000)
    calls = []

    def pressing(segments):
        if len(calls) == 1:
            signal.raise_signal(signal.SIGINT)  # heard while this call runs Python code
        calls.append(segments.shape)
        return linear(segments)

    heard = []
    previous = signal.signal(signal.SIGINT, lambda *_: heard.append(1))
    try:
        obj = kind.make(est, pressing)
        kind.feed(obj, x)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert heard
    for ours, theirs in zip(kind.ours(obj), kind.theirs(x, est, linear)):
        assert relative(ours, theirs) <= 1e-12


# The object's state ---------------------------------------------------------------

def test_the_attribute_merge_and_pickles_hold_the_function_itself(kind):
    est = estimator()
    x = kind.data(5000)
    obj = kind.make(est, linear)
    assert obj.detrend is linear
    kind.feed(obj, x[..., :2500])
    # Pickled mid-stream (by reference to the module function), then fed on.
    copy = pickle.loads(pickle.dumps(obj))
    assert copy.detrend is linear and kind.state(copy) == kind.state(obj)
    kind.feed(obj, x[..., 2500:])
    kind.feed(copy, x[..., 2500:])
    assert kind.state(copy) == kind.state(obj)
    # merge needs the very same function.
    other = kind.make(est, linear)
    kind.feed(other, x)
    assert obj.merge(other).frames == 2 * obj.frames and obj.merge(other).detrend is linear
    for different in (tilted, "linear", None, lambda s: linear(s)):
        with pytest.raises(ValueError, match="merge.. needs accumulators of the same .*detrend"):
            obj.merge(kind.make(est, different))
        with pytest.raises(ValueError, match="merge.. needs accumulators of the same .*detrend"):
            kind.make(est, different).merge(obj)
    # A function that pickle cannot pickle fails with pickle's own error.
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        pickle.dumps(kind.make(est, lambda s: s))


def test_a_function_that_holds_its_accumulator_is_collected_with_it(kind):
    """The object holds the function, which here holds the object: a cycle
    that only the collector ends (traverse visits the function, clear drops
    it)."""
    est = estimator()

    class Holder:
        def __call__(self, segments):
            return linear(segments)

    holder = Holder()
    obj = kind.make(est, holder)
    holder.obj = obj
    assert holder in gc.get_referents(obj)
    kind.feed(obj, kind.data(1000))
    gone = weakref.ref(holder)
    del holder, obj
    gc.collect()
    assert gone() is None


def test_detrend_is_refused_unless_a_name_false_none_or_callable():
    for wrong in ("cubic", True, 1, numpy.ones(3)):
        with pytest.raises(ValueError, match="detrend must be 'constant', 'linear', False, None or a callable, not"):
            tarvex_welch.Welch(estimator(), wrong)


def test_accumulate_takes_the_callable_as_welch_does():
    est = estimator()
    x, y = Kind("Welch", 2).data(20000)
    obj = tarvex_welch.Welch(est, tilted)
    obj.feed(x, y)
    xx, yy, xy = numpy.zeros(est.Nout), numpy.zeros(est.Nout), numpy.zeros(est.Nout, complex)
    assert tarvex_welch.accumulate(est, x, y, xx, yy, xy, tilted) == obj.frames
    assert numpy.array_equal(xx, obj.XX) and numpy.array_equal(yy, obj.YY) and numpy.array_equal(xy, obj.XY)
