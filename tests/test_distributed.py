"""Welch accumulators mapped over a Dask cluster of worker processes, with
tasks and a tree reduction written by hand, and examples/distributed.py,
which computes the same through the one-call functions: the merged result is
the one-process result, the tasks of a worker that dies are rerun, and a
task's exception reaches the caller.  Every test runs under a time limit that
covers the start and the shutdown of its cluster."""

import contextlib
import faulthandler
import importlib.util
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy
import pytest

import morvane
import tarvex
import tarvex_welch

distributed = pytest.importorskip(
    "distributed", reason="dask.distributed is not installed (pip install \".[distributed]\")")

EXAMPLE_PATH = Path(__file__).resolve().parent.parent / "examples" / "distributed.py"


def load_example():
    """The example as a module named `distributed_example` (its file name is
    that of Dask's package)."""
    spec = importlib.util.spec_from_file_location("distributed_example", EXAMPLE_PATH)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


example = load_example()


# The tasks and the tree reduction of accumulators written by hand, as a
# user of the accumulators would (the one-call functions do the same for a
# Dask array: tests/test_dask.py).  The workers import them by reference from
# here (pytest put this folder on the import path that the worker processes
# inherit).
def feed_range(path, start, stop, estimator, detrend="constant"):
    """One task: maps the recording read-only and feeds samples start:stop of
    both channels into a fresh Welch, which it returns."""
    recording = numpy.load(str(path), mmap_mode="r")
    accumulator = tarvex_welch.Welch(estimator, detrend=detrend)
    accumulator.feed(recording[0, start:stop], recording[1, start:stop])
    return accumulator


def merge_pair(left, right):
    return left.merge(right)


def tree_merge(client, futures):
    """Merges the accumulators of `futures` pairwise on the cluster, level by
    level.  Returns the future of the total and the futures of the merges."""
    merges = []
    level = list(futures)
    while len(level) > 1:
        merged = [client.submit(merge_pair, level[i], level[i + 1], pure=False)
                  for i in range(0, len(level) - 1, 2)]
        merges += merged
        level = merged + level[len(merged) * 2:]
    return level[0], merges


def map_reduce(client, path, n_samples, estimator, parts, detrend="constant"):
    feeds = [client.submit(feed_range, str(path), start, stop, estimator, detrend, pure=False)
             for start, stop in tarvex_welch.segments(n_samples, parts, estimator)]
    total, merges = tree_merge(client, feeds)
    return total, feeds + merges


LIMIT = 60  # seconds, for any test with its cluster
N_SAMPLES = 400_000
ESTIMATOR = tarvex.Tarvex(4, 1000)  # NFT 250, Nstep 125: 3199 frames


@contextlib.contextmanager
def time_limit(seconds, what):
    """Raises TimeoutError in the main thread, where the client waits, once
    `seconds` have passed.  Should the cleanup hang as well (a cluster that
    closes with a task still running waits a few seconds for it, then kills
    the worker), the process ends with every thread's traceback a minute
    later."""
    def expire(signum, frame):
        raise TimeoutError("%s took longer than %d s" % (what, seconds))

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    faulthandler.dump_traceback_later(seconds + 60, exit=True)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        faulthandler.cancel_dump_traceback_later()


@contextlib.contextmanager
def local_client(n_workers=2):
    with distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def client():
    """One 2-worker cluster for the tests that leave its workers alive."""
    stack = contextlib.ExitStack()
    with time_limit(LIMIT, "starting the cluster"):
        client = stack.enter_context(local_client())
    yield client
    with time_limit(LIMIT, "closing the cluster"):
        stack.close()


@pytest.fixture(autouse=True)
def limited(request):
    with time_limit(LIMIT, request.node.name):
        yield


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A (2, N_SAMPLES) float64 .npy file of two related noise channels."""
    rng = numpy.random.default_rng(7)
    x = rng.standard_normal(N_SAMPLES)
    y = 0.7 * numpy.roll(x, 5) + 0.3 * rng.standard_normal(N_SAMPLES)
    path = tmp_path_factory.mktemp("recording") / "recording.npy"
    numpy.save(path, numpy.stack([x, y]))
    return path


def one_process(path, estimator, detrend="constant"):
    return feed_range(path, 0, N_SAMPLES, estimator, detrend)


def assert_same_estimate(merged, alone):
    assert merged.frames == alone.frames
    for ours, reference in [(merged.XX, alone.XX), (merged.YY, alone.YY), (merged.XY, alone.XY),
                            (merged.csd()[1], alone.csd()[1]),
                            (merged.coherence()[1], alone.coherence()[1])]:
        assert example.largest_difference(ours, reference) <= 1e-12


def test_example_runs_on_a_local_cluster(tmp_path):
    (tmp_path / "recording.npy").write_bytes(b"an older recording")
    result = subprocess.run(
        [sys.executable, str(EXAMPLE_PATH), "--samples", "300000", "--workers", "2",
         "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=LIMIT - 5)
    assert result.returncode == 0, result.stdout + result.stderr
    # It says so before it writes over a recording.
    assert result.stdout.startswith("%s exists (0.0 MB): it is overwritten now"
                                    % (tmp_path / "recording.npy"))
    assert "599 frames" in result.stdout
    assert "limit 1e-12: met" in result.stdout
    assert ("picture saved" in result.stdout) == (tmp_path / "distributed.png").exists()


def test_example_runs_the_matrix_of_many_channels(tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLE_PATH), "--channels", "5", "--samples", "100000", "--workers", "2",
         "--chunks", "6", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=LIMIT - 5)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "5 x 100000 float64" in result.stdout and "199 frames" in result.stdout
    assert "limit 1e-12: met" in result.stdout


def feed_or_die(path, start, stop, estimator, marker):
    """Ends its worker process on its first attempt, the one that creates
    `marker` (writing the process id into it); feeds on the attempts after,
    and always without a marker."""
    if marker is None:
        return feed_range(path, start, stop, estimator)
    try:
        descriptor = os.open(str(marker), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    except FileExistsError:
        return feed_range(path, start, stop, estimator)
    os.write(descriptor, b"%d" % os.getpid())
    os.close(descriptor)
    os._exit(1)


def test_tasks_of_a_killed_worker_are_rerun(recording, tmp_path):
    # The middle range's task kills its worker on its first attempt, after
    # earlier results already live on that worker; Dask reruns what was lost.
    marker = tmp_path / "died"
    ranges = tarvex_welch.segments(N_SAMPLES, 8, ESTIMATOR)
    with local_client() as client:
        before = set(client.run(os.getpid).values())
        feeds = [client.submit(feed_or_die, str(recording), start, stop, ESTIMATOR,
                               marker if i == len(ranges) // 2 else None, pure=False)
                 for i, (start, stop) in enumerate(ranges)]
        total, _ = tree_merge(client, feeds)
        merged = total.result()
        after = set(client.run(os.getpid).values())
    died = int(marker.read_text())
    assert died in before and died not in after
    assert_same_estimate(merged, one_process(recording, ESTIMATOR))


@pytest.mark.parametrize("estimator, detrend, parts", [
    (ESTIMATOR, "constant", 7),
    (morvane.Tarvex(4, 1000, "blackman", 0.3), "linear", 8),  # uneven step
    (tarvex.Tarvex(8, 1000, "box", 1.5), False, 5),           # Nstep > NFT: gaps between frames
    (tarvex.Tarvex(1, 1000, ("kaiser", 8.0), 0.75), "constant", 1),
], ids=["hann", "uneven-linear", "gaps", "one-part"])
def test_cluster_gives_the_one_process_result(client, recording, estimator, detrend, parts):
    alone = one_process(recording, estimator, detrend)
    total, futures = map_reduce(client, recording, N_SAMPLES, estimator, parts, detrend)
    merged = total.result()
    assert len(futures) == 2 * min(parts, alone.frames) - 1  # the feeds and their merges
    assert_same_estimate(merged, alone)


def vanished(recording, tmp_path):
    path = tmp_path / "vanished.npy"
    path.write_bytes(recording.read_bytes())
    path.unlink()  # before the tasks run
    return path, [ESTIMATOR] * 4


def bad_estimator(recording, tmp_path):
    # Nstep 0: the task's Welch refuses it.
    return recording, [ESTIMATOR, ESTIMATOR, tarvex.Tarvex(1, 1000, "hann", 0.0001), ESTIMATOR]


def estimators_that_differ(recording, tmp_path):
    # The feeds succeed; their merge refuses the two NFT.
    return recording, [ESTIMATOR, tarvex.Tarvex(2, 1000)] * 2


@pytest.mark.parametrize("case", [vanished, bad_estimator, estimators_that_differ],
                         ids=lambda case: case.__name__)
def test_a_failing_task_raises_its_exception_in_the_caller(client, recording, tmp_path, case):
    path, estimators = case(recording, tmp_path)
    ranges = tarvex_welch.segments(N_SAMPLES, len(estimators), ESTIMATOR)
    # The same steps in this process give the exception to expect.
    with pytest.raises(Exception) as expected:
        parts = [feed_range(path, start, stop, estimator)
                 for (start, stop), estimator in zip(ranges, estimators)]
        for part in parts[1:]:
            parts[0] = parts[0].merge(part)
    feeds = [client.submit(feed_range, str(path), start, stop, estimator, pure=False)
             for (start, stop), estimator in zip(ranges, estimators)]
    total, _ = tree_merge(client, feeds)
    with pytest.raises(expected.type) as raised:
        total.result()
    assert str(raised.value) == str(expected.value)
