"""The one-call functions on a Zarr recording over a local Dask cluster:
scaling over worker processes, their peak memory, the result against one
process's, and the peers a user would try.

Writes an int16 Zarr store of C channels x N samples, chunked (C, chunk)
along time (in a temporary folder, or --store), and computes on it, from
`dask.array.from_zarr`, at NFT 1000, Nstep 500, "hann", detrend "constant":

  csd_matrix   tarvex_welch.csd_matrix(x) (WelchMatrix per task), for C and
               for --small channels (the first ones of the same store);
  welch        tarvex_welch.welch(x) of --das channels (WelchChannels per task:
               the many-channel case, no matrix), from a store of its own;

each on local clusters of 1, 2, 4, 8 and 15 worker processes (--workers),
one thread each, a new cluster per count.  The reference is one process
feeding the same accumulator chunk by chunk from the store.  Printed for
each: wall time, speed-up and scaling efficiency T1 / (w Tw), each
worker's peak resident memory above its state after start-up (Linux's
VmHWM, reset after start-up), and the largest relative difference from the
reference.  The peers, on the largest count of at most 8 workers:
dask.array.map_overlap with scipy.signal.csd of every pair per chunk (the
chunks overlapped by NFT / 2 each side, the chunks' means weighted by their
frames; only where C <= 64: its work grows with C^2 transforms), and xrft
where it is installed (its power spectrum along the chunked time dimension,
and with its chunks taken as segments).

Targets, printed MET / NOT MET (exit status 1 when one is not met), for
every case: scaling efficiency at least 80 % from 1 to 8 workers; every
worker's peak at most twice one chunk plus the accumulator (8 bytes a sum:
C^2 Nout complex for the matrix, C Nout for welch) plus 64 MiB for the
worker's own buffers; the result within 1e-12 of the reference where it
is float64 (for int16 input it is in SciPy's dtype, complex64 or float32:
within one step of that rounding).

    python benchmarks/bench_dask.py [--channels 256] [--samples 2e7] [--chunk 1e6]
                                    [--small 32] [--das 2000] [--das-samples 2e6] [--das-chunk 1e5]
                                    [--workers 1,2,4,8,15] [--store DIR]

The defaults are the full sizes (a 10 GB store for the matrix); a shared
machine runs it smaller, e.g. --channels 32 --samples 2e6 --chunk 1e5.
"""

import argparse
import contextlib
import os
import platform
import shutil
import sys
import tempfile
import time
import tracemalloc

import numpy
import scipy
import scipy.signal

import tarvex_welch

try:
    import dask
    import dask.array as da
    import distributed
    import zarr
except ImportError as e:
    print("this benchmark needs dask, distributed and zarr (pip install \".[xarray,distributed]\"): %s" % e)
    sys.exit(2)

NFT = 1000
STEP = 500
RATE = 1000.0
LIMIT = 1e-12
MiB = 1 << 20


def write_store(path, channels, samples, chunk, seed=0):
    """An int16 store of related noise (each channel the first one mixed with
    noise of its own), written chunk by chunk."""
    z = zarr.open_array(path, mode="w", shape=(channels, samples), chunks=(channels, chunk), dtype="int16")
    rng = numpy.random.default_rng(seed)
    mix = numpy.linspace(0.0, 0.9, channels)[:, None]
    for start in range(0, samples, chunk):
        n = min(chunk, samples - start)
        common = rng.standard_normal(n)
        block = 3000.0 * (mix * common + (1 - mix) * rng.standard_normal((channels, n)))
        z[:, start:start + n] = block.astype(numpy.int16)
    return path


def framing():
    return tarvex_welch.Framing(NFT, NFT - STEP, RATE)


def reference(path, channels, kind):
    """(seconds, result) of one process feeding the accumulator chunk by chunk
    from the store (the sums' float64 result, not rounded to SciPy's dtype)."""
    z = zarr.open_array(path, mode="r")
    began = time.perf_counter()
    if kind == "matrix":
        acc = tarvex_welch.WelchMatrix(framing(), channels)
    else:
        acc = tarvex_welch.WelchChannels(framing(), channels)
    chunk = z.chunks[1]
    for start in range(0, z.shape[1], chunk):
        acc.feed(z[:channels, start:start + chunk])
    result = acc.csd()[1] if kind == "matrix" else acc.welch()[1]
    return time.perf_counter() - began, result


def read_peak(path, channels, chunk):
    z = zarr.open_array(path, mode="r")
    z[:1, :1]
    tracemalloc.start()
    try:
        z[:channels, :chunk]
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def lazy(path, channels, kind):
    x = da.from_zarr(path)[:channels]
    if kind == "matrix":
        return tarvex_welch.csd_matrix(x, RATE, nperseg=NFT, noverlap=NFT - STEP)[1]
    return tarvex_welch.welch(x, RATE, nperseg=NFT, noverlap=NFT - STEP)[1]


# The workers' memory ------------------------------------------------------------

def status_bytes(field):
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def prepare_worker(path):
    """Imports and sets up what a task uses (the store's codecs read once),
    then starts the peak over at the memory resident now (Linux), which it
    returns."""
    zarr.open_array(path, mode="r")[:1, :1]
    zeros = numpy.zeros((2, NFT))
    tarvex_welch.WelchMatrix(framing(), 2).feed(zeros)
    tarvex_welch.WelchChannels(framing(), 2).feed(zeros)
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        pass
    return status_bytes("VmRSS") or 0


def worker_peak():
    return status_bytes("VmHWM") or 0


def worker_settings():
    """The nanny's environment less MALLOC_TRIM_THRESHOLD_, which fixes
    glibc's mmap threshold and makes every transform's output fresh pages
    (examples/distributed.py says more)."""
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    return {"distributed.nanny.pre-spawn-environ": environ}


@contextlib.contextmanager
def cluster(workers):
    with dask.config.set(worker_settings()), \
            distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                     dashboard_address=None) as c, distributed.Client(c) as client:
        yield client


def largest_difference(ours, reference):
    return float(numpy.max(numpy.abs(ours - reference)) / numpy.max(numpy.abs(reference)))


# The peers ----------------------------------------------------------------------

def peer_block(block, channels):
    """SciPy's csd of every pair of one overlapped chunk, times its frames."""
    _, p = scipy.signal.csd(block[:, None], block[None], RATE, nperseg=NFT, noverlap=NFT - STEP)
    frames = (block.shape[-1] - (NFT - STEP)) // STEP
    return (p * frames)[..., None]


def run_map_overlap(path, channels):
    x = da.from_zarr(path)[:channels]
    bins = NFT // 2 + 1
    blocks = da.map_overlap(peer_block, x, depth={0: 0, 1: NFT // 2}, boundary="none", trim=False,
                            new_axis=[1, 2], dtype=numpy.complex128, channels=channels,
                            chunks=((channels,), (channels,), (bins,), (1,) * x.numblocks[1]))
    frames = sum((c + (NFT // 2) * ((i > 0) + (i < x.numblocks[1] - 1)) - (NFT - STEP)) // STEP
                 for i, c in enumerate(x.chunks[1]))
    return (blocks.sum(axis=-1) / frames).compute()


def run_xrft(path, channels):
    """What xrft does with the recording: (what, seconds or None, message)."""
    try:
        import xarray
        import xrft
    except ImportError:
        return [("xrft", None, "not installed")]
    x = xarray.DataArray(da.from_zarr(path)[:channels], dims=("channel", "time"),
                         coords={"time": numpy.arange(da.from_zarr(path).shape[1]) / RATE})
    out = []
    for what, keywords in (("power_spectrum along the chunked time", {}),
                           ("power_spectrum, chunks as segments", {"chunks_to_segments": True})):
        began = time.perf_counter()
        try:
            xrft.power_spectrum(x, dim="time", window="hann", detrend="constant", **keywords).compute()
            out.append((what, time.perf_counter() - began, "ran (segments without overlap: another estimate)"))
        except Exception as e:  # what a user meets
            out.append((what, None, "%s: %s" % (type(e).__name__, str(e).splitlines()[0][:100])))
    return out


# The cases ----------------------------------------------------------------------

def run_case(name, path, channels, kind, counts, chunk):
    print("\n%s: %d channels x %d int16 samples, chunks of %d (%d chunks)" % (
        name, channels, zarr.open_array(path, mode="r").shape[1], chunk,
        -(-zarr.open_array(path, mode="r").shape[1] // chunk)))
    alone, expected = reference(path, channels, kind)
    print("  one process, chunk by chunk from the store: %.2f s" % alone)
    print("  reading one chunk from the store: %.1f MiB peak traced for a chunk of %.1f MiB (the codec's buffers)"
          % (read_peak(path, channels, chunk) / MiB, 2 * channels * chunk / MiB))
    bins = NFT // 2 + 1
    acc_bytes = 16 * channels * channels * bins if kind == "matrix" else 8 * channels * bins
    chunk_bytes = 2 * channels * chunk
    memory_limit = 2 * chunk_bytes + acc_bytes + 64 * MiB
    print("  %8s %9s %9s %11s %14s %12s" % ("workers", "seconds", "speed-up", "efficiency", "peak (max) MiB",
                                           "difference"))
    times, failed, peer_count, equal, small = {}, False, None, True, True
    for w in counts:
        with cluster(w) as client:
            baseline = client.run(prepare_worker, path)
            began = time.perf_counter()
            result = lazy(path, channels, kind).compute()
            took = time.perf_counter() - began
            peaks = client.run(worker_peak)
        times[w] = took
        growth = max(peaks[a] - baseline[a] for a in peaks)
        difference = largest_difference(result, expected)
        efficiency = times[min(times)] * min(times) / (w * took)
        print("  %8d %9.2f %8.2fx %10.0f%% %14.1f %12.1e" % (w, took, times[min(times)] / took, 100 * efficiency,
                                                             growth / MiB, difference))
        # SciPy's dtype for int16 is complex64 (float32 for welch): the
        # sums agree within 1e-12, and their rounding to it by one step.
        limit = LIMIT if result.dtype.itemsize >= 16 or result.dtype == numpy.float64 else \
            float(numpy.finfo(result.dtype).eps)
        equal &= difference <= limit
        small &= growth <= memory_limit
        if w <= 8:
            peer_count = w
    if 1 in times and 8 in times:
        efficiency = times[1] / (8 * times[8])
        ok = efficiency >= 0.8
        print("  target: scaling efficiency from 1 to 8 workers %.0f %% >= 80 %%: %s" % (100 * efficiency,
                                                                                       verdict(ok)))
        failed |= not ok
    print("  target: every worker's peak <= 2 chunks (%.1f MiB) + the accumulator (%.1f MiB) + 64 MiB "
          "= %.1f MiB: %s" % (2 * chunk_bytes / MiB, acc_bytes / MiB, memory_limit / MiB, verdict(small)))
    print("  target: the result (in SciPy's dtype for int16, %s) as one process's, within %g (one step of its "
          "rounding): %s" % (result.dtype, limit, verdict(equal)))
    failed |= not (small and equal)
    if kind == "matrix" and peer_count is not None:
        with cluster(peer_count) as client:
            client.run(prepare_worker, path)
            # SciPy's csd of x[:, None] and x[None] frames both broadcast
            # arrays of one overlapped chunk: C^2 (chunk + NFT) float64 each.
            needs = 2 * 8 * channels * channels * (chunk + NFT)
            memory = min(w["memory_limit"] for w in client.scheduler_info()["workers"].values())
            if channels > 64:
                print("  peer map_overlap + scipy.signal.csd: not run at %d channels (%d pairs per chunk)"
                      % (channels, channels * channels))
            elif needs > 0.8 * memory:
                print("  peer map_overlap + scipy.signal.csd: not run: its frames of every pair of one chunk take "
                      "%.1f GiB, more than 80 %% of a worker's memory (%.1f GiB): its workers would die" % (
                          needs / 2 ** 30, memory / 2 ** 30))
            else:
                began = time.perf_counter()
                theirs = run_map_overlap(path, channels)
                took = time.perf_counter() - began
                peaks = client.run(worker_peak)
                print("  peer, %d workers: map_overlap + scipy.signal.csd of every pair per chunk: %.2f s "
                      "(%.1fx ours), peak %.1f MiB, relative difference %.1e (its frames are not the recording's)"
                      % (peer_count, took, took / times[peer_count], max(peaks.values()) / MiB,
                         largest_difference(theirs, expected)))
            for what, took, message in run_xrft(path, channels):
                print("  peer, %d workers: xrft %s: %s%s" % (peer_count, what,
                                                            "" if took is None else "%.2f s, " % took, message))
    return failed


def verdict(ok):
    return "MET" if ok else "NOT MET"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--channels", type=int, default=256)
    parser.add_argument("--samples", type=float, default=2e7)
    parser.add_argument("--chunk", type=float, default=1e6)
    parser.add_argument("--small", type=int, default=32, help="channels of the second matrix case (0: none)")
    parser.add_argument("--das", type=int, default=2000, help="channels of the welch case (0: none)")
    parser.add_argument("--das-samples", type=float, default=2e6)
    parser.add_argument("--das-chunk", type=float, default=1e5)
    parser.add_argument("--workers", default="1,2,4,8,15", help="worker counts, comma-separated")
    parser.add_argument("--store", help="folder for the stores (default: a temporary one, removed after)")
    args = parser.parse_args()
    counts = [int(w) for w in args.workers.split(",")]
    print("CPython %s, NumPy %s, SciPy %s, Dask %s, zarr %s, %d cores" % (
        platform.python_version(), numpy.__version__, scipy.__version__, dask.__version__, zarr.__version__,
        os.cpu_count()))
    folder = args.store or tempfile.mkdtemp(prefix="bench-dask-")
    os.makedirs(folder, exist_ok=True)
    failed = False
    try:
        chunk = int(args.chunk)
        began = time.perf_counter()
        path = write_store(os.path.join(folder, "matrix.zarr"), args.channels, int(args.samples), chunk)
        print("wrote %s in %.1f s" % (path, time.perf_counter() - began))
        failed |= run_case("csd_matrix", path, args.channels, "matrix", counts, chunk)
        if 0 < args.small < args.channels:
            failed |= run_case("csd_matrix", path, args.small, "matrix", counts, chunk)
        if args.das:
            das_chunk = int(args.das_chunk)
            path = write_store(os.path.join(folder, "das.zarr"), args.das, int(args.das_samples), das_chunk, 1)
            failed |= run_case("welch", path, args.das, "channels", counts, das_chunk)
    finally:
        if not args.store:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
