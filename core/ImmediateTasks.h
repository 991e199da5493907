// CImmediateTasks: the library's delayed tasks of no delay (a packetiser's
// "send the next packet", a source's "deliver"), kept out of the library's
// sorted delay queue: each goes on the ready list, first in first out,
// without a walk of the sorted queue and, once the slots are there, without
// an allocation.  Slots are reused; a token names a slot and its
// generation, so a token kept after its task ran matches nothing.
//
// It also carries the one hold of the current dispatch (CHeldTasks): the
// next task scheduled while a hold is set goes to the held list instead of
// the ready list.  The hold lasts at most until the dispatch that set it
// returns (DispatchScope), however it returns.
//
// Owned by CMyTaskScheduler, one per loop; loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <UsageEnvironment.hh>

#include "core/LoopItem.h"
#include "core/ReadyList.h"

namespace tarpon {

class CImmediateTasks {
public:
    // ready is borrowed from the scheduler that owns both.
    explicit CImmediateTasks(CReadyList& ready) : mReady(ready) {}
    CImmediateTasks(const CImmediateTasks&) = delete;
    CImmediateTasks& operator=(const CImmediateTasks&) = delete;

    // Queues proc(clientData) on held when not null, else on the ready list.
    TaskToken Schedule(TaskFunc* proc, void* clientData, LoopItemList* held);
    // Whether token was made here (the library's own tokens count up from 1
    // and never reach the tag).
    static bool IsOurs(TaskToken token);
    // Withdraws the task of token, if it still waits (ready or held).
    void Unschedule(TaskToken token);

    // The hold.  Set names the list the next scheduled task goes to; Take
    // hands it to that schedule and clears it; Drop clears it if it is held.
    void SetHold(LoopItemList* held) { mHold = held; }
    LoopItemList* TakeHold() {
        LoopItemList* held = mHold;
        mHold = nullptr;
        return held;
    }
    void DropHold(const LoopItemList* held) {
        if (mHold == held) mHold = nullptr;
    }
    CReadyList& Ready() { return mReady; }

    // One dispatch of the loop (a handler, a task, an item): a hold set
    // inside it ends with it, whether it returns or throws.
    class DispatchScope {
    public:
        explicit DispatchScope(CImmediateTasks& tasks) : mTasks(tasks) {}
        ~DispatchScope() { mTasks.mHold = nullptr; }
        DispatchScope(const DispatchScope&) = delete;
        DispatchScope& operator=(const DispatchScope&) = delete;

    private:
        CImmediateTasks& mTasks;
    };

private:
    static constexpr uint32_t kGenerationMask = (uint32_t(1) << 30) - 1;
    struct Slot : LoopItem {
        CImmediateTasks* owner = nullptr;
        TaskFunc* taskProc = nullptr;
        void* taskData = nullptr;
        uint32_t index = 0;
        uint32_t generation = 0;
        bool inUse = false;
    };
    static void Run(void* clientData);
    Slot* SlotFor(TaskToken token);
    void Free(Slot* slot);

    CReadyList& mReady;
    std::deque<Slot> mSlots;        // addresses stay put as it grows
    std::vector<uint32_t> mFree;    // indices of unused slots
    LoopItemList* mHold = nullptr;  // borrowed from a CHeldTasks, within one dispatch
};

}  // namespace tarpon
