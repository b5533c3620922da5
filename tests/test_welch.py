"""`tarvex_welch`: the sums and estimates against SciPy and a plain loop,
streaming in chunks, merge and segments, pickling, accumulate, and what a
refused call leaves behind."""

import gc
import multiprocessing
import pickle
import threading
import types

import numpy
import pytest
import scipy.signal
from hypothesis import given, settings
from hypothesis import strategies as st

import morvane
import tarvex
import tarvex_welch
from tarvex_welch import Welch, accumulate, segments

MODULES = {"tarvex": tarvex, "morvane": morvane}


def signals(n, seed=0):
    """Two related noise signals (y is x delayed, filtered and noisier), with offsets
    and a slope so that detrending matters."""
    rng = numpy.random.default_rng(seed)
    x = rng.standard_normal(n) + 0.3
    y = 0.8 * numpy.roll(x, 5) + 0.4 * rng.standard_normal(n) + numpy.linspace(0, 2, n)
    return x, y


def window_of(est):
    return numpy.broadcast_to(numpy.asarray(est.window, dtype=float), (est.NFT,))


def relative(ours, theirs):
    return numpy.abs(ours - theirs).max() / numpy.abs(theirs).max()


def state(w):
    """Everything a Welch object holds, as plain values."""
    return pickle.dumps(w.__reduce__()[2])


# The table: odd and even NFT, "box", "hann", ("kaiser", 8.0), overlap 0 %,
# 50 %, 75 % and an uneven one, estimators of both modules.
SETUPS = [
    ("tarvex", (4, 1000, "box")),                   # NFT 250, 50 %
    ("morvane", (3, 1000, "hann")),                 # NFT 333 (odd), 50 %
    ("tarvex", (4, 1000, ("kaiser", 8.0), 1)),      # 0 %
    ("morvane", (4, 1000, "hann", 0.25)),           # 75 %
    ("tarvex", (4, 1000, "blackman", 0.3)),         # 70 %, frames not on a half
    ("morvane", (1000 / 7, 1000, ("kaiser", 8.0), 0.6)),  # NFT 7 (odd), tiny frames
]
DETRENDS = ["constant", "linear", False, None]


@pytest.mark.parametrize("module, args", SETUPS, ids=[str(s) for s in SETUPS])
@pytest.mark.parametrize("detrend", DETRENDS, ids=str)
def test_estimates_match_scipy(module, args, detrend):
    est = MODULES[module].Tarvex(*args)
    x, y = signals(6000)
    w = Welch(est, detrend=detrend)
    assert w.feed(x, y) == w.frames == (len(x) - est.NFT) // est.Nstep + 1
    common = dict(fs=est.rate, window=window_of(est), nperseg=est.NFT,
                  noverlap=est.NFT - est.Nstep, detrend=detrend)
    for scaling in ("density", "spectrum"):
        f, pxy = w.csd(scaling=scaling)
        f_ref, pxy_ref = scipy.signal.csd(x, y, scaling=scaling, **common)
        assert numpy.array_equal(f, f_ref) and numpy.array_equal(f, est.f)
        assert relative(pxy, pxy_ref) <= 1e-12
        f, pxx, pyy = w.welch(scaling)
        assert relative(pxx, scipy.signal.welch(x, scaling=scaling, **common)[1]) <= 1e-12
        assert relative(pyy, scipy.signal.welch(y, scaling=scaling, **common)[1]) <= 1e-12
    f, cxy = w.coherence()
    cxy_ref = scipy.signal.coherence(x, y, **common)[1]
    # Bins that detrending empties (DC of a flat window) are 0/0 in both.
    kept = scipy.signal.welch(x, **common)[1] > 1e-20
    assert kept.sum() >= est.Nout - 1
    assert relative(cxy[kept], cxy_ref[kept]) <= 1e-12


def plain_sums(x, y, nft, nstep, window, detrend):
    """Welch's loop written out, one frame at a time."""
    xx = yy = 0.0
    xy = 0j
    k = 0
    for k, start in enumerate(range(0, len(x) - nft + 1, nstep), 1):
        fx, fy = x[start:start + nft], y[start:start + nft]
        if detrend:
            fx, fy = scipy.signal.detrend(fx, type=detrend), scipy.signal.detrend(fy, type=detrend)
        X, Y = numpy.fft.rfft(fx * window), numpy.fft.rfft(fy * window)
        xx, yy, xy = xx + abs(X) ** 2, yy + abs(Y) ** 2, xy + X.conj() * Y
    return k, xx, yy, xy


@pytest.mark.parametrize("detrend", DETRENDS[:3], ids=str)
def test_a_step_longer_than_a_frame_skips_the_gap_across_chunks(detrend):
    est = tarvex.Tarvex(10, 1000, "hann", 2.5)  # NFT 100, Nstep 250
    assert est.Nstep > est.NFT
    x, y = signals(5321)
    frames, xx, yy, xy = plain_sums(x, y, est.NFT, est.Nstep, est.window, detrend)
    w = Welch(est, detrend=detrend)
    # Chunk edges inside frames and inside gaps, and chunks wholly in a gap.
    edges = [0, 30, 120, 130, 260, 300, 999, 1000, 1001, 4000, 5321]
    added = [w.feed(x[a:b], y[a:b]) for a, b in zip(edges, edges[1:])]
    assert sum(added) == w.frames == frames
    for ours, theirs in ((w.XX, xx), (w.YY, yy), (w.XY, xy)):
        assert relative(ours, theirs) <= 1e-13


SMALL = [tarvex.Tarvex(50, 1000, "hann"), tarvex.Tarvex(50, 1000, "box", 1.7),
         morvane.Tarvex(1000 / 9, 1000, "hamming", 0.4)]


@settings(max_examples=60, deadline=None)
@given(setup=st.sampled_from(SMALL), detrend=st.sampled_from(DETRENDS),
       cuts=st.lists(st.integers(0, 700), max_size=12), seed=st.integers(0, 3))
def test_any_chunking_gives_the_frames_of_one_feed(setup, detrend, cuts, seed):
    x, y = signals(700, seed)
    whole = Welch(setup, detrend=detrend)
    total = whole.feed(x, y)
    w = Welch(setup, detrend=detrend)
    edges = [0] + sorted(cuts) + [len(x)]
    assert sum(w.feed(x[a:b], y[a:b]) for a, b in zip(edges, edges[1:])) == total == w.frames
    if total:
        for name in ("XX", "YY", "XY"):
            assert relative(getattr(w, name), getattr(whole, name)) <= 1e-13


@pytest.mark.parametrize("setup", SMALL, ids=lambda e: "NFT %d Nstep %d" % (e.NFT, e.Nstep))
@pytest.mark.parametrize("cut", [0, 3, 20, 75, 140])
def test_pickling_mid_stream_carries_the_pending_samples(setup, cut):
    x, y = signals(700)
    whole = Welch(setup, "linear", workers=2)
    whole.feed(x, y)
    w = Welch(setup, "linear", workers=2)
    w.feed(x[:cut], y[:cut])
    copy = pickle.loads(pickle.dumps(w))
    assert type(copy) is Welch and state(copy) == state(w)
    assert (copy.detrend, copy.workers, copy.NFT, copy.Nstep, copy.rate) == ("linear", 2, setup.NFT,
                                                                             setup.Nstep, setup.rate)
    copy.feed(x[cut:], y[cut:])
    assert copy.frames == whole.frames
    assert relative(copy.XY, whole.XY) <= 1e-13


def feed_range(args):
    w, x, y = args
    w.feed(x, y)
    return w


def test_parts_fed_in_worker_processes_merge_into_one_feed():
    est = morvane.Tarvex(4, 1000, "hann", 0.3)
    x, y = signals(9000)
    whole = Welch(est)
    whole.feed(x, y)
    ranges = segments(len(x), 3, est)
    jobs = [(Welch(est), x[a:b], y[a:b]) for a, b in ranges]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        parts = pool.map(feed_range, jobs)
    merged = parts[0].merge(parts[1]).merge(parts[2])
    assert merged.frames == whole.frames
    assert relative(merged.csd()[1], whole.csd()[1]) <= 1e-13


@pytest.mark.parametrize("n, parts, expected", [
    (1000, 3, [(0, 500), (375, 750), (625, 1000)]),  # 7 frames: 3, 2, 2
    (1000, 1, [(0, 1000)]),
    (1000, 9, [(k * 125, k * 125 + 250) for k in range(7)]),  # no more parts than frames
    (400, 5, [(0, 250), (125, 375)]),                # the last 25 samples are in no frame
    (100, 4, [(0, 100)]),                            # no frame: one range that adds none
    (0, 2, [(0, 0)]),
])
def test_segments_share_out_the_frames(n, parts, expected):
    assert segments(n, parts, tarvex.Tarvex(4, 1000)) == expected  # NFT 250, Nstep 125


@given(n=st.integers(0, 3000), parts=st.integers(1, 40), setup=st.sampled_from(SMALL))
@settings(max_examples=40, deadline=None)
def test_merged_segments_equal_one_feed(n, parts, setup):
    x, y = signals(n) if n else (numpy.zeros(0), numpy.zeros(0))
    whole = Welch(setup)
    whole.feed(x, y)
    merged = None
    for a, b in segments(n, parts, setup):
        w = Welch(setup)
        w.feed(x[a:b], y[a:b])
        merged = w if merged is None else merged.merge(w)
    assert merged.frames == whole.frames
    if whole.frames:
        assert relative(merged.XY, whole.XY) <= 1e-13
