// The module's nine classes: identifiers, ProgIDs, and how
// the class factory makes a bare instance of each (one with no manager).
// Linux has no component registry, so this table is where hosts and the
// class factory find them.  Read-only; any thread.
#pragma once

#include <tarpon/Tarpon.h>

namespace tarpon {

struct ClassEntry {
    const CLSID* clsid;
    const char* progId;                    // versioned, for example "Tarpon.Manager.1"
    const char* versionIndependentProgId;  // for example "Tarpon.Manager"
    // Makes a new instance and queries it for riid; null while the class is
    // not available in this build.
    HRESULT (*create)(REFIID riid, void** ppv);
};

const ClassEntry* ClassEntries(size_t* count);
const ClassEntry* FindClass(REFCLSID clsid);
const ClassEntry* FindClassByProgId(const char* progId);

}  // namespace tarpon
