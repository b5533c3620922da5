#!/usr/bin/env bash
# Builds the modules into a virtual environment, checks the tree's
# formatting (ruff; clang-format where the tree has a .clang-format) and
# runs the test suite.  A lint finding fails the command, after the suite
# has run; TARVEX_LINT=0 leaves the lint out.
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
lint=0
if [ "${TARVEX_LINT:-1}" != 0 ]; then run_lint || lint=$?; fi
status=0
"$venv_python" -m pytest -q "$@" || status=$?
if [ "$status" = 0 ] && [ "$lint" != 0 ]; then
    echo "== the tests passed, but the lint found the above" >&2
    status=$lint
fi
exit "$status"
