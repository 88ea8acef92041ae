#!/usr/bin/env bash
# Builds the picture fuzz targets with clang's libFuzzer (a build folder of their own, never
# part of the program's build or of test.sh) and runs one per format in parallel, one core each,
# until the time is up or one finds something:
#   fuzz-pictures.sh [SECONDS] [FORMAT...]       default 1800 s for each of png jpeg gif
# QLM_FUZZ_DIR (default build-fuzz) holds the build, the corpus of each format (kept between
# runs), findings/FORMAT/ (inputs that crashed, timed out or took too much memory) and
# FORMAT.log. docs/fuzzing.md says more.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

seconds=${1:-1800}
shift || true
formats=("$@")
((${#formats[@]})) || formats=(png jpeg gif)
fuzz=$(realpath -m "${QLM_FUZZ_DIR:-build-fuzz}")
build=${QLM_BUILD_DIR:-build}

command -v clang++-14 >/dev/null || { echo "clang++-14 is not installed (apt-get install clang-14)" >&2; exit 1; }
clang=(-G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# libpng and libjpeg-turbo from the same sources as the Windows build, with the fuzzer's
# coverage and AddressSanitizer (not UndefinedBehaviorSanitizer: the libraries' own shifts of
# negative values are theirs, not findings of ours), SIMD off so the C code is what runs.
codecs=$fuzz/codecs
stamp="$codecs/prefix/.built-png-$QLM_PNG_VERSION-jpeg-${QLM_JPEG_VERSION#*:}"
if [[ ! -f $stamp ]]; then
    qlm_codec_sources "$codecs"
    flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address"
    common=("${clang[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$codecs/prefix" -DCMAKE_C_FLAGS="$flags")
    cmake -S "$QLM_PNG_SRC" -B "$codecs/build-png" "${common[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
        -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON >/dev/null
    cmake --build "$codecs/build-png" --target install >/dev/null
    cmake -S "$QLM_JPEG_SRC" -B "$codecs/build-jpeg" "${common[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
        -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF -Wno-dev >/dev/null
    cmake --build "$codecs/build-jpeg" --target install >/dev/null
    touch "$stamp"
fi
cmake -S tools/fuzz -B "$fuzz" "${clang[@]}" -DQLM_FUZZ_CODECS="$codecs/prefix" >/dev/null
cmake --build "$fuzz"

# The seeds: the test fixtures' pictures, written by a tool of the program's build, and where
# ImageMagick is there a few kinds the fixtures lack (interlaced, palette with transparency,
# 16-bit grey, progressive and subsampled JPEG).
[[ -f $build/build.ninja ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" --target qlm_picture_seeds
seeds=$fuzz/seeds
rm -rf "$seeds"
"$build/tools/bench/qlm_picture_seeds" "$seeds"
if [[ -x /usr/bin/convert ]]; then
    convert -size 33x17 gradient:red-blue -interlace PNG "png:$seeds/interlaced.png"
    convert -size 20x20 xc:none -fill red -draw "circle 10,10 10,4" -type PaletteAlpha "png8:$seeds/palette.png"
    convert -size 9x9 gradient: -depth 16 -alpha on -type GrayscaleAlpha "png:$seeds/grey16.png"
    convert -size 48x32 gradient:orange-navy -interlace JPEG "jpg:$seeds/progressive.jpg"
    convert -size 48x32 gradient:orange-navy -sampling-factor 2x2 "jpg:$seeds/subsampled.jpg"
    convert -size 16x16 gradient: -colorspace Gray "jpg:$seeds/grey.jpg"
    convert -size 20x12 gradient:green-yellow "gif:$seeds/gradient.gif"
fi

# A small quarantine, so that the memory limit measures what an input costs, not the
# sanitizer's keeping of freed blocks.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}
pids=()
for format in "${formats[@]}"; do
    mkdir -p "$fuzz/corpus/$format" "$fuzz/findings/$format"
    "$fuzz/qlm_fuzz_$format" "$fuzz/corpus/$format" "$seeds" -timeout=2 -rss_limit_mb=512 \
        -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$fuzz/findings/$format/" \
        >"$fuzz/$format.log" 2>&1 &
    pids+=($!)
done
echo "fuzzing ${formats[*]} for $seconds s each; logs in $fuzz/FORMAT.log"
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done

for format in "${formats[@]}"; do
    log=$fuzz/$format.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    last=$(grep -E '^#[0-9]+' "$log" | tail -n1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' || true)
    found=$(find "$fuzz/findings/$format" -type f | wc -l)
    echo "$format: ${runs:-?} executions, $last, $found finding(s)"
done
exit $status
