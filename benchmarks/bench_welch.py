"""Welch accumulation of two signals: `tarvex_welch` against SciPy and a
blocked NumPy version, each against three floors measured in the same run,
over signal lengths and frame lengths, with the scaling over threads, peak
traced memory and the targets.

Contenders, run in one process and interleaved round by round (in a fresh
random order each round), all with the "hann" window of a `tarvex.Tarvex`
estimator at 50 % overlap and detrend "constant":

  welch w=1, w=2, w=-1   Welch(est, workers=...).feed(x, y), then .csd();
  scipy                  scipy.signal.csd(x, y, ...) (not at 10^8 samples, where
                         it would hold several GB; shown as "-");
  blocked                NumPy written plainly: frames in blocks of 256 (strided
                         views), mean removed, windowed, scipy.fft.rfft, sums.

Floors, each on one thread (1t) and on every core (all):

  stream   reading both inputs once (a sum over each, in plain C from threads
           of plain C in benchmarks/fused_floor.c; NumPy's sum from Python
           threads where that cannot be built): memory bandwidth;
  fft      the fastest transform this machine runs (FFTW's planned real
           transforms from pyFFTW's copy, FFTW_MEASURE, called from threads of
           plain C in benchmarks/fused_floor.c; pyFFTW's own calls, or
           numpy.fft with its output reused (NumPy 2; scipy.fft before),
           where that cannot be built) on
           blocks of 32 frames per thread that stay in cache: as many
           transforms as a feed makes;
  fused    that transform plus the arithmetic a feed cannot avoid (mean
           removed, window, |X|^2, |Y|^2, conj(X) Y) as one fused pass in plain
           C (benchmarks/fused_floor.c, compiled here with the system's cc and
           linked with pyFFTW's copy of FFTW; skipped without them).

Signals of 10^8 samples (800 MB each) are made once and handed over in
chunks of 10^7 (every contender here takes a stream); only the contender's
own work is timed.  The scaling curve runs Welch and the floors at 1, 2, 4,
8 and 16 threads at the largest size and NFT 1000, beside the machine's
own ceiling (a fixed count of vector multiply-adds in registers split
between the threads: no memory, no library), and is drawn under --out.
Memory is the peak that tracemalloc traces during each call of feed
and csd (the module's own memory included), above what was traced before.

WelchMatrix at C = 32 channels of 10^6 samples (each NFT; --no-matrix
leaves it out) runs at workers 1, 2 and -1 against the fft floor of 32
channels' frames (1t, all) and one thread's products floor (SciPy's zherk
on in-cache batches of 256 frames, bin by bin, one BLAS thread); its
transform share at workers=1 is its time less the products floor; its
engine memory is the peak traced during a feed less the object's sums.
Beside them, one thread's traffic floor (each batch's buffer of spectra
written and read back and every sum read and written, in NumPy passes,
no arithmetic) says how much of the rest is memory; it sets no target.

The targets (at 10^8 samples; each NFT measured): workers=-1 at least
0.6 x the core count faster than workers=1 and within 2.5 x the all-core
fft floor; workers=1 within 2.0 x the one-thread fft floor; workers=2
faster than workers=1 at every size from 10^6 on; memory the same at every
length and at most 4 MiB per thread; for WelchMatrix at C = 32, the same
shape (its transform share at workers=1 within 2.0 x the one-thread fft
floor, workers=-1 with its products within 2.5 x the all-core fft floor,
workers=2 faster than workers=1, workers=-1 0.6 x the core count faster,
engine memory at most 4 MiB per thread).
Beside a speed-up target missed, the machine's own ceiling is printed.
A target missed is printed NOT MET, and the benchmark then
exits with status 1.

--floor-targets runs one section instead (10^7 samples unless --sizes says
otherwise; 7,8 adds 10^8): the pair at workers=1 and -1 against the fastest
fused floor of the run, FFTW's or the pocket floor's (benchmarks/
pocket_floor.cpp: the module's own transform header at this machine's widest
vector, from threads of plain C; the transforms alone on pre-windowed
in-cache frames, and fused as the pair's), the CPU time of workers=-1 against
workers=1's for the pair and for WelchMatrix at C = 8 channels of
min(n, 10^7) / 4 samples, and the vector width the engine chose (its trace) beside each width
forced with TARVEX_WELCH_VARIANT, each in a process of its own, with a verdict
per target: workers=1 within 1.3 x the one-thread fused floor, workers=-1
within 1.3 x the all-core fused floor, workers=-1 CPU time at most 1.3 x
workers=1's, the width chosen within 5 % of the fastest forced.

    python benchmarks/bench_welch.py [--sizes 6,7,8] [--nft 256,1000,4096]
                                     [--rounds R] [--out DIR] [--no-plot] [--no-matrix]
                                     [--floor-targets]
"""

import argparse
import concurrent.futures
import ctypes
import gc
import glob
import math
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

# One BLAS thread: the products floor of the matrix below is one thread's.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy
import scipy
import scipy.fft
import scipy.linalg.blas
import scipy.signal

import tarvex
import tarvex_welch

# FFTW's threads (the all-core fft floor) sleep when idle instead of spinning
# beside the other contenders.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
try:
    import pyfftw
except ImportError:  # the fft floor falls back on scipy.fft, the fused floor is skipped
    pyfftw = None

BLOCK = 256           # frames per block of the blocked version
CHUNK = 10 ** 7       # samples per chunk of a streamed signal
STREAMED = 10 ** 8    # signals this long are streamed


def estimator(nft):
    return tarvex.Tarvex(1000.0 / nft, 1000.0, "hann", 0.5)


class Source:
    """Two signals of n samples, made once, handed over whole or (from 10^8
    samples on) as chunks of CHUNK samples."""

    def __init__(self, n, seed):
        self.n = n
        rng = numpy.random.default_rng(seed)
        self.x = numpy.empty(n)
        self.y = numpy.empty(n)
        for start in range(0, n, CHUNK):
            stop = min(n, start + CHUNK)
            x = rng.standard_normal(stop - start)
            self.x[start:stop] = x
            self.y[start:stop] = 0.5 * x + rng.standard_normal(stop - start)
        self.whole = (self.x, self.y) if n < STREAMED else None

    def chunks(self):
        if self.whole is not None:
            yield self.whole
            return
        for start in range(0, self.n, CHUNK):
            yield self.x[start:start + CHUNK], self.y[start:start + CHUNK]


class Clock:
    """Sums the time of the timed sections only."""

    def __init__(self):
        self.total = 0.0

    def __enter__(self):
        self.t0 = time.perf_counter()

    def __exit__(self, *exc):
        self.total += time.perf_counter() - self.t0


# Contenders: each takes (est, source) and returns (seconds, result) -------


def run_welch(workers):
    def run(est, source):
        clock = Clock()
        w = tarvex_welch.Welch(est, workers=workers)
        for x, y in source.chunks():
            with clock:
                w.feed(x, y)
        with clock:
            result = w.csd()
        return clock.total, result[1]
    return run


def run_scipy(est, source):
    if source.whole is None:
        return None, None
    x, y = source.whole
    t0 = time.perf_counter()
    _, pxy = scipy.signal.csd(x, y, fs=est.rate, window=est.window, nperseg=est.NFT,
                              noverlap=est.NFT - est.Nstep)
    return time.perf_counter() - t0, pxy


def frame_blocks(carry, x, nft, nstep):
    """The stream carry + x as blocks of strided frame views, and the new carry."""
    s = x if carry[0].size == 0 else numpy.concatenate((carry[0], x))
    frames = numpy.lib.stride_tricks.sliding_window_view(s, nft)[::nstep]
    carry[0] = s[len(frames) * nstep:]
    return [frames[k:k + BLOCK] for k in range(0, len(frames), BLOCK)]


def run_blocked(est, source):
    nft, nstep, window = est.NFT, est.Nstep, est.window
    clock = Clock()
    xx = numpy.zeros(est.Nout)
    yy = numpy.zeros(est.Nout)
    xy = numpy.zeros(est.Nout, complex)
    frames = 0
    cx, cy = [numpy.zeros(0)], [numpy.zeros(0)]
    for x, y in source.chunks():
        with clock:
            for fx, fy in zip(frame_blocks(cx, x, nft, nstep), frame_blocks(cy, y, nft, nstep)):
                fx = (fx - fx.mean(axis=1, keepdims=True)) * window
                fy = (fy - fy.mean(axis=1, keepdims=True)) * window
                X, Y = scipy.fft.rfft(fx), scipy.fft.rfft(fy)
                xx += (X.real ** 2 + X.imag ** 2).sum(axis=0)
                yy += (Y.real ** 2 + Y.imag ** 2).sum(axis=0)
                xy += (X.conj() * Y).sum(axis=0)
                frames += len(fx)
    with clock:
        scale = 2.0 / (est.rate * (window * window).sum() * frames)
        pxy = xy * scale
        pxy[0] /= 2
        if nft % 2 == 0:
            pxy[-1] /= 2
    return clock.total, pxy


# Floors: each takes (est, source, threads) and returns seconds ------------


def frame_count(n, est):
    return 0 if n < est.NFT else (n - est.NFT) // est.Nstep + 1


def split(n, parts):
    return [(n * i // parts, n * (i + 1) // parts) for i in range(parts)]


def floor_stream(est, source, threads, pool):
    if FUSED is not None:  # a plain C loop on threads of plain C
        return floor_fused(est, source, threads, pool, only=2)
    clock = Clock()
    for x, y in source.chunks():
        with clock:
            if threads == 1:
                x.sum()
                y.sum()
            else:
                jobs = [pool.submit(a[i:j].sum) for a in (x, y) for i, j in split(len(x), threads)]
                for job in jobs:
                    job.result()
    return clock.total


FFT_BLOCK = 32  # frames per transform call of the fft floor: in cache


class Transforms:
    """Planned transforms of FFT_BLOCK frames, one set per thread, made once."""

    def __init__(self, nft, threads):
        rng = numpy.random.default_rng(0)
        self.sets = []
        for _ in range(1 if pyfftw is not None else threads):
            if pyfftw is not None:
                a = pyfftw.empty_aligned((FFT_BLOCK, nft), dtype="float64")
                out = pyfftw.empty_aligned((FFT_BLOCK, nft // 2 + 1), dtype="complex128")
                a[:] = rng.standard_normal(a.shape)
                plan = pyfftw.FFTW(a, out, axes=(-1,), flags=("FFTW_MEASURE",), threads=1)
                self.sets.append(plan.execute)
            else:
                a = rng.standard_normal((FFT_BLOCK, nft))
                out = numpy.empty((FFT_BLOCK, nft // 2 + 1), complex)
                try:  # NumPy 2 writes into a given output; scipy.fft never does
                    numpy.fft.rfft(a, out=out)
                    self.sets.append(lambda a=a, out=out: numpy.fft.rfft(a, out=out))
                except TypeError:
                    self.sets.append(lambda a=a: scipy.fft.rfft(a))
        # Or FFTW's own threads over FFT_BLOCK frames each, one call for all.
        self.shared = None
        if pyfftw is not None and threads > 1:
            a = pyfftw.empty_aligned((FFT_BLOCK * threads, nft), dtype="float64")
            out = pyfftw.empty_aligned((FFT_BLOCK * threads, nft // 2 + 1), dtype="complex128")
            a[:] = rng.standard_normal(a.shape)
            self.shared = pyfftw.FFTW(a, out, axes=(-1,), flags=("FFTW_MEASURE",), threads=threads).execute


# The fft floor's transforms by (NFT, threads), and the fused floor's plans
# by NFT: each made once, untimed.
TRANSFORMS = {}
FUSED_PLANS = {}


def floor_fft(est, source, threads, pool, cache=TRANSFORMS):
    if FUSED is not None:  # planned FFTW transforms on threads of plain C, in cache
        return floor_fused(est, source, threads, pool, only=1)
    key = (est.NFT, threads)
    if key not in cache:
        cache[key] = Transforms(est.NFT, threads)
    calls = math.ceil(2 * frame_count(source.n, est) / FFT_BLOCK)

    def run(execute, count):
        for _ in range(count):
            execute()

    sets = cache[key].sets
    t0 = time.perf_counter()
    if threads == 1:
        run(sets[0], calls)
        return time.perf_counter() - t0
    # All threads: one plan on FFTW's threads (FFT_BLOCK frames each), or,
    # without pyFFTW, Python threads each transforming its own block.
    if cache[key].shared is not None:
        run(cache[key].shared, math.ceil(calls / threads))
        return time.perf_counter() - t0
    jobs = [pool.submit(run, sets[t], j - i) for t, (i, j) in enumerate(split(calls, threads))]
    for job in jobs:
        job.result()
    return time.perf_counter() - t0


def floor_library(name):
    """(benchmarks/<name>.c compiled against pyFFTW's FFTW and loaded, the
    path of that FFTW), or (None, None) without pyFFTW or a C compiler."""
    if pyfftw is None or shutil.which("cc") is None:
        return None, None
    here = os.path.dirname(pyfftw.__file__)
    found = [f for d in ("../pyfftw.libs", "../pyFFTW.libs", ".libs")
             for f in glob.glob(os.path.join(here, d, "libfftw3-*.so*"))]
    if not found:
        return None, None
    fftw = os.path.abspath(found[0])
    ctypes.CDLL(fftw, mode=ctypes.RTLD_GLOBAL)
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".c")
    target = os.path.join(tempfile.mkdtemp(prefix=name.replace("_", "-") + "-"), name + ".so")
    subprocess.run(["cc", "-O3", "-march=native", "-shared", "-fPIC", "-o", target, source, fftw, "-lpthread"],
                   check=True)
    return ctypes.CDLL(target), fftw


def fused_library():
    """benchmarks/fused_floor.c compiled against pyFFTW's FFTW, or None."""
    lib, fftw = floor_library("fused_floor")
    if lib is None:
        return None
    # pyFFTW's threaded plans set FFTW's process-wide thread count; the
    # fused floor's plans are single-threaded, each thread running its own.
    lib.one_thread = lambda: None
    omp = [f for f in glob.glob(os.path.join(os.path.dirname(fftw), "libfftw3_*.so*"))
           if os.path.basename(f).startswith(("libfftw3_omp", "libfftw3_threads"))]
    if omp:
        threads = ctypes.CDLL(os.path.abspath(omp[0]), mode=ctypes.RTLD_GLOBAL)
        lib.one_thread = lambda: threads.fftw_plan_with_nthreads(1)
    lib.fused_plan.restype = ctypes.c_void_p
    lib.fused_plan.argtypes = [ctypes.c_long]
    lib.fused_run.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long, ctypes.c_void_p,
                              ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    return lib


def pocket_library():
    """benchmarks/pocket_floor.cpp compiled at this machine's widest vector
    with the pocketfft header the module was built with, or None without a
    C++ compiler or the header.  The header: TARVEX_FFT_INCLUDE_DIR, else the
    build folder of this environment (scripts/common.sh builds there)."""
    compiler = shutil.which("c++") or shutil.which("g++")
    folders = [os.environ.get("TARVEX_FFT_INCLUDE_DIR", "")]
    folders += sorted(glob.glob(os.path.join(sys.prefix, "build", "*", "fft", "include")))
    folders = [f for f in folders if f and os.path.exists(os.path.join(f, "pocketfft_hdronly.h"))]
    if compiler is None or not folders:
        return None
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pocket_floor.cpp")
    target = os.path.join(tempfile.mkdtemp(prefix="pocket-floor-"), "pocket_floor.so")
    subprocess.run([compiler, "-O3", "-march=native", "-std=c++17", "-shared", "-fPIC", "-I", folders[0], "-o",
                    target, source, "-lpthread"], check=True)
    lib = ctypes.CDLL(target)
    lib.pocket_plan.restype = ctypes.c_void_p
    lib.pocket_plan.argtypes = [ctypes.c_long]
    lib.pocket_run.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long, ctypes.c_void_p,
                               ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    return lib


FUSED = None
POCKET = None
POCKET_PLANS = {}


def fused_plan(nft, plans=FUSED_PLANS):
    """The fused floor's plan for nft, made once (and not timed)."""
    if nft not in plans:
        FUSED.one_thread()
        plans[nft] = FUSED.fused_plan(nft)
    return plans[nft]


def floor_fused(est, source, threads, pool, only=0):
    if FUSED is None:
        return None
    plan = fused_plan(est.NFT)
    window = numpy.ascontiguousarray(est.window, dtype=float)
    sums = numpy.zeros(4 * est.Nout)
    clock = Clock()
    for x, y in source.chunks():
        with clock:
            FUSED.fused_run(plan, x.ctypes.data, y.ctypes.data, len(x), window.ctypes.data, est.NFT,
                            est.Nstep, threads, sums.ctypes.data, only)
    return clock.total


CEILING_FRAMES = 200000  # about 0.5 s of one core's multiply-adds


def ceiling(threads):
    """Seconds of a fixed count of vector multiply-adds in registers, split
    between `threads` threads of plain C (best of 3): how far the machine's
    cores scale at all, with no memory and no library in the way."""
    if FUSED is None:
        return None
    one = numpy.zeros(8)
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        FUSED.fused_run(None, one.ctypes.data, one.ctypes.data, CEILING_FRAMES + 1, one.ctypes.data, 2, 1,
                        threads, one.ctypes.data, 3)
        times.append(time.perf_counter() - t0)
    return min(times)


CONTENDERS = [("welch w=1", run_welch(1)), ("welch w=2", run_welch(2)), ("welch w=-1", run_welch(-1)),
              ("scipy", run_scipy), ("blocked", run_blocked)]
FLOORS = [("stream", floor_stream), ("fft", floor_fft), ("fused", floor_fused)]


def floor_names(ncores):
    return ["%s %s" % (name, t) for name, _ in FLOORS for t in ("1t", "all")]


def measure(est, source, rounds, rng, ncores, pool):
    jobs = list(CONTENDERS)
    for name, floor in FLOORS:
        for label, threads in (("1t", 1), ("all", ncores)):
            jobs.append(("%s %s" % (name, label),
                         lambda est, source, floor=floor, threads=threads: (floor(est, source, threads, pool), None)))
    samples = {name: [] for name, _ in jobs}
    results = {}
    # The blocked version takes seconds at 10^8 samples and sets no target: timed once there.
    once = {"blocked"} if source.n >= STREAMED else set()
    for r in range(rounds):
        rng.shuffle(jobs)
        for name, run in jobs:
            if r and name in once:
                continue
            gc.collect()
            seconds, result = run(est, source)
            if seconds is not None:
                samples[name].append(seconds)
                results[name] = result
    return samples, results


def paired(samples, a, b):
    if not samples.get(a) or not samples.get(b):
        return None
    return statistics.median([p / q for p, q in zip(samples[a], samples[b])])


# Scaling --------------------------------------------------------------------

THREADS = [1, 2, 4, 8, 16]


def scaling(est, source, pool):
    """Seconds of Welch and of the floors at each thread count (best of 2)."""
    curve = {"welch": {}, "fft": {}, "fused": {}, "ceiling": {}}
    for threads in THREADS:
        if FUSED is not None:
            curve["ceiling"][threads] = ceiling(threads)
        curve["welch"][threads] = min(run_welch(threads)(est, source)[0] for _ in range(2))
        curve["fft"][threads] = min(floor_fft(est, source, threads, pool) for _ in range(2))
        fused = [floor_fused(est, source, threads, pool) for _ in range(2)]
        if fused[0] is not None:
            curve["fused"][threads] = min(fused)
    return curve


# WelchMatrix at C channels ----------------------------------------------------

MATRIX_CHANNELS = 32
MATRIX_SAMPLES = 10 ** 6   # per channel
MATRIX_BATCH = 256         # frames per zherk call of the products floor
ENGINE_BATCH = 32          # frames per batch of WelchMatrix's engine (src/welch/engine/matrix_reduction.cpp)


def run_matrix(workers, est, X):
    w = tarvex_welch.WelchMatrix(est, X.shape[0], workers=workers)
    t0 = time.perf_counter()
    w.feed(X)
    w.csd()
    return time.perf_counter() - t0


def floor_fft_channels(est, n, channels, threads):
    """The fft floor for the frames of `channels` channels of n samples."""
    if FUSED is None:
        return None
    frames = frame_count(n, est) * channels // 2  # the floor transforms two per frame
    one = numpy.zeros(4 * est.Nout)
    window = numpy.ascontiguousarray(est.window, dtype=float)
    plan = fused_plan(est.NFT)
    t0 = time.perf_counter()
    FUSED.fused_run(plan, one.ctypes.data, one.ctypes.data, (frames - 1) * est.Nstep + est.NFT, window.ctypes.data,
                    est.NFT, est.Nstep, threads, one.ctypes.data, 1)
    return time.perf_counter() - t0


def floor_products(est, n, channels):
    """One thread's BLAS products of every frame's spectra, bin by bin: zherk
    on in-cache batches of MATRIX_BATCH frames (more frames per call than
    the module's batches, so less per call)."""
    rng = numpy.random.default_rng(0)
    a = numpy.asfortranarray(rng.standard_normal((MATRIX_BATCH, channels))
                             + 1j * rng.standard_normal((MATRIX_BATCH, channels)))
    sums = [numpy.zeros((channels, channels), complex, order="F") for _ in range(est.Nout)]
    calls = math.ceil(frame_count(n, est) / MATRIX_BATCH)
    zherk = scipy.linalg.blas.zherk
    t0 = time.perf_counter()
    for _ in range(calls):
        for c in sums:
            zherk(1.0, a, beta=1.0, c=c, trans=2, overwrite_c=1)
    return time.perf_counter() - t0


def floor_traffic(est, n, channels):
    """One thread's memory traffic of the engine's batches, without their
    arithmetic: for each batch of ENGINE_BATCH frames, its buffer of spectra
    (ENGINE_BATCH x channels x Nout complex values) written once and read
    once, and every sum read and written once (NumPy passes).  It sets no
    target: it tells how much of workers=1's time beyond the products and
    the transforms is memory, once the buffers outgrow the caches (the
    products floor streams the sums too, once every MATRIX_BATCH frames)."""
    spectra = numpy.zeros(2 * ENGINE_BATCH * channels * est.Nout)
    sums = numpy.zeros(2 * channels * channels * est.Nout)
    calls = math.ceil(frame_count(n, est) / ENGINE_BATCH)
    t0 = time.perf_counter()
    for b in range(calls):
        spectra.fill(b)
        spectra.sum()
        numpy.add(sums, 1.0, out=sums)
    return time.perf_counter() - t0


def matrix_section(nfts, ncores, rounds, rng, targets_out):
    """WelchMatrix at MATRIX_CHANNELS channels against the fft floor of as
    many channels and one thread's products floor; its transform share at
    workers=1 is its time less the products floor, its engine memory the
    peak traced during a feed less the object's sums."""
    C, n = MATRIX_CHANNELS, MATRIX_SAMPLES
    base = numpy.random.default_rng(3).standard_normal((C, n))
    X = base + 0.5 * base[:1]
    print()
    print("WelchMatrix, C = %d channels of %.0e samples (seconds, medians of %d interleaved rounds):" % (C, n, rounds))
    names = ["matrix w=1", "matrix w=2", "matrix w=-1", "fft 1t", "fft all", "products 1t", "traffic 1t"]
    print("  %5s " % "NFT" + " ".join("%11s" % k for k in names)
          + "   share w=1 / fft 1t   w=-1 / fft all   w=1 / w=-1")
    rows, beyond = {}, {}
    for nft in nfts:
        est = estimator(nft)
        jobs = [("matrix w=1", lambda est=est: run_matrix(1, est, X)),
                ("matrix w=2", lambda est=est: run_matrix(2, est, X)),
                ("matrix w=-1", lambda est=est: run_matrix(-1, est, X)),
                ("fft 1t", lambda est=est: floor_fft_channels(est, n, C, 1)),
                ("fft all", lambda est=est: floor_fft_channels(est, n, C, ncores)),
                ("products 1t", lambda est=est: floor_products(est, n, C)),
                ("traffic 1t", lambda est=est: floor_traffic(est, n, C))]
        samples = {k: [] for k, _ in jobs}
        for _ in range(rounds):
            rng.shuffle(jobs)
            for name, call in jobs:
                gc.collect()
                t = call()
                if t is not None:
                    samples[name].append(t)
        med = {k: statistics.median(v) if v else None for k, v in samples.items()}
        share = None
        if med["fft 1t"]:
            share = (med["matrix w=1"] - med["products 1t"]) / med["fft 1t"]
            beyond[nft] = (med["matrix w=1"] - med["products 1t"] - med["traffic 1t"]) / med["fft 1t"]
        wide = paired(samples, "matrix w=-1", "fft all")
        speed = paired(samples, "matrix w=1", "matrix w=-1")
        # The engine's own memory: the peak traced during a feed, less the object's sums.
        sums = C * C * est.Nout * 16
        memory = {w: peak_of(lambda w=w, est=est: tarvex_welch.WelchMatrix(est, C, workers=w).feed(X)) - sums
                  for w in (1, -1)}
        rows[nft] = (share, wide, speed, paired(samples, "matrix w=1", "matrix w=2"), memory)
        print("  %5d " % nft + " ".join("%11s" % fmt(med[k], "%11.4f").strip() for k in names)
              + "   %19s %16s %12s" % (fmt(share, "%.2f x"), fmt(wide, "%.2f x"), fmt(speed, "%.2f x")))
    print("  engine memory of a feed, peak traced less the sums, MiB (NFT %s): " % "/".join(str(n) for n in nfts)
          + "   ".join("workers=%d %s" % (w, "/".join("%.1f" % (rows[n][4][w] / 2 ** 20) for n in nfts))
                       for w in (1, -1)))
    if beyond:
        print("  share w=1 less the traffic floor too (sets no target; NFT %s): %s"
              % ("/".join(str(n) for n in beyond), " / ".join("%.2f x" % v for v in beyond.values())))
    targets_out.extend(rows.items())


# The targets against the fastest floor (--floor-targets) --------------------

TARGET_CHANNELS = 8  # WelchMatrix's channels for its CPU time


def floor_pocket(est, source, threads, only=0):
    """The pocket floors (benchmarks/pocket_floor.cpp): fused (only 0) or the
    transforms alone (1), on `threads` threads of plain C."""
    if POCKET is None:
        return None
    if est.NFT not in POCKET_PLANS:
        POCKET_PLANS[est.NFT] = POCKET.pocket_plan(est.NFT)
    window = numpy.ascontiguousarray(est.window, dtype=float)
    sums = numpy.zeros(4 * est.Nout)
    clock = Clock()
    for x, y in source.chunks():
        with clock:
            POCKET.pocket_run(POCKET_PLANS[est.NFT], x.ctypes.data, y.ctypes.data, len(x), window.ctypes.data,
                              est.NFT, est.Nstep, threads, sums.ctypes.data, only)
    return clock.total


def cpu_seconds():
    """CPU seconds of the whole process so far (every thread's, user and system)."""
    import resource
    use = resource.getrusage(resource.RUSAGE_SELF)
    return use.ru_utime + use.ru_stime


def timed_welch(est, chunks, workers):
    """(wall, CPU) seconds of a Welch feed of the chunks and its csd()."""
    w = tarvex_welch.Welch(est, workers=workers)
    wall, cpu = time.perf_counter(), cpu_seconds()
    for x, y in chunks:
        w.feed(x, y)
    w.csd()
    return time.perf_counter() - wall, cpu_seconds() - cpu


def timed_matrix(est, X, workers):
    w = tarvex_welch.WelchMatrix(est, X.shape[0], workers=workers)
    wall, cpu = time.perf_counter(), cpu_seconds()
    w.feed(X)
    w.csd()
    return time.perf_counter() - wall, cpu_seconds() - cpu


def serve(n, seed):
    """A process whose TARVEX_WELCH_VARIANT forces a width: reads lines "NFT
    workers", answers "wall CPU" of one timed feed of n samples (the first
    CHUNK samples of the parent's signals, fed over again past CHUNK)."""
    part = Source(min(n, CHUNK), seed)
    x, y = part.x, part.y
    repeats = max(1, n // len(x))
    for line in sys.stdin:
        nft, workers = (int(v) for v in line.split())
        wall, cpu = timed_welch(estimator(nft), [(x, y)] * repeats, workers)
        print("%r %r" % (wall, cpu), flush=True)


class Forced:
    """A serving process (serve) with TARVEX_WELCH_VARIANT=width."""

    def __init__(self, width, n, seed):
        env = dict(os.environ, TARVEX_WELCH_VARIANT=width)
        env.pop("TARVEX_WELCH_TRACE", None)
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", str(n),
                                         "--seed", str(seed)], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def run(self, nft, workers):
        self.process.stdin.write("%d %d\n" % (nft, workers))
        self.process.stdin.flush()
        wall, cpu = (float(v) for v in self.process.stdout.readline().split())
        return wall, cpu

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def chosen_width(nft):
    """The width this process's engine chose for transforms of nft points, as
    its trace (TARVEX_WELCH_TRACE=1, set before the first feed) says on
    stderr at the first feed of that length, and the widths it timed."""
    x = numpy.zeros(4 * nft)
    with tempfile.TemporaryFile() as caught:
        sys.stderr.flush()
        kept = os.dup(2)
        os.dup2(caught.fileno(), 2)
        try:
            tarvex_welch.Welch(estimator(nft)).feed(x, x)
        finally:
            os.dup2(kept, 2)
            os.close(kept)
        caught.seek(0)
        text = caught.read().decode()
    for line in text.splitlines():
        if line.startswith("tarvex_welch: length"):
            sys.stderr.write(line + "\n")
            chosen = line.split(": ")[2].split(" ")[0]
            timed = [part.split()[0] for part in line.split("measured: ")[1].split(";")[0].split(", ")] \
                if "measured: " in line else [chosen]
            return chosen, timed
    return None, []  # one width only, or chosen before (not by this function)


def target_jobs(est, source, X, forced, ncores):
    """The timed calls of one case of floor_targets: (name, call), each call
    returning (wall, CPU) seconds (CPU None for the floors, wall None where a
    floor cannot run)."""
    nft = est.NFT
    jobs = [("w=1", lambda: timed_welch(est, source.chunks(), 1)),
            ("w=-1", lambda: timed_welch(est, source.chunks(), -1)),
            ("matrix w=1", lambda: timed_matrix(est, X, 1)),
            ("matrix w=-1", lambda: timed_matrix(est, X, -1))]
    for w, f in forced.items():
        jobs += [("%s w=1" % w, lambda f=f: f.run(nft, 1)), ("%s w=-1" % w, lambda f=f: f.run(nft, -1))]
    for label, t in (("1t", 1), ("all", ncores)):
        jobs += [("fftw fused %s" % label, lambda t=t: (floor_fused(est, source, t, None), None)),
                 ("fftw fft %s" % label, lambda t=t: (floor_fused(est, source, t, None, only=1), None)),
                 ("pocket fused %s" % label, lambda t=t: (floor_pocket(est, source, t), None)),
                 ("pocket fft %s" % label, lambda t=t: (floor_pocket(est, source, t, 1), None))]
    return jobs


def floor_targets(sizes, nfts, ncores, rounds, rng, seed, targets):
    """Welch's pair at workers=1 and -1 against the fastest fused floor of the
    same run (FFTW's, pyFFTW's copy; the pocket floor, the module's own
    transform), the CPU time of workers=-1 against workers=1's for the pair
    and for WelchMatrix at TARGET_CHANNELS channels, and the width the engine
    chose against each width forced (in processes of their own)."""
    print()
    print("Targets against the fastest floor of the run: Welch pair, hann, 50 %% overlap; WelchMatrix C = %d of "
          "min(n, 10^7) / 4 samples each; seconds (medians), ratios medians of per-round ratios" % TARGET_CHANNELS)
    print("(a shared machine: figures as measured, noisy)")
    widths = {}
    for nft in nfts:
        widths[nft] = chosen_width(nft)
    every = sorted({w for _, timed in widths.values() for w in timed})
    if not every:
        every = [w for w in ("baseline", "avx2", "avx512") if w in (os.environ.get("TARVEX_WELCH_VARIANT"),)]
    for n in sizes:
        source = Source(n, seed)
        C = TARGET_CHANNELS
        base = numpy.random.default_rng(seed).standard_normal((C, min(n, CHUNK) // 4))
        X = base + 0.5 * base[:1]
        del base
        forced = {w: Forced(w, n, seed) for w in every}
        try:
            for nft in nfts:
                jobs = target_jobs(estimator(nft), source, X, forced, ncores)
                wall = {k: [] for k, _ in jobs}
                cpu = {k: [] for k, _ in jobs}
                for _ in range(rounds):
                    rng.shuffle(jobs)
                    for name, call in jobs:
                        gc.collect()
                        seconds, used = call()
                        if seconds is not None:
                            wall[name].append(seconds)
                            cpu[name].append(used)
                med = {k: statistics.median(v) if v else None for k, v in wall.items()}
                report_floor_targets(n, nft, ncores, widths[nft][0], every, wall, cpu, med, targets)
        finally:
            for f in forced.values():
                f.close()


def report_floor_targets(n, nft, ncores, chosen, every, wall, cpu, med, targets):
    def fastest(label):
        names = ["fftw fused %s" % label, "pocket fused %s" % label]
        names = [k for k in names if med[k] is not None]
        return min(names, key=lambda k: med[k]) if names else None

    def ratio(a, b, of=wall):
        if not of.get(a) or not of.get(b):
            return None
        return statistics.median([p / q for p, q in zip(of[a], of[b])])

    print()
    print("  %.0e samples, NFT %d; the engine chose %s" % (n, nft, chosen or "its only width (none timed)"))
    print("    %-16s %9s %9s" % ("", "wall s", "CPU s"))
    for name in ["w=1", "w=-1"] + ["%s w=%s" % (w, k) for w in every for k in ("1", "-1")] + \
            ["matrix w=1", "matrix w=-1"]:
        if wall.get(name):
            print("    %-16s %9.4f %9.4f" % (name, med[name], statistics.median(cpu[name])))
    print("    floors (s):  " + "  ".join("%s %s" % (k, fmt(med[k], "%.4f").strip())
                                          for k in med if k.startswith(("fftw", "pocket"))))
    label = "%.0e, NFT %d" % (n, nft)
    one, wide = fastest("1t"), fastest("all")
    r = ratio("w=1", one) if one else None
    targets.check("%s: workers=1 within 1.3 x the fastest one-thread fused floor (%s)" % (label, one),
                  None if r is None else "%.2f x" % r, r is not None and r <= 1.3)
    r = ratio("w=-1", wide) if wide else None
    targets.check("%s: workers=-1 within 1.3 x the fastest all-core fused floor (%s, %d threads)"
                  % (label, wide, ncores), None if r is None else "%.2f x" % r, r is not None and r <= 1.3)
    for name in ("", "matrix "):
        r = ratio(name + "w=-1", name + "w=1", cpu)
        targets.check("%s: %sworkers=-1 CPU time at most 1.3 x workers=1's" % (label, name or "pair "),
                      None if r is None else "%.2f x" % r, r is not None and r <= 1.3)
    # The width chosen against the fastest width forced, both forced in
    # processes of their own on the same samples (this process's own feed,
    # of other samples at 10^8, is printed above beside them).
    timed = {w: med.get("%s w=1" % w) for w in every if med.get("%s w=1" % w)}
    if chosen in timed and len(timed) > 1:
        best = min(timed, key=timed.get)
        r = ratio("%s w=1" % chosen, "%s w=1" % best) if best != chosen else 1.0
        targets.check("%s: the width chosen (%s) within 5 %% of the fastest forced (%s) at workers=1; forced: %s"
                      % (label, chosen, best, ", ".join("%s %.4f s" % (w, t) for w, t in timed.items())),
                      "%.3f x" % r, r <= 1.05)


# Memory ---------------------------------------------------------------------


def peak_of(call):
    gc.collect()
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        call()
        return tracemalloc.get_traced_memory()[1] - start
    finally:
        tracemalloc.stop()


def welch_peak(est, source, workers):
    """The largest peak over the calls of feed and csd."""
    w = tarvex_welch.Welch(est, workers=workers)
    peaks = [peak_of(lambda x=x, y=y: w.feed(x, y)) for x, y in source.chunks()]
    peaks.append(peak_of(w.csd))
    return max(peaks)


# Report ---------------------------------------------------------------------


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def fmt(value, pattern="%8.3f"):
    return "%8s" % "-" if value is None else pattern % value


class Targets:
    def __init__(self):
        self.missed = 0

    def check(self, text, value, ok):
        if value is None:
            print("  %s: not measured" % text)
            return
        print("  %s: %s, %s" % (text, value, "MET" if ok else "NOT MET"))
        self.missed += not ok


def main():
    global FUSED, POCKET
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="6,7,8", help="powers of ten of the signal lengths")
    parser.add_argument("--nft", default="256,1000,4096", help="frame lengths")
    parser.add_argument("--rounds", type=int, default=0,
                        help="rounds per case (default: 5 at 10^6, 3 from 10^7 on)")
    parser.add_argument("--out", default=os.path.join(root, "out"), help="directory of the plots")
    parser.add_argument("--no-plot", action="store_true")
    parser.add_argument("--no-matrix", action="store_true", help="leave out WelchMatrix at C = %d" % MATRIX_CHANNELS)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--floor-targets", action="store_true",
                        help="only the targets against the fastest floor (sizes default to 7; 7,8 adds 10^8)")
    parser.add_argument("--serve", type=int, default=0, help=argparse.SUPPRESS)  # a forced width's process
    args = parser.parse_args()
    if args.serve:
        serve(args.serve, args.seed)
        return
    if args.floor_targets:
        os.environ["TARVEX_WELCH_TRACE"] = "1"  # read at the engine's first choice: chosen_width
        if args.sizes == parser.get_default("sizes"):
            args.sizes = "7"
    sizes = [10 ** int(p) for p in args.sizes.split(",")]
    nfts = [int(n) for n in args.nft.split(",")]
    rng = random.Random(args.seed)
    ncores = cores()
    FUSED = fused_library()
    pool = concurrent.futures.ThreadPoolExecutor(max(THREADS + [ncores]))

    print("Python %s, NumPy %s, SciPy %s, pyFFTW %s, %s, %d cores, load average %.1f %.1f %.1f"
          % ((platform.python_version(), numpy.__version__, scipy.__version__,
              pyfftw.__version__ if pyfftw else "missing (fft floor: scipy.fft)", platform.machine(), ncores)
             + os.getloadavg()))
    if args.floor_targets:
        POCKET = pocket_library()
        print("pocket floor: %s" % ("%d frames a vector" % POCKET.pocket_lanes() if POCKET else
                                    "not built (no C++ compiler, or no pocketfft header in this environment)"))
        targets = Targets()
        floor_targets(sizes, nfts, ncores, args.rounds or 3, rng, args.seed, targets)
        pool.shutdown()
        if targets.missed:
            print("\n%d target%s NOT MET" % (targets.missed, "" if targets.missed == 1 else "s"))
            sys.exit(1)
        return
    print("Welch CSD, hann, 50 % overlap, detrend constant; seconds (medians); ratios are medians "
          "of per-round ratios")
    floors = floor_names(ncores)
    names = [name for name, _ in CONTENDERS]
    header = "%-7s %5s %3s " % ("samples", "NFT", "rds") + " ".join("%10s" % n.replace("welch ", "")
                                                                       for n in names + floors)
    print(header)
    print("-" * len(header))
    table = {}
    sources = {}
    for nft in nfts:
        est = estimator(nft)
        for n in sizes:
            if n not in sources:
                sources[n] = Source(n, args.seed)
            source = sources[n]
            rounds = args.rounds or (5 if n <= 10 ** 6 else 3)
            samples, results = measure(est, source, rounds, rng, ncores, pool)
            med = {k: statistics.median(v) if v else None for k, v in samples.items()}
            table[(nft, n)] = (med, samples, results)
            print("%-7s %5d %3d " % ("%.0e" % n, nft, rounds)
                  + " ".join("%10s" % fmt(med[k], "%10.4f").strip() for k in names + floors))
            sys.stdout.flush()

    print()
    print("Each contender against each floor (contender seconds / floor seconds):")
    header = "%-7s %5s %-10s " % ("samples", "NFT", "contender") + " ".join("%10s" % f for f in floors) \
        + "  max rel. diff vs scipy"
    print(header)
    print("-" * len(header))
    for (nft, n), (_, samples, results) in table.items():
        for name in names:
            if not samples[name]:
                continue
            diff = "-"
            if results.get("scipy") is not None and name.startswith("welch"):
                ref = results["scipy"]
                diff = "%.1e" % (numpy.abs(results[name] - ref).max() / numpy.abs(ref).max())
            print("%-7s %5d %-10s " % ("%.0e" % n, nft, name.replace("welch ", ""))
                  + " ".join("%10s" % fmt(paired(samples, name, f), "%10.2f").strip() for f in floors)
                  + "  " + (diff if name.startswith("welch") else ""))

    largest = max(sizes)
    curve = None
    if 1000 in nfts:
        print()
        print("Scaling at %.0e samples, NFT 1000 (seconds, and speed-up over 1 thread):" % largest)
        curve = scaling(estimator(1000), sources[largest], pool)
        print("  %-8s" % "threads" + "".join("%16d" % t for t in THREADS))
        for name, points in curve.items():
            if points:
                print("  %-8s" % name + "".join("%9.4f %5.2fx" % (points[t], points[1] / points[t])
                                                for t in THREADS))

    matrix_rows = []
    if hasattr(tarvex_welch, "WelchMatrix") and not args.no_matrix:
        matrix_section(nfts, ncores, args.rounds or 3, rng, matrix_rows)

    print()
    print("Peak traced memory of feed + csd (largest over the calls), NFT 1000, MiB:")
    est = estimator(1000)
    peaks = {}
    for n in sizes:
        peaks[n] = {w: welch_peak(est, sources[n], w) for w in (1, -1)}
        print("  %-8s workers=1 %7.2f   workers=-1 %7.2f   (input %.0f MiB)"
              % ("%.0e" % n, peaks[n][1] / 2 ** 20, peaks[n][-1] / 2 ** 20, 16 * n / 2 ** 20))

    print()
    targets = Targets()
    most = None  # the machine's own ceiling on a speed-up over one thread
    if FUSED is not None:
        # The scaling curve's own points where it has them, so both say the same.
        points = curve["ceiling"] if curve else {}
        one = points[1] if 1 in points else ceiling(1)
        every = points[ncores] if ncores in points else ceiling(ncores)
        most = one / every
        print("Machine ceiling: %d threads of vector multiply-adds in registers (no memory, no library) run "
              "%.2f x as fast as one (%.4f s against %.4f s)" % (ncores, most, every, one))
    print("Targets (%d cores):" % ncores)
    for nft in nfts:
        key = (nft, 10 ** 8)
        samples = table[key][1] if key in table else {}
        r = paired(samples, "welch w=1", "welch w=-1")
        note = ""
        if most is not None and r is not None and r < 0.6 * ncores:
            note = " (the machine's ceiling: %.2f x%s)" % (most, ", below the target" if most < 0.6 * ncores else "")
        targets.check("NFT %d: workers=-1 at least 0.6 x %d cores = %.1f x faster than workers=1"
                      % (nft, ncores, 0.6 * ncores), None if r is None else "%.2f x%s" % (r, note),
                      r is not None and r >= 0.6 * ncores)
        r = paired(samples, "welch w=-1", "fft all")
        targets.check("NFT %d: workers=-1 within 2.5 x the all-core fft floor" % nft,
                      None if r is None else "%.2f x" % r, r is not None and r <= 2.5)
        r = paired(samples, "welch w=1", "fft 1t")
        targets.check("NFT %d: workers=1 within 2.0 x the one-thread fft floor" % nft,
                      None if r is None else "%.2f x" % r, r is not None and r <= 2.0)
        slower = [(n, paired(table[(nft, n)][1], "welch w=1", "welch w=2")) for n in sizes
                  if n >= 10 ** 6 and (nft, n) in table]
        worst = min(slower, key=lambda p: p[1]) if slower else None
        targets.check("NFT %d: workers=2 faster than workers=1 at every size from 10^6" % nft,
                      None if worst is None else "slowest %.2f x at %.0e" % (worst[1], worst[0]),
                      worst is not None and worst[1] > 1.0)
    if peaks:
        for w, threads in ((1, 1), (-1, ncores)):
            values = [peaks[n][w] for n in sizes]
            top, low = max(values), min(values)
            targets.check("workers=%d: peak memory the same at every length (within 5 %% or 64 KiB)" % w,
                          "%.2f ... %.2f MiB" % (low / 2 ** 20, top / 2 ** 20),
                          top - low <= max(0.05 * top, 65536))
            targets.check("workers=%d: peak memory at most 4 MiB per thread (%d)" % (w, threads),
                          "%.2f MiB" % (top / 2 ** 20), top <= 4 * 2 ** 20 * threads)
    for nft, (share, wide, speed, two, memory) in matrix_rows:
        label = "WelchMatrix C = %d, NFT %d" % (MATRIX_CHANNELS, nft)
        targets.check("%s: transform share at workers=1 within 2.0 x the one-thread fft floor" % label,
                      None if share is None else "%.2f x" % share, share is not None and share <= 2.0)
        targets.check("%s: workers=-1, products included, within 2.5 x the all-core fft floor" % label,
                      None if wide is None else "%.2f x" % wide, wide is not None and wide <= 2.5)
        targets.check("%s: workers=2 faster than workers=1" % label, "%.2f x" % two, two > 1.0)
        note = ""
        if most is not None and speed < 0.6 * ncores:
            note = " (the machine's ceiling: %.2f x%s)" % (most, ", below the target" if most < 0.6 * ncores else "")
        targets.check("%s: workers=-1 at least %.1f x faster than workers=1" % (label, 0.6 * ncores),
                      "%.2f x%s" % (speed, note), speed >= 0.6 * ncores)
        for w, threads in ((1, 1), (-1, ncores)):
            targets.check("%s: workers=%d: engine memory at most 4 MiB per thread (%d)" % (label, w, threads),
                          "%.1f MiB" % (memory[w] / 2 ** 20), memory[w] <= 4 * 2 ** 20 * threads)

    if not args.no_plot:
        plot(table, sizes, nfts, curve, largest, args.out)
    pool.shutdown()
    if targets.missed:
        print("\n%d target%s NOT MET" % (targets.missed, "" if targets.missed == 1 else "s"))
        sys.exit(1)


def plot(table, sizes, nfts, curve, largest, out_dir):
    try:
        import matplotlib
    except ImportError:
        print("\nmatplotlib is not installed: no plot written")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(out_dir, exist_ok=True)
    figure, axes = plt.subplots(1, len(nfts), figsize=(4.2 * len(nfts), 4), squeeze=False)
    for ax, nft in zip(axes[0], nfts):
        for name in [n for n, _ in CONTENDERS] + floor_names(0):
            points = [(n, table[(nft, n)][0][name]) for n in sizes
                      if table[(nft, n)][0].get(name) is not None]
            if points:
                ax.loglog(*zip(*points), marker="o", label=name,
                          linestyle="--" if not name.startswith(("welch", "scipy", "blocked")) else "-")
        ax.set(title="NFT %d" % nft, xlabel="samples per signal", ylabel="seconds")
        ax.grid(True, which="both", linewidth=0.4)
    axes[0][0].legend(fontsize="x-small")
    figure.suptitle("Welch CSD of two signals, Python %s" % platform.python_version())
    figure.tight_layout()
    path = os.path.join(out_dir, "bench_welch-py%d.%d.png" % sys.version_info[:2])
    figure.savefig(path, dpi=110)
    print("\nplot written to %s" % path)
    if curve:
        figure, ax = plt.subplots(figsize=(5.5, 4.2))
        ax.plot(THREADS, THREADS, color="grey", linewidth=0.8, label="ideal")
        for name, points in curve.items():
            if points:
                ax.plot(THREADS, [points[1] / points[t] for t in THREADS], marker="o",
                        label={"welch": "Welch feed", "fft": "fft floor", "fused": "fused floor",
                               "ceiling": "machine ceiling (FMAs in registers)"}[name],
                        linestyle=":" if name == "ceiling" else "-")
        ax.set(xscale="log", yscale="log", xlabel="threads", ylabel="speed-up over one thread",
               title="Scaling at %.0e samples, NFT 1000, Python %s" % (largest, platform.python_version()))
        ax.set_xticks(THREADS)
        ax.set_xticklabels([str(t) for t in THREADS])
        ax.grid(True, which="both", linewidth=0.4)
        ax.legend(fontsize="small")
        figure.tight_layout()
        path = os.path.join(out_dir, "bench_welch_scaling-py%d.%d.png" % sys.version_info[:2])
        figure.savefig(path, dpi=110)
        print("scaling picture written to %s" % path)


if __name__ == "__main__":
    main()
