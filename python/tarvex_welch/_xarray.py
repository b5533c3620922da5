"""The one-call functions on xarray DataArrays: the samples along a named
dimension (`dim`, "time" unless given), the rate from its coordinate, and
labelled results.

The rate is 1 / the spacing of the time coordinate (numbers taken as
seconds, or datetime64 / timedelta64 values), which must be regular; `fs`
given overrides it, and without a coordinate the rate is fs (1.0 unless
given).  A result is a DataArray whose `frequency` dimension takes the place
of `dim`, with every other dimension and its coordinates kept; for csd and
coherence, y's dimensions beyond x's follow x's, and dimensions of the same
name are the same (their coordinates must agree).  csd_matrix names the two
axes of the matrix after X's other dimension, "channel" and "channel_" for
a dimension "channel", each with its coordinates.  `attrs` hold the units
(units²/Hz of the input's `units` for a density, units² for a spectrum,
1/Hz and 1 where the input has none; coherence "1") and the set-up (fs,
nperseg, noverlap, nfft, window, detrend, scaling, average, onesided,
frames).  A DataArray backed by Dask goes through the Dask path and gives a
lazy DataArray.

This module imports xarray; the one-call functions import it only when given
a DataArray."""

# The names this module imports are not its exports: without this line,
# older mypy releases take them as exported, and stubtest checks them too.
# mypy: no-implicit-reexport
from __future__ import annotations

import warnings
from typing import Any, Dict, List, Optional, Tuple

import numpy
import xarray

from . import _calls

__all__ = ["coherence", "csd", "csd_matrix", "welch"]

# How far a step of the time coordinate may be from the mean step, relative
# to it: coordinates written as start + k * step in float64 differ by the
# rounding of each.
_SPACING = 1e-6

_LONG_NAMES = {"csd": "cross spectral density", "welch": "power spectral density",
               "coherence": "magnitude-squared coherence", "csd_matrix": "cross spectral density matrix"}


def csd(x: Any, y: Any, fs: float, window: Any, nperseg: Optional[int], noverlap: Optional[int],
        nfft: Optional[int], detrend: Any, return_onesided: bool, scaling: Any, axis: int, average: str,
        workers: int, progress: bool, dim: Optional[str], stacklevel: int = 1) -> Tuple[Any, Any]:
    same = y is x
    dim = _dim(dim, axis, x, y)
    rate, units = _rate(dim, fs, x, y)
    dims, xd, yd = _broadcast(dim, x, y)
    f, p = _calls.csd(xd, xd if same else yd, rate, window, nperseg, noverlap, nfft, detrend, return_onesided,
                      scaling, dims.index(dim), average, workers=workers, progress=progress)
    attrs = _attrs("csd", max(x.sizes[dim], y.sizes[dim]), rate, window, nperseg, noverlap, nfft, detrend,
                   return_onesided, scaling, average, _complex(x, y), stacklevel + 1)
    attrs["units"] = _density(_product(x, y), units, scaling)
    return _labelled(f, p, dims, dim, units, _coords(dim, x, y), attrs)


def welch(x: Any, fs: float, window: Any, nperseg: Optional[int], noverlap: Optional[int], nfft: Optional[int],
          detrend: Any, return_onesided: bool, scaling: Any, axis: int, average: str, workers: int,
          progress: bool, dim: Optional[str], stacklevel: int = 1) -> Tuple[Any, Any]:
    dim = _dim(dim, axis, x)
    rate, units = _rate(dim, fs, x)
    f, p = _calls.welch(x.data, rate, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                        x.get_axis_num(dim), average, workers=workers, progress=progress)
    attrs = _attrs("welch", x.sizes[dim], rate, window, nperseg, noverlap, nfft, detrend, return_onesided,
                   scaling, average, _complex(x), stacklevel + 1)
    attrs["units"] = _density(_product(x, x), units, scaling)
    return _labelled(f, p, list(x.dims), dim, units, _coords(dim, x), attrs)


def coherence(x: Any, y: Any, fs: float, window: Any, nperseg: Optional[int], noverlap: Optional[int],
              nfft: Optional[int], detrend: Any, axis: int, workers: int, progress: bool, dim: Optional[str],
              stacklevel: int = 1) -> Tuple[Any, Any]:
    dim = _dim(dim, axis, x, y)
    rate, units = _rate(dim, fs, x, y)
    dims, xd, yd = _broadcast(dim, x, y)
    f, c = _calls.coherence(xd, yd, rate, window, nperseg, noverlap, nfft, detrend, dims.index(dim),
                            workers=workers, progress=progress)
    attrs = _attrs("coherence", max(x.sizes[dim], y.sizes[dim]), rate, window, nperseg, noverlap, nfft, detrend,
                   True, "density", "mean", False, stacklevel + 1)
    attrs["units"] = "1"
    return _labelled(f, c, dims, dim, units, _coords(dim, x, y), attrs)


def csd_matrix(X: Any, fs: float, window: Any, nperseg: Optional[int], noverlap: Optional[int],
               nfft: Optional[int], detrend: Any, return_onesided: bool, scaling: Any, axis: int, average: str,
               workers: int, progress: bool, dim: Optional[str], stacklevel: int = 1) -> Tuple[Any, Any]:
    dim = _dim(dim, axis, X)
    if X.ndim != 2:
        raise ValueError("csd_matrix takes a DataArray of two dimensions, %r and the channels', not %r"
                         % (dim, X.dims))
    rate, units = _rate(dim, fs, X)
    channel = next(d for d in X.dims if d != dim)
    other = str(channel) + "_"
    f, p = _calls.csd_matrix(X.data, rate, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                             X.get_axis_num(dim), average, workers=workers, progress=progress)
    attrs = _attrs("csd_matrix", X.sizes[dim], rate, window, nperseg, noverlap, nfft, detrend, return_onesided,
                   scaling, average, False, stacklevel + 1)
    attrs["units"] = _density(_product(X, X), units, scaling)
    coords = _coords(dim, X)
    # The channels' coordinates again for the second axis, renamed after it.
    for name, c in list(coords.items()):
        if channel in c.dims:
            coords[other if name == channel else str(name) + "_"] = xarray.Variable(
                tuple(other if d == channel else d for d in c.dims), c.data, c.attrs)
    return _labelled(f, p, [channel, other, dim], dim, units, coords, attrs)


# The inputs --------------------------------------------------------------------

def _dim(dim: Optional[str], axis: Any, *arrays: Any) -> Any:
    name = "time" if dim is None else dim
    if not (isinstance(axis, int) and axis == -1):
        raise TypeError("axis=%r is for arrays: a DataArray's samples lie along its dimension dim=%r"
                        % (axis, name))
    for a in arrays:
        if not isinstance(a, xarray.DataArray):
            raise TypeError("x and y must both be DataArrays (or neither), not %s" % type(a).__name__)
        if name not in a.dims:
            raise ValueError("the DataArray has no dimension %r (its dimensions: %s): name its time dimension "
                             "with dim=" % (name, ", ".join(map(repr, a.dims)) or "none"))
    return name


def _rate(dim: Any, fs: float, *arrays: Any) -> Tuple[float, str]:
    """(the rate, the frequencies' units): fs where given, else the one from
    the time coordinate of the arrays (which must agree)."""
    if fs is not _calls._FS:
        return float(fs), "Hz"
    found: List[Tuple[float, str]] = []
    for a in arrays:
        if dim in a.coords and a.sizes[dim] >= 2:
            found.append(_spacing(a.coords[dim]))
    if not found:
        return float(fs), "Hz"
    if any(not numpy.isclose(r, found[0][0], rtol=_SPACING, atol=0.0) or u != found[0][1] for r, u in found):
        raise ValueError("the time coordinates of x and y give different rates (%s): give fs=" %
                         ", ".join("%r %s" % (r, u) for r, u in found))
    return found[0]


def _spacing(coord: Any) -> Tuple[float, str]:
    values = numpy.asarray(coord.values)
    if values.dtype.kind in "mM":
        steps = numpy.diff(values).astype("timedelta64[ns]").astype(numpy.float64) * 1e-9
        units = "Hz"
    elif values.dtype.kind in "iuf":
        steps = numpy.diff(values.astype(numpy.float64))
        given = coord.attrs.get("units")
        units = "Hz" if given in (None, "s", "second", "seconds") else "1/%s" % _group(str(given))
    else:
        raise TypeError("the coordinate %r holds %s, not times: give fs=" % (coord.name, values.dtype))
    step = (float(values[-1] - values[0]) if values.dtype.kind not in "mM" else float(steps.sum())) / len(steps)
    if not step > 0 or numpy.max(numpy.abs(steps - step)) > _SPACING * step:
        raise ValueError("the coordinate %r is not regularly spaced (steps from %r to %r): give fs=, or resample"
                         % (coord.name, float(steps.min()), float(steps.max())))
    return 1.0 / step, units


def _broadcast(dim: Any, x: Any, y: Any) -> Tuple[List[Any], Any, Any]:
    """(the result's dimensions, time included, x's data and y's, with axes of
    one for the dimensions that each lacks, so that they broadcast by name)."""
    # Dimensions of one name hold the same labels: as xarray's own
    # arithmetic, but refusing what differs rather than taking a part.
    xarray.align(x, y, join="exact", exclude=[dim])
    for d in set(x.dims) & set(y.dims):
        if d != dim and x.sizes[d] != y.sizes[d]:
            raise ValueError("x and y have %d and %d along %r" % (x.sizes[d], y.sizes[d], d))
    dims = list(x.dims) + [d for d in y.dims if d not in x.dims]
    out = []
    for a in (x, y):
        data = a.transpose(*[d for d in dims if d in a.dims]).data
        out.append(data[tuple(slice(None) if d in a.dims else None for d in dims)])
    return dims, out[0], out[1]


def _complex(*arrays: Any) -> bool:
    return any(a.dtype.kind == "c" for a in arrays)


# The results -------------------------------------------------------------------

def _coords(dim: Any, *arrays: Any) -> Dict[Any, Any]:
    """The coordinates of the arrays that do not lie along the time dimension."""
    out: Dict[Any, Any] = {}
    for a in arrays:
        for name, c in a.coords.items():
            if dim not in c.dims and name not in out:
                out[name] = c.variable
    return out


def _labelled(f: Any, p: Any, dims: List[Any], dim: Any, units: str, coords: Dict[Any, Any],
              attrs: Dict[str, Any]) -> Tuple[Any, Any]:
    frequency = xarray.DataArray(f, dims=["frequency"], attrs={"units": units, "long_name": "frequency"},
                                 name="frequency")
    name = attrs.pop("name")
    out_dims = ["frequency" if d == dim else d for d in dims]
    coords = dict(coords, frequency=frequency.variable)
    result = xarray.DataArray(p, dims=out_dims, coords=coords, attrs=attrs, name=name)
    return frequency, result


def _attrs(call: str, n: int, rate: float, window: Any, nperseg: Optional[int], noverlap: Optional[int],
           nfft: Optional[int], detrend: Any, return_onesided: bool, scaling: Any, average: str, complex_input: bool,
           stacklevel: int) -> Dict[str, Any]:
    """The set-up as the call used it (the call's own warnings were given)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        setup = _calls._setup(n, rate, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, average,
                              complex_input, -1, call, stacklevel)
    framing = setup.framing
    return {"name": call, "long_name": _LONG_NAMES[call], "fs": rate, "nperseg": framing.NFT,
            "noverlap": framing.NFT - framing.Nstep, "nfft": framing.nfft,
            "window": window if isinstance(window, str) else repr(window) if isinstance(window, tuple) else "array",
            "detrend": detrend if isinstance(detrend, str) else getattr(detrend, "__name__", repr(detrend)),
            "scaling": scaling, "average": setup.average, "onesided": int(setup.onesided),
            "frames": setup.frames}


def _group(units: str) -> str:
    """units as a factor: in parentheses where it is a compound."""
    return "(%s)" % units if any(c in units for c in " */^") else units


def _product(x: Any, y: Any) -> Optional[str]:
    """The units of conj(X) Y, or None where neither has units."""
    ux, uy = x.attrs.get("units"), y.attrs.get("units")
    if ux is None and uy is None:
        return None
    ux, uy = _group(str(ux or "1")), _group(str(uy or "1"))
    return "%s²" % ux if ux == uy else "%s·%s" % (ux, uy)


def _density(product: Optional[str], frequency: str, scaling: Any) -> str:
    if scaling == "spectrum":
        return product or "1"
    return "%s/%s" % (product, _group(frequency)) if product else "1/%s" % _group(frequency)
