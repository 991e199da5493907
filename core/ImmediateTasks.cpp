// The zero-delay FIFO: the library's tasks of no delay, on the ready list or a held one.
#include "core/ImmediateTasks.h"

namespace tarpon {

namespace {

// Tokens of immediate tasks: bit 62 set (the library's own tokens count up
// from 1 and never get there), a generation above bit 32, the slot below.
constexpr uint64_t kImmediateTag = uint64_t(1) << 62;

uint64_t Value(TaskToken token) { return uint64_t(reinterpret_cast<uintptr_t>(token)); }

}  // namespace

bool CImmediateTasks::IsOurs(TaskToken token) {
    const uint64_t value = Value(token);
    return (value & kImmediateTag) != 0 && (value >> 63) == 0;
}

void CImmediateTasks::Run(void* clientData) {
    auto* slot = static_cast<Slot*>(clientData);
    TaskFunc* proc = slot->taskProc;
    void* data = slot->taskData;
    slot->owner->Free(slot);
    proc(data);
}

void CImmediateTasks::Free(Slot* slot) {
    slot->inUse = false;
    slot->generation = (slot->generation + 1) & kGenerationMask;
    mFree.push_back(slot->index);
}

CImmediateTasks::Slot* CImmediateTasks::SlotFor(TaskToken token) {
    if (!IsOurs(token)) return nullptr;
    const uint64_t value = Value(token);
    const uint32_t index = uint32_t(value);
    const uint32_t generation = uint32_t(value >> 32) & kGenerationMask;
    if (index >= mSlots.size()) return nullptr;
    Slot& slot = mSlots[index];
    return slot.inUse && slot.generation == generation ? &slot : nullptr;
}

TaskToken CImmediateTasks::Schedule(TaskFunc* proc, void* clientData, LoopItemList* held) {
    if (mFree.empty()) {
        mSlots.emplace_back();
        Slot& slot = mSlots.back();
        slot.index = uint32_t(mSlots.size() - 1);
        slot.owner = this;
        slot.proc = &Run;
        slot.clientData = &slot;
        mFree.push_back(slot.index);
    }
    Slot* slot = &mSlots[mFree.back()];
    mFree.pop_back();
    slot->inUse = true;
    slot->taskProc = proc;
    slot->taskData = clientData;
    if (held != nullptr)
        held->PushBack(slot);
    else
        mReady.Post(slot);
    const uint64_t token = kImmediateTag | (uint64_t(slot->generation) << 32) | slot->index;
    return reinterpret_cast<TaskToken>(uintptr_t(token));
}

void CImmediateTasks::Unschedule(TaskToken token) {
    // A stale token (its task ran) matches no slot.
    if (Slot* slot = SlotFor(token)) {
        if (slot->linked) LoopItemList::Remove(slot);  // from the ready list or a held one
        Free(slot);
    }
}

}  // namespace tarpon
