"""Failures that the C library hands the engine with the interpreter lock
released: memory running out inside a transform (pocketfft takes the scratch
memory of every transform from aligned_alloc, outside the interpreter's
allocator and its hooks) and a pool thread that cannot start.

A stand-in of aligned_alloc and pthread_create, preloaded into a fresh
process, fails them on request.  A refused call raises MemoryError and
changes nothing; a thread that cannot start leaves its parts to the calling
thread, with the same bits.
"""

import json
import os

import pytest

from conftest import run_python, shared_library

HOOK_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

/* Calls of aligned_alloc that pass before every later one fails; -1: none fails. */
static long aligned_left = -1;
static long aligned_failed;
static int threads_fail;

void hook_set(long aligned_after, int threads) { aligned_left = aligned_after; threads_fail = threads; }
long hook_aligned_failed(void) { return __atomic_load_n(&aligned_failed, __ATOMIC_RELAXED); }

void* aligned_alloc(size_t align, size_t size)
{
    static void* (*real)(size_t, size_t);
    if (!real) real = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
    long left = __atomic_load_n(&aligned_left, __ATOMIC_RELAXED);
    if (left == 0) {
        __atomic_add_fetch(&aligned_failed, 1, __ATOMIC_RELAXED);
        return NULL;
    }
    if (left > 0) __atomic_sub_fetch(&aligned_left, 1, __ATOMIC_RELAXED);
    return real(align, size);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    typedef int (*create_t)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static create_t real;
    if (!real) real = (create_t)dlsym(RTLD_NEXT, "pthread_create");
    if (threads_fail) return EAGAIN;
    return real(thread, attr, start, arg);
}
"""

# Runs `calls` (name -> call) of the case with the hook set, each after the
# same first feed, and prints one JSON row per call: what it raised, whether
# the object (or accumulate's arrays) came out unchanged, and whether the
# feed after it gives the bits of an object that never met the failure.
OUT_OF_MEMORY_SCRIPT = """
import ctypes, json, pickle, numpy, tarvex, tarvex_welch
hook = ctypes.CDLL(None)
est = tarvex.Tarvex(50, 1000, "hann")
X = numpy.random.default_rng(7).standard_normal((3, 30000))
KIND = %r

def make(workers):
    if KIND == "Welch":
        w = tarvex_welch.Welch(est, "linear", workers)
        return w, lambda a: w.feed(a[0], a[1]), lambda: pickle.dumps(w)
    if KIND == "WelchMatrix":
        w = tarvex_welch.WelchMatrix(est, 3, "constant", workers)
        return w, w.feed, lambda: pickle.dumps(w)
    sums = [numpy.zeros(11), numpy.zeros(11), numpy.zeros(11, complex)]
    call = lambda a: tarvex_welch.accumulate(est, a[0], a[1], *sums, "constant", workers)
    return sums, call, lambda: b"".join(s.tobytes() for s in sums)

rows = []
for workers in (1, -1):
    for passing in (0, 3):
        obj, feed, state = make(workers)
        feed(X[:, :2000])
        before = state()
        failed_before = hook.hook_aligned_failed()
        hook.hook_set(passing, 0)
        try:
            feed(X[:, 2000:])
            raised = None
        except BaseException as e:
            raised = "%%s: %%s" %% (type(e).__name__, e)
        finally:
            hook.hook_set(-1, 0)
        hooked = hook.hook_aligned_failed() > failed_before
        unchanged = state() == before
        feed(X[:, 2000:])
        reference, feed_reference, reference_state = make(workers)
        feed_reference(X[:, :2000])
        feed_reference(X[:, 2000:])
        rows.append(dict(workers=workers, passing=passing, raised=raised, hooked=hooked,
                         unchanged=unchanged, then_same=state() == reference_state()))
print(json.dumps(rows))
"""

THREAD_SCRIPT = """
import ctypes, json, threading, numpy, tarvex, tarvex_welch
hook = ctypes.CDLL(None)
est = tarvex.Tarvex(50, 1000, "hann")
X = numpy.random.default_rng(7).standard_normal((3, 30000))
pair, matrix = tarvex_welch.Welch(est, "constant", 4), tarvex_welch.WelchMatrix(est, 3, "constant", 4)
hook.hook_set(-1, 1)
try:
    frames = [pair.feed(X[0], X[1]), matrix.feed(X)]
    threads = threading.active_count()
finally:
    hook.hook_set(-1, 0)
pair_ref, matrix_ref = tarvex_welch.Welch(est, "constant", 4), tarvex_welch.WelchMatrix(est, 3, "constant", 4)
pair_ref.feed(X[0], X[1])
matrix_ref.feed(X)
print(json.dumps(dict(frames=frames, threads=threads,
                      same=[pair.XY.tobytes() == pair_ref.XY.tobytes(), matrix.S.tobytes() == matrix_ref.S.tobytes()])))
"""


@pytest.fixture(scope="module")
def hook(tmp_path_factory):
    return shared_library(tmp_path_factory.mktemp("failure_hook"), "hook", HOOK_SOURCE,
                          "the stand-in of aligned_alloc and pthread_create", flags=("-O1", "-ldl"))


def run_hooked(hook, script):
    """Runs `script` in a fresh process with the stand-in preloaded (after
    any library preloaded already, such as a sanitizer's runtime); returns
    the JSON that its last line prints."""
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(hook)]))
    result = run_python(script, env={"LD_PRELOAD": preload})
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("kind", ["Welch", "WelchMatrix", "accumulate"])
def test_memory_running_out_inside_a_transform_is_a_memory_error_that_changes_nothing(hook, kind):
    rows = run_hooked(hook, OUT_OF_MEMORY_SCRIPT % kind)
    if not any(row["hooked"] for row in rows):
        pytest.skip("the stand-in of aligned_alloc was not called (another allocator took its place)")
    for row in rows:
        assert row["hooked"], row
        assert row["raised"] == "MemoryError: ", row
        assert row["unchanged"], row
        assert row["then_same"], row


def test_a_pool_thread_that_cannot_start_leaves_its_parts_to_the_calling_thread(hook):
    result = run_hooked(hook, THREAD_SCRIPT)
    assert result["threads"] == 1  # none started
    assert result["frames"] == [2999, 2999]
    assert result["same"] == [True, True]
