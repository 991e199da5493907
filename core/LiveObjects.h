// The table of live component objects of the module, and its lock count.
//
// Every component object enters the table when it is constructed and leaves
// it when it is destroyed, so that an address a host hands back (through
// IInternalObject) can be checked before it is used.  The lock count is what
// DllCanUnloadNow reports: one per live object and per class-object lock.
// Any thread.
#pragma once

#include <cstdint>

namespace tarpon {

enum class ClassKind : uint8_t {
    Manager,
    Client,
    MediaSubsession,
    MediaSession,
    EnumMediaSubsessions,
    Server,
    ServerMediaSession,
    ServerMediaSubsession,
    UserAuthenticationDatabase,
};

namespace LiveObjects {

void Add(const void* object, ClassKind kind);
void Remove(const void* object);
// True when object is a live object of that class.
bool Contains(const void* object, ClassKind kind);

}  // namespace LiveObjects

namespace ModuleLock {

void Lock();
void Unlock();
long Count();

}  // namespace ModuleLock

}  // namespace tarpon
