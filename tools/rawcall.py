"""Calls a method object through its own vectorcall entry point.

The interpreter checks some keyword lists itself before an extension sees
them: since 3.9 it refuses keys that are not strings, and a Python call can
never repeat a keyword.  A C caller can pass either; this helper does the
same from Python, so that the binder's own handling of them can be driven.

The entry point is read from the object at the offset its type records in
`tp_vectorcall_offset` and called with the interpreter lock held.
"""

import ctypes

# Offset of tp_vectorcall_offset in PyTypeObject: a PyVarObject header
# (object's own instance size, which counts every field a build puts in an
# object's head, then ob_size), then tp_name, tp_basicsize, tp_itemsize and
# tp_dealloc, one word each.  The header is measured on the running
# interpreter, as the layouts differ: a free-threaded build has a larger one,
# a build that traces references two more pointers.
_WORD = ctypes.sizeof(ctypes.c_void_p)
_VAR_HEAD = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)
_BASICSIZE_FIELD = _VAR_HEAD + _WORD
_VECTORCALL_OFFSET_FIELD = _VAR_HEAD + 4 * _WORD


def _check_layout():
    """The fields found where the offsets say, on types whose sizes Python reports."""
    for t in (type, object, tuple, bytes):
        read = ctypes.c_ssize_t.from_address(id(t) + _BASICSIZE_FIELD).value
        if (read, ctypes.c_ssize_t.from_address(id(t) + _BASICSIZE_FIELD + _WORD).value) != (
                t.__basicsize__, t.__itemsize__):
            raise RuntimeError("PyTypeObject of this interpreter is not laid out as expected")


_check_layout()

_VECTORCALL = ctypes.PYFUNCTYPE(
    ctypes.py_object,                 # the result, or NULL with an exception set
    ctypes.py_object,                 # the callable
    ctypes.POINTER(ctypes.py_object), # positional arguments, then keyword values
    ctypes.c_size_t,                  # the number of positional arguments
    ctypes.c_void_p,                  # the keyword names tuple, or NULL
)


def vectorcall(function, args, kwnames=(), kwvalues=()):
    """function(*args, <kwnames[i]>=kwvalues[i]...) with no interpreter check
    of the keyword names; `kwnames` may hold anything, repeats included."""
    kwnames = tuple(kwnames)
    kwvalues = tuple(kwvalues)
    if len(kwnames) != len(kwvalues):
        raise ValueError("one value for each keyword name")
    type_address = id(type(function))
    offset = ctypes.c_ssize_t.from_address(type_address + _VECTORCALL_OFFSET_FIELD).value
    if offset <= 0:
        raise TypeError("%s has no vectorcall entry point" % type(function).__name__)
    entry = ctypes.c_void_p.from_address(id(function) + offset).value
    if not entry:
        raise TypeError("%r has no vectorcall entry point" % (function,))
    items = tuple(args) + kwvalues
    stack = (ctypes.py_object * max(len(items), 1))(*items)
    # `kwnames` stays alive in this frame for the whole call.
    return _VECTORCALL(entry)(function, stack, len(args), id(kwnames) if kwnames else None)
