#!/usr/bin/env bash
# Builds both modules into a virtual environment and runs the example.
#   scripts/example.sh [VERSION]   (VERSION defaults to 3.8; PYTHON= overrides)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
setup_environment "${1:-3.8}"
cd "$project_root"
exec "$venv_python" examples/estimators.py
