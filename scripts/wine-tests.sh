#!/usr/bin/env bash
# Cross-builds the library, its platform tests and the program QeloLicenseManager.exe for 64-bit
# Windows with MinGW-w64 and runs them under Wine in fresh prefixes, against the real Win32 calls:
# the platform tests, the end-to-end run, and the program's window driven by X input.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=${1:-build-win}
wine=/usr/lib/wine/wine64

# The image codecs of the window, from Debian's sources (once; kept in the build folder).
bash scripts/win-codecs.sh "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DJUCE_DIR=/usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5 -DQLM_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j"$(nproc)" --target qlm_core qlm_wine_tests qlm_wine_idle qlm_e2e \
    QeloLicenseManager

# The program's version resource (its strings are UTF-16) and its subsystem.
resources=$(strings -el "$build/QeloLicenseManager.exe" | tr '\n' '|')
for want in "CompanyName|Qelo Audio|" "ProductName|QELO License Manager|" "ProductVersion|1.0.8|" "FileVersion|1.0.8|"; do
    [[ $resources == *"|$want"* ]] || { echo "QeloLicenseManager.exe: no version resource entry ${want//|/ }"; exit 1; }
done
headers=$(x86_64-w64-mingw32-objdump -p "$build/QeloLicenseManager.exe")
[[ $headers == *$'\nSubsystem\t\t00000002\t(Windows GUI)'* ]] ||
    { echo "QeloLicenseManager.exe is not a window program"; exit 1; }

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# Fixtures: an idle program under a host's name, and the same program unsigned, signed
# with a certificate made here, and changed after signing.
fixtures=$work/fixtures
mkdir -p "$fixtures"
cp "$build/tests/wine/qlm_wine_idle.exe" "$fixtures/reaper.exe"
cp "$build/tests/wine/qlm_wine_idle.exe" "$fixtures/unsigned.exe"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/key.pem" -out "$work/cert.pem" \
    -subj "/CN=Wine Test Signer" -addext extendedKeyUsage=codeSigning 2>/dev/null
openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' >"$fixtures/thumbprint.txt"
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$fixtures/unsigned.exe" \
    -out "$fixtures/signed.exe" >/dev/null
cp "$fixtures/signed.exe" "$fixtures/tampered.exe"
printf 'QLM!' | dd of="$fixtures/tampered.exe" bs=1 seek=1100 conv=notrunc status=none

"$wine" wineboot -i >/dev/null 2>&1
regadd() { "$wine" reg add "$@" /f >/dev/null; }
regadd 'HKCU\Software\Wine\Drivers' /v Graphics /d null
# Programs started from now on get the null driver only once the server has saved it; without
# it no window, not even the framework's hidden message window, can be made.
/usr/lib/wine/wineserver -w
key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
regadd "$key\\QeloWineBoth_is1" /v DisplayVersion /d 2.0 /reg:64
regadd "$key\\QeloWineBoth_is1" /v UninstallString /d '"C:\Q\unins000.exe"' /reg:64
regadd "$key\\QeloWineBoth_is1" /v DisplayVersion /d 1.0 /reg:32
regadd "$key\\QeloWine32_is1" /v DisplayVersion /d 3.1 /reg:32
regadd "$key\\QeloWine32_is1" /v QuietUninstallString /d '"C:\Q32\unins000.exe" /SILENT' /reg:32

QLM_WINE_FIXTURES="Z:${fixtures//\//\\}" "$wine" "$build/tests/wine/qlm_wine_tests.exe"

# End to end: the Windows build signs in to the demo account on the native demo server (Wine
# shares the host's loopback), installs, updates and uninstalls the signed demo synth.
native=${QLM_NATIVE_BUILD:-build}
[[ -f $native/CMakeCache.txt ]] || cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$native" -j"$(nproc)" --target qlm_fakeapi_demo qlm_demo_installers >/dev/null
: >"$work/demo-server.out" # read before the server's shell would have made it
"$native/tools/fakeapi/qlm_fakeapi_demo" --port 0 --control --data-dir "$work/demo-data" >"$work/demo-server.out" 2>&1 &
server=$!
trap '[[ -z $server ]] || kill $server 2>/dev/null || true; /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
base=
for _ in $(seq 100); do
    base=$(sed -n 's/^QELO demo account API at //p' "$work/demo-server.out")
    [[ -n $base ]] && break
    kill -0 $server 2>/dev/null || break
    sleep 0.1
done
[[ -n $base ]] || { cat "$work/demo-server.out"; echo "the demo server did not start"; exit 1; }
QELO_API_BASE=$base timeout 600 "$wine" "$build/tests/e2e/qlm_e2e.exe"

# The program's window under Wine on a display of its own, driven by X input (a prefix of its own;
# screenshots in the build folder).
kill $server 2>/dev/null || true
wait $server 2>/dev/null || true
server= # its number may be another process's by the end
timeout 900 bash tests/app/wine-program-test.sh "$build/QeloLicenseManager.exe" "$native/tools/fakeapi/qlm_fakeapi_demo" \
    "$native/tools/demo-installer" "$build/test-artifacts/wine-program"
