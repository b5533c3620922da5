"""Import, re-import, reload, failed imports and interpreters: each case in a fresh process."""

import shutil
import subprocess
import sys

import pytest

import morvane
import tarvex
from conftest import run_python

MODULES = ["tarvex", "morvane"]


@pytest.mark.parametrize("name", MODULES)
def test_reimport_and_reload_keep_one_module_object(name):
    run_python("""
        import importlib, sys
        import {0} as first
        cls, ns = first.Tarvex, dict(vars(first))
        first.__test__["mark"] = 1
        import {0} as again
        assert again is first
        del sys.modules["{0}"]
        import {0} as third
        assert third is first and third.Tarvex is cls
        assert importlib.reload(third) is first
        for key in ("Tarvex", "numpy", "signal", "__test__", "_unpickle_view"):
            assert vars(first)[key] is ns[key], key
        assert first.__test__ == {{"mark": 1}}
        assert first.Tarvex(1, 100, "box").Nout == 51
    """.format(name))


# Second interpreters: how each is made, in the child, from `code`; whether
# the module is imported in the main interpreter first; and what the import
# in the second one ends with.  From 3.12 on an interpreter with a lock of
# its own refuses, before the module's creation step runs, any module
# without a per-interpreter-lock slot; the modules keep their two slots, so
# that refusal is the interpreter's, and the main interpreter imports the
# module afterwards.
if sys.version_info >= (3, 13):
    SHARED, ISOLATED = "_interpreters.create('legacy')", "_interpreters.create('isolated')"
elif sys.version_info >= (3, 12):
    SHARED, ISOLATED = "_xxsubinterpreters.create(isolated=False)", "_xxsubinterpreters.create()"
else:
    SHARED, ISOLATED = "_xxsubinterpreters.create()", None

REFUSED = ("ImportError: Interpreter change detected - this module can only be loaded into one "
           "interpreter per process.")
SECOND_INTERPRETERS = [
    ("_testcapi.run_in_subinterp", "_testcapi", "_testcapi.run_in_subinterp(code)", True,
     REFUSED),
    ("sharing the lock", SHARED.split(".")[0],
     "i = %s; %s.run_string(i, code); %s.destroy(i)" % (SHARED, *[SHARED.split(".")[0]] * 2),
     True, REFUSED),
]
if ISOLATED is not None:
    SECOND_INTERPRETERS.append(
        ("isolated", ISOLATED.split(".")[0],
         "i = %s; %s.run_string(i, code); %s.destroy(i)" % (ISOLATED, *[ISOLATED.split(".")[0]] * 2),
         False, "ImportError: module {0} does not support loading in subinterpreters"))


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("helper, run, imported_first, expected",
                         [c[1:] for c in SECOND_INTERPRETERS],
                         ids=[c[0] for c in SECOND_INTERPRETERS])
def test_a_second_interpreter_is_refused(name, helper, run, imported_first, expected):
    pytest.importorskip(helper)
    result = run_python("""
        import os
        import {helper}
        if {imported_first}:
            import {name}
        r, w = os.pipe()
        code = "\\n".join([
            "import os",
            "try:",
            "    import {name}",
            "    message = 'imported'",
            "except BaseException as error:",
            "    message = type(error).__name__ + ': ' + str(error)",
            "os.write(%d, message.encode())" % w,
        ])
        {run}
        os.close(w)
        print(os.read(r, 1000).decode())
        print(__import__("{name}").Tarvex(1, 100, "box").Nout)
    """.format(helper=helper, imported_first=imported_first, name=name, run=run))
    assert result.stdout.splitlines()[-2:] == [expected.format(name), "51"]


@pytest.mark.parametrize("name", MODULES)
def test_a_foreign_module_object_is_refused_at_execution(name):
    run_python("""
        import importlib.util
        spec = importlib.util.find_spec("{0}")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as error:
            assert str(error) == ("Module '{0}' has already been imported. "
                                  "Re-initialisation is not supported."), error
        else:
            raise AssertionError("re-execution accepted")
        spec.loader.exec_module(first)  # its own module: nothing runs again
        assert "Tarvex" in vars(first) and "Tarvex" not in vars(second)
    """.format(name))


BLOCKERS = {
    "no numpy": ("sys.modules['numpy'] = None", "del sys.modules['numpy']", "ModuleNotFoundError", 1),
    "no scipy": ("sys.modules['scipy'] = None", "del sys.modules['scipy']", "ModuleNotFoundError", 2),
    "scipy without signal": (
        "import types; fake = types.ModuleType('scipy'); fake.__path__ = []; sys.modules['scipy'] = fake",
        "del sys.modules['scipy']", "ImportError: cannot import name signal", 2),
    "no RuntimeError": (
        "import builtins; saved = builtins.RuntimeError; del builtins.RuntimeError",
        "builtins.RuntimeError = saved", "NameError: name 'RuntimeError' is not defined", 1),
}


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("cause", sorted(BLOCKERS))
def test_a_failed_import_leaves_nothing_and_can_be_retried(name, cause):
    block, unblock, expected, line = BLOCKERS[cause]
    run_python("""
        import sys, traceback
        {block}
        try:
            import {name}
        except Exception as error:
            text = type(error).__name__ + ": " + str(error)
            assert text.startswith("{expected}"), text
            entries = [(f.name, f.lineno, f.filename) for f in traceback.extract_tb(error.__traceback__)]
            ours = [e for e in entries if e[2] == "<{name}>/"]
            assert ours == [("init {name}", {line}, "<{name}>/")], entries
        else:
            raise AssertionError("import succeeded")
        assert "{name}" not in sys.modules
        {unblock}
        import {name}
        assert {name}.Tarvex(1, 1000).Nout == 501
        assert sys.modules["{name}"] is {name}
    """.format(name=name, block=block, unblock=unblock, expected=expected, line=line))


@pytest.fixture
def package(tmp_path):
    """A package `pkg` holding copies of both extension files."""
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    for module in (tarvex, morvane):
        shutil.copy(module.__file__, pkg)
    return tmp_path


@pytest.mark.parametrize("name", MODULES)
def test_import_under_a_dotted_name(package, name):
    run_python("""
        import sys
        sys.path.insert(0, {path!r})
        import pkg.{name} as m
        assert m.__name__ == "pkg.{name}" and m.__package__ == "pkg"
        assert m.Tarvex.__module__ == "{name}"
        assert m.Tarvex.cross.__module__ == "{name}"
        assert sys.modules["{name}"] is m and sys.modules["pkg.{name}"] is m
        assert m.Tarvex(1, 100, "box").cross(m.numpy.zeros(1), m.numpy.zeros(1))[0].shape == (51,)
    """.format(path=str(package), name=name))


@pytest.mark.parametrize("name", MODULES)
def test_a_failed_import_under_a_dotted_name_leaves_no_entry(package, name):
    run_python("""
        import sys
        sys.path.insert(0, {path!r})
        sys.modules["scipy"] = None
        try:
            import pkg.{name}
        except ImportError:
            pass
        else:
            raise AssertionError("import succeeded")
        assert "{name}" not in sys.modules and "pkg.{name}" not in sys.modules
        del sys.modules["scipy"]
        import pkg.{name} as m
        assert sys.modules["{name}"] is m
    """.format(path=str(package), name=name))


def test_a_dotted_import_does_not_take_an_existing_entry(package):
    run_python("""
        import sys
        sys.path.insert(0, {path!r})
        import tarvex
        import pkg.tarvex
        assert sys.modules["tarvex"] is tarvex and pkg.tarvex is not tarvex
        assert pkg.tarvex.Tarvex is not tarvex.Tarvex
    """.format(path=str(package)))


def test_both_modules_load_with_global_symbols():
    run_python("""
        import os, sys
        sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
        import tarvex, morvane
        import numpy
        assert tarvex.Tarvex is not morvane.Tarvex
        x = numpy.zeros(4)
        assert type(tarvex.Tarvex(1, 100).cross(x, x)[0]).__name__ == "MemoryView"
        assert type(morvane.Tarvex(1, 100).cross(x, x)[0]) is numpy.ndarray
        morvane.numpy = None
        assert tarvex.Tarvex(1, 100).Nout == 51
    """)


def test_import_on_the_built_interpreter_warns_nothing():
    result = run_python("import tarvex, morvane", env={"PYTHONWARNINGS": "error"})
    assert result.stderr == ""


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize("module", [tarvex, morvane], ids=MODULES)
def test_each_library_exports_only_its_initialiser(module):
    out = subprocess.run(["nm", "-D", "--defined-only", module.__file__],
                         capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_" + module.__name__]


@pytest.mark.parametrize("name", MODULES)
def test_the_interpreters_printer_shows_no_source_for_our_entries(tmp_path, name):
    # A file named like the entries' file, where a printer that searched
    # for it would find it.
    (tmp_path / ("<%s>" % name)).write_text("unrelated\n" * 40)
    result = subprocess.run(
        [sys.executable, "-c", "import %s; %s.Tarvex(0, 1)" % (name, name)],
        capture_output=True, text=True, cwd=str(tmp_path), timeout=120)
    lines = result.stderr.splitlines()
    entry = lines.index('  File "<%s>/", line 20, in %s.Tarvex.__init__' % (name, name))
    assert lines[entry + 1] == "ZeroDivisionError: division by zero"


@pytest.mark.parametrize("name", MODULES)
def test_retried_failed_imports_take_no_reference_twice(name):
    # Each retry of an import that fails after the methods' names are made
    # must find them made and make nothing again.  (Interned strings are
    # immortal from 3.12 on; there the counts cannot move either way.)
    run_python("""
        import sys
        sys.modules["scipy"] = None
        made = [sys.intern("Tarvex.__init__"), sys.intern("Tarvex.cross")]
        def counts():
            return [sys.getrefcount(s) for s in made]
        def fail():
            try:
                import {0}
            except ImportError:
                pass
            else:
                raise AssertionError("import succeeded")
            assert sys.exc_info() == (None, None, None)
        fail()
        before = counts()
        for _ in range(20):
            fail()
        assert counts() == before, (before, counts())
        del sys.modules["scipy"]
        import {0}
        assert {0}.Tarvex.cross.__qualname__ is made[1]
    """.format(name))
