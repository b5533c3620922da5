"""What `Welch`, `WelchMatrix` and `WelchChannels` share, run once for each
over the `kind` fixture: pickling mid-stream, merged segments, estimates before a frame,
refused states and calls, re-entry, waiting threads, Ctrl-C, garbage
collection.  A case that only one type has names it in its table."""

import base64
import gc
import itertools
import os
import pickle
import signal
import threading

import numpy
import pytest
import scipy.signal
from hypothesis import example, given, settings
from hypothesis import strategies as st

import tarvex
import tarvex_welch
from conftest import run_python, seconds_to_stop_on_ctrl_c
from tarvex_welch import Framing, segments
from test_matrix import recording
from test_welch import SMALL, estimator, relative, signals

CHANNELS = 3  # WelchMatrix's: one more than a pair, and one channel a copy of another
PAIRS = [(0, 1), (2, 0), (1, 1)]  # WelchChannels': a pair either way round and a channel with itself


class Kind:
    """How a test makes, feeds and reads one accumulator type."""

    def __init__(self, name):
        self.name = name
        self.type = getattr(tarvex_welch, name)
        self.pair = name == "Welch"
        self.channels = name == "WelchChannels"

    def __repr__(self):
        return self.name

    def make(self, est, detrend="constant", workers=1):
        if self.pair:
            return self.type(est, detrend, workers=workers)
        if self.channels:
            return self.type(est, CHANNELS, PAIRS, detrend, workers=workers)
        return self.type(est, CHANNELS, detrend, workers=workers)

    def data(self, n, seed=0):
        """The arguments of a feed of n samples of related noise (WelchChannels':
        one signal, then two more in an array of two rows)."""
        if self.pair:
            return signals(n, seed)
        if self.channels:
            rows = recording(CHANNELS, n, seed)
            return rows[0], rows[1:]
        return (recording(CHANNELS, n, seed),)

    def of(self, chunk):
        """The arguments of a feed made of one run of samples (every channel
        a copy or a scaled copy of it, so that integers stay integers)."""
        if self.pair:
            return chunk, chunk[::-1]
        if self.channels:
            return chunk, numpy.stack([chunk[::-1], 2 * chunk])
        return (numpy.stack([chunk, chunk[::-1], 2 * chunk]),)

    def first(self, data, stand_in):
        """data with its first input (the one converted first) replaced."""
        return (stand_in,) + tuple(data[1:])

    @staticmethod
    def cut(data, a, b):
        return tuple(d[..., a:b] for d in data)

    @staticmethod
    def feed(obj, data):
        return obj.feed(*data)

    def sums(self, obj):
        if self.channels:  # no sums of its own: its estimates (of no frame: none)
            return [obj.welch()[1], obj.csd()[1]] if obj.frames else []
        return [obj.XX, obj.YY, obj.XY] if self.pair else [obj.S]

    @staticmethod
    def state(obj):
        """Everything the object holds, as bytes."""
        return pickle.dumps(obj.__reduce__()[2])

    def items(self):
        if self.channels:
            return ("frames", "sums", "pending", "skip")
        return ("frames", "XX", "YY", "XY", "px", "py", "skip") if self.pair else ("frames", "S", "pending", "skip")

    def pending(self, n):
        """The state items of n pending samples (zeros)."""
        if self.pair:
            return {"px": numpy.zeros(n), "py": numpy.zeros(n)}
        if self.channels:
            return {"pending": numpy.zeros(CHANNELS * n)}
        return {"pending": numpy.zeros((CHANNELS, n))}

    def state_with(self, obj, **items):
        """obj's state tuple with the named items replaced; pending=n stands
        for n pending samples."""
        values = dict(zip(self.items(), obj.__reduce__()[2]))
        if isinstance(items.get("pending"), int):
            values.update(self.pending(items.pop("pending")))
        values.update(items)
        return tuple(values[k] for k in self.items())


KINDS = {name: Kind(name) for name in ("Welch", "WelchMatrix", "WelchChannels")}


@pytest.fixture(scope="module", params=sorted(KINDS), ids=str)
def kind(request):
    """Each test that takes `kind` runs once for each accumulator type; a
    table that parametrizes `kind` itself (indirect) names the type of each
    row."""
    return KINDS[request.param]


def rows_for(label, kinds, *rows):
    """pytest params of each row for each of `kinds`, the kind first."""
    return [pytest.param(name, *row, id="%s-%s%d" % (name, label, i)) for name in kinds for i, row in enumerate(rows)]


NFT20 = tarvex.Tarvex(50, 1000, "hann", 0.4)  # NFT 20, Nstep 8


@pytest.fixture
def fed(kind):
    """An accumulator with frames added and samples pending."""
    obj = kind.make(NFT20)
    kind.feed(obj, kind.data(105))
    assert obj.frames == 11 and obj.__reduce__()[2][-1] == 0
    assert kind.state(obj) != kind.state(kind.make(NFT20))
    return obj


# Pickling and merging --------------------------------------------------------

@pytest.mark.parametrize("setup", SMALL + [estimator(), estimator(Nstep=11)],
                         ids=lambda e: "NFT %d Nstep %d" % (e.NFT, e.Nstep))
@pytest.mark.parametrize("cut", [0, 3, 5, 8, 20, 75, 140, 203, 398])
def test_pickling_mid_stream_carries_the_pending_samples(kind, setup, cut):
    data = kind.data(700)
    whole = kind.make(setup, "linear", workers=2)
    kind.feed(whole, data)
    first = kind.make(setup, "linear", workers=2)
    kind.feed(first, kind.cut(data, 0, cut))
    copy = pickle.loads(pickle.dumps(first))
    assert type(copy) is kind.type and kind.state(copy) == kind.state(first)
    assert (copy.detrend, copy.workers, copy.NFT, copy.Nstep, copy.rate) == ("linear", 2, setup.NFT, setup.Nstep,
                                                                             setup.rate)
    assert kind.pair or copy.channels == CHANNELS
    assert all(numpy.array_equal(a, b) for a, b in zip(kind.sums(copy), kind.sums(first)))
    kind.feed(copy, kind.cut(data, cut, 700))
    assert copy.frames == whole.frames
    for ours, theirs in zip(kind.sums(copy), kind.sums(whole)):
        assert relative(ours, theirs) <= 1e-13


FRAMING = Framing(64, 40, fs=250.0)


@given(n=st.integers(0, 3000), parts=st.integers(1, 40), setup=st.sampled_from(SMALL + [FRAMING]))
@example(n=2000, parts=5, setup=FRAMING)
@settings(max_examples=40, deadline=None)
def test_merged_segments_equal_one_feed(kind, n, parts, setup):
    data = kind.data(n) if n else kind.cut(kind.data(1), 0, 0)
    whole = kind.make(setup)
    kind.feed(whole, data)
    merged = None
    # An accumulator stands for its set-up as the estimator does.
    assert segments(n, parts, whole) == segments(n, parts, setup)
    for a, b in segments(n, parts, whole):
        part = kind.make(setup)
        kind.feed(part, kind.cut(data, a, b))
        merged = part if merged is None else merged.merge(part)
    assert merged.frames == whole.frames and merged is not whole
    if whole.frames:
        for ours, theirs in zip(kind.sums(merged), kind.sums(whole)):
            assert relative(ours, theirs) <= 1e-13


HANN8 = [float(v) for v in estimator().window]


@pytest.mark.parametrize("changes, detrend, differs", [
    (dict(NFT=10, Nout=6, window=1), "constant", "NFT 8 and 10"),
    (dict(Nstep=3), "constant", "Nstep 4 and 3"),
    (dict(window=1), "constant", "windows that differ at sample 0 (0.0 and 1.0)"),
    (dict(window=estimator().window * [1, 1, 1, 1, 1, 0.5, 1, 1]), "constant",
     "windows that differ at sample 5 (%r and %r)" % (HANN8[5], HANN8[5] * 0.5)),
    ({}, "linear", "detrend 'constant' and 'linear'"),
    ({}, None, "detrend 'constant' and None"),
    (dict(rate=200), "constant", "rate 100.0 and 200.0"),
])
def test_merge_refuses_accumulators_that_differ_saying_which_and_how(kind, changes, detrend, differs):
    with pytest.raises(ValueError) as excinfo:
        kind.make(estimator(), "constant").merge(kind.make(estimator(**changes), detrend))
    # Today's text first, then what differs.
    assert str(excinfo.value) == ("merge() needs accumulators of the same NFT, Nstep, window, detrend and rate, "
                                  "not " + differs)


# Estimates, attributes, states -------------------------------------------------

def test_estimates_need_a_complete_frame(kind):
    obj = kind.make(tarvex.Tarvex(50, 1000))  # NFT 20
    data = kind.data(20)
    assert kind.feed(obj, kind.cut(data, 0, 19)) == 0
    for call in (obj.csd, obj.welch, obj.coherence):
        with pytest.raises(ValueError, match="^no complete frame has been fed$"):
            call()
    assert kind.feed(obj, kind.cut(data, 19, 20)) == 1


def test_attributes_are_copies(kind):
    obj = kind.make(estimator())
    kind.feed(obj, kind.of(numpy.ones(8)))
    for sums in kind.sums(obj):
        sums[:] = 5
    # Constant inputs detrended: the sums are zeros, read afresh each time.
    assert not any(s.any() for s in kind.sums(obj))
    assert obj.f is not obj.f
    obj.f[:] = -1
    assert numpy.array_equal(obj.f, numpy.fft.rfftfreq(8, 1 / 100.0))
    with pytest.raises(AttributeError):
        obj.frames = 3


def test_a_state_with_a_gap_is_taken_where_frames_leave_one(kind):
    # Nstep 12 > NFT 8: a gap of up to 4 samples, as a feed leaves it.
    gapped = estimator(Nstep=12)
    data = kind.data(30)
    n = kind.make(gapped)
    kind.feed(n, kind.cut(data, 0, 22))  # frames at 0 and 12; 2 of the 4 samples to skip are left
    assert n.__reduce__()[2][-1] == 2
    copy = kind.make(gapped)
    copy.__setstate__(n.__reduce__()[2])
    with pytest.raises(ValueError, match=r"= 4, not 5$"):
        copy.__setstate__(kind.state_with(n, skip=5))
    assert pickle.dumps(copy) == pickle.dumps(n)


BOTH = sorted(KINDS)
SKIP_RULE = "state: skip must be 0 while samples are pending and at most max(0, Nstep - NFT) = 0, not %s"

# (kind, the refused call, error, message): the message may name the kind's
# type ("%(type)s") and its state's length ("%(items)d").
REFUSED = rows_for(
    "both", BOTH,
    (lambda k, o: o.csd("power"), ValueError, "scaling must be 'density' or 'spectrum', not 'power'"),
    (lambda k, o: o.welch(scaling=None), ValueError, "scaling must be 'density' or 'spectrum', not None"),
    (lambda k, o: o.merge(3), TypeError, "merge() needs a %(type)s object, not int"),
    (lambda k, o: o.__setstate__((0,)), TypeError, "state must be a tuple of %(items)d items"),
    (lambda k, o: o.__setstate__(o.__reduce__()[2] + (0,)), TypeError, "state must be a tuple of %(items)d items"),
    (lambda k, o: o.__setstate__(k.state_with(o, frames=-1)), ValueError,
     "state: frames must not be negative, not -1"),
    # Each item named, with the rule it breaks; nothing a feed cannot produce.
    (lambda k, o: o.__setstate__(k.state_with(o, frames=2 ** 64)), ValueError,
     "state: frames must not exceed 2**62, not 18446744073709551616"),
    (lambda k, o: o.__setstate__(k.state_with(o, frames=0)), ValueError,
     "state: the sums must be zero while frames is 0"),
    (lambda k, o: o.__setstate__(k.state_with(o, skip=-1)), ValueError, "state: skip must not be negative, not -1"),
    (lambda k, o: o.__setstate__(k.state_with(o, skip=2 ** 64)), ValueError, SKIP_RULE % "18446744073709551616"),
    (lambda k, o: o.__setstate__(k.state_with(o, skip=1)), ValueError, SKIP_RULE % 1),  # samples pending and a gap
    (lambda k, o: o.__setstate__(k.state_with(o, pending=0, skip=1)), ValueError, SKIP_RULE % 1),
) + rows_for(
    "pair", ["Welch"],
    (lambda k, o: o.__setstate__(k.state_with(o, pending=20)), ValueError,
     "state: the pending samples must be two equal runs shorter than NFT = 20"),
    (lambda k, o: o.__setstate__(k.state_with(o, py=numpy.zeros(2), skip=0)), ValueError,
     "state: the pending samples must be two equal runs shorter than NFT = 20"),
    (lambda k, o: o.__setstate__(k.state_with(o, XX=numpy.zeros(3))), ValueError,
     "state: XX must have 11 elements, not 3"),
    (lambda k, o: o.__setstate__(k.state_with(o, XX=o.XX + 1j)), TypeError,
     "state: XX must be real, not complex (dtype complex128)"),
    (lambda k, o: o.__setstate__(k.state_with(o, XY=o.XX)), TypeError,
     "state: XY must be complex, not dtype float64"),
) + rows_for(
    "matrix", ["WelchMatrix"],
    (lambda k, o: o.__setstate__(k.state_with(o, pending=20)), ValueError,
     "state: the pending samples must be (channels, n) with n shorter than NFT = 20"),
    (lambda k, o: o.__setstate__(k.state_with(o, pending=numpy.zeros((2, 0)))), ValueError,
     "state: pending must have 3 rows (channels), not 2"),
    # No "state: " before this one, unlike Welch's XX above.
    (lambda k, o: o.__setstate__(k.state_with(o, S=numpy.zeros((3, 3, 4), complex))), ValueError,
     "S must be a complex array of shape (3, 3, 11)"),
    (lambda k, o: o.__setstate__(k.state_with(o, S=o.S.real)), TypeError,
     "state: S must be complex, not dtype float64"),
    (lambda k, o: o.__setstate__(k.state_with(o, S=numpy.zeros((3, 3, 11), int))), TypeError,
     "state: S must be complex, not dtype int64"),
) + rows_for(
    "channels", ["WelchChannels"],
    (lambda k, o: o.__setstate__(k.state_with(o, pending=20)), ValueError,
     "state: the pending samples must be 3 runs of fewer than NFT = 20 samples"),
    (lambda k, o: o.__setstate__(k.state_with(o, pending=numpy.zeros(4))), ValueError,
     "state: the pending samples must be 3 runs of fewer than NFT = 20 samples"),
    # The powers of 3 channels and 2 cross products, of 11 bins.
    (lambda k, o: o.__setstate__(k.state_with(o, sums=numpy.zeros(3))), ValueError,
     "state: sums must hold 77 doubles, not 3"),
    (lambda k, o: o.__setstate__(k.state_with(o, sums=numpy.zeros(77, numpy.float32))), TypeError,
     "state: sums must be an array of typecode 'd', not 'f'"),
    (lambda k, o: o.csd("power"), ValueError, "scaling must be 'density' or 'spectrum', not 'power'"),
)


@pytest.mark.parametrize("kind, call, error, message", REFUSED, indirect=["kind"])
def test_refused_calls_and_states_change_nothing(kind, fed, call, error, message):
    before, whole = kind.state(fed), pickle.dumps(fed)
    with pytest.raises(error) as excinfo:
        call(kind, fed)
    assert str(excinfo.value) == message % {"type": kind.name, "items": len(kind.items())}
    assert kind.state(fed) == before and pickle.dumps(fed) == whole


# One object, one thread at a time ----------------------------------------------

@pytest.mark.parametrize("method, reenter", [
    ("feed", lambda k, o: k.feed(o, k.data(30))),
    ("__setstate__", lambda k, o: o.__setstate__(o.__reduce__()[2])),
], ids=["feed", "__setstate__"])
def test_reentry_from_the_same_thread_is_refused_and_changes_nothing(kind, fed, method, reenter):
    before, seen = kind.state(fed), []
    data = kind.data(100)

    class Reentrant:
        """Calls back into the object while its feed converts it."""

        def __array__(self, dtype=None, copy=None):
            seen.append(kind.state(fed))  # reading is allowed: the state of before the feed
            reenter(kind, fed)
            return data[0]

    with pytest.raises(RuntimeError) as excinfo:
        kind.feed(fed, kind.first(data, Reentrant()))
    assert str(excinfo.value) == ("%s.%s: re-entered from the same thread while it runs %s.feed on the object"
                                  % (kind.name, method, kind.name))
    assert kind.state(fed) == before and seen == [before]


def exact_chunks(count, seed=1):
    """Integer-valued chunks whose lengths are no multiple of Nstep 3: with
    EXACT every sum is exact, so feeds of the same chunks in any order
    compare bit for bit, and different orders differ."""
    rng = numpy.random.default_rng(seed)
    return [rng.integers(-8, 8, 200_001 + k).astype(float) for k in range(count)]


EXACT = dict(NFT=4, Nstep=3, Nout=3, window=1, rate=1.0)  # a flat window, no detrending


def test_feeds_from_several_threads_wait_their_turn(kind):
    # No feed is refused, none is lost or doubled: the result is that of one
    # thread feeding the same chunks in the order the object took them.  A
    # waiting thread lets the interpreter lock go, or the running feed could
    # never take it back between its blocks.
    chunks = [kind.of(c) for c in exact_chunks(4)]
    obj = kind.make(estimator(**EXACT), None)
    start = threading.Barrier(len(chunks))
    added, errors = {}, []

    def feed(k):
        start.wait()
        try:
            added[k] = kind.feed(obj, chunks[k])
        except Exception as exc:  # any refusal is the fault
            errors.append(exc)

    threads = [threading.Thread(target=feed, args=(k,)) for k in range(len(chunks))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads) and errors == []
    orders = []
    for order in itertools.permutations(range(len(chunks))):
        one = kind.make(estimator(**EXACT), None)
        counts = {k: kind.feed(one, chunks[k]) for k in order}
        if kind.state(one) == kind.state(obj):
            orders.append((order, counts))
    assert len(orders) == 1 and orders[0][1] == added
    assert obj.frames == sum(added.values()) == (sum(c[0].shape[-1] for c in chunks) - 4) // 3 + 1


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="needs SIGUSR1")
def test_a_signal_ends_the_wait_for_another_threads_feed(kind):
    # The other thread holds the object (its conversion waits); the wait for
    # it runs the signal handlers, so a handler's exception ends the waiting
    # feed, which adds nothing.
    data = kind.data(1000)
    obj = kind.make(NFT20)
    entered, release, left = threading.Event(), threading.Event(), []

    class Held:
        def __array__(self, dtype=None, copy=None):
            entered.set()
            release.wait(10)
            left.append(None)
            return data[0]

    class Interrupted(Exception):
        pass

    def interrupted(*_):
        raise Interrupted

    other = threading.Thread(target=kind.feed, args=(obj, kind.first(data, Held())))
    previous = signal.signal(signal.SIGUSR1, interrupted)
    kill = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGUSR1))
    try:
        other.start()
        assert entered.wait(10)
        kill.start()
        with pytest.raises(Interrupted):
            kind.feed(obj, data)
        assert not left  # while the other thread still held the object
    finally:
        release.set()
        kill.join()
        other.join(10)
        signal.signal(signal.SIGUSR1, previous)
    assert obj.frames == (1000 - 20) // 8 + 1


def long_input(kind, dtype):
    """Samples that take no memory (one value, a stride of 0): 10^9 of each
    signal of a pair, 10^8 of each of the matrix's 8 channels."""
    one = numpy.array(3, dtype=dtype)
    if kind.pair:
        x = numpy.broadcast_to(one, (10 ** 9,))
        return x, x
    return (numpy.broadcast_to(one, (8, 10 ** 8)),)


@pytest.mark.parametrize("dtype", ["int16", "float32", ">f8", "float64", "uint64"])
@pytest.mark.parametrize("workers", [1, 4])
def test_ctrl_c_stops_a_long_feed_promptly_and_changes_nothing(kind, dtype, workers):
    est = tarvex.Tarvex(1, 1000, "hann", 0.5) if kind.pair else Framing(256)
    obj = kind.type(est, workers=workers) if kind.pair else kind.type(est, 8, workers=workers)
    before = pickle.dumps(obj)
    data = long_input(kind, dtype)
    assert seconds_to_stop_on_ctrl_c(lambda: kind.feed(obj, data)) < 0.25
    assert pickle.dumps(obj) == before


# The type --------------------------------------------------------------------

def test_the_type_takes_part_in_garbage_collection_and_pickles_as_the_package_type(kind):
    obj = kind.make(estimator())
    # It holds no reference but its type's: f is a new array on each read.
    f = obj.f
    assert gc.is_tracked(obj) and gc.get_referents(obj) == [kind.type] and obj.f is not f
    assert kind.type.__module__ == "tarvex_welch"
    assert b"tarvex_welch\n%s\n" % kind.name.encode() in pickle.dumps(obj, 0)
    # Each object holds its type, and gives it back: once the module and the
    # objects are gone, the collector frees the type.
    run_python("""
        import gc, sys, types, weakref
        import tarvex_welch
        est = types.SimpleNamespace(NFT=8, Nstep=4, Nout=5, window=1, rate=1.0)
        w = tarvex_welch.%s(est%s)
        kind = weakref.ref(tarvex_welch.%s)
        del tarvex_welch
        for name in [n for n in sys.modules if n.split(".")[0] == "tarvex_welch"]:
            del sys.modules[name]
        gc.collect()
        assert kind() is type(w)
        del w
        gc.collect()
        assert kind() is None
    """ % (kind.name, "" if kind.pair else ", 2", kind.name))


# nfft and earlier pickles ------------------------------------------------------

def test_nfft_is_read_checked_merged_and_pickled(kind):
    padded = estimator(nfft=12, Nout=7)
    obj = kind.make(padded)
    assert (obj.NFT, obj.nfft, obj.Nout) == (8, 12, 7)
    assert numpy.array_equal(obj.f, numpy.fft.rfftfreq(12, 1 / 100.0))
    kind.feed(obj, kind.data(50))
    copy = pickle.loads(pickle.dumps(obj))
    assert copy.nfft == 12 and kind.state(copy) == kind.state(obj)
    assert kind.make(estimator()).nfft == 8  # an estimator without nfft: NFT
    with pytest.raises(ValueError) as excinfo:
        obj.merge(kind.make(estimator(nfft=14, Nout=8)))
    assert str(excinfo.value) == "merge() needs accumulators of the same nfft, not 12 and 14"
    # Zero-padded as SciPy pads: the cross-spectrum of the first two signals.
    x = numpy.concatenate([numpy.ravel(d) for d in kind.data(50)]).reshape(-1, 50)
    _, ours = obj.csd()
    ours = ours if kind.pair else ours[0] if kind.channels else ours[0, 1]
    _, theirs = scipy.signal.csd(x[0], x[1], 100.0, padded.window, 8, 4, 12)
    assert relative(ours, theirs) <= 1e-13
    for changes, message in [(dict(nfft=7), "nfft must be at least NFT = 8, not 7"),
                             (dict(nfft=12), "Nout must be nfft // 2 + 1 = 7, not 5"),
                             (dict(nfft=0, Nout=1), "nfft must be at least 1, not 0")]:
        with pytest.raises(ValueError) as excinfo:
            kind.make(estimator(**changes))
        assert str(excinfo.value) == message


# Pickles made before nfft: Framing(4, 2, 2.0, "hann"), Welch(that) fed x, y
# and WelchMatrix(that, 2) fed numpy.stack([x, y]), with x, y below.
OLD_X = numpy.array([1.0, -2.0, 0.5, 3.0, 0.25, -1.0, 2.0])
OLD_PICKLES = {
    "Framing": (
        "gASVmAAAAAAAAACMFXRhcnZleF93ZWxjaC5fZnJhbWluZ5SMB0ZyYW1pbmeUk5QoSwRLAkdAAAAAAAAAAIwFYXJyYXmUjBRfYXJyYXlf"
        "cmVjb25zdHJ1Y3RvcpSTlCiMBWFycmF5lIwFYXJyYXmUk5SMAWSUSxBDIAAAAAAAAAAAAAAAAAAA4D8AAAAAAADwPwAAAAAAAOA/lHSU"
        "UpR0lFKULg=="),
    "Welch": (
        "gASVzAEAAAAAAACMDHRhcnZleF93ZWxjaJSMBVdlbGNolJOUjAV0eXBlc5SMD1NpbXBsZU5hbWVzcGFjZZSTlClSlH2UKIwDTkZUlEsE"
        "jAVOc3RlcJRLAowETm91dJRLA4wGd2luZG93lIwFYXJyYXmUjBRfYXJyYXlfcmVjb25zdHJ1Y3RvcpSTlCiMBWFycmF5lIwFYXJyYXmU"
        "k5SMAWSUSxBDIAAAAAAAAAAAAAAAAAAA4D8AAAAAAADwPwAAAAAAAOA/lHSUUpSMBHJhdGWUR0AAAAAAAAAAdWKMCGNvbnN0YW50lEsB"
        "h5RSlChLAmgOKGgRaBJLEEMYAAAAAAAAtD8AAAAAAOokQAAAAAAAAOI/lHSUUpRoDihoEWgSSxBDGAAAAAAAAOk/AAAAAADUJUAAAAAA"
        "AADiP5R0lFKUaA4oaBFoEksQQzAAAAAAAADKPwAAAAAAAAAAAAAAAAAmJEAAAAAAAAAIwAAAAAAAAAAAAAAAAAAAAACUdJRSlGgOKGgR"
        "aBJLEEMYAAAAAAAA0D8AAAAAAADwvwAAAAAAAABAlHSUUpRoDihoEWgSSxBDGAAAAAAAAOA/AAAAAAAAAMAAAAAAAADwP5R0lFKUSwB0"
        "lGIu"),
    "WelchMatrix": (
        "gASVBQIAAAAAAACMDHRhcnZleF93ZWxjaJSMC1dlbGNoTWF0cml4lJOUKIwFdHlwZXOUjA9TaW1wbGVOYW1lc3BhY2WUk5QpUpR9lCiM"
        "A05GVJRLBIwFTnN0ZXCUSwKMBE5vdXSUSwOMBndpbmRvd5SMBWFycmF5lIwUX2FycmF5X3JlY29uc3RydWN0b3KUk5QojAVhcnJheZSM"
        "BWFycmF5lJOUjAFklEsQQyAAAAAAAAAAAAAAAAAAAOA/AAAAAAAA8D8AAAAAAADgP5R0lFKUjARyYXRllEdAAAAAAAAAAHViSwKMCGNv"
        "bnN0YW50lEsBdJRSlChLAmgOKGgRaBJLEEPAAAAAAAAAtD8AAAAAAAAAAAAAAAAA6iRAAAAAAAAAAAAAAAAAAADiPwAAAAAAAAAAAAAA"
        "AAAAyj8AAAAAAAAAgAAAAAAAJiRAAAAAAAAACMAAAAAAAAAAAAAAAAAAAACAAAAAAAAAyj8AAAAAAAAAAAAAAAAAJiRAAAAAAAAACEAA"
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAA6T8AAAAAAAAAAAAAAAAA1CVAAAAAAAAAAAAAAAAAAADiPwAAAAAAAAAAlHSUUpRoDihoEWgSSxBD"
        "MAAAAAAAANA/AAAAAAAA8L8AAAAAAAAAQAAAAAAAAOA/AAAAAAAAAMAAAAAAAADwP5R0lFKUSwB0lGIu"),
}


@pytest.mark.parametrize("name", sorted(OLD_PICKLES))
def test_a_pickle_made_before_nfft_loads_with_nfft_nft(name):
    obj = pickle.loads(base64.b64decode(OLD_PICKLES[name]))
    assert (obj.NFT, obj.nfft, obj.Nout) == (4, 4, 3)
    framing = Framing(4, 2, 2.0, "hann")
    if name == "Framing":
        assert obj == framing
        return
    fresh = tarvex_welch.Welch(framing) if name == "Welch" else tarvex_welch.WelchMatrix(framing, 2)
    y = OLD_X[::-1].copy()
    fresh.feed(OLD_X, y) if name == "Welch" else fresh.feed(numpy.stack([OLD_X, y]))
    assert obj.frames == fresh.frames == 2
    assert numpy.array_equal(obj.csd()[1], fresh.csd()[1]) and numpy.array_equal(obj.f, fresh.f)

