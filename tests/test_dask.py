"""Dask arrays through the one-call functions: lazy results equal to the
one-process ones for chunks of any size (around the frame length, smaller
than a frame), with one task per time chunk and no rechunk, on the
synchronous and threaded schedulers and on a local cluster of two worker
processes, one of which dies mid-computation."""

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import warnings

import numpy
import pytest

import tarvex_welch

da = pytest.importorskip("dask.array", reason="dask is not installed (pip install \".[dask]\")")
dask = pytest.importorskip("dask")

LIMIT = 1e-12
NPERSEG = 64
RNG = numpy.random.default_rng(31)
X = RNG.standard_normal((3, 2000))
Y = 0.5 * X + RNG.standard_normal((3, 2000))


def largest_difference(ours, reference):
    assert ours.shape == reference.shape and ours.dtype == reference.dtype
    return float(numpy.max(numpy.abs(ours - reference)) / numpy.max(numpy.abs(reference)))


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="synchronous"):
        yield


def feeds(result):
    return sorted(k for k in dict(result.__dask_graph__()) if str(k).startswith("tarvex-feed"))


# The calls as a table: (name, call of the module's function on x and y).
CALLS = [
    ("welch", lambda x, y, **kw: tarvex_welch.welch(x, 100.0, **kw)),
    ("csd", lambda x, y, **kw: tarvex_welch.csd(x, y, 100.0, **kw)),
    ("coherence", lambda x, y, **kw: tarvex_welch.coherence(x, y, 100.0, **kw)),
    ("csd_matrix", lambda x, y, **kw: tarvex_welch.csd_matrix(x, 100.0, **kw)),
]


@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
@pytest.mark.parametrize("chunks", [NPERSEG - 1, NPERSEG, NPERSEG + 1, 20, 7, 1000, (300, 1, 63, 1000, 636)],
                         ids=lambda c: "chunks-%s" % (c,))
@pytest.mark.parametrize("noverlap", [None, 60, 0, -10], ids=lambda n: "noverlap-%s" % n)
def test_equals_one_process_for_any_chunks(name, call, chunks, noverlap):
    f, p = call(da.from_array(X, chunks=(3, chunks)), da.from_array(Y, chunks=(3, chunks)),
                nperseg=NPERSEG, noverlap=noverlap)
    f0, p0 = call(X, Y, nperseg=NPERSEG, noverlap=noverlap)
    assert isinstance(p, da.Array) and isinstance(f, numpy.ndarray)
    numpy.testing.assert_array_equal(f, f0)
    assert largest_difference(p.compute(), p0) <= LIMIT
    # One task per time chunk in which a frame starts (where chunks are
    # shorter than a frame, per run of them spanning one), nothing rechunked.
    assert not any(str(layer).startswith("rechunk") for layer in p.__dask_graph__().layers)
    if not isinstance(chunks, tuple) and chunks >= NPERSEG:
        hop = NPERSEG - (NPERSEG // 2 if noverlap is None else noverlap)
        starts = numpy.arange((X.shape[1] - NPERSEG) // hop + 1) * hop
        assert len(feeds(p)) == len(set((starts // chunks).tolist()))


@pytest.mark.parametrize("case", [
    # (call, x, y, chunks of x, of y, keywords): the other paths of the calls.
    ("csd", X[:, None], Y[None], (1, 1, 300), (3, 1, 450), {}),                 # broadcast, chunked by channel
    ("csd", X, Y[:, :1500], (2, 256), (3, 100), {}),                           # the shorter padded with zeros
    ("csd", X[0], Y[0], 333, 100, {"average": "median"}),
    ("welch", X.T, None, (333, 1), None, {"axis": 0, "detrend": "linear", "nfft": 100}),
    ("welch", X + 1j * Y, None, (2, 250), None, {"return_onesided": False}),
    ("csd", X, Y, (3, 210), (3, 210), {"detrend": lambda d: d - d.mean(axis=-1, keepdims=True)}),
    ("csd", X.astype(numpy.float32), Y.astype(numpy.int16), (3, 500), (3, 500), {"scaling": "spectrum"}),
    ("coherence", X[0], Y[0, :1700], 400, 400, {}),                           # three estimates
    ("csd_matrix", X.T, None, (2, 1), None, {"axis": 0}),                      # channels chunked, (n, C)
], ids=["broadcast", "padded", "median", "axis-linear-nfft", "complex", "callable-detrend", "dtypes",
        "coherence-lengths", "matrix-rows"])
def test_equals_one_process_on_every_path(case):
    name, x, y, cx, cy, keywords = case
    call = getattr(tarvex_welch, name)
    args = (x,) if y is None else (x, y)
    lazy = (da.from_array(x, chunks=cx),) if y is None else (da.from_array(x, chunks=cx), da.from_array(y, chunks=cy))
    f, p = call(*lazy, nperseg=NPERSEG, **keywords)
    f0, p0 = call(*args, nperseg=NPERSEG, **keywords)
    numpy.testing.assert_array_equal(f, f0)
    with dask.config.set(scheduler="threads"):
        assert largest_difference(p.compute(), p0) <= LIMIT
    if name == "welch" and x.ndim == 2:  # the signals' chunks kept
        assert p.chunks[1 - keywords.get("axis", 1)] == lazy[0].chunks[1 - keywords.get("axis", 1)]


def test_csd_of_x_with_itself_is_real_as_in_scipy():
    x = da.from_array(X, chunks=(3, 300))
    f, p = tarvex_welch.csd(x, x, nperseg=NPERSEG)
    assert p.dtype == numpy.float64
    assert largest_difference(p.compute(), tarvex_welch.csd(X, X, nperseg=NPERSEG)[1]) <= LIMIT


def test_nothing_is_computed_until_asked():
    computed = []

    def block(b):
        computed.append(b.shape)
        return b

    x = da.from_array(X, chunks=(3, 500)).map_blocks(block, meta=numpy.empty((0, 0)))
    f, p = tarvex_welch.csd_matrix(x, nperseg=NPERSEG)
    assert computed == []
    p.compute()
    assert len(computed) == 4


def test_checks_and_warnings_come_at_the_call():
    x = da.from_array(X[0], chunks=10)
    with pytest.warns(UserWarning) as caught:
        tarvex_welch.welch(x[:50], nperseg=NPERSEG)
    assert caught[0].filename == __file__  # the caller's line, as for NumPy input
    with pytest.raises(ValueError, match="noverlap=64 must be less than nperseg=64"):
        tarvex_welch.welch(x, nperseg=NPERSEG, noverlap=64)
    with pytest.raises(ValueError, match="progress=True is for NumPy input"):
        tarvex_welch.welch(x, progress=True)
    with pytest.raises(TypeError, match="dim='time' names the time dimension of an xarray DataArray"):
        tarvex_welch.welch(x, dim="time")
    for call in (lambda: tarvex_welch.welch(x, confidence=0.95), lambda: tarvex_welch.coherence(x, x, confidence=0.9)):
        with pytest.raises(ValueError, match="confidence= takes NumPy input"):
            call()
    unknown = x[x > 0]
    with pytest.raises(ValueError, match="x has chunks of unknown size"):
        tarvex_welch.welch(unknown)


def test_numpy_input_imports_neither_dask_nor_xarray():
    code = textwrap.dedent("""
        import sys, numpy, tarvex_welch
        tarvex_welch.welch(numpy.ones(1000)); tarvex_welch.csd_matrix(numpy.ones((2, 1000)))
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("dask", "xarray")))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


# A local cluster of two worker processes ---------------------------------------


class DieOnce:
    """A detrend that ends its worker process on the first call anywhere (the
    one that creates `marker`), and removes the mean on every other."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __call__(self, segments):
        try:
            descriptor = os.open(self.marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        except FileExistsError:
            return segments - segments.mean(axis=-1, keepdims=True)
        os.write(descriptor, b"%d" % os.getpid())
        os.close(descriptor)
        os._exit(1)


@contextlib.contextmanager
def time_limit(seconds):
    def expire(signum, frame):
        raise TimeoutError("the cluster's test took longer than %d s" % seconds)

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_local_cluster_gives_the_one_process_result_when_a_worker_dies(tmp_path):
    distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed")
    marker = tmp_path / "died"
    x = da.from_array(X, chunks=(3, 250))
    y = da.from_array(Y, chunks=(3, 250))
    detrend = DieOnce(marker)
    with warnings.catch_warnings(), time_limit(90):
        warnings.simplefilter("ignore")  # the cluster's own, as it restarts the worker
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            before = set(client.run(os.getpid).values())
            f, m = tarvex_welch.csd_matrix(x, nperseg=NPERSEG)
            _, c = tarvex_welch.csd(x, y, nperseg=NPERSEG, detrend=detrend)
            m, c = dask.compute(m, c)
            after = set(client.run(os.getpid).values())
    died = int(marker.read_text())
    assert died in before and died not in after
    assert largest_difference(m, tarvex_welch.csd_matrix(X, nperseg=NPERSEG)[1]) <= LIMIT
    assert largest_difference(c, tarvex_welch.csd(X, Y, nperseg=NPERSEG, detrend=detrend)[1]) <= LIMIT
