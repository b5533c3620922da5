"""Python code that frees or moves an input while a call reads it.

NumPy's ndarray.resize(refcheck=False) frees an array's memory whatever
exports of it are held, so an input exported before Python code runs can
be pulled away under the engine: by the conversion of another input (its
__array__, an accumulator's __buffer__), or by a signal handler that ran
while the engine's threads read.  Each case runs in a fresh interpreter,
since the fault is a crash; it must end with the call either refused or
done, never with a crash.  And a call that Ctrl-C stops either raises,
having stored nothing, or returns, having stored everything.
"""

import os
import subprocess
import sys
import textwrap

import numpy
import pytest

import tarvex
import tarvex_welch

COMMON = """
import os, signal, sys, threading, time
import numpy, tarvex, tarvex_welch
est = tarvex.Tarvex(1, 1000)
x = numpy.random.default_rng(0).standard_normal(1 << 20)
class Y:  # converting it frees x's memory
    def __array__(self, dtype=None, copy=None):
        x.resize(10, refcheck=False)
        return numpy.ones(1 << 20)
"""

# name: the body of a child that prints "ok" when the call was refused or
# done without a crash.
RESIZED_IN_A_HOOK = {
    "Welch.feed: x resized by y's __array__": """
try:
    tarvex_welch.Welch(est, workers={workers}).feed(x, Y())
except ValueError as e:
    assert "equal lengths" in str(e), e
print("ok")
""",
    "accumulate: X resized by Y's __array__": """
XX, YY, XY = numpy.zeros(est.Nout), numpy.zeros(est.Nout), numpy.zeros(est.Nout, complex)
try:
    tarvex_welch.accumulate(est, x, Y(), XX, YY, XY, workers={workers})
except ValueError as e:
    assert "equal lengths" in str(e), e
print("ok")
""",
    # An accumulator whose export runs Python code (a memoryview over an
    # array that the hook frees) must not free the signals or the others.
    "accumulate: X and XX resized by an accumulator's export": """
xx = numpy.zeros(est.Nout)
class Exporter:
    def __init__(self, dtype):
        self.a = numpy.zeros(est.Nout, dtype)
    def __buffer__(self, flags):
        x.resize(10, refcheck=False)
        xx.resize(3, refcheck=False)
        return memoryview(self.a)
if sys.version_info >= (3, 12):
    try:
        tarvex_welch.accumulate(est, x, x.copy(), xx, Exporter(float), Exporter(complex), workers={workers})
    except ValueError as e:
        assert "equal lengths" in str(e) or "must have" in str(e), e
print("ok")
""",
}

# A handler that frees the input while a long feed runs; SIGALRM's runs once
# the frames are done, SIGINT's (which does not raise here) too, and the
# feed is then made again from its inputs.
RESIZED_IN_A_HANDLER = """
n = 1 << 23
rng = numpy.random.default_rng(0)
kind = "{kind}"
x = rng.standard_normal((8, n // 8) if kind == "WelchMatrix" else n)
y = x.copy()
acc = (tarvex_welch.WelchMatrix(est, 8, workers={workers}) if kind == "WelchMatrix"
       else tarvex_welch.Welch(est, workers={workers}))
calls = []
def resize(signum, frame):
    calls.append(signum)
    x.resize(10, refcheck=False)
signal.signal(signal.{signal}, resize)
if "{signal}" == "SIGALRM":
    signal.setitimer(signal.ITIMER_REAL, 0.01)
else:
    threading.Timer(0.01, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    acc.feed(x) if kind == "WelchMatrix" else acc.feed(x, y)
except (ValueError, TypeError):
    assert acc.frames == 0
deadline = time.time() + 30  # a press that came after the feed is handled here
while not calls and time.time() < deadline:
    time.sleep(0.01)
assert calls, "the handler never ran"
print("ok")
"""


def run_child(body, timeout=120):
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(COMMON + body)],
                          capture_output=True, text=True, timeout=timeout)


def assert_ok(result):
    assert result.returncode == 0 and result.stdout.strip() == "ok", (result.returncode, result.stderr[-3000:])


@pytest.mark.parametrize("workers", [1, -1])
@pytest.mark.parametrize("case", sorted(RESIZED_IN_A_HOOK))
def test_an_input_freed_while_another_converts_is_never_read(case, workers):
    assert_ok(run_child(RESIZED_IN_A_HOOK[case].format(workers=workers)))


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("workers", [1, -1])
@pytest.mark.parametrize("signal_name", ["SIGALRM", "SIGINT"])
@pytest.mark.parametrize("kind", ["Welch", "WelchMatrix"])
def test_an_input_freed_by_a_signal_handler_is_never_read(kind, signal_name, workers):
    assert_ok(run_child(RESIZED_IN_A_HANDLER.format(kind=kind, signal=signal_name, workers=workers)))


@pytest.mark.parametrize("presses", ["one", "every 5 ms"])
@pytest.mark.parametrize("workers", [1, -1])
def test_a_sigint_handler_that_lets_the_feed_go_on_gives_the_whole_feed(workers, presses):
    # The feed is made again after the handler; presses faster than a feed
    # must not make it again for ever.
    import signal
    import threading
    import time
    x = numpy.random.default_rng(1).standard_normal(1 << 23)
    est = tarvex.Tarvex(1, 1000)
    plain = tarvex_welch.Welch(est, workers=workers)
    start = time.perf_counter()
    plain.feed(x, x[::-1])
    took = time.perf_counter() - start
    calls = []
    done = threading.Event()

    def press():
        time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGINT)
        while presses != "one" and not done.wait(0.005):
            os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
    try:
        w = tarvex_welch.Welch(est, workers=workers)
        presser = threading.Thread(target=press)
        presser.start()
        start = time.perf_counter()
        try:
            assert w.feed(x, x[::-1]) == plain.frames
        finally:
            done.set()
            presser.join()
        assert time.perf_counter() - start < 10 * took + 1
    finally:
        signal.signal(signal.SIGINT, previous)
    assert calls and set(calls) == {signal.SIGINT}
    assert w.frames == plain.frames
    assert numpy.array_equal(w.XY, plain.XY) and numpy.array_equal(w.XX, plain.XX)


def pressed_during(call, after):
    """Presses Ctrl-C `after` seconds into call(); whether call() raised
    KeyboardInterrupt (a press that came after it returned lands later, and
    is taken here).  The presser counts from a flag set inside the try, so
    that no press lands before it (a busy machine may start a thread late),
    and it is never joined: up to 3.10 a KeyboardInterrupt inside
    Thread.join can leave the thread's lock held, and the interpreter's exit
    then waits for it for ever."""
    import _thread
    import signal
    import threading
    import time
    go, pressed = [], []

    def press():
        while not go:
            time.sleep(0.0005)
        time.sleep(after)
        _thread.interrupt_main()
        pressed.append(True)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    raised = False
    try:
        threading.Thread(target=press, daemon=True).start()
        try:
            try:
                go.append(True)
                call()
            except KeyboardInterrupt:
                raised = True
            while not pressed:
                time.sleep(0.001)
            time.sleep(0.01)
        except KeyboardInterrupt:
            pass
    finally:
        signal.signal(signal.SIGINT, previous)
    return raised


@pytest.mark.parametrize("workers", [1, -1])
def test_ctrl_c_at_any_moment_of_a_feed_either_raises_and_stores_nothing_or_returns(workers):
    # Presses from a tenth of a feed's time to three times it, its last
    # moments included: a feed that raised KeyboardInterrupt must have
    # stored nothing, and one that stored must have returned.
    import time
    est = tarvex.Tarvex(1, 1000)
    n = 1 << 20
    while True:  # a feed long enough for presses to land inside it
        x = numpy.random.default_rng(2).standard_normal(n)
        start = time.perf_counter()
        full = tarvex_welch.Welch(est, workers=workers).feed(x, x)
        took = time.perf_counter() - start
        if took > 0.1 or n >= 1 << 24:
            break
        n *= 2
    outcomes = set()
    for i in range(24):
        w = tarvex_welch.Welch(est, workers=workers)
        raised = pressed_during(lambda w=w: w.feed(x, x), took * 0.1 * 30 ** (i / 23))
        assert w.frames == (0 if raised else full), (i, raised, w.frames)
        outcomes.add(raised)
    # The early presses land inside the feed (on all cores it can be over
    # before any does).
    assert True in outcomes or workers != 1


@pytest.mark.parametrize("kind", ["Welch", "WelchMatrix"])
def test_running_out_of_memory_while_reading_an_input_is_a_memory_error(kind):
    # An allocation that fails while an input's view is taken is no reason to
    # call the input the wrong kind of array.
    pytest.importorskip("_testcapi")
    result = run_child(textwrap.dedent("""
        import _testcapi, types
        est = types.SimpleNamespace(NFT=16, Nstep=8, Nout=9, window=numpy.hanning(16), rate=100.0)
        x = numpy.random.default_rng(0).standard_normal(300)
        seen = {}
        for point in range(80):
            if %(kind)r == "Welch":
                w = tarvex_welch.Welch(est)
                call = lambda: w.feed(x, x)
            else:
                w = tarvex_welch.WelchMatrix(est, 2)
                X = numpy.stack([x, x])
                call = lambda: w.feed(X)
            _testcapi.set_nomemory(point, point + 1)
            try:
                call()
                error = None
            except Exception as e:
                error = e
            _testcapi.remove_mem_hooks()
            if error is not None and not isinstance(error, MemoryError):
                seen[point] = repr(error)
            assert w.frames in (0, 36), (point, w.frames)
        assert not seen, seen
        print("ok")
    """) % {"kind": kind})
    assert_ok(result)
