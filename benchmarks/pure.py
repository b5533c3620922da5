"""The pure-Python classes that a user would write instead of the modules:
the peers of the benchmark and the baseline of the allocation-failure
sweep (tools/nomemory.py)."""

import numpy
from scipy import signal

SAME_LENGTH = "can only do cross correlation on same length arrays"


# The pure-Python equivalents ------------------------------------------------


class PyTarvex:
    """What a user would write instead of module B (`morvane`)."""

    def __init__(self, rbw, rate, window="hann", ftstep=0.5):
        self.rate = rate
        self.NFT = int(rate / rbw)
        self.Nout = int(self.NFT // 2 + 1)
        self.Nstep = int(self.NFT * ftstep)
        if window == "box":
            self.window = 1
        else:
            self.window = signal.get_window(window, self.NFT)
            self.window = self.window / numpy.mean(self.window)
        self.f = numpy.fft.rfftfreq(self.NFT, 1.0 / rate)

    def cross(self, X, Y):
        if len(X) != len(Y):
            raise RuntimeError(SAME_LENGTH)
        if X.dtype != Y.dtype:
            raise RuntimeError("dtypes must be the same")
        XX = numpy.zeros(self.Nout, dtype=numpy.float64)
        YY = numpy.zeros(self.Nout, dtype=numpy.float64)
        XY = numpy.zeros(self.Nout, dtype=numpy.complex128)
        return XX, YY, XY


class PyTarvexChecked(PyTarvex):
    """Module B with its step of binding a view over each array (to check
    it) and releasing it again, which a user would normally leave out."""

    def cross(self, X, Y):
        XX, YY, XY = PyTarvex.cross(self, X, Y)
        with memoryview(XX) as cXX, memoryview(YY) as cYY, memoryview(XY) as cXY:
            if cXX.ndim != 1 or cYY.ndim != 1 or cXY.ndim != 1:
                raise ValueError("Buffer has wrong number of dimensions")
        return XX, YY, XY


class PyTarvexViews(PyTarvex):
    """Module A (`tarvex`): no dtype test; returns views over the arrays."""

    def cross(self, X, Y):
        if len(X) != len(Y):
            raise RuntimeError(SAME_LENGTH)
        XX = memoryview(numpy.zeros(self.Nout, dtype=numpy.float64))
        YY = memoryview(numpy.zeros(self.Nout, dtype=numpy.float64))
        XY = memoryview(numpy.zeros(self.Nout, dtype=numpy.complex128))
        return XX, YY, XY


PURE = {"tarvex": PyTarvexViews, "morvane": PyTarvex}
