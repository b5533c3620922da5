#!/usr/bin/env bash
# Builds the modules into a virtual environment, installs the "distributed"
# extra (Dask's distributed scheduler and bokeh for its dashboard) and
# matplotlib there, and runs examples/distributed.py with the given arguments.
# Without a recording's path among them, the example writes a new recording
# to out/recording.npy (2 x 2*10^7 float64, 320 MB, unless --samples says
# otherwise), overwriting the one there: it says so before it does.
#   scripts/distributed.sh [VERSION] [example arguments]
# VERSION defaults to 3.8, or the newest supported CPython when 3.8 is
# missing; PYTHON=/path/to/python chooses the interpreter instead.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
take_version "$@"
shift "$version_args"
setup_environment "$version"
cd "$project_root"
echo "== installing the distributed extra and matplotlib" >&2
"$venv_python" -m pip install --quiet --no-build-isolation ".[distributed]" matplotlib
exec "$venv_python" examples/distributed.py "$@"
