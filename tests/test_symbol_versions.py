"""The wheels' shared objects load on manylinux2014 (glibc 2.17) systems.

Each module may need, from the C and C++ runtimes, only symbol versions that
those systems have: at most GLIBC_2.17, GLIBCXX_3.4.19, CXXABI_1.3.7 and
GCC_4.8.0, and only libraries that every such system has (so a repaired wheel
bundles none).  The versions are read from the modules' version-needed
section (.gnu.version_r), as the wheel repair tools read them.
"""

import os
import shutil
import struct
import subprocess
import sys

import pytest

import morvane
import tarvex
import tarvex_welch._core

LIMITS = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}
LIBRARIES = {"libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0",
             "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2"}

SHT_DYNAMIC, SHT_GNU_VERNEED = 6, 0x6FFFFFFE
DT_NEEDED = 1

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF shared objects only on Linux")


def elf_needs(path):
    """(libraries needed, {version name: library}) of a little-endian ELF64 shared object."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "%s: not a little-endian ELF64 file" % path
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]

    def text(strtab, offset):
        start = sections[strtab][4] + offset
        return data[start:data.index(b"\0", start)].decode()

    libraries, versions = [], {}
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind == SHT_DYNAMIC:
            for at in range(offset, offset + size, entsize):
                tag, value = struct.unpack_from("<qQ", data, at)
                if tag == DT_NEEDED:
                    libraries.append(text(link, value))
        elif kind == SHT_GNU_VERNEED:
            at = offset
            while True:  # Elf64_Verneed entries, each with its Elf64_Vernaux list
                _version, count, file, aux, following = struct.unpack_from("<HHIII", data, at)
                entry = at + aux
                for _ in range(count):
                    _hash, _flags, _other, name, next_aux = struct.unpack_from("<IHHII", data, entry)
                    versions[text(link, name)] = text(link, file)
                    entry += next_aux
                if following == 0:
                    break
                at += following
    return libraries, versions


def beyond_limits(versions):
    """The version names that a manylinux2014 system does not have."""
    found = []
    for name in versions:
        family, _, number = name.partition("_")
        limit = LIMITS.get(family)
        if limit is None or not number or tuple(int(p) for p in number.split(".")) > limit:
            found.append(name)
    return sorted(found)


@pytest.mark.parametrize("module", [tarvex, morvane, tarvex_welch._core], ids=lambda m: m.__name__)
def test_modules_need_only_what_manylinux2014_has(module):
    libraries, versions = elf_needs(module.__file__)
    if any(name.startswith(("libasan.", "libubsan.")) for name in libraries):
        pytest.skip("a build with sanitizers, which no wheel is")
    assert "libc.so.6" in libraries and any(v.startswith("GLIBC_") for v in versions), (libraries, versions)
    assert sorted(set(libraries) - LIBRARIES) == []
    beyond = beyond_limits(versions)
    assert beyond == [], "%s needs %s" % (os.path.basename(module.__file__), ", ".join(beyond))


def test_the_check_finds_a_newer_runtime_version(tmp_path):
    # std::thread's start is GLIBCXX_3.4.22 in every C++ runtime that has it.
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build a shared object with")
    source = tmp_path / "threads.cpp"
    source.write_text("#include <thread>\nvoid run() { std::thread([] {}).join(); }\n")
    library = tmp_path / "libthreads.so"
    subprocess.run([compiler, "-std=c++17", "-shared", "-fPIC", "-pthread", "-o", str(library), str(source)],
                   check=True, capture_output=True)
    _, versions = elf_needs(str(library))
    assert versions["GLIBCXX_3.4.22"] == "libstdc++.so.6"
    assert "GLIBCXX_3.4.22" in beyond_limits(versions)
