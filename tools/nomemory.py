"""Allocation-failure sweep: one injected allocation failure at every point
of each action, for the modules and for pure-Python code doing the same
steps.

    python tools/nomemory.py [--only TEXT] [--reps N] [--tail N] [--verbose]

For each action and each point n = 0, 1, 2, ... a forked child makes the
(n+1)-th allocation after the action starts fail (_testcapi.set_nomemory),
runs the action, removes the failure, and then
- checks that the objects the action used still work (the action's `check`);
- repeats the same failing run `reps` times and counts, around each run,
  the interpreter's memory blocks and the reference counts of the objects
  every action shares (and sys.gettotalrefcount() on a debug interpreter):
  a counter that grew in every run is a leak;
- reports the type of the exception the action ended with, if any.
The sweep of an action ends when `tail` points in a row ran to the end
without meeting the failure.  A child that dies (a crash) is reported with
its signal.

The actions: construction and cross of both estimator modules, the view
operations, and tarvex_welch's construction, feed, estimates, merge,
pickling, accumulate and segments (of Welch, and of WelchChannels' feeds of
rows, of several arrays, of complex signals and for the median); and each
module's import.  Each action runs twice: on the module, and on the baseline, the pure-Python classes of
benchmarks/pure.py and tools/pure_welch.py (and a pure-Python view class,
and module files doing the same imports).  The module must be no worse at any action:
no crash, no failed check, no exception type (beyond what the action raises
without a failure) that the baseline does not also give in its sweep of the
same action, and no leak or crash where the baseline's sweep of the action
shows none.  (The memory blocks also grow where NumPy, SciPy or the interpreter
lose a block on their own error paths, for the baseline as much as for the
module, as in construction, which calls numpy.fft.rfftfreq: such actions
print both counts and are not held against the module.  So do crashes in an
action whose baseline crashes too: both call the same libraries, and SciPy's
dispatch of scipy.fft.rfft and NumPy 1.24's pickling of a dtype crash under
allocation failure on their own; a crashed child prints its Python stack.)  One line per
action and contender; the exit status is 0 only when no action is worse
than its baseline.  At the end the sweep probes the interpreter for faults
of its own that corrupt memory after an allocation failure (CPython 3.12
has one, 3.13.0 two); where it finds any, a crash in the sweeps may be the
interpreter's.
"""

import _testcapi
import argparse
import faulthandler
import gc
import importlib
import json
import os
import pickle
import signal as signals
import sys
import tempfile
import textwrap
import types

import numpy
import scipy.fft
import scipy.signal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "benchmarks"))
sys.path.insert(0, HERE)

from pure import PURE  # noqa: E402

HAVE_TOTAL_REFCOUNT = hasattr(sys, "gettotalrefcount")

# The modules swept, each against the baseline's actions of the same names.
MODULES = ("tarvex", "morvane", "tarvex_welch")


# The baseline's view objects ----------------------------------------------


def _unpickle_pyview(format, length, data):
    dtype = numpy.complex128 if format == "Zd" else numpy.float64
    array = numpy.zeros(length, dtype=dtype)
    memoryview(array).cast("B")[:] = data
    return PyView(array)


class PyView:
    """What a user would write for a view object: elements, slices, copies,
    attributes, a buffer through its array, and pickling."""

    def __init__(self, array):
        self.base = array

    def __len__(self):
        return len(self.base)

    def __getitem__(self, key):
        if isinstance(key, slice):
            return PyView(self.base[key])
        return self.base[key].item()

    def __setitem__(self, key, value):
        if isinstance(value, (str, bytes)):
            raise TypeError("must be real number, not %s" % type(value).__name__)
        self.base[key] = value

    @property
    def shape(self):
        return self.base.shape

    @property
    def strides(self):
        return self.base.strides

    def copy(self):
        return PyView(self.base.copy())

    def __reduce__(self):
        m = memoryview(self.base)
        return _unpickle_pyview, (m.format, len(m), m.tobytes())


# Actions ---------------------------------------------------------------------


class Action:
    """`setup()` makes the state (never under failure), `step(state)` runs
    under failure, `check(state)` runs afterwards and must succeed."""

    def __init__(self, name, setup, step, check):
        self.name, self.setup, self.step, self.check = name, setup, step, check


def estimator_actions(family, T):
    x, y = numpy.zeros(8), numpy.zeros(8)

    def check_estimator(est):
        est.__init__(1, 64)
        assert est.Nout == 33 and len(est.window) == 64
        assert [len(r) for r in est.cross(x, y)] == [33, 33, 33]

    def constructed(*args, **kwargs):
        def step(_):
            check_estimator(T(*args, **kwargs))
        return step

    def made():
        return T(1, 64, "box")

    def cross(est, *args, **kwargs):
        return est.cross(*args, **kwargs)

    def afterwards(_):
        check_estimator(made())

    steps = [
        ("construct hann", None, constructed(1, 64), afterwards),
        ("construct box", None, constructed(1, 64, "box"), afterwards),
        ("construct keywords", None, constructed(rbw=1, rate=64, window="box", ftstep=0.25),
         afterwards),
        ("construct ('kaiser', 4.0)", None, constructed(1, 64, ("kaiser", 4.0)), afterwards),
        ("construct: binding error", None, lambda _: T(1), afterwards),
        ("construct: zero rate", None, lambda _: T(1, 0, "box"), afterwards),
        ("cross", made, lambda est: cross(est, x, y), check_estimator),
        ("cross keywords", made, lambda est: cross(est, X=x, Y=y), check_estimator),
        ("cross: unequal lengths", made, lambda est: cross(est, x, numpy.zeros(3)),
         check_estimator),
        ("cross: binding error", made, lambda est: cross(est, x), check_estimator),
    ]
    if family == "morvane":
        steps.append(("cross: element types differ", made,
                      lambda est: cross(est, x, numpy.zeros(8, numpy.float32)), check_estimator))
    return [Action("%s %s" % (family, name), setup or (lambda: None), step, check)
            for name, setup, step, check in steps]


def view_actions(make_views):
    """`make_views()` gives (XX, XY): a double and a double complex view."""

    def check(views):
        xx, xy = views
        xx[1] = 2.5
        xy[0:2] = [1j, 2.0]
        assert xx[1] == 2.5 and xy[1] == 2.0 and len(xx[::2]) == 4
        assert bytes(memoryview(xx.base))[8:16] == numpy.float64(2.5).tobytes()

    def assign_refused(views):
        views[0][0] = "x"

    steps = [
        ("view: index", lambda v: (v[0][3], v[1][-1])),
        ("view: slice", lambda v: (v[0][1:7:2][1], len(v[1][::-1]))),
        ("view: assign element", lambda v: v[0].__setitem__(2, 1.5)),
        ("view: assign slice", lambda v: v[1].__setitem__(slice(0, 3), [1.0, 2j, 3])),
        ("view: assign refused", assign_refused),
        ("view: copy", lambda v: v[1].copy()[2]),
        ("view: attributes", lambda v: (v[0].shape, v[1].strides, v[0].base)),
        ("view: buffer", lambda v: memoryview(v[1].base if isinstance(v[1], PyView) else v[1])
         [1:3].tobytes()),
        ("view: pickle", lambda v: pickle.loads(pickle.dumps(v[1]))[1]),
    ]
    return [Action(name, make_views, step, check) for name, step in steps]


def tarvex_views():
    import tarvex
    xx, _, xy = tarvex.Tarvex(1, 14, "box").cross([0], [0])
    return xx, xy


def pure_views():
    return (PyView(numpy.zeros(8)), PyView(numpy.zeros(8, dtype=numpy.complex128)))


PURE_MODULE = textwrap.dedent("""
    import numpy
    from scipy import signal

    class Tarvex:
        def __init__(self, rbw, rate, window="hann", ftstep=0.5):
            self.Nout = int(int(rate / rbw) // 2 + 1)

    __test__ = {}
""")

# The baseline of the Welch module's import: the same imports, and the names.
PURE_WELCH_MODULE = textwrap.dedent("""
    import os, types
    import numpy, numpy.fft, scipy.fft

    class Welch:
        pass

    def segments(n_samples, parts, estimator):
        return [(0, 75), (50, 100)]
""")


def welch_actions(Welch, accumulate, segments):
    """The Welch actions: construction, feed, the estimates, merge, pickling,
    accumulate and segments, of the module or of the baseline."""
    est = types.SimpleNamespace(NFT=16, Nstep=8, Nout=9, window=numpy.hanning(16), rate=100.0)
    rng = numpy.random.default_rng(0)
    x, y = rng.standard_normal(300), rng.standard_normal(300)

    def fed(workers=1):
        def setup():
            w = Welch(est, workers=workers)
            w.feed(x[:100], y[:100])
            return w
        return setup

    def check_welch(w):
        # A failed call changed nothing: the frames of the first 100 samples,
        # or of all 300 where it went through; then it feeds on as ever.
        assert w.frames in (11, 36), w.frames
        before = w.frames
        assert w.feed(x[:100], y[:100]) >= 11
        assert w.frames > before and w.csd()[1].shape == (9,)
        assert numpy.isfinite(w.coherence()[1]).all()

    def check_new(_):
        w = Welch(est)
        w.feed(x, y)
        assert w.frames == 36 and w.welch("spectrum")[2].shape == (9,)

    def feed(w):
        w.feed(x[100:], y[100:])

    def targets():
        return numpy.zeros(9), numpy.zeros(9), numpy.zeros(9, complex)

    def accumulated(t):
        assert not any(a.any() for a in t) or accumulate(est, x, y, *targets()) == 36
        check_new(None)

    steps = [
        ("welch construct", lambda: None, lambda _: Welch(est, "linear", 2), check_new),
        ("welch feed", fed(), feed, check_welch),
        ("welch feed, workers 2", fed(2), feed, check_welch),
        ("welch feed: unequal lengths", fed(), lambda w: w.feed(x, y[:7]), check_welch),
        ("welch estimates", fed(), lambda w: (w.csd(), w.welch("spectrum"), w.coherence(), w.XY,
                                              w.f), check_welch),
        ("welch merge", fed(), lambda w: w.merge(w).frames, check_welch),
        ("welch pickle", fed(), lambda w: pickle.loads(pickle.dumps(w)).feed(x, y), check_welch),
        ("welch accumulate", targets, lambda t: accumulate(est, x, y, *t), accumulated),
        ("welch segments", lambda: None, lambda _: segments(300, 3, est), check_new),
    ]
    return [Action(name, setup, step, check) for name, setup, step, check in steps]


def channels_actions(Channels):
    """The WelchChannels actions: construction, feeds of rows, of several
    arrays, of complex signals and for the median, the estimates, merge and
    pickling, of the module or of the baseline."""
    est = types.SimpleNamespace(NFT=16, Nstep=8, Nout=9, window=numpy.hanning(16), rate=100.0)
    rng = numpy.random.default_rng(1)
    X = rng.standard_normal((3, 300))
    Z = X + 1j * rng.standard_normal((3, 300))
    pairs = [(0, 1), (2, 1)]

    def fed(**options):
        def setup():
            w = Channels(est, 3, pairs, **options)
            w.feed(Z[:, :100] if options.get("complex") else X[:, :100])
            return w
        return setup

    def check(w):
        # As for Welch: a failed call changed nothing, and the object feeds on.
        assert w.frames in (11, 36), w.frames
        before = w.frames
        w.feed(Z[:, :100] if w.complex else X[:, :100])
        assert w.frames > before and w.csd()[1].shape[0] == 2
        assert numpy.isfinite(w.coherence()[1]).all() and numpy.isfinite(w.welch()[1]).all()

    def check_new(_):
        w = Channels(est, 3, pairs)
        w.feed(X)
        assert w.frames == 36 and w.welch("spectrum")[1].shape == (3, 9)

    def rest(w):
        w.feed(Z[:, 100:] if w.complex else X[:, 100:])

    steps = [
        ("channels construct", lambda: None,
         lambda _: Channels(est, 3, pairs, "linear", 2, onesided=False, average="median"), check_new),
        ("channels feed", fed(), rest, check),
        ("channels feed, workers 2", fed(workers=2), rest, check),
        ("channels feed, arrays", fed(), lambda w: w.feed(X[:2, 100:], X[2, 100:]), check),
        ("channels feed, complex", fed(onesided=False, complex=True), rest, check),
        ("channels feed, median", fed(average="median"), rest, check),
        ("channels feed: too few channels", fed(), lambda w: w.feed(X[:2, 100:]), check),
        ("channels estimates", fed(average="median"), lambda w: (w.csd(), w.welch("spectrum"), w.coherence(),
                                                                  w.f), check),
        ("channels merge", fed(average="median"), lambda w: w.merge(w).frames, check),
        ("channels pickle", fed(onesided=False, complex=True),
         lambda w: pickle.loads(pickle.dumps(w)).feed(Z), check),
    ]
    return [Action(name, setup, step, check) for name, setup, step, check in steps]


def import_actions(name):
    """Import under failure, then a retried import without; and a failed
    import (scipy refused), then a retried import under failure."""

    def importing(_):
        importlib.import_module(name)

    def imports_afterwards(_):
        module = importlib.import_module(name)
        assert sys.modules[name] is module
        if hasattr(module, "Tarvex"):
            assert module.Tarvex(1, 100).Nout == 51
        else:
            framing = types.SimpleNamespace(NFT=50, Nstep=25)
            assert module.segments(100, 2, framing) == [(0, 75), (50, 100)]

    def failed_first():
        saved = sys.modules["scipy"]
        sys.modules["scipy"] = None
        try:
            importlib.import_module(name)
        except ImportError:
            pass
        else:
            raise AssertionError("import succeeded")
        sys.modules["scipy"] = saved

    return [Action("import", lambda: None, importing, imports_afterwards),
            Action("retried import", failed_first, importing, imports_afterwards)]


def actions(contender):
    """The actions of one contender: "tarvex", "morvane" or "pure"."""
    if contender == "pure":
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, "pure_estimator.py"), "w") as f:
            f.write(PURE_MODULE)
        with open(os.path.join(folder, "pure_welch_module.py"), "w") as f:
            f.write(PURE_WELCH_MODULE)
        sys.path.insert(0, folder)
        import pure_welch
        return (estimator_actions("tarvex", PURE["tarvex"]) +
                estimator_actions("morvane", PURE["morvane"]) +
                view_actions(pure_views) + import_actions("pure_estimator") +
                welch_actions(pure_welch.PyWelch, pure_welch.accumulate, pure_welch.segments) +
                channels_actions(pure_welch.PyWelchChannels) +
                [Action("welch " + a.name, a.setup, a.step, a.check)
                 for a in import_actions("pure_welch_module")])
    if contender not in sys.modules:
        found = import_actions(contender)
        if contender == "tarvex_welch":
            found = [Action("welch " + a.name, a.setup, a.step, a.check) for a in found]
        return found
    module = sys.modules[contender]
    if contender == "tarvex_welch":
        return (welch_actions(module.Welch, module.accumulate, module.segments) +
                channels_actions(module.WelchChannels))
    found = estimator_actions(contender, module.Tarvex)
    if contender == "tarvex":
        found += view_actions(tarvex_views)
    return found


# The interpreter's own faults under allocation failure --------------------
#
# Two faults of the interpreter (3.12 has the first, 3.13.0 both) corrupt
# memory after an allocation failure that the code run does not cause, so
# that a later, unrelated allocation crashes: in the baseline as much as in
# the modules, at points that move from run to run.
# Each probe runs in a forked child and looks for the fault's first trace,
# before it can crash.


def _lost_code_reference():
    """A MAKE_FUNCTION that fails releases the nested code object once too
    often (the crash at point 11 of an import: the code object of
    importlib's module-lock callback is freed while still in use)."""

    def outer():
        def inner(ref, name=None):
            pass
        return inner

    code = [c for c in outer.__code__.co_consts if hasattr(c, "co_code")][0]
    for point in range(4):
        before = sys.getrefcount(code)
        _testcapi.set_nomemory(point, point + 1)
        try:
            outer()
        except MemoryError:
            pass
        _testcapi.remove_mem_hooks()
        if sys.getrefcount(code) < before:
            return True
    return False


def _phantom_dict_entry():
    """A dict.setdefault (PyDict_SetDefaultRef, which PyType_Ready fills
    type dictionaries with) whose table cannot grow returns success and
    counts an entry it does not hold; the next growth of that dictionary
    reads past its table (the crashes inside PyType_Ready and type())."""
    value = object()
    for point in range(4):
        d = {str(i): i for i in range(5)}  # full: the next key grows the table
        _testcapi.set_nomemory(point, point + 1)
        try:
            d.setdefault("key", value)
        except BaseException:  # the fault shows as SystemError
            pass
        _testcapi.remove_mem_hooks()
        if len(d) != 5 + ("key" in d):
            return True  # the child exits before the dict is touched again
    return False


INTERPRETER_PROBES = [("a failed MAKE_FUNCTION frees the code object", _lost_code_reference),
                      ("a failed dict.setdefault leaves a phantom entry", _phantom_dict_entry)]


def interpreter_faults():
    """The descriptions of the probes that found their fault."""
    found = []
    for text, probe in INTERPRETER_PROBES:
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os._exit(1 if probe() else 0)
        _, status = os.waitpid(pid, 0)
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            found.append(text)
    return found


# One point of the sweep, in a forked child ----------------------------------


def shared_objects():
    objects = [numpy, numpy.zeros, numpy.float64, numpy.complex128, numpy.mean, numpy.fft,
               numpy.fft.rfftfreq, scipy.signal, scipy.signal.get_window]
    for name in ("tarvex", "morvane"):
        module = sys.modules.get(name)
        if module is not None:
            objects += [module, module.Tarvex, vars(module.Tarvex)["__init__"],
                        vars(module.Tarvex)["cross"], module.Tarvex.__init__.__defaults__]
    module = sys.modules.get("tarvex_welch")
    if module is not None:
        objects += [module, module.Welch, module.WelchChannels, numpy.asarray, numpy.empty, scipy.fft.rfft]
    return objects


def counters(tracked):
    gc.collect()
    found = [sys.getallocatedblocks()] + [sys.getrefcount(o) for o in tracked]
    if HAVE_TOTAL_REFCOUNT:
        found.append(sys.gettotalrefcount())
    return found


def failing_run(action, point):
    """Runs the action with allocation `point` failing: (exception type name
    or None, whether the failure was met)."""
    state = action.setup()
    outcome = None
    _testcapi.set_nomemory(point, point + 1)
    try:
        action.step(state)
    except BaseException as error:  # any type is a finding
        outcome = type(error)
        del error
    # The step made fewer than point + 1 allocations exactly when the
    # failure still waits: then one of the next point + 1 allocations fails.
    met = True
    try:
        for _ in range(point + 1):
            bytearray(64)
    except MemoryError:
        met = False
    _testcapi.remove_mem_hooks()
    return state, outcome.__name__ if met and outcome else None, met


def run_point(action, point, reps, always_count=False):
    result = {"exc": None, "met": True, "check": None, "leaks": []}
    tracked = shared_objects()
    state, result["exc"], result["met"] = failing_run(action, point)
    try:
        action.check(state)
    except BaseException as error:
        result["check"] = "%s: %s" % (type(error).__name__, error)
    del state
    if (not result["met"] and not always_count) or action.name.endswith("import"):
        return result
    # What warms up on the first failing runs is no leak, and neither is the
    # interpreter's free list of MemoryError objects (16 of them), filled
    # here before counting.
    errors = [MemoryError() for _ in range(32)]
    del errors
    for _ in range(2):
        state, _exc, _met = failing_run(action, point)
        del state
    before = counters(tracked)
    growth = None
    for _ in range(reps):
        state, _exc, _met = failing_run(action, point)
        del state
        after = counters(tracked)
        grew = [a > b for a, b in zip(after, before)]
        growth = grew if growth is None else [g and n for g, n in zip(growth, grew)]
        before = after
    labels = ["blocks"] + ["refs of %s" % getattr(o, "__name__", type(o).__name__)
                           for o in tracked] + (["total refs"] if HAVE_TOTAL_REFCOUNT else [])
    result["leaks"] = [label for label, g in zip(labels, growth) if g]
    return result


def sweep(action, reps, tail, limit=20000):
    """Every point of one action; returns the per-point results."""
    results = []
    quiet = 0
    point = 0
    while quiet < tail and point < limit:
        sys.stdout.flush()  # or a child's exit could write the parent's buffer again
        sys.stderr.flush()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            faulthandler.enable()  # a crash shows the child's Python stack on stderr
            try:
                payload = run_point(action, point, reps)
            except BaseException as error:
                import traceback
                payload = {"exc": None, "met": True, "check": None, "leaks": [],
                           "harness": "%s: %s %s" % (type(error).__name__, error,
                                                     traceback.format_exc()[-400:])}
            os.write(w, json.dumps(payload).encode())
            os.close(w)
            os._exit(0)
        os.close(w)
        data = b""
        while True:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            data += chunk
        os.close(r)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            result = {"crash": signals.Signals(os.WTERMSIG(status)).name, "met": True}
        else:
            result = json.loads(data.decode())
        result["point"] = point
        results.append(result)
        quiet = 0 if result.get("met") else quiet + 1
        point += 1
    return results


def summary(results):
    met = [r for r in results if r.get("met")]
    types = {}
    for r in met:
        if r.get("exc"):
            types[r["exc"]] = types.get(r["exc"], 0) + 1
    return {
        "points": len(met),
        "types": types,
        "crashes": [(r["point"], r["crash"]) for r in results if "crash" in r],
        "leaks": [(r["point"], r["leaks"]) for r in met if r.get("leaks")],
        "checks": [(r["point"], r["check"]) for r in met if r.get("check")],
        "harness": [(r["point"], r["harness"]) for r in met if r.get("harness")],
    }


def normal_outcome(action):
    state = action.setup()
    try:
        action.step(state)
    except Exception as error:
        return type(error).__name__
    return None


def run_contender(contender, reps, tail, only):
    if contender in MODULES:
        # The import actions first, each in a child of a process that has
        # not imported the module; then the module's own actions.
        found = {}
        for action in actions(contender):
            if only in action.name:
                found[action.name] = (normal_outcome_import(action), sweep(action, reps, tail))
        importlib.import_module(contender)
    else:
        found = {}
    for action in actions(contender):
        if only not in action.name or action.name in found:
            continue
        if contender == "pure" and action.name.endswith("import"):
            expected = normal_outcome_import(action)
        else:
            expected = normal_outcome(action)
        found[action.name] = (expected, sweep(action, reps, tail))
        print("  swept %s: %s, %d points" % (contender, action.name, len(found[action.name][1])),
              file=sys.stderr, flush=True)
    return found


def normal_outcome_import(action):
    """The outcome of an import action without failure, found in a child."""
    sys.stdout.flush()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            action.step(action.setup())
            outcome = None
        except BaseException as error:
            outcome = type(error).__name__
        os.write(w, json.dumps(outcome).encode())
        os._exit(0)
    os.close(w)
    data = os.read(r, 1000)
    os.close(r)
    os.waitpid(pid, 0)
    return json.loads(data.decode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="", help="run only the actions whose name has TEXT")
    parser.add_argument("--reps", type=int, default=4, help="failing runs per leak count")
    parser.add_argument("--tail", type=int, default=40,
                        help="points in a row without meeting the failure that end a sweep")
    parser.add_argument("--verbose", action="store_true", help="list every finding's points")
    args = parser.parse_args()

    print("CPython %s, NumPy %s; %s" % (sys.version.split()[0], numpy.__version__,
                                       "sys.gettotalrefcount counted" if HAVE_TOTAL_REFCOUNT
                                       else "release interpreter"))
    # The counters must see a deliberate leak, and nothing where none is.
    kept = []
    leaking = Action("self-test: leaks", lambda: None, lambda _: kept.append([object()]),
                     lambda _: None)
    clean = Action("self-test: clean", lambda: None, lambda _: [object()], lambda _: None)
    if not run_point(leaking, 10 ** 4, args.reps, True)["leaks"] or run_point(
            clean, 10 ** 4, args.reps, True)["leaks"]:
        print("self-test failed: the counters do not tell a leak from none")
        return 2

    baseline = {}
    for name, (expected, results) in run_contender("pure", args.reps, args.tail,
                                                   args.only).items():
        baseline[name] = (expected, summary(results))
    worse = 0
    header = "%-36s %-8s %7s %6s %6s %6s  %s" % ("action", "who", "points", "crash", "leak",
                                                "check", "exception types under failure")
    print(header)
    print("-" * len(header))
    for contender in MODULES:
        for name, (expected, results) in run_contender(contender, args.reps, args.tail,
                                                       args.only).items():
            mine = summary(results)
            base_expected, base = baseline.get(name, (None, None))
            extra = sorted(set(mine["types"]) - {expected} -
                           (set(base["types"]) - {base_expected} if base else set()))
            leaks_alone = mine["leaks"] and not (base and base["leaks"])
            # Where the baseline's sweep of the action crashes too, the
            # library both call may be what crashes (seen: SciPy's dispatch
            # of scipy.fft.rfft, NumPy 1.24's pickling of a dtype): shown,
            # with --verbose each point, and not held against the module.
            crashes_alone = mine["crashes"] and not (base and base["crashes"])
            bad = bool(crashes_alone or leaks_alone or mine["checks"] or mine["harness"]
                       or extra)
            worse += bad
            for who, s in ((contender, mine), ("baseline", base)):
                if s is None:
                    continue
                types = ", ".join("%s %d" % kv for kv in sorted(s["types"].items()))
                print("%-36s %-8s %7d %6d %6d %6d  %s" % (
                    name if who != "baseline" else "", who, s["points"], len(s["crashes"]),
                    len(s["leaks"]), len(s["checks"]), types))
            if bad:
                print("%-36s WORSE than the baseline: %s" % ("", "; ".join(filter(None, [
                    extra and "types the baseline does not give: " + ", ".join(extra),
                    crashes_alone and "crashes at %s" % mine["crashes"][:5],
                    leaks_alone and "leaks at %s" % mine["leaks"][:5],
                    mine["checks"] and "failed checks at %s" % mine["checks"][:3],
                    mine["harness"] and "harness errors at %s" % mine["harness"][:3],
                ]))))
            if args.verbose:
                for key in ("crashes", "leaks", "checks"):
                    for item in mine[key]:
                        print("%-36s   %s %s" % ("", key, item))
    print("\nactions worse than the baseline: %d" % worse)
    faults = interpreter_faults()
    if faults:
        print("this interpreter itself corrupts memory under allocation failure (%s): a crash\n"
              "may be its fault rather than the module's; see where the crashed child's stack\n"
              "points, and compare with the baseline's crashes" % "; ".join(faults))
    return 1 if worse else 0


if __name__ == "__main__":
    sys.exit(main())
