"""Constructs a few estimators in both modules, prints their set-up as a
table and shows what `cross` returns for a pair of signals."""

import numpy

import morvane
import tarvex

CASES = [
    ((1, 1000), {}),
    ((3, 1000, "box"), {}),
    ((0.5, 48000, ("kaiser", 8.0)), {}),
    ((10, 44100), {"ftstep": 0.25}),
]


def describe_window(window):
    if isinstance(window, int):
        return "int %d (box)" % window
    return "%d samples, mean %.3f, max %.3f" % (len(window), window.mean(), window.max())


def main():
    header = "%-32s %7s %7s %6s %6s  %-36s %s" % (
        "Tarvex(...)", "rate", "NFT", "Nout", "Nstep", "window", "f (first, step, last)")
    print(header)
    print("-" * len(header))
    for args, kwargs in CASES:
        est = tarvex.Tarvex(*args, **kwargs)
        call = ", ".join([repr(a) for a in args] + ["%s=%r" % kv for kv in kwargs.items()])
        f = est.f
        print("%-32s %7s %7d %6d %6d  %-36s %.3f, %.3f, %.3f" % (
            call, est.rate, est.NFT, est.Nout, est.Nstep, describe_window(est.window),
            f[0], f[1] - f[0], f[-1]))

    x = numpy.random.default_rng(0).standard_normal(4096)
    y = numpy.roll(x, 3)
    print()
    est = tarvex.Tarvex(1, 1000)
    XX, YY, XY = est.cross(x, y)
    print("tarvex.Tarvex(1, 1000).cross(x, y):")
    for name, view in zip(("XX", "YY", "XY"), (XX, YY, XY)):
        print("  %s: %r, len %d, itemsize %d, all zero: %s" % (
            name, view, len(view), view.itemsize, not numpy.asarray(view).any()))
    est = morvane.Tarvex(1, 1000)
    XX, YY, XY = est.cross(x, y)
    print("morvane.Tarvex(1, 1000).cross(x, y):")
    for name, array in zip(("XX", "YY", "XY"), (XX, YY, XY)):
        print("  %s: %s array of shape %s, all zero: %s" % (
            name, array.dtype, array.shape, not array.any()))
    try:
        est.cross(x, x.astype(numpy.float32))
    except RuntimeError as error:
        print("morvane with float64 against float32: RuntimeError: %s" % error)


if __name__ == "__main__":
    main()
