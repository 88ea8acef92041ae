#!/usr/bin/env bash
# Cross-builds libpng and libjpeg-turbo for the Windows build from Debian's source packages
# (Debian packages no MinGW build of them; zlib comes from libz-mingw-w64-dev). The sources
# are fetched once (qlm_codec_sources) and kept, with the static libraries, under the build folder:
#   win-codecs.sh BUILD_DIR      -> BUILD_DIR/codecs/prefix/{include,lib}
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1
source scripts/lib.sh
root=$PWD/$build/codecs
prefix=$root/prefix
stamp="$prefix/.built-png-$QLM_PNG_VERSION-jpeg-${QLM_JPEG_VERSION#*:}"
[[ -f $stamp ]] && exit 0

qlm_codec_sources "$root"
png_src=$QLM_PNG_SRC
jpeg_src=$QLM_JPEG_SRC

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
