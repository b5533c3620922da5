"""The fixed costs of `tarvex_welch.WelchMatrix` at many channels: what a
matrix costs besides its feed, set against one pass of memory traffic over
its sums.

At C = 64, 128 and 256 channels (NFT 1000, so Nout 501 bins, "hann", 50 %
overlap, 40 frames), each round times, in a fresh random order:

  pass        numpy.ndarray.copy() of a complex array the size of the sums
              (C x C x Nout complex128): one read and one write of that
              memory, into fresh pages, as every cost below writes (glibc
              is told to map every large allocation afresh, for all alike);
  construct   WelchMatrix(Framing(1000), C);
  csd, welch, coherence
              the estimates of a fed matrix;
  merge       m.merge(m) of a fed matrix;
  dumps, loads
              pickle.dumps(m) (the highest protocol) and pickle.loads of it;
  feed        m.feed(X) itself, for scale (no target).

Targets, with MET / NOT MET (the exit status is 1 when one is not met):
every fixed cost within 2x the pass (medians over the rounds), and the
peak traced memory of one csd_matrix(X) call at most its result plus the
sums plus the engine's buffers (the peak of a first feed beyond the sums
it leaves), and those buffers less than the sums (no second matrix).
The machine's load moves every figure; the rounds are interleaved so that
it falls on all of them alike.

    OPENBLAS_NUM_THREADS=1 python benchmarks/bench_matrix_fixed.py [--rounds R] [--channels 64,128,256]
"""

import argparse
import os
import pickle
import platform
import random
import statistics
import sys

import numpy
from bench_matrix import peak_traced, timed  # the matrix benchmark's own measures

import tarvex_welch
from tarvex_welch import Framing, WelchMatrix

NFT = 1000
STEP = 500
BINS = NFT // 2 + 1
FRAMES = 40
MiB = 1 << 20
COSTS = ("construct", "csd", "welch", "coherence", "merge", "dumps", "loads")


def fresh_pages():
    """Every allocation of 1 MiB or more mapped afresh and unmapped when
    freed (glibc's mallopt(M_MMAP_THRESHOLD)); else the allocator's sliding
    threshold serves some sizes from memory already touched and others from
    new pages, which moves the pass (and each cost) by several times.
    Returns whether it could be set."""
    try:
        import ctypes

        libc = ctypes.CDLL(None)
        return bool(libc.mallopt(-3, 1 << 20))  # M_MMAP_THRESHOLD
    except (OSError, AttributeError):
        return False


def framing():
    return Framing(NFT, NFT - STEP, 1000.0)


def one_round(C, X, times):
    """Times every contender once, in a fresh random order."""
    fed = WelchMatrix(framing(), C)
    fed.feed(X)
    state = pickle.dumps(fed, protocol=pickle.HIGHEST_PROTOCOL)
    order = ["pass", "feed"] + list(COSTS)
    random.shuffle(order)
    for name in order:
        if name == "pass":
            S = numpy.ones((C, C, BINS), dtype=complex)
            t, out = timed(S.copy)
            del S
        elif name == "feed":
            m = WelchMatrix(framing(), C)
            t, out = timed(lambda m=m: m.feed(X))
            del m
        elif name == "construct":
            t, out = timed(lambda: WelchMatrix(framing(), C))
        elif name in ("csd", "welch", "coherence"):
            t, out = timed(getattr(fed, name))
        elif name == "merge":
            t, out = timed(lambda: fed.merge(fed))
        elif name == "dumps":
            t, out = timed(lambda: pickle.dumps(fed, protocol=pickle.HIGHEST_PROTOCOL))
        else:
            t, out = timed(lambda: pickle.loads(state))
        del out
        times[name].append(t)


def verdict(ok):
    return "MET" if ok else "NOT MET"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--channels", default="64,128,256", help="channel counts")
    args = parser.parse_args()

    print("CPython %s, NumPy %s, tarvex_welch %s, OPENBLAS_NUM_THREADS=%s, %d cores" % (
        platform.python_version(), numpy.__version__, getattr(tarvex_welch, "__version__", "?"),
        os.environ.get("OPENBLAS_NUM_THREADS", "unset"), os.cpu_count()))
    print("every allocation of 1 MiB or more in fresh pages: %s" % ("yes" if fresh_pages() else
                                                                    "no (not glibc): the figures move more"))
    failed = False
    n = (FRAMES - 1) * STEP + NFT
    for C in (int(c) for c in args.channels.split(",")):
        X = numpy.random.default_rng(C).standard_normal((C, n))
        sums = C * C * BINS * 16
        times = {name: [] for name in ("pass", "feed") + COSTS}
        for _ in range(args.rounds):
            one_round(C, X, times)
        median = {name: statistics.median(v) for name, v in times.items()}
        print()
        print("WelchMatrix, C = %d channels, %d frames of NFT %d: sums of %.0f MiB, medians of %d interleaved "
              "rounds" % (C, FRAMES, NFT, sums / MiB, args.rounds))
        print("  %-10s %9s %9s   %s" % ("", "seconds", "/ pass", "target: within 2x the pass"))
        print("  %-10s %9.3f %9.2fx" % ("pass", median["pass"], 1.0))
        print("  %-10s %9.3f %9.2fx   (no target)" % ("feed", median["feed"], median["feed"] / median["pass"]))
        for name in COSTS:
            ratio = median[name] / median["pass"]
            ok = ratio <= 2.0
            failed |= not ok
            print("  %-10s %9.3f %9.2fx   %s" % (name, median[name], ratio, verdict(ok)))
        # Memory: the engine's buffers are what a first feed holds beyond the
        # sums it leaves; a one-call csd_matrix may hold those, the sums and
        # its result, and nothing more.
        engine = peak_traced(lambda C=C, X=X: WelchMatrix(framing(), C).feed(X)) - sums
        call = peak_traced(lambda X=X: tarvex_welch.csd_matrix(X, fs=1000.0, nperseg=NFT))
        limit = 2 * sums + max(engine, 0)
        ok = call <= limit
        failed |= not ok
        print("  csd_matrix peak traced memory %.1f MiB: result %.1f + sums %.1f + engine's buffers %.1f = "
              "%.1f MiB: %s" % (call / MiB, sums / MiB, sums / MiB, engine / MiB, limit / MiB, verdict(ok)))
        # The engine's buffers hold a batch of frames' spectra: a first feed
        # that held a second matrix beside its own would show here.
        ok = engine < sums
        failed |= not ok
        print("  a first feed holds one matrix: its peak beyond its sums, %.1f MiB, is below the sums' %.1f MiB: "
              "%s" % (engine / MiB, sums / MiB, verdict(ok)))
        del X
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
