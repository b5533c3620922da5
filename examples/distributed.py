"""Cross-spectra of a long two-channel (or C-channel) recording, computed on a Dask cluster.

Writes a recording of two related noise channels as a .npy file of shape
(2, N) (or opens the one given), opens it as a Dask array of chunks along
time (each chunk a task that maps its range of the file read-only), and
hands that to `tarvex_welch.csd` and `tarvex_welch.coherence` (or
`tarvex_welch.csd_matrix` for C channels): they return lazy results, one
task per chunk feeding a fresh accumulator, the partial accumulators merged
on the cluster.  One process then makes the same calls on the memory map
alone, and the example prints the frame count, both times, the largest
relative differences between the two (at most 1e-12, else it exits with 1)
and saves out/distributed.png when matplotlib is installed.

    python examples/distributed.py                   # 2 x 2*10^7 samples, 4 worker processes
    python examples/distributed.py --samples 1e6 --workers 2
    python examples/distributed.py REC.npy --scheduler tcp://host:8786
    python examples/distributed.py --channels 32 --samples 2e6   # the whole matrix

With `--scheduler` the workers must reach the recording under the same path
and have the modules installed.
"""

import argparse
import contextlib
import os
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
    import dask.array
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
    """The recording as a read-only memory map of shape (channels, N), float64
    (any number of channels where channels is None)."""
    recording = numpy.load(path, mmap_mode="r")
    if recording.ndim != 2 or recording.shape[0] != (channels or recording.shape[0]) \
            or recording.dtype != numpy.float64:
        raise ValueError("%s holds %s %s, not %d float64 channels of shape (%d, N)"
                         % (path, recording.dtype, recording.shape, channels, channels))
    return recording


def read_chunk(path, start, stop):
    """Samples start:stop of every channel, from the recording mapped
    read-only: a task reads only the pages of its own chunk."""
    return open_recording(path, None)[:, start:stop]


def lazy_recording(path, chunk):
    """The recording as a Dask array of chunks of `chunk` samples along time."""
    recording = open_recording(path, None)
    channels, n = recording.shape
    read = dask.delayed(read_chunk, pure=True)
    return dask.array.concatenate(
        [dask.array.from_delayed(read(str(path), start, min(n, start + chunk)),
                                 (channels, min(n, start + chunk) - start), numpy.float64)
         for start in range(0, n, chunk)], axis=1)


def spectra(x, estimator, matrix):
    """(f, Pxy, Cxy) of the pair (or of every pair) by the one-call functions,
    with the estimator's set-up: lazy for a Dask array."""
    setup = dict(fs=estimator.rate, window=estimator.window, nperseg=estimator.NFT,
                 noverlap=estimator.NFT - estimator.Nstep)
    if matrix:
        f, p = tarvex_welch.csd_matrix(x, **setup)
        _, c = tarvex_welch.coherence(x[:, None], x[None], **setup)
        return f, p, c
    f, p = tarvex_welch.csd(x[0], x[1], **setup)
    _, c = tarvex_welch.coherence(x[0], x[1], **setup)
    return f, p, c


def largest_difference(ours, reference):
    return float(numpy.max(numpy.abs(ours - reference)) / numpy.max(numpy.abs(reference)))


def megabytes(n_bytes):
    return "%.1f MB" % (n_bytes / 1e6)


def worker_settings():
    """Dask's settings for the local cluster's workers, less one.  Its nanny
    starts each worker with MALLOC_TRIM_THRESHOLD_=65536, and a trim
    threshold set by hand also fixes glibc's mmap threshold: then the
    transform of every block of frames (scipy.fft allocates its output) maps
    fresh pages and faults them in, and feed runs about 2.5 times slower.
    Without it glibc keeps its dynamic threshold and reuses those blocks."""
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    return {"distributed.nanny.pre-spawn-environ": environ}


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recording", nargs="?", type=Path,
                        help="a .npy file of shape (C, N), float64, to open; without it, a new "
                             "recording is written to OUT/recording.npy")
    parser.add_argument("--samples", type=float, default=2e7,
                        help="samples per channel of the recording written (default 2e7)")
    parser.add_argument("--workers", type=int, default=4,
                        help="worker processes of the local cluster (default 4), one thread each")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="connect to this scheduler instead of starting a local cluster")
    parser.add_argument("--chunks", type=int,
                        help="chunks along time of the Dask array (default 4 per worker thread)")
    parser.add_argument("--rbw", type=float, default=1.0, help="resolution bandwidth (default 1)")
    parser.add_argument("--rate", type=float, default=1000.0, help="sampling rate (default 1000)")
    parser.add_argument("--channels", type=int,
                        help="channels of the recording: its whole cross-spectral matrix is "
                             "computed with csd_matrix (default: a pair, with csd)")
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
    frames = (n_samples - estimator.NFT) // estimator.Nstep + 1
    print("recording: %s, %d x %d float64 (%s); Tarvex(%g, %g): NFT %d, Nstep %d, Nout %d"
          % (path, channels, n_samples, megabytes(recording.nbytes), args.rbw, args.rate,
             estimator.NFT, estimator.Nstep, estimator.Nout))

    # One process makes the same calls on the memory map: the reference.
    began = time.perf_counter()
    _, pxy_alone, cxy_alone = spectra(recording, estimator, args.channels is not None)
    alone_time = time.perf_counter() - began
    del recording
    print("one process: %d frames in %.3f s" % (frames, alone_time))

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
        # Each worker imports the modules and SciPy before the clock runs.
        client.run(prepare_worker)
        threads = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())
        print("%s: %d threads, started in %.1f s; dashboard: %s"
              % (where, threads, time.perf_counter() - began, client.dashboard_link))
        chunk = -(-n_samples // (args.chunks or 4 * threads))
        x = lazy_recording(path, chunk)
        began = time.perf_counter()
        f, pxy, cxy = spectra(x, estimator, args.channels is not None)
        pxy, cxy = dask.compute(pxy, cxy)
        cluster_time = time.perf_counter() - began

    print("\ncluster: %d frames in %.3f s over %d chunks of %d samples: %.2f x one process"
          % (frames, cluster_time, x.numblocks[1], chunk, alone_time / cluster_time))
    csd_difference = largest_difference(pxy, pxy_alone)
    coherence_difference = largest_difference(cxy, cxy_alone)
    met = csd_difference <= LIMIT and coherence_difference <= LIMIT
    print("largest relative difference from one process: csd %.2e, coherence %.2e; limit %g: %s"
          % (csd_difference, coherence_difference, LIMIT, "met" if met else "NOT MET"))
    if args.channels is not None:
        # The picture shows the pair (0, 1) of the matrix.
        pair = (0, min(1, channels - 1))
        pxy, cxy, pxy_alone, cxy_alone = (a[pair] for a in (pxy, cxy, pxy_alone, cxy_alone))
    save_picture(args.out / "distributed.png", f, (pxy, cxy), (pxy_alone, cxy_alone),
                 "%d frames; one process %.2f s, the cluster %.2f s" % (frames, alone_time, cluster_time))
    return 0 if met else 1


def prepare_worker():
    """Imports the modules and SciPy and sets up a transform, so that the
    timing counts none of it."""
    zeros = numpy.zeros((2, 1000))
    tarvex_welch.csd_matrix(zeros)


def save_picture(path, f, cluster, alone, title):
    """|Pxy| and the coherence from the cluster, with the one-process result
    drawn over them."""
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no picture (scripts/distributed.sh installs it)")
        return
    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, (left, right) = pyplot.subplots(1, 2, figsize=(11, 4.2))
    left.semilogy(f, numpy.abs(cluster[0]), label="cluster")
    left.semilogy(f, numpy.abs(alone[0]), "--", label="one process")
    left.set(title="|Pxy| (the recording in volts)", xlabel="frequency (Hz)",
             ylabel="|Pxy| (V\u00b2/Hz)")
    right.plot(f, cluster[1], label="cluster")
    right.plot(f, alone[1], "--", label="one process")
    right.set(title="coherence", xlabel="frequency (Hz)", ylabel="coherence Cxy (dimensionless)",
              ylim=(0, 1.05))
    for axes in (left, right):
        axes.legend(loc="upper right", fontsize="small")
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    pyplot.close(figure)
    print("picture saved to %s" % path)


if __name__ == "__main__":
    sys.exit(main())
