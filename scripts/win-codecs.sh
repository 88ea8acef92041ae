#!/usr/bin/env bash
# Cross-builds libpng and libjpeg-turbo for the Windows build from Debian's source packages
# (Debian packages no MinGW build of them; zlib comes from libz-mingw-w64-dev). The sources
# are fetched once with `apt-get source` through a private sources list and kept, with the
# static libraries, under the build folder:
#   win-codecs.sh BUILD_DIR      -> BUILD_DIR/codecs/prefix/{include,lib}
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1
# The versions fetched once; a newer upload does not change a build silently.
png_version=1.6.39-2+deb12u5
jpeg_version=1:2.1.5-2

root=$PWD/$build/codecs
prefix=$root/prefix
stamp="$prefix/.built-png-$png_version-jpeg-${jpeg_version#*:}"
[[ -f $stamp ]] && exit 0

src=$root/src
apt=$root/apt
mkdir -p "$src" "$apt/lists/partial" "$apt/cache/archives/partial"
if ! ls -d "$src"/libpng1.6-*/ "$src"/libjpeg-turbo-*/ >/dev/null 2>&1; then
    # The same mirror the machine's own apt uses, for source packages of bookworm main only.
    mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' | awk '$2 == "bookworm" {print $1; exit}')
    [[ -n $mirror ]] || { echo "no bookworm mirror in apt's sources" >&2; exit 1; }
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" >"$apt/sources.list"
    opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
    apt-get "${opts[@]}" update -qq
    # The pinned version; when a point release has replaced it on the mirror, the one offered,
    # said loudly (the pin above is then to be moved).
    wanted=()
    for pin in "libpng1.6=$png_version" "libjpeg-turbo=$jpeg_version"; do
        if apt-cache "${opts[@]}" showsrc --only-source "${pin%%=*}" | grep -qx "Version: ${pin#*=}"; then
            wanted+=("$pin")
        else
            echo "warning: ${pin%%=*} ${pin#*=} is no longer offered; fetching the version offered now" >&2
            wanted+=("${pin%%=*}")
        fi
    done
    (cd "$src" && apt-get "${opts[@]}" source -qq "${wanted[@]}" >/dev/null)
fi
png_src=$(ls -d "$src"/libpng1.6-*/ | head -n1)
jpeg_src=$(ls -d "$src"/libjpeg-turbo-*/ | head -n1)

toolchain=$PWD/cmake/mingw-w64.cmake
common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_COMPILER_LAUNCHER=ccache)

cmake -S "$png_src" -B "$root/build-png" "${common[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
    -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON \
    -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a >/dev/null
cmake --build "$root/build-png" --target install >/dev/null

# Without SIMD: the assembler parts need nasm, and pictures here are small.
cmake -S "$jpeg_src" -B "$root/build-jpeg" "${common[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF -Wno-dev >/dev/null
cmake --build "$root/build-jpeg" --target install >/dev/null

# The framework reads the library's private declarations too (Debian's package ships them).
cp "$jpeg_src/jpegint.h" "$prefix/include/"
touch "$stamp"
echo "codecs built into $prefix"
