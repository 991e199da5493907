#!/usr/bin/env bash
# Serves a looping H.264 test clip on rtsp://127.0.0.1:8554/live with
# tarpon-serve.  On a fresh Debian 12 machine it first installs what is
# missing (Debian packages, LIVE555 into .deps/), builds the tool and makes the
# clip (media/test-clip.mp4) with Debian's ffmpeg.  Re-running skips what is
# already in place.
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/serve-test-clip.sh [--build-dir DIR] [-j N] [TARPON-SERVE OPTIONS]

  --build-dir DIR   build folder (default: build, the one scripts/test.sh uses)
  -j N              parallel build jobs (default: number of CPUs)

Any other option goes to tarpon-serve (see 'tarpon-serve --help'), e.g.
--port 9554 or --user alice:secret.  Stop serving with Ctrl-C.

Watch it with:  ffplay rtsp://127.0.0.1:8554/live
USAGE
}

build=build
jobs=$(nproc)
serve_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) [ $# -ge 2 ] || { echo "serve-test-clip.sh: --build-dir needs a folder" >&2; exit 2; }
                     build="$2"; shift 2 ;;
        --build-dir=*) build="${1#--build-dir=}"; shift ;;
        -j) [ $# -ge 2 ] || { echo "serve-test-clip.sh: -j needs a number" >&2; exit 2; }
            jobs="$2"; shift 2 ;;
        -j[0-9]*) jobs="${1#-j}"; shift ;;
        -h|--help) usage; exit 0 ;;
        *) serve_args+=("$1"); shift ;;
    esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-packages.sh --build ffmpeg
bash scripts/fetch-live555.sh >/dev/null

cmake -S . -B "$build" >&2
cmake --build "$build" --target tarpon-serve -j "$jobs" >&2

clip=media/test-clip.mp4
if [ ! -s "$clip" ]; then
    mkdir -p media
    echo "making $clip" >&2
    # testsrc through libx264, a keyframe every second with the parameter sets
    # repeated before it, so a player can join at any moment of the loop.
    tmp=$(mktemp media/.test-clip.XXXXXX.mp4)
    trap 'rm -f "$tmp"' EXIT
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=30 -t 10 \
        -c:v libx264 -preset veryfast -pix_fmt yuv420p \
        -x264-params repeat-headers=1:keyint=30:min-keyint=30:scenecut=0 "$tmp"
    chmod 644 "$tmp"
    mv "$tmp" "$clip"
    trap - EXIT
fi

exec "$build/tools/tarpon-serve" --loop "${serve_args[@]}" "$clip"
