"""DataArrays through the one-call functions: the rate from the time
coordinate, labelled results with their units and set-up, Dask-backed
DataArrays through the Dask path, and a Zarr recording read in its own
dtype."""

import numpy
import pytest

import tarvex_welch

xr = pytest.importorskip("xarray", reason="xarray is not installed (pip install \".[xarray]\")")
dask = pytest.importorskip("dask", reason="dask is not installed (pip install \".[dask]\")")

RATE = 250.0
RNG = numpy.random.default_rng(310)
DATA = RNG.standard_normal((3, 5000))
TIME = numpy.arange(5000) / RATE


def recording(data=DATA, time=TIME, dim="time", units="V", **coords):
    return xr.DataArray(data, dims=("channel", dim),
                        coords=dict({"channel": ["Fz", "Cz", "Pz"], "depth": ("channel", [1.0, 2.0, 3.0]),
                                     dim: time}, **coords),
                        attrs={} if units is None else {"units": units})


def close(ours, reference):
    assert numpy.max(numpy.abs(ours - reference)) <= 1e-12 * numpy.max(numpy.abs(reference))


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="synchronous"):
        yield


def test_welch_labels_its_result():
    f, p = tarvex_welch.welch(recording(), nperseg=500, noverlap=100)
    f0, p0 = tarvex_welch.welch(DATA, RATE, nperseg=500, noverlap=100)
    assert p.dims == ("channel", "frequency") and p.name == "welch"
    numpy.testing.assert_array_equal(p["frequency"].values, f0)
    numpy.testing.assert_array_equal(f.values, f0)
    assert list(p["channel"].values) == ["Fz", "Cz", "Pz"] and list(p["depth"].values) == [1.0, 2.0, 3.0]
    close(p.values, p0)
    assert f.attrs["units"] == "Hz"
    assert {k: p.attrs[k] for k in ("units", "fs", "nperseg", "noverlap", "nfft", "window", "detrend", "scaling",
                                    "average", "frames")} == {
        "units": "V²/Hz", "fs": RATE, "nperseg": 500, "noverlap": 100, "nfft": 500, "window": "hann",
        "detrend": "constant", "scaling": "density", "average": "mean", "frames": 12}


@pytest.mark.parametrize("time, fs, rate, units", [
    (TIME, tarvex_welch.welch.__defaults__[0], RATE, "Hz"),                                 # from the coordinate
    (numpy.datetime64("2026-01-01", "ns") + numpy.arange(5000) * numpy.timedelta64(4, "ms"), None, RATE, "Hz"),
    (1e3 * TIME, None, 0.25, "1/ms"),                                                      # the coordinate's units
    (TIME, 100.0, 100.0, "Hz"),                                                            # fs overrides
    (TIME, 1.0, 1.0, "Hz"),                                                                # 1.0 given too
    (None, None, 1.0, "Hz"),                                                               # no coordinate: fs
], ids=["seconds", "datetime", "milliseconds", "fs-given", "fs-one-given", "no-coordinate"])
def test_rate_comes_from_the_time_coordinate(time, fs, rate, units):
    x = recording(time=time) if time is not None else recording().drop_vars("time")
    if units == "1/ms":
        x["time"].attrs["units"] = "ms"
    keywords = {} if fs is None else {"fs": fs}
    f, p = tarvex_welch.welch(x, **keywords)
    assert p.attrs["fs"] == pytest.approx(rate, rel=1e-9) and f.attrs["units"] == units
    assert p.attrs["units"] == "V²/%s" % ("(1/ms)" if units == "1/ms" else units)
    close(p.values, tarvex_welch.welch(DATA, rate)[1])


@pytest.mark.parametrize("x, message", [
    (recording(time=TIME ** 1.01), "the coordinate 'time' is not regularly spaced"),
    (recording(dim="t"), "the DataArray has no dimension 'time' (its dimensions: 'channel', 't')"),
    (recording(time=numpy.array(["a"] * 5000)), "the coordinate 'time' holds <U1, not times"),
])
def test_refused_inputs_say_why(x, message):
    with pytest.raises((ValueError, TypeError)) as raised:
        tarvex_welch.welch(x)
    assert str(raised.value).startswith(message)


def test_other_argument_forms_are_refused_or_named():
    x = recording(dim="t")
    assert tarvex_welch.welch(x, dim="t")[1].dims == ("channel", "frequency")
    with pytest.raises(TypeError, match="axis=0 is for arrays"):
        tarvex_welch.welch(x, dim="t", axis=0)
    with pytest.raises(TypeError, match="x and y must both be DataArrays"):
        tarvex_welch.csd(recording(), DATA)


def test_csd_and_coherence_broadcast_by_name():
    x = recording()
    y = xr.DataArray(RNG.standard_normal((2, 5000)), dims=("probe", "time"),
                     coords={"time": TIME, "probe": [10, 20]}, attrs={"units": "A"})
    f, p = tarvex_welch.csd(x, y, nperseg=256)
    assert p.dims == ("channel", "frequency", "probe") and p.attrs["units"] == "V·A/Hz"
    assert list(p["probe"].values) == [10, 20] and list(p["channel"].values) == ["Fz", "Cz", "Pz"]
    reference = tarvex_welch.csd(DATA[:, None], y.values[None], RATE, nperseg=256)[1]
    close(p.transpose("channel", "probe", "frequency").values, reference)
    f, c = tarvex_welch.coherence(x.chunk({"time": 700}), y, nperseg=256)
    assert c.attrs["units"] == "1" and c.chunks is not None  # lazy, through the Dask path
    close(c.transpose("channel", "probe", "frequency").values,
          tarvex_welch.coherence(DATA[:, None], y.values[None], RATE, nperseg=256)[1])
    with pytest.raises(ValueError):  # one name, other labels
        tarvex_welch.csd(x, x.assign_coords(channel=["a", "b", "c"]))


def test_csd_matrix_names_both_axes():
    x = recording(units="uV").chunk({"time": 999})
    f, m = tarvex_welch.csd_matrix(x, nperseg=256)
    assert m.dims == ("channel", "channel_", "frequency") and m.name == "csd_matrix"
    assert list(m["channel_"].values) == ["Fz", "Cz", "Pz"] and list(m["depth_"].values) == [1.0, 2.0, 3.0]
    assert m.attrs["units"] == "uV²/Hz"
    computed = m.compute()
    close(computed.values, tarvex_welch.csd_matrix(DATA, RATE, nperseg=256)[1])
    # A pair by its names.
    close(computed.sel(channel="Fz", channel_="Pz").values, tarvex_welch.csd(DATA[0], DATA[2], RATE, nperseg=256)[1])


@pytest.mark.parametrize("open_with", ["xarray", "dask"])
def test_zarr_recording_streams_in_its_own_dtype(tmp_path, open_with, monkeypatch):
    pytest.importorskip("zarr", reason="zarr is not installed (the xarray extra has it where its codecs install)")
    import dask.array as da
    from dask.callbacks import Callback

    data = (1000 * DATA).astype(numpy.int16)
    path = str(tmp_path / "recording.zarr")
    stored = recording(data, units="uV").rename("recording").chunk({"time": 1200})
    stored.to_dataset().to_zarr(path, consolidated=False)
    if open_with == "xarray":
        x = xr.open_zarr(path, consolidated=False)["recording"]
    else:
        x = da.from_zarr(path, component="recording")
    seen = set()

    class Arrays(Callback):
        def _posttask(self, key, result, dsk, state, id):
            # Every task's block of samples (not the coordinates, which the
            # result computes too, nor the estimate).
            if isinstance(result, numpy.ndarray) and result.ndim == 2 and "tarvex" not in str(key):
                seen.add(result.dtype)

    # What the tasks hand the accumulators (the scheduler runs them here).
    from tarvex_welch import _dask

    fed = set()

    def columns(*args, columns=_dask._columns):
        out = columns(*args)
        fed.add(out.dtype)
        return out

    monkeypatch.setattr(_dask, "_columns", columns)
    with Arrays():
        # The DataArray's rate comes from its time coordinate, stored with it.
        f, m = tarvex_welch.csd_matrix(x, nperseg=256, **({"fs": RATE} if open_with == "dask" else {}))
        m = m.compute()
    assert seen == fed == {numpy.dtype(numpy.int16)}  # every block and edge the tasks read, and what they feed
    close(numpy.asarray(m), tarvex_welch.csd_matrix(data, RATE, nperseg=256)[1])
