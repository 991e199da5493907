#!/usr/bin/env bash
# Installs a built Tarpon into a scratch prefix and uses it as a new user
# would: checks what was installed (versioned library with its SONAME, the
# public headers alone and each one self-contained, RUNPATHs free of build
# folders), builds the examples as an outside project through find_package
# and through pkg-config, builds a parent project that adds Tarpon with
# add_subdirectory, and runs the examples against tarpon-serve and ffmpeg over
# loopback.
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/install-test.sh [--build-dir DIR]

  --build-dir DIR   the configured and built Tarpon folder to install from
                    (default: build, the one scripts/test.sh makes)
USAGE
}
build=build
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build="${2:?--build-dir needs a folder}"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "install-test.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[ -f "$build/CMakeCache.txt" ] || { echo "install-test.sh: $build is not a build folder; run scripts/test.sh first" >&2; exit 2; }

scratch=$(mktemp -d /tmp/tarpon-install-test.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT
prefix="$scratch/prefix"
failures=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Waits (10 s at most) until a background program has printed its URL.
wait_url() {
    for _ in $(seq 100); do grep -q '^rtsp://' "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "no URL in $1:"; cat "$1"; return 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# ---- What is installed
check "libtarpon.so.$version is installed" test -f "$prefix/$libdir/libtarpon.so.$version"
check "its SONAME is libtarpon.so.${version%%.*}" \
    bash -c "readelf -d '$prefix/$libdir/libtarpon.so.$version' | grep -q 'SONAME.*\[libtarpon.so.${version%%.*}\]'"
check "libtarpon.so.${version%%.*} and libtarpon.so link to it" \
    test "$(readlink -f "$prefix/$libdir/libtarpon.so")" = "$(readlink -f "$prefix/$libdir/libtarpon.so.$version")"
check "the public headers, and only they, are in include/tarpon" \
    test "$(cd "$prefix/include/tarpon" && ls | tr '\n' ' ')" = "$(cd include/tarpon && ls | tr '\n' ' ')"
for h in "$prefix"/include/tarpon/*.h; do
    check "<tarpon/$(basename "$h")> compiles on its own" \
        bash -c "echo '#include <tarpon/$(basename "$h")>' | c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ -I'$prefix/include' -"
done
check "the installed headers reach nothing outside include/tarpon" \
    bash -c "! grep -h '#include \"' '$prefix'/include/tarpon/*.h | grep -v '#include \"[A-Za-z]*\.h\"'"
rpaths=$(find "$prefix" -type f \( -name '*.so*' -o -path '*/bin/*' \) -exec sh -c 'readelf -d "$1" 2>/dev/null | sed -n "s/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p"' _ {} \;)
check "every RUNPATH is relative to the installed file" bash -c "! grep -v '^\\\$ORIGIN' <<<'$rpaths'"
check "no build folder is named in a RUNPATH" bash -c "! grep -qE '$top|/\\.deps/' <<<'$rpaths'"
if [ -d "$prefix/$libdir/tarpon" ]; then
    check "the LIVE555 libraries sit in $libdir/tarpon and are found there" \
        bash -c "ldd '$prefix/$libdir/libtarpon.so.$version' | grep 'libliveMedia' | grep -q '$prefix/$libdir/tarpon/'"
fi
check "installed tarpon-serve --help runs" bash -c "'$prefix/bin/tarpon-serve' --help >/dev/null"

# ---- Outside projects
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
check "examples build through find_package(Tarpon)" bash -c \
    "cmake -S examples -B '$scratch/ex-cmake' -DCMAKE_PREFIX_PATH='$prefix' >'$scratch/ex-cmake.log' 2>&1 &&
     cmake --build '$scratch/ex-cmake' -j 4 >>'$scratch/ex-cmake.log' 2>&1 || { cat '$scratch/ex-cmake.log'; false; }"
mkdir -p "$scratch/ex-pc"
check "examples build through pkg-config" bash -c \
    "make -s -C examples O='$scratch/ex-pc' LDFLAGS='-Wl,-rpath,$prefix/$libdir' >'$scratch/ex-pc.log' 2>&1 || { cat '$scratch/ex-pc.log'; false; }"
mkdir -p "$scratch/parent"
cat > "$scratch/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(Parent LANGUAGES C CXX)
add_subdirectory("$top" tarpon)
add_executable(host host.cpp)
target_link_libraries(host PRIVATE Tarpon::tarpon)
CMAKE
cat > "$scratch/parent/host.cpp" <<'CPP'
#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>
int main() {
    tarpon::ComPtr<IClassFactory> factory;
    return DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid()) == S_OK ? 0 : 1;
}
CPP
check "a parent project adds Tarpon with add_subdirectory and runs a host" bash -c \
    "cmake -S '$scratch/parent' -B '$scratch/parent/build' >'$scratch/parent.log' 2>&1 &&
     cmake --build '$scratch/parent/build' -j \$(nproc) --target host >>'$scratch/parent.log' 2>&1 &&
     '$scratch/parent/build/host' || { tail -30 '$scratch/parent.log'; false; }"

# ---- Against real peers
clip="$scratch/clip.mp4"
ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v libx264 -g 25 -pix_fmt yuv420p "$clip"
serve_port=$(free_port)
"$prefix/bin/tarpon-serve" --port "$serve_port" --loop "$clip" >"$scratch/serve.out" 2>"$scratch/serve.err" &
pids+=($!)
wait_url "$scratch/serve.out"
check "receiver (find_package build) prints 20 frames from tarpon-serve" bash -c \
    "timeout 20 '$scratch/ex-cmake/receiver' rtsp://127.0.0.1:$serve_port/live 20 >'$scratch/recv.out' &&
     [ \$(grep -c '^H264 frame [0-9]*: [0-9]* bytes at [0-9.]*\$' '$scratch/recv.out') -ge 20 ]"

relay_port=$(free_port)
"$scratch/ex-pc/relay" "rtsp://127.0.0.1:$serve_port/live" "$relay_port" 15 >"$scratch/relay.out" 2>"$scratch/relay.err" &
pids+=($!)
wait_url "$scratch/relay.out"
check "ffmpeg decodes 30 pictures from relay (pkg-config build) of tarpon-serve" bash -c \
    "timeout 20 ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i rtsp://127.0.0.1:$relay_port/relay -frames:v 30 -f null - 2>'$scratch/ffmpeg-relay.err' || { cat '$scratch/ffmpeg-relay.err'; false; }"

pub_port=$(free_port)
"$scratch/ex-cmake/publisher" "$pub_port" 15 >"$scratch/pub.out" 2>"$scratch/pub.err" &
pids+=($!)
wait_url "$scratch/pub.out"
check "ffmpeg decodes 30 pictures of 320x240 from publisher (find_package build)" bash -c \
    "timeout 20 ffprobe -v error -rtsp_transport tcp -select_streams v -show_entries stream=width,height -of csv=p=0 rtsp://127.0.0.1:$pub_port/live | grep -qx '320,240' &&
     timeout 20 ffmpeg -nostdin -loglevel error -rtsp_transport tcp -i rtsp://127.0.0.1:$pub_port/live -frames:v 30 -f null -"
check "receiver (pkg-config build) prints 20 frames from publisher" bash -c \
    "timeout 20 '$scratch/ex-pc/receiver' rtsp://127.0.0.1:$pub_port/live 20 >/dev/null"

[ "$failures" = 0 ] || { echo "install-test.sh: $failures check(s) failed"; exit 1; }
echo "install-test.sh: all checks passed"
