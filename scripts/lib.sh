# Shared steps of the README's commands.
QLM_PACKAGES=(build-essential cmake ninja-build pkg-config ccache
    juce-modules-source libcurl4-openssl-dev libssl-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxtst-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libasound2-dev libgl-dev
    googletest libgtest-dev libbenchmark-dev libcpp-httplib-dev nlohmann-json3-dev libsecret-1-dev
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 osslsigncode openssl curl
    dbus gnome-keyring xvfb ca-certificates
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
