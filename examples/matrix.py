"""The cross-spectral matrix of a simulated 16-channel array: the coherence
of every pair at one frequency as a heat map, and |P_ij| of a few pairs,
saved to out/matrix.png.

Channels 0-7 share a 50 Hz source (at falling strength) in noise; channels
8-15 share a 120 Hz source; every channel has its own noise.

    python examples/matrix.py [--out DIR]
"""

import argparse
from pathlib import Path

import numpy

import tarvex_welch

OUT = Path(__file__).resolve().parent.parent / "out"


def recording(channels=16, n=200_000, fs=1000.0, seed=0):
    rng = numpy.random.default_rng(seed)
    t = numpy.arange(n) / fs
    low = numpy.sin(2 * numpy.pi * 50 * t + rng.uniform(0, 6.3)) + 0.3 * rng.standard_normal(n)
    high = numpy.sin(2 * numpy.pi * 120 * t + rng.uniform(0, 6.3)) + 0.3 * rng.standard_normal(n)
    X = rng.standard_normal((channels, n))
    half = channels // 2
    for c in range(half):
        X[c] += (1.0 - c / half) * 2 * low
        X[half + c] += (1.0 - c / half) * 2 * high
    return X, fs


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=OUT)
    args = parser.parse_args(argv)
    X, fs = recording()
    m = tarvex_welch.WelchMatrix(tarvex_welch.Framing(1000, 500, fs), X.shape[0])
    for start in range(0, X.shape[1], 50_000):       # as a stream, in blocks
        m.feed(X[:, start:start + 50_000])
    f, P = m.csd()
    _, C = m.coherence()
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, (heat, lines) = pyplot.subplots(1, 2, figsize=(12, 4.8))
    j = int(numpy.argmin(numpy.abs(f - 50.0)))
    image = heat.imshow(C[:, :, j], vmin=0, vmax=1, cmap="viridis")
    heat.set(title="coherence of every pair at %g Hz" % f[j], xlabel="channel j", ylabel="channel i")
    figure.colorbar(image, ax=heat)
    for i, k in ((0, 1), (0, 7), (0, 8), (8, 9)):
        lines.semilogy(f, numpy.abs(P[i, k]), label="|P_%d,%d|" % (i, k))
    lines.set(title="|P_ij| of a few pairs", xlabel="frequency (Hz)", ylabel="density")
    lines.legend(fontsize="small")
    figure.suptitle("WelchMatrix: %d channels, %d frames" % (m.channels, m.frames))
    figure.tight_layout()
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "matrix.png"
    figure.savefig(path, dpi=100)
    print("picture saved to %s" % path)


if __name__ == "__main__":
    main()
