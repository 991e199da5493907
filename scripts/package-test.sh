#!/usr/bin/env bash
# The whole route of a new user, on a clean Debian 12 root (debootstrap
# minbase from the machine's own Debian mirror), as an ordinary user with
# sudo (or, with --as root, as root): git clone, scripts/install-packages.sh
# --build, scripts/fetch-live555.sh, the package build with cpack, apt
# install of the packages, then the installed tarpon-serve serving a clip
# that the installed tarpon-play, the Python module and the example that
# libtarpon-dev ships receive.  The commands are the README's.  lintian then
# checks the packages (its output is shown; an error fails the test), and the
# time from git clone to a served stream is printed.
#
# The pristine root is kept as a tarball in .deps/ so later runs skip the
# debootstrap; every run unpacks a fresh copy.  Needs root for debootstrap,
# chroot and mount: an ordinary user runs it through sudo.
set -euo pipefail
# debootstrap, chroot and useradd live in /usr/sbin, which a user's PATH lacks.
export PATH="$PATH:/usr/sbin:/sbin"

usage() {
    cat <<USAGE
Usage: scripts/package-test.sh [--as user|root] [--keep-packages DIR] [-j N]

  --as user|root        who follows the route in the clean root (default:
                        user, an ordinary user with sudo)
  --keep-packages DIR   copy the .deb files there
  -j N                  parallel build jobs in the root (default: 8, or fewer CPUs)
USAGE
}
as=user
keep=""
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
while [ $# -gt 0 ]; do
    case "$1" in
        --as) as="${2:?--as needs user or root}"; shift 2 ;;
        --keep-packages) keep="${2:?--keep-packages needs a folder}"; shift 2 ;;
        -j) jobs="${2:?-j needs a number}"; shift 2 ;;
        --build-dir) shift 2 ;;  # taken by earlier versions; the build is now in the root
        -h|--help) usage; exit 0 ;;
        *) echo "package-test.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
case "$as" in user|root) ;; *) echo "package-test.sh: --as takes 'user' or 'root'" >&2; exit 2 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fail() { echo "package-test.sh: $*" >&2; exit 1; }
if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || fail "needs root for debootstrap, chroot and mount; run it as root or install sudo"
    exec sudo env "PATH=$PATH" bash "$0" --as "$as" ${keep:+--keep-packages "$keep"} -j "$jobs"
fi
command -v debootstrap >/dev/null || fail "debootstrap is missing; run scripts/install-packages.sh"
command -v git >/dev/null || fail "git is missing"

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
cleanup() {
    for m in "$root/dev/pts" "$root/dev" "$root/proc"; do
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
mount --bind /dev/pts "$root/dev/pts" 2>/dev/null || true
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "deb $mirror bookworm main" > "$root/etc/apt/sources.list"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }

# What the user has before the README's first command: sudo, and git to
# clone with.
in_root apt-get -q update >"$scratch/update.log" 2>&1 || { cat "$scratch/update.log"; fail "apt-get update in the Debian 12 root failed"; }
in_root apt-get -q install -y --no-install-recommends sudo git ca-certificates >"$scratch/prepare.log" 2>&1 ||
    { tail -30 "$scratch/prepare.log"; fail "installing sudo and git in the root failed"; }
if [ "$as" = user ]; then
    in_root useradd --create-home --shell /bin/bash tester
    echo "tester ALL=(ALL) NOPASSWD: ALL" > "$root/etc/sudoers.d/tester"
    chmod 440 "$root/etc/sudoers.d/tester"
    home=/home/tester
else
    home=/root
fi

# The project as a clone would give it: this tree's commit, and, when the
# tree has changes not committed yet, those files laid over the clone.
git clone -q --bare --no-local "$top" "$root/srv/tarpon.git"
git -C "$top" ls-files --modified --others --exclude-standard -z >"$scratch/changed"
if [ -s "$scratch/changed" ]; then
    echo "package-test.sh: the tree has uncommitted changes; they are laid over the clone"
    (cd "$top" && xargs -0 -a "$scratch/changed" sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' _ |
        tar --null -T - -cf "$root/srv/changes.tar")
fi
chmod -R a+rX "$root/srv"
# The clone is the user's own, as after a clone from a server.
[ "$as" = user ] && in_root chown -R tester:tester /srv

# The route, in the README's words, as the user in a login shell.
cat > "$root/srv/route.sh" <<ROUTE
set -euo pipefail
cd ~
start=\$EPOCHREALTIME
stamp() { awk -v s="\$start" -v n="\$EPOCHREALTIME" -v w="\$1" 'BEGIN { printf "route: %s at +%.1f s\\n", w, n - s }'; }
git clone -q /srv/tarpon.git tarpon
cd tarpon
[ -f /srv/changes.tar ] && tar -xf /srv/changes.tar
stamp "cloned"
bash scripts/install-packages.sh --build ffmpeg
stamp "packages installed"
bash scripts/fetch-live555.sh >/dev/null
stamp "LIVE555 fetched"
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DTARPON_BUILD_TESTS=OFF -DTARPON_BUILD_BENCH=OFF >/dev/null
cmake --build build-package -j $jobs >/dev/null
(cd build-package && cpack -G DEB >/dev/null 2>cpack.err) || { cat build-package/cpack.err; exit 1; }
stamp "packages built"
sudo apt-get install -q -y --no-install-recommends ./build-package/packages/*.deb >/dev/null
stamp "packages installed with apt"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -g 25 -pix_fmt yuv420p clip.mp4
port=\$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
tarpon-serve --port "\$port" --loop clip.mp4 >serve.out 2>serve.err &
serve=\$!
trap 'kill \$serve 2>/dev/null || true' EXIT
for _ in \$(seq 100); do grep -q '^rtsp://' serve.out && break; sleep 0.1; done
timeout 20 tarpon-play "rtsp://127.0.0.1:\$port/live" --frames 50 --no-progress >play.out 2>&1 || { cat serve.err play.out; exit 1; }
stamp "a served stream played"
cat play.out
echo "ROUTE-PORT \$port"
timeout 20 python3 -c "
import tarpon
with tarpon.Client('rtsp://127.0.0.1:\$port/live', timeout=10) as c:
    n = 0
    for track, data, pts, sync in c:
        n += 1
        if n == 20: break
print('python frames', n)
"
mkdir -p example && cp /usr/share/doc/tarpon/examples/* example/
(cd example && g++ -std=c++17 -O2 -o receiver receiver.cpp \$(pkg-config --cflags --libs tarpon))
timeout 20 example/receiver "rtsp://127.0.0.1:\$port/live" 20 >receiver.out
ldd example/receiver >ldd.out
tarpon-serve --version >version.out
tarpon-play --version >>version.out
kill \$serve; wait \$serve 2>/dev/null || true
trap - EXIT
echo "route: done"
ROUTE
chmod 644 "$root/srv/route.sh"
if [ "$as" = user ]; then
    runner=(chroot --userspec=tester:tester "$root" /usr/bin/env -i HOME=/home/tester USER=tester LOGNAME=tester
            PATH=/usr/local/bin:/usr/bin:/bin:/usr/games LANG=C.UTF-8 bash -l /srv/route.sh)
else
    runner=(chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 bash -l /srv/route.sh)
fi
echo "package-test.sh: the README's route as $as in a clean Debian 12 root (from $mirror)"
route_start=$(date +%s)
if ! timeout 3000 "${runner[@]}" >"$scratch/route.log" 2>&1; then
    tail -40 "$scratch/route.log"
    fail "the route as $as failed (above)"
fi
route_seconds=$(( $(date +%s) - route_start ))
grep -E '^(route:|track |python frames)' "$scratch/route.log"
echo "package-test.sh: git clone to a served stream as $as: $(sed -n 's/^route: a served stream played at +\([0-9.]*\) s$/\1/p' "$scratch/route.log") s (whole route ${route_seconds} s)"

failures=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
tree="$root$home/tarpon"
mapfile -t debs < <(ls "$tree"/build-package/packages/*.deb)
for d in "${debs[@]}"; do echo "$(basename "$d"): Depends: $(dpkg-deb -f "$d" Depends)"; done
[ -n "$keep" ] && mkdir -p "$keep" && cp "${debs[@]}" "$keep/"
check "cpack made the five packages" test ${#debs[@]} -eq 5
for p in libtarpon1 libtarpon-dev tarpon-tools python3-tarpon tarpon-dbg; do
    check "$p is installed" bash -c "chroot '$root' dpkg-query -W -f='\${Status}' $p | grep -q 'install ok installed'"
done
check "tarpon-serve and tarpon-play --version name the library's version" \
    bash -c "[ \$(grep -c '^Tarpon library [0-9.]* on LIVE555 [0-9.]*\$' '$tree/version.out') = 2 ]"
check "the manual pages are installed" test -f "$root/usr/share/man/man1/tarpon-serve.1.gz" -a -f "$root/usr/share/man/man1/tarpon-play.1.gz"
check "libtarpon-dev ships the API reference" test -f "$root/usr/share/doc/tarpon/reference/index.html"
check "the installed Python module received 20 frames" grep -qx 'python frames 20' "$scratch/route.log"
check "the shipped example received 20 frames" bash -c "[ \$(grep -c '^H264 frame' '$tree/receiver.out') -ge 20 ]"
check "the packaged module finds LIVE555 in its private folder" \
    grep -qE 'libliveMedia\.so\.[0-9]+ => (/usr)?/lib/x86_64-linux-gnu/tarpon/' "$tree/ldd.out"
check "the installed files are stripped, their debug information in tarpon-dbg" bash -c \
    "! file -L '$root/usr/lib/x86_64-linux-gnu/libtarpon.so.1' '$root/usr/bin/tarpon-serve' | grep -q 'not stripped' &&
     [ -n \"\$(find '$root/usr/lib/debug/.build-id' -name '*.debug' | head -1)\" ]"

# lintian's word on every package, shown in full.
if command -v lintian >/dev/null; then
    echo "lintian:"
    lintian --tag-display-limit 0 "${debs[@]}" >"$scratch/lintian.out" 2>&1 || true
    { grep -v 'running with root privileges' "$scratch/lintian.out" || echo "(nothing to say)"; } | sed 's/^/  /'
    grep -q '^E: ' "$scratch/lintian.out" && { echo "FAILED: lintian found errors"; failures=$((failures + 1)); } ||
        echo "ok: lintian finds no error in the packages"
else
    echo "FAILED: lintian is missing (scripts/install-packages.sh installs it)"
    failures=$((failures + 1))
fi

[ "$failures" = 0 ] || fail "$failures check(s) failed"
echo "package-test.sh: all checks passed"
