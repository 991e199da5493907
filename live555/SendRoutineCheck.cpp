// Finds where the library's calls to its send routines are bound, at load.
#include "live555/SendRoutineCheck.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/DebugPrintf.h"

namespace tarpon {

namespace {

// The routines PacketSendRoutines.cpp replaces, by their linker names.
constexpr const char* kRoutines[] = {
    "_Z11writeSocketR16UsageEnvironmentiRK16sockaddr_storagehPhj",
    "_Z11writeSocketR16UsageEnvironmentiRK16sockaddr_storagePhj",
    "_ZN12RTPInterface26sendRTPorRTCPPacketOverTCPEPhjihP8TLSState",
    // The TLS client handshake, which checks the server's certificate only
    // in the module's version (live555/TlsClientState.cpp).
    "_ZN14ClientTLSState5setupEi",
    "_ZN14ClientTLSState7connectEi",
    // TLS servers made from checked credentials, and every TLS write behind
    // what a stalled connection holds.
    "_ZN14ServerTLSState5setupEi",
    "_ZN14ServerTLSState6acceptEi",
    "_ZN8TLSState5writeEPKcj",
};
constexpr size_t kRoutineCount = sizeof kRoutines / sizeof kRoutines[0];

// Written once by the loading thread before any object can be made.
bool gBound = true;

struct Search {
    void* ours[kRoutineCount] = {};
    std::string ourPath;
    std::vector<std::string> problems;
};

// The dynamic linker stores some dynamic-section addresses already relocated
// and leaves others as link-time values; both forms occur.
uintptr_t Address(ElfW(Addr) base, ElfW(Addr) value) { return value < base ? base + value : value; }

// Where a call through a relocation slot goes.  A bound slot holds the start
// of a function; a slot not bound yet (lazy binding) points into the caller's
// own call stubs, and will be bound by a lookup that starts from the global
// scope, as ours does.
void* Target(const char* name, void* slotValue) {
    Dl_info where{};
    if (slotValue != nullptr && ::dladdr(slotValue, &where) != 0 && where.dli_saddr == slotValue) return slotValue;
    return ::dlsym(RTLD_DEFAULT, name);
}

void CheckRelocations(const dl_phdr_info* info, Search* search, const ElfW(Rela) * relocations, size_t bytes,
    const ElfW(Sym) * symbols, const char* strings) {
    for (size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
        const ElfW(Rela)& r = relocations[i];
        const unsigned type = ELF64_R_TYPE(r.r_info);
        if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
        const char* name = strings + symbols[ELF64_R_SYM(r.r_info)].st_name;
        for (size_t k = 0; k < kRoutineCount; ++k) {
            if (std::strcmp(name, kRoutines[k]) != 0) continue;
            void* slot = *reinterpret_cast<void**>(info->dlpi_addr + r.r_offset);
            void* bound = Target(name, slot);
            if (bound == search->ours[k]) continue;
            Dl_info where{};
            const char* file = (bound != nullptr && ::dladdr(bound, &where) != 0) ? where.dli_fname : "nowhere";
            search->problems.push_back(std::string(info->dlpi_name) + " calls " + name + " of " + file);
        }
    }
}

int VisitObject(dl_phdr_info* info, size_t, void* context) {
    Search* search = static_cast<Search*>(context);
    if (info->dlpi_name == nullptr || search->ourPath == info->dlpi_name) return 0;
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
    if (dynamic == nullptr) return 0;
    uintptr_t strtab = 0, symtab = 0, jmprel = 0, rela = 0;
    size_t pltSize = 0, relaSize = 0;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_STRTAB:
                strtab = Address(info->dlpi_addr, d->d_un.d_ptr);
                break;
            case DT_SYMTAB:
                symtab = Address(info->dlpi_addr, d->d_un.d_ptr);
                break;
            case DT_JMPREL:
                jmprel = Address(info->dlpi_addr, d->d_un.d_ptr);
                break;
            case DT_PLTRELSZ:
                pltSize = d->d_un.d_val;
                break;
            case DT_RELA:
                rela = Address(info->dlpi_addr, d->d_un.d_ptr);
                break;
            case DT_RELASZ:
                relaSize = d->d_un.d_val;
                break;
            default:
                break;
        }
    }
    if (strtab == 0 || symtab == 0) return 0;
    const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(symtab);
    const auto* strings = reinterpret_cast<const char*>(strtab);
    if (jmprel != 0)
        CheckRelocations(info, search, reinterpret_cast<const ElfW(Rela)*>(jmprel), pltSize, symbols, strings);
    if (rela != 0)
        CheckRelocations(info, search, reinterpret_cast<const ElfW(Rela)*>(rela), relaSize, symbols, strings);
    return 0;
}

}  // namespace

void CheckSendRoutinesAtLoad() {
    Search search;
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&CheckSendRoutinesAtLoad), &self) == 0 || self.dli_fname == nullptr) return;
    search.ourPath = self.dli_fname;
    // Our own definitions: a lookup in the module's handle finds the module's
    // symbols before those of the libraries it needs.
    void* module = ::dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (module == nullptr) return;
    for (size_t k = 0; k < kRoutineCount; ++k) {
        search.ours[k] = ::dlsym(module, kRoutines[k]);
        Dl_info where{};
        if (search.ours[k] == nullptr || ::dladdr(search.ours[k], &where) == 0 ||
            std::strcmp(where.dli_fname, self.dli_fname) != 0) {
            search.problems.push_back(std::string("the module itself does not define ") + kRoutines[k]);
        }
    }
    ::dlclose(module);
    ::dl_iterate_phdr(&VisitObject, &search);
    if (search.problems.empty()) return;
    gBound = false;
    for (const std::string& p : search.problems) {
        DebugPrintf("Tarpon cannot start: %s, not the module's send routine\n", p.c_str());
    }
    DebugPrintf(
        "Tarpon cannot start: load the module before the LIVE555 libraries (link the host with -ltarpon before "
        "any LIVE555 library, do not preload them), with LIVE555 libraries built without -Bsymbolic; "
        "DllGetClassObject fails until then\n");
}

bool SendRoutinesBound() { return gBound; }

}  // namespace tarpon
