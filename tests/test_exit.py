"""The interpreter's exit while other threads are inside the modules.

Up to 3.13 the interpreter ends a daemon thread that wants the lock back
during finalisation with pthread_exit, which unwinds the thread's stack as
a forced unwind; from 3.14 it parks the thread instead.  Either way the
process must end by itself, with status 0, whatever call such a thread is
in: every call of the three modules that can run Python code lets a forced
unwind pass and releases nothing without the lock.  And nothing at exit
waits for a call: not a hook of the module, not a wait that SIGINT cannot
end.  The engine's threads go on while exit() runs the libraries'
destructors, BLAS's among them: none may be inside BLAS by then (the exit
handler waits for the products in flight alone, src/welch/engine/exit_gate.hpp).

Each case runs 20 times, each in a fresh process (the runs in parallel),
and names the runs that aborted or hung.
"""

import concurrent.futures
import os
import signal
import subprocess
import sys
import sysconfig
import textwrap

import pytest

RUNS = 20
TIMEOUT = 60  # seconds for one run: far more than a run takes; a hang is one

# The free-threaded 3.13 hangs at exit by itself now and then while daemon
# threads call NumPy and SciPy (3 of 60 runs of such a loop with none of
# these modules imported): there a hang is the interpreter's, and only an
# abort or a crash counts against the modules.
INTERPRETER_HANGS = bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and sys.version_info < (3, 14)

# The daemon threads of each case start, loop over one call until the
# process ends, and the main thread ends while they run.  In the cases "for
# all" they share one object: three wait for its lock while one calls.
# The switch interval is short so that the lock changes hands inside the
# calls.
LOOPING = """
import sys, threading, time
sys.setswitchinterval(1e-5)
import numpy, scipy.signal, tarvex, morvane, tarvex_welch
{setup}
def loop():
    started.set()
    while True:
        {call}
started = threading.Event()
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.05)
"""

# The set-up of the cases that share one Welch and one WelchMatrix.
SHARED = """\
import pickle, random
est = tarvex.Tarvex(256, 1000)
w = tarvex_welch.Welch(est, workers=-1)
m = tarvex_welch.WelchMatrix(est, 4, workers=-1)
x, X = numpy.random.rand(100000), numpy.random.rand(4, 25000)
w.feed(x[:1000], x[:1000]), m.feed(X[:, :1000])  # frames for the estimates; the loops feed the rest
WELCH = [lambda: w.feed(x, x), w.csd, w.welch, w.coherence, lambda: w.XX, lambda: w.frames,
         lambda: pickle.loads(pickle.dumps(w))]
MATRIX = [lambda: m.feed(X), m.csd, m.welch, m.coherence, lambda: m.S, lambda: m.frames,
          lambda: pickle.loads(pickle.dumps(m))]
"""

# name: (setup, call)
LOOPS = {
    "Welch(est)": (
        "est = tarvex.Tarvex(50, 1000)",
        "tarvex_welch.Welch(est)"),
    "tarvex.Tarvex(10, 1000)": (
        "",
        "tarvex.Tarvex(10, 1000)"),
    "morvane.Tarvex(10, 1000)": (
        "",
        "morvane.Tarvex(10, 1000)"),
    # Nout, read by cross, runs Python code inside the call.
    "tarvex cross": (
        "class E(tarvex.Tarvex):\n"
        "    @property\n"
        "    def Nout(self): return sum(range(50)) * 0 + 51\n"
        "    @Nout.setter\n"
        "    def Nout(self, value): pass\n"
        "est, x = E(10, 1000), numpy.ones(100)",
        "est.cross(x, x)"),
    "morvane cross": (
        "class E(morvane.Tarvex):\n"
        "    @property\n"
        "    def Nout(self): return sum(range(50)) * 0 + 51\n"
        "    @Nout.setter\n"
        "    def Nout(self, value): pass\n"
        "est, x = E(10, 1000), numpy.ones(100)",
        "est.cross(x, x)"),
    "segments": (
        "class E:\n"
        "    @property\n"
        "    def NFT(self): return sum(range(50)) * 0 + 20\n"
        "    @property\n"
        "    def Nstep(self): return sum(range(50)) * 0 + 8\n"
        "est = E()",
        "tarvex_welch.segments(1000, 4, est)"),
    "__setstate__": (
        "class Sums:\n"
        "    def __array__(self, dtype=None):\n"
        "        sum(range(50))\n"
        "        return numpy.zeros(26, dtype)\n"
        "est = tarvex.Tarvex(20, 1000)\n"
        "state = (0, Sums(), Sums(), numpy.zeros(26, complex), numpy.zeros(0), numpy.zeros(0), 0)",
        "tarvex_welch.Welch(est).__setstate__(state)"),
    "feed": (
        "est, x = tarvex.Tarvex(50, 1000), numpy.ones(2000)",
        "tarvex_welch.Welch(est).feed(x, x)"),
    "feed, workers=2": (
        "est, x = tarvex.Tarvex(50, 1000), numpy.ones(20000)",
        "tarvex_welch.Welch(est, workers=2).feed(x, x)"),
    "feed, one object for all": (
        "shared, x = tarvex_welch.Welch(tarvex.Tarvex(50, 1000)), numpy.ones(200000)",
        "shared.feed(x, x)"),
    "WelchMatrix(est, 4)": (
        "est = tarvex.Tarvex(50, 1000)",
        "tarvex_welch.WelchMatrix(est, 4)"),
    "WelchMatrix feed": (
        "est, X = tarvex.Tarvex(50, 1000), numpy.ones((4, 2000))",
        "tarvex_welch.WelchMatrix(est, 4).feed(X)"),
    "WelchMatrix feed, workers=2": (
        "est, X = tarvex.Tarvex(50, 1000), numpy.ones((4, 20000))",
        "tarvex_welch.WelchMatrix(est, 4, workers=2).feed(X)"),
    "WelchMatrix __setstate__": (
        "class S:\n"
        "    def __array__(self, dtype=None):\n"
        "        sum(range(50))\n"
        "        return numpy.zeros((4, 4, 26), complex)\n"
        "est = tarvex.Tarvex(20, 1000)\n"
        "state = (0, S(), numpy.zeros((4, 0)), 0)",
        "tarvex_welch.WelchMatrix(est, 4).__setstate__(state)"),
    "WelchMatrix feed, one object for all": (
        "shared, X = tarvex_welch.WelchMatrix(tarvex.Tarvex(50, 1000), 4), numpy.ones((4, 50000))",
        "shared.feed(X)"),
    # One Welch and one WelchMatrix for all four threads, each feeding on
    # the whole pool or reading or pickling at random: a thread can be ended
    # inside a feed while the pool runs its parts, while the others wait
    # for the objects' locks, and the pool's threads can be inside BLAS
    # when exit() runs its destructor (without the exit gate about half of
    # the runs with WelchMatrix crashed on 3.13, an eighth on 3.8).
    "Welch and WelchMatrix, one of each for all, workers=-1": (
        SHARED + "calls = WELCH + MATRIX",
        "random.choice(calls)()"),
    "Welch, one object for all, workers=-1": (
        SHARED + "calls = WELCH",
        "random.choice(calls)()"),
    "WelchMatrix, one object for all, workers=-1": (
        SHARED + "calls = MATRIX",
        "random.choice(calls)()"),
}


def run(source, *, ready_then=None):
    """Runs `source` in a fresh interpreter; returns (status, stderr), status
    None if it hung.  With `ready_then`, that function is called with the
    process once it has printed a line."""
    process = subprocess.Popen([sys.executable, "-c", textwrap.dedent(source)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if ready_then is not None:
            process.stdout.readline()
            ready_then(process)
        _, err = process.communicate(timeout=TIMEOUT)
        return process.returncode, err
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate()
        return None, err


def run_many(source, accept=(0,), stderr=lambda err: err == "", **kwargs):
    """Runs `source` RUNS times, in parallel, and fails naming the runs that
    ended otherwise than with a status in `accept` and an accepted stderr
    (by default none)."""
    workers = max(2, min(8, (os.cpu_count() or 2) // 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda _: run(source, **kwargs), range(RUNS)))
    bad = [(status, err[-300:]) for status, err in results
           if not (status in accept or (status is None and INTERPRETER_HANGS)) or not stderr(err)]
    assert not bad, "%d of %d runs: %s" % (len(bad), RUNS, bad[:3])


@pytest.mark.parametrize("name", LOOPS)
def test_the_interpreter_exits_while_daemon_threads_call(name):
    if INTERPRETER_HANGS and "__setstate__" in name:
        # The free-threaded 3.13 does not stop daemon threads at finalization
        # (CPython gh-124149): a thread that runs a Python hook inside the
        # call can go on after its thread state is freed, and it faults in
        # the interpreter's drop_gil (1 run in 20 to 200 here).
        # tools/exit_stress.py still runs these rows there.
        pytest.skip("the free-threaded 3.13 frees a running daemon thread's state at exit (CPython gh-124149)")
    setup, call = LOOPS[name]
    run_many(LOOPING.format(setup=setup, call=call))


# exit() called from C while other threads are inside WelchMatrix feeds on
# the whole pool, as an application that embeds the interpreter may call
# it: the libraries' destructors run while the engine's threads go on, and
# none of those threads may be inside BLAS by then.
EXIT_FROM_C = """
import ctypes, threading, time
import numpy, tarvex, tarvex_welch
m = tarvex_welch.WelchMatrix(tarvex.Tarvex(256, 1000), 4, workers=-1)
X = numpy.random.rand(4, 100000)
started = threading.Event()
def loop():
    started.set()
    while True:
        m.feed(X)
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.05)
ctypes.CDLL(None).exit(0)
"""


def test_exit_from_c_while_threads_feed():
    run_many(EXIT_FROM_C)


# A daemon thread waits inside a conversion hook that feed runs; the main
# thread ends by itself, or is interrupted.
WAITING_IN_A_HOOK = """
import signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # also where it starts ignored
import numpy, tarvex, tarvex_welch
class Slow:
    def __array__(self, dtype=None):
        waiting.set()
        time.sleep(3600)
waiting = threading.Event()
w = tarvex_welch.Welch(tarvex.Tarvex(50, 1000))
threading.Thread(target=w.feed, args=(Slow(), Slow()), daemon=True).start()
waiting.wait()
print("waiting", flush=True)
{then}
"""


def test_exit_does_not_wait_for_a_thread_inside_a_hook():
    run_many(WAITING_IN_A_HOOK.format(then=""))


def test_sigint_ends_the_process_while_a_thread_waits_inside_a_hook():
    # The interrupted main thread ends with KeyboardInterrupt: status 1, or
    # killed by SIGINT as the interpreter does from 3.8 on.  It sleeps in
    # short steps: the kernel may hand the signal to the other thread, and
    # a long sleep of the main thread then never hears of it (3.14).
    def interrupt(process):
        process.send_signal(signal.SIGINT)
    run_many(WAITING_IN_A_HOOK.format(then="while True: time.sleep(0.01)"), accept=(1, -signal.SIGINT),
             stderr=lambda err: err.rstrip().endswith("KeyboardInterrupt") and "terminate" not in err,
             ready_then=interrupt)


def test_a_thread_pool_imported_first_does_not_hold_up_exit():
    # Up to 3.8 the pool of concurrent.futures joins its threads in an exit
    # hook of its own, which runs after the hooks of modules imported later.
    run_many("""
        import concurrent.futures
        pool = concurrent.futures.ThreadPoolExecutor(4)
        import numpy, tarvex, tarvex_welch
        w = [tarvex_welch.Welch(tarvex.Tarvex(50, 1000)) for _ in range(4)]
        x = numpy.ones(20000)
        def feed(i):
            for _ in range(25):
                w[i % 4].feed(x, x)
        for i in range(40):  # most still queued when the main thread ends
            pool.submit(feed, i)
    """)


def test_a_feed_after_the_exit_hooks_ran_does_not_block():
    run_many("""
        import atexit, threading
        import numpy, tarvex, tarvex_welch
        w = tarvex_welch.Welch(tarvex.Tarvex(50, 1000))
        x = numpy.ones(2000)
        atexit._run_exitfuncs()
        t = threading.Thread(target=w.feed, args=(x, x), daemon=True)
        t.start()
        t.join(30)
        assert not t.is_alive(), "the feed blocked"
        assert w.frames == 199
    """)
