"""Per-call cost of the two modules against the library floor and against a
pure-Python class that does the same steps, and how it grows with size.

Contenders of every case, run in one process and interleaved round by round
(in a fresh random order each round) so that drift of the machine falls on
all of them alike:

  ext    the extension: `Tarvex(...)` or `est.cross(X, Y)` in tarvex / morvane;
  floor  the NumPy/SciPy calls the method has to make, with the same
         arguments, written out directly the way the method must make them:
         each callable fetched through the module global at each use
         (`numpy.zeros(nout, dtype=numpy.float64)`, `signal.get_window(...)`);
  bare   the same calls on callables and dtypes fetched once beforehand: the
         cost of the library calls alone, for reference;
  pure   the pure-Python classes below, which a user would write instead
         (for morvane's cross also "pure+views", which in addition binds and
         releases a view over each array as the module does);
  base   with --baseline DIR, the modules as built in DIR (an older build),
         for before/after figures in one run.

Each timed batch is a compiled loop over one statement (as timeit does), with
the collector off; each loop has first been entered often enough for the
interpreter's global-lookup cache to be active, so Python code runs as it
does when warm.  A round times one batch of every contender; medians are over
rounds, and a ratio is the median over rounds of the per-round ratio.

    python benchmarks/bench.py [--rounds N] [--quick] [--out DIR] [--no-plot]
                               [--baseline DIR] [--only-fixed]
"""

import argparse
import gc
import glob
import importlib.util
import itertools
import os
import platform
import random
import statistics
import sys
import time
import tracemalloc

import numpy
import scipy
from scipy import signal

import morvane
import tarvex

MODULES = {"tarvex": tarvex, "morvane": morvane}
BASELINE = {}  # the same modules from another build, with --baseline


def load_build(directory):
    """tarvex and morvane as built in `directory`, beside the installed ones."""
    loaded = {}
    for name in ("tarvex", "morvane"):
        paths = glob.glob(os.path.join(directory, name + ".*.so"))
        if not paths:
            raise SystemExit("no %s module in %s" % (name, directory))
        spec = importlib.util.spec_from_file_location(name, paths[0])
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        loaded[name] = module
    return loaded
from pure import PURE, PyTarvex, PyTarvexChecked  # noqa: E402

# Timed loops ----------------------------------------------------------------

LOOP = """
def _loop(_n, {params}):
    _it = _repeat(None, _n)
    _t0 = _clock()
    for _ in _it:
{body}
    return _clock() - _t0
"""

# CPython 3.8 turns on a code object's global-lookup cache once the code has
# been entered 1024 times.
WARM_ENTRIES = 1100


class Contender:
    def __init__(self, name, stmt, **local):
        self.name = name
        self.stmt = stmt
        body = "\n".join("        " + line for line in stmt.strip().splitlines())
        ns = {"_repeat": itertools.repeat, "_clock": time.perf_counter_ns,
              "numpy": numpy, "signal": signal}
        exec(LOOP.format(params=", ".join(local), body=body), ns)
        self._loop = ns["_loop"]
        self._args = tuple(local.values())
        for _ in range(WARM_ENTRIES):
            self._loop(0, *self._args)

    def run(self, n):
        """Nanoseconds per call over a batch of `n` calls."""
        return self._loop(n, *self._args) / n


def construction_contenders(window, nft, modules=("tarvex", "morvane"), with_base=False):
    rbw, rate = 1, nft
    local = dict(rbw=rbw, rate=rate, window=window, nft=nft)
    ext = [Contender("ext " + m, "e = Tarvex(rbw, rate, window)",
                     Tarvex=MODULES[m].Tarvex, rbw=rbw, rate=rate, window=window)
           for m in modules]
    ext += [Contender("base " + m, "e = Tarvex(rbw, rate, window)",
                      Tarvex=BASELINE[m].Tarvex, rbw=rbw, rate=rate, window=window)
            for m in modules if with_base and m in BASELINE]
    if window == "box":
        floor = "f = numpy.fft.rfftfreq(nft, 1.0 / rate)"
        bare = "f = rfftfreq(nft, 1.0 / rate)"
    else:
        floor = """
w = signal.get_window(window, nft)
w = w / numpy.mean(w)
f = numpy.fft.rfftfreq(nft, 1.0 / rate)
"""
        bare = """
w = get_window(window, nft)
w = w / mean(w)
f = rfftfreq(nft, 1.0 / rate)
"""
    return ext + [
        Contender("floor", floor, **local),
        Contender("bare", bare, get_window=signal.get_window, mean=numpy.mean,
                  rfftfreq=numpy.fft.rfftfreq, **local),
        Contender("pure", "e = PyTarvex(rbw, rate, window)", PyTarvex=PyTarvex,
                  rbw=rbw, rate=rate, window=window),
    ]


def estimator_for(cls, nout):
    """An estimator with `Nout` == nout, made as a caller would."""
    nft = 2 * (nout - 1) if nout > 1 else 1
    est = cls(1, nft, "box")
    assert est.Nout == nout
    return est


def signals():
    return numpy.zeros(1000), numpy.zeros(1000)


def cross_contenders(module, nout, with_base=False):
    X, Y = signals()
    est = estimator_for(MODULES[module].Tarvex, nout)
    pure = estimator_for(PURE[module], nout)
    check = "X.dtype != Y.dtype" if module == "morvane" else "False"
    floor = """
if {check}:
    raise RuntimeError
a = numpy.zeros(nout, dtype=numpy.float64)
b = numpy.zeros(nout, dtype=numpy.float64)
c = numpy.zeros(nout, dtype=numpy.complex128)
""".format(check=check)
    bare = """
if {check}:
    raise RuntimeError
a = zeros(nout, dtype=float64)
b = zeros(nout, dtype=float64)
c = zeros(nout, dtype=complex128)
""".format(check=check)
    base = []
    if with_base and module in BASELINE:
        base = [Contender("base " + module, "r = est.cross(X, Y)",
                          est=estimator_for(BASELINE[module].Tarvex, nout), X=X, Y=Y)]
    if with_base and module == "morvane":
        base.append(Contender("pure+views", "r = est.cross(X, Y)",
                              est=estimator_for(PyTarvexChecked, nout), X=X, Y=Y))
    return base + [
        Contender("ext " + module, "r = est.cross(X, Y)", est=est, X=X, Y=Y),
        Contender("floor", floor, nout=nout, X=X, Y=Y),
        Contender("bare", bare, zeros=numpy.zeros, float64=numpy.float64,
                  complex128=numpy.complex128, nout=nout, X=X, Y=Y),
        Contender("pure", "r = est.cross(X, Y)", est=pure, X=X, Y=Y),
    ]


def measure(contenders, rounds, batch_seconds, rng):
    """Medians (ns per call) and per-round samples for each contender."""
    # warm the pure-Python methods and the libraries, then size the batches
    single = {}
    for c in contenders:
        c.run(1)
        t0 = time.perf_counter()
        c.run(1)
        single[c.name] = time.perf_counter() - t0
    slowest = max(single.values())
    n = max(1, int(batch_seconds / max(slowest, 1e-9)))
    for c in contenders:
        c.run(min(n, 200))
    samples = {c.name: [] for c in contenders}
    order = list(contenders)
    gc.collect()
    gc.disable()
    try:
        for _ in range(rounds):
            rng.shuffle(order)
            for c in order:
                samples[c.name].append(c.run(n))
    finally:
        gc.enable()
    return samples, n


def median(values):
    return statistics.median(values)


def paired_ratio(samples, a, b):
    return median([x / y for x, y in zip(samples[a], samples[b])])


# Memory ---------------------------------------------------------------------


def peak_above_start(call):
    """Peak traced memory while `call` runs, above what was traced before."""
    gc.collect()
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        result = call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del result
    return peak - start


def cross_memory(nout):
    X, Y = signals()
    rows = []
    arrays_bytes = nout * (8 + 8 + 16)
    for module in ("tarvex", "morvane"):
        est = estimator_for(MODULES[module].Tarvex, nout)
        pure = estimator_for(PURE[module], nout)
        for label, call in (("ext " + module, lambda est=est: est.cross(X, Y)),
                            ("pure " + module, lambda pure=pure: pure.cross(X, Y))):
            peak = peak_above_start(call)
            rows.append((label, peak, peak / arrays_bytes))
        del est, pure
    return arrays_bytes, rows


# Report ---------------------------------------------------------------------

# The per-call cases print their ratios and no verdict.  Construction and
# `cross` store and read their attributes through ordinary attribute access
# on a class made by `type`, as the pure class does, so neither can come
# nearer the floor than that access allows; "pure/floor" shows how near the
# pure class comes.  The one target is the memory of a large `cross`.
MEMORY_LIMIT = 1.05  # peak traced memory of one large cross / its three arrays


def verdict(value, comparison, limit):
    ok = value <= limit if comparison == "<=" else value >= limit
    return "%s %s %.2f %s" % ("", comparison, limit, "ok" if ok else "MISSED")


def us(ns):
    return "%9.3f" % (ns / 1000.0)


def headline(args, rng):
    print("Cases at NFT 1000 / Nout 501 (microseconds per call, medians of %d rounds)"
          % args.rounds)
    header = "%-34s %9s %9s %9s %9s  %9s %9s %9s %10s  %s" % (
        "case / contender", "ext", "floor", "bare", "pure",
        "ext/floor", "pure/ext", "ext/bare", "pure/floor", "other ratios")
    print(header)
    print("-" * len(header))
    cases = [("construction box", construction_contenders("box", 1000, with_base=True)),
             ("construction hann", construction_contenders("hann", 1000, with_base=True)),
             ("construction ('kaiser', 8.0)",
              construction_contenders(("kaiser", 8.0), 1000, with_base=True))]
    cases += [("cross " + m, cross_contenders(m, 501, with_base=True))
              for m in ("tarvex", "morvane")]
    for title, contenders in cases:
        samples, n = measure(contenders, args.rounds, args.batch, rng)
        exts = [c.name for c in contenders if c.name.startswith("ext")]
        for ext in exts:
            ratios = {"ext/floor": paired_ratio(samples, ext, "floor"),
                      "pure/ext": paired_ratio(samples, "pure", ext),
                      "ext/bare": paired_ratio(samples, ext, "bare"),
                      "pure/floor": paired_ratio(samples, "pure", "floor")}
            checks = []
            label = title if len(exts) == 1 else "%s, %s" % (title, ext[4:])
            base = "base" + ext[3:]
            if "pure+views" in samples:
                checks.append("pure+views/ext %.3f (pure+views %.3f us)" % (
                    paired_ratio(samples, "pure+views", ext), median(samples["pure+views"]) / 1e3))
            if base in samples:
                checks.append("ext/base %.3f (base %.3f us)" % (
                    paired_ratio(samples, ext, base), median(samples[base]) / 1e3))
            print("%-34s %s %s %s %s  %9.3f %9.3f %9.3f %10.3f  %s" % (
                label, us(median(samples[ext])), us(median(samples["floor"])),
                us(median(samples["bare"])), us(median(samples["pure"])),
                ratios["ext/floor"], ratios["pure/ext"], ratios["ext/bare"],
                ratios["pure/floor"], "; ".join(checks)))
        print("%-34s batches of %d calls" % ("", n))


def sweep(title, sizes, make, args, rng):
    print()
    print(title)
    header = "%-10s %-8s %12s %12s %12s %12s  %9s %9s" % (
        "size", "module", "ext us", "floor us", "bare us", "pure us", "ext/floor", "pure/ext")
    print(header)
    print("-" * len(header))
    rows = []
    for size in sizes:
        for module, contenders in make(size):
            samples, _ = measure(contenders, args.sweep_rounds, args.batch, rng)
            ext = contenders[0].name
            row = dict(size=size, module=module,
                       **{k: median(samples[name]) for k, name in
                          (("ext", ext), ("floor", "floor"), ("bare", "bare"),
                           ("pure", "pure"))})
            rows.append(row)
            print("%-10d %-8s %12.3f %12.3f %12.3f %12.3f  %9.3f %9.3f" % (
                size, module, row["ext"] / 1e3, row["floor"] / 1e3, row["bare"] / 1e3,
                row["pure"] / 1e3, paired_ratio(samples, ext, "floor"),
                paired_ratio(samples, "pure", ext)))
            del contenders, samples
    return rows


def plot(construction, cross, out_dir):
    try:
        import matplotlib
    except ImportError:
        print("\nmatplotlib is not installed: no plot written")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(12, 5))
    panels = ((axes[0], construction, "construction, window 'hann'", "NFT"),
              (axes[1], cross, "cross", "Nout"))
    for ax, rows, title, xlabel in panels:
        for module in sorted({r["module"] for r in rows}):
            mine = [r for r in rows if r["module"] == module]
            sizes = [r["size"] for r in mine]
            ax.loglog(sizes, [r["ext"] / 1e3 for r in mine], "o-", label="ext " + module)
            ax.loglog(sizes, [r["floor"] / 1e3 for r in mine], "x--", label="floor (%s)" % module)
        ax.set_title(title)
        ax.set_xlabel(xlabel)
        ax.set_ylabel("microseconds per call")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.tight_layout()
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "bench.png")
    fig.savefig(path, dpi=100)
    print("\nplot written to %s" % os.path.abspath(path))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=41, help="rounds of the fixed-size cases")
    parser.add_argument("--sweep-rounds", type=int, default=7, help="rounds of each sweep size")
    parser.add_argument("--batch", type=float, default=0.02,
                        help="seconds that the slowest contender's batch should take")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, shorter sweeps")
    parser.add_argument("--out", default=os.path.join(root, "out"), help="directory of the plot")
    parser.add_argument("--no-plot", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--baseline", metavar="DIR",
                        help="also time the modules built in DIR (as 'base') in the fixed cases")
    parser.add_argument("--only-fixed", action="store_true", help="skip the sweeps and memory")
    args = parser.parse_args()
    if args.baseline:
        BASELINE.update(load_build(args.baseline))
    construction_sizes = [4 ** k for k in range(2, 12)]   # 16 .. 2**22
    cross_sizes = [10 ** k for k in range(0, 8)]           # 1 .. 10**7
    if args.quick:
        args.rounds, args.sweep_rounds, args.batch = 11, 3, 0.01
        construction_sizes = construction_sizes[::3]
        cross_sizes = cross_sizes[::2] + [cross_sizes[-1]]
    rng = random.Random(args.seed)

    print("CPython %s, NumPy %s, SciPy %s, %s; %d cores (nproc), %d usable"
          % (platform.python_version(), numpy.__version__, scipy.__version__,
             platform.machine(), os.cpu_count(), len(os.sched_getaffinity(0))))
    print("ext: the module; floor: the library calls as the method must make them (callables"
          " fetched\nthrough the module globals at each use); bare: the same calls on callables"
          " fetched once;\npure: the pure-Python class of this file.  Ratios: medians of per-round"
          " ratios.")
    print()
    headline(args, rng)
    if args.only_fixed:
        print("\n(--only-fixed: the memory target is not measured)")
        return 0

    construction = sweep(
        "Construction, window 'hann', NFT from 16 to 2**22 (medians of %d rounds)"
        % args.sweep_rounds, construction_sizes,
        lambda size: [("tarvex", construction_contenders("hann", size, modules=("tarvex",)))],
        args, rng)
    cross = sweep(
        "cross, Nout from 1 to 10**7 (medians of %d rounds)" % args.sweep_rounds, cross_sizes,
        lambda size: [(m, cross_contenders(m, size)) for m in ("tarvex", "morvane")], args, rng)
    print("(arrays of about 128 KiB to 32 MiB come from glibc's heap, not fresh mappings, once a\n"
          " mapping of their size has been freed, and are then zeroed by hand: the bump near 10**6)")

    nout = cross_sizes[-1]
    arrays_bytes, rows = cross_memory(nout)
    print()
    print("Peak traced memory of one cross call at Nout %d, above the traced memory before it"
          % nout)
    print("(the three arrays XX, YY, XY take %d bytes)" % arrays_bytes)
    missed = 0
    for label, peak, ratio in rows:
        line = "%-16s %12d bytes  %6.3f x the arrays" % (label, peak, ratio)
        if label.startswith("ext"):
            text = verdict(ratio, "<=", MEMORY_LIMIT)
            missed += text.endswith("MISSED")
            line += "  peak/arrays" + text
        print(line)

    if not args.no_plot:
        plot(construction, cross, args.out)
    print("\ntargets missed: %d" % missed)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
