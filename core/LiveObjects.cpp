// The table of live component objects, and the module's lock count.
#include "core/LiveObjects.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace tarpon {

namespace {

struct Table {
    std::mutex lock;  // guards objects
    std::unordered_map<const void*, ClassKind> objects;
};

// Never destroyed: objects may still leave the table while the process
// runs its exit handlers.
Table& TheTable() {
    static Table* table = new Table;
    return *table;
}

std::atomic<long> gLockCount{0};

}  // namespace

namespace LiveObjects {

void Add(const void* object, ClassKind kind) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    t.objects[object] = kind;
}

void Remove(const void* object) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    t.objects.erase(object);
}

bool Contains(const void* object, ClassKind kind) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(object);
    return it != t.objects.end() && it->second == kind;
}

}  // namespace LiveObjects

namespace ModuleLock {

void Lock() { gLockCount.fetch_add(1, std::memory_order_relaxed); }
void Unlock() { gLockCount.fetch_sub(1, std::memory_order_relaxed); }
long Count() { return gLockCount.load(std::memory_order_relaxed); }

}  // namespace ModuleLock

}  // namespace tarpon
