"""Leak check: drives every path of both modules many times and shows that
nothing grows.

    python tools/leakcheck.py [--rounds R] [--per-round N] [--only TEXT]

Each path (tools/leak_paths.py) is first run once and its outcome checked:
the exception type, its text where the module makes it, and the line of the
module's own traceback entry, or the checked result of a success.  Then it
is run `warm-up` times, and `rounds` times `per-round` more, with these
counters taken around each round:

- refs: sys.gettotalrefcount(), the interpreter's count of all references
  (a debug interpreter only);
- blocks: sys.getallocatedblocks(), the memory blocks the interpreter holds;
- tracked: the summed reference counts of the path's inputs and of the
  objects every path passes through the module (numpy, its functions and
  types, the window factory, the class and its methods, the defaults);
- traced: the bytes that tracemalloc traces: every allocation of the
  interpreter's three allocators, the raw one (PyMem_RawMalloc, where the
  module keeps its numbers) included, and NumPy's array data.  Always on,
  with a debug interpreter too: no other counter sees raw memory.

A counter leaks on a path when it grew in every round (memory counters: by
more than their noise, see PER_CALL): a call that loses a reference, an
export or a block loses it every time, while caches that warm up do so
once.  The printed figure is the counter's net change over all rounds, less
that of an empty call measured the same way.  Where NumPy or SciPy change a
counter by themselves (LIBRARY_DRIFT in leak_paths.py), the same library
work called directly is measured too and subtracted instead, and its own
figure is shown beside the path's.

Before the paths, a self-test makes sure that the counters see three
deliberate leaks: an object kept, a reference taken, raw memory never
freed.  One line is printed per path; the last line counts the paths with
leaks and the paths that did not end as expected.  The exit
status is 0 only when both are 0.
"""

import argparse
import ctypes
import gc
import os
import sys
import tracemalloc

import numpy
import scipy.signal

import morvane
import tarvex

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import leak_paths_welch  # noqa: E402
from leak_paths import MISSING, all_paths  # noqa: E402

HAVE_TOTAL_REFCOUNT = hasattr(sys, "gettotalrefcount")


def shared_objects(module):
    """Objects that (nearly) every call borrows and must give back."""
    if module is leak_paths_welch.module:
        return leak_paths_welch.shared_objects()
    T = module.Tarvex
    return [numpy, numpy.zeros, numpy.mean, numpy.fft, numpy.fft.rfftfreq, numpy.float64,
            numpy.complex128, scipy.signal, scipy.signal.get_window, T, T.__init__, T.cross,
            T.__init__.__defaults__, module.__dict__, RuntimeError, None, True, False]


class Counters:
    """The counters of one path: `tracked` are the objects whose reference
    counts are summed; `traced` whether tracemalloc runs."""

    def __init__(self, tracked, traced):
        self.tracked = tracked
        self.traced = traced

    def take(self):
        gc.collect()
        refs = sys.gettotalrefcount() if HAVE_TOTAL_REFCOUNT else 0
        blocks = sys.getallocatedblocks()
        tracked = sum(sys.getrefcount(o) for o in self.tracked)
        traced = tracemalloc.get_traced_memory()[0] if self.traced else 0
        return (refs, blocks, tracked, traced)


NAMES = ("refs", "blocks", "tracked", "traced")


def shown(figures, traced):
    """The figures of the counters that this run takes, as text."""
    taken = (HAVE_TOTAL_REFCOUNT, True, True, traced)
    return "  ".join("%s %+d" % (n, f) for n, f, on in zip(NAMES, figures, taken) if on)


def loop(call, catch, n):
    for _ in range(n):
        try:
            call()
        except catch:
            pass


def measure(call, catch, counters, warm_up, rounds, per_round):
    loop(call, catch, warm_up)
    deltas = []
    for _ in range(rounds):
        before = counters.take()
        loop(call, catch, per_round)
        after = counters.take()
        deltas.append(tuple(a - b for a, b in zip(after, before)))
    return deltas


class Bound:
    """Binds a path's stand-ins in the module namespace for its duration."""

    def __init__(self, module, bind):
        self.ns = module.__dict__
        self.bind = bind
        self.saved = {}

    def __enter__(self):
        for name, value in self.bind.items():
            self.saved[name] = self.ns.get(name, MISSING)
            if value is MISSING:
                self.ns.pop(name, None)
            else:
                self.ns[name] = value

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            if value is MISSING:
                self.ns.pop(name, None)
            else:
                self.ns[name] = value


def module_entry(tb, function):
    """The line of the traceback entry named `function`, or None."""
    while tb is not None:
        if tb.tb_frame.f_code.co_name == function:
            return tb.tb_lineno
        tb = tb.tb_next
    return None


def check_outcome(path):
    """Runs the path once; returns a complaint, or None if it ended as it must."""
    try:
        result = path.call()
    except BaseException as exc:
        if path.raises is None or not isinstance(exc, path.raises):
            return "raised %s: %s" % (type(exc).__name__, exc)
        if path.text is not None and str(exc) != path.text:
            return "text %r, expected %r" % (str(exc), path.text)
        if path.method is not None:
            line = module_entry(exc.__traceback__, path.method)
            if line != path.line:
                return "entry %s at line %s, expected line %s" % (path.method, line, path.line)
        return None
    if path.raises is not None:
        return "returned, expected %s" % path.raises.__name__
    if path.check is not None:
        try:
            path.check(result)
        except AssertionError as exc:
            return "wrong result: %s" % (exc,)
    return None


# The least growth per call, in every round, that counts as a leak: a lost
# reference shows exactly, while memory counters move a little on their own
# (caches, free lists), so a leak there must be of at least one block every
# second call, or of 8 bytes each call.
PER_CALL = {"refs": 0, "blocks": 0.5, "tracked": 0, "traced": 8}


def leaking(deltas, per_round):
    """The counters that grew by more than their noise in every round."""
    return [name for i, name in enumerate(NAMES)
            if all(d[i] > PER_CALL[name] * per_round for d in deltas)]


def net(deltas, control):
    return [sum(d[i] for d in deltas) - sum(c[i] for c in control) for i in range(len(NAMES))]


def less(deltas, control):
    """Round by round, what `deltas` changed beyond `control`."""
    return [tuple(a - b for a, b in zip(d, c)) for d, c in zip(deltas, control)]


def self_test(control, traced, args):
    """The check must see a leak: a call that keeps each new object it makes,
    one that takes a reference to an object that every path tracks, and one
    that takes raw memory (PyMem_RawMalloc) and never frees it."""
    kept = []
    shared = numpy.zeros
    incref, decref = ctypes.pythonapi.Py_IncRef, ctypes.pythonapi.Py_DecRef
    for f in (incref, decref):
        f.argtypes = [ctypes.py_object]
        f.restype = None
    raw_malloc, raw_free = ctypes.pythonapi.PyMem_RawMalloc, ctypes.pythonapi.PyMem_RawFree
    raw_malloc.argtypes, raw_malloc.restype = [ctypes.c_size_t], ctypes.c_void_p
    raw_free.argtypes, raw_free.restype = [ctypes.c_void_p], None
    # The pointers go into room made beforehand: only the raw memory grows.
    raw = (ctypes.c_void_p * (args.rounds * args.per_round + 1))()
    taken = [0]

    def take_raw():
        raw[taken[0]] = raw_malloc(256)
        taken[0] += 1

    seen = True
    for label, call in (("keeps a new object", lambda: kept.append(object())),
                        ("takes a reference to numpy.zeros", lambda: incref(shared)),
                        ("takes raw memory it never frees", take_raw)):
        before = sys.getrefcount(shared)
        deltas = measure(call, (), Counters([shared], traced), 0, args.rounds, args.per_round)
        grew = leaking(less(deltas, control), args.per_round)
        print("self-test: a call that %s is %s"
              % (label, "seen (%s)" % ", ".join(grew) if grew else "NOT SEEN"))
        seen = seen and bool(grew)
        for _ in range(sys.getrefcount(shared) - before):
            decref(shared)
        del kept[:]
        for i in range(taken[0]):
            raw_free(raw[i])
        taken[0] = 0
    return seen


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--per-round", type=int, default=200)
    parser.add_argument("--warm-up", type=int, default=50)
    parser.add_argument("--only", default=None,
                        help="drive only the paths whose module and name hold this text")
    args = parser.parse_args(argv)

    traced = True
    tracemalloc.start()
    iterations = args.rounds * args.per_round
    taken = [n for n, on in zip(NAMES, (HAVE_TOTAL_REFCOUNT, True, True, traced)) if on]
    print("interpreter %s%s; %d iterations per path after %d warm-up; counters: %s"
          % (sys.version.split()[0], " (debug)" if HAVE_TOTAL_REFCOUNT else "", iterations,
             args.warm_up, ", ".join(taken)))
    sys.stdout.flush()

    control = measure(lambda: None, (), Counters([], traced), args.warm_up, args.rounds,
                      args.per_round)
    if not self_test(control, traced, args):
        return 1
    driven = leaks = wrong = 0
    for module in (tarvex, morvane, leak_paths_welch.module):
        for path in leak_paths_welch.paths_of(module, all_paths):
            if args.only and args.only not in "%s %s" % (module.__name__, path.name):
                continue
            driven += 1
            with Bound(module, path.bind):
                complaint = check_outcome(path)
                catch = path.raises if path.raises is not None else ()
                counters = Counters(list(path.tracked) + shared_objects(module), traced)
                deltas = measure(path.call, catch, counters, args.warm_up, args.rounds,
                                 args.per_round)
                baseline = control
                if path.library is not None:
                    baseline = measure(path.library, (), counters, args.warm_up, args.rounds,
                                       args.per_round)
            grew = leaking(less(deltas, baseline), args.per_round)
            verdict = "ok"
            if grew:
                leaks += 1
                verdict = "LEAK (" + ", ".join(grew) + ")"
            if path.library is not None:
                verdict += " (less NumPy/SciPy's own: %s)" % shown(net(baseline, control),
                                                                   traced)
            if complaint:
                wrong += 1
                verdict += "; WRONG OUTCOME: " + complaint
            print("%-8s %-62s %6d  %s  %s" % (module.__name__, path.name, iterations,
                                              shown(net(deltas, baseline), traced), verdict))
            sys.stdout.flush()
    print("%d paths driven, %d iterations each: %d paths with leaks, %d with a wrong outcome"
          % (driven, iterations, leaks, wrong))
    return 0 if leaks == 0 and wrong == 0 and driven > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
