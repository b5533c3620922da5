#!/usr/bin/env bash
# Builds both modules into a virtual environment and runs the test suite.
#   scripts/test.sh [VERSION] [pytest arguments]
# VERSION defaults to 3.8, or the newest supported CPython when 3.8 is
# missing; PYTHON=/path/to/python chooses the interpreter instead.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
take_version "$@"
shift "$version_args"
setup_environment "$version"
cd "$project_root"
exec "$venv_python" -m pytest -q "$@"
