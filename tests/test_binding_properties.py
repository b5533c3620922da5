"""Argument binding of Tarvex.__init__ and Tarvex.cross against generated calls.

Each example is a call with a random number of positional arguments and a
random keyword dictionary (parameter names, names given by position too,
unknown and near-miss names, keys that are not strings, str subclasses and
non-interned copies of the names, in random order), made in one of the ways
a caller can reach the method: the function itself, the bound method, the
class (for construction), or a C-level vectorcall.  A small model of the
binding rules, written here apart from the module, says how it must end:
bound (and the body then sees the right values), or a TypeError with one
exact message and the module's traceback entry, having touched nothing.

Keys that are not strings: since 3.9 the interpreter itself refuses them in
any call made from Python, before the module sees the call, with its own
"keywords must be strings" (no function name, no entry of the module).  On
those versions that is what a Python-level call must raise; the C-level
vectorcall still hands them to the module, which must give its own message.
"""

import sys

import numpy
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from conftest import entries
from rawcall import vectorcall  # noqa: E402

INTERPRETER_CHECKS_KEYS = sys.version_info >= (3, 9)
EXAMPLES = 200
SETTINGS = settings(max_examples=EXAMPLES, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture])


class Key(str):
    """A str subclass: binds like the plain string with the same text."""


# -- the model -----------------------------------------------------------------

def model(function, params, required, npos, keys):
    """The TypeError message that binding `npos` positional arguments and
    the keyword keys `keys` (in call order) must give, or None if it binds."""
    n = len(params)
    exact = required == n

    def count(quantifier, expected, given):
        return "%s() takes %s %d positional argument%s (%d given)" % (
            function, quantifier, expected, "" if expected == 1 else "s", given)

    if not keys:
        if npos < required:
            return count("exactly" if exact else "at least", required, npos)
        if npos > n:
            return count("exactly" if exact else "at most", n, npos)
        return None
    if npos > n:
        return count("exactly" if exact else "at most", n, npos)
    texts = [str.__str__(k) if isinstance(k, str) else None for k in keys]
    taken = 0
    for i in range(npos, n):
        if params[i] in texts:
            taken += 1
        elif i < required:
            return count("exactly" if exact else "at least", required, i)
    if taken == len(keys):
        return None
    for text in texts:
        if text is None:
            return "%s() keywords must be strings" % function
        if text not in params:
            return "%s() got an unexpected keyword argument '%s'" % (function, text)
        if params.index(text) < npos:
            return "%s() got multiple values for keyword argument '%s'" % (function, text)
    raise AssertionError("a keyword is left over but none offends")


def test_model_agrees_with_the_documented_examples():
    init = ("self", "rbw", "rate", "window", "ftstep")
    cross = ("self", "X", "Y")
    assert model("__init__", init, 3, 2, []) == \
        "__init__() takes at least 3 positional arguments (2 given)"
    assert model("__init__", init, 3, 1, ["rate"]) == \
        "__init__() takes at least 3 positional arguments (1 given)"
    assert model("__init__", init, 3, 2, ["window"]) == \
        "__init__() takes at least 3 positional arguments (2 given)"
    assert model("__init__", init, 3, 6, []) == \
        "__init__() takes at most 5 positional arguments (6 given)"
    assert model("__init__", init, 3, 3, ["rbw"]) == \
        "__init__() got multiple values for keyword argument 'rbw'"
    assert model("__init__", init, 3, 1, ["rate", "rbw"]) is None
    assert model("cross", cross, 3, 2, ["Z"]) == \
        "cross() takes exactly 3 positional arguments (2 given)"
    assert model("cross", cross, 3, 3, ["X"]) == \
        "cross() got multiple values for keyword argument 'X'"
    assert model("cross", cross, 3, 3, ["Z"]) == \
        "cross() got an unexpected keyword argument 'Z'"
    assert model("cross", cross, 3, 0, ["self", "X", "Y"]) is None


# -- generated calls -------------------------------------------------------------

def spelled(name):
    """A parameter name as a key: the interned name, a copy made at run time
    (not interned), or a str subclass."""
    rebuilt = "".join(reversed(name[::-1])) if len(name) > 1 else Key(name)
    return st.sampled_from([name, rebuilt, Key(name)])


EXTRA_KEYS = st.one_of(
    st.sampled_from(["Self", "SELF", "x", "y", "RBW", "Rate", "windows", "ft_step", "", "self ",
                     "nft", "Nout", "f"]),
    st.text("abcdefghijklmnopqrstuvwxyzXY_", min_size=1, max_size=6),
    st.one_of(st.integers(-2, 5), st.none(), st.just(b"rbw"), st.binary(max_size=2),
              st.tuples(st.integers(0, 2)), st.floats(allow_nan=False)),
)


def keys_for(params, npos, required):
    """Keyword keys in random order.  Half of the time they start from a set
    that binds with `npos` positional arguments (the missing required names
    and some optional ones), otherwise from any names and other keys; then
    up to two more keys may follow: unknown and near-miss names, keys that
    are not strings, or parameter names (perhaps given by position too)."""
    rest = list(params[npos:])
    needed = rest[:max(0, required - npos)]
    optional = rest[len(needed):]
    chosen = (st.lists(st.sampled_from(optional), unique=True) if optional
              else st.just([])).map(lambda extra: needed + extra)
    binding = chosen.flatmap(lambda names: st.tuples(*map(spelled, names)).map(list))
    any_name = st.sampled_from(params).flatmap(spelled)
    anything = st.lists(st.one_of(any_name, EXTRA_KEYS), max_size=len(params) + 1)
    repeated = st.sampled_from(params[:npos]).flatmap(spelled) if npos else any_name
    more = st.just([]) | st.lists(st.one_of(EXTRA_KEYS, repeated, repeated), min_size=1,
                                  max_size=2)
    return st.tuples(binding | anything, more).flatmap(
        lambda parts: st.permutations(parts[0] + parts[1]))


def keyword_dict(keys, value_of):
    """The dictionary a caller would build from `keys`: equal keys collapse
    into the first, in the order of first appearance."""
    kw = {}
    for key in keys:
        kw.setdefault(key, value_of(key))
    return kw


def call_as(form, function, bound, args, kw):
    """Calls in one of the forms; `bound` is the object that `function`
    binds its first argument to in the bound forms."""
    if form == "function":
        return function(*args, **kw)
    if form == "C call":
        return vectorcall(function, args, list(kw), list(kw.values()))
    return bound(*args[1:], **kw)


def expected_failure(model_message, keys, form):
    """(message, whether the module raises it), or (None, False) to bind."""
    if (INTERPRETER_CHECKS_KEYS and form != "C call"
            and any(not isinstance(k, str) for k in keys)):
        event("refused by the interpreter: key not a string")
        return "keywords must be strings", False
    event("binds" if model_message is None else
          "positional count" if "positional" in model_message else
          model_message.split("() ")[1].split(" '")[0])
    return model_message, model_message is not None


FORMS = ["function", "bound", "class", "C call"]


def positional_counts(lowest, count):
    """Mostly counts up to the parameter count, sometimes one or two more."""
    within = st.integers(lowest, count)
    return st.one_of(within, within, within, st.integers(count + 1, count + 2))

# Values that make every parameter's binding visible in the result.
RBW, RATE, WINDOW, FTSTEP = 2, 64, "box", 0.25


@SETTINGS
@given(data=st.data())
def test_init_binding_follows_the_model(module, data):
    params = ("self", "rbw", "rate", "window", "ftstep")
    form = data.draw(st.sampled_from(FORMS), "form")
    npos = data.draw(positional_counts(0 if form in ("function", "C call") else 1, 5),
                     "positional")
    keys = data.draw(keys_for(params, npos, 3), "keys")

    Tarvex = module.Tarvex
    target = Tarvex.__new__(Tarvex)
    values = {"self": target, "rbw": RBW, "rate": RATE, "window": WINDOW, "ftstep": FTSTEP}
    args = [values[params[i]] if i < len(params) else object() for i in range(npos)]
    kw = keyword_dict(keys, lambda k: values.get(k, object()) if isinstance(k, str) else object())
    keys = list(kw)
    init = Tarvex.__init__
    bound = {"bound": target.__init__, "class": Tarvex}.get(form)

    message, ours = expected_failure(model("__init__", params, 3, npos, keys), keys, form)
    if message is None:
        result = call_as(form, init, bound, args, kw)
        obj = result if form == "class" else target
        assert form == "class" or result is None
        given_names = set(params[:npos]) | {str.__str__(k) for k in keys}
        nft = RATE // RBW
        assert list(vars(obj)) == ["rate", "NFT", "Nout", "Nstep", "window", "f"]
        assert (obj.rate, obj.NFT, obj.Nout) == (RATE, nft, nft // 2 + 1)
        assert obj.Nstep == int(nft * (FTSTEP if "ftstep" in given_names else 0.5))
        if "window" in given_names:
            assert obj.window == 1
        else:
            assert len(obj.window) == nft and obj.window.mean() == pytest.approx(1.0)
        return
    with pytest.raises(TypeError) as excinfo:
        call_as(form, init, bound, args, kw)
    assert str(excinfo.value) == message
    expected_entries = [("%s.Tarvex.__init__" % module.__name__, 17)] if ours else []
    assert entries(excinfo, module) == expected_entries
    # A refused construction returns no instance to look at; every other
    # form leaves the instance it was given as it was.
    assert vars(target) == {}


class Signal:
    """A signal that logs the module's use of it: len() and `dtype`."""

    def __init__(self, name, log):
        self.name = name
        self.log = log

    def __len__(self):
        self.log.append("len " + self.name)
        return 4

    @property
    def dtype(self):
        self.log.append("dtype " + self.name)
        return numpy.dtype(numpy.float64)


@SETTINGS
@given(data=st.data())
def test_cross_binding_follows_the_model(module, data):
    params = ("self", "X", "Y")
    form = data.draw(st.sampled_from(["function", "bound", "C call"]), "form")
    npos = data.draw(positional_counts(0 if form != "bound" else 1, 3), "positional")
    keys = data.draw(keys_for(params, npos, 3), "keys")

    est = module.Tarvex(1, 16, "box")
    before = dict(vars(est))
    log = []
    values = {"self": est, "X": Signal("X", log), "Y": Signal("Y", log)}
    args = [values[params[i]] if i < len(params) else object() for i in range(npos)]
    kw = keyword_dict(keys, lambda k: values.get(k, object()) if isinstance(k, str) else object())
    keys = list(kw)
    cross = module.Tarvex.cross

    message, ours = expected_failure(model("cross", params, 3, npos, keys), keys, form)
    if message is None:
        result = call_as(form, cross, est.cross, args, kw)
        assert len(result) == 3 and all(len(r) == est.Nout for r in result)
        reads = ["len X", "len Y"] + (["dtype X", "dtype Y"] if module.__name__ == "morvane"
                                      else [])
        assert log == reads
    else:
        with pytest.raises(TypeError) as excinfo:
            call_as(form, cross, est.cross, args, kw)
        assert str(excinfo.value) == message
        expected_entries = [("%s.Tarvex.cross" % module.__name__, 32)] if ours else []
        assert entries(excinfo, module) == expected_entries
        assert log == []
    assert vars(est) == before and all(vars(est)[k] is v for k, v in before.items())
