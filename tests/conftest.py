import os
import subprocess
import sys
import textwrap

import pytest

import morvane
import tarvex

MODULES = {"tarvex": tarvex, "morvane": morvane}


@pytest.fixture(params=sorted(MODULES), ids=str)
def module(request):
    """Each test that takes `module` runs once against each of the two modules."""
    return MODULES[request.param]


@pytest.fixture
def Tarvex(module):
    return module.Tarvex


def last_entry(excinfo):
    """(function name, line, file) of the innermost traceback entry."""
    tb = excinfo.tb
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return code.co_name, tb.tb_lineno, code.co_filename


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
