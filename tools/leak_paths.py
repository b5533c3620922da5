"""The paths that the leak check drives through one module.

Each path is one call of the module that ends in a known way: the exception
it must raise (with its text where the module makes it, and the line of the
module's traceback entry), or success with a checked result.  A path may
bind stand-ins in the module namespace for its duration: a stand-in `numpy`
or `signal` delegates to the real one except for what it replaces.
"""

import array
import ctypes
import decimal
import fractions
import gc
import pickle
import sys
import types

import numpy
import scipy.signal

from binding_cases import CROSS_CASES, INIT_CASES, caller
from rawcall import vectorcall

INIT_BINDING = 17
CROSS_BINDING = 32
MISSING = object()


class Path:
    """One call of the module and how it must end.

    `call` runs the call once.  `raises` is the exception type it must end
    with (None for success), `text` the exact message where the module makes
    it, `method` and `line` the module's traceback entry it must carry.
    `check(result)` tests a successful result.  `bind` maps module-global
    names to stand-ins (MISSING: not bound) while the path is driven.
    `tracked` are objects whose reference counts must not change.
    `library` is the same work done by NumPy and SciPy alone, called
    directly: what they change in the counters themselves is not the
    module's (see LIBRARY_DRIFT below).
    """

    def __init__(self, name, call, raises=None, text=None, method=None, line=None,
                 check=None, bind=None, tracked=(), library=None):
        self.name = name
        self.call = call
        self.raises = raises
        self.text = text
        self.method = method
        self.line = line
        self.check = check
        self.bind = bind or {}
        self.tracked = tuple(tracked)
        self.library = library


class StandIn:
    """Delegates every attribute to `real`, except the replaced ones and the
    ones listed as missing."""

    def __init__(self, real, missing=(), **replaced):
        self._real = real
        self._missing = frozenset(missing)
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        if name in self._missing:
            raise AttributeError("stand-in has no attribute %r" % name)
        return getattr(self._real, name)


def raising(exc_type, *args):
    def fail(*_args, **_kwargs):
        raise exc_type(*args)
    return fail


def nth_call_raises(n, exc_type, then):
    """A function that raises `exc_type` on every n-th call (1, 2, ... n, 1,
    ...), so that each driven call fails at the same place; `then` otherwise."""
    calls = [0]

    def call(*args, **kwargs):
        calls[0] += 1
        if calls[0] % n == 0:
            raise exc_type("stand-in refuses call %d" % n)
        return then(*args, **kwargs)
    return call


def hooked(Tarvex, *, refuse_store=None, refuse_read=None, when=None, error=AttributeError,
           store_as=None):
    """A subclass whose attribute hooks refuse storing or reading one name
    (while `when(instance dict)` holds), or store another value for it
    (`store_as = (name, value)`)."""
    when = when or (lambda d: True)

    class Hooked(Tarvex):
        def __setattr__(self, name, value):
            d = object.__getattribute__(self, "__dict__")
            if name == refuse_store and when(d):
                raise error("hook refuses to store %s" % name)
            if store_as is not None and name == store_as[0]:
                value = store_as[1]
            object.__setattr__(self, name, value)

        def __getattribute__(self, name):
            if name == refuse_read and when(object.__getattribute__(self, "__dict__")):
                raise error("hook refuses to read %s" % name)
            return object.__getattribute__(self, name)

    return Hooked


class CountingReads:
    """An object whose `Nout` reads fail from the n-th read of each call on;
    the count starts again with the next call."""

    def __init__(self, nout, fail_at, error=MemoryError):
        self._nout = nout
        self._fail_at = fail_at
        self._error = error
        self._reads = 0

    @property
    def Nout(self):
        self._reads += 1
        if self._reads == self._fail_at:
            self._reads = 0
            raise self._error("stand-in refuses read %d of Nout" % self._fail_at)
        return self._nout


class Sized:
    """A signal whose len() is `length` or raises `error`."""

    def __init__(self, length, error=None):
        self._length = length
        self._error = error

    def __len__(self):
        if self._error is not None:
            raise self._error("stand-in has no length")
        return self._length


class BadEquality:
    """A window choice whose == raises, or returns something whose truth
    test raises."""

    def __init__(self, in_truth):
        self._in_truth = in_truth

    def __eq__(self, other):
        if self._in_truth:
            return Untruthful()
        raise ValueError("stand-in cannot be compared")

    __hash__ = None


class Untruthful:
    def __bool__(self):
        raise ValueError("stand-in has no truth value")

    def __eq__(self, other):
        return Untruthful()

    __ne__ = __eq__
    __hash__ = None


class WithDtype:
    """A sized signal with a `dtype` attribute of any kind."""

    def __init__(self, length, dtype):
        self._length = length
        self.dtype = dtype

    def __len__(self):
        return self._length


# LIBRARY_DRIFT: some NumPy and SciPy calls change the debug interpreter's total reference
# count by themselves, with no extension module of ours involved: in this
# environment each numpy.empty() (and so numpy.linspace() and the cosine
# windows of get_window(), "hann" among them) adds one.  The paths that make
# such a call through the module carry it as their `library` control, which
# the check measures the same way and subtracts.
def _quietly(function, *args):
    def call():
        try:
            function(*args)
        except MemoryError:
            pass
    return call


def _hann(n):
    return _quietly(scipy.signal.get_window, "hann", n)


def init_paths(module):
    """Every path of Tarvex.__init__: each binding failure, each step failing
    (through attribute hooks, arguments or stand-ins), and the successes."""
    T = module.Tarvex
    init = T.__init__
    name = module.__name__
    trace = "%s.Tarvex.__init__" % name
    paths = []

    def P(label, call, **kw):
        if kw.get("raises") is not None and kw.get("line") is not None:
            kw.setdefault("method", trace)
        paths.append(Path("__init__ " + label, call, **kw))

    def fresh():
        return T.__new__(T)

    # -- binding (line 17) --------------------------------------------------
    for case in INIT_CASES:
        P("binding: " + case[0], caller("__init__", case, T, fresh, ()), raises=TypeError,
          text=case[-1], line=INIT_BINDING)

    # -- each step failing (lines 18 to 30) -----------------------------------
    def has(*names):
        return lambda d: all(n in d for n in names)

    steps = [
        # (label, call, exception, text, line, bind)
        ("step rate: store refused", lambda H=hooked(T, refuse_store="rate"): H(1, 64),
         AttributeError, "hook refuses to store rate", 18, None),
        ("step NFT: rbw zero", lambda: T(0, 64), ZeroDivisionError, None, 20, None),
        ("step NFT: operands not divisible", lambda: T("a", 64), TypeError, None, 20, None),
        ("step NFT: infinite quotient", lambda: T(1, float("inf")), OverflowError, None, 20, None),
        ("step NFT: NaN quotient", lambda: T(1, float("nan")), ValueError, None, 20, None),
        ("step NFT: store refused", lambda H=hooked(T, refuse_store="NFT"): H(1, 64),
         AttributeError, None, 20, None),
        ("step NFT: store MemoryError",
         lambda H=hooked(T, refuse_store="NFT", error=MemoryError): H(1, 64),
         MemoryError, None, 20, None),
        ("step Nout: read-back refused", lambda H=hooked(T, refuse_read="NFT"): H(1, 64),
         AttributeError, None, 21, None),
        ("step Nout: NFT stored as text",
         lambda H=hooked(T, store_as=("NFT", "x")): H(1, 64), TypeError, None, 21, None),
        ("step Nout: store refused", lambda H=hooked(T, refuse_store="Nout"): H(1, 64),
         AttributeError, None, 21, None),
        ("step Nstep: read-back refused",
         lambda H=hooked(T, refuse_read="NFT", when=has("Nout")): H(1, 64),
         AttributeError, None, 22, None),
        ("step Nstep: ftstep not a number", lambda: T(1, 64, "box", None), TypeError, None, 22,
         None),
        ("step Nstep: ftstep text (int() refuses)", lambda: T(1, 64, "box", "x"), ValueError,
         None, 22, None),
        ("step Nstep: NaN product", lambda: T(1, 64, "box", float("nan")), ValueError, None, 22,
         None),
        ("step Nstep: store refused", lambda H=hooked(T, refuse_store="Nstep"): H(1, 64),
         AttributeError, None, 22, None),
        ("step window test: == raises", lambda w=BadEquality(False): T(1, 64, w), ValueError,
         "stand-in cannot be compared", 24, None),
        ("step window test: truth raises", lambda w=BadEquality(True): T(1, 64, w), ValueError,
         "stand-in has no truth value", 24, None),
        ("step box: store refused", lambda H=hooked(T, refuse_store="window"): H(1, 64, "box"),
         AttributeError, None, 25, None),
        ("step get_window: signal unbound", lambda: T(1, 64), NameError,
         "name 'signal' is not defined", 27, {"signal": MISSING}),
        ("step get_window: signal has no get_window", lambda: T(1, 64), AttributeError, None, 27,
         {"signal": StandIn(scipy.signal, missing=["get_window"])}),
        ("step get_window: NFT read refused",
         lambda H=hooked(T, refuse_read="NFT", when=has("Nstep")): H(1, 64),
         AttributeError, None, 27, None),
        ("step get_window: unknown window", lambda: T(1, 64, "no-such-window"), ValueError, None,
         27, None),
        ("step get_window: MemoryError (real, huge NFT)", lambda: T(1, 2 ** 50), MemoryError,
         None, 27, None),
        ("step get_window: factory MemoryError", lambda: T(1, 64), MemoryError, None, 27,
         {"signal": StandIn(scipy.signal, get_window=raising(MemoryError))}),
        ("step get_window: store refused",
         lambda H=hooked(T, refuse_store="window"): H(1, 64), AttributeError, None, 27, None),
        ("step mean: window read refused",
         lambda H=hooked(T, refuse_read="window"): H(1, 64), AttributeError, None, 28, None),
        ("step mean: numpy unbound", lambda: T(1, 64), NameError, "name 'numpy' is not defined",
         28, {"numpy": MISSING}),
        ("step mean: numpy has no mean", lambda: T(1, 64), AttributeError, None, 28,
         {"numpy": StandIn(numpy, missing=["mean"])}),
        ("step mean: mean MemoryError", lambda: T(1, 64), MemoryError, None, 28,
         {"numpy": StandIn(numpy, mean=raising(MemoryError))}),
        ("step mean: division fails", lambda: T(1, 64), TypeError, None, 28,
         {"numpy": StandIn(numpy, mean=lambda w: "text")}),
        ("step mean: store refused",
         lambda H=hooked(T, refuse_store="window", when=has("window")): H(1, 64),
         AttributeError, None, 28, None),
        ("step f: numpy unbound (box)", lambda: T(1, 64, "box"), NameError,
         "name 'numpy' is not defined", 30, {"numpy": MISSING}),
        ("step f: numpy has no fft", lambda: T(1, 64, "box"), AttributeError, None, 30,
         {"numpy": StandIn(numpy, missing=["fft"])}),
        ("step f: fft has no rfftfreq", lambda: T(1, 64, "box"), AttributeError, None, 30,
         {"numpy": StandIn(numpy, fft=StandIn(numpy.fft, missing=["rfftfreq"]))}),
        ("step f: NFT read refused",
         lambda H=hooked(T, refuse_read="NFT", when=has("window")): H(1, 64),
         AttributeError, None, 30, None),
        ("step f: rate int zero", lambda: T(1, 0, "box"), ZeroDivisionError,
         "float division by zero", 30, None),
        ("step f: rate float zero", lambda: T(1, 0.0, "box"), ZeroDivisionError,
         "float division by zero", 30, None),
        ("step f: rate minus zero", lambda: T(1, -0.0, "box"), ZeroDivisionError,
         "float division by zero", 30, None),
        ("step f: 1.0 / rate fails", lambda: T(1, decimal.Decimal(64), "box"), TypeError, None,
         30, None),
        ("step f: rfftfreq MemoryError (real, huge NFT)", lambda: T(1, 2 ** 50, "box"),
         MemoryError, None, 30, None),
        ("step f: rfftfreq MemoryError", lambda: T(1, 64, "box"), MemoryError, None, 30,
         {"numpy": StandIn(numpy, fft=StandIn(numpy.fft, rfftfreq=raising(MemoryError)))}),
        ("step f: store refused", lambda H=hooked(T, refuse_store="f"): H(1, 64),
         AttributeError, None, 30, None),
    ]
    for label, call, exc, text, line, bind in steps:
        P(label, call, raises=exc, text=text, line=line, bind=bind)

    # -- successes -------------------------------------------------------------
    def attrs_of(nft, box):
        def check(obj):
            d = obj.__dict__
            assert list(d) == ["rate", "NFT", "Nout", "Nstep", "window", "f"], list(d)
            assert d["NFT"] == nft and d["Nout"] == nft // 2 + 1
            assert (d["window"] == 1) if box else (len(d["window"]) == nft)
            assert len(d["f"]) == nft // 2 + 1
        return check

    def constructed(make):
        def call():
            return make()
        return call

    def reinit(obj=T(1, 64)):
        init(obj, 2, 64, "box")
        return obj

    def direct_on_namespace():
        obj = types.SimpleNamespace()
        init(obj, 1, 64, "box")
        return obj

    successes = [
        ("success: hann window", constructed(lambda: T(1, 64)), attrs_of(64, False)),
        ("success: box window", constructed(lambda: T(1, 64, "box")), attrs_of(64, True)),
        ("success: tuple window", constructed(lambda: T(1, 64, ("kaiser", 4.0))),
         attrs_of(64, False)),
        ("success: numpy scalar rate", constructed(lambda: T(1, numpy.float64(64), "box")),
         attrs_of(64, True)),
        ("success: fraction rate", constructed(lambda: T(3, fractions.Fraction(64), "box")),
         attrs_of(21, True)),
        ("success: keywords in any order",
         constructed(lambda: T(ftstep=0.25, window="box", rate=64, rbw=1)), attrs_of(64, True)),
        ("success: self by keyword", constructed(lambda: _self_by_keyword(T)),
         attrs_of(64, True)),
        ("success: all keywords through a C call",
         constructed(lambda: _c_call_init(T)), attrs_of(64, True)),
        ("success: construction again", reinit, attrs_of(32, True)),
        ("success: any object as self", direct_on_namespace, attrs_of(64, True)),
        ("success: hooks that pass through",
         constructed(lambda H=hooked(T): H(1, 64)), attrs_of(64, False)),
        ("success: hook that changes NFT",
         constructed(lambda H=hooked(T, store_as=("NFT", 16)): H(1, 64)), attrs_of(16, False)),
    ]
    for label, call, check in successes:
        P(label, call, check=check)

    # The paths whose module call makes the window factory build a Hann
    # window (the default): of 64 samples, 16 for the hook that stores NFT 16,
    # and the one that cannot be allocated.
    hann = {
        "step get_window: store refused": 64, "step mean: window read refused": 64,
        "step mean: numpy unbound": 64, "step mean: numpy has no mean": 64,
        "step mean: mean MemoryError": 64, "step mean: division fails": 64,
        "step mean: store refused": 64, "step f: NFT read refused": 64,
        "step f: store refused": 64, "success: hann window": 64,
        "success: hooks that pass through": 64, "success: hook that changes NFT": 16,
        "step get_window: MemoryError (real, huge NFT)": 2 ** 50,
    }
    for path in paths:
        n = hann.get(path.name[len("__init__ "):])
        if n is not None:
            path.library = _hann(n)
    return paths


def _self_by_keyword(T):
    obj = T.__new__(T)
    T.__init__(self=obj, rbw=1, rate=64, window="box")
    return obj


def _c_call_init(T):
    obj = T.__new__(T)
    vectorcall(T.__init__, (), ("self", "rbw", "rate", "window", "ftstep"),
               (obj, 1, 64, "box", 0.5))
    return obj


def cross_paths(module):
    """Every path of Tarvex.cross: each binding failure, each validation
    failure, failing allocations, views that cannot be bound, and the
    successes."""
    T = module.Tarvex
    cross = T.cross
    name = module.__name__
    trace = "%s.Tarvex.cross" % name
    arrays = module.__name__ == "morvane"
    est = T(1, 16, "box")
    u, v, w = numpy.zeros(4), numpy.ones(4), numpy.zeros(4)
    paths = []

    def P(label, call, **kw):
        if kw.get("raises") is not None and kw.get("line") is not None:
            kw.setdefault("method", trace)
        kw.setdefault("tracked", (est, u, v, w))
        paths.append(Path("cross " + label, call, **kw))

    # -- binding (line 32) -----------------------------------------------------
    for case in CROSS_CASES:
        P("binding: " + case[0], caller("cross", case, T, lambda: est, (u, v, w)),
          raises=TypeError, text=case[-1], line=CROSS_BINDING)

    # -- validation ------------------------------------------------------------
    same = "can only do cross correlation on same length arrays"
    validation = [
        ("length: X has no len()", lambda: est.cross(5, v), TypeError, None, 33),
        ("length: Y has no len()", lambda: est.cross(u, 5), TypeError, None, 33),
        ("length: len(X) MemoryError", lambda x=Sized(4, MemoryError): est.cross(x, v),
         MemoryError, None, 33),
        ("length: lengths differ", lambda x=numpy.zeros(3): est.cross(x, v), RuntimeError, same,
         34),
    ]
    if arrays:
        validation += [
            ("dtype: X has no dtype", lambda: est.cross([0] * 4, v), AttributeError, None, 35),
            ("dtype: Y has no dtype", lambda x=[0] * 4: est.cross(u, x), AttributeError, None,
             35),
            ("dtype: != raises",
             lambda x=WithDtype(4, BadEquality(False)): est.cross(x, x), ValueError, None, 35),
            ("dtype: truth raises",
             lambda x=WithDtype(4, Untruthful()): est.cross(x, x), ValueError, None, 35),
            ("dtype: dtypes differ", lambda y=numpy.zeros(4, numpy.float32): est.cross(u, y),
             RuntimeError, "dtypes must be the same", 36),
            ("dtype: lengths tested first",
             lambda y=numpy.zeros(3, numpy.float32): est.cross(u, y), RuntimeError, same, 34),
        ]
    for label, call, exc, text, line in validation:
        P(label, call, raises=exc, text=text, line=line)

    # -- allocation (38, 40, 42) and views (39, 41, 43) --------------------------
    def real_zeros(n, dtype):
        return numpy.zeros(n, dtype=dtype)

    def with_zeros(zeros):
        return {"numpy": StandIn(numpy, zeros=zeros)}

    def bare(nout):
        obj = T.__new__(T)
        obj.Nout = nout
        return obj

    no_nout = T.__new__(T)
    shaped = bare((2, 3))
    negative = bare(-1)
    textual = bare("many")
    huge = bare(2 ** 50)
    third_read = CountingReads(5, 3)
    second_read = CountingReads(5, 2)
    readonly = numpy.zeros(5)
    readonly.flags.writeable = False
    dims = "Buffer has wrong number of dimensions (expected 1, got 2)"
    alloc = [
        ("allocation: numpy unbound", lambda: est.cross(u, v), NameError,
         "name 'numpy' is not defined", 38, {"numpy": MISSING}),
        ("allocation: numpy has no zeros", lambda: est.cross(u, v), AttributeError, None, 38,
         {"numpy": StandIn(numpy, missing=["zeros"])}),
        ("allocation: numpy has no float64", lambda: est.cross(u, v), AttributeError, None, 38,
         {"numpy": StandIn(numpy, missing=["float64"])}),
        ("allocation: numpy has no complex128", lambda: est.cross(u, v), AttributeError, None,
         42, {"numpy": StandIn(numpy, missing=["complex128"])}),
        ("allocation: no Nout", lambda: cross(no_nout, u, v), AttributeError, None, 38, None),
        ("allocation: negative Nout", lambda: cross(negative, u, v), ValueError, None, 38, None),
        ("allocation: Nout not a number", lambda: cross(textual, u, v), TypeError, None, 38,
         None),
        ("allocation: Nout too large (real MemoryError)", lambda: cross(huge, u, v), MemoryError,
         None, 38, None),
        ("allocation: zeros MemoryError", lambda: est.cross(u, v), MemoryError, None, 38,
         with_zeros(raising(MemoryError))),
        ("allocation: second zeros MemoryError", lambda: est.cross(u, v), MemoryError, None, 40,
         with_zeros(nth_call_raises(2, MemoryError, real_zeros))),
        ("allocation: third zeros MemoryError", lambda: est.cross(u, v), MemoryError, None, 42,
         with_zeros(nth_call_raises(3, MemoryError, real_zeros))),
        ("allocation: second Nout read fails", lambda: cross(second_read, u, v), MemoryError,
         None, 40, None),
        ("allocation: third Nout read fails", lambda: cross(third_read, u, v), MemoryError, None,
         42, None),
        ("view: Nout is a shape", lambda: cross(shaped, u, v), ValueError, dims, 39, None),
        ("view: zeros makes 2-D arrays", lambda: est.cross(u, v), ValueError, dims, 39,
         with_zeros(lambda n, dtype: numpy.zeros((n, 2), dtype=dtype))),
        ("view: zeros makes float32", lambda: est.cross(u, v), ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'float'", 39,
         with_zeros(lambda n, dtype: numpy.zeros(n, dtype=numpy.float32))),
        ("view: complex64 for complex128", lambda: est.cross(u, v), ValueError,
         "Buffer dtype mismatch, expected 'double complex' but got 'float complex'", 43,
         with_zeros(lambda n, dtype: numpy.zeros(
             n, dtype=numpy.complex64 if dtype is numpy.complex128 else dtype))),
        ("view: bytes for the second array", lambda: est.cross(u, v), ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'unsigned char'", 41,
         with_zeros(_second_is_bytearray())),
        ("view: read-only array", lambda: est.cross(u, v), ValueError,
         "buffer source array is read-only", 39, with_zeros(lambda n, dtype: readonly)),
        ("view: no buffer at all", lambda: est.cross(u, v), TypeError, None, 39,
         with_zeros(lambda n, dtype: [0.0] * 17)),
    ]
    # Module B allocates all three arrays before it binds any view; the line
    # of each failure is that of the step, the same in both modules.
    for label, call, exc, text, line, bind in alloc:
        P(label, call, raises=exc, text=text, line=line, bind=bind,
          tracked=(est, u, v, w, readonly))

    # -- successes -------------------------------------------------------------
    def results(n, check_values=True):
        def check(result):
            assert type(result) is tuple and len(result) == 3
            sizes = [8, 8, 16]
            for item, size in zip(result, sizes):
                assert len(item) == n
                if arrays:
                    assert isinstance(item, numpy.ndarray) and item.itemsize == size
                else:
                    assert item.itemsize == size and item.base is not None
                if check_values and n:
                    assert item[0] == 0 and item[n - 1] == 0
        return check

    empty = bare(0)
    a2, b2 = numpy.zeros((4, 2)), numpy.zeros((4, 7))
    strided = {"numpy": StandIn(numpy, zeros=lambda n, dtype: numpy.zeros(2 * n, dtype)[::2])}
    successes = [
        ("success: arrays", lambda: est.cross(u, v), results(9), None),
        ("success: one array twice", lambda: est.cross(u, u), results(9), None),
        ("success: empty signals", lambda e=numpy.zeros(0): est.cross(e, e), results(9), None),
        ("success: 2-D signals", lambda: est.cross(a2, b2), results(9), None),
        ("success: Nout zero", lambda: cross(empty, u, v), results(0), None),
        ("success: keywords", lambda: cross(self=est, X=u, Y=v), results(9), None),
        ("success: keywords through a C call",
         lambda: vectorcall(cross, (), ("Y", "self", "X"), (v, est, u)), results(9), None),
        ("success: strided arrays from zeros", lambda: est.cross(u, v), results(9), strided),
    ]
    if not arrays:
        successes += [
            ("success: lists", lambda: est.cross([1, 2], [3, 4]), results(9), None),
            ("success: strings and tuples", lambda: est.cross("ab", (1, 2)), results(9), None),
            ("success: different element types",
             lambda y=numpy.zeros(4, numpy.int8): est.cross(u, y), results(9), None),
        ]
    for label, call, check, bind in successes:
        P(label, call, check=check, bind=bind, tracked=(est, u, v, w, a2, b2))
    return paths


def _second_is_bytearray():
    """A zeros stand-in whose second array of each call is a bytearray."""
    calls = [0]

    def zeros(n, dtype):
        calls[0] += 1
        if calls[0] % 3 == 2:
            return bytearray(8 * n)
        return numpy.zeros(n, dtype=dtype)
    return zeros


def view_paths(module):
    """Module A's view objects: element access, slices, copies, pickling,
    buffer export, and their failures."""
    if module.__name__ != "tarvex":
        return []
    T = module.Tarvex
    est = T(1, 16, "box")
    xx, yy, xy = est.cross([0] * 3, [0] * 3)
    paths = []

    def P(label, call, **kw):
        kw.setdefault("tracked", (est, xx, yy, xy))
        paths.append(Path("view " + label, call, **kw))

    def assign():
        xx[0] = 1.5
        xy[1] = 2 - 1j
        xx[2:5] = [1.0, 2.0, 3.0]
        xx[5:9] = 0.0
        return xx

    def fails(action):
        def call():
            action()
        return call

    def deleting():
        del xx[0]

    def bad_slice_length():
        xx[0:3] = [1.0]

    P("index and slice", lambda: (xx[0], xy[-1], xx[1:7:2][1], len(yy[::-1])))
    P("assign elements and slices", assign)
    P("copy and copy_fortran", lambda: (xx.copy(), xy.copy_fortran()))
    P("attributes", lambda: (xx.base, xx.shape, xx.strides, xx.suboffsets, xx.ndim,
                             xx.itemsize, xx.nbytes, xx.size, xx.T, xx.is_c_contig(),
                             xx.is_f_contig()))
    P("repr and str", lambda: (repr(xy), str(xx)))
    P("numpy wraps it", lambda: numpy.asarray(xx)[:3].sum() + numpy.asarray(xy[::2]).size)
    P("memoryview of a slice", lambda: memoryview(xx[1:4]).tobytes())
    P("pickle round trip", lambda: pickle.loads(pickle.dumps(xy)))
    P("index out of range", lambda: xx[99], raises=IndexError)
    P("assign wrong type", fails(lambda: xx.__setitem__(0, "x")), raises=TypeError)
    P("assign complex to double", fails(lambda: xx.__setitem__(0, 1j)), raises=TypeError)
    P("delete element", deleting, raises=TypeError)
    P("slice assignment of wrong length", bad_slice_length, raises=ValueError)
    P("simple buffer of a strided slice", lambda: numpy.frombuffer(xx[::2]),
      raises=BufferError)
    unpickle = module._unpickle_view
    P("unpickle: wrong format", lambda: unpickle("q", 1, b"\0" * 8), raises=ValueError)
    P("unpickle: data does not match", lambda: unpickle("d", 2, b"\0" * 8), raises=ValueError)
    P("unpickle: wrong argument count", lambda: unpickle("d", 1), raises=TypeError)
    return paths


def adversarial_view_paths(module):
    """Module A's view objects against hostile input: conversions that
    change what is being assigned, cycles through the viewed array, indices
    the interpreter has already wrapped, huge steps, misaligned memory, and
    exporters that check the record they get back."""
    if module.__name__ != "tarvex":
        return []
    est = module.Tarvex(1, 10, "box")
    xx, yy, xy = est.cross([], [])
    big = module.Tarvex(1, 400, "box").cross([], [])[0]
    paths = []

    def P(label, call, **kw):
        kw.setdefault("tracked", (est, xx, yy, xy, big))
        paths.append(Path("view adversarial: " + label, call, **kw))

    class Empties:
        def __init__(self, items):
            self.items = items

        def __float__(self):
            self.items.clear()
            return -1.5

    def emptied():
        items = []
        items += [Empties(items)] + [2.0] * (len(big) - 1)
        big[:] = items
        return big

    def part_way():
        xx[0:3] = [9.0, 9.0, "x"]

    class Converted:
        def __float__(self):
            return 2.5

    class Tagged(numpy.ndarray):
        pass

    tagged = StandIn(numpy, zeros=lambda n, dtype: numpy.zeros(n, dtype=dtype).view(Tagged))

    def cycle():
        v = est.cross([], [])[0]
        v.base.me = v
        v.base.part = v[1:]
        del v
        gc.collect()

    get = ctypes.pythonapi.PySequence_GetItem
    get.restype, get.argtypes = ctypes.py_object, (ctypes.py_object, ctypes.c_ssize_t)

    def odd(n, dtype):
        size = numpy.dtype(dtype).itemsize
        return numpy.frombuffer(bytearray(size * n + 1), dtype=dtype, offset=1)

    def misaligned():
        a, _, c = est.cross([], [])
        a[1:3] = [2.0, 3.0]
        c[4:] = 1 - 2j
        return a[1], c[5], c.copy()

    released = []

    class Exporter(array.array):
        def __release_buffer__(self, view):
            released.append(view.strides)

    def exporter_zeros(n, dtype):
        if dtype is numpy.float64:
            return Exporter("d", bytes(8 * n))
        return numpy.zeros(n, dtype=dtype)

    def hooked():
        est.cross([], [])
        ok = released == [(8,), (8,)]
        del released[:]
        assert ok

    P("slice from a list a conversion empties", emptied)
    P("slice assignment failing part way", part_way, raises=TypeError)
    P("number converted once", lambda: xx.__setitem__(slice(None), Converted()))
    P("cycle through the array", cycle, bind={"numpy": tagged})
    P("sq_item of -1", lambda: get(xx, -1))
    P("sq_item of -7", lambda: get(xx, -7), raises=IndexError)
    P("huge steps, empty slices",
      lambda: (xx[::2**62], xx[::-2**62], xx[-100::-1], memoryview(xx[0:0:-1]), xx[3:3]))
    P("misaligned elements", misaligned, bind={"numpy": StandIn(numpy, zeros=odd)})
    if sys.version_info >= (3, 12):
        P("release hook", hooked, bind={"numpy": StandIn(numpy, zeros=exporter_zeros)})
    return paths


def all_paths(module):
    return (init_paths(module) + cross_paths(module) + view_paths(module)
            + adversarial_view_paths(module))
