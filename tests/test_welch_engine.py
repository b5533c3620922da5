"""The feed engine of tarvex_welch: every real input type read where it lies
(same bits as its float64 conversion, memory flat in the signal's length),
the same bits for a thread count whatever the scheduling,
the vector widths agreeing, and fork() while another thread feeds."""

import os
import pickle
import subprocess
import sys
import tracemalloc

import numpy
import pytest
import scipy.signal

import tarvex
from conftest import cores_kept_busy
from tarvex_welch import Welch, accumulate


def estimator(nft=250):
    return tarvex.Tarvex(1000.0 / nft, 1000.0, "hann", 0.5)


def noise(n, seed=0):
    rng = numpy.random.default_rng(seed)
    x = 300 * rng.standard_normal(n) + 20
    return x, 0.5 * x + 300 * rng.standard_normal(n)


def state(w):
    return pickle.dumps(w.__reduce__()[2])


DTYPES = ["int8", "uint8", "int16", ">i2", "uint16", "int32", ">u4", "int64", ">i8", "uint64",
          "float16", ">f2", "float32", ">f4", "float64", ">f8", "longdouble",
          numpy.dtype(numpy.longdouble).newbyteorder().str, "bool"]


def unaligned(a):
    """A copy of a one byte past an aligned address."""
    out = numpy.frombuffer(bytearray(a.nbytes + 1), dtype=a.dtype, offset=1, count=a.size)
    out[...] = a
    return out


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("view", ["whole", "strided", "reversed", "unaligned"])
def test_every_real_type_gives_the_bits_of_its_float64_conversion(dtype, view):
    x, y = noise(20011)
    if dtype == "bool":
        x, y = x > 0, y > 20
    x, y = x.astype(dtype), y.astype(dtype)
    if view == "unaligned":
        x, y = unaligned(x), unaligned(y)
    else:
        cut = {"whole": slice(None), "strided": slice(None, None, 3), "reversed": slice(None, None, -1)}[view]
        x, y = x[cut], y[cut]
    for workers in (1, 3):
        ours, plain = Welch(estimator(), workers=workers), Welch(estimator(), workers=workers)
        # In two calls, so that the pending samples (float64) meet the input's own.
        for a, b in ((x[:7001], y[:7001]), (x[7001:], y[7001:])):
            assert ours.feed(a, b) == plain.feed(a.astype(numpy.float64), b.astype(numpy.float64))
        assert state(ours) == state(plain)


def test_the_extremes_of_64_bit_integers_convert_as_numpy_converts_them():
    x = numpy.array([2 ** 64 - 1, 2 ** 63 + 2 ** 11 + 1, 0, 1] * 300, dtype=numpy.uint64)
    y = numpy.array([-2 ** 63, 2 ** 63 - 1, 2 ** 53 + 1, -1] * 300, dtype=numpy.int64)
    ours, plain = Welch(estimator(100)), Welch(estimator(100))
    ours.feed(x, y)
    plain.feed(x.astype(float), y.astype(float))
    assert state(ours) == state(plain)


@pytest.mark.parametrize("dtype", ["int16", "float16", "float32", ">f8", "float64", "longdouble"])
def test_memory_of_a_memmap_feed_does_not_grow_with_its_length(tmp_path, dtype):
    # Every buffer of the module is traced (PyMem_RawMalloc), and so is any
    # NumPy conversion; the file's own pages are not.
    peaks = []
    for n in (10 ** 6, 4 * 10 ** 6):
        path = tmp_path / ("%s-%d.bin" % (dtype.replace(">", "be"), n))
        m = numpy.lib.format.open_memmap(str(path), mode="w+", dtype=dtype, shape=(n,))
        m[:] = numpy.arange(n) % 1000
        m.flush()
        del m
        x = numpy.load(str(path), mmap_mode="r")
        w = Welch(estimator(1000), workers=4)
        tracemalloc.start()
        try:
            w.feed(x, x)
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
        del x
    assert peaks[1] <= peaks[0] + 64 * 1024, peaks
    assert peaks[1] < 2 * 2 ** 20, peaks


@pytest.mark.parametrize("workers", [2, 3, 16])
def test_a_thread_count_gives_the_same_bits_whatever_the_scheduling(workers):
    x, y = noise(400003, seed=workers)
    first = Welch(estimator(256), workers=workers)
    first.feed(x, y)
    with cores_kept_busy(4):  # so that chunks finish in other orders
        for _ in range(5):
            again = Welch(estimator(256), workers=workers)
            again.feed(x, y)
            assert state(again) == state(first)
    XX, YY, XY = numpy.zeros(129), numpy.zeros(129), numpy.zeros(129, complex)
    accumulate(estimator(256), x, y, XX, YY, XY, workers=workers)
    assert XY.tobytes() == first.XY.tobytes()


VARIANT = """
import pickle, sys, tracemalloc, numpy, tarvex
from tarvex_welch import Welch
rng = numpy.random.default_rng(5)
x = rng.standard_normal(300000) + 1e3
y = 0.5 * x + rng.standard_normal(300000)
out = {}
for nft, detrend in ((256, "constant"), (1000, "linear"), (500, None), (255, "constant")):
    w = Welch(tarvex.Tarvex(1000.0 / nft, 1000.0, "hann", 0.5), detrend=detrend, workers=3)
    w.feed(x, y)
    out[nft] = (w.XX, w.YY, w.XY, w.csd("spectrum")[1])
# The memory one feed traces on one thread, past the object's own: its
# scratch holds as many frames as the width's vectors have lanes, and its
# chunks are cut in groups of that many frames.
w = Welch(tarvex.Tarvex(1000.0 / 4096, 1000.0, "hann", 0.5))
w.feed(x[:4096], y[:4096])
tracemalloc.start()
w.feed(x, y)
out["traced"] = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
sys.stdout.buffer.write(pickle.dumps(out))
"""

WIDTHS = ("baseline", "avx2", "avx512")  # narrowest first


def widths_of_this_machine():
    """The widths this processor runs, as the engine tells them (avx2 needs
    FMA as well), or None where /proc/cpuinfo does not say."""
    import platform
    if platform.machine() not in ("x86_64", "AMD64"):
        return {"baseline"}
    try:
        with open("/proc/cpuinfo") as info:
            flags = next(line for line in info if line.startswith("flags")).split(":", 1)[1].split()
    except (OSError, StopIteration):
        return None
    widths = {"baseline"}
    if "avx2" in flags and "fma" in flags:
        widths.add("avx2")
    if "avx512f" in flags:
        widths.add("avx512")
    return widths


def test_every_vector_width_and_the_general_reduction_agree_with_scipy():
    # TARVEX_WELCH_VARIANT asks for a width, which the engine takes only
    # where the machine has it (else it says so on stderr and runs the widest
    # it has: tests/test_variants.py);
    # TARVEX_WELCH_UNFUSED: the general path of any reduction (unpacked
    # spectra), which WelchMatrix's reduction takes; TARVEX_WELCH_PRODUCTS:
    # the products reduction of the pair.  Which width ran shows
    # in the scratch memory of a feed, one frame per lane.
    runs = {}
    for variant in WIDTHS + ("unfused", "products"):  # at once, each in a process of its own
        env = dict(os.environ, TARVEX_WELCH_VARIANT=variant)
        if variant == "unfused":
            env = dict(os.environ, TARVEX_WELCH_UNFUSED="1")
        if variant == "products":  # the products reduction, for many channels and pairs
            env = dict(os.environ, TARVEX_WELCH_PRODUCTS="1")
        runs[variant] = subprocess.Popen([sys.executable, "-c", VARIANT], env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
    results = {}
    for variant, run in runs.items():
        out, err = run.communicate(timeout=240)
        assert run.returncode == 0, err.decode()
        results[variant] = pickle.loads(out)
    traced = {width: results[width]["traced"] for width in WIDTHS}
    here = widths_of_this_machine()
    if here is None:
        pytest.skip("/proc/cpuinfo does not say which widths this machine has")
    ran = {}
    for width in WIDTHS:
        same = [other for other in WIDTHS if other in here and traced[other] == traced[width]]
        ran[width] = same[0] if same else None
    for width in sorted(here, key=WIDTHS.index):
        assert ran[width] == width, "TARVEX_WELCH_VARIANT=%s did not run its own width (traced %s)" % (width,
                                                                                                      traced)
    widest = max(here, key=WIDTHS.index)
    for width in set(WIDTHS) - here:  # the engine falls back to the widest width it has
        assert ran[width] == widest, (width, traced)
    rng = numpy.random.default_rng(5)
    x = rng.standard_normal(300000) + 1e3
    y = 0.5 * x + rng.standard_normal(300000)
    for nft, detrend in ((256, "constant"), (1000, "linear"), (500, False), (255, "constant")):
        overlap = nft - tarvex.Tarvex(1000.0 / nft, 1000.0, "hann", 0.5).Nstep
        _, pxy = scipy.signal.csd(x, y, window="hann", nperseg=nft, noverlap=overlap, detrend=detrend,
                                  scaling="spectrum")
        for variant, sums in results.items():
            assert numpy.abs(sums[nft][3] - pxy).max() <= 1e-12 * numpy.abs(pxy).max(), (variant, nft)
    for variant in ("avx2", "avx512", "unfused", "products"):
        for nft in (256, 1000, 500, 255):
            for ours, base in zip(results[variant][nft][:3], results["baseline"][nft][:3]):
                assert numpy.abs(ours - base).max() <= 1e-13 * numpy.abs(base).max(), (variant, nft)
    missing = [w for w in WIDTHS if w not in here]
    if missing:
        pytest.skip("this machine has no %s: TARVEX_WELCH_VARIANT=%s ran %s; %s compared"
                    % (" or ".join(missing), "/".join(missing), widest,
                       ", ".join(sorted(here, key=WIDTHS.index) + ["unfused", "products"])))


FORKING = """
import os, sys, threading, numpy, tarvex
from tarvex_welch import Welch
est = tarvex.Tarvex(4, 1000, "hann")
rng = numpy.random.default_rng(0)
x = rng.standard_normal(200000)
y = 0.5 * x
expected = Welch(est, workers=4)
expected.feed(x, y)
stop = threading.Event()
def feed():
    while not stop.is_set():
        Welch(est, workers=4).feed(x, y)
threads = [threading.Thread(target=feed) for _ in range(3)]
for t in threads:
    t.start()
failures = 0
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        w = Welch(est, workers=4)  # the child's pool starts afresh
        w.feed(x, y)
        os._exit(0 if w.XY.tobytes() == expected.XY.tobytes() else 3)
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        threading.Event().wait(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = -1
    failures += status != 0
stop.set()
for t in threads:
    t.join()
sys.exit(failures)
"""


def test_children_forked_while_other_threads_feed_all_feed_and_exit():
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", FORKING], capture_output=True, text=True,
                          timeout=240)
    assert (done.returncode, done.stderr) == (0, "")


def test_the_welch_benchmark_runs_in_its_smallest_mode_and_agrees_with_scipy():
    # 10^4 samples, one NFT, one round: the benchmark runs end to end on
    # today's module, its own accuracy column holds, and the targets it can
    # measure at this size (memory) are met; the others say "not measured".
    bench = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks",
                         "bench_welch.py")
    done = subprocess.run([sys.executable, bench, "--sizes", "4", "--nft", "256", "--rounds", "1", "--no-plot",
                           "--no-matrix"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    rows = [line.split() for line in done.stdout.splitlines() if line.startswith("1e+04     256 w=")]
    assert [row[2] for row in rows] == ["w=1", "w=2", "w=-1"], done.stdout
    assert all(float(row[-1]) <= 1e-12 for row in rows), done.stdout
    targets = done.stdout.split("Targets")[1].splitlines()[1:]
    assert targets and all(line.endswith((", MET", ": not measured")) for line in targets), done.stdout


# Under the debug allocator every new block is filled with 0xCD bytes, so a
# loop that read its work memory before writing it would give numbers far
# from SciPy's (fresh pages of the plain allocator are zeros, which hide it).
UNSET_MEMORY = r"""
import numpy, scipy.signal, tarvex, tarvex_welch
rng = numpy.random.default_rng(5)
x = rng.standard_normal(30_000) + 3.0
y = 0.5 * x + rng.standard_normal(x.size)
worst = 0.0
for nft in (256, 1001):
    est = tarvex.Tarvex(1000.0 / nft, 1000.0, "hann", 0.5)
    args = dict(fs=1000.0, window=est.window, nperseg=nft, noverlap=nft - est.Nstep)
    _, ref = scipy.signal.csd(x, y, **args)
    _, rxx = scipy.signal.welch(x, **args)
    for workers in (1, 3, 16):
        w = tarvex_welch.Welch(est, workers=workers)
        w.feed(x, y)
        worst = max(worst, abs(w.csd()[1] - ref).max() / abs(ref).max())
        m = tarvex_welch.WelchMatrix(est, 3, workers=workers)
        X = numpy.stack([x, y, x - y])
        for part in (X[:, :10], X[:, 10:12_000], X[:, 12_000:]):  # no frames, then two feeds of frames
            m.feed(part)
        worst = max(worst, abs(m.csd()[1][0, 1] - ref).max() / abs(ref).max(),
                    abs(m.csd()[1][0, 0].real - rxx).max() / rxx.max())
print(worst)
"""


def test_work_memory_is_written_before_it_is_read():
    env = dict(os.environ, PYTHONMALLOC="debug")
    done = subprocess.run([sys.executable, "-c", UNSET_MEMORY], capture_output=True, text=True, timeout=240,
                          env=env)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 1e-12
