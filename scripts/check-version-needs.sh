#!/usr/bin/env bash
# Checks that the LIVE555 libraries and programs in a prefix run on this
# machine: every symbol version they need is defined by this machine's C
# library, C++ library, OpenSSL and the rest, and every library and program
# loads with LD_BIND_NOW=1.  With --fix, first makes them fit where the only
# misfit is one we know how to bridge: C23 entry points of a newer C library
# that the module (platform/Isoc23Compat.cpp) and, for the programs, a small
# companion library (scripts/isoc23_compat.c) provide.
set -euo pipefail
# ldconfig lives in /sbin, which an ordinary user's PATH lacks.
export PATH="$PATH:/usr/sbin:/sbin"

usage() {
    cat <<USAGE
Usage: scripts/check-version-needs.sh [--fix] TOP PREFIX

  TOP     the Tarpon source folder (for scripts/)
  PREFIX  a LIVE555 prefix with lib/ and bin/ (as fetch-live555.sh makes it)
  --fix   set RUNPATH and bridge the known C library misfits before checking
USAGE
}
fix=0
[ "${1:-}" = --fix ] && { fix=1; shift; }
[ "${1:-}" = -h ] || [ "${1:-}" = --help ] && { usage; exit 0; }
[ $# -eq 2 ] || { usage >&2; exit 2; }
top=$1
prefix=$2

# The entry points we bridge, as scripts/isoc23_compat.c defines them.
bridged=$(sed -n 's/^[a-z ]*[ *]\(__isoc23_[a-z0-9_]*\)(.*/\1/p' "$top/scripts/isoc23_compat.c" | sort -u)

shopt -s nullglob
libs=("$prefix"/lib/*.so.*.*)
progs=()
for p in "$prefix"/bin/*; do [ -f "$p" ] && [ ! -L "$p" ] && progs+=("$p"); done
[ ${#libs[@]} -gt 0 ] || { echo "no libraries in $prefix/lib" >&2; exit 1; }

# "LIBRARY VERSION" for every version need of an ELF file.
needs() {
    objdump -p "$1" | awk '/^Version References:/ {f=1; next}
                           f && /required from/ {lib=$3; sub(/:$/, "", lib); next}
                           f && NF == 4 {print lib, $4; next}
                           f && NF == 0 {exit}'
}
# Versions that this machine's copy of a library defines.
declare -A defined_cache
host_versions() {
    local name=$1 path
    if [ -z "${defined_cache[$name]+x}" ]; then
        if [ -e "$prefix/lib/$name" ]; then
            path="$prefix/lib/$name"
        else
            path=$(ldconfig -p | awk -v n="$name" '$1 == n && /x86-64/ {print $NF; exit}')
        fi
        if [ -z "$path" ]; then
            defined_cache[$name]="-"
        else
            defined_cache[$name]=$(objdump -p "$path" | awk '/^Version definitions:/ {f=1; next}
                                                              f && NF == 0 {exit} f {print $NF}' | tr '\n' ' ')
        fi
    fi
    echo "${defined_cache[$name]}"
}
# "LIBRARY VERSION" of every need of a file that this machine does not meet.
unmet() {
    local lib ver have
    while read -r lib ver; do
        have=$(host_versions "$lib")
        if [ "$have" = "-" ]; then echo "$lib (missing)"; continue; fi
        case " $have " in *" $ver "*) ;; *) echo "$lib $ver" ;; esac
    done < <(needs "$1" | sort -u)
}
symbols_of_version() {
    objdump -T "$1" | awk -v v="$2" '$0 ~ /\*UND\*/ { for (i=1;i<=NF;i++) if ($i == v || $i == "(" v ")") print $NF }' | sort -u
}

if [ "$fix" = 1 ]; then
    for lib in "${libs[@]}"; do patchelf --set-rpath '$ORIGIN' "$lib"; done
    for prog in "${progs[@]}"; do patchelf --set-rpath '$ORIGIN/../lib' "$prog"; done
    need_compat=0
    for f in "${libs[@]}" "${progs[@]}"; do
        # The versions of libc.so.6 this machine lacks, and the symbols bound to them.
        mapfile -t missing < <(unmet "$f" | awk '$1 == "libc.so.6" {print $2}')
        [ ${#missing[@]} -gt 0 ] || continue
        have=$(host_versions libc.so.6)
        # An older version that the file already needs, and this machine has.
        target=$(needs "$f" | awk -v h=" $have " '$1 == "libc.so.6" && index(h, " " $2 " ") {print $2; exit}')
        [ -n "$target" ] || { echo "$(basename "$f"): needs no C library version that this machine has" >&2; exit 1; }
        for ver in "${missing[@]}"; do
            mapfile -t syms < <(symbols_of_version "$f" "$ver")
            for s in "${syms[@]}"; do
                if ! grep -qx "$s" <<<"$bridged"; then
                    echo "$(basename "$f") needs $s from $ver of the C library, which this machine (glibc $(getconf GNU_LIBC_VERSION | awk '{print $2}')) lacks and we do not bridge" >&2
                    echo "  bridge it in platform/Isoc23Compat.cpp and scripts/isoc23_compat.c, or use a machine with a newer C library" >&2
                    exit 1
                fi
                patchelf --clear-symbol-version "$s" "$f"
            done
            /usr/bin/python3 "$top/scripts/elf_retarget_version_need.py" "$f" libc.so.6 "$ver" "$target"
        done
        need_compat=1
    done
    if [ "$need_compat" = 1 ]; then
        # Programs get the bridged entry points from the companion library,
        # for their own calls and for those of the libraries they load.
        for prog in "${progs[@]}"; do
            dyn=$(readelf -d "$prog")
            grep -q 'libisoc23compat.so' <<<"$dyn" && continue
            for lib in "${libs[@]}"; do
                soname=$(patchelf --print-soname "$lib")
                if grep -qF "[$soname]" <<<"$dyn"; then
                    patchelf --add-needed libisoc23compat.so "$prog"
                    break
                fi
            done
        done
        cc -shared -fPIC -O2 -o "$prefix/lib/libisoc23compat.so" "$top/scripts/isoc23_compat.c"
    fi
fi

status=0
for f in "${libs[@]}" "${progs[@]}"; do
    bad=$(unmet "$f")
    if [ -n "$bad" ]; then
        echo "$(basename "$f") needs what this machine does not have:" $bad >&2
        status=1
    fi
done
[ "$status" = 0 ] || exit 1

# Load everything with every symbol bound at once.  The libraries get the
# bridged entry points from the companion library here, as they get them from
# the module in a host process.
preload=""
[ -e "$prefix/lib/libisoc23compat.so" ] && preload="$prefix/lib/libisoc23compat.so"
# The libraries refer to one another beyond their needed lists (the
# environment library leaves a hash table's iterator to the basic one), so they
# are loaded into one process, each as soon as what it refers to is there.
if ! out=$(LD_BIND_NOW=1 LD_PRELOAD="$preload" /usr/bin/python3 - "${libs[@]}" 2>&1 <<'PY'
import ctypes, os, sys
pending, errors = sys.argv[1:], {}
while pending:
    left = []
    for lib in pending:
        try:
            ctypes.CDLL(lib, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
        except OSError as e:
            errors[lib] = str(e)
            left.append(lib)
    if len(left) == len(pending):
        for lib in left:
            print(errors[lib])
        sys.exit(1)
    pending = left
PY
); then
    echo "the libraries do not load with LD_BIND_NOW=1:" >&2
    sed 's/^/  /' <<<"$out" >&2
    status=1
fi
for prog in "${progs[@]}"; do
    out=$(LD_BIND_NOW=1 LD_TRACE_LOADED_OBJECTS=1 LD_WARN=yes "$prog" 2>&1 || true)
    if grep -qE 'not found|not defined|undefined symbol|symbol lookup error' <<<"$out"; then
        echo "$(basename "$prog") does not load with LD_BIND_NOW=1:" >&2
        grep -E 'not found|not defined|undefined symbol|symbol lookup error' <<<"$out" | sed 's/^/  /' >&2
        status=1
    fi
done
[ "$status" = 0 ] && echo "all ${#libs[@]} libraries and ${#progs[@]} programs in $prefix load with LD_BIND_NOW=1 on this machine" >&2
exit "$status"
