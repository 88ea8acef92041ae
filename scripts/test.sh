#!/usr/bin/env bash
# Sets up a Debian 12 machine (as root) and runs every test: the normal build, the
# sanitizer build, the Windows build under Wine. A second run reuses what is installed and built.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

qlm_test_setup
qlm_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
qlm_ctest build

qlm_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQLM_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 qlm_ctest build-asan

# The Windows build of the library and its platform tests, run under Wine.
bash scripts/wine-tests.sh build-win

echo "all tests passed"
