#!/usr/bin/env bash
# Installs the Debian 12 packages that building (and, by default, testing)
# Tarpon needs, if they are missing.  Needs root (or sudo) only when
# something is missing.
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/install-packages.sh [--build] [PACKAGE...]

Installs, from the machine's configured Debian sources, what is missing of:

  --build   what building needs: the compiler, CMake, pkg-config, OpenSSL's
            headers, the tools' FFmpeg libraries, pybind11 for the Python
            module, and what the packages and the reference are made with
            (file and dpkg-dev for cpack, help2man, Doxygen); with patchelf
            and the archive keyring for scripts/fetch-live555.sh
  (none)    the same and what the tests need: the real RTSP peers the tests
            start (ffmpeg, GStreamer with its RTSP server), GoogleTest,
            Google Benchmark, clang for the fuzzers, pytest, PyAV and numpy,
            lintian and debootstrap for scripts/package-test.sh

PACKAGE names further Debian packages to install with them.
USAGE
}

build_pkgs=(
    build-essential dpkg-dev cmake pkg-config patchelf file binutils python3
    debian-archive-keyring libssl-dev
    libavformat-dev libavcodec-dev libavutil-dev
    python3-dev pybind11-dev python3-pybind11
    help2man doxygen
)
test_pkgs=(
    debootstrap lintian sudo
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    ffmpeg
    python3-gi gir1.2-gst-rtsp-server-1.0 gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-rtsp
    python3-pytest python3-av python3-numpy
)

pkgs=("${build_pkgs[@]}")
with_tests=1
while [ $# -gt 0 ]; do
    case "$1" in
        --build) with_tests=0; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) echo "install-packages.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
        *) pkgs+=("$1"); shift ;;
    esac
done
[ "$with_tests" = 1 ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null; then sudo=(sudo); else
        echo "install-packages.sh: these packages are missing and I am not root: ${missing[*]}" >&2
        echo "Install them (apt-get install ${missing[*]}) as root, or install sudo and run this again." >&2
        exit 1
    fi
fi
echo "installing: ${missing[*]}" >&2
# apt-get sits in /usr/bin, but its maintainer scripts need /usr/sbin, which
# an ordinary user's PATH lacks.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    apt-get -q update >&2
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    apt-get -q install -y --no-install-recommends "${missing[@]}" >&2
