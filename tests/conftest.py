import contextlib
import os
import subprocess
import sys
import textwrap
import threading

import numpy
import pytest

import morvane
import tarvex

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tools"))

# The leak check of the sanitizer run, at the end of the session (a no-op
# without LeakSanitizer).
from lsan_plugin import pytest_sessionfinish  # noqa: E402,F401

MODULES = {"tarvex": tarvex, "morvane": morvane}


def noise(shape, seed, complex=False):
    """Noise of `shape` (samples last) on a trend for detrend to take out,
    with an imaginary part of its own where complex."""
    rng = numpy.random.default_rng(seed)
    x = rng.standard_normal(shape) + numpy.linspace(0, 3, shape[-1] if isinstance(shape, tuple) else shape)
    return x + 1j * rng.standard_normal(shape) if complex else x


def close(ours, theirs):
    """Within 1e-12 of theirs, relative to theirs' largest magnitude too."""
    scale = numpy.abs(theirs).max()
    numpy.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=1e-12 * scale)


@pytest.fixture(params=sorted(MODULES), ids=str)
def module(request):
    """Each test that takes `module` runs once against each of the two modules."""
    return MODULES[request.param]


@pytest.fixture
def Tarvex(module):
    return module.Tarvex


def entries(excinfo, module):
    """(function name, line) of each traceback entry that `module` added."""
    found = []
    tb = excinfo.tb
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "<%s>/" % module.__name__:
            found.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


def shared_library(folder, name, source, why, flags=()):
    """Compiles the C `source` into folder/name.so with the machine's C
    compiler; skips, saying `why` it was wanted, where there is none."""
    import shutil
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build %s" % why)
    (folder / (name + ".c")).write_text(source)
    built = folder / (name + ".so")
    subprocess.run([compiler, "-shared", "-fPIC", *flags, "-o", str(built), str(folder / (name + ".c"))],
                   check=True, capture_output=True)
    return built


def run_python(source, *, check=True, env=None):
    """Runs `source` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True, text=True, env=full_env, timeout=120,
    )
    if check and result.returncode != 0:
        raise AssertionError("subprocess failed:\n%s\n%s" % (result.stdout, result.stderr))
    return result


def seconds_to_stop_on_ctrl_c(call, after=0.2):
    """Runs call() and presses Ctrl-C `after` seconds into it; returns the
    seconds from the press until KeyboardInterrupt left the call (which it
    must).  Python's SIGINT handler is installed meanwhile: where the suite
    was started with SIGINT ignored (a shell's background job), Python
    installs none and `_thread.interrupt_main` does nothing."""
    import _thread
    import signal
    import time
    asked = []

    def interrupt():
        asked.append(time.perf_counter())
        _thread.interrupt_main()

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(after, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.perf_counter() - asked[0]
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def cores_kept_busy(threads=4):
    """Python threads that keep cores busy meanwhile (NumPy sorts), so that
    the pieces of a parallel run finish in other orders."""
    import numpy
    done = threading.Event()

    def burn():
        while not done.is_set():
            numpy.sort(numpy.random.default_rng(1).standard_normal(100000))

    burners = [threading.Thread(target=burn) for _ in range(threads)]
    for t in burners:
        t.start()
    try:
        yield
    finally:
        done.set()
        for t in burners:
            t.join()
