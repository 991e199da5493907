#!/usr/bin/env bash
# Builds the Debian packages (cpack -G DEB: libtarpon1, libtarpon-dev,
# tarpon-tools) and installs them with apt on a clean Debian 12 root made with
# debootstrap from the machine's own Debian mirror, where tarpon-serve --help
# runs, an example builds with pkg-config --cflags --libs tarpon, and that
# example plays a stream that the packaged tarpon-serve serves over loopback.
#
# The pristine root is kept as a tarball in .deps/ so later runs skip the
# debootstrap; every run unpacks a fresh copy.  Needs root (chroot, mount).
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/package-test.sh [--build-dir DIR] [--keep-packages DIR]

  --build-dir DIR       folder for the package build (default: build-package)
  --keep-packages DIR   copy the .deb files there
USAGE
}
build=build-package
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build="${2:?--build-dir needs a folder}"; shift 2 ;;
        --keep-packages) keep="${2:?--keep-packages needs a folder}"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "package-test.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fail() { echo "package-test.sh: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root for debootstrap, chroot and mount; run it as root"
command -v debootstrap >/dev/null || fail "debootstrap is missing; run scripts/install-packages.sh"

# ---- The packages
bash scripts/fetch-live555.sh >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DTARPON_BUILD_TESTS=OFF -DTARPON_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
mapfile -t debs < <(ls "$build"/packages/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "cpack made ${#debs[@]} packages, not 3: ${debs[*]}"
for d in "${debs[@]}"; do echo "$(basename "$d"): Depends: $(dpkg-deb -f "$d" Depends)"; done
[ -n "$keep" ] && mkdir -p "$keep" && cp "${debs[@]}" "$keep/"

# ---- A clean Debian 12 root
. scripts/apt-sources.sh
mirror=$(apt_deb_sources | sort -s -k1,1n | awk '{ for (i=3;i<=NF;i++) if ($i == "bookworm") { sub(/\/$/, "", $2); print $2; exit } }')
[ -n "$mirror" ] || fail "no 'deb' source of the machine serves Debian 12 (bookworm); add a Debian mirror to the apt sources"
cache="$top/.deps/debootstrap-bookworm-minbase.tar"
if [ ! -f "$cache" ]; then
    echo "debootstrap of Debian 12 from $mirror (once; kept in $cache)"
    fresh=$(mktemp -d "$top/.deps/debootstrap.XXXXXX")
    debootstrap --variant=minbase bookworm "$fresh/root" "$mirror" >"$fresh/log" 2>&1 || {
        tail -20 "$fresh/log"; rm -rf --one-file-system "$fresh"; fail "debootstrap from $mirror failed"; }
    tar -C "$fresh/root" -cf "$cache.partial" . && mv "$cache.partial" "$cache"
    rm -rf --one-file-system "$fresh"
fi

scratch=$(mktemp -d /tmp/tarpon-package-test.XXXXXX)
root="$scratch/root"
serve_pid=""
cleanup() {
    [ -n "$serve_pid" ] && { kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; }
    for m in "$root/dev" "$root/proc"; do
        mountpoint -q "$m" 2>/dev/null && umount "$m" 2>/dev/null || true
        mountpoint -q "$m" 2>/dev/null && umount -l "$m" 2>/dev/null || true
    done
    # Never remove through a mount that is still there.
    if mountpoint -q "$root/dev" 2>/dev/null || mountpoint -q "$root/proc" 2>/dev/null; then
        echo "package-test.sh: $root still has mounts; left in place" >&2
    else
        rm -rf --one-file-system "$scratch"
    fi
}
trap cleanup EXIT
mkdir -p "$root"
tar -C "$root" -xf "$cache"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "deb $mirror bookworm main" > "$root/etc/apt/sources.list"
mkdir -p "$root/tmp/debs" "$root/tmp/example"
cp "${debs[@]}" "$root/tmp/debs/"
cp examples/receiver.cpp examples/ExampleSupport.h "$root/tmp/example/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }

failures=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
in_root apt-get -q update >"$scratch/update.log" 2>&1 || { cat "$scratch/update.log"; fail "apt-get update in the Debian 12 root failed"; }
# The packages pull their Debian dependencies; a compiler and pkg-config
# are what a host's developer brings.
check "apt install ./*.deb installs the three packages with their dependencies" bash -c \
    "chroot '$root' /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
       sh -c 'cd /tmp/debs && apt-get -q install -y --no-install-recommends ./*.deb g++ pkg-config' >'$scratch/install.log' 2>&1 ||
     { tail -30 '$scratch/install.log'; false; }"
check "tarpon-serve --help runs in the root" bash -c "chroot '$root' tarpon-serve --help >/dev/null"
check "tarpon-play --help runs in the root" bash -c "chroot '$root' tarpon-play --help >/dev/null"
check "the example builds with pkg-config --cflags --libs tarpon" bash -c \
    "chroot '$root' sh -c 'cd /tmp/example && g++ -std=c++17 -O2 -o receiver receiver.cpp \$(pkg-config --cflags --libs tarpon)' 2>&1"
check "the packaged module finds LIVE555 in its private folder" bash -c \
    "chroot '$root' ldd /tmp/example/receiver >'$scratch/ldd.out' &&
     grep -qE 'libliveMedia\.so\.[0-9]+ => (/usr)?/lib/x86_64-linux-gnu/tarpon/' '$scratch/ldd.out' || { cat '$scratch/ldd.out'; false; }"

ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -g 25 -pix_fmt yuv420p "$root/tmp/clip.mp4"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
chroot "$root" tarpon-serve --port "$port" --loop /tmp/clip.mp4 >"$scratch/serve.out" 2>"$scratch/serve.err" &
serve_pid=$!
for _ in $(seq 100); do grep -q '^rtsp://' "$scratch/serve.out" && break; sleep 0.1; done
check "the example receives 20 frames from the packaged tarpon-serve" bash -c \
    "timeout 20 chroot '$root' /tmp/example/receiver rtsp://127.0.0.1:$port/live 20 >'$scratch/recv.out' ||
     { cat '$scratch/serve.err' '$scratch/recv.out'; false; }"

[ "$failures" = 0 ] || fail "$failures check(s) failed"
echo "package-test.sh: all checks passed"
