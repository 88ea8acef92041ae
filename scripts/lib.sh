# Shared steps of the README's commands.
QLM_PACKAGES=(build-essential cmake ninja-build pkg-config ccache
    juce-modules-source libcurl4-openssl-dev libssl-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxtst-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libasound2-dev libgl-dev
    googletest libgtest-dev libbenchmark-dev libcpp-httplib-dev nlohmann-json3-dev libsecret-1-dev
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 osslsigncode openssl curl
    dbus gnome-keyring libsecret-tools xvfb ca-certificates
    libpng-dev libjpeg-dev fonts-dejavu-core xdotool x11-utils x11-apps imagemagick openbox xdg-utils
    tesseract-ocr tesseract-ocr-eng)

qlm_install_packages() {
    local missing=()
    for p in "${QLM_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# What every test run needs: the packages, and the Wine prefixes that all builds share: one for
# the Windows programs of the tests, one the end-to-end test installs into (each created once).
qlm_test_setup() {
    qlm_install_packages
    export QLM_TEST_WINE_PREFIX="$PWD/build/wine-prefix"
    export QLM_E2E_WINE_PREFIX="$PWD/build/e2e-wine-prefix"
}

# Worktrees of one repository share compiled objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"

# Configures only when the folder is new or its options changed: the framework's embedded
# resources are written anew at every configure, which would rebuild and relink each time.
# Changes to the CMake files themselves are picked up by the build step. Targets after "--"
# are built alone; without them, everything is.
#   qlm_build DIR [CMAKE_OPTION...] [-- TARGET...]
qlm_build() {
    local dir=$1; shift
    local args=(-G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) targets=()
    while (($#)) && [[ $1 != -- ]]; do args+=("$1"); shift; done
    (($#)) && { shift; for t in "$@"; do targets+=(--target "$t"); done; }
    local stamp=$dir/qlm-configure-options
    if [[ ! -f $dir/build.ninja || ! -f $stamp || $(cat "$stamp") != "${args[*]}" ]]; then
        cmake -S . -B "$dir" "${args[@]}" >/dev/null
        printf '%s' "${args[*]}" >"$stamp"
    fi
    cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
}

qlm_ctest() {
    ctest --test-dir "$1" --output-on-failure -j"$(nproc)"
}

# The sources of libpng and libjpeg-turbo from Debian's source packages, fetched once with
# `apt-get source` through a private sources list into ROOT/src (the Windows build cross-builds
# them, the fuzz targets build them instrumented); sets QLM_PNG_SRC and QLM_JPEG_SRC.
# The versions fetched once; a newer upload does not change a build silently.
QLM_PNG_VERSION=1.6.39-2+deb12u5
QLM_JPEG_VERSION=1:2.1.5-2
qlm_codec_sources() {
    local src=$1/src apt=$1/apt
    mkdir -p "$src" "$apt/lists/partial" "$apt/cache/archives/partial"
    if ! ls -d "$src"/libpng1.6-*/ "$src"/libjpeg-turbo-*/ >/dev/null 2>&1; then
        # The same mirror the machine's own apt uses, for source packages of bookworm main only.
        local mirror
        mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' | awk '$2 == "bookworm" {print $1; exit}')
        [[ -n $mirror ]] || { echo "no bookworm mirror in apt's sources" >&2; return 1; }
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" >"$apt/sources.list"
        local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
        apt-get "${opts[@]}" update -qq
        # The pinned version; when a point release has replaced it on the mirror, the one offered,
        # said loudly (the pin above is then to be moved).
        local wanted=() pin
        for pin in "libpng1.6=$QLM_PNG_VERSION" "libjpeg-turbo=$QLM_JPEG_VERSION"; do
            if apt-cache "${opts[@]}" showsrc --only-source "${pin%%=*}" | grep -qx "Version: ${pin#*=}"; then
                wanted+=("$pin")
            else
                echo "warning: ${pin%%=*} ${pin#*=} is no longer offered; fetching the version offered now" >&2
                wanted+=("${pin%%=*}")
            fi
        done
        (cd "$src" && apt-get "${opts[@]}" source -qq "${wanted[@]}" >/dev/null)
    fi
    QLM_PNG_SRC=$(ls -d "$src"/libpng1.6-*/ | head -n1)
    QLM_JPEG_SRC=$(ls -d "$src"/libjpeg-turbo-*/ | head -n1)
}
