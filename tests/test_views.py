"""The view objects that tarvex's `cross` returns."""

import gc
import textwrap
import weakref

import numpy
import pytest

import tarvex
from conftest import run_python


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


def test_type_names_its_module_without_being_bound(views):
    kind = type(views[0])
    assert (kind.__module__, kind.__qualname__, kind.__name__) == ("tarvex", "MemoryView",
                                                                   "MemoryView")
    assert not hasattr(tarvex, "MemoryView")


# Adversarial cases, one per fault they caught.  Each runs in a fresh
# interpreter, because the faults crashed it, and because several rebind the
# module's `numpy` to a stand-in whose `zeros` makes odd exporters.  Each
# script ends by printing "ok".
PRELUDE = """
import array, ctypes, gc, sys, types, weakref
import numpy, morvane, tarvex

def rebind_zeros(zeros, *modules):
    for module in modules or (tarvex,):
        module.numpy = types.SimpleNamespace(zeros=zeros, float64=numpy.float64,
                                             complex128=numpy.complex128, mean=numpy.mean,
                                             fft=numpy.fft)

def views(rate=10):
    return tarvex.Tarvex(1, rate, "box").cross([], [])  # Nout rate // 2 + 1

class Py_buffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p),
                ("len", ctypes.c_ssize_t), ("itemsize", ctypes.c_ssize_t),
                ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]

def exported(obj):
    '(address of element 0, stride) of the buffer `obj` exports'
    b = Py_buffer()
    PyBUF_STRIDES = 0x18
    ctypes.pythonapi.PyObject_GetBuffer(ctypes.py_object(obj), ctypes.byref(b), PyBUF_STRIDES)
    try:
        return b.buf or 0, b.strides[0]
    finally:
        ctypes.pythonapi.PyBuffer_Release(ctypes.byref(b))
"""

ADVERSARIAL = {
    "slice assignment from a list that a conversion empties": """
        XX = views(4000)[0]
        class Empties:
            def __init__(self, items):
                self.items = items
            def __float__(self):
                self.items.clear()
                junk = [object() for _ in range(20000)]  # reuse what was freed
                return -1.5
        class Two:
            def __float__(self):
                return 2.0
        items = []
        items += [Empties(items)] + [Two() for _ in range(len(XX) - 1)]
        XX[:] = items
        assert items == [] and list(XX) == [-1.5] + [2.0] * (len(XX) - 1)
    """,
    "slice assignment that fails part way": """
        XX, _, XY = views()
        XX[:] = [1.0] * 6
        for view, values in ((XX, [9.0, 9.0, "x"]), (XY, [1j, 2j, None])):
            try:
                view[0:3] = values
            except TypeError:
                pass
            else:
                raise AssertionError("no TypeError")
        assert list(XX) == [1.0] * 6 and list(XY) == [0j] * 6
        calls = []
        class Counted:
            def __float__(self):
                calls.append(1)
                return 2.5
        XX[::2] = Counted()
        assert len(calls) == 1 and list(XX) == [2.5, 1.0] * 3
    """,
    "a cycle through the viewed array": """
        seen = []
        class Tagged(numpy.ndarray):
            def __del__(self):
                if hasattr(self, "view_of_me"):
                    seen.append(self.view_of_me[0])  # a finalizer in the cycle reads the view
        rebind_zeros(lambda n, dtype: numpy.zeros(n, dtype=dtype).view(Tagged))
        XX = views()[0]
        XX[0] = 1.5
        part = XX[1:]
        XX.base.view_of_me = XX
        XX.base.part = part
        gone = weakref.ref(XX), weakref.ref(part)
        del XX, part
        gc.collect()
        assert [ref() for ref in gone] == [None, None] and seen == [1.5]
    """,
    "sq_item is given an index already counted from the end": """
        get = ctypes.pythonapi.PySequence_GetItem
        get.restype, get.argtypes = ctypes.py_object, (ctypes.py_object, ctypes.c_ssize_t)
        XX = views()[0]
        XX.base[:] = numpy.arange(6)
        assert (get(XX, -1), get(XX, -6), get(XX, 0)) == (5.0, 0.0, 0.0)
        for index in (-7, -12, 6):
            try:
                get(XX, index)
            except IndexError:
                pass
            else:
                raise AssertionError("element %d of 6" % index)
    """,
    "huge steps and empty or one-element slices": """
        XX = views()[0]
        start, end = XX.base.ctypes.data, XX.base.ctypes.data + XX.nbytes
        for key in (slice(None, None, 2**62), slice(None, None, -2**62),
                    slice(None, None, sys.maxsize), slice(None, None, -sys.maxsize),
                    slice(-100, None, -1), slice(0, 0, -1), slice(100, None), slice(3, 3)):
            part = XX[key]
            address, stride = exported(part)
            assert part.strides == (8,) and stride == 8, (key, part.strides, stride)
            assert start <= address < end, (key, address - start)
            assert len(part) == len(range(6)[key]) and part.is_c_contig()
        assert XX[-1::-2**62][0] == XX[5] and XX[::-1][1:][-1:][0] == XX[0]
    """,
    "elements at an odd byte offset": """
        def zeros(n, dtype):
            size = numpy.dtype(dtype).itemsize
            array = numpy.frombuffer(bytearray(size * n + 1), dtype=dtype, offset=1)
            assert not array.flags.aligned
            return array
        rebind_zeros(zeros)
        XX, _, XY = views()
        XX[0] = 1.5
        XX[1:3] = [2.0, 3.0]
        XY[4:] = 1 - 2j
        assert list(XX[:3]) == [1.5, 2.0, 3.0] and list(XY[3:]) == [0j, 1 - 2j, 1 - 2j]
        assert list(XX.base[:3]) == [1.5, 2.0, 3.0] and XY.base[5] == 1 - 2j
        import pickle
        assert list(pickle.loads(pickle.dumps(XY))) == list(XY)
    """,
    "an exporter's release hook gets back the record it filled": """
        if sys.version_info < (3, 12):
            print("ok")  # Python-level release hooks arrived in 3.12
            raise SystemExit
        released = []
        class Exporter(array.array):
            def __release_buffer__(self, view):
                released.append((view.shape, view.strides))
        def zeros(n, dtype):
            if dtype is numpy.float64:
                return Exporter("d", bytes(8 * n))
            return numpy.zeros(n, dtype=dtype)
        rebind_zeros(zeros, tarvex, morvane)
        XX, YY, XY = views()
        XX[0] = 1.5
        assert XX[0] == 1.5 and XX.base[0] == 1.5
        del XX, YY, XY
        a = numpy.zeros(3)
        morvane.Tarvex(1, 10, "box").cross(a, a)
        assert released == [((6,), (8,))] * 4, released
    """,
}


@pytest.mark.parametrize("source", ADVERSARIAL.values(), ids=ADVERSARIAL.keys())
def test_adversarial(source):
    result = run_python(PRELUDE + textwrap.dedent(source) + "\nprint('ok')\n", check=False)
    assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stderr
