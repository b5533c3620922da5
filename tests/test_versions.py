"""What depends on the interpreter and NumPy the modules were built for.

The version check at import compares the major and minor numbers the module
was compiled for with the running interpreter's version text, and the NumPy
binary check compares the instance sizes of the build's headers with the
types of the NumPy that is imported.  Both are exercised here on whichever
interpreter runs the suite, each case in a fresh process.  (Second
interpreters, which newer versions treat differently: tests/test_import_state.py.)
"""

import json
import os
import re
import sys
import textwrap

import numpy
import pytest

from conftest import MODULES, run_python, shared_library

RUNNING = "%d.%d" % sys.version_info[:2]
# The instance size of a class with no fields: an object's head, as this
# interpreter lays it out (16 bytes in the default build, more where each
# object carries the fields of free threading or of tracing references).
BARE = object.__basicsize__
CHECKED = ["type", "dtype", "flatiter", "broadcast", "ndarray", "ufunc"]


# The version check ---------------------------------------------------------

# A stand-in for the interpreter's Py_GetVersion, given to the child as an
# auditing library of the dynamic loader (LD_AUDIT): every call through a
# shared library's symbol binding (an extension module's, a probe's) goes to
# it instead, whether the interpreter exports Py_GetVersion from its
# executable (a static build, where a preloaded definition would come second)
# or from libpython.  While the file that ESTIMATOR_FAKE_VERSION_FILE names
# holds text, it returns that text, otherwise the real one, so that NumPy and
# SciPy (which check it too) load first.  (The auditor has a C library of its
# own, so it reads a file: the environment the child changes is not its.)
FAKE_VERSION_SOURCE = r"""
#define _GNU_SOURCE
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* (*real)(void);
static char text[256];

static const char* fake_version(void)
{
    const char* path = getenv("ESTIMATOR_FAKE_VERSION_FILE");
    FILE* f = path ? fopen(path, "r") : NULL;
    size_t n = f ? fread(text, 1, sizeof text - 1, f) : 0;
    if (f) fclose(f);
    text[n] = 0;
    return n ? text : real();
}

unsigned int la_version(unsigned int version) { return version; }

unsigned int la_objopen(struct link_map* map, Lmid_t lmid, uintptr_t* cookie)
{
    (void)map, (void)lmid, (void)cookie;
    return LA_FLG_BINDTO | LA_FLG_BINDFROM;
}

uintptr_t la_symbind64(Elf64_Sym* sym, unsigned int ndx, uintptr_t* refcook,
                       uintptr_t* defcook, unsigned int* flags, const char* name)
{
    (void)ndx, (void)refcook, (void)defcook, (void)flags;
    if (strcmp(name, "Py_GetVersion") != 0) return sym->st_value;
    real = (const char* (*)(void))sym->st_value;
    return (uintptr_t)fake_version;
}
"""

# A library that calls Py_GetVersion as an extension module does, through its
# own symbol binding: what it returns shows whether the stand-in is in place.
PROBE_SOURCE = r"""
const char* Py_GetVersion(void);
const char* probe_version(void) { return Py_GetVersion(); }
"""


@pytest.fixture(scope="module")
def fake_version_library(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fake_version")
    return tuple(shared_library(folder, name, source, "the version stand-in")
                 for name, source in (("fake_version", FAKE_VERSION_SOURCE), ("probe", PROBE_SOURCE)))


def import_with_version(library, name, text, *, as_error):
    auditor, probe = library
    version_file = probe.parent / ("version-%d" % os.getpid())
    version_file.write_text("")
    result = run_python("""
        import ctypes, json, os, warnings
        import numpy, scipy.signal
        with open(%(file)r, "w") as f:
            f.write(%(text)r)
        get = ctypes.CDLL(%(probe)r).probe_version
        get.restype = ctypes.c_char_p
        if get().decode() != %(text)r:
            print(json.dumps("not interposed"))
            raise SystemExit
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("error" if %(as_error)r else "always")
            try:
                module = __import__(%(name)r)
            except RuntimeWarning as e:
                outcome = ["raised", str(e), %(name)r in __import__("sys").modules]
            else:
                outcome = ["imported", [(w.category.__name__, str(w.message)) for w in caught]]
        open(%(file)r, "w").close()
        if outcome[0] == "imported":
            outcome.append(module.Tarvex(1, 1000).Nout)
        print(json.dumps(outcome))
    """ % {"name": name, "text": text, "as_error": as_error, "file": str(version_file),
           "probe": str(probe)},
        env={"LD_AUDIT": str(auditor), "ESTIMATOR_FAKE_VERSION_FILE": str(version_file)})
    outcome = json.loads(result.stdout.splitlines()[-1])
    if outcome == "not interposed":
        pytest.skip("this interpreter's Py_GetVersion cannot be interposed")
    return outcome


def version_message(name, running):
    return ("compiletime version %s of module '%s' does not match runtime version %s"
            % (RUNNING, name, running))


# Version texts as an interpreter prints them.  Most share their first three
# characters with another version ("3.1" with 3.10 to 3.13, "3.8" with 3.80),
# which a comparison of texts cut to three characters would miss.
@pytest.mark.parametrize("text", [
    "3.1.12 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]",
    "3.10.13 (main)",
    "3.11.7 (main)",
    "3.12.1 (main)",
    "3.13.0 (main)",
    "3.8.18 (main)",
    "3.9.18 (main)",
    "3.80.1",
    "4.%d.0 (main)" % sys.version_info[1],
    "%s.99+ (heads/main:0000000, Jan  1 2030, 00:00:00)" % RUNNING,
])
def test_version_check_compares_major_and_minor_numbers(module, fake_version_library, text):
    running = ".".join(text.split(" ")[0].split(".")[:2])
    outcome = import_with_version(fake_version_library, module.__name__, text, as_error=False)
    expected = [] if running == RUNNING else [
        ["RuntimeWarning", version_message(module.__name__, running)]]
    assert outcome == ["imported", expected, 501]


def test_version_warning_as_error_fails_the_import_before_anything_is_bound(
        module, fake_version_library):
    outcome = import_with_version(fake_version_library, module.__name__, "2.7.18 (main)",
                                  as_error=True)
    assert outcome == ["raised", version_message(module.__name__, "2.7"), False]


# The NumPy binary check ----------------------------------------------------

# In one fresh process, each checked type in turn is replaced by a stand-in
# of BARE bytes while the module executes: the check must refuse with
# ValueError and leave nothing behind.  Then every checked type is replaced
# at once by one far larger than any build expects: the module executes, and
# only builtins.type warns.
BINARY_CHECK_SOURCE = """
    import builtins, importlib.util, json, sys, warnings
    import numpy, scipy.signal

    name = %r
    real_type = type
    owners = {"type": builtins}
    owners.update({n: numpy for n in %r if n != "type"})

    def stand_in(type_name, slots):
        # Called like the real `type` would be, so that nothing else running
        # while builtins.type is replaced notices.
        return real_type(type_name, (), {
            "__slots__": tuple("s%%d" %% i for i in range(slots)),
            "__new__": lambda cls, *args: real_type(*args),
        })

    def execute(replacements):
        spec = importlib.util.find_spec(name)
        module = importlib.util.module_from_spec(spec)
        originals = {n: getattr(owners[n], n) for n in replacements}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for n, value in replacements.items():
                setattr(owners[n], n, value)
            try:
                spec.loader.exec_module(module)
                error = None
            except Exception as e:
                error = [real_type(e).__name__, str(e)]
            finally:
                for n, value in originals.items():
                    setattr(owners[n], n, value)
        return {"error": error, "warnings": [str(w.message) for w in caught],
                "in_sys_modules": name in sys.modules,
                "has_class": "Tarvex" in vars(module)}

    results = {"small": {}, "actual": {}}
    for n in owners:
        small = stand_in(n, 0)
        results["small"][n] = dict(execute({n: small}), size=small.__basicsize__)
        results["actual"][n] = getattr(owners[n], n).__basicsize__
    large = {n: stand_in(n, 1000) for n in owners}
    results["large_size"] = large["dtype"].__basicsize__
    results["large"] = execute(large)
    results["after"] = execute({})
    print(json.dumps(results))
"""

SIZE_PATTERN = r"(\w+)\.(\w+) size changed, may indicate binary incompatibility: " \
               r"expected (\d+) bytes, got (\d+)"


@pytest.fixture(scope="module", params=sorted(MODULES))
def binary_check(request):
    result = run_python(BINARY_CHECK_SOURCE % (request.param, CHECKED))
    return request.param, json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("checked", CHECKED)
def test_smaller_type_than_the_build_expects_fails_with_value_error(binary_check, checked):
    _, results = binary_check
    outcome = results["small"][checked]
    kind, text = outcome["error"]
    assert kind == "ValueError"
    match = re.fullmatch(SIZE_PATTERN, text)
    owner = "builtins" if checked == "type" else "numpy"
    assert match and match.group(1, 2) == (owner, checked)
    expected, actual = int(match.group(3)), int(match.group(4))
    assert actual == outcome["size"] == BARE
    # The headers of this build describe the types it runs with.  (NumPy 2
    # headers declare only the part of each struct that older releases share,
    # so they expect less than the running NumPy has.)
    assert BARE < expected <= results["actual"][checked]
    assert outcome["warnings"] == []
    assert not outcome["in_sys_modules"] and not outcome["has_class"]


def test_larger_types_pass_and_only_builtins_type_warns(binary_check):
    name, results = binary_check
    large = results["large"]
    assert large["error"] is None and large["has_class"] and large["in_sys_modules"]
    (warning,) = large["warnings"]
    match = re.fullmatch(SIZE_PATTERN, warning)
    assert match and match.group(1, 2, 4) == ("builtins", "type", str(results["large_size"]))
    # Once executed, the module is handed out again and not executed anew.
    assert results["after"] == {"error": None, "warnings": [], "in_sys_modules": True,
                                "has_class": True}


def test_a_numpy_of_another_layout_is_refused(module, tmp_path):
    # A stand-in numpy package, first on the path, whose types are far
    # smaller than those of the NumPy the build used.
    package = tmp_path / "numpy"
    package.mkdir()
    (package / "__init__.py").write_text(textwrap.dedent("""
        for _name in ("dtype", "flatiter", "broadcast", "ndarray", "ufunc"):
            globals()[_name] = type(_name, (), {"__slots__": ()})
    """))
    result = run_python("""
        import sys
        sys.path.insert(0, %r)
        import numpy
        assert numpy.__file__.startswith(%r)
        try:
            import %s
        except ValueError as e:
            print(e)
            print(%r in sys.modules)
    """ % (str(tmp_path), str(tmp_path), module.__name__, module.__name__))
    text, present = result.stdout.splitlines()[-2:]
    match = re.fullmatch(SIZE_PATTERN, text)
    assert match and match.group(1, 2, 4) == ("numpy", "dtype", str(BARE))
    assert int(match.group(3)) <= numpy.dtype.__basicsize__
    assert present == "False"
