#!/usr/bin/env bash
# conda-build: the programs, the model and the Python module into $PREFIX,
# the module into the environment's site-packages ($SP_DIR).
set -euxo pipefail

cmake -S . -B build \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="${PREFIX}" \
  -DQUVEL_TESTS=OFF \
  -DQUVEL_PYTHON=ON \
  -DPython_EXECUTABLE="${PYTHON}" \
  -DQUVEL_PYTHON_INSTALL_DIR="${SP_DIR#"${PREFIX}"/}"
cmake --build build -j"${CPU_COUNT:-2}"
cmake --install build
