#!/usr/bin/python3
"""Point one version need of an ELF shared object at another version name.

Usage: elf_retarget_version_need.py FILE LIBRARY FROM TO

Rewrites, in place, the Vernaux entry named FROM under the Verneed entry of
LIBRARY (for example libc.so.6) so that it names TO instead: its name offset
and its ELF hash change, nothing else moves.  TO must already be present in
the dynamic string table, which holds for any version the object needs
elsewhere.  Exits 0 when the entry was rewritten, 1 when the file cannot be
changed (or LIBRARY has no version need FROM in it: nothing matched).
"""
import struct
import sys


def elf_hash(name: bytes) -> int:
    h = 0
    for c in name:
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


def main() -> int:
    if len(sys.argv) != 5 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    path, lib, old, new = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), sys.argv[4].encode()
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        print(f"{path}: not a 64-bit little-endian ELF file", file=sys.stderr)
        return 1
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = []
    for i in range(shnum):
        off = shoff + i * shentsize
        name, typ, _flags, _addr, offset, size, link, info = struct.unpack_from("<IIQQQQII", data, off)
        sections.append((name, typ, offset, size, link, info))
    SHT_GNU_VERNEED = 0x6FFFFFFE
    verneed = [s for s in sections if s[1] == SHT_GNU_VERNEED]
    if not verneed:
        print(f"{path}: no version needs", file=sys.stderr)
        return 1
    _, _, vn_off, _, link, vn_count = verneed[0]
    strtab_off = sections[link][2]

    def cstr(o: int) -> bytes:
        end = data.index(b"\0", strtab_off + o)
        return bytes(data[strtab_off + o:end])

    # The new name must be in .dynstr already; find its offset there.
    strtab = bytes(data[strtab_off:strtab_off + sections[link][3]])
    pos = strtab.find(b"\0" + new + b"\0")
    if pos < 0:
        print(f"{path}: {new.decode()} is not in the dynamic string table", file=sys.stderr)
        return 1
    new_off = pos + 1

    entry = vn_off
    for _ in range(vn_count):
        _ver, cnt, file_off, aux, nxt = struct.unpack_from("<HHIII", data, entry)
        if cstr(file_off) == lib:
            a = entry + aux
            for _ in range(cnt):
                _hash, flags, other, name_off, anext = struct.unpack_from("<IHHII", data, a)
                if cstr(name_off) == old:
                    struct.pack_into("<IHHI", data, a, elf_hash(new), flags, other, new_off)
                    with open(path, "wb") as f:
                        f.write(data)
                    return 0
                if anext == 0:
                    break
                a += anext
        if nxt == 0:
            break
        entry += nxt
    print(f"{path}: no version need {old.decode()} of {lib.decode()}; nothing was changed", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
