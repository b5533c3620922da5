#!/usr/bin/env bash
# Builds a wheel of both modules for one interpreter, installs it into a new
# virtual environment with the test tools and runs the test suite against the
# installed wheel.  The wheel is left in dist/.
#   scripts/wheel.sh [VERSION] [pytest arguments]   (VERSION defaults to 3.8; PYTHON= overrides)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
version=3.8
if [ $# -gt 0 ] && [[ $1 =~ ^3\.[0-9]+$ ]]; then version=$1; shift; fi
python=$(find_python "$version")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An isolated build (pip fetches the build requirements of pyproject.toml)
# in a build directory of its own, so nothing of a development build leaks in.
echo "== building the wheel with $python" >&2
"$python" -m venv "$work/build-env"
"$work/build-env/bin/python" -m pip install --quiet --upgrade pip
"$work/build-env/bin/python" -m pip wheel --quiet --no-deps -w "$work/wheel" \
    "--config-settings=build-dir=$work/build" "$project_root"
wheel=$(ls "$work"/wheel/*.whl)
mkdir -p "$project_root/dist"
cp "$wheel" "$project_root/dist/"
echo "== built dist/$(basename "$wheel")" >&2

echo "== installing it into a new environment" >&2
"$python" -m venv "$work/venv"
venv_python="$work/venv/bin/python"
"$venv_python" -m pip install --quiet --upgrade pip
"$venv_python" -m pip install --quiet -r "$project_root/requirements-dev.txt" "$wheel"

cd "$project_root"
# The suite must import the installed modules, never something in the tree.
"$venv_python" - "$work/venv" <<'PY'
import os, sys
import morvane, tarvex
root = os.path.realpath(sys.argv[1]) + os.sep
for m in (tarvex, morvane):
    assert os.path.realpath(m.__file__).startswith(root), m.__file__
    print("==", m.__name__, "from", m.__file__, file=sys.stderr)
PY
"$venv_python" -m pytest -q -p no:cacheprovider "$@"
