// CLoopWorkList: loop work posted from any thread (a track's wake-up from
// AddFrame), run on the loop thread within library steps, nested event loops
// included, in the order posted.  A stop never discards it: it waits for
// the next start.  The item stays its poster's and stays linked until it
// runs or is cancelled.
//
// Owned by CMyTaskScheduler; posted to through CLoop.
#pragma once

#include <atomic>
#include <mutex>

#include "core/LoopItem.h"

namespace tarpon {

class CLoopWorkList {
public:
    CLoopWorkList() = default;
    CLoopWorkList(const CLoopWorkList&) = delete;
    CLoopWorkList& operator=(const CLoopWorkList&) = delete;

    // Links item unless it is linked already.  Any thread; true when the
    // loop has something new to look at (the caller wakes it).
    bool Post(LoopItem* item);
    // Unlinks item if it still waits.  Any thread.
    void Cancel(LoopItem* item);

    // Cheap look for the loop: something was posted since the last Run.
    bool Pending() const { return mPending.load(std::memory_order_acquire); }
    // Marks work pending without linking an item (a library event trigger,
    // which the scheduler runs in the same pass).
    void MarkPending() { mPending.store(true, std::memory_order_release); }
    // Clears the mark; true when it was set.
    bool TakePending() { return mPending.exchange(false, std::memory_order_acq_rel); }

    // Runs, through dispatch, what was linked when it started; later posts
    // wait for the next pass.  Loop thread.
    template <class Dispatch>
    void RunPosted(Dispatch&& dispatch);

private:
    // The next item, unlinked, with its routine; null when none is left.
    LoopItem* TakeNext(TaskFunc** proc, void** clientData);
    LoopItem* Last();

    std::mutex mLock;  // guards mItems and the links of the items on it
    LoopItemList mItems;
    std::atomic<bool> mPending{false};
};

template <class Dispatch>
void CLoopWorkList::RunPosted(Dispatch&& dispatch) {
    LoopItem* last = Last();
    if (last == nullptr) return;
    TaskFunc* proc = nullptr;
    void* clientData = nullptr;
    while (LoopItem* item = TakeNext(&proc, &clientData)) {
        // The poster may reuse or free item from here on.
        dispatch(proc, clientData);
        if (item == last) return;
    }
}

}  // namespace tarpon
