"""What Python threads buy when each feeds an accumulator of its own: `Welch`
(and `WelchMatrix`, where the module has it) fed from 1, 2, 4 and 8 Python
threads at once, each thread on a separate object, with workers=1 and with
workers=-1 (every core for each object's transforms).

Run it once on a free-threaded interpreter with the lock off (3.13t,
PYTHON_GIL=0) and once on the default build of the same version (3.13): with
the interpreter lock, the lock is released only around each block's
transforms and sums; without it, the threads run side by side throughout.

Each thread starts at a barrier and feeds its object the same signal in
chunks; a case's time is from the barrier to the last thread's end, its
throughput the samples fed by all threads per second, and its speed-up the
throughput over that of one thread.  Rounds of all cases are interleaved (in
a fresh random order each round); figures are medians over rounds.

Target (free-threaded, lock off, workers=1, `Welch`): N threads feed at least
min(N, cores) / 2 times the samples per second of one thread, for N up to 4;
missed targets are counted and make the exit status non-zero.  With the lock
the figures are printed for comparison only.

    python benchmarks/bench_threads.py [--rounds R] [--samples N] [--threads 1,2,4,8]
"""

import argparse
import os
import platform
import random
import statistics
import sys
import sysconfig
import threading
import time

import numpy

import tarvex
import tarvex_welch


def lock_state():
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "default build (lock on)"
    return "free-threaded, lock %s" % ("on" if sys._is_gil_enabled() else "off")


def run_case(make, feed, threads, chunks):
    """Seconds from the barrier until every thread has fed its object."""
    objects = [make() for _ in range(threads)]
    barrier = threading.Barrier(threads + 1)
    errors = []

    def work(obj):
        try:
            barrier.wait()
            for chunk in chunks:
                feed(obj, chunk)
        except BaseException as e:  # shown by the main thread
            errors.append(e)

    workers = [threading.Thread(target=work, args=(o,)) for o in objects]
    for t in workers:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in workers:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--samples", type=int, default=2 * 10**6,
                        help="samples each thread feeds per round")
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--nft", type=int, default=1000)
    args = parser.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    cores = os.cpu_count() or 1
    est = tarvex.Tarvex(1, args.nft)
    rng = numpy.random.default_rng(1)
    chunk = 10**5
    x = rng.standard_normal(args.samples)
    y = numpy.roll(x, 5) + 0.3 * rng.standard_normal(args.samples)
    pairs = [(x[i:i + chunk], y[i:i + chunk]) for i in range(0, args.samples, chunk)]
    X = numpy.stack([x, y, x[::-1].copy(), y[::-1].copy()])
    blocks = [X[:, i:i + chunk] for i in range(0, args.samples, chunk)]

    kinds = {}
    for workers in (1, -1):
        kinds["Welch w=%d" % workers] = (
            lambda w=workers: tarvex_welch.Welch(est, workers=w),
            lambda obj, c: obj.feed(*c), pairs, 1)
        if hasattr(tarvex_welch, "WelchMatrix"):
            kinds["WelchMatrix(4) w=%d" % workers] = (
                lambda w=workers: tarvex_welch.WelchMatrix(est, 4, workers=w),
                lambda obj, c: obj.feed(c), blocks, 4)
    cases = [(kind, n) for kind in kinds for n in counts]
    times = {case: [] for case in cases}
    shuffler = random.Random(1)
    for _ in range(args.rounds):
        order = list(cases)
        shuffler.shuffle(order)
        for kind, n in order:
            make, feed, chunks, _ = kinds[kind]
            times[kind, n].append(run_case(make, feed, n, chunks))

    print("CPython %s (%s), NumPy %s, %d cores, %s samples per thread, NFT %d, %d rounds"
          % (platform.python_version(), lock_state(), numpy.__version__, cores,
             format(args.samples, ","), args.nft, args.rounds))
    print("%-22s %7s %10s %14s %9s %8s" % ("case", "threads", "median s", "Msamples/s",
                                          "speed-up", "target"))
    missed = 0
    free = sysconfig.get_config_var("Py_GIL_DISABLED") and not sys._is_gil_enabled()
    for kind in kinds:
        channels = kinds[kind][3]
        rate = {}
        for n in counts:
            t = statistics.median(times[kind, n])
            rate[n] = n * args.samples * channels / t
            speedup = rate[n] / rate[counts[0]] if counts[0] == 1 else float("nan")
            target = ""
            if free and kind == "Welch w=1" and counts[0] == 1 and 1 < n <= 4:
                wanted = min(n, cores) / 2
                target = ">= %.1f" % wanted
                if speedup < wanted:
                    target += " MISSED"
                    missed += 1
            print("%-22s %7d %10.4f %14.1f %8.2fx %8s" % (kind, n, t, rate[n] / 1e6, speedup,
                                                         target))
    print("\ntargets missed: %d" % missed)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
