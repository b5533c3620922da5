"""tarvex_welch keeps its state in its module state: a module imported again
has a state of its own, the objects of the first keep theirs and keep that
module alive, and a subinterpreter is refused.  Each case runs in a fresh
process, since it changes what is imported."""

import pytest

from conftest import run_python


def test_objects_of_a_module_imported_again_keep_their_own_module():
    run_python("""
        import gc, importlib, sys, weakref
        import numpy, tarvex
        first = importlib.import_module("tarvex_welch")
        est = tarvex.Tarvex(50, 1000)
        old = first.Welch(est)
        old.feed(numpy.ones(100), numpy.ones(100))
        module = weakref.ref(first)
        del first, sys.modules["tarvex_welch"]
        second = importlib.import_module("tarvex_welch")
        assert module() is not second and second.Welch is not type(old)
        gc.collect()
        assert module() is not None, "the object's type keeps its module"
        fresh = second.Welch(est)
        fresh.feed(numpy.ones(100), numpy.ones(100))
        # Either module's objects merge with the other's, and compute from
        # their own module's state.
        assert fresh.merge(old).frames == old.merge(fresh).frames == 2 * old.frames == 18
        assert type(old.merge(fresh)) is type(old) and type(old)(est).frames == 0
        assert (old.csd()[1] == fresh.csd()[1]).all()
        del old
        gc.collect()
        assert module() is None, "the first module was not freed with its last object"
    """)


def test_the_module_state_takes_part_in_garbage_collection():
    run_python("""
        import gc, numpy, tarvex_welch
        referents = gc.get_referents(tarvex_welch)
        for held in (tarvex_welch.Welch, numpy.asarray, numpy.fft.rfftfreq):
            assert any(r is held for r in referents), held
    """)


def test_a_subinterpreter_is_refused():
    pytest.importorskip("_testcapi")
    result = run_python("""
        import os, _testcapi
        r, w = os.pipe()
        code = "\\n".join([
            "import os",
            "try:",
            "    import tarvex_welch",
            "    message = 'imported'",
            "except BaseException as error:",
            "    message = type(error).__name__ + ': ' + str(error)",
            "os.write(%d, message.encode())" % w,
        ])
        _testcapi.run_in_subinterp(code)
        os.close(w)
        print(os.read(r, 1000).decode())
        import tarvex_welch
        print(tarvex_welch.Welch.__name__)
    """)
    assert result.stdout.splitlines() == [
        "ImportError: tarvex_welch does not support subinterpreters yet: import it in the main interpreter",
        "Welch"]
