"""fork() while another thread uses a Welch or WelchMatrix object.

The child has only the thread that forked.  An object whose lock another
thread held at the fork works in the child as it was before that thread's
call (a call writes the object only at its end), also where the forking
thread was waiting for that lock (a fork from a signal handler run between
the laps of the wait).  And a child never waits for the pool's threads,
which it does not have: not in a later feed, nor in a feed that the forking
thread was itself running (a fork from a signal handler that ran at the
engine's poll).

Each case runs in fresh processes (RUNS, in parallel); the script forks, and
names a child that hung (killed after CHILD_SECONDS) or went wrong.
tools/fork_counts.py runs the same cases many times over.
"""

import concurrent.futures
import os
import subprocess
import sys

import pytest

RUNS = 4
CHILD_SECONDS = 20  # far more than a child takes; one that takes longer hangs
TIMEOUT = 120       # seconds for one run of the script

# argv: case, kind (Welch or WelchMatrix), workers.  Exit status 0: the
# child did what it should; 2: it hung; 3: it answered wrongly.
SCRIPT = r"""
import multiprocessing, os, pickle, signal, sys, threading, time
import numpy, tarvex, tarvex_welch

case, kind, workers = sys.argv[1], sys.argv[2], int(sys.argv[3])
CHILD_SECONDS = float(sys.argv[4])
# A handler runs at the engine's poll only in a feed that lasts long enough:
# there the frames are close together.
est = tarvex.Tarvex(4, 1000, "hann", 0.01 if case == "handler" else 0.5)
rng = numpy.random.default_rng(7)
first, second = rng.standard_normal((2, 2, 20_000))

def make():
    if kind == "Welch":
        return tarvex_welch.Welch(est, workers=workers)
    return tarvex_welch.WelchMatrix(est, 2, workers=workers)

def feed(o, data):
    return o.feed(data[0], data[1]) if kind == "Welch" else o.feed(data)

def values(o):
    arrays = (o.XX, o.YY, o.XY) if kind == "Welch" else (o.S,)
    return (o.frames,) + tuple(a.tobytes() for a in arrays)

def fed(*parts):
    o = make()
    for part in parts:
        feed(o, part)
    return values(o)

def wait_for(pid):
    deadline = time.monotonic() + CHILD_SECONDS
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return 0 if status == 0 else 3
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return 2

def in_child(check):
    try:
        ok = check()
    except BaseException as e:
        print("child:", repr(e), file=sys.stderr, flush=True)
        ok = False
    os._exit(0 if ok else 3)

w = make()
feed(w, first)  # at workers=-1 the pool's threads run in the parent from here on
before, after_second = values(w), fed(first, second)

if case in ("read", "feed", "pickle", "pool", "waiting"):
    # A thread holds the object's lock: its feed waits inside the
    # conversion of its input while the main thread forks.
    inside, release = threading.Event(), threading.Event()
    class Waiting:
        def __array__(self, dtype=None, copy=None):
            inside.set()
            release.wait()
            return second[0] if kind == "Welch" else second
    held = threading.Thread(target=lambda: w.feed(Waiting(), second[1]) if kind == "Welch" else w.feed(Waiting()),
                            daemon=True)
    held.start()
    inside.wait()
    if case == "pool":
        def read(_):
            return values(w) == before
        with multiprocessing.get_context("fork").Pool(2) as pool:
            try:
                answers = pool.map_async(read, range(4)).get(CHILD_SECONDS)
                status = 0 if answers == [True] * 4 else 3
            except multiprocessing.TimeoutError:
                status = 2
            pool.terminate()
    elif case == "waiting":
        # The main thread waits for that lock; a signal handler forks meanwhile.
        children, ended = [], []
        def handler(signum, frame):
            if not children:
                children.append(os.fork())
        def end():
            while not children:
                time.sleep(0.01)
            ended.append(wait_for(children[0]))
            release.set()
        signal.signal(signal.SIGALRM, handler)
        threading.Thread(target=end, daemon=True).start()
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        got = values(w)
        if children == [0]:
            in_child(lambda: got == before)
        while not ended:
            time.sleep(0.01)
        status = ended[0] if got == after_second else 3
    else:
        checks = {
            "read": lambda: values(w) == before,
            "feed": lambda: (feed(w, second), values(w))[1] == after_second,
            "pickle": lambda: values(pickle.loads(pickle.dumps(w))) == before,
        }
        pid = os.fork()
        if pid == 0:
            in_child(checks[case])
        status = wait_for(pid)
    release.set()
    held.join()
    if values(w) != after_second:  # the parent's feed went on as if nothing happened
        status = 3
elif case == "feeding":
    # Another thread feeds the object over and over (at workers=-1 the
    # pool's threads run its parts) while the main thread forks.
    long = rng.standard_normal((2, 2_000_000))
    feeding, stop = threading.Event(), threading.Event()
    def loop():
        while not stop.is_set():
            feeding.set()
            feed(w, long)
    looping = threading.Thread(target=loop)
    looping.start()
    feeding.wait()
    time.sleep(0.005)
    def check():
        frames = w.frames
        # The object as before its running feed, and a fresh one: both feed.
        return feed(w, second) == w.frames - frames > 0 and fed(first, second) == after_second
    pid = os.fork()
    if pid == 0:
        in_child(check)
    status = wait_for(pid)
    stop.set()
    looping.join()
elif case == "handler":
    # The main thread's own feed runs a signal handler that forks, while the
    # pool's threads run their parts (if the engine runs handlers mid-feed).
    # The child ends that feed without them: done whole, or refused with
    # RuntimeError and the object as before it.
    long = rng.standard_normal((2, 2_000_000 if kind == "Welch" else 200_000))
    whole, children = fed(first, long), []
    def handler(signum, frame):
        if not children:
            children.append(os.fork())
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.01)
    try:
        feed(w, long)
        finished = True
    except RuntimeError:
        finished = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    if children == [0]:
        in_child(lambda: values(w) == (whole if finished else before)
                 and (finished or (feed(w, long), values(w))[1] == whole))
    status = wait_for(children[0]) if children else 0
    if not finished or values(w) != whole:
        status = 3
sys.exit(status)
"""

CASES = [(case, kind, workers)
         for case in ("read", "feed", "pickle") for kind in ("Welch", "WelchMatrix") for workers in (1, -1)]
CASES += [(case, kind, 1) for case in ("pool", "waiting") for kind in ("Welch", "WelchMatrix")]
CASES += [(case, kind, -1) for case in ("feeding", "handler") for kind in ("Welch", "WelchMatrix")]


def run(case, kind, workers, child_seconds=CHILD_SECONDS):
    """One run in a fresh interpreter: (status, stderr), status None where the
    script itself did not end."""
    try:
        done = subprocess.run([sys.executable, "-W", "ignore", "-c", SCRIPT, case, kind, str(workers),
                               str(child_seconds)],
                              capture_output=True, text=True, timeout=TIMEOUT)
        return done.returncode, done.stderr
    except subprocess.TimeoutExpired as e:
        return None, e.stderr or ""


def run_many(runs, case, kind, workers, parallel=None, **kwargs):
    """The statuses of `runs` runs, at most `parallel` at once."""
    parallel = parallel or max(2, min(8, (os.cpu_count() or 2) // 2))
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        return list(pool.map(lambda _: run(case, kind, workers, **kwargs), range(runs)))


@pytest.mark.parametrize("case, kind, workers", CASES, ids=lambda v: str(v))
def test_the_child_of_a_fork_uses_the_object(case, kind, workers):
    results = run_many(RUNS, case, kind, workers)
    bad = [(status, err[-300:]) for status, err in results if status != 0 or err]
    assert not bad, "%d of %d runs (2: the child hung, 3: it answered wrongly): %s" % (len(bad), RUNS, bad[:2])
