#!/usr/bin/env bash
# Puts LIVE555 into a project-local prefix, .deps/live555, unless the system
# already provides it through pkg-config.
#
# Debian 12 has no LIVE555 package; the release the suite serves now is taken
# from the binary packages of Debian's unstable suite with a private apt
# configuration (the machine's own sources are never changed), verified with
# the machine's Debian archive keyring, unpacked, made loadable on this
# machine's C library, checked, and only then moved into place.  Prints the
# pkg-config directory to use on its last line.
set -euo pipefail
# The checks call ldconfig, in /sbin, which an ordinary user's PATH lacks.
export PATH="$PATH:/usr/sbin:/sbin"

usage() {
    cat <<USAGE
Usage: scripts/fetch-live555.sh [--force] [--prefix DIR] [--keyring FILE] [--suite NAME] [--cache DIR]

Downloads the LIVE555 packages that Debian's suite serves now into
.deps/live555 and prepares them for this machine.  A complete prefix is left
alone (nothing is downloaded); a failed run leaves the previous one intact.

  --force         fetch again even when the prefix is complete (and even when
                  the system has LIVE555)
  --prefix DIR    where to put the libraries (default: .deps/live555)
  --keyring FILE  keyring that must have signed the suite's Release file
                  (default: /usr/share/keyrings/debian-archive-keyring.gpg)
  --suite NAME    Debian suite to take the packages from (default: unstable)
  --cache DIR     keep the suite's package lists and the downloaded packages
                  in DIR and use them again: a later run downloads only what
                  changed on the mirror (the signature is checked each time)
USAGE
}

top=$(cd "$(dirname "$0")/.." && pwd)
force=0
prefix="$top/.deps/live555"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
suite=unstable
cache=""
while [ $# -gt 0 ]; do
    case "$1" in
        --force) force=1; shift ;;
        --prefix) prefix="${2:?--prefix needs a folder}"; shift 2 ;;
        --keyring) keyring="${2:?--keyring needs a file}"; shift 2 ;;
        --suite) suite="${2:?--suite needs a name}"; shift 2 ;;
        --cache) cache="${2:?--cache needs a folder}"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "fetch-live555.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
fail() { echo "fetch-live555.sh: $*" >&2; exit 1; }

if [ "$force" = 0 ] && pkg-config --exists live555 2>/dev/null && \
   [ "$(pkg-config --variable=pcfiledir live555)" != "$prefix/lib/pkgconfig" ]; then
    echo "system live555 $(pkg-config --modversion live555) is used" >&2
    pkg-config --variable=pcfiledir live555
    exit 0
fi

mkdir -p "$(dirname "$prefix")"
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
stamp="$prefix/.complete"
# A prefix made by an older version of this script is kept if it passes the
# checks a new one has to pass.
for old in "$prefix"/.complete-*; do
    [ -f "$old" ] && [ ! -f "$stamp" ] || continue
    if bash "$top/scripts/check-version-needs.sh" "$top" "$prefix" 2>/dev/null; then
        echo "${old##*/.complete-} (kept from an earlier fetch)" > "$stamp"
        rm -f "$old"
    fi
done
if [ "$force" = 0 ] && [ -f "$stamp" ]; then
    # A prefix copied or moved from elsewhere still names its old place.
    pc="$prefix/lib/pkgconfig/live555.pc"
    if ! grep -qxF "prefix=$prefix" "$pc"; then
        sed -i "s|^prefix=.*|prefix=$prefix|" "$pc"
        echo "$pc now names $prefix" >&2
    fi
    echo "LIVE555 $(cat "$stamp") is in $prefix" >&2
    echo "$prefix/lib/pkgconfig"
    exit 0
fi
[ -r "$keyring" ] || fail "keyring $keyring is missing; install the package debian-archive-keyring"

# Every URI of a 'deb' source in the machine's apt configuration, those of
# sources signed with the Debian archive keyring or ending in /debian first.
# The suite's signature decides which one really is a Debian mirror.
. "$top/scripts/apt-sources.sh"
mapfile -t uris < <(apt_deb_uris)
[ ${#uris[@]} -gt 0 ] || fail "no 'deb' source in /etc/apt/sources.list or /etc/apt/sources.list.d; add a Debian mirror there and try again"

# All work happens in a staging folder beside the prefix; the prefix is
# replaced only once the new copy is complete and checked.
stage=$(mktemp -d "$prefix.staging.XXXXXX")
trap 'rm -rf "$stage"' EXIT
work="$stage/apt"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs" "$work/root"
lists="$work/lists"
if [ -n "$cache" ]; then
    mkdir -p "$cache/lists/partial" "$cache/debs"
    cache=$(cd "$cache" && pwd)
    lists="$cache/lists"
fi
apt_opts=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o Dir::State::Lists="$lists" -o Dir::Cache="$work/cache"
          -o Dir::State::Status=/dev/null -o APT::Sandbox::User=root -o Acquire::Languages=none)

mirror=""
for uri in "${uris[@]}"; do
    echo "deb [signed-by=$keyring] $uri $suite main" > "$work/sources.list"
    [ -n "$cache" ] || rm -rf "$work/lists"/*Release* "$work/lists"/*Packages* 2>/dev/null || true
    if apt-get "${apt_opts[@]}" -q update > "$work/update.log" 2>&1 && \
       ! grep -qE '^(W|E): ' "$work/update.log"; then
        mirror=$uri
        break
    fi
    if grep -qE 'is expired|is no longer valid' "$work/update.log"; then
        # The signature is good but the Release file has passed its
        # Valid-Until date: accept it, and say so.
        echo "fetch-live555.sh: WARNING: the $suite Release file of $uri has expired; using it without the validity check" >&2
        if apt-get "${apt_opts[@]}" -o Acquire::Check-Valid-Until=false -q update > "$work/update.log" 2>&1 && \
           ! grep -qE '^(W|E): ' "$work/update.log"; then
            mirror=$uri
            break
        fi
    fi
    echo "fetch-live555.sh: $uri does not serve a $suite suite signed by $keyring:" >&2
    grep -E '^(W|E): ' "$work/update.log" | sed 's/^/  /' >&2 || true
done
[ -n "$mirror" ] || fail "none of the machine's 'deb' sources served Debian's $suite suite with a signature that $keyring verifies; add a Debian mirror to the apt sources (or check the keyring) and try again"
echo "using Debian $suite from $mirror, signature verified with $keyring" >&2

# The -dev package names the runtime packages of its release in Depends.
show=$(apt-cache "${apt_opts[@]}" show --no-all-versions liblivemedia-dev) || \
    fail "Debian $suite has no liblivemedia-dev package any more; see docs/live555-release.md"
version=$(awk '/^Version:/ {print $2; exit}' <<<"$show")
release=${version%%-*}
mapfile -t runtime < <(awk '/^Depends:/ {sub(/^Depends: /, ""); n=split($0, d, /, */)
                                          for (i=1;i<=n;i++) if (d[i] ~ /\(= /) { split(d[i], w, " "); print w[1] } }' <<<"$show" |
                       grep -E '^lib(livemedia|groupsock|basicusageenvironment|usageenvironment)[0-9]+$' || true)
[ ${#runtime[@]} -eq 4 ] || fail "liblivemedia-dev $version depends on '${runtime[*]}', not on the four LIVE555 runtime libraries; see docs/live555-release.md"
pkgs=(liblivemedia-dev "${runtime[@]}" livemedia-utils)
echo "LIVE555 $release: ${pkgs[*]} at $version" >&2
# A cached package is used when its SHA256 is the one the verified list gives.
wanted=()
for pkg in "${pkgs[@]}"; do
    if [ -n "$cache" ]; then
        sum=$(apt-cache "${apt_opts[@]}" show "$pkg=$version" | awk '/^SHA256:/ {print $2; exit}')
        for deb in "$cache/debs/${pkg}_"*.deb; do
            if [ -f "$deb" ] && [ "$(sha256sum "$deb" | cut -d' ' -f1)" = "$sum" ]; then
                cp "$deb" "$work/debs/"
                echo "$pkg $version taken from $cache" >&2
                continue 2
            fi
        done
    fi
    wanted+=("$pkg=$version")
done
if [ ${#wanted[@]} -gt 0 ]; then
    (cd "$work/debs" && apt-get "${apt_opts[@]}" -q download "${wanted[@]}" >&2) || \
        fail "downloading ${wanted[*]} failed; try again"
    if [ -n "$cache" ]; then
        for w in "${wanted[@]}"; do rm -f "$cache/debs/${w%%=*}_"*.deb; done
        cp "$work"/debs/*.deb "$cache/debs/"
    fi
fi

root="$work/root"
for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done

new="$stage/live555"
mkdir -p "$new/lib/pkgconfig" "$new/bin"
cp -a "$root/usr/include" "$new/include"
cp -a "$root"/usr/lib/*-linux-gnu/*.so* "$new/lib/"
cp -a "$root"/usr/bin/. "$new/bin/"
sed -e "s|^prefix=.*|prefix=$prefix|" -e "s|^libdir=.*|libdir=\${prefix}/lib|" \
    "$root"/usr/lib/*-linux-gnu/pkgconfig/live555.pc > "$new/lib/pkgconfig/live555.pc"
grep -q "^Version: $release\$" "$new/lib/pkgconfig/live555.pc" || \
    fail "live555.pc of $version does not say Version: $release"

bash "$top/scripts/check-version-needs.sh" --fix "$top" "$new" >&2 || \
    fail "the LIVE555 $release libraries cannot be made to run on this machine (above); see docs/live555-release.md"

echo "$release ($version from $mirror)" > "$new/.complete"
# Swap in the new copy: the old one is removed only after the move.
if [ -e "$prefix" ]; then
    mv "$prefix" "$stage/old"
fi
mv "$new" "$prefix"
echo "LIVE555 $release is in $prefix" >&2
echo "$prefix/lib/pkgconfig"
