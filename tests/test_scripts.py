"""How the scripts choose their interpreter, run against stand-in
interpreters on a PATH and a pyenv root made for each case: nothing real
runs and nothing is installed."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
COMMON = ROOT / "scripts" / "common.sh"
BASH = shutil.which("bash")
# What the scripts need besides interpreters; linked one by one so that no
# interpreter of the machine is on the PATH of a case.
TOOLS = ["bash", "dirname", "ls", "sort"]

# A stand-in interpreter: logs its arguments; answers the scripts' probe
# (-c) with its version and path, and fails on anything else (-m venv),
# so a case that went on to install something shows in the log.
STAND_IN = """#!/bin/sh
echo "$0 $*" >> "$STAND_IN_LOG"
case "$1" in -c) %s ;; *) exit 3 ;; esac
"""


def stand_in(path, version):
    """version "X.Y": CPython X.Y ("X.Yt" free-threaded); "": runs but is no CPython;
    None: a shim that fails."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if version is None:
        answer = "exit 127"
    elif version == "":
        answer = "echo PyPy 7.3"
    else:
        answer = 'echo "%s $0"' % version
    path.write_text(STAND_IN % answer)
    path.chmod(0o755)
    return path


@pytest.fixture
def machine(tmp_path):
    """A fake machine: interpreters on PATH (bin/) and under a pyenv root."""
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in TOOLS:
        os.symlink(shutil.which(tool), str(tools / tool))
    (tmp_path / "bin").mkdir()
    log = tmp_path / "log"
    log.touch()

    class Machine:
        root = tmp_path
        env = {"PATH": "%s:%s" % (tmp_path / "bin", tools), "HOME": str(tmp_path),
               "PYENV_ROOT": str(tmp_path / "pyenv"), "STAND_IN_LOG": str(log)}

        def on_path(self, version, actual=...):
            return stand_in(tmp_path / "bin" / ("python" + version),
                            version if actual is ... else actual)

        def pyenv(self, full_version, actual=...):
            # "3.13.0t": pyenv's free-threaded 3.13.0, whose binary is python3.13t.
            short = ".".join(full_version.split(".")[:2]) + ("t" if full_version.endswith("t") else "")
            return stand_in(tmp_path / "pyenv" / "versions" / full_version / "bin" /
                            ("python" + short), short if actual is ... else actual)

        def run(self, command, *args, python=None):
            env = dict(self.env)
            if python is not None:
                env["PYTHON"] = str(python)
            return subprocess.run([BASH, "-c", command, str(COMMON), *args], env=env,
                                  capture_output=True, text=True, timeout=60)

        def find(self, *args, python=None):
            return self.run('source "$0"; find_python "$@"', *args, python=python)

        def calls(self):
            return log.read_text().splitlines()

    return Machine()


# (what is installed, arguments, PYTHON=, expected choice or error, expected message)
# Installed: "path:X.Y" on PATH, "pyenv:X.Y.Z" under the pyenv root; "=A.B"
# after either makes it answer as another version, "=" as no CPython, "=!"
# a failing shim.  A choice names the installation found.
CASES = [
    (["pyenv:3.8.18", "path:3.13"], [], None, "pyenv:3.8.18", ""),
    (["pyenv:3.10.13", "pyenv:3.13.0", "pyenv:3.11.7"], [], None, "pyenv:3.13.0",
     "== no CPython 3.8 found: using CPython 3.13"),
    (["pyenv:3.9.18", "path:3.7"], [], None, "pyenv:3.9.18",
     "== no CPython 3.8 found: using CPython 3.9"),
    (["pyenv:3.16.0", "path:3.7"], [], None, None,
     "no supported CPython (3.8, 3.9, 3.10, 3.11, 3.12, 3.13, 3.14, 3.15, 3.13t) found"),
    (["pyenv:3.13.0t", "pyenv:3.12.1"], [], None, "pyenv:3.12.1",
     "== no CPython 3.8 found: using CPython 3.12"),
    (["pyenv:3.13.0t"], [], None, None, "no supported CPython"),
    (["pyenv:3.13.0t", "pyenv:3.13.0"], ["3.13t"], None, "pyenv:3.13.0t", ""),
    (["pyenv:3.13.0t", "pyenv:3.13.0"], ["3.13"], None, "pyenv:3.13.0", ""),
    (["path:3.13t", "pyenv:3.13.0t"], ["3.13t"], None, "path:3.13t", ""),
    (["path:3.15", "pyenv:3.14.2"], ["3.15"], None, "path:3.15", ""),
    (["pyenv:3.8.18", "pyenv:3.12.1"], ["3.12"], None, "pyenv:3.12.1", ""),
    (["pyenv:3.10.2", "pyenv:3.10.13"], ["3.10"], None, "pyenv:3.10.13", ""),
    (["path:3.11", "pyenv:3.11.7"], ["3.11"], None, "path:3.11", ""),
    (["path:3.8=!", "pyenv:3.8.18"], [], None, "pyenv:3.8.18", ""),
    (["path:3.8=3.9", "pyenv:3.8.18"], ["3.8"], None, "pyenv:3.8.18", ""),
    (["path:3.8=", "pyenv:3.13.0"], [], None, "pyenv:3.13.0", "using CPython 3.13"),
    (["pyenv:3.8.18"], ["3.12"], None, None, "no CPython 3.12 found"),
    (["pyenv:3.7.16", "path:3.7"], ["3.7"], None, None,
     "Python 3.7 is not supported: use one of 3.8, 3.9, 3.10, 3.11, 3.12, 3.13, 3.14, 3.15, 3.13t"),
    (["pyenv:3.16.0"], ["3.16"], None, None, "Python 3.16 is not supported"),
    (["pyenv:3.13.0t"], ["3.13"], "pyenv:3.13.0t", None,
     "PYTHON=%(python)s is CPython 3.13t, but version 3.13 was asked for"),
    (["pyenv:3.8.18", "pyenv:3.11.7"], [], "pyenv:3.11.7", "pyenv:3.11.7", ""),
    (["pyenv:3.8.18", "pyenv:3.11.7"], ["3.11"], "pyenv:3.11.7", "pyenv:3.11.7", ""),
    (["pyenv:3.8.18", "pyenv:3.11.7"], ["3.8"], "pyenv:3.11.7", None,
     "PYTHON=%(python)s is CPython 3.11, but version 3.8 was asked for"),
    (["pyenv:3.7.16"], [], "pyenv:3.7.16", None,
     "PYTHON=%(python)s is CPython 3.7, which is not supported"),
    (["pyenv:3.8.18", "path:3.9="], [], "path:3.9", None,
     "PYTHON=%(python)s is not a CPython interpreter"),
    (["pyenv:3.8.18"], ["3.8"], "missing", None, "PYTHON=missing is not a CPython interpreter"),
]


def install(machine, spec):
    where, _, version = spec.partition(":")
    version, has_actual, actual = version.partition("=")
    answer = ... if not has_actual else (None if actual == "!" else actual)
    return (machine.on_path if where == "path" else machine.pyenv)(version, answer)


@pytest.mark.parametrize("installed, args, python, chosen, message", CASES,
                         ids=[" ".join(c[0] + c[1] + (["PYTHON=" + c[2]] if c[2] else []))
                              for c in CASES])
def test_finder_chooses_the_interpreter(machine, installed, args, python, chosen, message):
    found = {spec.split("=")[0]: install(machine, spec) for spec in installed}
    if python is not None:
        python = found.get(python, python)
    result = machine.find(*args, python=python)
    if chosen is None:
        assert result.returncode != 0 and result.stdout == ""
    else:
        assert result.returncode == 0, result.stderr
        assert result.stdout == "%s\n" % found[chosen]
    assert message % {"python": python} in result.stderr
    if not message:
        assert result.stderr == ""
    # Choosing only ever probes.
    assert all(call.split(" ", 1)[1].startswith("-c ") for call in machine.calls())


@pytest.mark.parametrize("script, args, python, message", [
    ("test.sh", ["3.7", "-k", "x"], None, "Python 3.7 is not supported"),
    ("example.sh", ["2.7"], None, "Python 2.7 is not supported"),
    ("test.sh", ["3.8"], "pyenv:3.11.7", "is CPython 3.11, but version 3.8 was asked for"),
    ("sanitize.sh", ["3.13"], "pyenv:3.11.7", "is CPython 3.11, but version 3.13 was asked for"),
    ("bench.sh", ["3.12", "--quick"], None, "no CPython 3.12 found"),
    ("wheel.sh", ["3.6"], None, "Python 3.6 is not supported"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_scripts_refuse_before_installing_anything(machine, script, args, python, message):
    machine.pyenv("3.7.16")
    found = {"pyenv:3.11.7": machine.pyenv("3.11.7")}
    machine.pyenv("3.8.18")
    result = machine.run('exec "$(dirname "$0")/%s" "$@"' % script, *args,
                         python=found.get(python))
    assert result.returncode != 0
    assert message in result.stderr
    assert all(call.split(" ", 1)[1].startswith("-c ") for call in machine.calls())
    assert not (ROOT / ".venv" / "py3.7").exists()
