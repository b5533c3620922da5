"""Constructs a few estimators in both modules, prints their set-up as a
table and shows what `cross` returns for a pair of signals.  Where matplotlib
is installed it also saves a picture of the normalised windows and the bin
frequencies of a few window choices to out/windows.png."""

from pathlib import Path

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
    print()
    save_window_picture(PICTURE)


PICTURE = Path(__file__).resolve().parent.parent / "out" / "windows.png"
PICTURE_WINDOWS = ["hann", "box", ("kaiser", 8.0), "hamming"]


def save_window_picture(path, rbw=10, rate=1000):
    """Draws, for each window choice, the estimator's normalised window and
    its response over the first bin frequencies `f`."""
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no picture (scripts/picture.sh installs it)")
        return
    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, (left, right) = pyplot.subplots(1, 2, figsize=(11, 4.2))
    shown_bins = 6
    for choice in PICTURE_WINDOWS:
        est = tarvex.Tarvex(rbw, rate, choice)
        # "box" stores the int 1: a flat window of NFT samples.
        window = numpy.broadcast_to(est.window, (est.NFT,)).astype(float)
        label = choice if isinstance(choice, str) else "%s, %g" % choice
        left.plot(numpy.arange(est.NFT), window, label=label)
        # The window's response, finely sampled around the first bins.
        pad = 32
        fine = numpy.fft.rfftfreq(pad * est.NFT, 1.0 / est.rate)
        response = numpy.abs(numpy.fft.rfft(window, pad * est.NFT)) / window.sum()
        keep = fine <= est.f[shown_bins]
        db = 20 * numpy.log10(numpy.maximum(response[keep], 1e-6))
        right.plot(fine[keep], db, label=label)
    left.set(title="window (normalised to mean 1), NFT = %d" % est.NFT,
             xlabel="sample index n (0 to NFT - 1)", ylabel="w[n] (dimensionless, mean 1)")
    left.axhline(1.0, color="grey", linewidth=0.6, linestyle=":")
    left.legend(loc="upper right", fontsize="small")
    right.set(title="window response; grid at the bin frequencies f",
              ylabel="|W(f)| in dB relative to |W(0)|",
              xlabel="frequency f in Hz (rate %g samples/s, rbw %g Hz: bins %g Hz apart)"
              % (rate, rbw, est.f[1]),
              ylim=(-100, 5))
    right.set_xticks(est.f[:shown_bins + 1])
    right.grid(axis="x", linewidth=0.5)
    right.legend(loc="upper right", fontsize="small")
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    pyplot.close(figure)
    print("window picture saved to %s" % path)


if __name__ == "__main__":
    main()
