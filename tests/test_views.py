"""The view objects that tarvex's `cross` returns."""

import gc
import weakref

import numpy
import pytest

import tarvex


@pytest.fixture
def views():
    return tarvex.Tarvex(1, 10, "box").cross([], [])  # Nout 6


def test_elements_read_as_python_numbers(views):
    XX, YY, XY = views
    assert len(XX) == len(XY) == 6
    assert type(XX[0]) is float and XX[0] == 0.0
    assert type(XY[-1]) is complex and XY[-1] == 0j
    assert list(YY) == [0.0] * 6


@pytest.mark.parametrize("index", [6, -7, 10**20])
def test_out_of_range_indices(views, index):
    with pytest.raises(IndexError):
        views[0][index]
    with pytest.raises(IndexError):
        views[0][index] = 1.0


def test_assignment_writes_into_the_array(views):
    XX, _, XY = views
    XX[0] = 1.5
    XX[-1] = 2
    XY[1] = 1 + 2j
    assert XX.base[0] == 1.5 and XX.base[5] == 2.0 and XY.base[1] == 1 + 2j
    with pytest.raises(TypeError):
        XX[0] = "x"
    with pytest.raises(TypeError):
        del XX[0]


def test_slices_are_views_of_the_same_memory(views):
    XX = views[0]
    XX.base[:] = numpy.arange(6)
    part = XX[1::2]
    assert list(part) == [1.0, 3.0, 5.0]
    assert list(XX[::-1]) == [5.0, 4.0, 3.0, 2.0, 1.0, 0.0]
    assert part.base is XX.base
    assert (part.shape, part.strides, part.is_c_contig()) == ((3,), (16,), False)
    part[0] = 9
    assert XX[1] == 9.0
    XX[0:2] = [7, 8]
    XX[4:] = 0.5
    assert list(XX) == [7.0, 8.0, 2.0, 3.0, 0.5, 0.5]
    with pytest.raises(ValueError):
        XX[0:2] = [1, 2, 3]
    assert len(XX[10:]) == 0


def test_attributes(views):
    XX, _, XY = views
    assert (XX.shape, XX.strides, XX.suboffsets, XX.ndim) == ((6,), (8,), (-1,), 1)
    assert (XX.itemsize, XX.nbytes, XX.size) == (8, 48, 6)
    assert (XY.itemsize, XY.nbytes, XY.strides) == (16, 96, (16,))
    assert XX.T is XX
    assert type(XX.base) is numpy.ndarray and XX.base.dtype == numpy.float64
    assert XX.is_c_contig() and XX.is_f_contig()


def test_buffer_export_shares_memory(views):
    XX, _, XY = views
    for view, dtype in ((XX, numpy.float64), (XY, numpy.complex128)):
        a = numpy.asarray(view)
        assert a.dtype == dtype and a.shape == (6,)
        assert numpy.shares_memory(a, view.base)
        a[2] = 3
        assert view[2] == 3
    m = memoryview(XX)
    assert (m.format, m.itemsize, m.readonly) == ("d", 8, False)
    m = memoryview(XX[::2])
    assert m.strides == (16,)
    with pytest.raises(BufferError):
        numpy.frombuffer(XX[::2])  # a contiguous request of a strided view


def test_copies_are_independent(views):
    XX, _, XY = views
    XY[0] = 1j
    for copy in (XY.copy(), XY.copy_fortran()):
        assert type(copy) is type(XY) and list(copy) == list(XY)
        assert not numpy.shares_memory(numpy.asarray(copy), XY.base)
        copy[0] = 5
        assert XY[0] == 1j
    strided = XX[::2].copy()
    assert strided.strides == (8,) and len(strided) == 3


def test_printable_forms(views):
    XX = views[0]
    assert repr(XX) == "<MemoryView of 'ndarray' at 0x%x>" % id(XX)
    assert str(XX) == "<MemoryView of 'ndarray' object>"


def test_a_view_keeps_its_array_alive():
    view = tarvex.Tarvex(1, 10, "box").cross([], [])[0]
    alive = weakref.ref(view.base)
    part = view[1:]
    del view
    gc.collect()
    assert alive() is not None
    del part
    gc.collect()
    assert alive() is None
