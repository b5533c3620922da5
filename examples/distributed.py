"""Cross-spectra of a long two-channel (or C-channel) recording, mapped over a Dask cluster.

Writes a recording of two related noise channels as a .npy file of shape
(2, N) (or opens the one given), splits it into sample ranges with
`tarvex_welch.segments`, and has one task per range map the file read-only,
feed its range into a fresh `tarvex_welch.Welch` and return it; the estimator
and the accumulators travel pickled.  The partial accumulators are merged
pairwise on the cluster.  One process then does the same feed alone, and the
example prints the frame count, both times, the largest relative differences
of `csd()` and `coherence()` between the two (at most 1e-12, else it exits
with 1) and the workers' peak memory, and saves out/distributed.png when
matplotlib is installed.

    python examples/distributed.py                   # 2 x 2*10^7 samples, 4 worker processes
    python examples/distributed.py --samples 1e6 --workers 2
    python examples/distributed.py REC.npy --scheduler tcp://host:8786
    python examples/distributed.py --channels 32 --samples 2e6   # the whole matrix

With `--channels C` the recording has C channels (shape (C, N)) and each
task feeds a `tarvex_welch.WelchMatrix`: the cross-spectral matrix of every
pair, merged and compared alike (csd() and coherence() of all pairs).

With `--scheduler` the workers must reach the recording under the same path
and have the modules installed.
"""

import argparse
import contextlib
import importlib.util
import os
import resource
import sys
import time
from pathlib import Path

import numpy
import numpy.lib.format
import scipy.signal

import tarvex
import tarvex_welch

# This file has the name of Dask's package `distributed`: take its folder off
# the import path, so that the import below, and the same one in the worker
# processes (which inherit the path), find Dask's.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry or os.curdir) != HERE]

try:
    import dask
    import distributed
except ImportError:
    distributed = None

OUT = Path(HERE).parent / "out"
LIMIT = 1e-12


def write_recording(path, samples, seed=0, block=1 << 20, channels=2):
    """Writes a (channels, samples) float64 .npy file block by block, so that
    no channel is ever whole in memory: x is white noise, and channel c > 0
    is x through a low-pass filter (cut-off 0.2 for channel 1, others spread
    over 0.05 ... 0.8) plus independent noise, so that each is coherent with
    x below its cut-off and not above it."""
    header = {"descr": "<f8", "fortran_order": False, "shape": (channels, samples)}
    with open(path, "wb") as stream:
        numpy.lib.format.write_array_header_1_0(stream, header)
        for channel in range(channels):
            cut = 0.2 if channel == 1 else 0.05 + 0.75 * channel / channels
            b, a = scipy.signal.butter(4, cut)
            # Each channel draws x afresh from the same seed, block by block.
            source = numpy.random.default_rng(seed)
            noise = numpy.random.default_rng(seed + channel)
            state = numpy.zeros(max(len(a), len(b)) - 1)
            for begin in range(0, samples, block):
                x = source.standard_normal(min(block, samples - begin))
                if channel == 0:
                    x.tofile(stream)
                else:
                    y, state = scipy.signal.lfilter(b, a, x, zi=state)
                    (y + 0.5 * noise.standard_normal(len(x))).tofile(stream)


def open_recording(path, channels=2):
    """The recording as a read-only memory map of shape (channels, N), float64."""
    recording = numpy.load(path, mmap_mode="r")
    if recording.ndim != 2 or recording.shape[0] != channels or recording.dtype != numpy.float64:
        raise ValueError("%s holds %s %s, not %d float64 channels of shape (%d, N)"
                         % (path, recording.dtype, recording.shape, channels, channels))
    return recording


def feed_range(path, start, stop, estimator, detrend="constant"):
    """One task: maps the recording read-only and feeds samples start:stop of
    both channels into a fresh accumulator, which it returns.  Only the
    pages of this range are read."""
    recording = open_recording(path)
    accumulator = tarvex_welch.Welch(estimator, detrend=detrend)
    accumulator.feed(recording[0, start:stop], recording[1, start:stop])
    return accumulator


def feed_matrix_range(path, start, stop, estimator, detrend="constant"):
    """One task of a many-channel recording: feeds samples start:stop of
    every channel into a fresh WelchMatrix, which it returns."""
    recording = numpy.load(path, mmap_mode="r")
    accumulator = tarvex_welch.WelchMatrix(estimator, recording.shape[0], detrend=detrend)
    accumulator.feed(recording[:, start:stop])
    return accumulator


def merge_pair(left, right):
    return left.merge(right)


def tree_merge(client, futures, merge=merge_pair):
    """Merges the accumulators of `futures` pairwise on the cluster, level by
    level.  Returns the future of the total and the futures of the merges."""
    merges = []
    level = list(futures)
    while len(level) > 1:
        merged = [client.submit(merge, level[i], level[i + 1], pure=False)
                  for i in range(0, len(level) - 1, 2)]
        merges += merged
        level = merged + level[len(merged) * 2:]
    return level[0], merges


def map_reduce(client, path, n_samples, estimator, parts, detrend="constant",
               feed=feed_range, merge=merge_pair):
    """Feeds the recording at `path` over the cluster in `parts` ranges;
    returns the future of the merged accumulator and every future made.
    The workers get `feed` and `merge` by value when they are this script's
    (its `__main__`), by reference otherwise: the tests pass functions of
    their own module, which the workers can import."""
    feeds = [client.submit(feed, str(path), start, stop, estimator, detrend, pure=False)
             for start, stop in tarvex_welch.segments(n_samples, parts, estimator)]
    total, merges = tree_merge(client, feeds, merge)
    return total, feeds + merges


def status_bytes(field):
    """A field of /proc/self/status (Linux), in bytes; None elsewhere."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def peak_memory():
    """The peak resident memory of this process, in bytes.  On Linux that is
    VmHWM, the peak of the process's own memory map: ru_maxrss keeps, across
    exec, the peak of the process that started it, so a worker would report
    the client's peak from before it existed."""
    peak = status_bytes("VmHWM")
    if peak is None:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        peak *= 1 if sys.platform == "darwin" else 1024
    return peak


def reset_peak_memory():
    """Starts the peak over at the memory resident now, where Linux allows
    it, and returns that; elsewhere returns the peak so far, so that growth
    shows only above it."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        return peak_memory()
    return status_bytes("VmRSS")


def prepare_worker(estimator):
    """Gets a worker ready, so that neither the timing nor the memory growth
    counts it: unpickling the estimator imports its module and SciPy's
    signal package (a quarter of a second), and one frame of zeros sets up
    the transform.  Returns the memory from which the peak is measured."""
    zeros = numpy.zeros(estimator.NFT)
    tarvex_welch.Welch(estimator).feed(zeros, zeros)
    return reset_peak_memory()


def worker_settings():
    """Dask's settings for the local cluster's workers, less one.  Its nanny
    starts each worker with MALLOC_TRIM_THRESHOLD_=65536, and a trim
    threshold set by hand also fixes glibc's mmap threshold: then the
    transform of every block of frames (scipy.fft allocates its output) maps
    fresh pages and faults them in, and feed runs about 2.5 times slower
    (0.76 s against 0.30 s for 2 x 2*10^7 samples in one process).  Without it
    glibc keeps its dynamic threshold and reuses those blocks."""
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    return {"distributed.nanny.pre-spawn-environ": environ}


def largest_difference(ours, reference):
    return float(numpy.max(numpy.abs(ours - reference)) / numpy.max(numpy.abs(reference)))


def megabytes(n_bytes):
    return "%.1f MB" % (n_bytes / 1e6)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recording", nargs="?", type=Path,
                        help="a .npy file of shape (2, N), float64, to open; without it, a new "
                             "recording is written to OUT/recording.npy")
    parser.add_argument("--samples", type=float, default=2e7,
                        help="samples per channel of the recording written (default 2e7)")
    parser.add_argument("--workers", type=int, default=4,
                        help="worker processes of the local cluster (default 4), one thread each")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="connect to this scheduler instead of starting a local cluster")
    parser.add_argument("--parts", type=int,
                        help="ranges the recording is split into (default 4 per worker thread)")
    parser.add_argument("--rbw", type=float, default=1.0, help="resolution bandwidth (default 1)")
    parser.add_argument("--rate", type=float, default=1000.0, help="sampling rate (default 1000)")
    parser.add_argument("--channels", type=int,
                        help="channels of the recording: its whole cross-spectral matrix is "
                             "accumulated with WelchMatrix (default: a pair, with Welch)")
    parser.add_argument("--out", type=Path, default=OUT,
                        help="folder for the recording and the picture (default out/)")
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1, not %d" % args.workers)
    if args.channels is not None and args.channels < 1:
        parser.error("--channels must be at least 1, not %d" % args.channels)
    if args.samples < 1 or args.samples != int(args.samples):
        parser.error("--samples must be a positive whole number, not %g" % args.samples)
    args.samples = int(args.samples)
    return args


def main(argv=None):
    args = parse_arguments(argv)
    if distributed is None:
        print("dask.distributed is not installed: pip install \".[distributed]\" "
              "(or run scripts/distributed.sh)")
        return 2
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.recording
    if path is None:
        path = args.out / "recording.npy"
        if path.exists():
            print("%s exists (%s): it is overwritten now with a new recording; give a "
                  "recording's path to use it instead" % (path, megabytes(path.stat().st_size)))
        began = time.perf_counter()
        write_recording(path, args.samples, channels=args.channels or 2)
        print("wrote %s in %.1f s" % (path, time.perf_counter() - began))
    path = path.resolve()
    estimator = tarvex.Tarvex(args.rbw, args.rate)
    channels = args.channels or 2
    recording = open_recording(path, channels)
    n_samples = recording.shape[1]
    print("recording: %s, %d x %d float64 (%s); Tarvex(%g, %g): NFT %d, Nstep %d, Nout %d"
          % (path, channels, n_samples, megabytes(recording.nbytes), args.rbw, args.rate,
             estimator.NFT, estimator.Nstep, estimator.Nout))

    # One process does the same feed: the reference and the time to beat.
    before = reset_peak_memory()
    began = time.perf_counter()
    if args.channels is None:
        alone = tarvex_welch.Welch(estimator)
        alone.feed(recording[0], recording[1])
    else:
        alone = tarvex_welch.WelchMatrix(estimator, channels)
        alone.feed(recording)
    alone_time = time.perf_counter() - began
    alone_growth = peak_memory() - before
    del recording
    print("one process: %d frames in %.3f s (peak memory grew by %s)"
          % (alone.frames, alone_time, megabytes(alone_growth)))

    with contextlib.ExitStack() as stack:
        began = time.perf_counter()
        if args.scheduler:
            client = stack.enter_context(distributed.Client(args.scheduler))
            where = "scheduler %s" % args.scheduler
        else:
            stack.enter_context(dask.config.set(worker_settings()))
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True))
            client = stack.enter_context(distributed.Client(cluster))
            where = "local cluster"
        baseline = client.run(prepare_worker, estimator)
        start_up = time.perf_counter() - began
        threads = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())
        parts = args.parts or 4 * threads
        print("%s: %d worker processes, %d threads, started in %.1f s"
              % (where, len(baseline), threads, start_up))
        if importlib.util.find_spec("bokeh") is not None:
            print("dashboard: %s" % client.dashboard_link)
        else:
            print("dashboard: none (it needs bokeh: pip install \".[distributed]\")")

        with distributed.get_task_stream(client) as stream:
            began = time.perf_counter()
            feed = feed_range if args.channels is None else feed_matrix_range
            total, futures = map_reduce(client, path, n_samples, estimator, parts, feed=feed)
            # The bar notices the end at its next update: keep that short.
            distributed.progress(futures, interval="20ms")
            merged = total.result()
            cluster_time = time.perf_counter() - began
        peaks = client.run(peak_memory)

    ranges = (len(futures) + 1) // 2  # segments gives fewer where there are fewer frames
    print("\ncluster: %d frames in %.3f s over %d ranges and %d merges: %.2f x one process"
          % (merged.frames, cluster_time, ranges, ranges - 1, alone_time / cluster_time))
    times = compute_times(stream.data)
    busy = {kind: sum(seconds for _, k, seconds in times if k == kind) for kind in ("feed", "merge")}
    print("the tasks computed for %.3f s in all (feeds %.3f s, merges %.4f s), %.3f s a worker; "
          "the rest is scheduling and transfers" % (
              sum(busy.values()), busy["feed"], busy["merge"],
              sum(busy.values()) / len({worker for worker, _, _ in times})))
    f, pxy = merged.csd()
    _, cxy = merged.coherence()
    _, pxy_alone = alone.csd()
    _, cxy_alone = alone.coherence()
    csd_difference = largest_difference(pxy, pxy_alone)
    coherence_difference = largest_difference(cxy, cxy_alone)
    met = (merged.frames == alone.frames and csd_difference <= LIMIT
           and coherence_difference <= LIMIT)
    print("largest relative difference from one process: csd %.2e, coherence %.2e; "
          "frames %s; limit %g: %s" % (
              csd_difference, coherence_difference,
              "equal" if merged.frames == alone.frames else "DIFFER",
              LIMIT, "met" if met else "NOT MET"))

    range_bytes = channels * 8 * -(-n_samples // ranges)
    print("workers' peak memory (one range: %s of the file; the whole file: %s):"
          % (megabytes(range_bytes), megabytes(channels * 8 * n_samples)))
    for address in sorted(peaks):
        print("  %-28s %10s after start-up, %10s peak, grew by %s" % (
            address, megabytes(baseline.get(address, 0)), megabytes(peaks[address]),
            megabytes(peaks[address] - baseline.get(address, 0))))

    if args.channels is not None:
        # The picture shows the pair (0, 1) of the matrix.
        pxy, cxy, pxy_alone, cxy_alone = (a[0, min(1, channels - 1)] for a in (pxy, cxy, pxy_alone, cxy_alone))
    save_picture(args.out / "distributed.png", f, (pxy, cxy), (pxy_alone, cxy_alone),
                 times, (alone_time, cluster_time),
                 "%d frames; one process %.2f s, %d workers %.2f s"
                 % (merged.frames, alone_time, len(peaks), cluster_time))
    return 0 if met else 1


def compute_times(records):
    """(worker, "feed" or "merge", seconds) of each task's computation in the
    records of Dask's task stream.  Durations only: the stream shifts each
    worker's start and stop times by its own estimate of its clock's offset,
    which on a busy machine is off by a few tenths of a second."""
    return [(record["worker"], "merge" if record["key"].startswith("merge") else "feed",
             part["stop"] - part["start"])
            for record in records if isinstance(record.get("key"), str)
            for part in record["startstops"] if part["action"] == "compute"]


def save_picture(path, f, cluster, alone, times, walls, title):
    """|Pxy| and the coherence from the cluster, with the one-process result
    drawn over them, and how long each worker computed, against the time of
    one process and the cluster's wall time."""
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no picture (scripts/distributed.sh installs it)")
        return
    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, (left, right, tasks) = pyplot.subplots(1, 3, figsize=(15, 4.2))
    left.semilogy(f, numpy.abs(cluster[0]), label="cluster, merged")
    left.semilogy(f, numpy.abs(alone[0]), "--", label="one process")
    left.set(title="|Pxy| (the recording in volts)", xlabel="frequency (Hz)",
             ylabel="|Pxy| (V\u00b2/Hz)")
    right.plot(f, cluster[1], label="cluster, merged")
    right.plot(f, alone[1], "--", label="one process")
    right.set(title="coherence", xlabel="frequency (Hz)", ylabel="coherence Cxy (dimensionless)",
              ylim=(0, 1.05))
    for axes in (left, right):
        axes.legend(loc="upper right", fontsize="small")
    # The merges take a few milliseconds in all, too little to draw as bars:
    # their total is named in the legend.
    workers = sorted({worker for worker, _, _ in times})
    widths = numpy.array([sum(seconds for w, k, seconds in times if w == worker and k == "feed")
                          for worker in workers])
    merging = sum(seconds for _, k, seconds in times if k == "merge")
    tasks.barh(range(len(workers)), widths, color="tab:blue",
               label="feeds (merges: %.1f ms in all)" % (1e3 * merging))
    for wall, style, label in zip(walls, ("--", ":"), ("one process", "cluster, wall")):
        tasks.axvline(wall, color="black", linestyle=style, label=label)
    tasks.set(title="compute time of each worker", xlabel="seconds", yticks=range(len(workers)),
              yticklabels=["worker %d" % row for row in range(len(workers))])
    tasks.legend(loc="lower right", fontsize="small")
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    pyplot.close(figure)
    print("picture saved to %s" % path)


if __name__ == "__main__":
    sys.exit(main())
