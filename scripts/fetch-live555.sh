#!/usr/bin/env bash
# Puts LIVE555 (release 2026.10.24) into a project-local prefix, .deps/live555,
# unless the system already provides live555 2026.10.24 or newer.
#
# Debian 12 has no LIVE555 package; the release we build on is taken from the
# binary packages of Debian's unstable suite with a private apt configuration
# (the machine's own sources are never changed), unpacked, and made loadable on
# Debian 12's C library.  Prints the pkg-config directory to use on its last line.
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/fetch-live555.sh [--force]

Downloads the LIVE555 packages into .deps/live555 and prepares them for this
machine.  --force fetches again even when the prefix is already complete.
USAGE
}

force=0
for a in "$@"; do
    case "$a" in
        --force) force=1 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "fetch-live555.sh: unknown option '$a'" >&2; usage >&2; exit 2 ;;
    esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
want=2026.10.24

if [ "$force" = 0 ] && pkg-config --atleast-version="$want" live555 2>/dev/null; then
    echo "system live555 $(pkg-config --modversion live555) is used" >&2
    dirname "$(pkg-config --variable=pcfiledir live555)/live555.pc"
    exit 0
fi

deps="$top/.deps"
prefix="$deps/live555"
stamp="$prefix/.complete-$want"
if [ "$force" = 0 ] && [ -f "$stamp" ]; then
    echo "$prefix/lib/pkgconfig"
    exit 0
fi

# The mirror is the one the machine's own apt configuration names for Debian.
mirror_uri() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'BEGIN{RS=""; FS="\n"}
             { uris=""; suites=""; types=""
               for (i=1;i<=NF;i++) {
                 if ($i ~ /^URIs:/) uris=substr($i,6)
                 if ($i ~ /^Suites:/) suites=substr($i,8)
                 if ($i ~ /^Types:/) types=substr($i,7) }
               if (types ~ /(^| )deb( |$)/ && suites !~ /security/ && suites ~ /(bookworm|bullseye|trixie|sid|stable|unstable)/) {
                 n=split(uris,u," "); for (j=1;j<=n;j++) if (u[j]!="") print u[j] } }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1=="deb" { i=2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                         if ($(i+1) !~ /security/) print $i }' "$f"
    done
}

uri=$(mirror_uri | grep -E '/debian/?$' | head -n 1 || true)
[ -n "$uri" ] || uri=$(mirror_uri | head -n 1 || true)
if [ -z "$uri" ]; then
    echo "fetch-live555.sh: no Debian mirror found in /etc/apt/sources.list or /etc/apt/sources.list.d; add one and try again" >&2
    exit 1
fi

work="$deps/apt"
rm -rf "$work" "$prefix"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs" "$prefix"
echo "deb [trusted=yes] ${uri%/} unstable main" > "$work/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
          -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" -q update >&2
pkgs=(liblivemedia-dev liblivemedia122 libgroupsock33 libbasicusageenvironment2 libusageenvironment3 livemedia-utils)
(cd "$work/debs" && apt-get "${apt_opts[@]}" -q download "${pkgs[@]/%/=2026.10.24-2}" >&2)

root="$work/root"
mkdir -p "$root"
for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done

mkdir -p "$prefix/lib/pkgconfig" "$prefix/bin"
cp -a "$root/usr/include" "$prefix/include"
cp -a "$root"/usr/lib/*-linux-gnu/*.so* "$prefix/lib/"
cp -a "$root"/usr/bin/. "$prefix/bin/"
sed -e "s|^prefix=.*|prefix=$prefix|" -e "s|^libdir=.*|libdir=\${prefix}/lib|" \
    "$root"/usr/lib/*-linux-gnu/pkgconfig/live555.pc > "$prefix/lib/pkgconfig/live555.pc"

# glibc older than 2.38 lacks the C23 strtol/sscanf entry points; the module
# defines them (the programs get a small companion library instead).
glibc=$(getconf GNU_LIBC_VERSION | awk '{print $2}')
if [ "$(printf '%s\n2.38\n' "$glibc" | sort -V | head -n 1)" != 2.38 ]; then
    for lib in "$prefix"/lib/*.so.*.*; do
        for sym in __isoc23_strtol __isoc23_sscanf; do
            patchelf --clear-symbol-version "$sym" "$lib"
        done
        /usr/bin/python3 "$top/scripts/elf_retarget_version_need.py" "$lib" libc.so.6 GLIBC_2.38 GLIBC_2.2.5
    done
    cc -shared -fPIC -O2 -o "$prefix/lib/libisoc23compat.so" "$top/scripts/isoc23_compat.c"
    for prog in "$prefix"/bin/*; do
        if objdump -T "$prog" 2>/dev/null | grep -q GLIBC_2.38 || \
           readelf -d "$prog" | grep -q liveMedia; then
            for sym in __isoc23_strtol __isoc23_sscanf; do
                patchelf --clear-symbol-version "$sym" "$prog"
            done
            /usr/bin/python3 "$top/scripts/elf_retarget_version_need.py" "$prog" libc.so.6 GLIBC_2.38 GLIBC_2.2.5
            patchelf --add-needed libisoc23compat.so "$prog"
        fi
    done
fi
for lib in "$prefix"/lib/*.so.*.*; do patchelf --set-rpath '$ORIGIN' "$lib"; done
for prog in "$prefix"/bin/*; do patchelf --set-rpath '$ORIGIN/../lib' "$prog"; done

rm -rf "$work"
touch "$stamp"
echo "$prefix/lib/pkgconfig"
