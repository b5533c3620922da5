#!/usr/bin/env bash
# Allocation-failure sweep: one injected allocation failure at every point of
# each action of the three modules (tarvex, morvane, tarvex_welch), compared
# with pure-Python code doing the same steps; fails when the modules do worse
# than that baseline anywhere.
#   scripts/nomemory.sh [VERSION] [tools/nomemory.py arguments]
# VERSION defaults to 3.8, or the newest supported CPython when 3.8 is
# missing; PYTHON=/path/to/python chooses the interpreter instead.
# Needs the interpreter's _testcapi module (set_nomemory).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
take_version "$@"
shift "$version_args"
setup_environment "$version"
cd "$project_root"
# The sweep forks a child per point: no BLAS threads that a fork would strand.
export OPENBLAS_NUM_THREADS=1
exec "$venv_python" tools/nomemory.py "$@"
