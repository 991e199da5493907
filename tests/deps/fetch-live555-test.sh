#!/usr/bin/env bash
# The LIVE555 route, run as a fresh machine runs it, into a scratch prefix:
# a first fetch verifies the suite with the Debian archive keyring and makes
# a checked prefix (from the package cache that scripts/test.sh's own fetch
# fills, .deps/apt-cache, so a run downloads the packages once); a second run changes nothing; a fetch whose signature
# cannot be verified fails and leaves the working prefix as it was; the ELF
# patcher refuses to report success when it matched nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/tarpon-fetch-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/live555"
failures=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
snapshot() {  # every file with its size, time and contents
    (cd "$prefix" && find . -printf '%p %y %s %T@ %l\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}

cached=$(ls "$top/.deps/apt-cache/debs/"*.deb 2>/dev/null | wc -l)
bash "$top/scripts/fetch-live555.sh" --force --prefix "$prefix" --cache "$top/.deps/apt-cache" >"$scratch/first.out" 2>"$scratch/first.err" || {
    cat "$scratch/first.err"; echo "FAILED: first fetch"; exit 1; }
check "first run prints the pkg-config folder last" test "$(tail -n 1 "$scratch/first.out")" = "$prefix/lib/pkgconfig"
check "first run verified the suite with the Debian archive keyring" \
    grep -q 'signature verified with /usr/share/keyrings/debian-archive-keyring.gpg' "$scratch/first.err"
if [ "$cached" -gt 0 ]; then
    check "first run took the packages the cache holds from it" grep -q 'taken from' "$scratch/first.err"
fi
check "no validity override was needed" bash -c "! grep -q 'without the validity check' '$scratch/first.err'"
check "every library and program loads with LD_BIND_NOW=1" grep -q 'load with LD_BIND_NOW=1 on this machine' "$scratch/first.err"
check "live555.pc points at the prefix" grep -qx "prefix=$prefix" "$prefix/lib/pkgconfig/live555.pc"
check "no staging folder is left" bash -c "! ls -d '$prefix'.staging.* 2>/dev/null"
check "the prefix's own check passes again" bash "$top/scripts/check-version-needs.sh" "$top" "$prefix"
snapshot >"$scratch/before"

bash "$top/scripts/fetch-live555.sh" --prefix "$prefix" >"$scratch/second.out" 2>"$scratch/second.err"
snapshot >"$scratch/after"
check "second run changes nothing" cmp -s "$scratch/before" "$scratch/after"
check "second run downloads nothing" bash -c "! grep -qE '^(Get|Hit):' '$scratch/second.err'"
check "second run prints the same folder" cmp -s "$scratch/first.out" "$scratch/second.out"

# The removed-keys keyring holds no key that signs the suite today.
if bash "$top/scripts/fetch-live555.sh" --force --prefix "$prefix" \
        --keyring /usr/share/keyrings/debian-archive-removed-keys.gpg >/dev/null 2>"$scratch/bad.err"; then
    echo "FAILED: a suite not signed by the given keyring was accepted"; failures=$((failures + 1))
else
    echo "ok: a suite not signed by the given keyring is refused"
fi
check "the refusal says why" grep -q 'with a signature that /usr/share/keyrings/debian-archive-removed-keys.gpg verifies' "$scratch/bad.err"
snapshot >"$scratch/after-bad"
check "a failed fetch leaves the working prefix as it was" cmp -s "$scratch/before" "$scratch/after-bad"

lib=$(ls "$prefix"/lib/libgroupsock.so.*.*)
cp "$lib" "$scratch/copy.so"
if /usr/bin/python3 "$top/scripts/elf_retarget_version_need.py" "$scratch/copy.so" libc.so.6 GLIBC_9.99 GLIBC_2.2.5 2>/dev/null; then
    echo "FAILED: the patcher reported success with nothing to change"; failures=$((failures + 1))
else
    echo "ok: the patcher fails when nothing matched"
fi
check "and leaves the file alone" cmp -s "$lib" "$scratch/copy.so"

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
