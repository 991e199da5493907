// CReadyList: the loop's list of items to run within the current or the next
// library step, nested event loops included, in the order posted.  Posting
// and cancelling are O(1) and take no lock, which is why only the loop
// thread may touch it (a frame waiter's wake-up and a push source's delivery
// go here; the zero-delay tasks too).
//
// Owned by CMyTaskScheduler; posted to through CLoop.
#pragma once

#include "core/LoopItem.h"
#include "core/LoopThreadChecker.h"

namespace tarpon {

class CReadyList {
public:
    // checker is borrowed from the scheduler that owns both.
    explicit CReadyList(const LoopThreadChecker& checker) : mChecker(checker) {}
    CReadyList(const CReadyList&) = delete;
    CReadyList& operator=(const CReadyList&) = delete;

    // Posting an item already on a list does nothing.  Loop thread only.
    void Post(LoopItem* item);
    // Unlinks item if it waits here or on any other list.  Loop thread only.
    void Cancel(LoopItem* item);
    // Appends every item of held, in order (a held sender resumes).
    void PostAll(LoopItemList& held);

    bool Empty() const { return mItems.Empty(); }
    // The next item to run, unlinked (its owner may post it again while it
    // runs), or null.
    LoopItem* TakeNext();
    // Unlinks every item without running it (the loop is gone).
    void Clear() { mItems.Clear(); }

private:
    const LoopThreadChecker& mChecker;
    LoopItemList mItems;
};

}  // namespace tarpon
