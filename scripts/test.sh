#!/usr/bin/env bash
# Builds both modules into a virtual environment and runs the test suite.
#   scripts/test.sh [VERSION] [pytest arguments]
# VERSION defaults to 3.8, or the newest supported CPython when 3.8 is
# missing; PYTHON=/path/to/python chooses the interpreter instead.  On a
# free-threaded interpreter (3.13t) the suite runs with the interpreter lock
# off (PYTHON_GIL=0) unless PYTHON_GIL says otherwise.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
take_version "$@"
shift "$version_args"
setup_environment "$version"
cd "$project_root"
if is_free_threaded "$python_version"; then export PYTHON_GIL=${PYTHON_GIL:-0}; fi
exec "$venv_python" -m pytest -q "$@"
