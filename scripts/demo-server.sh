#!/usr/bin/env bash
# Builds and starts the fake account API with the demo account on 127.0.0.1 (port 8765 unless
# --port is given). Arguments go to the demo program: --port N, --data-dir DIR, --control,
# --manager-update (announce a newer release of the manager with its signed demo installer).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

qlm_install_packages >&2
cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target qlm_fakeapi_demo >/dev/null
exec build/tools/fakeapi/qlm_fakeapi_demo "$@"
