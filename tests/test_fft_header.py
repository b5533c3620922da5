"""Where the build takes pocketfft's header from, and the checks it cannot
skip (cmake/fft_header.cmake): configure-only runs of cmake on a small
project that includes a copy of that file, its pin pointed at a stand-in
package made for each case (a dist-info folder on PYTHONPATH), so nothing
is compiled, installed or fetched; and one configure of the project itself
with the override."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
MODULE = ROOT / "cmake" / "fft_header.cmake"
# The environment's own cmake (the scripts install the "dev" extra) before one
# on PATH, which may be a shim of another interpreter's.
CMAKE = shutil.which("cmake", path=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
pytestmark = pytest.mark.skipif(CMAKE is None, reason="needs cmake")

NOTICE = "A stand-in for pocketfft's licence notice.\nAll rights reserved."
PACKAGE = "fftcarrier"
PACKAGE_FILE = "fftcarrier/include/pocketfft.hpp"
# Where the stand-in is installed: a ";" in the path, which cmake would
# take for a list separator.
SITE = "site;packages"


def header(release):
    """A stand-in header, opening with its notice as the real one does."""
    return ("/*\n%s\n*/\n\n// release %s\n#ifndef POCKETFFT_HDRONLY_H\n#define POCKETFFT_HDRONLY_H\n#endif\n"
            % (NOTICE, release)).encode()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def pin(tmp_path, version, data):
    """Writes the small project, its copy of the module pinned to `version` of
    the stand-in package and to the SHA-256 of `data`; returns its folder."""
    text = MODULE.read_text()
    for name, value in [("fft_package", PACKAGE), ("fft_package_version", version),
                        ("fft_package_file", PACKAGE_FILE), ("fft_header_sha256", sha256(data))]:
        text, count = re.subn(r"^set\(%s \S+\)$" % name, "set(%s %s)" % (name, value), text, flags=re.M)
        assert count == 1, name
    project = tmp_path / "project"
    project.mkdir(exist_ok=True)
    (project / "fft_header.cmake").write_text(text)
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.18)\nproject(probe NONE)\ninclude(fft_header.cmake)\n"
        'file(WRITE "${CMAKE_BINARY_DIR}/fft_include_dir.txt" "${fft_include_dir}")\n')
    return project


def install(tmp_path, version, data):
    """Installs (or replaces) the stand-in package carrying `data` as its
    header, data=None: without it; returns the header's path."""
    site = tmp_path / SITE
    shutil.rmtree(str(site), ignore_errors=True)
    info = site / ("%s-%s.dist-info" % (PACKAGE, version))
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (PACKAGE, version))
    path = site / PACKAGE_FILE
    path.parent.mkdir(parents=True)
    if data is not None:
        path.write_bytes(data)
    return path


def configure(tmp_path, project, *defines):
    """Configures `project` into the kept build folder tmp_path/build; returns
    (exit code, output, fft_include_dir as the project saw it)."""
    build = tmp_path / "build"
    env = dict(os.environ, PYTHONPATH=str(tmp_path / SITE))
    run = subprocess.run([CMAKE, "-S", str(project), "-B", str(build), "-DPython_EXECUTABLE=" + sys.executable]
                         + list(defines), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True, timeout=120)
    seen = build / "fft_include_dir.txt"
    return run.returncode, run.stdout, Path(seen.read_text()) if run.returncode == 0 else None


def flat(output):
    """cmake's message with its line wrapping taken out."""
    return " ".join(output.split())


def test_override_takes_the_header_from_any_folder(tmp_path):
    """-DTARVEX_FFT_INCLUDE_DIR: a folder of any name (with a space) serves,
    the package need not be installed; the build compiles a copy of that
    header and the licence file holds its notice."""
    data = header("1")
    folder = tmp_path / "some headers" / "fft"
    folder.mkdir(parents=True)
    (folder / "pocketfft_hdronly.h").write_bytes(data)
    project = pin(tmp_path, "1.0", data)
    code, output, include_dir = configure(tmp_path, project, "-DTARVEX_FFT_INCLUDE_DIR=%s" % folder)
    assert code == 0, output
    assert (include_dir / "pocketfft_hdronly.h").read_bytes() == data
    assert (tmp_path / "build" / "fft" / "LICENSE-pocketfft.txt").read_text() == NOTICE + "\n"
    assert "from TARVEX_FFT_INCLUDE_DIR" in output


@pytest.mark.parametrize("source", ["package", "override"])
def test_a_header_other_than_the_pinned_one_is_refused(tmp_path, source):
    """One byte changed: a fatal error that names the file, the expected and
    the found hash, and leaves the build no copy to compile."""
    pinned, found = header("1"), header("1").replace(b"release", b"Release")
    project = pin(tmp_path, "1.0", pinned)
    path = install(tmp_path, "1.0", found)
    defines = []
    if source == "override":
        path = tmp_path / "headers" / "pocketfft_hdronly.h"
        path.parent.mkdir()
        path.write_bytes(found)
        defines = ["-DTARVEX_FFT_INCLUDE_DIR=%s" % path.parent]
    code, output, _ = configure(tmp_path, project, *defines)
    assert code != 0
    text = flat(output)
    assert "CMake Error" in text
    assert "%s (from %s) has SHA-256 %s, expected %s" % (
        path, "fftcarrier 1.0" if source == "package" else "TARVEX_FFT_INCLUDE_DIR",
        sha256(found), sha256(pinned)) in text
    assert not (tmp_path / "build" / "fft" / "include" / "pocketfft_hdronly.h").exists()


def test_a_kept_build_folder_sees_a_new_pin(tmp_path):
    """A pin moved to release 2 in a build folder configured for release 1:
    refused while release 1 is installed (its header has the old hash), and
    the build's copy replaced by release 2's header once that is installed."""
    old, new = header("1"), header("2")
    install(tmp_path, "1.0", old)
    code, output, include_dir = configure(tmp_path, pin(tmp_path, "1.0", old))
    assert code == 0, output
    assert (include_dir / "pocketfft_hdronly.h").read_bytes() == old

    project = pin(tmp_path, "2.0", new)
    code, output, _ = configure(tmp_path, project)
    assert code != 0
    assert "(from fftcarrier 1.0) has SHA-256 %s, expected %s" % (sha256(old), sha256(new)) in flat(output)

    install(tmp_path, "2.0", new)
    code, output, include_dir = configure(tmp_path, project)
    assert code == 0, output
    assert (include_dir / "pocketfft_hdronly.h").read_bytes() == new


MISSING = {
    "not installed":
        "fftcarrier is not installed for %s. It is a build requirement (pyproject.toml), which pip installs into an "
        "isolated build; for a build without isolation install it first (pip install --no-deps fftcarrier==1.0), "
        "or pass -DTARVEX_FFT_INCLUDE_DIR=<a folder holding pocketfft_hdronly.h>." % sys.executable,
    "installed without the header": "fftcarrier 1.0, installed for %s, has no {path}" % sys.executable,
    "override folder without the header": "TARVEX_FFT_INCLUDE_DIR={folder} holds no pocketfft_hdronly.h",
}


@pytest.mark.parametrize("case, message", MISSING.items(), ids=list(MISSING))
def test_a_missing_header_says_where_it_was_looked_for(tmp_path, case, message):
    project = pin(tmp_path, "1.0", header("1"))
    defines = []
    path = tmp_path / SITE / PACKAGE_FILE
    if case != "not installed":
        path = install(tmp_path, "1.0", None)
    if case == "override folder without the header":
        path = tmp_path / "headers" / "pocketfft_hdronly.h"
        path.parent.mkdir()
        defines = ["-DTARVEX_FFT_INCLUDE_DIR=%s" % path.parent]
    code, output, _ = configure(tmp_path, project, *defines)
    assert code != 0
    assert message.format(path=path, folder=path.parent) in flat(output)


def test_the_project_compiles_the_header_it_checked(tmp_path):
    """The project itself, configured with the override pointing at a copy of
    the pinned header (the installed pythran's, which the build requires):
    the engine's include path holds the build's checked copy of it."""
    metadata = pytest.importorskip("importlib.metadata")
    try:
        carrier = metadata.distribution("pythran")
    except metadata.PackageNotFoundError:
        pytest.skip("pythran (a build requirement) is not installed")
    data = Path(str(carrier.locate_file("pythran/pythonic/numpy/fft/pocketfft.hpp"))).read_bytes()
    folder = tmp_path / "headers"
    folder.mkdir()
    (folder / "pocketfft_hdronly.h").write_bytes(data)
    build = tmp_path / "build"
    run = subprocess.run([CMAKE, "-S", str(ROOT), "-B", str(build), "-DPython_EXECUTABLE=" + sys.executable,
                          "-DTARVEX_FFT_INCLUDE_DIR=%s" % folder],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=300)
    assert run.returncode == 0, run.stdout
    assert "(from TARVEX_FFT_INCLUDE_DIR), SHA-256 %s" % sha256(data) in run.stdout
    copy = build / "fft" / "include"
    assert (copy / "pocketfft_hdronly.h").read_bytes() == data
    flags = [p.read_text() for p in build.rglob("*") if p.name in ("build.ninja", "flags.make")]
    include = re.compile(r"(-I|-isystem )%s(\s|$)" % re.escape(str(copy)), re.M)
    assert any(include.search(text) for text in flags)


def test_the_sdist_leaves_out_what_came_from_outside(tmp_path):
    """The sdist of a tree into which an offline build put a wheelhouse, a
    source archive and a copy of the header (none ignored by git) holds the
    project's files and none of those."""
    pytest.importorskip("scikit_build_core")
    tree = tmp_path / "tree"
    for name in ["pyproject.toml", "README.md", "LICENSE", ".gitignore", "CMakeLists.txt", "cmake/fft_header.cmake"]:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(str(ROOT / name), str(tree / name))
    planted = ["wheelhouse/pythran-0.19.0-py3-none-any.whl", "wheelhouse/ply-3.11.tar.gz",
               "src/fft/pocketfft_hdronly.h", "pythran-0.19.0-py3-none-any.whl"]
    for name in planted:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(b"not ours")
    run = subprocess.run([sys.executable, "-c", "import sys; from scikit_build_core.build import build_sdist; "
                          "print(build_sdist(sys.argv[1]))", str(tmp_path)],
                         cwd=str(tree), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                         timeout=120)
    assert run.returncode == 0, run.stdout
    with tarfile.open(str(tmp_path / run.stdout.split()[-1])) as sdist:
        names = {name.split("/", 1)[1] for name in sdist.getnames() if "/" in name}
    assert {"pyproject.toml", "CMakeLists.txt", "cmake/fft_header.cmake"} <= names
    assert not names & set(planted)
