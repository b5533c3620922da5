import os
import subprocess
import sys
import textwrap

import pytest

import morvane
import tarvex

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tools"))

# The leak check of the sanitizer run, at the end of the session (a no-op
# without LeakSanitizer).
from lsan_plugin import pytest_sessionfinish  # noqa: E402,F401

MODULES = {"tarvex": tarvex, "morvane": morvane}


@pytest.fixture(params=sorted(MODULES), ids=str)
def module(request):
    """Each test that takes `module` runs once against each of the two modules."""
    return MODULES[request.param]


@pytest.fixture
def Tarvex(module):
    return module.Tarvex


def entries(excinfo, module):
    """(function name, line) of each traceback entry that `module` added."""
    found = []
    tb = excinfo.tb
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "<%s>/" % module.__name__:
            found.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


def run_python(source, *, check=True, env=None):
    """Runs `source` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True, text=True, env=full_env, timeout=120,
    )
    if check and result.returncode != 0:
        raise AssertionError("subprocess failed:\n%s\n%s" % (result.stdout, result.stderr))
    return result
