#!/usr/bin/env bash
# Sets up a Debian 12 machine (as root), builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

qlm_install_packages
qlm_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_BUILD_TESTS=ON
echo "Built the core library and services. The window is not part of this build yet:"
echo "it would start the QELO License Manager signed out, talking to ${QELO_API_BASE:-the built-in account API}."
echo "To try sign-in, install, update and uninstall by hand against the demo account, see the README"
echo "section \"End to end with the demo installer\" (scripts/demo-server.sh --control, then build/tests/e2e/qlm_e2e)."
