#!/usr/bin/env bash
# Builds both modules into a virtual environment and runs the test suite.
#   scripts/test.sh [VERSION] [pytest arguments]   (VERSION defaults to 3.8; PYTHON= overrides)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
version=3.8
if [ $# -gt 0 ] && [[ $1 =~ ^3\.[0-9]+$ ]]; then version=$1; shift; fi
setup_environment "$version"
cd "$project_root"
exec "$venv_python" -m pytest -q "$@"
