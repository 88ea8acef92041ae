#!/usr/bin/env bash
# Builds and starts the fake account API with the demo account on 127.0.0.1 (port 8765 unless
# --port is given), serving the signed demo installers. Arguments go to the demo program:
# --port N, --data-dir DIR, --installers-dir DIR, --control, --manager-update (announce a newer
# release of the manager), --picture PRODUCT_ID=FILE, --slow-downloads, --state FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

qlm_install_packages >&2
qlm_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -- qlm_fakeapi_demo qlm_demo_installers >/dev/null
exec build/tools/fakeapi/qlm_fakeapi_demo "$@"
