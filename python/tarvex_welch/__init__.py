"""Welch accumulation: the auto- and cross-spectra of signals, summed frame by
frame in constant memory, with the set-up of an estimator.

The accumulators (`Welch` for a pair, `WelchMatrix` for the cross-spectral
matrix of many channels, `WelchChannels` for many channels each on its own and
given pairs of them), `segments` and `accumulate` live in the C++ core,
`tarvex_welch._core`; `Framing` and the one-call functions `csd`, `welch`,
`coherence` and `csd_matrix`, in SciPy's terms, are thin Python over it,
and so are the error bars: `dof` and `confidence` (a `Confidence`).
"""

# The core first: it refuses a subinterpreter before anything else (NumPy)
# is imported there.
# isort: off
from ._core import Welch, WelchChannels, WelchMatrix, accumulate, segments
from ._framing import Framing
from ._calls import coherence, csd, csd_matrix, welch
from ._confidence import Confidence, confidence, dof
# isort: on

__all__ = ["Confidence", "Framing", "Welch", "WelchChannels", "WelchMatrix", "accumulate", "coherence", "confidence",
           "csd", "csd_matrix", "dof", "segments", "welch"]
