"""`tarvex_welch.WelchMatrix`: the cross-spectral matrix of C channels against
SciPy pair by pair and against `Welch`, chunkings and input layouts, threads,
and the refusals of its own.  What it shares with Welch (pickling, merge,
states, re-entry, Ctrl-C) is tested for both in test_accumulators.py."""

import pickle
import threading
import tracemalloc

import numpy
import pytest
import scipy.signal

import morvane
import tarvex
from conftest import cores_kept_busy
from tarvex_welch import Framing, Welch, WelchMatrix
from test_welch import DETRENDS, SETUPS, estimator, relative, window_of

MODULES = {"tarvex": tarvex, "morvane": morvane}


def recording(channels, n, seed=0):
    """`channels` related noise signals with offsets and slopes (so that
    detrending matters) and one channel a scaled copy of another (so that
    some coherence is 1)."""
    rng = numpy.random.default_rng(seed)
    common = rng.standard_normal(n)
    X = numpy.empty((channels, n))
    for c in range(channels):
        X[c] = (0.5 + 0.1 * c) * numpy.roll(common, 3 * c) + rng.standard_normal(n) + c
        X[c] += numpy.linspace(0, c, n)
    if channels > 2:
        X[-1] = -2.0 * X[0]
    return X


@pytest.mark.parametrize("module, args", SETUPS, ids=[str(s) for s in SETUPS])
@pytest.mark.parametrize("detrend", DETRENDS, ids=str)
def test_every_pair_matches_scipy(module, args, detrend):
    est = MODULES[module].Tarvex(*args)
    X = recording(4, 5000)
    m = WelchMatrix(est, 4, detrend=detrend)
    assert m.feed(X) == m.frames == (X.shape[1] - est.NFT) // est.Nstep + 1
    common = dict(fs=est.rate, window=window_of(est), nperseg=est.NFT, noverlap=est.NFT - est.Nstep,
                  detrend=detrend or False)
    # SciPy's own for every pair at once (its calls broadcast over the pairs,
    # as the same per-pair arithmetic: one call in place of sixteen).
    pairs = X[:, None, :], X[None, :, :]
    for scaling in ("density", "spectrum"):
        f, P = m.csd(scaling)
        _, D = m.welch(scaling)
        assert P.shape == (4, 4, est.Nout) and P.dtype == numpy.complex128 and D.shape == (4, est.Nout)
        f0, theirs = scipy.signal.welch(X, scaling=scaling, **common)
        _, cross = scipy.signal.csd(*pairs, scaling=scaling, **common)
        for i in range(4):
            assert numpy.array_equal(f, f0)
            assert relative(D[i], theirs[i]) <= 1e-12
            for j in range(4):
                assert relative(P[i, j], cross[i, j]) <= 1e-12, (i, j)
    _, C = m.coherence()
    _, coherences = scipy.signal.coherence(*pairs, **common)
    for i in range(4):
        # Bins that detrending empties (DC of a flat window) are 0/0 in both.
        kept = D[i] > 1e-20 * D[i].max()
        for j in range(4):
            c = coherences[i, j]
            both = kept & (D[j] > 1e-20 * D[j].max())
            assert both.sum() >= est.Nout - 1
            assert numpy.abs(C[i, j][both] - c[both]).max() <= 1e-12, (i, j)


@pytest.mark.parametrize("est", [
    estimator(),                                        # NFT 8, Nstep 4
    estimator(Nstep=11),                                # a gap between frames
    estimator(NFT=7, Nout=4, Nstep=3, window=1),        # the flat window, odd NFT
])
def test_the_sums_are_welchs_of_each_pair_and_hermitian(est):
    X = recording(3, 400)
    m = WelchMatrix(est, 3, "linear")
    m.feed(X)
    S = m.S
    assert S.shape == (3, 3, est.Nout) and S.dtype == numpy.complex128
    assert numpy.array_equal(S, S.conj().transpose(1, 0, 2))
    assert numpy.all(S[range(3), range(3)].imag == 0)
    for i in range(3):
        for j in range(3):
            w = Welch(est, "linear")
            w.feed(X[i], X[j])
            assert w.frames == m.frames
            assert relative(S[i, j], w.XY) <= 1e-13
            assert relative(S[i, i].real, w.XX) <= 1e-13


CUTS = [[], [1], [7, 8, 9], [100, 101], [3, 250, 251, 399], list(range(0, 400, 13))]


@pytest.mark.parametrize("est", [estimator(), estimator(Nstep=11), estimator(Nstep=1)], ids=["4", "11", "1"])
@pytest.mark.parametrize("cuts", CUTS, ids=str)
def test_any_chunking_gives_the_frames_of_one_feed(est, cuts):
    X = recording(3, 400)
    whole = WelchMatrix(est, 3)
    whole.feed(X)
    parts = WelchMatrix(est, 3)
    bounds = [0] + cuts + [400]
    assert sum(parts.feed(X[:, a:b]) for a, b in zip(bounds, bounds[1:])) == whole.frames
    assert relative(parts.S, whole.S) <= 1e-13


@pytest.mark.parametrize("layout", [
    lambda X: numpy.asfortranarray(X),
    lambda X: numpy.repeat(X, 2, axis=1)[:, ::2],              # a strided view
    lambda X: numpy.concatenate([X, X])[::2],                  # rows apart
    lambda X: X.tolist(),
    lambda X: X.astype(">f8"),
    lambda X: X.astype(numpy.float32).astype(float),
], ids=["fortran", "strided", "rows-strided", "lists", "big-endian", "float32-valued"])
def test_any_layout_gives_the_sums_of_a_c_ordered_array(layout):
    X = recording(3, 300)
    Y = layout(X)
    expected = numpy.asarray(Y, dtype=float)
    a, b = WelchMatrix(estimator(), 3), WelchMatrix(estimator(), 3)
    a.feed(numpy.ascontiguousarray(expected))
    b.feed(Y)
    assert numpy.array_equal(a.S, b.S)


def test_a_memmap_is_fed_as_its_values(tmp_path):
    X = recording(2, 3000)
    path = tmp_path / "r.npy"
    numpy.save(path, X)
    a, b = WelchMatrix(estimator(), 2), WelchMatrix(estimator(), 2)
    a.feed(X)
    b.feed(numpy.load(path, mmap_mode="r"))
    assert numpy.array_equal(a.S, b.S)


@pytest.mark.parametrize("other, error", [
    (WelchMatrix(estimator(), 2), ValueError),
    (WelchMatrix(estimator(Nstep=3), 3), ValueError),
    (WelchMatrix(estimator(), 3, detrend="linear"), ValueError),
    (Welch(estimator()), TypeError),
    (None, TypeError),
])
def test_merge_refuses_another_set_up_or_channel_count(other, error):
    with pytest.raises(error):
        WelchMatrix(estimator(), 3).merge(other)


@pytest.mark.parametrize("changes, kwargs", [
    ({"NFT": 0, "Nout": 1}, {}), ({"Nstep": 0}, {}), ({"Nout": 4}, {}), ({"window": numpy.ones(7)}, {}),
    ({"window": 2}, {}), ({"window": numpy.ones(8) * 1j}, {}), ({"rate": float("nan")}, {}),
    ({"NFT": 8.0}, {}), ({}, {"detrend": "quadratic"}), ({}, {"workers": 0}), ({}, {"workers": 1.5}),
])
def test_set_ups_are_refused_as_welch_refuses_them(changes, kwargs):
    with pytest.raises(Exception) as theirs:
        Welch(estimator(**changes), **kwargs)
    with pytest.raises(type(theirs.value)) as ours:
        WelchMatrix(estimator(**changes), 2, **kwargs)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("channels", [0, -1, 2.0, "2", True, None, 2 ** 70])
def test_channels_must_be_an_int_of_at_least_one(channels):
    with pytest.raises(ValueError, match="channels must be"):
        WelchMatrix(estimator(), channels)


@pytest.mark.parametrize("X, error, message", [
    (numpy.zeros(100), ValueError, "X must have two dimensions (channels, samples), not 1"),
    (numpy.zeros((2, 3, 100)), ValueError, "X must have two dimensions (channels, samples), not 3"),
    (numpy.zeros((2, 100)), ValueError, "X must have 3 rows (channels), not 2"),
    (numpy.zeros((100, 3)), ValueError, "X must have 3 rows (channels), not 100"),
    (numpy.zeros((3, 100), complex), TypeError, "X must be real, not complex (dtype complex128)"),
    ([["a"] * 10] * 3, TypeError, "X must hold real numbers, not dtype <U1"),
    (numpy.zeros((3, 10), "M8[s]"), TypeError, "X must hold real numbers, not dtype datetime64[s]"),
])
def test_refused_feeds_change_nothing(X, error, message):
    data = recording(3, 150)
    m = WelchMatrix(estimator(), 3)
    m.feed(data[:, :101])
    before = pickle.dumps(m)
    with pytest.raises(error) as excinfo:
        m.feed(X)
    assert str(excinfo.value) == message
    assert pickle.dumps(m) == before


@pytest.mark.parametrize("workers", [1, 3])
def test_a_feed_of_no_frames_adds_nothing(workers):
    # A feed's own sums are left for its frames to set; one without frames
    # must not add them, whatever memory they were given (here, likely the
    # block that the feed before freed, holding its sums).
    est = Framing(256, 128)
    X = recording(4, 4096)
    full = WelchMatrix(est, 4, workers=workers)
    full.feed(X)
    m = WelchMatrix(est, 4, workers=workers)
    m.feed(X[:, :100])
    assert m.frames == 0 and not m.S.any()
    m.feed(X[:, 100:])
    assert numpy.array_equal(m.S, full.S)


@pytest.mark.parametrize("onesided", [True, False])
def test_many_channels_match_scipy_across_the_tiles_of_the_fills(onesided):
    # 33 channels and 26 one-sided bins: S, csd and coherence are written
    # by tiles of 16 channels and 16 bins, each with its mirror, so a
    # partial tile on either side (and the mirrored bins of a two-sided
    # estimate) must land on its own pair.
    C, nft = 33, 50
    X = recording(C, 2000)
    m = WelchMatrix(Framing(nft, nft // 2, 10.0), C, onesided=onesided)
    m.feed(X)
    kwargs = dict(fs=10.0, nperseg=nft, noverlap=nft // 2, return_onesided=onesided)
    _, P = scipy.signal.csd(X[:, None], X[None], **kwargs)
    f, ours = m.csd()
    assert relative(ours, P) <= 1e-12
    S = m.S
    assert numpy.array_equal(S, S.conj().transpose(1, 0, 2))
    _, coh = scipy.signal.coherence(X[:, None], X[None], fs=10.0, nperseg=nft, noverlap=nft // 2)
    assert relative(m.coherence()[1][..., : coh.shape[-1]], coh) <= 1e-12
    assert numpy.array_equal(pickle.loads(pickle.dumps(m)).S, S)


@pytest.mark.parametrize("complex_", [False, True])
def test_a_new_matrix_reads_as_zeros_and_merges_to_the_other_operand(complex_):
    # A new matrix keeps no sums until its first frames: its S is the
    # zeros that value() gives (conjugated above the diagonal, -0 there),
    # its pickle loads back to them, and merges either way round give the
    # bits of the fed operand's sums.
    C, kwargs = 18, dict(onesided=False, complex=True) if complex_ else {}
    est = Framing(40, 20)
    empty = WelchMatrix(est, C, **kwargs)
    S = empty.S
    assert not S.any()
    upper = numpy.triu(numpy.ones((C, C), bool), 1)[..., None]
    assert numpy.array_equal(numpy.signbit(S.imag), numpy.broadcast_to(upper, S.shape))
    again = pickle.loads(pickle.dumps(empty))
    assert pickle.dumps(again) == pickle.dumps(empty)
    assert numpy.array_equal(numpy.signbit(again.S.imag), numpy.signbit(S.imag))
    X = recording(C, 700)
    fed = WelchMatrix(est, C, **kwargs)
    fed.feed(X + 1j * X[::-1] if complex_ else X)
    for merged in (empty.merge(fed), fed.merge(empty)):
        assert merged.frames == fed.frames
        for a, b in ((merged.S, fed.S), (merged.csd()[1], fed.csd()[1])):
            assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("channels, nft, n", [(5, 256, 30000), (3, 7, 4001), (40, 64, 20000)])
def test_every_thread_count_gives_the_bits_of_one_thread(channels, nft, n):
    # Each bin's sums are added batch after batch by one thread at a time,
    # whichever it is: the thread count changes nothing, even with other
    # threads on the cores finishing the pieces in other orders.
    X = recording(channels, n)
    est = Framing(nft, nft // 2)
    parts = (X[:, : n // 3], X[:, n // 3:])
    one = WelchMatrix(est, channels)
    for part in parts:
        one.feed(part)
    with cores_kept_busy(3):
        for workers in (2, 3, 16, -1):
            many = WelchMatrix(est, channels, workers=workers)
            for part in parts:
                many.feed(part)
            assert numpy.array_equal(many.S, one.S), workers


def test_the_work_memory_does_not_grow_with_the_thread_count():
    # The threads share one set of buffers of spectra and add straight into
    # the feed's sums: 16 threads take what 2 take, but a frame's scratch
    # each (a matrix of partial sums a thread would be 32 MiB here).
    C, nft = 64, 1000
    X = recording(C, 80_000)
    est = Framing(nft, nft // 2)
    peaks, sums = {}, {}
    for workers in (1, 2, 16):
        m = WelchMatrix(est, C, workers=workers)
        m.feed(X[:, :nft])  # the object's own memory, before tracing
        tracemalloc.start()
        try:
            m.feed(X[:, nft:])
            peaks[workers] = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        sums[workers] = m.S
    assert peaks[16] - peaks[2] <= 2 ** 20, (peaks[2] / 2 ** 20, peaks[16] / 2 ** 20)
    assert numpy.array_equal(sums[16], sums[1]) and numpy.array_equal(sums[2], sums[1])


@pytest.mark.parametrize("frames", [1, 5, 31, 33, 64, 65, 97])
def test_feeds_of_a_few_batches_give_the_bits_of_one_thread(frames):
    # A feed of fewer frames than the buffers hold takes one buffer a batch
    # (none reused) and a short feed one batch its size.
    X = recording(6, 64 * (frames + 1))
    est = Framing(128, 64)
    one = WelchMatrix(est, 6)
    one.feed(X)
    assert one.frames == frames
    for workers in (2, 3, -1):
        many = WelchMatrix(est, 6, workers=workers)
        many.feed(X)
        assert numpy.array_equal(many.S, one.S), workers


@pytest.mark.parametrize("workers", [1, 3])
def test_a_feed_of_a_few_frames_takes_memory_for_those_frames(workers):
    # A stream fed a few frames at a time: each feed's buffers of spectra
    # hold its frames, not whole batches (here 4 frames against 32).
    C, nft = 16, 1024
    est = Framing(nft, nft // 2)
    X = recording(C, 3 * nft)
    m = WelchMatrix(est, C, workers=workers)
    m.feed(X[:, :nft])
    sums = C * C * (nft // 2 + 1) * 16
    tracemalloc.start()
    try:
        assert m.feed(X[:, nft:]) == 4
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak <= 1.5 * sums, (peak / 2 ** 20, sums / 2 ** 20)


def test_feeds_on_many_threads_at_once_all_finish_with_the_bits_of_one():
    # Only one feed at a time has the pool's threads; the others run alone on
    # their calling threads, and every one must end with the same sums.
    X = recording(16, 40000)
    est = Framing(128, 64)
    one = WelchMatrix(est, 16)
    one.feed(X)
    results, errors = [], []

    def feed():
        try:
            for _ in range(3):
                m = WelchMatrix(est, 16, workers=-1)
                m.feed(X)
                results.append(m.S)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=feed) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a feed never finished"
    assert errors == [] and len(results) == 18
    assert all(numpy.array_equal(r, one.S) for r in results)

