"""The cross-spectral matrix of C channels: `tarvex_welch.WelchMatrix`
against a careful blocked NumPy version and the floor, with SciPy's csd
pair by pair for comparison, peak traced memory, and the one-call `csd`
against `scipy.signal.csd`.

Contenders, run in one process and interleaved round by round (in a fresh
random order each round), all at NFT 1000, "hann", 50 % overlap, detrend
"constant", workers=1 (run it with one BLAS thread: OPENBLAS_NUM_THREADS=1):

  matrix    WelchMatrix(Framing(1000), C).feed(X), then .csd();
  numpy     NumPy written carefully: frames of every channel in blocks of
            64 (strided views), mean removed, windowed, scipy.fft.rfft, the
            spectra laid out per bin and the products as one batched
            numpy.matmul per block;
  floor     scipy.fft.rfft of the pre-windowed frames of every channel plus
            the products as one batched numpy.matmul on pre-laid-out
            spectra, per block of 64 frames (the frames are windowed and the
            spectra laid out before the clock runs, block by block);
  scipy     scipy.signal.csd of every pair (i <= j), timed on --pairs pairs
            and scaled to all C (C + 1) / 2 of them.

Targets, printed with MET / NOT MET (the exit status is 1 when one is not
met): at C = 32, matrix within 1.25x the floor and at least 1.3x faster
than numpy; at every C and length, the peak traced memory of feed and csd
at most four matrices (C^2 Nout complex) plus 64 MiB, also for a recording
four times as long fed in chunks.

    OPENBLAS_NUM_THREADS=1 python benchmarks/bench_matrix.py [--rounds R] [--pairs P]
                                      [--calls N] [--memmap N]

--memmap N also times the one-call welch on an N-sample int16 memory map
(made in a temporary folder) and prints its peak traced memory and the
growth of the process's resident memory beyond the map's own pages.
"""

import argparse
import os
import platform
import random
import resource
import sys
import tempfile
import time
import tracemalloc

import numpy
import scipy
import scipy.fft
import scipy.signal

import tarvex_welch
from tarvex_welch import Framing, WelchMatrix

NFT = 1000
STEP = 500
BLOCK = 64
MiB = 1 << 20


def recording(channels, n, seed=0):
    rng = numpy.random.default_rng(seed)
    return rng.standard_normal((channels, n)) + 0.5


def window():
    return scipy.signal.get_window("hann", NFT)


def run_matrix(X):
    m = WelchMatrix(Framing(NFT, NFT - STEP, 1000.0), X.shape[0])
    m.feed(X)
    return m.csd()[1]


def frames_of(X, first, count):
    """(C, count, NFT) strided view of frames first .. first + count - 1."""
    start = first * STEP
    stop = start + (count - 1) * STEP + NFT
    view = numpy.lib.stride_tricks.sliding_window_view(X[:, start:stop], NFT, axis=1)
    return view[:, ::STEP]


def run_numpy(X):
    C, n = X.shape
    total = (n - NFT) // STEP + 1
    w = window()
    S = numpy.zeros((NFT // 2 + 1, C, C), dtype=complex)
    for first in range(0, total, BLOCK):
        count = min(BLOCK, total - first)
        frames = frames_of(X, first, count)
        frames = (frames - frames.mean(axis=-1, keepdims=True)) * w
        F = scipy.fft.rfft(frames, axis=-1)                   # (C, k, bins)
        A = numpy.ascontiguousarray(F.transpose(2, 0, 1))     # (bins, C, k)
        S += numpy.matmul(A.conj(), A.transpose(0, 2, 1))
    return S


def run_floor(X):
    """The transforms and the products alone; returns the seconds they took."""
    C, n = X.shape
    total = (n - NFT) // STEP + 1
    w = window()
    S = numpy.zeros((NFT // 2 + 1, C, C), dtype=complex)
    spent = 0.0
    for first in range(0, total, BLOCK):
        count = min(BLOCK, total - first)
        frames = frames_of(X, first, count)
        block = numpy.ascontiguousarray(((frames - frames.mean(axis=-1, keepdims=True)) * w).reshape(-1, NFT))
        F = scipy.fft.rfft(block).reshape(C, count, -1)
        A = numpy.ascontiguousarray(F.transpose(2, 0, 1))
        Ah = numpy.ascontiguousarray(A.conj())
        At = numpy.ascontiguousarray(A.transpose(0, 2, 1))
        t = time.perf_counter()
        scipy.fft.rfft(block)
        numpy.matmul(Ah, At, out=numpy.empty_like(S))
        spent += time.perf_counter() - t
    return spent


def run_scipy_pairs(X, pairs):
    C = X.shape[0]
    chosen = [(i, j) for i in range(C) for j in range(i, C)]
    random.Random(0).shuffle(chosen)
    t = time.perf_counter()
    for i, j in chosen[:pairs]:
        scipy.signal.csd(X[i], X[j], fs=1000.0, window="hann", nperseg=NFT, noverlap=NFT - STEP)
    return (time.perf_counter() - t) * len(chosen) / min(pairs, len(chosen))


def timed(call):
    t = time.perf_counter()
    out = call()
    return time.perf_counter() - t, out


def peak_traced(call):
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        call()
        return tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


def fed_in_chunks(X, times):
    """WelchMatrix fed `times` copies of X, one after the other, then csd()."""
    m = WelchMatrix(Framing(NFT, NFT - STEP, 1000.0), X.shape[0])
    for _ in range(times):
        m.feed(X)
    m.csd()


def verdict(ok):
    return "MET" if ok else "NOT MET"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pairs", type=int, default=6, help="SciPy pairs timed per C (then scaled)")
    parser.add_argument("--calls", type=float, default=1e7, help="samples of the one-call csd comparison")
    parser.add_argument("--memmap", type=float, default=0, help="samples of the int16 memmap run (0: none)")
    args = parser.parse_args()

    print("CPython %s, NumPy %s, SciPy %s, OPENBLAS_NUM_THREADS=%s, %d cores" % (
        platform.python_version(), numpy.__version__, scipy.__version__,
        os.environ.get("OPENBLAS_NUM_THREADS", "unset"), os.cpu_count()))
    failed = False
    rows = []
    for C, n in ((8, 10 ** 6), (32, 10 ** 6), (128, 10 ** 5)):
        X = recording(C, n)
        times = {"matrix": [], "numpy": [], "floor": []}
        check = None
        for _ in range(args.rounds):
            order = list(times)
            random.shuffle(order)
            for name in order:
                if name == "matrix":
                    t, P = timed(lambda X=X: run_matrix(X))
                    check = P
                elif name == "numpy":
                    t, _ = timed(lambda X=X: run_numpy(X))
                else:
                    t = run_floor(X)
                times[name].append(t)
        best = {k: min(v) for k, v in times.items()}
        scipy_time = run_scipy_pairs(X, args.pairs)
        # The result against SciPy on one pair, as a check of what was timed.
        _, p = scipy.signal.csd(X[0], X[C - 1], fs=1000.0, window="hann", nperseg=NFT, noverlap=NFT - STEP)
        error = numpy.abs(check[0, C - 1] - p).max() / numpy.abs(p).max()
        bins = NFT // 2 + 1
        matrix_bytes = C * C * bins * 16
        mem = peak_traced(lambda X=X: run_matrix(X))
        mem_long = peak_traced(lambda X=X: fed_in_chunks(X, 4))
        limit = 4 * matrix_bytes + 64 * MiB
        rows.append((C, n, best, scipy_time, error, mem, mem_long, matrix_bytes, limit))
        print()
        print("C = %d channels, %d samples each (%d frames), best of %d rounds" % (
            C, n, (n - NFT) // STEP + 1, args.rounds))
        print("  %-8s %10s %12s %12s" % ("", "seconds", "/ floor", "numpy / it"))
        for name in ("matrix", "numpy", "floor"):
            print("  %-8s %10.3f %11.2fx %11.2fx" % (name, best[name], best[name] / best["floor"],
                                                   best["numpy"] / best[name]))
        print("  %-8s %10.1f %11.0fx %11s   (%d of %d pairs timed, scaled)" % (
            "scipy", scipy_time, scipy_time / best["floor"], "", min(args.pairs, C * (C + 1) // 2),
            C * (C + 1) // 2))
        print("  matrix against scipy.signal.csd (pair 0, %d): %.1e relative" % (C - 1, error))
        print("  peak traced memory: %.1f MiB (%.1f MiB for 4x the samples, fed in 4 chunks); "
              "one matrix %.1f MiB, limit 4 matrices + 64 MiB = %.1f MiB" % (
                  mem / MiB, mem_long / MiB, matrix_bytes / MiB, limit / MiB))
        ok = mem <= limit and mem_long <= limit
        print("  target: memory within the limit at both lengths: %s" % verdict(ok))
        failed |= not ok
        if C == 32:
            ok = best["matrix"] <= 1.25 * best["floor"]
            print("  target: matrix within 1.25x the floor (%.2fx): %s" % (best["matrix"] / best["floor"], verdict(ok)))
            failed |= not ok
            ok = best["numpy"] >= 1.3 * best["matrix"]
            print("  target: matrix at least 1.3x faster than numpy (%.2fx): %s" % (
                best["numpy"] / best["matrix"], verdict(ok)))
            failed |= not ok
        del X

    n = int(args.calls)
    rng = numpy.random.default_rng(1)
    x, y = rng.standard_normal(n), rng.standard_normal(n)
    ours, theirs = [], []
    for _ in range(args.rounds):
        for name in random.sample(["ours", "theirs"], 2):
            if name == "ours":
                t, (f, p) = timed(lambda x=x, y=y: tarvex_welch.csd(x, y, fs=1000.0, nperseg=NFT))
                ours.append(t)
            else:
                t, (f0, p0) = timed(lambda x=x, y=y: scipy.signal.csd(x, y, fs=1000.0, nperseg=NFT))
                theirs.append(t)
    print()
    print("one-call csd at %d samples, nperseg %d: tarvex_welch.csd %.3f s, scipy.signal.csd %.3f s (%.1fx); "
          "largest difference %.1e relative" % (n, NFT, min(ours), min(theirs), min(theirs) / min(ours),
                                                numpy.abs(p - p0).max() / numpy.abs(p0).max()))
    del x, y

    if args.memmap:
        n = int(args.memmap)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "recording.i16")
            block = 1 << 24
            with open(path, "wb") as out:
                for start in range(0, n, block):
                    rng.integers(-2000, 2000, min(block, n - start), dtype=numpy.int16).tofile(out)
            x = numpy.memmap(path, dtype=numpy.int16, mode="r")
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            tracemalloc.start()
            t, _ = timed(lambda: tarvex_welch.welch(x, nperseg=256))
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            print("one-call welch on an int16 memmap of %d samples (%.0f MiB): %.1f s, peak traced %.2f MiB, "
                  "peak resident growth %.0f MiB (the map's own pages count here)" % (
                      n, 2 * n / MiB, t, peak / MiB, grown / 1024))
            del x
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
