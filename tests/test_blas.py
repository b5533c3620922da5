"""WelchMatrix within the limits of SciPy's BLAS, each case in fresh
processes (in parallel): many threads calling its products at once, where
the BLAS's table of buffers overflows (it aborts, crashes or warns), and an
address-space limit (`ulimit -v`, as batch schedulers set), where it would
retry mapping a buffer for ever."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 60  # seconds for one run, far more than a run takes: a hang is one

# Sanitizers reserve terabytes of address space: no limit on it can hold.
SANITIZED = bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS"))


def run_fresh(source, runs):
    """Runs `source` in `runs` fresh interpreters at once; returns
    (returncode, stdout, stderr) of each, returncode None for a hang."""
    def one(_):
        try:
            done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True,
                                  text=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired as e:
            return None, e.stdout or "", e.stderr or ""
        return done.returncode, done.stdout, done.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        return list(pool.map(one, range(runs)))


# 200 threads, each feeding its own WelchMatrix of 4 channels, calls of zherk
# from all at once: past the BLAS's table (128 buffers, 15 of them its own
# threads' here) it printed "precompiled NUM_THREADS exceeded" in most runs
# and then, in many, aborted or crashed; every thread's sums are checked
# against one thread's.
MANY_THREADS = """
import threading, numpy, tarvex_welch
framing = tarvex_welch.Framing(512, 256)
X = numpy.random.default_rng(0).standard_normal((4, 256 * 201))
one = tarvex_welch.WelchMatrix(framing, 4)
for _ in range(2):
    one.feed(X)
start = threading.Barrier(200)
same = []
def feed():
    m = tarvex_welch.WelchMatrix(framing, 4)
    start.wait()
    for _ in range(2):
        m.feed(X)
    same.append(numpy.array_equal(m.S, one.S))
threads = [threading.Thread(target=feed) for _ in range(200)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(len(same), all(same))
"""


def test_two_hundred_threads_call_the_products_at_once():
    results = run_fresh(MANY_THREADS, 6)
    failed = [(code, (out + err)[-300:]) for code, out, err in results
              if code != 0 or out.strip() != "200 True" or "OpenBLAS" in out + err]
    assert failed == [], failed


# Under an address-space limit that leaves no room for another buffer of the
# BLAS (32 MiB), the first feed is a MemoryError that changes nothing, and
# once the limit is lifted it feeds as ever.
LIMITED = """
import resource, numpy, tarvex_welch
framing = tarvex_welch.Framing(64, 32)
X = numpy.random.default_rng(0).standard_normal((4, 64 * 40))
m = tarvex_welch.WelchMatrix(framing, 4, workers={workers})
empty = m.S
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), hard))
try:
    m.feed(X)
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert m.frames == 0 and numpy.array_equal(m.S, empty)
assert m.feed(X) == 79
expected = tarvex_welch.WelchMatrix(framing, 4)
expected.feed(X)
assert numpy.array_equal(m.S, expected.S)
print("fed")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(SANITIZED, reason="a sanitizer's shadow memory exceeds any address-space limit")
@pytest.mark.parametrize("workers", [1, -1])
def test_a_feed_under_an_address_space_limit_is_a_memory_error(workers):
    results = run_fresh(LIMITED.format(workers=workers), 2)
    failed = [(code, (out + err)[-300:]) for code, out, err in results
              if code != 0 or out.split() != ["MemoryError", "fed"]]
    assert failed == [], failed
