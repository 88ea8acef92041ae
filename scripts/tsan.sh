#!/usr/bin/env bash
# Builds the program and every test under ThreadSanitizer in build-tsan and runs the suite there.
# A race report makes the test that produced it fail (exit code 66), and the script fail with the
# reports printed, also those of programs the tests start. Arguments go to ctest, e.g.
#     bash scripts/tsan.sh -R 'Catalog|InstallManager'
# Not part of scripts/test.sh or CI: run it after changing threaded code. See docs/thread-sanitizer.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

qlm_test_setup
qlm_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_TSAN=ON

# halt_on_error=0: a test goes on after a report, so one run shows every race it meets. Reports
# go to files, so that those of the programs the tests start (whose output no test reads) count too.
reports=$PWD/build-tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan-suppressions.txt halt_on_error=0 exitcode=66 second_deadlock_stack=1 log_path=$reports/report ${TSAN_OPTIONS:-}"
status=0
ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" "$@" || status=$?

if compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report*
    echo "ThreadSanitizer: $(ls "$reports" | wc -l) process(es) reported, see above and $reports" >&2
    exit 1
fi
exit $status
