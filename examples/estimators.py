"""Constructs a few estimators in both modules, prints their set-up as a
table, shows what `cross` returns for a pair of signals and fills those
accumulators with `tarvex_welch.accumulate`.  Where matplotlib is installed
it also saves a picture of the normalised windows and the bin frequencies of
a few window choices to out/windows.png, and one of the cross-spectrum (its
magnitude in V²/Hz, its phase where the signals are coherent) and the
coherence of two related noise signals, with their relative difference from
SciPy's estimates, to out/csd.png."""

from pathlib import Path

import numpy

import morvane
import tarvex
import tarvex_welch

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
    fill_accumulators(x, y)
    save_window_picture(PICTURE)
    save_csd_picture(CSD_PICTURE)


def fill_accumulators(x, y):
    """Fills the accumulators that `cross` returned, by Welch's method."""
    for module in (tarvex, morvane):
        est = module.Tarvex(100, 1000)  # NFT 10, Nstep 5
        XX, YY, XY = est.cross(x, y)
        added = tarvex_welch.accumulate(est, x, y, XX, YY, XY)
        print("%s.Tarvex(100, 1000).cross(x, y), filled by tarvex_welch.accumulate: %d frames"
              % (module.__name__, added))
        with numpy.printoptions(precision=1, suppress=True, linewidth=100):
            print("  XX:", numpy.asarray(XX))
            print("  |XY|:", numpy.abs(numpy.asarray(XY)))
    print()


def related_noise(n, rate, seed=0):
    """White noise x, and y: x through a band-pass filter, delayed, plus noise."""
    from scipy import signal
    rng = numpy.random.default_rng(seed)
    x = rng.standard_normal(n)
    b, a = signal.butter(4, [50, 200], btype="bandpass", fs=rate)
    y = numpy.roll(signal.lfilter(b, a, x), 4) + 0.3 * rng.standard_normal(n)
    return x, y


def save_csd_picture(path, n=200_000, rate=1000):
    """Streams two related noise signals (in volts) in chunks through a Welch
    accumulator and draws |Pxy|, its phase where the two are coherent, the
    coherence, and how far each estimate is from SciPy's."""
    try:
        import matplotlib
    except ImportError:
        return
    matplotlib.use("Agg")
    from matplotlib import pyplot
    from scipy import signal

    est = tarvex.Tarvex(4, rate)  # NFT 250, Nstep 125, "hann"
    x, y = related_noise(n, rate)
    w = tarvex_welch.Welch(est)
    for start in range(0, n, 10_000):
        w.feed(x[start:start + 10_000], y[start:start + 10_000])
    f, pxy = w.csd()
    _, cxy = w.coherence()
    common = dict(fs=est.rate, window=est.window, nperseg=est.NFT, noverlap=est.NFT - est.Nstep)
    _, ref_pxy = signal.csd(x, y, **common)
    _, ref_cxy = signal.coherence(x, y, **common)
    csd_difference = abs(pxy - ref_pxy) / abs(ref_pxy).max()
    coherence_difference = abs(cxy - ref_cxy) / abs(ref_cxy).max()
    print("Welch(Tarvex(4, %d)) over %d samples in chunks: %d frames; largest relative "
          "difference from scipy.signal.csd %.1e" % (rate, n, w.frames, csd_difference.max()))

    # The phase of Pxy means something only where the signals are coherent.
    coherent = cxy >= 0.1
    figure, (top, phase, middle, bottom) = pyplot.subplots(4, 1, figsize=(8, 10), sharex=True)
    top.semilogy(f, abs(pxy), color="tab:blue")
    top.set(title="cross spectral density of x and y, in volts\n(y: x band-passed 50-200 Hz, "
                  "delayed 4 samples, plus noise)", ylabel="|Pxy| (V\u00b2/Hz)")
    phase.plot(f, numpy.where(coherent, numpy.angle(pxy), numpy.nan), color="tab:blue")
    phase.set(ylabel="phase of Pxy (rad)\nwhere coherence \u2265 0.1", ylim=(-3.3, 3.3))
    middle.plot(f, cxy, color="tab:blue")
    middle.set(ylabel="coherence Cxy\n(dimensionless)", ylim=(0, 1.05))
    # SciPy's estimates would lie exactly on ours: show how far they are.
    floor = 1e-17  # where equal bins are drawn
    bottom.semilogy(f, numpy.maximum(csd_difference, floor), ".", markersize=3,
                    label="|Pxy - scipy.signal.csd| / max |scipy|")
    bottom.semilogy(f, numpy.maximum(coherence_difference, floor), ".", markersize=3,
                    label="|Cxy - scipy.signal.coherence| / max scipy")
    bottom.set(ylabel="relative difference\nfrom SciPy (0 at 1e-17)", xlabel="frequency (Hz)",
               ylim=(3e-18, 1e-11))
    bottom.legend(loc="upper right", fontsize="small")
    for ax in (top, phase, middle, bottom):
        ax.grid(linewidth=0.4)
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    pyplot.close(figure)
    print("cross-spectrum picture saved to %s" % path)


PICTURE = Path(__file__).resolve().parent.parent / "out" / "windows.png"
CSD_PICTURE = PICTURE.parent / "csd.png"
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
