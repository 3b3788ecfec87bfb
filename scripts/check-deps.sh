#!/usr/bin/env bash
# On a machine without Debian's package tools (macOS with Homebrew, conda,
# Spack, environment modules, another Linux): checks that what the build and
# the tests need is there and, if anything is missing, says in one message
# what to install and how to configure. Exit status 1 then, 0 otherwise.
# PYTHON names the Python interpreter of the tests (default python3).
set -uo pipefail
python=${PYTHON:-python3}
missing=()
command -v "${CXX:-c++}" >/dev/null 2>&1 || missing+=("a C++20 compiler (GCC >= 10 or Clang >= 12)")
command -v cmake >/dev/null 2>&1 || missing+=("CMake >= 3.20")
command -v make >/dev/null 2>&1 || missing+=("make")
if [ -z "${CCN_SUNDIALS_SOURCE:-}" ]; then
    found=""
    for p in ${SUNDIALS_DIR:-} $(echo "${CMAKE_PREFIX_PATH:-}" | tr : " ") ${CONDA_PREFIX:-} /opt/homebrew /usr/local /usr; do
        for d in "$p" "$p/../../.."; do
            if [ -f "$d/include/cvode/cvode.h" ]; then found=$d; fi
        done
    done
    [ -n "$found" ] || missing+=("SUNDIALS 6.x or 7.x with CVODE (or a SUNDIALS source tree: CCN_SUNDIALS_SOURCE=DIR)")
fi
if ! "$python" -c 'import numpy, pandas, matplotlib, pytest' >/dev/null 2>&1; then
    missing+=("Python 3 with numpy, pandas, matplotlib and pytest (for the tests and figures; PYTHON=... names it;"
              "xarray, netCDF4, tqdm, nbclient, nbformat and ipykernel for NetCDF and the notebook)")
fi
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
{
    echo "This machine has no apt-get, so nothing was installed. Missing:"
    for m in "${missing[@]}"; do echo "  - $m"; done
    echo "Also needed: GoogleTest (tests), SuiteSparse's UMFPACK, GNU parallel (optional, shard tests)."
    echo "For example: brew install cmake sundials googletest suite-sparse python; or"
    echo "conda install -c conda-forge cxx-compiler cmake sundials gtest suitesparse numpy pandas matplotlib pytest."
    echo "Then: make run / make test (the installed SUNDIALS is found through CMAKE_PREFIX_PATH or SUNDIALS_DIR;"
    echo "make CCN_SUNDIALS_SOURCE=DIR builds the optimised integrator from a SUNDIALS source tree), or by hand:"
    echo "  cmake -S . -B build -DCCN_SYSTEM_SUNDIALS=ON -DCMAKE_PREFIX_PATH=PREFIX && cmake --build build"
} >&2
exit 1
