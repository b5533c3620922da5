#!/usr/bin/env bash
# Builds the modules into a virtual environment, installs matplotlib there
# and redraws the pictures that the docs show, into docs/images/ (committed,
# so that the README and docs/ show them on a fresh clone and on the
# package's index page):
#   windows.png  the normalised windows and the bin frequencies of a few
#                window choices (examples/estimators.py);
#   csd.png      |Pxy|, its phase and the coherence of two related noise
#                signals streamed through a Welch accumulator, beside
#                SciPy's estimates (examples/estimators.py);
#   matrix.png   the coherence of every pair of a 16-channel array and
#                |P_ij| of a few pairs (examples/matrix.py).
# Each is stored as a palette PNG (Pillow, which matplotlib brings), so that
# it stays small in the repository.
#   scripts/picture.sh [VERSION]
# VERSION defaults to 3.8, or the newest supported CPython when 3.8 is
# missing; PYTHON=/path/to/python chooses the interpreter instead.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
take_version "$@"
setup_environment "$version"
echo "== installing matplotlib" >&2
"$venv_python" -m pip install --quiet matplotlib
cd "$project_root"
images=docs/images
mkdir -p "$images"
"$venv_python" - "$images" <<'EOF'
import sys
from pathlib import Path

sys.path.insert(0, "examples")
import estimators

images = Path(sys.argv[1])
estimators.save_window_picture(images / "windows.png")
estimators.save_csd_picture(images / "csd.png")
EOF
"$venv_python" examples/matrix.py --out "$images"
"$venv_python" - "$images"/windows.png "$images"/csd.png "$images"/matrix.png <<'EOF'
import os
import sys

from PIL import Image

for path in sys.argv[1:]:
    before = os.path.getsize(path)
    Image.open(path).convert("RGB").quantize(colors=256).save(path, optimize=True)
    print("%s: %d KB (%d KB as drawn)" % (path, os.path.getsize(path) // 1024, before // 1024))
EOF
