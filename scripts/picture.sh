#!/usr/bin/env bash
# Builds both modules into a virtual environment, installs matplotlib there
# and runs the example, which then also saves out/windows.png.
#   scripts/picture.sh [VERSION]
# VERSION defaults to 3.8, or the newest supported CPython when 3.8 is
# missing; PYTHON=/path/to/python chooses the interpreter instead.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
take_version "$@"
setup_environment "$version"
echo "== installing matplotlib" >&2
"$venv_python" -m pip install --quiet matplotlib
cd "$project_root"
exec "$venv_python" examples/estimators.py
