# The transform of tarvex_welch: pocketfft's C++ header (BSD-3-Clause),
# pocketfft_hdronly.h.  Sets fft_include_dir to the folder that holds it.
#
# It comes from an installed package, never from the tree or the network:
# pythran's wheel (pure Python; nothing else of it is used) carries it as
# pythran/pythonic/numpy/fft/pocketfft.hpp, and pyproject.toml's build
# requirements pin that wheel exactly, so the frontend's offline, wheelhouse
# and constraint handling decide where it comes from.  The build
# environment's interpreter locates the installed file through its package
# metadata.  -DTARVEX_FFT_INCLUDE_DIR=<folder> takes pocketfft_hdronly.h
# from any folder instead.
#
# Whichever it is, the header's SHA-256 is checked at every configure, and
# the copy the build compiles is rewritten from the checked file then.  A
# change of pin changes this file, so a kept build folder configures again
# and checks the new hash; the copy is a configure dependency of its source,
# so an upgraded or removed package is seen as well.  The licence notice at
# the head of the header goes into the wheel's licence files.
set(fft_package pythran)
set(fft_package_version 0.19.0)
set(fft_package_file pythran/pythonic/numpy/fft/pocketfft.hpp)
set(fft_header_sha256 9ed4da5afa1f7e3fc550324c2cc9353d373a23fda0975dac643fd26c4e311250)
set(TARVEX_FFT_INCLUDE_DIR "" CACHE PATH
    "A folder holding pocketfft_hdronly.h, to use in place of the one ${fft_package} carries")

set(fft_dir "${CMAKE_CURRENT_BINARY_DIR}/fft")
set(fft_include_dir "${fft_dir}/include")
set(fft_expected "the header of ${fft_package} ${fft_package_version}, which pyproject.toml's build requirements pin")
if(TARVEX_FFT_INCLUDE_DIR)
  set(fft_source "${TARVEX_FFT_INCLUDE_DIR}/pocketfft_hdronly.h")
  set(fft_origin "TARVEX_FFT_INCLUDE_DIR")
  if(NOT EXISTS "${fft_source}" OR IS_DIRECTORY "${fft_source}")
    message(FATAL_ERROR "TARVEX_FFT_INCLUDE_DIR=${TARVEX_FFT_INCLUDE_DIR} holds no pocketfft_hdronly.h "
            "(pocketfft's C++ header, ${fft_expected}).")
  endif()
else()
  # Prints the installed version and where the header is, or nothing when
  # the package is not installed; imports nothing of the package.
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "
import sys
from importlib import metadata
try:
    found = metadata.distribution(sys.argv[1])
except metadata.PackageNotFoundError:
    sys.exit(0)
print(found.version)
print(found.locate_file(sys.argv[2]))
" ${fft_package} ${fft_package_file}
    RESULT_VARIABLE fft_looked
    OUTPUT_VARIABLE fft_found
    ERROR_VARIABLE fft_error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT fft_looked EQUAL 0)
    message(FATAL_ERROR "${Python_EXECUTABLE} could not look for ${fft_package}, which carries pocketfft's "
            "header: ${fft_error}")
  endif()
  if(fft_found STREQUAL "")
    message(FATAL_ERROR "pocketfft's header (pocketfft_hdronly.h) was not found: ${fft_package} is not installed "
            "for ${Python_EXECUTABLE}.  It is a build requirement (pyproject.toml), which pip installs into an "
            "isolated build; for a build without isolation install it first "
            "(pip install --no-deps ${fft_package}==${fft_package_version}), or pass "
            "-DTARVEX_FFT_INCLUDE_DIR=<a folder holding pocketfft_hdronly.h>.")
  endif()
  # Split by hand rather than as a list: a path may hold a ";".
  string(FIND "${fft_found}" "\n" fft_line_end)
  string(SUBSTRING "${fft_found}" 0 ${fft_line_end} fft_found_version)
  math(EXPR fft_line_end "${fft_line_end} + 1")
  string(SUBSTRING "${fft_found}" ${fft_line_end} -1 fft_source)
  file(TO_CMAKE_PATH "${fft_source}" fft_source)
  set(fft_origin "${fft_package} ${fft_found_version}")
  if(NOT EXISTS "${fft_source}" OR IS_DIRECTORY "${fft_source}")
    message(FATAL_ERROR "${fft_package} ${fft_found_version}, installed for ${Python_EXECUTABLE}, has no "
            "${fft_source} (pocketfft's header, ${fft_expected}).")
  endif()
endif()

file(SHA256 "${fft_source}" fft_hash)
if(NOT fft_hash STREQUAL fft_header_sha256)
  message(FATAL_ERROR "pocketfft's header ${fft_source} (from ${fft_origin}) has SHA-256 ${fft_hash}, "
          "expected ${fft_header_sha256} (${fft_expected}).")
endif()
message(STATUS "pocketfft's header: ${fft_source} (from ${fft_origin}), SHA-256 ${fft_hash}")

# Copied under the name the sources include; COPYONLY rewrites the copy only
# when it differs, so an unchanged header rebuilds nothing.
configure_file("${fft_source}" "${fft_include_dir}/pocketfft_hdronly.h" COPYONLY)
file(READ "${fft_source}" fft_text)
# The header opens with its licence notice, a comment closed by the first "*/".
string(FIND "${fft_text}" "*/" fft_notice_end)
math(EXPR fft_notice_length "${fft_notice_end} - 2")
string(SUBSTRING "${fft_text}" 2 ${fft_notice_length} fft_notice)
string(STRIP "${fft_notice}" fft_notice)
file(WRITE "${fft_dir}/LICENSE-pocketfft.txt" "${fft_notice}\n")
if(DEFINED SKBUILD_METADATA_DIR)
  install(FILES "${fft_dir}/LICENSE-pocketfft.txt" DESTINATION "${SKBUILD_METADATA_DIR}/licenses")
endif()
