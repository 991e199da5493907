// The class table: identifiers, ProgIDs and the factory of each class.
#include "module/ClassTable.h"

#include <cstring>
#include <new>

#include "client/ClientImpl.h"
#include "module/ManagerImpl.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "receiving/EnumMediaSubsessionsImpl.h"
#include "receiving/MediaSessionImpl.h"
#include "receiving/MediaSubsessionImpl.h"
#include "server/ServerImpl.h"
#include "server/ServerMediaSessionImpl.h"
#include "server/UserAuthenticationDatabaseImpl.h"

namespace tarpon {

namespace {

// One instantiation per class gives every table entry a plain function pointer of the same type.
// Running out of memory becomes a result code here, so std::bad_alloc does not reach the caller.
template <class T>
HRESULT CreateInstanceOf(REFIID riid, void** ppv) {
    T* object = nullptr;
    try {
        object = new T();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // This reference keeps the object alive during the query. After Release, a successful query
    // leaves the caller's reference, and a failed one leaves none taken here.
    object->AddRef();
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// Both lookups below search this array, so a new class needs only a new entry; the count follows
// from the array's size.
const ClassEntry kClasses[] = {
    {&CLSID_Manager, "Tarpon.Manager.1", "Tarpon.Manager", &CreateInstanceOf<CManager>},
    {&CLSID_Client, "Tarpon.Client.1", "Tarpon.Client", &CreateInstanceOf<CClient>},
    {&CLSID_MediaSubsession, "Tarpon.MediaSubsession.1", "Tarpon.MediaSubsession", &CreateInstanceOf<CMediaSubsession>},
    {&CLSID_MediaSession, "Tarpon.MediaSession.1", "Tarpon.MediaSession", &CreateInstanceOf<CMediaSession>},
    {&CLSID_EnumMediaSubsessions, "Tarpon.EnumMediaSubsessions.1", "Tarpon.EnumMediaSubsessions",
        &CreateInstanceOf<CEnumMediaSubsessions>},
    // The server's versioned ProgID differs from its version-independent one.
    {&CLSID_Server, "Tarpon.RTSPServer.1", "Tarpon.Server", &CreateInstanceOf<CServer>},
    {&CLSID_ServerMediaSession, "Tarpon.ServerMediaSession.1", "Tarpon.ServerMediaSession",
        &CreateInstanceOf<CServerMediaSession>},
    {&CLSID_ServerMediaSubsession, "Tarpon.ServerMediaSubsession.1", "Tarpon.ServerMediaSubsession",
        &CreateInstanceOf<CServerMediaSubsession>},
    {&CLSID_UserAuthenticationDatabase, "Tarpon.UserAuthenticationDatabase.1", "Tarpon.UserAuthenticationDatabase",
        &CreateInstanceOf<CUserAuthenticationDatabase>},
};

}  // namespace

// The array is static and constant: callers may keep the pointer but must not free it.
const ClassEntry* ClassEntries(size_t* count) {
    *count = sizeof kClasses / sizeof kClasses[0];
    return kClasses;
}

// Compares the identifiers' values, not their addresses, so a caller's own copy of a CLSID
// matches. Null means the class is not in the table.
const ClassEntry* FindClass(REFCLSID clsid) {
    for (const ClassEntry& e : kClasses) {
        if (*e.clsid == clsid) return &e;
    }
    return nullptr;
}

// Accepts either form of the name, matched exactly and with case. "Tarpon.RTSPServer.1" and
// "Tarpon.Server" both find the server, while "Tarpon.Server.1" finds nothing. progId must not be
// null, since strcmp reads it.
const ClassEntry* FindClassByProgId(const char* progId) {
    for (const ClassEntry& e : kClasses) {
        if (std::strcmp(e.progId, progId) == 0 || std::strcmp(e.versionIndependentProgId, progId) == 0) return &e;
    }
    return nullptr;
}

}  // namespace tarpon
