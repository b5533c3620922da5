"""Welch accumulation of two signals: `tarvex_welch` against SciPy, a blocked
NumPy version and the floor of the transforms alone, over signal lengths and
frame lengths, with peak traced memory.

Contenders, run in one process and interleaved round by round (in a fresh
random order each round), all with the "hann" window of a `tarvex.Tarvex`
estimator at 50 % overlap and detrend "constant":

  welch w=1    Welch(est).feed(x, y), then .csd();
  welch w=-1   the same with workers=-1 (every core);
  scipy        scipy.signal.csd(x, y, ...) (not at 10^8 samples, where it
               would hold several GB; shown as "-");
  blocked      NumPy written plainly: frames in blocks of 256 (strided views),
               mean removed, windowed, scipy.fft.rfft, sums;
  floor        scipy.fft.rfft of both signals' frames, detrended and windowed
               beforehand, in blocks of 256: the transforms alone.

Signals of 10^6 and 10^7 samples are made once; 10^8 samples (800 MB per
signal) are made and handed over in chunks of 10^7 while the contenders
stream them (every contender here takes a stream), and only the contender's
own work is timed.  Memory is the peak that tracemalloc traces during each
call of feed and csd, above what was traced before it.

    python benchmarks/bench_welch.py [--sizes 6,7,8] [--nft 256,1000,4096]
                                     [--rounds R] [--out DIR] [--no-plot]
"""

import argparse
import gc
import os
import platform
import random
import statistics
import sys
import time
import tracemalloc

import numpy
import scipy
import scipy.fft
import scipy.signal

import tarvex
import tarvex_welch

BLOCK = 256           # frames per block of the blocked version and the floor
CHUNK = 10 ** 7       # samples per chunk of a streamed signal
STREAMED = 10 ** 8    # signals this long are streamed


def estimator(nft):
    return tarvex.Tarvex(1000.0 / nft, 1000.0, "hann", 0.5)


class Source:
    """Two signals of n samples, whole or as chunks made on demand."""

    def __init__(self, n, seed):
        self.n = n
        self.seed = seed
        self.whole = None
        if n < STREAMED:
            self.whole = self._make(numpy.random.default_rng(seed), n)

    @staticmethod
    def _make(rng, n):
        x = rng.standard_normal(n)
        y = 0.5 * x + rng.standard_normal(n)
        return x, y

    def chunks(self):
        if self.whole is not None:
            yield self.whole
            return
        rng = numpy.random.default_rng(self.seed)
        for start in range(0, self.n, CHUNK):
            yield self._make(rng, min(CHUNK, self.n - start))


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


def run_floor(est, source):
    nft, nstep, window = est.NFT, est.Nstep, est.window
    clock = Clock()
    cx, cy = [numpy.zeros(0)], [numpy.zeros(0)]
    for x, y in source.chunks():
        for fx, fy in zip(frame_blocks(cx, x, nft, nstep), frame_blocks(cy, y, nft, nstep)):
            fx = (fx - fx.mean(axis=1, keepdims=True)) * window
            fy = (fy - fy.mean(axis=1, keepdims=True)) * window
            with clock:
                scipy.fft.rfft(fx)
                scipy.fft.rfft(fy)
    return clock.total, None


CONTENDERS = [("welch w=1", run_welch(1)), ("welch w=-1", run_welch(-1)), ("scipy", run_scipy),
              ("blocked", run_blocked), ("floor", run_floor)]


def measure(est, source, rounds, rng):
    samples = {name: [] for name, _ in CONTENDERS}
    results = {}
    order = list(CONTENDERS)
    for _ in range(rounds):
        rng.shuffle(order)
        for name, run in order:
            gc.collect()
            seconds, result = run(est, source)
            if seconds is not None:
                samples[name].append(seconds)
                results[name] = result
    return samples, results


def paired(samples, a, b):
    if not samples[a] or not samples[b]:
        return None
    return statistics.median([p / q for p, q in zip(samples[a], samples[b])])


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


def welch_peak(est, source):
    """The largest peak over the calls of feed and csd."""
    w = tarvex_welch.Welch(est)
    peaks = [peak_of(lambda: w.feed(x, y)) for x, y in source.chunks()]
    peaks.append(peak_of(w.csd))
    return max(peaks)


def scipy_peak(est, source):
    if source.whole is None:
        return None
    x, y = source.whole
    return peak_of(lambda: scipy.signal.csd(x, y, fs=est.rate, window=est.window,
                                            nperseg=est.NFT, noverlap=est.NFT - est.Nstep))


# Report ---------------------------------------------------------------------


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def fmt(value, pattern="%8.3f"):
    return "%8s" % "-" if value is None else pattern % value


def met(ok):
    return "met" if ok else "NOT MET"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="6,7,8", help="powers of ten of the signal lengths")
    parser.add_argument("--nft", default="256,1000,4096", help="frame lengths")
    parser.add_argument("--rounds", type=int, default=0,
                        help="rounds per case (default: 5 at 10^6, 3 at 10^7, 1 at 10^8)")
    parser.add_argument("--out", default=os.path.join(root, "out"), help="directory of the plot")
    parser.add_argument("--no-plot", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    sizes = [10 ** int(p) for p in args.sizes.split(",")]
    nfts = [int(n) for n in args.nft.split(",")]
    rng = random.Random(args.seed)
    ncores = cores()

    print("Python %s, NumPy %s, SciPy %s, %s, %d cores"
          % (platform.python_version(), numpy.__version__, scipy.__version__, platform.machine(),
             ncores))
    print("Welch CSD, hann, 50 % overlap, detrend constant; seconds (medians), ratios are medians "
          "of per-round ratios")
    header = "%-10s %5s %6s %8s %8s %8s %8s %8s  %8s %9s %9s %9s  %s" % (
        "samples", "NFT", "rounds", "w=1", "w=-1", "scipy", "blocked", "floor", "w1/floor",
        "blocked/w1", "scipy/w1", "w1/w-1", "max rel. diff vs scipy")
    print(header)
    print("-" * len(header))
    table = {}
    for nft in nfts:
        est = estimator(nft)
        for n in sizes:
            source = Source(n, args.seed)
            rounds = args.rounds or {10 ** 6: 5, 10 ** 7: 3}.get(n, 1)
            samples, results = measure(est, source, rounds, rng)
            med = {k: statistics.median(v) if v else None for k, v in samples.items()}
            table[(nft, n)] = (med, samples)
            diff = None
            if "scipy" in results:
                ref = results["scipy"]
                diff = numpy.abs(results["welch w=1"] - ref).max() / numpy.abs(ref).max()
            print("%-10s %5d %6d %s %s %s %s %s  %s %9s %9s %9s  %s" % (
                "%.0e" % n, nft, rounds, fmt(med["welch w=1"]), fmt(med["welch w=-1"]),
                fmt(med["scipy"]), fmt(med["blocked"]), fmt(med["floor"]),
                fmt(paired(samples, "welch w=1", "floor"), "%8.2f"),
                fmt(paired(samples, "blocked", "welch w=1"), "%9.2f"),
                fmt(paired(samples, "scipy", "welch w=1"), "%9.2f"),
                fmt(paired(samples, "welch w=1", "welch w=-1"), "%9.2f"),
                "-" if diff is None else "%.1e" % diff))
            sys.stdout.flush()
            del source

    print()
    print("Peak traced memory of feed + csd (largest over the calls), NFT 1000, MiB:")
    est = estimator(1000)
    peaks = {}
    for n in sizes:
        source = Source(n, args.seed)
        peaks[n] = welch_peak(est, source)
        theirs = scipy_peak(est, source)
        print("  %-8s Welch %7.2f   scipy.signal.csd %s   (input %.0f MiB)"
              % ("%.0e" % n, peaks[n] / 2 ** 20,
                 "-" if theirs is None else "%8.1f" % (theirs / 2 ** 20), 16 * n / 2 ** 20))
        del source

    print()
    print("Targets at 10^7 samples, NFT 1000:")
    key = (1000, 10 ** 7)
    if key in table:
        samples = table[key][1]
        r = paired(samples, "welch w=1", "floor")
        print("  workers=1 within 1.25 x the floor: %.2f x, %s" % (r, met(r <= 1.25)))
        r = paired(samples, "blocked", "welch w=1")
        print("  workers=1 at least 1.2 x faster than blocked NumPy: %.2f x, %s" % (r, met(r >= 1.2)))
        r = paired(samples, "welch w=1", "welch w=-1")
        want = 0.6 * ncores
        if ncores >= 4:
            print("  workers=-1 at least 0.6 x %d cores = %.1f x faster than workers=1: %.2f x, %s"
                  % (ncores, want, r, met(r >= want)))
        else:
            print("  workers=-1 speed-up %.2f x on %d cores: the target applies from 4 cores"
                  % (r, ncores))
    else:
        print("  (not measured: run with 10^7 samples and NFT 1000)")
    if peaks:
        top = max(peaks.values())
        low = min(peaks.values())
        print("  peak memory at most 32 MiB at every length: %.2f MiB, %s"
              % (top / 2 ** 20, met(top <= 32 * 2 ** 20)))
        print("  and the same at every length (within 5 %% or 64 KiB): %.2f ... %.2f MiB, %s"
              % (low / 2 ** 20, top / 2 ** 20, met(top - low <= max(0.05 * top, 65536))))

    if not args.no_plot:
        plot(table, sizes, nfts, args.out)


def plot(table, sizes, nfts, out_dir):
    try:
        import matplotlib
    except ImportError:
        print("\nmatplotlib is not installed: no plot written")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, len(nfts), figsize=(4.2 * len(nfts), 4), squeeze=False)
    for ax, nft in zip(axes[0], nfts):
        for name, _ in CONTENDERS:
            points = [(n, table[(nft, n)][0][name]) for n in sizes
                      if table[(nft, n)][0][name] is not None]
            if points:
                ax.loglog(*zip(*points), marker="o", label=name)
        ax.set(title="NFT %d" % nft, xlabel="samples per signal", ylabel="seconds")
        ax.grid(True, which="both", linewidth=0.4)
    axes[0][0].legend(fontsize="small")
    figure.suptitle("Welch CSD of two signals, Python %s" % platform.python_version())
    figure.tight_layout()
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "bench_welch-py%d.%d.png" % sys.version_info[:2])
    figure.savefig(path, dpi=110)
    print("\nplot written to %s" % path)


if __name__ == "__main__":
    main()
