"""Memory of a Welch feed from a memmap, for every real input type: the peak
resident memory that is not the file's own pages (VmRSS - RssFile, sampled
every 2 ms in the feeding process), above what the process held before the
feed, for int16, float32, big-endian float64 and float64 files of 10^8 and
10^9 samples (one file fed as both signals, workers=-1).

    python benchmarks/memory_welch.py [--sizes 8,9] [--dtypes int16,float32,>f8,float64]
                                      [--dir DIR] [--workers K]

Each case runs in a fresh process; the file is written, fed, and removed.
Exits with status 1 when a peak exceeds 64 MiB or grows by more than 4 MiB
from the smallest size to the largest (the target: memory constant in the
signal length, whatever its element type).
"""

import argparse
import os
import subprocess
import sys
import tempfile

CASE = r"""
import sys, threading, time, numpy, tarvex
from tarvex_welch import Welch

def anon():
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value
    return (int(fields["VmRSS"].split()[0]) - int(fields["RssFile"].split()[0])) * 1024

path, dtype, n, workers = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
x = numpy.memmap(path, dtype=dtype, mode="r", shape=(n,))
w = Welch(tarvex.Tarvex(1.0, 1000.0, "hann", 0.5), workers=workers)  # NFT 1000
before = anon()
peak = [before]
done = threading.Event()
def sample():
    while not done.is_set():
        peak[0] = max(peak[0], anon())
        time.sleep(0.002)
t = threading.Thread(target=sample)
t.start()
t0 = time.perf_counter()
w.feed(x, x)
seconds = time.perf_counter() - t0
done.set()
t.join()
peak[0] = max(peak[0], anon())
print(peak[0] - before, seconds, w.frames)
"""


def write(path, dtype, n):
    import numpy
    m = numpy.memmap(path, dtype=dtype, mode="w+", shape=(n,))
    step = 10 ** 7
    rng = numpy.random.default_rng(0)
    block = (1000 * rng.standard_normal(step)).astype(dtype)
    for start in range(0, n, step):
        m[start:start + step] = block[:min(step, n - start)]
    m.flush()
    del m


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="8,9")
    parser.add_argument("--dtypes", default="int16,float32,>f8,float64")
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--workers", type=int, default=-1)
    args = parser.parse_args()
    sizes = [10 ** int(p) for p in args.sizes.split(",")]
    print("Peak resident memory beyond the file's pages during Welch.feed(x, x) of a memmap, NFT 1000, "
          "workers=%d, MiB (seconds of the feed)" % args.workers)
    print("%-8s" % "dtype" + "".join("%22s" % ("%.0e samples" % n) for n in sizes))
    bad = 0
    for dtype in args.dtypes.split(","):
        row = []
        for n in sizes:
            path = os.path.join(args.dir, "memory-welch-%s-%d.bin" % (dtype.replace(">", "be"), n))
            try:
                write(path, dtype, n)
                out = subprocess.run([sys.executable, "-c", CASE, path, dtype, str(n), str(args.workers)],
                                     capture_output=True, text=True, check=True).stdout.split()
            finally:
                if os.path.exists(path):
                    os.remove(path)
            row.append((int(out[0]), float(out[1])))
        print("%-8s" % dtype + "".join("%13.2f (%5.2f s)" % (m / 2 ** 20, s) for m, s in row))
        sys.stdout.flush()
        peaks = [m for m, _ in row]
        bad += max(peaks) > 64 * 2 ** 20 or peaks[-1] - peaks[0] > 4 * 2 ** 20
    if bad:
        print("%d type%s NOT MET: memory not constant" % (bad, "" if bad == 1 else "s"))
        sys.exit(1)
    print("constant memory for every type: MET")


if __name__ == "__main__":
    main()
