// Loop work: items posted from any thread, run by the loop in the order posted.
#include "core/LoopWorkList.h"

namespace tarpon {

bool CLoopWorkList::Post(LoopItem* item) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (item->linked) return false;
        mItems.PushBack(item);
    }
    MarkPending();
    return true;
}

void CLoopWorkList::Cancel(LoopItem* item) {
    std::lock_guard<std::mutex> lock(mLock);
    if (item->linked) LoopItemList::Remove(item);
}

LoopItem* CLoopWorkList::Last() {
    std::lock_guard<std::mutex> lock(mLock);
    return mItems.Back();
}

LoopItem* CLoopWorkList::TakeNext(TaskFunc** proc, void** clientData) {
    std::lock_guard<std::mutex> lock(mLock);
    LoopItem* item = mItems.PopFront();
    if (item != nullptr) {
        *proc = item->proc;
        *clientData = item->clientData;
    }
    return item;
}

}  // namespace tarpon
