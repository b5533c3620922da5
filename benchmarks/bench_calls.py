"""The one-call functions (`welch`, `csd`, `coherence`, `csd_matrix`) on the
calls that users make of SciPy's: many channels on either axis, one signal
against many, complex two-sided spectra, the median, the one-dimensional
pair, and each one-call function against one feed of the same input into
its accumulator.  Each row runs its contenders in one process, interleaved
round by round (in a fresh random order each round), beside SciPy and the
transform floors of the same frames.  All at nperseg 1000, "hann", 50 %
overlap, detrend "constant", fs 1000, float64 input.

Rows (and their targets; ours is `tarvex_welch`, the x-SciPy targets at
workers=1):

  welch (C, n) axis -1   C = 64 channels of n samples (--n, 10^6): workers=1
  welch (n, C) axis 0    within 1.5 x the one-thread floor of its frames and at
                         least 10 x faster than scipy.signal.welch on the same
                         array, workers=-1 within 1.5 x the all-core floor; the
                         peak traced memory of ours the same at n/2, n and 2n;
  csd (C, n) vs (n,)     csd(X, y), y broadcast against the 64 rows of X: the
                         same targets (its frames: 65 signals');
  complex csd            complex128 x and y of --long samples (10^7),
                         return_onesided=False: workers=1 and -1 within 1.5 x
                         the one-thread and all-core complex-transform floors,
                         at least 10 x faster than SciPy;
  median welch / csd     average="median" on --long samples: at least 5 x
                         faster than SciPy, peak traced memory below SciPy's;
  csd 1-D                x, y of --long samples: at least 10 x SciPy's csd;
  call / feed            every one-call function within 1.2 x of one feed of
                         the same input into its accumulator (construction,
                         one feed, the estimate), at workers 1 and -1, and its
                         peak traced memory within 4 MiB of that feed's: csd
                         and coherence of the pair against Welch, welch of one
                         signal against WelchChannels(1) (WelchMatrix(1)
                         where there is no WelchChannels), csd_matrix at C = 8,
                         32 and 128 against WelchMatrix, and the three
                         64-channel calls above against WelchChannels.

Floors (seconds of the transforms alone, on frames already windowed, in
blocks that stay in cache, as many transforms as the call's frames need; one
thread and every core): real frames by the fft floor of
benchmarks/bench_welch.py (FFTW's planned real transforms from pyFFTW's
copy, on threads of plain C in benchmarks/fused_floor.c, or pyFFTW's own
calls where that cannot be built); complex frames by FFTW's planned
complex transforms (FFTW_MEASURE) of 32 frames per call from the same copy,
on threads of plain C in benchmarks/complex_floor.c (pyFFTW's own calls from
Python threads where that cannot be built).

Each row's table gives the medians of its rounds (--rounds, 3; a job that
has run 30 s runs no more rounds) and the medians of the per-round ratios,
SciPy's time over the one-thread floor among them: where that is below a
10 x target at workers=1, the target asks for less than the transforms take,
and its line says so.  A call of ours that raises is printed "not available:
<error>", and each of its targets counts as a miss.  Memory is the peak that
tracemalloc traces during a call, above what was traced before it (the input
is made before tracing starts); SciPy's is measured at n/2 and n only, not at
2n, where it would hold several GB.  Each target prints "met" or "MISSED";
after a miss the benchmark exits with status 1.

    python benchmarks/bench_calls.py [--quick] [--n N] [--long N] [--rounds R]
                                     [--rows NAME,...] [--seed S]

--quick takes sizes for a 2-core machine (n = 10^5, --long 10^6, csd_matrix
at 10^5, 10^5 and 2 x 10^4 samples in place of 10^6, 10^6 and 10^5).  Run it
with one BLAS thread (scripts/bench.sh --calls sets OPENBLAS_NUM_THREADS=1):
WelchMatrix's products are BLAS calls, and idle BLAS threads on a loaded
machine slow them many times over.
"""

import argparse
import concurrent.futures
import ctypes
import gc
import math
import os
import platform
import random
import statistics
import sys
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_welch  # the real-transform floor and its pyFFTW set-up
import numpy
import scipy
import scipy.signal
from bench_welch import cores, frame_count, peak_of, pyfftw

import tarvex_welch

NPERSEG = 1000
NOVERLAP = 500
FS = 1000.0
CHANNELS = 64
MiB = 1 << 20
ERROR_WIDTH = 110  # characters of a refusal's text shown
BUDGET = 30.0      # seconds of timed runs per job and row, after which it runs no more rounds


def framing():
    return tarvex_welch.Framing(NPERSEG, NOVERLAP, FS, "hann")


def keywords(**more):
    return dict(fs=FS, window="hann", nperseg=NPERSEG, noverlap=NOVERLAP, **more)


# Floors: each takes the transform count and the threads; returns seconds ----


def real_floor(transforms, threads):
    """bench_welch's fft floor for `transforms` real frames of NPERSEG."""
    est = framing()
    frames = max(1, math.ceil(transforms / 2))  # the floor transforms two per frame
    if bench_welch.FUSED is not None:
        window = numpy.ascontiguousarray(est.window, dtype=float)
        scratch = numpy.zeros(4 * est.Nout)
        plan = bench_welch.fused_plan(est.NFT)
        t0 = time.perf_counter()
        bench_welch.FUSED.fused_run(plan, scratch.ctypes.data, scratch.ctypes.data,
                                    (frames - 1) * est.Nstep + est.NFT, window.ctypes.data, est.NFT, est.Nstep,
                                    threads, scratch.ctypes.data, 1)
        return time.perf_counter() - t0
    return planned_floor(bench_welch.TRANSFORMS, lambda: bench_welch.Transforms(est.NFT, threads), transforms,
                         threads)


def complex_library():
    """benchmarks/complex_floor.c compiled against pyFFTW's FFTW, or None."""
    lib, _ = bench_welch.floor_library("complex_floor")
    if lib is None:
        return None
    lib.complex_plan.restype = ctypes.c_void_p
    lib.complex_plan.argtypes = [ctypes.c_long]
    lib.complex_run.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_long, ctypes.c_int]
    return lib


COMPLEX = None        # the compiled complex floor, or None: pyFFTW's calls from Python threads
COMPLEX_PLANS = {}    # its plans by transform length


def complex_floor(transforms, threads):
    """Seconds of `transforms` complex transforms of NPERSEG values, in
    blocks of FFT_BLOCK, on `threads` threads of plain C (or of Python, each
    with its own pyFFTW plan, where that cannot be built)."""
    if COMPLEX is not None:
        if NPERSEG not in COMPLEX_PLANS:
            if bench_welch.FUSED is not None:
                bench_welch.FUSED.one_thread()  # FFTW's thread count is process-wide: plan on one
            COMPLEX_PLANS[NPERSEG] = COMPLEX.complex_plan(NPERSEG)
        t0 = time.perf_counter()
        COMPLEX.complex_run(COMPLEX_PLANS[NPERSEG], NPERSEG, transforms, threads)
        return time.perf_counter() - t0
    key = (NPERSEG, threads)
    if key not in COMPLEX_PLANS:
        COMPLEX_PLANS[key] = [complex_transforms(NPERSEG) for _ in range(threads)]
    calls = math.ceil(transforms / bench_welch.FFT_BLOCK)

    def run(execute, count):
        for _ in range(count):
            execute()

    plans = COMPLEX_PLANS[key]
    t0 = time.perf_counter()
    if threads == 1:
        run(plans[0], calls)
    else:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            jobs = [pool.submit(run, plans[t], calls * (t + 1) // threads - calls * t // threads)
                    for t in range(threads)]
            for job in jobs:
                job.result()
    return time.perf_counter() - t0


def complex_transforms(nfft):
    """One thread's planned complex transforms of FFT_BLOCK frames (pyFFTW's,
    or numpy.fft's where there is no pyFFTW)."""
    rows = bench_welch.FFT_BLOCK
    rng = numpy.random.default_rng(0)
    if pyfftw is None:
        a = rng.standard_normal((rows, nfft)) + 1j * rng.standard_normal((rows, nfft))
        return lambda: numpy.fft.fft(a)
    a = pyfftw.empty_aligned((rows, nfft), dtype="complex128")
    out = pyfftw.empty_aligned((rows, nfft), dtype="complex128")
    a[:] = rng.standard_normal(a.shape) + 1j * rng.standard_normal(a.shape)
    return pyfftw.FFTW(a, out, axes=(-1,), direction="FFTW_FORWARD", flags=("FFTW_MEASURE",), threads=1).execute


def planned_floor(cache, make, transforms, threads):
    """Seconds of `transforms` frames' transforms by planned calls of
    FFT_BLOCK frames (one thread), or FFT_BLOCK frames per thread in one call
    on FFTW's threads (every core; one thread's calls where that is missing)."""
    key = (NPERSEG, threads)
    if key not in cache:
        cache[key] = make()  # planned once, untimed
    plans = cache[key]
    calls = math.ceil(transforms / bench_welch.FFT_BLOCK)
    execute = plans.sets[0]
    if threads > 1 and plans.shared is not None:
        execute, calls = plans.shared, math.ceil(calls / threads)
    t0 = time.perf_counter()
    for _ in range(calls):
        execute()
    return time.perf_counter() - t0


# Measuring ----------------------------------------------------------------


class Unavailable(Exception):
    pass


def describe(error):
    text = "%s: %s" % (type(error).__name__, error)
    text = " ".join(text.split())
    return text if len(text) <= ERROR_WIDTH else text[:ERROR_WIDTH - 3] + "..."


def timed(call):
    t0 = time.perf_counter()
    result = call()
    return time.perf_counter() - t0, result


def interleave(jobs, rounds, rng, warm=None):
    """jobs: {name: call}; a call returns (seconds, result) or seconds.  The
    jobs named in `warm` (default: all) run once untimed first, a warm-up
    that also finds the calls that raise; returns ({name: [seconds]},
    {name: result of the warm-up or the last round}, {name: error text})."""
    samples = {name: [] for name in jobs}
    results, errors = {}, {}
    for name, call in jobs.items():
        if warm is not None and name not in warm:
            continue
        gc.collect()
        try:
            out = call()
        except Exception as error:  # a call that is not there yet: its row says so
            errors[name] = describe(error)
            continue
        results[name] = out[1] if isinstance(out, tuple) else None
    live = [name for name in jobs if name not in errors]
    spent = dict.fromkeys(live, 0.0)
    for _ in range(rounds):
        rng.shuffle(live)
        for name in live:
            gc.collect()
            out = jobs[name]()
            if isinstance(out, tuple):
                samples[name].append(out[0])
                results[name] = out[1]
            else:
                samples[name].append(out)
            spent[name] += samples[name][-1]
        # A job that has had its budget runs no more rounds (a slow call
        # keeps the run short; its ratios pair its rounds with the others' first).
        live = [name for name in live if spent[name] < BUDGET]
    return samples, results, errors


def median(samples, name):
    values = samples.get(name)
    return statistics.median(values) if values else None


def paired(samples, a, b):
    """The median of the per-round ratios a / b."""
    if not samples.get(a) or not samples.get(b):
        return None
    return statistics.median([p / q for p, q in zip(samples[a], samples[b])])


def relative_difference(ours, theirs, shaped=True):
    """max |ours - theirs| / max |theirs|; with shaped False, of the values
    alone (an accumulator's one channel against a one-call result)."""
    if ours is None or theirs is None:
        return "-"
    ours, theirs = numpy.asarray(ours), numpy.asarray(theirs)
    if not shaped and ours.size == theirs.size:
        ours = ours.reshape(theirs.shape)
    if ours.shape != theirs.shape:
        return "shape %s against %s" % (ours.shape, theirs.shape)
    scale = numpy.abs(theirs).max()
    return "%.1e" % (numpy.abs(ours - theirs).max() / scale if scale else numpy.abs(ours).max())


def traced(call):
    """The peak traced memory of call(), or the error text if it raises."""
    try:
        return peak_of(call)
    except Exception as error:
        return describe(error)


# Report -------------------------------------------------------------------


class Targets:
    def __init__(self):
        self.missed = []

    def check(self, label, value, limit, ok, unavailable=None):
        """One target: `value` printed beside its `limit`; a None value (the
        call or the floor is missing) counts as a miss."""
        if unavailable is not None or value is None:
            print("    target %s: %s: MISSED" % (label, "not available" if unavailable else "not measured"))
            self.missed.append(label)
            return
        print("    target %s: %s (%s): %s" % (label, value, limit, "met" if ok else "MISSED"))
        if not ok:
            self.missed.append(label)


def fmt(value, pattern="%.4f"):
    return "-" if value is None else pattern % value


def mib(peak):
    return "%.2f" % (peak / MiB) if isinstance(peak, (int, float)) else "-"


def ratio(value):
    return None if value is None else "%.3f x" % value  # three places: a value at its limit shows which side


def table(samples, names):
    print("    " + " ".join("%12s" % n for n in names))
    print("    " + " ".join("%12s" % fmt(median(samples, n)) for n in names) + "   seconds, medians")


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


# Rows ---------------------------------------------------------------------


def ours_of(call, **options):
    def run(workers):
        return lambda: timed(lambda: call(workers=workers, **options)[1])
    return run


def speed_row(targets, rounds, rng, title, ours, theirs, floor, transforms, with_axis_targets, floor_name,
              scipy_factor=10.0, memory=None):
    """One row of ours at workers 1 and -1 against SciPy and the floor of
    `transforms` frames.  ours(workers) and theirs() return (seconds, result)."""
    ncores = cores()
    started = time.perf_counter()
    print()
    print("%s  [%s]" % (title, load()))
    try:
        _speed_row(targets, rounds, rng, title, ours, theirs, floor, transforms, with_axis_targets, floor_name,
                   scipy_factor, memory, ncores)
    finally:
        print("    (row: %.0f s)" % (time.perf_counter() - started))
        sys.stdout.flush()


def _speed_row(targets, rounds, rng, title, ours, theirs, floor, transforms, with_axis_targets, floor_name,
               scipy_factor, memory, ncores):
    jobs = {"ours w=1": ours(1), "ours w=-1": ours(-1)}
    samples, results, errors = interleave(jobs, 0, rng)
    if len(errors) == len(jobs):
        print("    not available: %s" % errors["ours w=1"])
        why = errors["ours w=1"]
        targets.check("%s: workers=1 at least %g x faster than SciPy" % (title, scipy_factor), None, "", False, why)
        if with_axis_targets:
            targets.check("%s: workers=1 within 1.5 x the one-thread %s floor" % (title, floor_name), None, "",
                          False, why)
            targets.check("%s: workers=-1 within 1.5 x the all-core %s floor" % (title, floor_name), None, "",
                          False, why)
        if memory is not None:
            memory(None, why)
        return
    jobs.update({"scipy": theirs,
                 "floor 1t": lambda: floor(transforms, 1),
                 "floor all": lambda: floor(transforms, ncores)})
    for name in errors:
        del jobs[name]
    samples, results, _ = interleave(jobs, rounds, rng, warm=())
    names = ["scipy", "ours w=1", "ours w=-1", "floor 1t", "floor all"]
    table(samples, names)
    print("    scipy / w=1 %s   scipy / w=-1 %s   scipy / floor 1t %s   w=1 / floor 1t %s   w=-1 / floor all %s   "
          "w=1 / w=-1 %s   (rounds %s, %d transforms of %s frames)"
          % (fmt(paired(samples, "scipy", "ours w=1"), "%.2f"), fmt(paired(samples, "scipy", "ours w=-1"), "%.2f"),
             fmt(paired(samples, "scipy", "floor 1t"), "%.2f"), fmt(paired(samples, "ours w=1", "floor 1t"), "%.2f"),
             fmt(paired(samples, "ours w=-1", "floor all"), "%.2f"), fmt(paired(samples, "ours w=1", "ours w=-1"),
                                                                          "%.2f"),
             "/".join(str(len(samples.get(k, ()))) for k in names), transforms, floor_name))
    for name in ("ours w=1", "ours w=-1"):
        if name in errors:
            print("    %s not available: %s" % (name, errors[name]))
        else:
            print("    %s against SciPy: max relative difference %s"
                  % (name, relative_difference(results.get(name), results.get("scipy"))))
    r = paired(samples, "scipy", "ours w=1")
    bound = paired(samples, "scipy", "floor 1t")
    note = ""
    if bound is not None and bound < scipy_factor:  # the target asks for less than the transforms take
        note = "; SciPy is %.2f x the one-thread floor here" % bound
    targets.check("%s: workers=1 at least %g x faster than SciPy" % (title, scipy_factor), ratio(r),
                  ">= %g x%s" % (scipy_factor, note), r is not None and r >= scipy_factor, errors.get("ours w=1"))
    if with_axis_targets:
        r = paired(samples, "ours w=1", "floor 1t")
        targets.check("%s: workers=1 within 1.5 x the one-thread %s floor" % (title, floor_name), ratio(r),
                      "<= 1.5 x", r is not None and r <= 1.5, errors.get("ours w=1"))
        r = paired(samples, "ours w=-1", "floor all")
        targets.check("%s: workers=-1 within 1.5 x the all-core %s floor (%d cores)" % (title, floor_name, ncores),
                      ratio(r), "<= 1.5 x", r is not None and r <= 1.5, errors.get("ours w=-1"))
    if memory is not None:
        memory(errors, None)


def constant_memory(targets, title, make, ours, theirs, n):
    """The memory check of a multichannel row: ours (workers 1 and -1) at
    n/2, n and 2n must not grow; SciPy's at n/2 and n is shown beside it.
    make(n) returns the row's input arrays; ours(arrays, workers) and
    theirs(arrays) make the call."""
    def check(errors, why):
        sizes = [n // 2, n, 2 * n]
        if why is not None:
            for w in (1, -1):
                targets.check("%s: workers=%d peak memory the same at n/2, n and 2n" % (title, w), None, "", False,
                              why)
            return
        peaks = {1: {}, -1: {}, "scipy": {}}
        for size in sizes:
            arrays = make(size)
            for w in (1, -1):
                if "ours w=%d" % w not in errors:
                    peaks[w][size] = traced(lambda a=arrays, w=w: ours(a, w))
            if size <= n:
                peaks["scipy"][size] = traced(lambda a=arrays: theirs(a))
            del arrays
            gc.collect()
        print("    peak traced MiB at n = %s: " % " / ".join("%.0e" % s for s in sizes) + "   ".join(
            "%s %s" % ("scipy" if k == "scipy" else "w=%d" % k,
                       " / ".join(v if isinstance(v, str) else "%.2f" % (v / MiB) for v in peaks[k].values()))
            for k in (1, -1, "scipy") if peaks[k]))
        for w in (1, -1):
            values = list(peaks[w].values())
            label = "%s: workers=%d peak memory the same at n/2, n and 2n" % (title, w)
            failed = errors.get("ours w=%d" % w) or next((v for v in values if isinstance(v, str)), None)
            if failed is not None or not values:
                targets.check(label, None, "", False, failed)
                continue
            top, low = max(values), min(values)
            targets.check(label, "%.2f ... %.2f MiB" % (low / MiB, top / MiB), "within 5 % or 64 KiB",
                          top - low <= max(0.05 * top, 65536))
    return check


def multichannel_rows(targets, args, rng):
    C, n = CHANNELS, args.n
    seed = numpy.random.default_rng(args.seed)

    def make(size):
        y = seed.standard_normal(size)
        X = seed.standard_normal((C, size))
        X += 0.5 * y
        return X, y

    X, y = make(n)
    frames = frame_count(n, framing())

    if "welch-axis-1" in args.rows:
        speed_row(targets, args.rounds, rng, "welch (%d, %.0e) axis -1" % (C, n),
                  lambda w: lambda: timed(lambda: tarvex_welch.welch(X, **keywords(workers=w))[1]),
                  lambda: timed(lambda: scipy.signal.welch(X, **keywords())[1]),
                  real_floor, C * frames, True, "fft",
                  memory=constant_memory(targets, "welch (%d, n) axis -1" % C, lambda s: make(s)[:1],
                                         lambda a, w: tarvex_welch.welch(a[0], **keywords(workers=w)),
                                         lambda a: scipy.signal.welch(a[0], **keywords()), n))
    if "welch-axis0" in args.rows:
        T = numpy.ascontiguousarray(X.T)  # (n, C), C order: as files and data frames give it
        speed_row(targets, args.rounds, rng, "welch (%.0e, %d) axis 0" % (n, C),
                  lambda w: lambda: timed(lambda: tarvex_welch.welch(T, axis=0, **keywords(workers=w))[1]),
                  lambda: timed(lambda: scipy.signal.welch(T, axis=0, **keywords())[1]),
                  real_floor, C * frames, True, "fft",
                  memory=constant_memory(targets, "welch (n, %d) axis 0" % C,
                                         lambda s: (seed.standard_normal((s, C)),),
                                         lambda a, w: tarvex_welch.welch(a[0], axis=0, **keywords(workers=w)),
                                         lambda a: scipy.signal.welch(a[0], axis=0, **keywords()), n))
        del T
    if "csd-broadcast" in args.rows:
        speed_row(targets, args.rounds, rng, "csd X (%d, %.0e), y (%.0e,)" % (C, n, n),
                  lambda w: lambda: timed(lambda: tarvex_welch.csd(X, y, **keywords(workers=w))[1]),
                  lambda: timed(lambda: scipy.signal.csd(X, y, **keywords())[1]),
                  real_floor, (C + 1) * frames, True, "fft",
                  memory=constant_memory(targets, "csd X (%d, n), y (n,)" % C, make,
                                         lambda a, w: tarvex_welch.csd(a[0], a[1], **keywords(workers=w)),
                                         lambda a: scipy.signal.csd(a[0], a[1], **keywords()), n))
    return X, y


def long_rows(targets, args, rng):
    n = args.long
    gen = numpy.random.default_rng(args.seed + 1)
    x = gen.standard_normal(n)
    y = 0.5 * x + gen.standard_normal(n)
    frames = frame_count(n, framing())

    if "complex" in args.rows:
        xc = x + 1j * gen.standard_normal(n)
        yc = y + 1j * gen.standard_normal(n)
        speed_row(targets, args.rounds, rng, "complex csd two-sided, %.0e samples" % n,
                  lambda w: lambda: timed(lambda: tarvex_welch.csd(xc, yc, **keywords(return_onesided=False,
                                                                                      workers=w))[1]),
                  lambda: timed(lambda: scipy.signal.csd(xc, yc, **keywords(return_onesided=False))[1]),
                  complex_floor, 2 * frames, True, "complex-fft")
        del xc, yc
    for call, name in ((tarvex_welch.welch, "welch"), (tarvex_welch.csd, "csd")):
        key = "median-" + name
        if key not in args.rows:
            continue
        inputs = (x,) if name == "welch" else (x, y)
        peer = getattr(scipy.signal, name)
        title = "%s average=\"median\", %.0e samples" % (name, n)

        def memory(errors, why, call=call, peer=peer, inputs=inputs, title=title):
            label = "%s: peak memory below SciPy's" % title
            if why is not None or "ours w=1" in errors:
                targets.check(label, None, "", False, why or errors["ours w=1"])
                return
            theirs = traced(lambda: peer(*inputs, **keywords(average="median")))
            ours = {w: traced(lambda w=w: call(*inputs, **keywords(average="median", workers=w))) for w in (1, -1)}
            print("    peak traced MiB: scipy %.2f   w=1 %.2f   w=-1 %.2f   (input %.0f MiB)"
                  % (theirs / MiB, ours[1] / MiB, ours[-1] / MiB, 8 * n * len(inputs) / MiB))
            top = max(ours.values())
            targets.check(label, "%.2f MiB against %.2f" % (top / MiB, theirs / MiB), "below", top < theirs)

        speed_row(targets, args.rounds, rng, title,
                  lambda w, call=call, inputs=inputs: lambda: timed(
                      lambda: call(*inputs, **keywords(average="median", workers=w))[1]),
                  lambda peer=peer, inputs=inputs: timed(lambda: peer(*inputs, **keywords(average="median"))[1]),
                  real_floor, len(inputs) * frames, False, "fft", scipy_factor=5.0, memory=memory)
    if "csd-1d" in args.rows:
        speed_row(targets, args.rounds, rng, "csd 1-D, %.0e samples" % n,
                  lambda w: lambda: timed(lambda: tarvex_welch.csd(x, y, **keywords(workers=w))[1]),
                  lambda: timed(lambda: scipy.signal.csd(x, y, **keywords())[1]),
                  real_floor, 2 * frames, False, "fft")
    return x, y


# One call against one feed ------------------------------------------------


def accumulator(name):
    kind = getattr(tarvex_welch, name, None)
    if kind is None:
        raise Unavailable("tarvex_welch has no %s" % name)
    return kind


def by_feed(kind, args, feed_inputs, estimate, **options):
    """Construction, one feed of the whole input, the estimate."""
    def run(workers):
        def call():
            t0 = time.perf_counter()
            acc = accumulator(kind)(framing(), *args, workers=workers, **options)
            acc.feed(*feed_inputs)
            result = getattr(acc, estimate)()[1]
            return time.perf_counter() - t0, result
        return call
    return run


def call_rows(targets, args, rng, X, y, x1, y1):
    """Each one-call function against one feed of its accumulator."""
    C = X.shape[0]
    cases = []
    cases.append(("csd(x, y), %.0e samples / Welch" % len(x1), ours_of(tarvex_welch.csd, x=x1, y=y1, **keywords()),
                  by_feed("Welch", (), (x1, y1), "csd")))
    cases.append(("coherence(x, y), %.0e samples / Welch" % len(x1),
                  ours_of(tarvex_welch.coherence, x=x1, y=y1, **keywords()),
                  by_feed("Welch", (), (x1, y1), "coherence")))
    one = "WelchChannels" if hasattr(tarvex_welch, "WelchChannels") else "WelchMatrix"
    cases.append(("welch(x), %.0e samples / %s(1)" % (len(x1), one), ours_of(tarvex_welch.welch, x=x1, **keywords()),
                  by_feed(one, (1,), (x1,) if one == "WelchChannels" else (x1[numpy.newaxis],), "welch")))
    gen = numpy.random.default_rng(args.seed + 2)
    for channels, n in args.matrix:
        M = gen.standard_normal((channels, n))
        cases.append(("csd_matrix (%d, %.0e) / WelchMatrix" % (channels, n),
                      ours_of(tarvex_welch.csd_matrix, X=M, **keywords()),
                      by_feed("WelchMatrix", (channels,), (M,), "csd")))
    n = X.shape[1]
    T = numpy.ascontiguousarray(X.T)
    cases.append(("welch (%d, %.0e) axis -1 / WelchChannels" % (C, n), ours_of(tarvex_welch.welch, x=X, **keywords()),
                  by_feed("WelchChannels", (C,), (X,), "welch")))
    cases.append(("welch (%.0e, %d) axis 0 / WelchChannels" % (n, C),
                  ours_of(tarvex_welch.welch, x=T, axis=0, **keywords()),
                  by_feed("WelchChannels", (C,), (T.T,), "welch"), lambda P: numpy.moveaxis(P, 0, -1)))
    cases.append(("csd X (%d, %.0e), y / WelchChannels" % (C, n), ours_of(tarvex_welch.csd, x=X, y=y, **keywords()),
                  by_feed("WelchChannels", (C + 1,), (X, y), "csd", pairs=[(i, C) for i in range(C)])))

    print()
    print("One call against one feed of the same input into its accumulator  [%s]" % load())
    names = ["call w=1", "feed w=1", "call w=-1", "feed w=-1"]
    print("    %-48s" % "call / accumulator" + " ".join("%10s" % k for k in names)
          + "   call/feed w=1  w=-1   peak MiB call/feed w=1, w=-1")
    for label, call, feed, *arrange in cases:
        started = time.perf_counter()
        jobs = {"call w=1": call(1), "feed w=1": feed(1), "call w=-1": call(-1), "feed w=-1": feed(-1)}
        samples, results, errors = interleave(jobs, args.rounds, rng)
        peaks = {}
        for name in jobs:
            if name not in errors:
                peaks[name] = traced(jobs[name])
        ratios = {w: paired(samples, "call w=%d" % w, "feed w=%d" % w) for w in (1, -1)}
        print("    %-48s" % label + " ".join("%10s" % fmt(median(samples, k)) for k in names)
              + "   %13s %5s   %s" % (fmt(ratios[1], "%.2f"), fmt(ratios[-1], "%.2f"),
                                      ", ".join("/".join(mib(peaks.get("%s w=%d" % (k, w))) for k in ("call", "feed"))
                                                for w in (1, -1))))
        for name in names:
            if name in errors:
                print("      %s not available: %s" % (name, errors[name]))
        if "call w=1" in results and "feed w=1" in results:
            print("      call against feed: max relative difference %s"
                  % relative_difference((arrange or [numpy.asarray])[0](results["call w=1"]), results["feed w=1"],
                                        shaped=False))
        for w in (1, -1):
            why = errors.get("call w=%d" % w) or errors.get("feed w=%d" % w)
            targets.check("%s: one call within 1.2 x one feed at workers=%d" % (label, w), ratio(ratios[w]),
                          "<= 1.2 x", ratios[w] is not None and ratios[w] <= 1.2, why)
            a, b = peaks.get("call w=%d" % w), peaks.get("feed w=%d" % w)
            if why is None and (isinstance(a, str) or isinstance(b, str)):
                why = a if isinstance(a, str) else b
            targets.check("%s: one call's peak memory within 4 MiB of one feed's at workers=%d" % (label, w),
                          None if why else "%.2f MiB against %.2f" % (a / MiB, b / MiB), "+ 4 MiB",
                          why is None and a <= b + 4 * MiB, why)
        print("      (row: %.0f s)" % (time.perf_counter() - started))
        sys.stdout.flush()
    del T


ROWS = ["welch-axis-1", "welch-axis0", "csd-broadcast", "complex", "median-welch", "median-csd", "csd-1d", "calls"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="sizes for a 2-core machine")
    parser.add_argument("--n", type=float, default=None, help="samples per channel of the 64-channel rows (10^6)")
    parser.add_argument("--long", type=float, default=None, help="samples of the one- and two-signal rows (10^7)")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds per row")
    parser.add_argument("--rows", default=",".join(ROWS), help="the rows to run, of: " + ", ".join(ROWS))
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    args.n = int(args.n or (10 ** 5 if args.quick else 10 ** 6))
    args.long = int(args.long or (10 ** 6 if args.quick else 10 ** 7))
    args.matrix = ([(8, 10 ** 5), (32, 10 ** 5), (128, 2 * 10 ** 4)] if args.quick
                   else [(8, 10 ** 6), (32, 10 ** 6), (128, 10 ** 5)])
    args.rows = [r.strip() for r in args.rows.split(",") if r.strip()]
    unknown = [r for r in args.rows if r not in ROWS]
    if unknown:
        parser.error("unknown rows %s (of %s)" % (", ".join(unknown), ", ".join(ROWS)))
    rng = random.Random(args.seed)
    global COMPLEX
    bench_welch.FUSED = bench_welch.fused_library()
    COMPLEX = complex_library()
    warnings.simplefilter("ignore", UserWarning)  # SciPy's notes on its own argument choices

    print("Python %s, NumPy %s, SciPy %s, pyFFTW %s, %s, %d cores, OPENBLAS_NUM_THREADS=%s, %s"
          % (platform.python_version(), numpy.__version__, scipy.__version__,
             pyfftw.__version__ if pyfftw else "missing", platform.machine(), cores(),
             os.environ.get("OPENBLAS_NUM_THREADS"), load()))
    print("One-call Welch functions against SciPy and the transform floors; nperseg %d, hann, 50 %% overlap, "
          "detrend constant; real floor: %s; complex floor: %s"
          % (NPERSEG, "FFTW r2c on threads of plain C (fused_floor.c)" if bench_welch.FUSED is not None
             else "pyFFTW r2c" if pyfftw else "numpy.fft",
             "FFTW c2c on threads of plain C (complex_floor.c)" if COMPLEX is not None
             else "pyFFTW c2c from Python threads" if pyfftw else "numpy.fft"))
    started = time.perf_counter()
    targets = Targets()
    X, y = multichannel_rows(targets, args, rng)
    x1, y1 = long_rows(targets, args, rng)
    if "calls" in args.rows:
        call_rows(targets, args, rng, X, y, x1, y1)
    print()
    print("%d targets missed, %.0f s in all, %s" % (len(targets.missed), time.perf_counter() - started, load()))
    if targets.missed:
        for label in targets.missed:
            print("  MISSED: %s" % label)
        sys.exit(1)


if __name__ == "__main__":
    main()
